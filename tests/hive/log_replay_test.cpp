/*
 * Tests how transaction logs are read, checked and replayed onto a dirty hive, and how a save
 * picks its log. The replay fixture makes a hive and three logged steps; tests put chosen entries
 * into logs, run them over a new copy of the dirty primary, and compare the image with the hive
 * hivex wrote after a given step. Tests of refused logs and entries usually damage one thing and
 * make the checksums right again, so that the rule under test is the one that refuses. The last
 * tests use base blocks made by hand and need no hive.
 */
#include "platform/hive/format/log_replay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/hive/format/base_block.h"
#include "platform/hive/format/marvin32.h"
#include "tests/hive/hive_fixture.h"
#include "tests/hive/log_fixture.h"
#include "tests/support/temp_directory.h"

namespace {

using base_block::Get32;

std::vector<unsigned char> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::uint32_t Field(const std::vector<unsigned char>& image, std::size_t at) {
    return Get32(image.data(), at);
}

TEST(LogEntryHash, IsMarvin32WithTheLogSeed) {
    // With no input, only the seed and the final mixing decide the result; the length of 0 means
    // the pointer isn't read.
    EXPECT_EQ(LogEntryHash(nullptr, 0), 0xB39EFCA403966E08ull);
    // The first 32 bytes of the first entry of a real Windows 10 SYSTEM.LOG1, and the hash 2
    // stored after them.
    const unsigned char header[32] = {0x48, 0x76, 0x4c, 0x45, 0x00, 0x3e, 0x00, 0x00,
                                      0x01, 0x00, 0x00, 0x00, 0x3b, 0x08, 0x00, 0x00,
                                      0x00, 0x30, 0xbd, 0x00, 0x03, 0x00, 0x00, 0x00,
                                      0xc4, 0x81, 0x2c, 0xbe, 0xa1, 0xb6, 0x70, 0x4b};
    EXPECT_EQ(LogEntryHash(header, sizeof header), 0xDD88C5D7DF48F30Aull);
}

// A small network class whose hive three steps change: a value, a new key, a value again.
class ReplayTest : public testing::Test {
  protected:
    // The first and third steps set the same value, to "5" and "7", so the final content shows
    // whether the order was kept. The steps carry the numbers s_, s_ + 1 and s_ + 2.
    void SetUp() override {
        RegistryFixture fixture;
        AddClass(fixture, kNetClassGuid, "Net");
        AddInstance(fixture, kNetClassGuid, "0000", "nicdrv");
        const std::string instance =
            "ControlSet001\\Control\\Class\\" + std::string(kNetClassGuid) + "\\0000";
        // The changes hold the path by reference, which works because MakeDirtyHive runs them
        // before it returns.
        dirty_ = MakeDirtyHive(
            directory_.path().string(), fixture,
            {[&](hive_h* h) { SetString(h, instance, "LogLinkStateEvent", "5"); },
             [&](hive_h* h) {
                 // Big enough to need a new bin: the hive grows.
                 AddKeyWithString(h, instance + "\\Added", "Blob", std::string(6000, 'x'));
             },
             [&](hive_h* h) { SetString(h, instance, "LogLinkStateEvent", "7"); }});
        s_ = dirty_.entries[0].sequence;
    }

    // Builds a log from steps given by index, in the order given, with the base number chosen
    // freely so that a test can make it disagree with the entries.
    std::string Log(std::uint32_t base, std::vector<std::size_t> steps) const {
        std::vector<FixtureLogEntry> entries;
        for (const std::size_t step : steps) {
            entries.push_back(dirty_.entries[step]);
        }
        return LogBytes(dirty_.primary, base, entries);
    }

    // The hashes are only computed when the entry is turned into bytes, so a new number still
    // gives a valid entry.
    FixtureLogEntry Renumbered(std::size_t step, std::uint32_t sequence) const {
        FixtureLogEntry entry = dirty_.entries[step];
        entry.sequence = sequence;
        return entry;
    }

    // Starts from the dirty primary each time, so runs don't build on each other. The result stays
    // in image_, which ExpectStep looks at.
    Replay Run(const std::vector<std::pair<std::string, std::string>>& logs) {
        image_ = Bytes(dirty_.primary);
        std::vector<TransactionLog> read;
        for (const auto& [name, bytes] : logs) {
            read.push_back(TransactionLog{name, Bytes(bytes)});
        }
        return ReplayLogs(&image_, read);
    }

