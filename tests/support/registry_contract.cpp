/*
 * Runs the same checks of open, enumerate, query and set against each Registry backend. A test
 * describes its keys under kContractRoot in a RegistryFixture, gets a prepared registry from
 * GetParam().make() and works on it through OpenedKey, which closes what it opened. The prepared
 * registry must outlive those objects, so it is declared before them. Except for the end of an
 * enumeration and a value too large for the buffer, failures are only checked to differ from
 * kRegSuccess, which leaves the exact code to the backend.
 */
#include "tests/support/registry_contract.h"

#include <vector>

const char kContractRoot[] = "System\\AdapterValueContract";

// GoogleTest puts such a result into test names, so a backend's name has to be unique and made of
// ASCII letters, digits and underscores.
std::string PrintBackendName(const testing::TestParamInfo<RegistryBackend>& info) {
    return info.param.name;
}

namespace {

// Under("A\B") gives "System\AdapterValueContract\A\B", a path relative to HKLM.
std::string Under(const std::string& path) {
    return std::string(kContractRoot) + "\\" + path;
}

// One open key, closed when the test is done with it.
class OpenedKey {
  public:
    OpenedKey(Registry& registry, RegKey parent, const std::string& path, std::uint32_t access)
        : registry_(registry) {
        status_ = registry.OpenKey(parent, path.c_str(), access, &key_);
    }
    // Only a key that was really opened is closed. The check is an EXPECT because GoogleTest does
    // not allow its fatal ASSERT macros in a destructor.
    ~OpenedKey() {
        if (status_ == kRegSuccess) {
            EXPECT_EQ(registry_.CloseKey(key_), kRegSuccess);
        }
    }
    // A copy would close the same key a second time.
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;

    RegStatus status() const { return status_; }
    RegKey key() const { return key_; }

  private:
    Registry& registry_;
    RegKey key_ = nullptr;
    RegStatus status_;
};

std::vector<std::string> EnumerateAll(Registry& registry, RegKey key) {
    std::vector<std::string> names;
    char name[kRegBufferSize];
    for (std::uint32_t i = 0;; ++i) {
        // Reset on each turn, because EnumKey overwrites it with the name's length: after "a" it
        // would be 1, too small for any further name.
        std::uint32_t size = kRegBufferSize;
        const RegStatus status = registry.EnumKey(key, i, name, &size);
        if (status != kRegSuccess) {
            // Another failure ends the loop as well but fails the test, so a list cut short cannot
            // pass for a complete one.
            EXPECT_EQ(status, kRegNoMoreItems);
            break;
        }
        EXPECT_EQ(size, std::string(name).size());
        names.emplace_back(name);
    }
    return names;
}

}  // namespace

TEST_P(RegistryContract, OpensPathsAndRefusesMissingKeys) {
    const auto under = GetParam().make(RegistryFixture().Key(Under("A\\B")));
    ASSERT_TRUE(under);
    Registry& registry = under->registry();
    {
        // Stored as A\B and asked for as a\b, since paths ignore case.
        OpenedKey nested(registry, HkeyLocalMachine(), Under("a\\b"), kKeyRead);
        EXPECT_EQ(nested.status(), kRegSuccess);
        OpenedKey parent(registry, HkeyLocalMachine(), kContractRoot, kKeyRead);
        ASSERT_EQ(parent.status(), kRegSuccess);
        // Opened relative to the parent's handle, with a path of just one part.
        OpenedKey child(registry, parent.key(), "A", kKeyAllAccess);
        EXPECT_EQ(child.status(), kRegSuccess);
    }
    RegKey key;
    EXPECT_NE(registry.OpenKey(HkeyLocalMachine(), Under("Missing").c_str(), kKeyRead, &key),
              kRegSuccess);
    // Here every part but the last exists, so a backend may not settle for the nearest key it
    // finds.
    EXPECT_NE(registry.OpenKey(HkeyLocalMachine(), Under("A\\B\\C").c_str(), kKeyRead, &key),
              kRegSuccess);
}

TEST_P(RegistryContract, EnumeratesSubkeysSortedWithoutRegardToCase) {
    const auto under = GetParam().make(
        RegistryFixture().Key(Under("Keys\\b")).Key(Under("Keys\\C")).Key(Under("Keys\\a")));
    ASSERT_TRUE(under);
    OpenedKey keys(under->registry(), HkeyLocalMachine(), Under("Keys"), kKeyRead);
    ASSERT_EQ(keys.status(), kRegSuccess);
    // The keys were added as b, C, a. Plain byte order would put C first, as 'C' is 0x43 and 'a'
    // is 0x61.
    EXPECT_EQ(EnumerateAll(under->registry(), keys.key()),
              (std::vector<std::string>{"a", "b", "C"}));
}

