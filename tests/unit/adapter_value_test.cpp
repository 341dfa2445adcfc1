/*
 * Drives UpdateAdapterValue with a command tail and checks the registry calls it made, the bytes
 * it stored, its log records and the outcome it returned. A test fills the fixture first; the
 * registry is then built from it at the first call of Registry(), made either by the test, to
 * refuse some operation, or by Run. Run also holds the checks that all tests share. The tests look
 * at the registry pointer itself only after Run, when it is sure to be set.
 */
#include "job/adapter_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/memory_log_file.h"
#include "tests/support/memory_registry.h"

namespace {

using Op = MemoryRegistry::Op;

// Sorts after kNetClassGuid, so it is the second network class that the walk meets.
const char kOtherNet[] = "{ffffffff-0000-0000-0000-000000000001}";
// Sorts before kNetClassGuid (4d36e968 against 4d36e972), so the walk has to pass over a class of
// another kind first.
const char kDisplay[] = "{4d36e968-e325-11ce-bfc1-08002be10318}";
// The registry reports the paths of its calls with HKLM in front, while the fixture and Refuse
// take them without it.
const std::string kRoot = "HKLM\\System\\CurrentControlSet\\Control\\Class";

// The expected bytes of one log record. The NUL is added as a counted string, because appending
// the literal "\0" would add nothing.
std::string Record(const std::string& message, const std::string& fields) {
    return message + " / " + fields + std::string(1, '\0');
}

// The service appears as typed in the tail, not as the registry spells it, and the name is the one
// used when the tail has no /n: option.
const std::string kNicdrvFields = "s:nicdrv / n:LogLinkStateEvent / v:0";

class AdapterValueTest : public testing::Test {
  protected:
    AdapterValueTest() { StartOver(); }

    // The registry as each test begins with it: a display class before the network class.
    void StartOver() {
        fixture = RegistryFixture();
        AddClass(fixture, kDisplay, "Display");
        fixture.String(InstancePath(kDisplay, "0000"), "DriverDesc", "Screen");
        // Dropped so that the next Registry() call builds from the new fixture.
        registry.reset();
        memory.released.clear();
        log.records.clear();
    }

    // Built at the first call from what the fixture holds then, and kept until it is reset, so
    // refusals set before Run act on the same registry that the job uses.
    MemoryRegistry& Registry() {
        if (!registry) {
            registry = std::make_unique<MemoryRegistry>(fixture);
        }
        return *registry;
    }

    // Runs the job and checks what must hold on every path: each opened key closed once and
    // the working copy released once.
    JobOutcome Run(const std::string& tail) {
        // Registry() has to be called before the checks below, which use the pointer directly and
        // would find it null otherwise.
        JobPlatform platform{Registry(), log, memory};
        char* copy = memory.Copy(tail);
        const JobOutcome outcome = UpdateAdapterValue(copy, platform);
        EXPECT_EQ(registry->KeysLeftOpen(), std::vector<std::string>{});
        EXPECT_EQ(registry->BadCloses(), 0);
        // The job, not this function, releases the copy. The list must hold just this one pointer,
        // so a test that runs the job again has to clear it in between.
        EXPECT_EQ(memory.released, std::vector<char*>{copy});
        return outcome;
    }

    // A missing value and a value without data both come back empty here; an empty string does
    // not, as it still has its NUL. Ask registry->Stored where the difference matters.
    std::vector<unsigned char> Stored(const std::string& classKey, const std::string& instance,
                                      const std::string& name = "LogLinkStateEvent") {
        const auto value = registry->Stored(InstancePath(classKey, instance), name);
        return value ? value->data : std::vector<unsigned char>{};
    }

    // The keys written to, in the order of the calls; the name of the value is not part of the
    // path.
    std::vector<std::string> Written() const {
        std::vector<std::string> paths;
        for (const auto& call : registry->CallsOf(Op::kSet)) {
            paths.push_back(call.path);
        }
        return paths;
    }

    RegistryFixture fixture;
    std::unique_ptr<MemoryRegistry> registry;
    MemoryLogFile log;
    CountingMemory memory;
};

TEST_F(AdapterValueTest, MainPathStoresTheTextAndItsNulAsAString) {
    AddClass(fixture, kNetClassGuid, "Net");
    // The fixture has capitals where the tail has small letters: the service is matched without
    // regard to case.
    AddInstance(fixture, kNetClassGuid, "0000", "NICDRV");

    const JobOutcome outcome = Run("/s:nicdrv /v:0 /l");

    const auto stored = registry->Stored(InstancePath(kNetClassGuid, "0000"), "LogLinkStateEvent");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, kRegSz);
    EXPECT_EQ(stored->data, (std::vector<unsigned char>{'0', 0}));
    // The tail has /l, yet the log isn't even opened when there is no failure to record.
    EXPECT_TRUE(log.opened.empty());
    EXPECT_EQ(outcome.writesIssued, 1);
    EXPECT_EQ(outcome.lastFailure, nullptr);