    // The image holds the hive as it was after the step, with a clean base block.
    void ExpectStep(std::size_t step, std::uint32_t lastSequence) const {
        // The step is an index from 0, and lastSequence is the number both fields must show. The
        // sequence numbers and the checksum are checked on their own, because hivex's file may
        // carry other numbers.
        const std::string& expected = dirty_.steps[step];
        const std::string bins = HiveBins(expected);
        ASSERT_EQ(image_.size(), 4096 + bins.size());
        EXPECT_EQ(std::memcmp(image_.data() + 4096, bins.data(), bins.size()), 0);
        EXPECT_EQ(Field(image_, base_block::kHiveBinsSize), bins.size());
        EXPECT_EQ(Field(image_, base_block::kPrimarySequence), lastSequence);
        EXPECT_EQ(Field(image_, base_block::kSecondarySequence), lastSequence);
        // The fixture's entries carry flags 1, and that bit must be found in the recovered base
        // block.
        EXPECT_EQ(Field(image_, base_block::kFlags) & 1, 1u);
        EXPECT_TRUE(base_block::ChecksumIsRight(image_.data()));
    }

    TempDirectory directory_;
    DirtyHive dirty_;
    // The number of the first entry and also the dirty primary's raised number; its secondary
    // number is s_ - 1.
    std::uint32_t s_ = 0;
    std::vector<unsigned char> image_;
};

TEST_F(ReplayTest, AppliesTheLogsInTheOrderOfTheirSequenceNumbers) {
    // Makes sure the second step really grew the hive, so the replay has to lengthen the image.
    ASSERT_GT(HiveBins(dirty_.steps[1]).size(), HiveBins(dirty_.primary).size());
    // LOG2 holds the older entries here: the numbers decide, not the names.
    const Replay replay =
        Run({{"SYSTEM.LOG1", Log(s_ + 2, {2})}, {"SYSTEM.LOG2", Log(s_, {0, 1})}});
    // LOG2 takes the image from s_ to s_ + 1, and LOG1, whose base is s_ + 2, goes on from there,
    // so LOG2 is listed first though it was passed second.
    ASSERT_TRUE(replay.recovered) << replay.problem;
    EXPECT_EQ(replay.entries, 3u);
    EXPECT_EQ(replay.lastSequence, s_ + 2);
    ASSERT_EQ(replay.logs.size(), 2u);
    EXPECT_EQ(replay.logs[0].name, "SYSTEM.LOG2");
    EXPECT_EQ(replay.logs[0].last, s_ + 1);
    ExpectStep(2, s_ + 2);
}

TEST_F(ReplayTest, StopsWhereTheRulesSayAndKeepsWhatCameBefore) {
    std::string torn = Log(s_, {0, 1, 2});
    // The second entry starts after the 512 bytes of the base block and the whole, padded first
    // entry.
    const std::size_t second = 512 + LogEntryBytes(dirty_.entries[0]).size();
    torn[second + 100] ^= 0x01;  // inside the second entry's pages
    std::string stale = Log(s_, {0});
    // Its hashes are right, since it is turned into bytes after the new number is set. Only the
    // number, 41 below the one that should follow, can rule it out.
    FixtureLogEntry old = dirty_.entries[1];
    old.sequence = s_ - 40;
    stale += LogEntryBytes(old);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> logs;
        // The index of the last step whose changes must be in the image; the number expected is s_
        // plus this index.
        std::size_t step;
    };
    // In the first and third cases the replay gets to s_ and the other log begins at s_ + 2. With
    // s_ + 1 missing, its entry must not be applied, although it is valid in itself.
    for (const Case& c : {
             Case{"a damaged entry ends the replay, the next log can't follow on",
                  {{"LOG1", torn}, {"LOG2", Log(s_ + 2, {2})}},
                  0},
             Case{"an old entry behind the live ones is not applied", {{"LOG1", stale}}, 0},
             Case{"a log that does not go on from the last number is not applied",
                  {{"LOG1", Log(s_, {0})}, {"LOG2", Log(s_ + 2, {2})}},
                  0},
             Case{"one log alone", {{"LOG1", Log(s_, {0, 1})}}, 1},
             // The primary's own number, above the last entry's, is kept.
             Case{"a log whose base number is the hive's secondary counts",
                  {{"LOG1", LogBytes(dirty_.primary, s_ - 1, {Renumbered(0, s_ - 1)})}},
                  0},
         }) {
        SCOPED_TRACE(c.name);
        const Replay replay = Run(c.logs);
        ASSERT_TRUE(replay.recovered) << replay.problem;
        ExpectStep(c.step, s_ + static_cast<std::uint32_t>(c.step));
    }
}

