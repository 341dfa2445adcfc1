// The Win32 backends against the contracts that the in-memory ones pass, on Wine's registry
// and files.
#include <windows.h>

#include "platform/win32/win32_log_file.h"
#include "platform/win32/win32_registry.h"
#include "tests/support/log_file_contract.h"
#include "tests/support/registry_contract.h"

namespace {

// Owns the tree under kContractRoot for as long as it lives: the constructor builds it from the
// fixture and the destructor deletes it. Since the root is one fixed key, two of these objects
// must not be alive at once.
class Win32UnderTest : public RegistryUnderTest {
  public:
    // Builds the fixture with the real calls; complete() is false where a key could not be
    // made (names that the registry itself does not allow).
    explicit Win32UnderTest(const RegistryFixture& fixture) {
        // Clears what an interrupted run may have left, so that only the fixture's keys and values
        // are there.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kContractRoot);
        for (const std::string& path : fixture.AllKeys()) {
            HKEY key;
            if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr) != ERROR_SUCCESS) {
                complete_ = false;
                continue;
            }
            RegCloseKey(key);
        }
        for (const FixtureValue& value : fixture.values) {
            HKEY key;
            // This opens without creating, so a value whose key is absent marks the fixture
            // incomplete.
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, value.key.c_str(), 0, KEY_SET_VALUE, &key) !=
                ERROR_SUCCESS) {
                complete_ = false;
                continue;
            }
            // Type and bytes go in as the fixture gives them, with the size taken from the data
            // and no NUL counted in addition.
            RegSetValueExA(key, value.name.c_str(), 0, value.type, value.data.data(),
                           static_cast<DWORD>(value.data.size()));
            RegCloseKey(key);
        }
    }
    ~Win32UnderTest() override { RegDeleteTreeA(HKEY_LOCAL_MACHINE, kContractRoot); }

    Registry& registry() override { return registry_; }
    bool complete() const { return complete_; }

  private:
    Win32Registry registry_;
    // The initializer runs before the constructor's body, which can then only turn it to false.
    bool complete_ = true;
};

INSTANTIATE_TEST_SUITE_P(Win32, RegistryContract,
                         testing::Values(RegistryBackend{
                             "Win32",
                             [](const RegistryFixture& fixture) {
                                 auto under = std::make_unique<Win32UnderTest>(fixture);
                                 // Null tells the contract that this fixture can't be built here;
                                 // the partly built tree is deleted as under goes out of scope.
                                 return under->complete() ? std::move(under) : nullptr;
                             }}),
                         PrintBackendName);

// A share mode of 0 makes other opens of the file fail until the returned token is released.
std::shared_ptr<void> HoldWithoutSharing(const std::string& name) {
    const HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, which is not null, so it has to be
    // turned into the null token.
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return std::shared_ptr<void>(file, [](void* held) { CloseHandle(held); });
}

INSTANTIATE_TEST_SUITE_P(Win32, LogFileContract,
                         testing::Values(LogFileBackend{
                             "Win32", [] { return std::make_unique<Win32LogFile>(); },
                             HoldWithoutSharing}),
                         [](const auto& tested) { return tested.param.name; });

}  // namespace
