/*
 * Saves changes into a hive in place, under its transaction log, and checks the files after a
 * success, after a failure at each call in turn, and the order of the calls. The fixture writes a
 * small SYSTEM hive and a log without entries. A test works out the changed pages while SYSTEM
 * still holds the original bytes, then passes those bytes, the pages and the I/O functions to
 * WriteUnderLog. Results are read back through hivex, or through ReplayLogs where the hive was
 * left dirty. InPlaceIo carries the writes, truncations and flushes as replaceable functions,
 * which is where failures are injected and calls recorded.
 */
#include "platform/hive/files/in_place_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/hive/files/changed_pages.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/log_replay.h"
#include "platform/hive/format/utf.h"
#include "tests/hive/hive_fixture.h"
#include "tests/hive/log_fixture.h"
#include "tests/support/temp_directory.h"

namespace {

using base_block::Get32;

// The path from the hive's root names ControlSet001, though SetUp gives the fixture the same key
// under System\CurrentControlSet: that one is a link a running Windows makes, and a hive file has
// no such key for hivex to walk.
const std::string kInstance =
    "ControlSet001\\Control\\Class\\" + std::string(kNetClassGuid) + "\\0000";
// Given to both FindChangedPages and WriteUnderLog, and expected back as the key's timestamp. It
// has to stay below 2^63, because hivex returns timestamps as signed numbers.
constexpr std::uint64_t kTime = 0x01DB123456789ABCull;

// The offset counts bytes from the start of the file, and nothing is checked here: the string must
// hold at least four bytes from there on.
std::uint32_t Field(const std::string& bytes, std::size_t at) {
    return Get32(reinterpret_cast<const unsigned char*>(bytes.data()), at);
}

// The size + 1 takes the terminating NUL into the conversion, so the stored length is twice the
// characters plus two: "X" gives 4 bytes, "16" gives 6. The test cases about data of at most 4
// bytes depend on this.
std::string Wide(const std::string& text) {
    return Utf8ToUtf16Le(text.c_str(), text.size() + 1).value();
}

// The node and value handles in the result belong to the open hive, so the change must be used
// before that hive is closed. The initialisers go by position and have to follow the order of
// ValueChange's fields.
ValueChange Change(hive_h* hive, const std::string& name, const std::string& text) {
    const hive_node_h node = KeyAtPath(hive, kInstance);
    return ValueChange{kInstance, name,       1,    {},
                       1,         Wide(text), node, hivex_node_get_value(hive, node, name.c_str())};
}

// The value's bytes as stored: UTF-16LE, its NUL included.
std::string RawValue(const std::string& path, const std::string& name) {
    // The file is opened anew for each read, so what comes back is what is on disk. Failures come
    // back as texts in parentheses, which then show up in the failed comparison.
    hive_h* hive = hivex_open(path.c_str(), 0);
    if (hive == nullptr) {
        return "(hivex refuses the hive)";
    }
    // hivex returns 0 for a value that isn't there; the value is then not read and the result is
    // "(none)".
    const hive_value_h value = hivex_node_get_value(hive, KeyAtPath(hive, kInstance), name.c_str());
    hive_type type;
    std::size_t size = 0;
    // hivex allocates this buffer and the caller has to free it; freeing a null pointer does
    // nothing.
    char* data = value != 0 ? hivex_value_value(hive, value, &type, &size) : nullptr;
    // The size must be passed along: UTF-16LE text has a zero byte after each ASCII character, and
    // a string built from the pointer alone would end after the first one.
    const std::string bytes = data != nullptr ? std::string(data, size) : "(none)";
    std::free(data);
    hivex_close(hive);
    return bytes;
}

// What hivex reads back of a value, as text.
std::string ValueText(const std::string& path, const std::string& name) {
    const std::string bytes = RawValue(path, name);
    // A first byte of '(' marks one of RawValue's failure texts, which is not UTF-16 and goes back
    // as it is. The texts used in tests therefore mustn't begin with a parenthesis, and the stored
    // value must have at least one byte.
    return bytes.front() == '('
               ? bytes
               : Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::uint64_t KeyTime(const std::string& path) {
    hive_h* hive = hivex_open(path.c_str(), 0);
    const std::int64_t time = hivex_node_timestamp(hive, KeyAtPath(hive, kInstance));
    hivex_close(hive);
    // hivex reports a failure as -1, which becomes the largest 64-bit number here and so can't be
    // taken for kTime.
    return static_cast<std::uint64_t>(time);
}

class InPlaceTest : public testing::Test {
  protected:
    // Runs before each test, on a new fixture object. The log must be made after the hive, since
    // its base block is copied from the hive and carries the hive's sequence number.
    void SetUp() override {
        RegistryFixture fixture;
        AddClass(fixture, kNetClassGuid, "Net");
        AddInstance(fixture, kNetClassGuid, "0000", "nicdrv");
        // The text has 17 characters, so 36 bytes are stored with the NUL. That is too long to sit
        // inside the value record and gives the tests a data cell to overwrite.
        fixture.String(
            "System\\CurrentControlSet\\Control\\Class\\" + std::string(kNetClassGuid) + "\\0000",
            "DriverDesc", "Network adapter 0");
        WriteFixtureHive("SYSTEM", fixture);
        original_ = ReadFile("SYSTEM");
        s_ = Field(original_, base_block::kPrimarySequence);
        WriteFile("SYSTEM.LOG1", LogBytes(original_, s_, {}));
    }

    // The changed pages of one change, worked out on the hive as it is.
    ChangedPages Pages(const std::string& name, const std::string& text) {
        // SYSTEM is open twice, as a descriptor and through hivex, and both must show the same
        // bytes. A test therefore calls this before it saves, or after it has put original_ back.
        const int fd = ::open("SYSTEM", O_RDONLY);
        hive_h* hive = hivex_open("SYSTEM", 0);
        ChangedPages pages;
        std::string reason;
        // An ASSERT can't be used in a function that returns a value, so a failure is recorded
        // with its reason and the test goes on with whatever pages there are.
        EXPECT_TRUE(
            FindChangedPages(fd, "SYSTEM", {Change(hive, name, text)}, kTime, &pages, &reason))
            << reason;
        // Only now may the hive be closed: the change passed above holds handles into it.
        hivex_close(hive);
        ::close(fd);
        return pages;
    }

    // The hive as Windows loads it: replayed from the log when it is dirty.
    std::string Loaded() const {
        std::vector<unsigned char> image;
        const std::string hive = ReadFile("SYSTEM");
        image.assign(hive.begin(), hive.end());
        // Offsets 4 and 8 hold the primary and secondary sequence numbers. Equal numbers mean a
        // clean hive, and the log isn't even read; a save broken off after the dirty mark leaves
        // s_ + 1 and s_, and the log decides.
        if (Field(hive, 4) != Field(hive, 8)) {
            const std::string log = ReadFile("SYSTEM.LOG1");
            const Replay replay = ReplayLogs(
                &image, {TransactionLog{"SYSTEM.LOG1",
                                        std::vector<unsigned char>(log.begin(), log.end())}});
            EXPECT_TRUE(replay.recovered) << replay.problem;
        }
        return std::string(image.begin(), image.end());
    }

    TempDirectory directory_;
    std::string original_;
    // The sequence number of the untouched hive; a completed save leaves s_ + 1 in both fields.
    std::uint32_t s_ = 0;
};

TEST_F(InPlaceTest, DataThatFitsIsPatchedWhereItIsAndTheRestGoesThroughHivex) {
    struct Case {
        const char* name;
        const char* value;
        std::string text;
        // Whether FindChangedPages is expected to patch the existing cells itself instead of
        // having hivex rewrite the hive.
        bool direct;
    };
    // The sizes decide, each with its NUL: "0" takes 4 bytes and stays inline, "Other adapter 1"
    // takes 32 and fits where 36 were, 300 letters take 602 and don't fit, and "16" takes 6 and no
    // longer fits in the record.
    for (const Case& c : {
             Case{"inline, at most 4 bytes", "LogLinkStateEvent", "0", true},
             Case{"in the old data cell", "DriverDesc", "Other adapter 1", true},
             // The old data cell freed, no bin added: repeated runs don't grow the hive.
             Case{"4 bytes or less over data in a cell", "DriverDesc", "X", true},
             Case{"too big for the old cell", "DriverDesc", std::string(300, 'd'), false},
             Case{"inline grown out of its record", "LogLinkStateEvent", "16", false},
         }) {
        SCOPED_TRACE(c.name);
        // Only the hive is put back. The log still has the base block of the case before, which
        // does no harm because a save writes the log again from offset 0.
        WriteFile("SYSTEM", original_);
        const ChangedPages pages = Pages(c.value, c.text);
        EXPECT_EQ(pages.patchedDirectly, c.direct);
        EXPECT_FALSE(pages.pages.empty());
        if (c.direct) {
            // A change of a few bytes must not pass by rewriting much of the hive.
            EXPECT_LE(pages.pages.size(), 2u);
        }

        const int hive = ::open("SYSTEM", O_RDWR);
        const int log = ::open("SYSTEM.LOG1", O_RDWR);
        const InPlaceResult result = WriteUnderLog(
            original_.size(), reinterpret_cast<const unsigned char*>(original_.data()), pages,
            kTime, InPlaceIo::Local(hive, log));
        ::close(hive);
        ::close(log);
        ASSERT_TRUE(result.done) << DescribeStep(result.step);
        // The changed value holds the new text, the instance's other value its old one.
        const bool description = std::string(c.value) == "DriverDesc";
        EXPECT_EQ(ValueText("SYSTEM", c.value), c.text);
        EXPECT_EQ(RawValue("SYSTEM", c.value), Wide(c.text));
        EXPECT_EQ(ValueText("SYSTEM", description ? "LogLinkStateEvent" : "DriverDesc"),
                  description ? "1" : "Network adapter 0");
        EXPECT_EQ(KeyTime("SYSTEM"), kTime);
        const std::string saved = ReadFile("SYSTEM");
        // Both numbers one higher and equal: the save raised the primary to mark the hive dirty,
        // and the secondary caught up at the end.
        EXPECT_EQ(Field(saved, base_block::kPrimarySequence), s_ + 1);
        EXPECT_EQ(Field(saved, base_block::kSecondarySequence), s_ + 1);
        EXPECT_TRUE(
            base_block::ChecksumIsRight(reinterpret_cast<const unsigned char*>(saved.data())));
        // The base block alone is left, so the entry was cut off once the hive was clean.
        EXPECT_EQ(ReadFile("SYSTEM.LOG1").size(), 512u);
        if (c.direct) {
            EXPECT_EQ(Field(saved, base_block::kHiveBinsSize),
                      Field(original_, base_block::kHiveBinsSize));
        }
    }
}

// Every write and flush of a save failed in turn: the hive that is loaded next holds the old
// content or the new one, never a mixture; and once the log is written, the original hive
// marked dirty beside it replays into the new content, as Windows would replay it.
TEST_F(InPlaceTest, AFailureAtAnyStepLeavesTheOldHiveOrTheNew) {
    const ChangedPages pages = Pages("DriverDesc", std::string(300, 'n'));
    ASSERT_FALSE(pages.patchedDirectly);
    // Starts from the original hive and an empty log, and makes the call with index failAt fail.
    // With -1 nothing fails, and the run only counts the calls.
    const auto run = [&](int failAt, int* calls) {
        WriteFile("SYSTEM", original_);
        WriteFile("SYSTEM.LOG1", LogBytes(original_, s_, {}));
        const int hive = ::open("SYSTEM", O_RDWR);
        const int log = ::open("SYSTEM.LOG1", O_RDWR);
        InPlaceIo io = InPlaceIo::Local(hive, log);
        // The four wrappers share one counter through the pointer, so an index means a place in
        // the whole save and not in the calls of one kind.
        const auto counted = [calls, failAt](auto call) {
            return [=](auto... arguments) {
                // A failing call never reaches the file. Calls after it would go through again, so
                // a save that carried on after an error would show in the files.
                if ((*calls)++ == failAt) {
                    errno = EIO;
                    return false;
                }
                return call(arguments...);
            };
        };
        io.write = counted(io.write);
        io.truncate = counted(io.truncate);
        io.flush = counted(io.flush);
        io.dataFlush = counted(io.dataFlush);
        const InPlaceResult result = WriteUnderLog(
            original_.size(), reinterpret_cast<const unsigned char*>(original_.data()), pages,
            kTime, io);
        ::close(hive);
        ::close(log);
        return result;
    };
    int calls = 0;
    // The run without a failure gives both the content to expect and the number of calls that can
    // fail.
    ASSERT_TRUE(run(-1, &calls).done);
    const std::string fresh = HiveBins(Loaded());
    const std::string stale = HiveBins(original_);
    // If old and new were equal, the comparisons below would hold whatever the save did.
    ASSERT_NE(fresh, stale);

    const int total = calls;
    std::vector<InPlaceStep> steps;
    for (int failAt = 0; failAt < total; ++failAt) {
        SCOPED_TRACE("failing call " + std::to_string(failAt));
        int counted = 0;
        const InPlaceResult result = run(failAt, &counted);
        // Up to the failing call a run is the same as the complete one, so each index below total
        // is reached and has to stop the save.
        ASSERT_FALSE(result.done);
        EXPECT_EQ(result.error, EIO);
        steps.push_back(result.step);
        // Until the log is flushed the hive is untouched; once the hive may be dirty, the log
        // completes the change.
        const std::string bins = HiveBins(Loaded());
        if (result.step == InPlaceStep::kLog) {
            EXPECT_TRUE(bins == stale) << DescribeStep(result.step);
        } else if (result.step == InPlaceStep::kMarkDirty) {
            // Both are right here. If the write of the mark failed, the hive is still clean and
            // old; if its flush failed, the mark is in the file and the log is replayed.
            EXPECT_TRUE(bins == stale || bins == fresh) << DescribeStep(result.step);
        } else {
            EXPECT_TRUE(bins == fresh) << DescribeStep(result.step);
        }
        // In these two steps the log can't be counted on: in the first its entry may be
        // incomplete, in the last it may already be cut off.
        if (result.step != InPlaceStep::kLog && result.step != InPlaceStep::kRetireEntry) {
            // Stands for a crash in which nothing but the dirty mark reached the disk: numbers s_
            // + 1 and s_, with the old bins. The log alone must then supply the new content.
            std::string dirty = original_;
            base_block::Put32(reinterpret_cast<unsigned char*>(dirty.data()), 4, s_ + 1);
            base_block::SetChecksum(reinterpret_cast<unsigned char*>(dirty.data()));
            WriteFile("SYSTEM", dirty);
            EXPECT_TRUE(HiveBins(Loaded()) == fresh) << "the original hive replayed";
        }
    }
    EXPECT_EQ(steps.front(), InPlaceStep::kLog);
    EXPECT_EQ(steps.back(), InPlaceStep::kRetireEntry);
    // Compares the enumerators by value, so InPlaceStep has to list its steps in the order the
    // save takes them.
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
}

// Every call of a save, as "what file@offset": the order of writes and flushes is the design.
class RecordedIo {
  public:
    RecordedIo(int hive, int log) : local_(InPlaceIo::Local(hive, log)) {}
    // The functions returned hold a pointer to this object, which must outlive them and stay where
    // it is. Each call is noted before it is passed on, so one that fails is in the list too.
    InPlaceIo Io() {
        InPlaceIo io;
        const InPlaceIo local = local_;
        io.write = [this, local](SaveFile file, const unsigned char* data, std::size_t size,
                                 std::uint64_t at) {
            calls_.push_back("write " + Name(file) + "@" + std::to_string(at));
            return local.write(file, data, size, at);
        };
        io.truncate = [this, local](SaveFile file, std::uint64_t size) {
            calls_.push_back("truncate " + Name(file) + " to " + std::to_string(size));
            return local.truncate(file, size);
        };
        io.flush = [this, local](SaveFile file) {
            calls_.push_back("fsync " + Name(file));
            return local.flush(file);
        };
        io.dataFlush = [this, local](SaveFile file) {
            calls_.push_back("fdatasync " + Name(file));
            return local.dataFlush(file);
        };
        return io;
    }
    const std::vector<std::string>& calls() const { return calls_; }

  private:
    static std::string Name(SaveFile file) { return file == SaveFile::kHive ? "hive" : "log"; }
    InPlaceIo local_;
    std::vector<std::string> calls_;
};

TEST_F(InPlaceTest, TheSaveWritesAndFlushesInWindowsOrder) {
    const ChangedPages pages = Pages("DriverDesc", "Other adapter 1");
    ASSERT_EQ(pages.pages.size(), 1u);
    // Pages are keyed by their offset in the hive bins, which start after the 4096 bytes of the
    // base block: page 0 is at file offset 4096.
    const std::uint64_t page = 4096 + pages.pages.begin()->first;
    const int hive = ::open("SYSTEM", O_RDWR);
    const int log = ::open("SYSTEM.LOG1", O_RDWR);
    RecordedIo recorded(hive, log);
    const InPlaceResult result =
        WriteUnderLog(original_.size(), reinterpret_cast<const unsigned char*>(original_.data()),
                      pages, kTime, recorded.Io());
    ::close(hive);
    ::close(log);
    ASSERT_TRUE(result.done);
    // Built only for its length, which tells where the log has to be cut before its flush.
    const std::size_t entry = MakeLogEntry(s_ + 1, 0, pages.hiveBinsSize, pages.pages).size();
    EXPECT_EQ(recorded.calls(), (std::vector<std::string>{
                                    // the log: its base block, its entry, nothing after; flushed
                                    "write log@0", "write log@512",
                                    "truncate log to " + std::to_string(512 + entry), "fsync log",
                                    // the hive marked dirty, flushed
                                    "write hive@0", "fdatasync hive",
                                    // the page where it belongs, flushed
                                    "write hive@" + std::to_string(page), "fdatasync hive",
                                    // clean again, flushed
                                    "write hive@0", "fdatasync hive",
                                    // the entry retired
                                    "truncate log to 512", "fsync log"}));
    // The log's copy of the base block: of the new format, at the change's number, whole.
    const std::string copy = ReadFile("SYSTEM.LOG1");
    ASSERT_EQ(copy.size(), 512u);
    EXPECT_EQ(Field(copy, base_block::kPrimarySequence), s_ + 1);
    EXPECT_EQ(Field(copy, base_block::kSecondarySequence), s_ + 1);
    EXPECT_EQ(Field(copy, base_block::kFileType), base_block::kNewLog);
}

TEST_F(InPlaceTest, AHiveAtTheLastSequenceNumberGetsNothingWritten) {
    const ChangedPages pages = Pages("DriverDesc", "Other adapter 1");
    // Only this copy in memory gets the last number; the file keeps its own. Raising UINT32_MAX by
    // one would wrap to 0, so the save has to refuse before its first call.
    std::string block = original_.substr(0, 4096);
    auto* bytes = reinterpret_cast<unsigned char*>(block.data());
    base_block::Put32(bytes, base_block::kPrimarySequence, UINT32_MAX);
    base_block::Put32(bytes, base_block::kSecondarySequence, UINT32_MAX);
    // The checksum covers the numbers just changed, so it is set after them.
    base_block::SetChecksum(bytes);
    const int hive = ::open("SYSTEM", O_RDWR);
    const int log = ::open("SYSTEM.LOG1", O_RDWR);
    RecordedIo recorded(hive, log);
    const InPlaceResult result =
        WriteUnderLog(original_.size(), bytes, pages, kTime, recorded.Io());
    ::close(hive);
    ::close(log);
    EXPECT_FALSE(result.done);
    EXPECT_EQ(result.step, InPlaceStep::kLog);
    EXPECT_EQ(recorded.calls(), std::vector<std::string>{});
}

TEST_F(InPlaceTest, TheReconcileWritesThePagesBeforeTheCleanBaseBlock) {
    // A hive of more than one page of bins,
    RegistryFixture fixture;
    AddClass(fixture, kNetClassGuid, "Net");
    AddInstance(fixture, kNetClassGuid, "0000", "nicdrv");
    // 6000 bytes don't fit in one page, which pushes the bins past 4096 bytes.
    fixture.Value(InstancePath(kNetClassGuid, "0000"), "Padding", kRegBinary,
                  std::vector<unsigned char>(6000, 0x5A));
    WriteFixtureHive("SYSTEM", fixture);
    original_ = ReadFile("SYSTEM");
    // and a recovered image two pages longer than it, its base block clean.
    std::string recovered = original_ + std::string(2 * 4096, 'r');
    auto* block = reinterpret_cast<unsigned char*>(recovered.data());
    // The size field must grow along with the file, by the same two pages.
    base_block::Put32(block, base_block::kHiveBinsSize,
                      Field(original_, base_block::kHiveBinsSize) + 2 * 4096);
    base_block::SetChecksum(block);
    WriteFile("recovered", recovered);
    const std::uint32_t first = Field(original_, base_block::kHiveBinsSize);
    ASSERT_GT(first, 4096u);  // so that page 0 is no neighbour of the grown ones
    const int hive = ::open("SYSTEM", O_RDWR);
    const int image = ::open("recovered", O_RDONLY);
    // There is no log in a reconcile, and the expected calls name the hive alone.
    RecordedIo recorded(hive, -1);
    // The old bins size is also the offset of the first added page. Were it 8192, page 0 would go
    // to file offset 4096 and the two added pages together to 12288. The base block comes after
    // the fsync, so that it never vouches for pages that are not on disk.
    const InPlaceResult result =
        ReconcileInPlace(original_.size(), image, {0, first, first + 4096}, recorded.Io());
    ::close(hive);
    ::close(image);
    ASSERT_TRUE(result.done);
    EXPECT_EQ(recorded.calls(),
              (std::vector<std::string>{"write hive@4096",
                                        // neighbouring pages in one write
                                        "write hive@" + std::to_string(4096 + first),
                                        "truncate hive to " + std::to_string(recovered.size()),
                                        "fsync hive", "write hive@0", "fdatasync hive"}));
    EXPECT_EQ(ReadFile("SYSTEM").substr(0, 512), recovered.substr(0, 512));
    EXPECT_EQ(ReadFile("SYSTEM").size(), recovered.size());
}

TEST(MakeLogEntry, IsAnEntryTheReplayTakes) {
    ChangedPages pages;
    pages.hiveBinsSize = 3 * 4096;
    pages.pages[4096].assign(4096, 0xAB);
    pages.pages[8192].assign(4096, 0xCD);
    const std::vector<unsigned char> entry = MakeLogEntry(42, 1, pages.hiveBinsSize, pages.pages);
    // The 512 bytes in front stand where a log has its base block. They stay zero, because the
    // entry is read by its offset alone.
    std::vector<unsigned char> file(512 + entry.size(), 0);
    std::copy(entry.begin(), entry.end(), file.begin() + 512);
    const TransactionLog log{"LOG", file};
    const std::optional<LogEntry> read = ReadLogEntry(log, 512);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sequence, 42u);
    EXPECT_EQ(read->hiveBinsSize, 3u * 4096);
    EXPECT_EQ(read->flags, 1u);
    std::string problem;
    const auto refs = ReadLogPages(log, *read, &problem);
    ASSERT_TRUE(refs) << problem;
    ASSERT_EQ(refs->size(), 2u);
    EXPECT_EQ((*refs)[1].hiveOffset, 8192u);
    unsigned char byte = 0;
    // The second page's data lies behind the 40-byte header, two 8-byte page references and the
    // first page: 512 + 56 + 4096 = 4664 in the file. Reading 0xCD there shows that the first page
    // was stepped over.
    ASSERT_TRUE(log.bytes.Read((*refs)[1].logOffset, 1, &byte));
    EXPECT_EQ(byte, 0xCD);
    EXPECT_EQ(entry.size() % 512, 0u);
}

}  // namespace