TEST_F(ReplayTest, ALogThatDoesNotCountIsNamedWithItsRule) {
    std::string otherHive = Log(s_, {0});
    otherHive[0x70] ^= 0x5A;  // another resource manager
    // With the checksum right again, the changed identity is all that is left to refuse.
    base_block::SetChecksum(reinterpret_cast<unsigned char*>(otherHive.data()));
    std::string otherLog = Log(s_, {0});
    otherLog[0xA0] ^= 0x5A;  // another log GUID, the rest of the identity the same
    base_block::SetChecksum(reinterpret_cast<unsigned char*>(otherLog.data()));
    std::string badFirst = Log(s_, {0});
    // Byte 45 lies behind the 40-byte header, in the first page reference, so the hash over the
    // rest of the entry no longer matches. The base block is untouched and needs no new checksum.
    badFirst[512 + 45] ^= 0x01;
    std::string oldFormat = Log(s_, {});
    base_block::Put32(reinterpret_cast<unsigned char*>(oldFormat.data()), base_block::kFileType, 1);
    base_block::SetChecksum(reinterpret_cast<unsigned char*>(oldFormat.data()));
    std::string badChecksum = Log(s_, {0});
    // Here the checksum is left as it was, since its mismatch is the case.
    badChecksum[0x30] ^= 0x01;
    struct Case {
        std::string log;
        const char* why;
    };
    // The log with base s_ - 2 lies below even the secondary number, s_ - 1. The one with base s_
    // + 1 holds a sound entry, but that entry is numbered s_ and doesn't match its own log.
    for (const Case& c : {
             Case{otherHive, "belongs to another hive"},
             Case{otherLog, "belongs to another hive"},
             Case{Log(s_ - 2, {}) + LogEntryBytes({s_ - 2, 4096, 1, {}}), "is older than the hive"},
             Case{badFirst, "has no valid first entry"},
             Case{Log(s_ + 1, {0}), "has no valid first entry (it carries sequence number"},
             Case{oldFormat, "is a log in the old format of Windows Vista to 8"},
             Case{badChecksum, "has a base block whose checksum is wrong"},
             Case{"", "is empty"},
             Case{"REGEDIT4", "is not a transaction log"},
         }) {
        SCOPED_TRACE(c.why);
        const Replay replay = Run({{"SYSTEM.LOG1", c.log}});
        EXPECT_FALSE(replay.recovered);
        // The reason must follow directly after the log's name, so a message about the right rule
        // but without the name fails as well.
        EXPECT_NE(replay.problem.find("SYSTEM.LOG1 " + std::string(c.why)), std::string::npos)
            << replay.problem;
        // The message has to stay on one line.
        EXPECT_EQ(replay.problem.find('\n'), std::string::npos);
    }
}

TEST_F(ReplayTest, AnEntryThatPointsOutsideItsHiveIsRefused) {
    const std::uint32_t bins = dirty_.entries[0].hiveBinsSize;
    FixtureLogEntry outside = dirty_.entries[0];
    // The first offset that is no longer inside: bins of this size end one byte before it.
    outside.pages[0].offset = bins;
    FixtureLogEntry huge = dirty_.entries[0];
    // 2 GiB plus one page, still a multiple of 4096, so the alignment rule doesn't refuse it
    // first.
    huge.hiveBinsSize = 0x80001000u;
    FixtureLogEntry tooBig = dirty_.entries[0];
    tooBig.hiveBinsSize = 64u << 20;  // more than this hive and its log hold
    struct Case {
        FixtureLogEntry entry;
        const char* why;
    };
    // No pages either, so that no page reference can be the reason for the refusal.
    const FixtureLogEntry empty{s_, 0, 1, {}};
    for (const Case& c : {Case{outside, "outside its hive bins size"}, Case{huge, "past 2 GiB"},
                          Case{empty, "sets a hive bins size of 0"},
                          Case{tooBig, "grows the hive past what the hive and its logs hold"}}) {
        SCOPED_TRACE(c.why);
        // LogBytes computes the hashes after the fields were changed, so the entry reads as valid
        // and is refused for what it asks for.
        const Replay replay = Run({{"SYSTEM.LOG1", LogBytes(dirty_.primary, s_, {c.entry})}});
        EXPECT_FALSE(replay.recovered);
        EXPECT_NE(replay.problem.find(c.why), std::string::npos) << replay.problem;
    }
}

