#include "platform/hive/hive_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "job/adapter_value.h"
#include "tests/hive/hive_fixture.h"
#include "tests/support/memory_log_file.h"
#include "tests/support/registry_contract.h"
#include "tests/support/temp_directory.h"

namespace {

class HiveUnderTest : public RegistryUnderTest {
  public:
    explicit HiveUnderTest(const RegistryFixture& fixture, unsigned controlSet = 1) {
        WriteFixtureHive(path_, fixture, controlSet);
        hive_ = hivex_open(path_.c_str(), HIVEX_OPEN_WRITE);
        EXPECT_NE(hive_, nullptr);
        registry_ = std::make_unique<HiveRegistry>(hive_);
    }
    ~HiveUnderTest() override {
        EXPECT_EQ(registry_->KeysOpen(), 0u);
        registry_.reset();
        hivex_close(hive_);
    }
    Registry& registry() override { return *registry_; }
    HiveRegistry& hive() { return *registry_; }
    hive_h* raw() { return hive_; }

  private:
    TempDirectory directory_;
    std::string path_ = (directory_.path() / "SYSTEM").string();
    hive_h* hive_ = nullptr;
    std::unique_ptr<HiveRegistry> registry_;
};

INSTANTIATE_TEST_SUITE_P(Hive, RegistryContract,
                         testing::Values(RegistryBackend{"Hive",
                                                         [](const RegistryFixture& fixture) {
                                                             return std::make_unique<HiveUnderTest>(
                                                                 fixture);
                                                         }}),
                         PrintBackendName);

std::vector<unsigned char> Query(Registry& registry, const std::string& path, const char* name,
                                 RegStatus* status = nullptr) {
    RegKey key;
    RegStatus result = registry.OpenKey(HkeyLocalMachine(), path.c_str(), kKeyRead, &key);
    std::vector<unsigned char> data(kRegBufferSize);
    std::uint32_t size = kRegBufferSize;
    if (result == kRegSuccess) {
        std::uint32_t type;
        result = registry.QueryValue(key, name, &type, data.data(), &size);
        registry.CloseKey(key);
    }
    if (status != nullptr) {
        *status = result;
    }
    data.resize(result == kRegSuccess ? size : 0);
    return data;
}

TEST(HiveRegistry, CurrentControlSetIsTheOneSelectCurrentNames) {
    RegistryFixture fixture;
    AddClass(fixture, kNetClassGuid, "Net");
    HiveUnderTest under(fixture, 2);
    // The fixture's control set went to ControlSet002, and ControlSet001 does not exist.
    RegStatus status;
    EXPECT_EQ(Query(under.registry(), ClassPath(kNetClassGuid), "Class", &status),
              StringBytes("Net"));
    EXPECT_EQ(status, kRegSuccess);
    EXPECT_EQ(
        Query(under.registry(),
              "System\\ControlSet002\\Control\\Class\\" + std::string(kNetClassGuid), "Class"),
        StringBytes("Net"));
    Query(under.registry(), "System\\ControlSet001\\Control\\Class", "x", &status);
    EXPECT_EQ(status, kRegFileNotFound);
}

TEST(HiveRegistry, WithoutSelectCurrentTheClassRootCannotBeOpened) {
    RegistryFixture fixture;
    fixture.String("System\\ControlSet001\\Control\\Class\\{x}", "Class", "Net");
    fixture.Value("System\\Select", "Current", kRegSz, StringBytes("1"));  // not a DWORD
    HiveUnderTest under(fixture);
    RegKey key;
    EXPECT_EQ(under.registry().OpenKey(HkeyLocalMachine(), "System\\CurrentControlSet\\Control",
                                       kKeyRead, &key),
              kRegFileNotFound);
    EXPECT_EQ(under.registry().OpenKey(HkeyLocalMachine(), "Software", kKeyRead, &key),
              kRegFileNotFound);
}

TEST(HiveRegistry, StringsAreStoredAsUtf16WithTheirNul) {
    RegistryFixture fixture;
    AddClass(fixture, kNetClassGuid, "Net");
    AddInstance(fixture, kNetClassGuid, "0000", "nicdrv");
    HiveUnderTest under(fixture);
    CountingMemory memory;
    MemoryLogFile log;
    JobPlatform platform{under.registry(), log, memory};

    UpdateAdapterValue(memory.Copy("/s:nicdrv /v:0\xc3\xa9"), platform);

    EXPECT_TRUE(under.hive().Modified());
    EXPECT_EQ(Query(under.registry(), InstancePath(kNetClassGuid, "0000"), "LogLinkStateEvent"),
              StringBytes("0\xc3\xa9"));  // read back as UTF-8 with its NUL
}

TEST(HiveRegistry, TextThatIsNotUtf8IsNotWritten) {
    RegistryFixture fixture;
    fixture.String("System\\K", "V", "old");
    HiveUnderTest under(fixture);
    RegKey key;
    ASSERT_EQ(under.registry().OpenKey(HkeyLocalMachine(), "System\\K", kKeyAllAccess, &key),
              kRegSuccess);
    const unsigned char latin1[] = {'c', 0xE9, 0};
    EXPECT_NE(under.registry().SetValue(key, "V", kRegSz, latin1, 3), kRegSuccess);
    under.registry().CloseKey(key);
    EXPECT_FALSE(under.hive().Modified());
    EXPECT_EQ(Query(under.registry(), "System\\K", "V"), StringBytes("old"));
}

// Strings as a foreign tool may have left them: without NUL, with an odd last byte, or
// with more behind the NUL.
TEST(HiveRegistry, StringDataReadsBackUpToItsFirstNulAndWithOne) {
    RegistryFixture fixture;
    fixture.Key("System\\K");
    HiveUnderTest under(fixture);
    const hive_node_h node = hivex_node_get_child(under.raw(), hivex_root(under.raw()), "K");
    struct Case {
        const char* name;
        std::vector<unsigned char> stored;
        std::string read;
    };
    for (const Case& c :
         {Case{"Bare", {'a', 0, 'b', 0}, "ab"}, Case{"Odd", {'a', 0, 'b', 0, 'c'}, "ab"},
          Case{"Behind", {'a', 0, 0, 0, 'x', 0}, "a"}, Case{"Empty", {}, ""}}) {
        hive_set_value value{const_cast<char*>(c.name), hive_t_REG_SZ, c.stored.size(),
                             reinterpret_cast<char*>(const_cast<unsigned char*>(c.stored.data()))};
        ASSERT_EQ(hivex_node_set_value(under.raw(), node, &value, 0), 0);
        EXPECT_EQ(Query(under.registry(), "System\\K", c.name), StringBytes(c.read)) << c.name;
    }
}

// Found by fuzzing: a type number outside hivex's enumeration.
TEST(HiveRegistry, AnyTypeNumberReadsBackAsRawBytes) {
    RegistryFixture fixture;
    fixture.Key("System\\K");
    HiveUnderTest under(fixture);
    const hive_node_h node = hivex_node_get_child(under.raw(), hivex_root(under.raw()), "K");
    char bytes[] = {1, 2, 3};
    hive_set_value value{const_cast<char*>("Odd"), hive_t_REG_NONE, sizeof bytes, bytes};
    const std::uint32_t type = 39;
    std::memcpy(&value.t, &type, sizeof type);
    ASSERT_EQ(hivex_node_set_value(under.raw(), node, &value, 0), 0);

    RegKey key;
    ASSERT_EQ(under.registry().OpenKey(HkeyLocalMachine(), "System\\K", kKeyRead, &key),
              kRegSuccess);
    unsigned char data[kRegBufferSize];
    std::uint32_t size = kRegBufferSize;
    std::uint32_t read = 0;
    EXPECT_EQ(under.registry().QueryValue(key, "Odd", &read, data, &size), kRegSuccess);
    under.registry().CloseKey(key);
    EXPECT_EQ(read, 39u);
    EXPECT_EQ(std::vector<unsigned char>(data, data + size), (std::vector<unsigned char>{1, 2, 3}));
}

}  // namespace