TEST_P(RegistryContract, ANameMustFitTheBufferWithItsNul) {
    const std::string fits(255, 'f');
    const std::string tooLong(256, 'g');
    const auto under = GetParam().make(
        RegistryFixture().Key(Under("Names\\" + fits)).Key(Under("Names\\" + tooLong)));
    if (!under) {
        GTEST_SKIP() << "this registry does not hold names of 256 characters";
    }
    Registry& registry = under->registry();
    OpenedKey names(registry, HkeyLocalMachine(), Under("Names"), kKeyRead);
    ASSERT_EQ(names.status(), kRegSuccess);
    char name[kRegBufferSize];
    std::uint32_t size = kRegBufferSize;
    // 'f' sorts before 'g', so index 0 is the 255-character name, which takes 256 bytes with its
    // NUL. Index 1 is the name that needs 257, and index 2 lies past the end.
    ASSERT_EQ(registry.EnumKey(names.key(), 0, name, &size), kRegSuccess);
    EXPECT_EQ(std::string(name), fits);
    EXPECT_EQ(size, 255u);
    size = kRegBufferSize;
    EXPECT_NE(registry.EnumKey(names.key(), 1, name, &size), kRegSuccess);
    size = kRegBufferSize;
    EXPECT_NE(registry.EnumKey(names.key(), 2, name, &size), kRegSuccess);
}

TEST_P(RegistryContract, ReadsValuesByNameWithoutRegardToCase) {
    const auto under = GetParam().make(RegistryFixture()
                                           .String(Under("V"), "Class", "Net")
                                           .Dword(Under("V"), "Flags", 0x01020304)
                                           .Value(Under("V"), "Raw", kRegBinary, {1, 0, 2}));
    ASSERT_TRUE(under);
    Registry& registry = under->registry();
    OpenedKey key(registry, HkeyLocalMachine(), Under("V"), kKeyRead);
    ASSERT_EQ(key.status(), kRegSuccess);
    // The DWORD 0x01020304 is expected as 4, 3, 2, 1, lowest byte first. Raw has a zero in the
    // middle, so its length must come from size and not from a search for a NUL.
    const struct {
        const char* name;  // spelled otherwise than stored, where it can be
        std::uint32_t type;
        std::vector<unsigned char> data;
    } cases[] = {
        {"CLASS", kRegSz, StringBytes("Net")},
        {"flags", kRegDword, {4, 3, 2, 1}},
        {"Raw", kRegBinary, {1, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char data[kRegBufferSize];
        std::uint32_t type = 0;
        std::uint32_t size = kRegBufferSize;
        ASSERT_EQ(registry.QueryValue(key.key(), c.name, &type, data, &size), kRegSuccess);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::vector<unsigned char>(data, data + size), c.data);
    }
    unsigned char data[kRegBufferSize];
    std::uint32_t type = 0;
    std::uint32_t size = kRegBufferSize;
    EXPECT_NE(registry.QueryValue(key.key(), "Missing", &type, data, &size), kRegSuccess);
}

TEST_P(RegistryContract, DataMustFitIn256Bytes) {
    const auto under = GetParam().make(RegistryFixture()
                                           .String(Under("Sizes"), "Fits", std::string(255, 'a'))
                                           .String(Under("Sizes"), "Over", std::string(256, 'b')));
    ASSERT_TRUE(under);
    Registry& registry = under->registry();
    OpenedKey key(registry, HkeyLocalMachine(), Under("Sizes"), kKeyRead);
    ASSERT_EQ(key.status(), kRegSuccess);
    unsigned char data[kRegBufferSize];
    std::uint32_t type = 0;
    std::uint32_t size = kRegBufferSize;
    ASSERT_EQ(registry.QueryValue(key.key(), "Fits", &type, data, &size), kRegSuccess);
    // 255 letters and the NUL fill the buffer exactly.
    EXPECT_EQ(size, 256u);
    size = kRegBufferSize;
    EXPECT_EQ(registry.QueryValue(key.key(), "Over", &type, data, &size), kRegMoreData);
    // On failure size must still tell what the value needs: 256 letters and the NUL.
    EXPECT_EQ(size, 257u);
}

TEST_P(RegistryContract, WritesStringsThroughAKeyOpenedForWritingOnly) {
    const auto under = GetParam().make(RegistryFixture().Dword(Under("W"), "LogLinkStateEvent", 1));
    ASSERT_TRUE(under);
    Registry& registry = under->registry();
    const unsigned char zero[] = {'0', 0};
    {
        OpenedKey reading(registry, HkeyLocalMachine(), Under("W"), kKeyRead);
        ASSERT_EQ(reading.status(), kRegSuccess);
        // The length of 2 counts the NUL. A key opened with kKeyRead must not take a write.
        EXPECT_NE(registry.SetValue(reading.key(), "LogLinkStateEvent", kRegSz, zero, 2),
                  kRegSuccess);
    }
    // Opened with kKeyAllAccess, since the same handle also reads the value back.
    OpenedKey writing(registry, HkeyLocalMachine(), Under("W"), kKeyAllAccess);
    ASSERT_EQ(writing.status(), kRegSuccess);
    // Writes a string over the DWORD under a lower-case name. The query below uses the old
    // spelling and must find the new type and data, so the value was replaced and not added beside
    // the old one.
    ASSERT_EQ(registry.SetValue(writing.key(), "loglinkstateevent", kRegSz, zero, 2), kRegSuccess);
    unsigned char data[kRegBufferSize];
    std::uint32_t type = 0;
    std::uint32_t size = kRegBufferSize;
    ASSERT_EQ(registry.QueryValue(writing.key(), "LogLinkStateEvent", &type, data, &size),
              kRegSuccess);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(std::vector<unsigned char>(data, data + size), StringBytes("0"));
}