TEST(ReadLogEntry, TakesOnlyWholeEntriesWithTheirHashesRight) {
    const std::string primary(4096, '\0');
    // One page makes 40 + 8 + 4096 bytes, padded to 4608; the sizes in the cases below go by this.
    const std::string good = LogEntryBytes({7, 4096, 1, {{0, std::string(4096, 'p')}}});
    // One field changed, and the hashes made right again where they can be, so that each
    // case fails on its own rule alone.
    const auto rehashed = [&](const std::function<void(unsigned char*)>& change) {
        std::string bytes = good;
        auto* p = reinterpret_cast<unsigned char*>(bytes.data());
        change(p);
        // A size below the header hashes as no bytes: only the size rule can refuse it.
        const std::uint32_t size = base_block::Get32(p, 4);
        // A size larger than the buffer would have the hash read past its end, so the old hash
        // stays, and the size itself has to be refused.
        if (size <= bytes.size()) {
            base_block::Put64(
                p, 24, size >= 40 ? LogEntryHash(p + 40, size - 40) : LogEntryHash(nullptr, 0));
        }
        // Comes last, because the 32 bytes it covers include the hash stored at 24.
        base_block::Put64(p, 32, LogEntryHash(p, 32));
        return bytes;
    };
    const auto with = [&](std::size_t at, std::uint32_t value) {
        return rehashed([&](unsigned char* p) { base_block::Put32(p, at, value); });
    };
    std::string changedPage = good;
    // Byte 100 is in the page data, which begins at 48, and no hash is renewed.
    changedPage[100] ^= 0x01;
    struct Case {
        const char* name;
        std::string entry;
        bool valid;
    };
    // Changing the flags and hashing again must still give a valid entry; this shows that the
    // refusals of the other rehashed cases come from their fields and not from the helper.
    for (const Case& c : {
             Case{"whole", good, true},
             Case{"cut short", good.substr(0, good.size() - 512), false},
             Case{"rehashed whole", with(8, 0), true},
             Case{"size not a multiple of 512", with(4, 4608 - 8), false},
             Case{"size below the header", with(4, 0), false},
             Case{"size past the file", with(4, 1u << 20), false},
             Case{"hive bins size not a multiple of 4096", with(16, 5000), false},
             Case{"a page byte changed", changedPage, false},
             Case{"no signature", rehashed([](unsigned char* p) { p[3] = 'F'; }), false},
         }) {
        SCOPED_TRACE(c.name);
        // The entry stands at offset 512, behind a blank block, and the read starts there.
        const TransactionLog log{"LOG", Bytes(primary.substr(0, 512) + c.entry)};
        EXPECT_EQ(ReadLogEntry(log, 512).has_value(), c.valid);
    }
}

TEST_F(ReplayTest, PagesPastTheLastHiveBinsSizeAreNotWrittenBack) {
    // The second entry grows the hive, a third shrinks it to its first size again: the
    // pages only the grown hive had are no part of it, nor of what the reconcile writes.
    const std::uint32_t first = dirty_.entries[0].hiveBinsSize;
    ASSERT_GT(dirty_.entries[1].hiveBinsSize, first);
    // The first step's pages again, under the number that follows the second entry, so it is
    // applied last and its size counts.
    FixtureLogEntry shrunk = Renumbered(0, s_ + 2);
    shrunk.hiveBinsSize = first;
    // If one of its pages lay past the smaller size, the entry would be refused, and the test
    // would show nothing about the leftover pages.
    for (const LogPageBytes& page : shrunk.pages) {
        ASSERT_LT(page.offset, first);
    }
    const Replay replay = Run(
        {{"LOG1", LogBytes(dirty_.primary, s_, {dirty_.entries[0], dirty_.entries[1], shrunk})}});
    ASSERT_TRUE(replay.recovered) << replay.problem;
    EXPECT_EQ(image_.size(), 4096u + first);
    ASSERT_FALSE(replay.pages.empty());
    for (const std::uint32_t page : replay.pages) {
        EXPECT_LT(page, first);
    }
}