    // Every open, in order, with the access the walk asks for: read for the class tree,
    // all access for the instance (before its Ndi is looked at), read for Ndi.
    std::vector<std::pair<std::string, std::uint32_t>> opens;
    for (const auto& call : registry->CallsOf(Op::kOpen)) {
        opens.emplace_back(call.path, call.access);
    }
    const std::string net = kRoot + "\\" + kNetClassGuid;
    EXPECT_EQ(opens, (std::vector<std::pair<std::string, std::uint32_t>>{
                         {kRoot, kKeyRead},
                         {kRoot + "\\" + kDisplay, kKeyRead},
                         {net, kKeyRead},
                         {net + "\\0000", kKeyAllAccess},
                         {net + "\\0000\\Ndi", kKeyRead}}));
}

TEST_F(AdapterValueTest, OnlyAnExistingValueIsReplacedWhateverItsTypeWas) {
    AddClass(fixture, kNetClassGuid, "Net");
    // The empty last argument leaves LogLinkStateEvent out, so the last check shows that the job
    // doesn't create it.
    AddInstance(fixture, kNetClassGuid, "0000", "nicdrv", "");
    fixture.Dword(InstancePath(kNetClassGuid, "0000"), "speedmode", 7);

    // SpeedMode finds the DWORD "speedmode" in spite of the case. The blank ends the text, so
    // "auto" and its NUL, five bytes, replace the four bytes of the number 7.
    Run("/s:nicdrv /n:SpeedMode /v:auto negotiation");

    const auto stored = registry->Stored(InstancePath(kNetClassGuid, "0000"), "SpeedMode");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, kRegSz);
    EXPECT_EQ(stored->data, StringBytes("auto"));
    EXPECT_FALSE(registry->Stored(InstancePath(kNetClassGuid, "0000"), "LogLinkStateEvent"));
}

// In the first network class the walk passes 0000, whose service differs, writes to 0001 and
// leaves the class. In the second it starts afresh and writes to 0000. The class text NET counts
// as much as Net.
TEST_F(AdapterValueTest, OnlyTheFirstMatchOfEachNetworkClassIsTreated) {
    AddClass(fixture, kNetClassGuid, "Net");
    AddInstance(fixture, kNetClassGuid, "0000", "other");
    AddInstance(fixture, kNetClassGuid, "0001", "nicdrv");
    AddInstance(fixture, kNetClassGuid, "0002", "nicdrv");
    AddClass(fixture, kOtherNet, "NET");
    AddInstance(fixture, kOtherNet, "0000", "nicdrv");

    Run("/s:nicdrv /v:0");

    EXPECT_EQ(Written(), (std::vector<std::string>{kRoot + "\\" + kNetClassGuid + "\\0001",
                                                   kRoot + "\\" + kOtherNet + "\\0000"}));
    EXPECT_EQ(Stored(kNetClassGuid, "0002"), StringBytes("1"));
    for (const auto& call : registry->CallsOf(Op::kOpen)) {
        EXPECT_NE(call.path, kRoot + "\\" + kNetClassGuid + "\\0002");  // never even opened
    }
}

// 0000 has no Ndi key, and 0001 has nicdrv only under the name Other. Both hold a
// LogLinkStateEvent value, so nothing but the lack of a Service value keeps them from being
// written to.
TEST_F(AdapterValueTest, AnInstanceWithoutNdiOrServiceIsSkipped) {
    AddClass(fixture, kNetClassGuid, "Net");
    fixture.String(InstancePath(kNetClassGuid, "0000"), "LogLinkStateEvent", "1");
    fixture.String(InstancePath(kNetClassGuid, "0001") + "\\Ndi", "Other", "nicdrv");
    fixture.String(InstancePath(kNetClassGuid, "0001"), "LogLinkStateEvent", "1");
    AddInstance(fixture, kNetClassGuid, "0002", "nicdrv");

    Run("/s:nicdrv /v:0");

    EXPECT_EQ(Written(), std::vector<std::string>{kRoot + "\\" + kNetClassGuid + "\\0002"});
}

