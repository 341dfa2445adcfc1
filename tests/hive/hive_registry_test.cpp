/*
 * Runs the hive-backed registry against real hive files. HiveUnderTest writes a fixture to a
 * temporary file, opens it with hivex and puts a HiveRegistry on the handle; the shared contract
 * tests and the tests here both use it. Tests reach the hive by two ways, the registry interface
 * and the raw hivex handle, so that what one stores can be checked through the other. The later
 * tests read driver parameters and the adapter inventory from the raw handle alone.
 */
#include "platform/hive/view/hive_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "job/adapter_value.h"
#include "platform/hive/view/driver_params.h"
#include "platform/hive/view/inventory.h"
#include "tests/hive/hive_fixture.h"
#include "tests/support/memory_log_file.h"
#include "tests/support/registry_contract.h"
#include "tests/support/temp_directory.h"

namespace {

// Owns the file, the hivex handle and the registry on top of it. The directory is declared before
// the path, whose initializer needs it, and as the first member it is destroyed last, after the
// destructor has closed the hive.
class HiveUnderTest : public RegistryUnderTest {
  public:
    explicit HiveUnderTest(const RegistryFixture& fixture, unsigned controlSet = 1) {
        WriteFixtureHive(path_, fixture, controlSet);
        // Opened for writing because tests change values, both through the registry and through
        // raw(). hivex keeps such changes in memory until a commit.
        hive_ = hivex_open(path_.c_str(), HIVEX_OPEN_WRITE);
        EXPECT_NE(hive_, nullptr);
        registry_ = std::make_unique<HiveRegistry>(hive_);
    }
    ~HiveUnderTest() override {
        // A key that a test opened and didn't close fails the test here. The registry then has to
        // go before the handle it was built on is closed.
        EXPECT_EQ(registry_->KeysOpen(), 0u);
        registry_.reset();
        hivex_close(hive_);
    }
    Registry& registry() override { return *registry_; }
    HiveRegistry& hive() { return *registry_; }
    // The same handle the registry works on, so values set through it show up in later queries. It
    // stays owned by this object and must not be closed by a test.
    hive_h* raw() { return hive_; }

  private:
    TempDirectory directory_;
    std::string path_ = (directory_.path() / "SYSTEM").string();
    hive_h* hive_ = nullptr;
    std::unique_ptr<HiveRegistry> registry_;
};

// Runs the contract tests on a hive file. The factory builds a new file for the fixture it is
// given, with the default control set 1.
INSTANTIATE_TEST_SUITE_P(Hive, RegistryContract,
                         testing::Values(RegistryBackend{"Hive",
                                                         [](const RegistryFixture& fixture) {
                                                             return std::make_unique<HiveUnderTest>(
                                                                 fixture);
                                                         }}),
                         PrintBackendName);

// Opens the key, reads one value and closes the key again, also when the read fails, since a key
// left open fails the test in HiveUnderTest's destructor. Failure gives an empty vector; a caller
// that must tell it from empty data passes status, which receives the first error.
std::vector<unsigned char> Query(Registry& registry, const std::string& path, const char* name,
                                 RegStatus* status = nullptr) {
    RegKey key;
    RegStatus result = registry.OpenKey(HkeyLocalMachine(), path.c_str(), kKeyRead, &key);
    std::vector<unsigned char> data(kRegBufferSize);
    // The buffer's capacity on the way in, the number of bytes read on the way out.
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
    // Set 2 instead of the default, so a registry that simply assumed ControlSet001 would find
    // nothing.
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
    // Names ControlSet001 directly. With a CurrentControlSet path in the fixture, WriteFixtureHive
    // would replace the Select\Current string below with a proper DWORD, and the case under test
    // would be gone.
    fixture.String("System\\ControlSet001\\Control\\Class\\{x}", "Class", "Net");
    fixture.Value("System\\Select", "Current", kRegSz, StringBytes("1"));  // not a DWORD
    HiveUnderTest under(fixture);
    RegKey key;
    EXPECT_EQ(under.registry().OpenKey(HkeyLocalMachine(), "System\\CurrentControlSet\\Control",
                                       kKeyRead, &key),
              kRegFileNotFound);
    // A path outside "System" is reported as not found as well, since this hive holds nothing else
    // of HKLM.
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

    // The two bytes C3 A9 are U+00E9 in UTF-8, a character whose UTF-8 and UTF-16 forms differ, so
    // a missing conversion would show.
    UpdateAdapterValue(memory.Copy("/s:nicdrv /v:0\xc3\xa9"), platform);

    EXPECT_TRUE(under.hive().Modified());
    // The bytes as stored, not as QueryValue converts them: "0", U+00E9, and a UTF-16 NUL.
    const std::string stored("0\0\xe9\0\0\0", 6);
    // The raw hive knows only ControlSet001, the name the fixture writer put in place of
    // CurrentControlSet.
    const hive_node_h instance = KeyAtPath(
        under.raw(), "ControlSet001\\Control\\Class\\" + std::string(kNetClassGuid) + "\\0000");
    ASSERT_NE(instance, 0u);
    const hive_value_h value = hivex_node_get_value(under.raw(), instance, "LogLinkStateEvent");
    ASSERT_NE(value, 0u);
    hive_type type;
    std::size_t size = 0;
    char* data = hivex_value_value(under.raw(), value, &type, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, size), stored);
    EXPECT_EQ(type, hive_t_REG_SZ);
    // hivex_value_value returns memory from malloc, which the caller frees.
    std::free(data);
    // The recorded change must hold the data in its stored UTF-16 form, not the UTF-8 that was
    // passed in.
    ASSERT_EQ(under.hive().Changes().size(), 1u);
    EXPECT_EQ(under.hive().Changes()[0].newData, stored);
}