TEST(BaseBlockChecksum, TheTwoReservedSumsAreStoredAsWindowsStoresThem) {
    unsigned char block[4096] = {};
    // The stored sum at 508 is the XOR of the 127 dwords before it. A sum of 0 is stored as 1, and
    // 0xFFFFFFFF as 0xFFFFFFFE, so the plain sums must be rejected.
    base_block::Put32(block, 0, 0x12345678);
    base_block::Put32(block, 4, 0x12345678);  // the first 127 dwords XOR to 0
    base_block::Put32(block, 508, 1);
    EXPECT_TRUE(base_block::ChecksumIsRight(block));
    base_block::Put32(block, 508, 0);
    EXPECT_FALSE(base_block::ChecksumIsRight(block));
    base_block::Put32(block, 4, 0xEDCBA987);  // to 0xFFFFFFFF
    base_block::Put32(block, 508, 0xFFFFFFFE);
    EXPECT_TRUE(base_block::ChecksumIsRight(block));
    base_block::Put32(block, 508, 0xFFFFFFFF);
    EXPECT_FALSE(base_block::ChecksumIsRight(block));
}

// The save is chosen from the logs beside the hive alone, LOG1 before LOG2: in place under the
// first that is a log of the new format of this very hive, whole where there is none.
TEST(ChooseSave, TakesTheFirstLogOfThisHiveAndOtherwiseSavesWhole) {
    std::vector<unsigned char> hive(4096);
    std::memcpy(hive.data(), "regf", 4);
    hive[0x70] = 0x11;  // its identity
    base_block::SetChecksum(hive.data());
    // Gives a log's base block with the hive's own identity. The change is made before the
    // checksum is set, so a block altered this way is still sound.
    const auto log = [&](const std::function<void(unsigned char*)>& change = {}) {
        std::vector<unsigned char> block(hive.begin(), hive.begin() + 512);
        base_block::Put32(block.data(), base_block::kFileType, base_block::kNewLog);
        if (change) {
            change(block.data());
        }
        base_block::SetChecksum(block.data());
        return block;
    };
    const auto other = log([](unsigned char* b) { b[0x70] ^= 0xFF; });
    const auto old = log([](unsigned char* b) { base_block::Put32(b, base_block::kFileType, 1); });
    // Altered after the checksum was set, unlike the two above, so the checksum is wrong.
    auto torn = log();
    torn[0x30] ^= 1;
    auto cut = log();
    // Shorter than the 512 bytes of a base block.
    cut.resize(100);
    const struct {
        const char* name;
        std::vector<LogBeside> logs;
        SaveChoice choice;
    } cases[] = {
        {"no logs", {}, {false, ""}},
        {"LOG1 ours",
         {{"SYSTEM.LOG1", true, log()}, {"SYSTEM.LOG2", true, log()}},
         {true, "SYSTEM.LOG1"}},
        {"LOG1 another hive's",
         {{"SYSTEM.LOG1", true, other}, {"SYSTEM.LOG2", true, log()}},
         {true, "SYSTEM.LOG2"}},
        {"the old format", {{"SYSTEM.LOG1", true, old}}, {false, ""}},
        {"a checksum wrong", {{"SYSTEM.LOG1", true, torn}}, {false, ""}},
        {"cut short", {{"SYSTEM.LOG1", true, cut}}, {false, ""}},
        {"no regular file", {{"SYSTEM.LOG1", false, log()}}, {false, ""}},
    };
    // The logs are passed in the order of the table; in the case of another hive's LOG1, the
    // search must go on to LOG2 instead of giving up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SaveChoice choice = ChooseSave(c.logs, hive.data());
        EXPECT_EQ(choice.inPlace, c.choice.inPlace);
        EXPECT_EQ(choice.log, c.choice.log);
    }
}

}  // namespace