// A refused step of the walk ends that step, that class or the walk, as each row says: what
// is written after it, and the record left.
TEST_F(AdapterValueTest, ARefusedStepEndsWhatItBelongsTo) {
    const std::string notFound = Record(kMessageNotFound, kNicdrvFields);
    // Each adapter of a row: its class key, instance and service; a class key is added once.
    struct Adapter {
        const char* classKey;
        const char* instance;
        const char* service;
    };
    const std::vector<Adapter> one = {{kNetClassGuid, "0000", "nicdrv"}};
    // A refused step leaves no record of its own: the rows that write nothing expect the closing
    // not-found record, and the rows with a write expect none. Which operation is refused matters.
    // When instance 0000 can't be opened, 0001 is not tried, but when only the read of its Service
    // fails, the walk goes on to 0001.
    const struct Case {
        const char* name;
        std::vector<Adapter> adapters;
        std::vector<std::pair<Op, std::string>> refused;
        std::vector<std::string> written;
        std::vector<std::string> records;
    } cases[] = {
        {"a class key that can't be opened ends the class walk",
         one,
         {{Op::kOpen, ClassPath(kDisplay)}},  // sorts before the network class
         {},
         {notFound}},
        {"an instance key that can't be opened ends only its class's walk",
         {{kNetClassGuid, "0000", "other"},
          {kNetClassGuid, "0001", "nicdrv"},
          {kOtherNet, "0000", "nicdrv"}},
         {{Op::kOpen, InstancePath(kNetClassGuid, "0000")}},
         {kRoot + "\\" + kOtherNet + "\\0000"},
         {}},
        {"without write access to instances nothing is found",
         one,
         {{Op::kOpen, InstancePath(kNetClassGuid, "0000")}},
         {},
         {notFound}},
        {"failed reads end their step only",
         {{kNetClassGuid, "0000", "nicdrv"},
          {kNetClassGuid, "0001", "nicdrv"},
          {kOtherNet, "0000", "nicdrv"}},
         {{Op::kQuery, InstancePath(kNetClassGuid, "0000") + "\\Ndi"},
          {Op::kQuery, ClassPath(kOtherNet)}},
         {kRoot + "\\" + kNetClassGuid + "\\0001"},
         {}},
        {"an enumeration failure ends that walk",
         {{kNetClassGuid, "0000", "nicdrv"}, {kOtherNet, "0000", "nicdrv"}},
         {{Op::kEnum, ClassPath(kNetClassGuid)}},
         {kRoot + "\\" + kOtherNet + "\\0000"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        std::vector<std::string> classes;
        for (const Adapter& adapter : c.adapters) {
            // A second AddClass for the same key would put a second "Class" value into the
            // fixture.
            if (std::find(classes.begin(), classes.end(), adapter.classKey) == classes.end()) {
                AddClass(fixture, adapter.classKey, "Net");
                classes.push_back(adapter.classKey);
            }
            AddInstance(fixture, adapter.classKey, adapter.instance, adapter.service);
        }
        // Refusals come after the whole fixture is in place, because the first Registry() call
        // builds the tree from it.
        for (const auto& [op, path] : c.refused) {
            Registry().Refuse(op, path);
        }

        const JobOutcome outcome = Run("/s:nicdrv /v:0 /l");

        EXPECT_EQ(Written(), c.written);
        EXPECT_EQ(log.records, c.records);
        // This compares pointers, not text, so lastFailure has to be the message constant itself.
        EXPECT_EQ(outcome.lastFailure, c.records.empty() ? nullptr : kMessageNotFound);
    }
}

TEST_F(AdapterValueTest, AClassRootThatCannotBeOpenedIsNotFound) {
    Registry().Refuse(Op::kOpen, "System\\CurrentControlSet\\Control\\Class");

    const JobOutcome outcome = Run("/s:nicdrv /v:0 /l");

    EXPECT_EQ(log.records, std::vector<std::string>{Record(kMessageNotFound, kNicdrvFields)});
    // The refused open is the only call: nothing is enumerated, read or closed after it.
    EXPECT_EQ(registry->Calls().size(), 1u);
    EXPECT_EQ(outcome.writesIssued, 0);
}

// A value that can't be read gives two records; the second lies over the first.
TEST_F(AdapterValueTest, AValueThatCannotBeReadIsLeftAndReported) {
    struct Case {
        const char* name;
        std::string data;  // empty: the value is missing
    };
    // Empty data makes AddInstance leave the value out. The 256 letters become 257 bytes with
    // their NUL, one more than the job's buffer takes.
    for (const Case& c : {Case{"missing", ""}, Case{"over 256 bytes", std::string(256, 'x')}}) {
        SCOPED_TRACE(c.name);
        fixture = RegistryFixture();
        registry.reset();
        // A new log rather than cleared records, because the content is checked here as well.
        log = MemoryLogFile();
        memory.released.clear();
        AddClass(fixture, kNetClassGuid, "Net");
        AddInstance(fixture, kNetClassGuid, "0000", "NICDRV", c.data);

        const JobOutcome outcome = Run("/s:nicdrv /v:0 /l");

        EXPECT_TRUE(Written().empty());
        EXPECT_EQ(Stored(kNetClassGuid, "0000"),
                  c.data.empty() ? std::vector<unsigned char>{} : StringBytes(c.data));
        const std::string first = Record(kMessageValueWrong, kNicdrvFields);
        const std::string second = Record(kMessageNotFound, kNicdrvFields);
        EXPECT_EQ(log.records, (std::vector<std::string>{first, second}));
        EXPECT_EQ(log.content, second);
        EXPECT_EQ(outcome.lastFailure, kMessageNotFound);
    }
}

// The first class's adapter matches but lacks the value, which is recorded at once. The write in
// the second class then keeps the not-found record from being added at the end, but doesn't take
// back the earlier one.
TEST_F(AdapterValueTest, AWriteElsewhereSuppressesOnlyTheClosingRecord) {
    AddClass(fixture, kNetClassGuid, "Net");
    AddInstance(fixture, kNetClassGuid, "0000", "nicdrv", "");
    AddClass(fixture, kOtherNet, "Net");
    AddInstance(fixture, kOtherNet, "0000", "nicdrv");

    Run("/s:nicdrv /v:0 /l");

    EXPECT_EQ(Stored(kOtherNet, "0000"), StringBytes("0"));
    EXPECT_EQ(log.records, std::vector<std::string>{Record(kMessageValueWrong, kNicdrvFields)});
}

// The refused write counts in both writesIssued and writesFailed. Since it was issued, no
// not-found record follows, and the value keeps the "1" that AddInstance gave it.
TEST_F(AdapterValueTest, AFailedWriteIsRecordedAndStillCountsAsDone) {
    AddClass(fixture, kNetClassGuid, "Net");
    AddInstance(fixture, kNetClassGuid, "0000", "nicdrv");
    Registry().Refuse(Op::kSet, InstancePath(kNetClassGuid, "0000"));

    const JobOutcome outcome = Run("/s:nicdrv /v:0 /l");

    EXPECT_EQ(Stored(kNetClassGuid, "0000"), StringBytes("1"));
    EXPECT_EQ(log.records, std::vector<std::string>{Record(kMessageWriteFailed, kNicdrvFields)});
    EXPECT_EQ(outcome.writesIssued, 1);
    EXPECT_EQ(outcome.writesFailed, 1);
    EXPECT_EQ(outcome.lastFailure, kMessageWriteFailed);
}

TEST_F(AdapterValueTest, WithoutTheLogFlagTheOutcomeIsTheSameAndNothingIsLogged) {
    AddClass(fixture, kNetClassGuid, "Net");
    AddInstance(fixture, kNetClassGuid, "0000", "nicdrv", "");
    // This class key gets no "Class" value, so it isn't taken for a network class and its matching
    // adapter, which does hold the value, stays as it is.
    AddInstance(fixture, kOtherNet, "0000", "nicdrv");

    const JobOutcome outcome = Run("/s:nicdrv /v:0");

    EXPECT_TRUE(Written().empty());
    EXPECT_TRUE(log.opened.empty());
    EXPECT_EQ(outcome.lastFailure, kMessageNotFound);
}

struct BadCommandLine {
    const char* tail;
    std::string record;
};

TEST_F(AdapterValueTest, BadCommandLinesNeverOpenTheRegistry) {
    const std::string bad = kMessageBadCommandLine;
    const std::string repeated = kMessageOptionRepeated;
    // A missing /s: or /v: goes before a repeated option: "/s:a /s:b /l" has both faults and is
    // reported as a bad command line. A text not given is shown as NULL, and a repeated option
    // with its first text. The last row is bad too, but without /l it leaves no record.
    for (const BadCommandLine& c : {
             BadCommandLine{"/v:0 /l", Record(bad, "s:NULL / n:LogLinkStateEvent / v:0")},
             BadCommandLine{"/s:nicdrv /l", Record(bad, "s:nicdrv / n:LogLinkStateEvent / v:NULL")},
             BadCommandLine{"/l", Record(bad, "s:NULL / n:LogLinkStateEvent / v:NULL")},
             BadCommandLine{"/s:a /s:b /v:0 /l",
                            Record(repeated, "s:a / n:LogLinkStateEvent / v:0")},
             BadCommandLine{"/s:a /v:0 /n:x /n:y /l", Record(repeated, "s:a / n:x / v:0")},
             BadCommandLine{"/s:a /s:b /l", Record(bad, "s:a / n:LogLinkStateEvent / v:NULL")},
             BadCommandLine{"", ""},
         }) {
        SCOPED_TRACE(c.tail);
        registry.reset();
        log = MemoryLogFile();
        memory.released.clear();

        Run(c.tail);

        EXPECT_TRUE(registry->Calls().empty());
        EXPECT_EQ(log.content, c.record);
    }
}

// Data read back need not end in NUL, nor be a string: only the bytes returned count.
TEST_F(AdapterValueTest, ClassAndServiceCompareOnTheBytesReturned) {
    struct Case {
        const char* name;
        std::uint32_t type;
        std::vector<unsigned char> classData;
        bool changed;  // the class taken for Net and the service matched
        // Used by the rows that name no service data: six bytes without a NUL, which have to match
        // all the same.
        std::vector<unsigned char> serviceData = {'n', 'i', 'c', 'd', 'r', 'v'};
    };
    // The most a value may hold to be compared at all: the job's 256-byte buffer.
    const auto padded = [](std::string text, std::size_t size) {
        text.resize(size, '\0');
        return std::vector<unsigned char>(text.begin(), text.end());
    };
    // The first four rows stand on both sides of the size limit: "Net" filled up with NULs to 256
    // bytes still equals Net, and one more NUL ends the match though the text is the same. "Nets"
    // and "Ne" show that neither text may be just the beginning of the other.
    const std::vector<Case> cases = {
        {"class of 256 bytes", kRegBinary, padded("Net", 256), true},
        {"class of 257 bytes", kRegBinary, padded("Net", 257), false},
        {"service of 256 bytes", kRegSz, {'N', 'e', 't', 0}, true, padded("nicdrv", 256)},
        {"service of 257 bytes", kRegSz, {'N', 'e', 't', 0}, false, padded("nicdrv", 257)},
        {"with NUL", kRegSz, {'N', 'e', 't', 0}, true},
        {"upper case", kRegSz, {'N', 'E', 'T', 0}, true},
        {"without NUL", kRegSz, {'n', 'e', 't'}, true},
        {"ends at first NUL", kRegBinary, {'N', 'e', 't', 0, 'x'}, true},
        {"dword spelling Net", kRegDword, {'N', 'e', 't', 0}, true},
        {"longer", kRegSz, {'N', 'e', 't', 's'}, false},
        {"shorter", kRegSz, {'N', 'e'}, false},
        {"empty", kRegBinary, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture = RegistryFixture();
        registry.reset();
        memory.released.clear();
        // Value is used directly because AddClass and AddInstance would store REG_SZ and add a
        // NUL, which many of these rows must do without.
        fixture.Value(ClassPath(kNetClassGuid), "Class", c.type, c.classData);
        fixture.Value(InstancePath(kNetClassGuid, "0000") + "\\Ndi", "Service", kRegBinary,
                      c.serviceData);
        fixture.String(InstancePath(kNetClassGuid, "0000"), "LogLinkStateEvent", "1");

        Run("/s:NicDrv /v:0");

        // A write needs both the class and the service to be accepted, so each row with no write
        // spoils just one of them.
        EXPECT_EQ(Written().size(), c.changed ? 1u : 0u);
    }
}

// An option with an empty text is not a missing one, so this line is accepted. The service nicdrv
// of 0000 doesn't equal the empty text, the lone NUL of 0001 does, and "/v:" then stores a single
// NUL byte.
TEST_F(AdapterValueTest, AnEmptyServiceMatchesAnEmptyServiceValue) {
    AddClass(fixture, kNetClassGuid, "Net");
    AddInstance(fixture, kNetClassGuid, "0000", "nicdrv");
    AddInstance(fixture, kNetClassGuid, "0001", "");

    Run("/s: /v:");

    EXPECT_EQ(Written(), std::vector<std::string>{kRoot + "\\" + kNetClassGuid + "\\0001"});
    EXPECT_EQ(Stored(kNetClassGuid, "0001"), StringBytes(""));
}

}  // namespace