TEST(HiveRegistry, TextThatIsNotUtf8IsNotWritten) {
    RegistryFixture fixture;
    fixture.String("System\\K", "V", "old");
    HiveUnderTest under(fixture);
    RegKey key;
    ASSERT_EQ(under.registry().OpenKey(HkeyLocalMachine(), "System\\K", kKeyAllAccess, &key),
              kRegSuccess);
    // 0xE9 opens a three-byte UTF-8 sequence, but a NUL follows where a continuation byte is due,
    // so the text can't be converted.
    const unsigned char latin1[] = {'c', 0xE9, 0};
    EXPECT_NE(under.registry().SetValue(key, "V", kRegSz, latin1, 3), kRegSuccess);
    under.registry().CloseKey(key);
    // The failed call must leave no trace: the hive counts as unmodified and the old string still
    // reads back.
    EXPECT_FALSE(under.hive().Modified());
    EXPECT_EQ(Query(under.registry(), "System\\K", "V"), StringBytes("old"));
}

// Strings as a foreign tool may have left them: without NUL, with an odd last byte, or
// with more behind the NUL.
TEST(HiveRegistry, StringDataReadsBackUpToItsFirstNulAndWithOne) {
    RegistryFixture fixture;
    fixture.Key("System\\K");
    HiveUnderTest under(fixture);
    // The values are set through hivex itself, because SetValue would convert them and the
    // malformed bytes would never reach the hive. "System\K" lies directly below the hive's root
    // as K.
    const hive_node_h node = hivex_node_get_child(under.raw(), hivex_root(under.raw()), "K");
    struct Case {
        const char* name;
        std::vector<unsigned char> stored;
        std::string read;
    };
    // "Bare" has no NUL and gains one; "Odd" has five bytes, of which the last is half a character
    // and is dropped; "Behind" ends at its NUL, so the x is not seen; "Empty" has no bytes at all
    // and still reads as an empty string.
    for (const Case& c :
         {Case{"Bare", {'a', 0, 'b', 0}, "ab"}, Case{"Odd", {'a', 0, 'b', 0, 'c'}, "ab"},
          Case{"Behind", {'a', 0, 0, 0, 'x', 0}, "a"}, Case{"Empty", {}, ""}}) {
        // hivex's struct takes non-const pointers but only reads through them, hence the casts.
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
    // Copied in as bytes, since 39 lies outside the range of the enumeration and converting it to
    // the enum type would be undefined.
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

TEST(DriverParams, EnumNamesAreNumbersInOrderThenTheOthersAsStored) {
    RegistryFixture fixture;
    const std::string instance =
        "System\\CurrentControlSet\\Control\\Class\\" + std::string(kNetClassGuid) + "\\0000";
    const std::string param = instance + "\\Ndi\\Params\\Mode";
    fixture.String(param, "Type", "enum");
    // Numeric and other names mixed, as a hostile hive may hold them.
    for (const char* name : {"10", "b", "2", "a", "-1", "10x"}) {
        fixture.String(param + "\\Enum", name, std::string("is ") + name);
    }
    HiveUnderTest under(fixture);
    const DriverParam read =
        ReadDriverParamOfInstance(under.raw(),
                                  KeyAtPath(under.raw(), "ControlSet001\\Control\\Class\\" +
                                                             std::string(kNetClassGuid) + "\\0000"),
                                  "Mode");
    ASSERT_EQ(read.kind, DriverParam::Kind::kList);
    std::vector<std::string> names;
    for (const auto& [name, description] : read.choices) {
        names.push_back(name);
    }
    // The numbers -1, 2, 10 rise in value; then b, a, 10x follow in the order they were stored,
    // not sorted.
    EXPECT_EQ(names, (std::vector<std::string>{"-1", "2", "10", "b", "a", "10x"}));
    EXPECT_TRUE(read.Allows("a"));
    EXPECT_FALSE(read.Allows("c"));
}

TEST(DriverParams, RangesAndChoicesHoldAtTheirEdges) {
    RegistryFixture fixture;
    const std::string params = InstancePath(kNetClassGuid, "0000") + "\\Ndi\\Params";
    // Size takes 10, 15, 20, 25 and 30. In the table below, 9 and 31 fall just outside, while 12
    // is in range but off the step.
    fixture.String(params + "\\Size", "Type", "int");
    fixture.String(params + "\\Size", "Min", "10");
    fixture.String(params + "\\Size", "Max", "30");
    fixture.String(params + "\\Size", "Step", "5");
    fixture.String(params + "\\Mode", "Type", "enum");
    fixture.String(params + "\\Mode\\Enum", "auto", "Automatic");
    fixture.String(params + "\\NetworkAddress", "Type", "edit");
    fixture.String(params + "\\NetworkAddress", "LimitText", "12");
    fixture.String(params + "\\NetworkAddress", "UpperCase", "1");
    // With base 16 the limit "ff" is 255, so "100" is 256 and one too many. No step is given, and
    // the description reports steps of 1.
    fixture.String(params + "\\Mask", "Type", "dword");
    fixture.String(params + "\\Mask", "Base", "16");
    fixture.String(params + "\\Mask", "Min", "0");
    fixture.String(params + "\\Mask", "Max", "ff");
    HiveUnderTest under(fixture);
    const std::string instance =
        "ControlSet001\\Control\\Class\\" + std::string(kNetClassGuid) + "\\0000";
    const DriverParam size =
        ReadDriverParamOfInstance(under.raw(), KeyAtPath(under.raw(), instance), "Size");
    const DriverParam mode =
        ReadDriverParamOfInstance(under.raw(), KeyAtPath(under.raw(), instance), "Mode");
    const DriverParam address =
        ReadDriverParamOfInstance(under.raw(), KeyAtPath(under.raw(), instance), "NetworkAddress");
    const DriverParam mask =
        ReadDriverParamOfInstance(under.raw(), KeyAtPath(under.raw(), instance), "Mask");
    EXPECT_EQ(address.Describe(), "takes up to 12 characters, in upper case");
    EXPECT_EQ(mask.Describe(), "allows 0 to ff in steps of 1 (hexadecimal)");
    // A choice's name is matched without regard to case; a name that is no choice has an empty
    // display text.
    EXPECT_EQ(mode.DisplayOf("AUTO"), "Automatic");
    EXPECT_EQ(mode.DisplayOf("manual"), "");
    // The entries refer to the four parameters above and don't copy them. Empty text is allowed
    // for the edit field but not for the number; the address has exactly the 12 characters
    // allowed, and its longer variant has 16.
    const struct {
        const DriverParam& param;
        const char* data;
        bool allowed;
    } cases[] = {
        {size, "10", true},
        {size, "30", true},
        {size, "25", true},
        {size, "9", false},
        {size, "31", false},
        {size, "12", false},
        {size, "", false},
        {mode, "auto", true},
        {mode, "AUTO", true},
        {mode, "Auto", true},
        {mode, "autos", false},
        {address, "02AABBCCDDEE", true},
        {address, "", true},
        {address, "02aabbccddee", false},
        {address, "02AABBCCDDEEFF00", false},
        {mask, "ff", true},
        {mask, "FF", true},
        {mask, "100", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.param.Allows(c.data), c.allowed) << c.param.type << " " << c.data;
    }
}

TEST(Inventory, ListsTheClassesWhoseClassReadsNetInAnyCase) {
    RegistryFixture fixture;
    // "Nets" and "Ne" guard against a prefix match in either direction. All four classes get an
    // instance, so only the class text can decide which are listed.
    const char* const classes[][2] = {{"{00000000-0000-0000-0000-000000000001}", "NET"},
                                      {"{00000000-0000-0000-0000-000000000002}", "net"},
                                      {"{00000000-0000-0000-0000-000000000003}", "Nets"},
                                      {"{00000000-0000-0000-0000-000000000004}", "Ne"}};
    for (const auto& [key, text] : classes) {
        AddClass(fixture, key, text);
        AddInstance(fixture, key, "0000", "nicdrv");
    }
    HiveUnderTest under(fixture);
    std::vector<std::string> listed;
    const InventoryWalk walk =
        ReadInventory(under.raw(), "ControlSet001", nullptr,
                      [&](const InventoryAdapter& adapter) { listed.push_back(adapter.key); });
    const std::string root = "ControlSet001\\Control\\Class\\";
    // The two matches come in the order of their keys, with paths that start below the hive's
    // root. The walk's own count must agree with the number of callbacks.
    EXPECT_EQ(listed, (std::vector<std::string>{root + classes[0][0] + "\\0000",
                                                root + classes[1][0] + "\\0000"}));
    EXPECT_EQ(walk.adapters, 2u);
    EXPECT_EQ(walk.problem, "");
}

}  // namespace
