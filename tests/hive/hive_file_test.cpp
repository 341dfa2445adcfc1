/*
 * Exercises HiveFile on real files in temporary directories: what Open refuses, how a save reaches
 * the disk, and what a failed step leaves behind. The save tests build a hive from a fixture, open
 * it, pass Save a change whose handles come from that open hive, and read the files back once the
 * HiveFile is gone. Failures and interference are injected through a layer that receives the real
 * save steps and returns them wrapped or replaced. A save takes one of two routes, a new file
 * renamed over the hive or writes in place under a transaction log, and the log beside the hive
 * decides which.
 */
#include "platform/hive/files/hive_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/hive/files/changed_pages.h"
#include "platform/hive/files/hive_lock.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/utf.h"
#include "tests/hive/hive_fixture.h"
#include "tests/hive/log_fixture.h"
#include "tests/support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

// Works on its own copy of the bytes, so one good hive can serve as the base of several damaged
// ones. The offset must lie inside the string.
std::string WithByte(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

// Returns the reason for a refusal, or an empty string when the file opened; the expectation holds
// the two together. Waiting is off so that a held lock yields a reason instead of stalling the
// test. The HiveFile is destroyed on return, so a second call on the same file does not meet the
// first one's lock.
std::string Open(const std::string& path, bool write = true) {
    std::string reason;
    HiveOpenOptions options;
    options.write = write;
    options.wait = false;
    const auto file = HiveFile::Open(path, options, &reason);
    EXPECT_EQ(file != nullptr, reason.empty());
    return reason;
}

// Dirty as Windows leaves a hive: the sequence numbers differ, the checksum is right.
std::string Dirty(std::string bytes) {
    auto* block = reinterpret_cast<unsigned char*>(bytes.data());
    // With both sequence numbers at 1, the first becomes 2, which is where the "2 and 1 differ"
    // expected below comes from. The checksum has to be set after this change, or the file would
    // be refused for its checksum and never reach the test for dirtiness.
    base_block::Put32(block, 4, base_block::Get32(block, 8) + 1);
    base_block::SetChecksum(block);
    return bytes;
}

// The string must hold four bytes from the offset on; nothing here checks it. Offsets 4 and 8 are
// the two sequence numbers, equal in a clean hive and different in a dirty one.
std::uint32_t Field(const std::string& bytes, std::size_t at) {
    return base_block::Get32(reinterpret_cast<const unsigned char*>(bytes.data()), at);
}

TEST(HiveFileOpen, NamesWhyAFileCannotBeUsed) {
    const TempDirectory directory;
    WriteMinimalHive("good");
    const std::string good = ReadFile("good");
    WriteFile("empty", "");
    WriteFile("text", "REGEDIT4\r\n");
    // Long enough to begin like a hive but shorter than the 4096 byte base block, so it is told
    // apart from the empty and text files. The next file has the whole base block and 100 bytes of
    // bins, hence the 4196 in its reason.
    WriteFile("truncated", good.substr(0, 512));
    WriteFile("cut-bins", good.substr(0, 4096 + 100));
    WriteFile("log-type", WithByte(good, base_block::kFileType, 6));
    WriteFile("dirty", Dirty(good));
    WriteFile("bad-checksum", WithByte(good, 0x1FC, 0x55));
    // Offset 4096 is the first byte after the base block, where the first bin's signature starts.
    // The base block and its checksum stay right, so the refusal has to come from the look at the
    // bins.
    WriteFile("bad-bins", WithByte(good, 4096, 'X'));
    fs::create_directory("folder");
    ::mkfifo("fifo", 0600);
    fs::create_symlink("good", "link");
    struct Case {
        const char* file;
        const char* reason;  // how the reason begins
    };
    for (const Case& c : {
             Case{"good", ""},
             Case{"link", ""},
             Case{"missing", "can't be used: No such file"},
             Case{"folder", "not a regular file"},
             Case{"fifo", "not a regular file"},
             Case{"empty", "not a registry hive"},
             Case{"text", "not a registry hive"},
             Case{"truncated", "not a usable hive: its base block is cut short"},
             Case{"cut-bins", "not a usable hive: the file ends at 4196 bytes"},
             Case{"log-type", "not a usable hive: its base block says file type 6"},
             Case{"dirty",
                  "dirty (its sequence numbers 2 and 1 differ), and there is no "
                  "transaction log beside it (dirty.LOG1, dirty.LOG2)"},
             Case{"bad-checksum", "not a usable hive: its base block checksum is wrong"},
             Case{"bad-bins", "not a usable hive: its hive bins or cells are malformed"},
         }) {
        SCOPED_TRACE(c.file);
        // A search with rfind from position 0 can match only at the start, so text after the
        // expected part is allowed. The system's full message for the missing file may therefore
        // go on after "No such file".
        EXPECT_EQ(Open(c.file).rfind(c.reason, 0), 0u) << Open(c.file);
    }
}

// Runs check in a child process under another user where this one is root (root writes
// anything); its exit status is the child's count of failed expectations.
int AsAnotherUser(const std::function<int()>& check) {
    // Permission bits already bind a user who is not root, so the check can run in this process.
    if (::geteuid() != 0) {
        return check();
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        // The group is changed first, because the right to change it goes with the user. _exit
        // leaves without running destructors or exit handlers, so the child does not clean up what
        // the parent still uses. Expectations recorded in the child never reach the parent, which
        // is why check reports by its return value; 100 is kept for a failed change of user.
        _exit(::setresgid(nobody, nobody, nobody) == 0 && ::setresuid(nobody, nobody, nobody) == 0
                  ? check()
                  : 100);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status, and 101 makes that count as a failure too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(HiveFileOpen, AHiveThatCantBeWrittenIsRefusedWithTheSameLineInADryRun) {
    const TempDirectory directory;
    WriteMinimalHive("readonly");
    ::chmod("readonly", 0444);
    ::chmod(".", 0755);
    // The result is 0 when both lines are right, and one more for each comparison that fails. The
    // dry run does not need to write, yet it must be refused with the same text as the real one,
    // so that it predicts what a real run would do.
    const int failures = AsAnotherUser([] {
        const std::string real = Open("readonly");
        const std::string dry = Open("readonly", false);
        return (real.rfind("can't be written: Permission denied", 0) == 0 ? 0 : 1) +
               (dry == real ? 0 : 1);
    });
    ASSERT_NE(failures, 100) << "no other user to run as";
    EXPECT_EQ(failures, 0);
}

TEST(HiveFileOpen, AnotherRunHoldingTheHiveEndsAnOpenThatMustNotWait) {
    const TempDirectory directory;
    WriteMinimalHive("SYSTEM");
    // A flock lock belongs to the open file description, not to the process. The descriptor opened
    // inside HiveFile is therefore blocked by this one although both are in the same process, and
    // closing this one releases the lock for the second Open.
    const int held = ::open("SYSTEM", O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The holder here is this test itself, named as any program is.
    EXPECT_EQ(Open("SYSTEM"), "another process, hive_tests (process " + std::to_string(::getpid()) +
                                  "), holds a lock on it (--no-wait)");
    ::close(held);
    EXPECT_EQ(Open("SYSTEM"), "");
}

TEST(HiveLock, TheLinesNameTheHolderAndHowLongTheRunHasWaited) {
    const LockHolder run{true, "41", "adaptervalue"};
    const LockHolder other{false, "42", "flock"};
    const LockHolder unknown{};
    // The first wait line gives no duration. Later ones say "still" and count whole minutes,
    // rounded down: 185 seconds are 3 min. A holder that could not be identified is described
    // without a name or number.
    const struct {
        const LockHolder& holder;
        unsigned seconds;
        const char* line;
    } cases[] = {
        {run, 1, "waiting for another run on /h (process 41)"},
        {run, 60, "still waiting for another run on /h (process 41), after 1 min"},
        {other, 1, "waiting for another process, flock (process 42), to release its lock on /h"},
        {other, 185,
         "still waiting for another process, flock (process 42), to release its lock on /h, "
         "after 3 min"},
        {unknown, 1, "waiting for another process to release its lock on /h"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescribeWait(c.holder, "/h", c.seconds), c.line);
    }
    EXPECT_EQ(DescribeBusy(run),
              "another run of adaptervalue (process 41) is using it (--no-wait)");
    EXPECT_EQ(DescribeBusy(unknown), "another process holds a lock on it (--no-wait)");
}

// Gives a test its own directory with one clean hive, SYSTEM, in which K\V is "old". original_
// keeps the bytes as first written, so a test can tell a replaced hive from an untouched one by
// comparing whole files.
class SaveTest : public testing::Test {
  protected:
    void SetUp() override {
        RegistryFixture fixture;
        fixture.String("System\\K", "V", "old");
        WriteFixtureHive(path_, fixture);
        ::chmod(path_.c_str(), 0640);
        original_ = ReadFile(path_);
    }

    // K\V of the open hive set to "new", as the job records it.
    static std::vector<ValueChange> Changes(const HiveFile& file) {
        // The handles mean something only in the hive they were read from, so the change is built
        // anew after each Open. The fixture's System is the root itself, which is why K is looked
        // up directly below it. The length 4 counts the terminating null of "new", giving 8 bytes
        // of UTF-16.
        const hive_node_h key = hivex_node_get_child(file.hive(), hivex_root(file.hive()), "K");
        return {ValueChange{"K",
                            "V",
                            1,
                            {},
                            1,
                            Utf8ToUtf16Le("new", 4).value(),
                            key,
                            hivex_node_get_value(file.hive(), key, "V")}};
    }

    // Opens the hive and saves the change, its steps changed by adjust.
    bool SaveChange(std::string* reason, const std::function<void(SaveIo&)>& adjust = {}) {
        auto file = HiveFile::Open(path_, {}, reason);
        EXPECT_TRUE(file) << *reason;
        // An EXPECT only records the failure and goes on, and an ASSERT can't be used in a
        // function that returns a value, so the null pointer has to be stopped by hand.
        if (!file) {
            return false;
        }
        SaveReport report;
        return file->Save(Changes(*file), FileTimeNow(), &report, reason, [&](const SaveIo& local) {
            // The real steps arrive as const, so the layer edits a copy. A step that adjust leaves
            // alone keeps its real effect on the disk.
            SaveIo io = local;
            if (adjust) {
                adjust(io);
            }
            return io;
        });
    }

    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory_.path())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is listed in no particular order; sorting lets the tests compare against a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay declared before path_, whose initialiser reads it: members are initialised in the
    // order of their declaration.
    TempDirectory directory_;
    std::string path_ = (directory_.path() / "SYSTEM").string();
    std::string original_;
};

TEST_F(SaveTest, ReplacesTheFileKeepingItsOwnerModeAndAttributesFlushedBeforeTheRename) {
    const bool root = ::geteuid() == 0;
    if (root) {
        // Only root may give a file to another owner, so the ownership part is checked only there.
        // The numbers differ from root's own, so a new file left with its creator's ids would be
        // noticed.
        ASSERT_EQ(::chown(path_.c_str(), 1234, 5678), 0);
    }
    const bool attributes = ::setxattr(path_.c_str(), "user.adaptervalue-test", "kept", 4, 0) == 0;
    std::vector<std::string> calls;
    // Wraps a step so that its name is noted before it runs. The inner function holds its own copy
    // of the real step, so assigning the wrapper back to the same field does not make it call
    // itself.
    const auto recorded = [&calls](const char* call, std::function<bool()> step) {
        return [&calls, call, step] {
            calls.push_back(call);
            return step();
        };
    };
    std::string reason;
    ASSERT_TRUE(SaveChange(&reason, [&](SaveIo& io) {
        io.flushNewFile = recorded("flush the new file", io.flushNewFile);
        io.replaceHive = recorded("rename", io.replaceHive);
        io.flushDirectory = recorded("flush the directory", io.flushDirectory);
    })) << reason;
    // The order is what protects the hive in a crash. Renaming before the data is on disk could
    // leave the hive's name on an incomplete file, and without the directory flush the rename
    // itself could be lost.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"flush the new file", "rename", "flush the directory"}));
    EXPECT_NE(ReadFile(path_), original_);
    EXPECT_EQ(Files(), std::vector<std::string>{"SYSTEM"});
    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(status.st_uid, 1234u);
        EXPECT_EQ(status.st_gid, 5678u);
    }
    if (attributes) {  // where the filesystem holds user attributes
        char value[16] = {};
        EXPECT_EQ(::getxattr(path_.c_str(), "user.adaptervalue-test", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
}

// Another program puts a new file in the hive's place while a run holds the old one: the run
// writes nothing, in either way of saving.
TEST_F(SaveTest, AHiveReplacedWhileARunHoldsItIsNotWritten) {
    const struct {
        const char* name;
        bool inPlace;
        bool duringSave;  // after the new file is flushed, right before the rename
    } cases[] = {{"whole", false, false}, {"in place", true, false}, {"whole, late", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before left the other program's bytes under this name and perhaps a log beside
        // it. Both are reset, since a leftover log would change the way of saving.
        WriteFile(path_, original_);
        fs::remove(path_ + ".LOG1");
        if (c.inPlace) {
            // A log without entries that carries the hive's own sequence number is enough to make
            // the save go in place.
            WriteFile(path_ + ".LOG1", LogBytes(original_, Field(original_, 4), {}));
        }
        std::string reason;
        auto file = HiveFile::Open(path_, {}, &reason);
        ASSERT_TRUE(file) << reason;
        ASSERT_EQ(file->SavesInPlace(), c.inPlace);
        const std::string copy = path_ + ".copy";
        const std::string replacement = original_ + "another program's";
        // The rename puts a different file under the name, while the open HiveFile still holds the
        // old one. Writing into the old file would lose the change, and renaming over the new one
        // would lose the other program's work. The replacement is longer than the original, so the
        // final comparison shows which file survived.
        const auto replace = [&] {
            WriteFile(copy, replacement);
            ASSERT_EQ(::rename(copy.c_str(), path_.c_str()), 0);
        };
        if (!c.duringSave) {
            replace();
        }
        SaveReport report;
        const bool saved =
            file->Save(Changes(*file), FileTimeNow(), &report, &reason, [&](const SaveIo& local) {
                SaveIo io = local;
                if (c.duringSave) {
                    // Here the swap happens once the save is under way, just before the real flush
                    // runs. A check made only at the start of Save would miss it.
                    io.flushNewFile = [&, flush = local.flushNewFile] {
                        replace();
                        return flush();
                    };
                }
                return io;
            });
        EXPECT_FALSE(saved);
        EXPECT_EQ(reason,
                  "the hive was replaced while this run held it (another program put a new file "
                  "in its place); nothing was written");
        // Closes the hive first, so that what is read and listed next is the state after all of
        // the HiveFile's cleanup.
        file.reset();
        EXPECT_EQ(ReadFile(path_), replacement);
        EXPECT_EQ(Files(), c.inPlace ? (std::vector<std::string>{"SYSTEM", "SYSTEM.LOG1"})
                                     : std::vector<std::string>{"SYSTEM"});
    }
}

// The new file's name swapped for a link by someone who can write the directory, after it was
// made: nothing is written through the link, and the link is not renamed over the hive.
TEST_F(SaveTest, ANewFileSwappedForALinkIsNeitherWrittenThroughNorRenamed) {
    const std::string victim = (directory_.path() / "victim").string();
    WriteFile(victim, "precious");
    ::chmod(victim.c_str(), 0600);
    for (const char* when : {"before the commit", "before the rename"}) {
        SCOPED_TRACE(when);
        // The new file's name ends in characters chosen at run time, so it is found by its prefix
        // in the directory. Until the save has made it, there is nothing to swap.
        const auto swap = [&] {
            for (const std::string& name : Files()) {
                if (name.rfind("SYSTEM.adaptervalue-", 0) == 0) {
                    fs::remove(directory_.path() / name);
                    fs::create_symlink(victim, directory_.path() / name);
                }
            }
        };
        const auto adjust = [&](SaveIo& io) {
            if (std::string(when) == "before the commit") {
                // The capture copies the real commit before the field is overwritten; calling
                // io.commit from inside would call this wrapper again without end. The flush below
                // is wrapped the same way.
                io.commit = [&, commit = io.commit](hive_h* h, const char* name) {
                    swap();
                    return commit(h, name);
                };
            } else {
                io.flushNewFile = [&, flush = io.flushNewFile] {
                    swap();
                    return flush();
                };
            }
        };
        std::string reason;
        EXPECT_FALSE(SaveChange(&reason, adjust));
        EXPECT_EQ(reason.rfind("the directory changed under this run: SYSTEM.adaptervalue-", 0), 0u)
            << reason;
        EXPECT_NE(reason.find("the hive is untouched"), std::string::npos) << reason;
        EXPECT_EQ(ReadFile(path_), original_);
        EXPECT_FALSE(fs::is_symlink(path_));
        EXPECT_EQ(ReadFile(victim), "precious");
        struct stat status {};
        ASSERT_EQ(::stat(victim.c_str(), &status), 0);
        // The hive has mode 0640 and the victim 0600, so a mode copied through the link would show
        // here even if no byte had been written.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        // Clears what this round left, so that the next one swaps only its own new file.
        for (const std::string& name : Files()) {
            if (name.rfind("SYSTEM.adaptervalue-", 0) == 0) {
                fs::remove(directory_.path() / name);
            }
        }
    }
}

TEST_F(SaveTest, ARunThatHoldsTheHiveAloneRemovesTheNewFilesOfKilledRuns) {
    const std::string victim = (directory_.path() / "victim").string();
    WriteFile(victim, "precious");
    // Six letters or digits after the prefix mark a file as a run's own. "short" has five and
    // "Ab12Cd~" seven characters, so both stay. LINK00 fits and is removed, but as a link: the
    // file it points to must survive.
    WriteFile(path_ + ".adaptervalue-Ab12Cd", original_);
    WriteFile(path_ + ".adaptervalue-short", original_);    // not our pattern
    WriteFile(path_ + ".adaptervalue-Ab12Cd~", original_);  // nor this
    fs::create_symlink(victim, path_ + ".adaptervalue-LINK00");
    // The dry run has to come first, because it must find the leftovers and remove none. After the
    // real run there would be nothing left to prove that with.
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "a run" : "a dry run");
        HiveOpenOptions options;
        options.write = write;
        std::string reason;
        const auto file = HiveFile::Open(path_, options, &reason);
        ASSERT_TRUE(file) << reason;
        EXPECT_EQ(file->removedLeftovers(),
                  write ? (std::vector<std::string>{"SYSTEM.adaptervalue-Ab12Cd",
                                                    "SYSTEM.adaptervalue-LINK00"})
                        : std::vector<std::string>{});
    }
    EXPECT_EQ(Files(), (std::vector<std::string>{"SYSTEM", "SYSTEM.adaptervalue-Ab12Cd~",
                                                 "SYSTEM.adaptervalue-short", "victim"}));
    EXPECT_EQ(ReadFile(victim), "precious");
}

TEST_F(SaveTest, ALogOfAnotherHiveIsNeverWritten) {
    std::string log = LogBytes(original_, Field(original_, 4), {});
    // An exclusive or with a value other than zero is sure to change the byte. The checksum is
    // then made right again, so the log is turned down for belonging to another hive and not for
    // being damaged.
    log[0x70] ^= 0x5A;  // another resource manager
    base_block::SetChecksum(reinterpret_cast<unsigned char*>(log.data()));
    WriteFile(path_ + ".LOG1", log);
    std::string reason;
    auto file = HiveFile::Open(path_, {}, &reason);
    ASSERT_TRUE(file) << reason;
    EXPECT_FALSE(file->SavesInPlace());
    SaveReport report;
    // With no usable log the save falls back to replacing the whole file, and it still succeeds.
    ASSERT_TRUE(file->Save(Changes(*file), FileTimeNow(), &report, &reason)) << reason;
    EXPECT_FALSE(report.inPlace);
    EXPECT_EQ(ReadFile(path_ + ".LOG1"), log);
}

TEST_F(SaveTest, ASaveThatFailsBeforeTheRenameLeavesTheOriginal) {
    // Writes the whole file, then cuts it to 100 bytes, as a disk that fills up would leave it.
    // errno is set last because the calls before it may change it. The second failure comes later,
    // when the new file is complete but can't take the hive's name.
    const std::function<void(SaveIo&)> failCommit = [](SaveIo& io) {
        io.commit = [](hive_h* h, const char* name) {
            hivex_commit(h, name, 0);  // half a file is there when it fails
            truncate(name, 100);
            errno = ENOSPC;
            return -1;
        };
    };
    const std::function<void(SaveIo&)> failRename = [](SaveIo& io) {
        io.replaceHive = [] {
            errno = EXDEV;
            return false;
        };
    };
    for (const auto* adjust : {&failCommit, &failRename}) {
        std::string reason;
        EXPECT_FALSE(SaveChange(&reason, *adjust));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(ReadFile(path_), original_);
        // The unfinished new file must be gone as well, not just the original kept.
        EXPECT_EQ(Files(), std::vector<std::string>{"SYSTEM"});
    }
}

TEST_F(SaveTest, AFailedFlushOfTheDirectoryIsReported) {
    std::string reason;
    // The rename is already done when this step fails, so there is no way back: Save returns false
    // although the file holds the change, and the reason has to say so.
    EXPECT_FALSE(SaveChange(&reason, [](SaveIo& io) {
        io.flushDirectory = [] {
            errno = EIO;
            return false;
        };
    }));
    EXPECT_EQ(reason.rfind("the hive holds the change, but its directory can't be flushed", 0), 0u)
        << reason;
    EXPECT_NE(ReadFile(path_), original_);
}

TEST_F(SaveTest, ASymbolicLinkStaysAndItsTargetIsReplaced) {
    fs::create_symlink("SYSTEM", directory_.path() / "link");
    // From here on SaveChange opens the hive through the link. Renaming over the path as given
    // would put a plain file in the link's place and leave the real hive with the old value.
    path_ = (directory_.path() / "link").string();
    std::string reason;
    ASSERT_TRUE(SaveChange(&reason)) << reason;
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_NE(ReadFile((directory_.path() / "SYSTEM").string()), original_);
}

// A dirty hive is recovered in memory and saved in place under its log: clean, holding what
// the log held and the change.
TEST(HiveFileRecovered, IsSavedInPlaceAndClean) {
    const TempDirectory directory;
    RegistryFixture fixture;
    fixture.String("System\\K", "V", "old");
    const DirtyHive dirty =
        MakeDirtyHive(directory.path().string(), fixture,
                      {[](hive_h* h) { AddKeyWithString(h, "K\\New", "W", "from the log"); }});
    const std::uint32_t s = dirty.entries[0].sequence;
    const std::string log = LogBytes(dirty.primary, s, dirty.entries);
    WriteFile("system", dirty.primary);
    WriteFile("system.log1", log);  // names as a case-insensitive volume may show them

    // The dry run goes first since it must leave the dirty bytes as they are for the saving run.
    // In both, the key that exists only in the log is already visible in the open hive.
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "saved" : "dry run");
        std::string reason;
        HiveOpenOptions options;
        options.write = write;
        auto file = HiveFile::Open("system", options, &reason);
        ASSERT_TRUE(file) << reason;
        ASSERT_NE(file->replay(), nullptr);
        EXPECT_EQ(file->replay()->lastSequence, s);
        const hive_node_h key = hivex_node_get_child(file->hive(), hivex_root(file->hive()), "K");
        EXPECT_NE(hivex_node_get_child(file->hive(), key, "New"), 0u);
        if (write) {
            ASSERT_TRUE(file->SavesInPlace());
            const std::string wide = Utf8ToUtf16Le("new", 4).value();
            const ValueChange change{"K", "V",  1,   {},
                                     1,   wide, key, hivex_node_get_value(file->hive(), key, "V")};
            SaveReport report;
            ASSERT_TRUE(file->Save({change}, FileTimeNow(), &report, &reason)) << reason;
            EXPECT_TRUE(report.inPlace);
            EXPECT_EQ(report.log, "system.log1");
            // The recovered pages have so far existed only in memory; a count above zero shows
            // that they were written to the hive as well as the change.
            EXPECT_NE(report.reconciledPages, 0u);
        }
        file.reset();
        const std::string saved = ReadFile("system");
        if (!write) {
            EXPECT_EQ(saved, dirty.primary);
            // Three entries are expected after the dry run and again after the save, so saving in
            // place leaves no extra file behind.
            EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 3);
            continue;
        }
        // Equal numbers mean clean. They must also have moved past s, the number of the log entry
        // that was replayed.
        EXPECT_EQ(Field(saved, base_block::kPrimarySequence),
                  Field(saved, base_block::kSecondarySequence));
        EXPECT_GT(Field(saved, base_block::kPrimarySequence), s);
        EXPECT_TRUE(
            base_block::ChecksumIsRight(reinterpret_cast<const unsigned char*>(saved.data())));
        EXPECT_EQ(ReadFile("system.log1").size(), 512u);  // its one entry retired
        EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 3);
        // Reads the result with hivex alone, without any recovery, so both the logged key and the
        // new value must really be in the file. The value's bytes belong to the caller and are
        // released with free.
        hive_h* hive = hivex_open("system", 0);
        ASSERT_NE(hive, nullptr);
        const hive_node_h savedKey = hivex_node_get_child(hive, hivex_root(hive), "K");
        EXPECT_NE(hivex_node_get_child(hive, savedKey, "New"), 0u);
        std::size_t size = 0;
        hive_type type;
        char* data =
            hivex_value_value(hive, hivex_node_get_value(hive, savedKey, "V"), &type, &size);
        EXPECT_EQ(Utf16LeToUtf8(reinterpret_cast<unsigned char*>(data), size), "new");
        std::free(data);
        hivex_close(hive);
    }
}

// The save's calls, each described as "what file@offset"; the one at failAt fails.
struct FailingIo {
    // Counts from 0, so 2 fails the third call. The default of -1 matches no call, and the object
    // then only records.
    int failAt = -1;
    std::vector<std::string> calls = {};

    SaveIoLayer Layer() {
        // The returned function keeps a pointer to this object, which therefore has to outlive the
        // save.
        return [this](const SaveIo& local) {
            SaveIo io = local;
            io.inPlace = Io(local.inPlace);
            return io;
        };
    }
    InPlaceIo Io(const InPlaceIo& system) {
        InPlaceIo io;
        const auto fails = [this](const std::string& call, int error) {
            calls.push_back(call);
            if (static_cast<int>(calls.size()) - 1 == failAt) {
                errno = error;
                return true;
            }
            return false;
        };
        // A call that is to fail is recorded but never reaches the real function, so the file
        // stays as the steps before left it. The real functions are captured by copy, because the
        // parameter is gone by the time the save runs.
        io.write = [=](SaveFile file, const unsigned char* data, std::size_t size,
                       std::uint64_t at) {
            return !fails("write " + Name(file) + "@" + std::to_string(at), ENOSPC) &&
                   system.write(file, data, size, at);
        };
        io.truncate = [=](SaveFile file, std::uint64_t size) {
            return !fails("truncate " + Name(file), ENOSPC) && system.truncate(file, size);
        };
        io.flush = [=](SaveFile file) {
            return !fails("fsync " + Name(file), EIO) && system.flush(file);
        };
        io.dataFlush = [=](SaveFile file) {
            return !fails("fdatasync " + Name(file), EIO) && system.dataFlush(file);
        };
        return io;
    }
    static std::string Name(SaveFile file) { return file == SaveFile::kHive ? "hive" : "log"; }
};

// Each step of an in-place save failed in turn, on a clean hive and on a dirty one that is
// reconciled first: the line names the step and the state the hive is really in.
TEST(HiveFileSaveInPlace, AFailedStepSaysWhereItStoppedAndWhatTheHiveHolds) {
    const TempDirectory directory;
    RegistryFixture fixture;
    fixture.String("System\\K", "V", "old");
    WriteFixtureHive("clean", fixture);
    const std::string clean = ReadFile("clean");
    const DirtyHive dirty =
        MakeDirtyHive(directory.path().string(), fixture,
                      {[](hive_h* h) { AddKeyWithString(h, "K\\New", "W", "from the log"); }});
    const std::string dirtyLog = LogBytes(dirty.primary, dirty.entries[0].sequence, dirty.entries);

    // Puts the hive and its log back to their starting state on each call, so one failure does not
    // affect the next case. The time stamp is fixed and the input the same, which lets a call's
    // position in a successful run be used as failAt in a later one. The HiveFile is closed on
    // return, before the test reads the file.
    const auto save = [&](bool recovered, int failAt, std::string* reason) {
        WriteFile("SYSTEM", recovered ? dirty.primary : clean);
        WriteFile("SYSTEM.LOG1", recovered ? dirtyLog : LogBytes(clean, Field(clean, 4), {}));
        auto file = HiveFile::Open("SYSTEM", {}, reason);
        EXPECT_TRUE(file) << *reason;
        const hive_node_h key = hivex_node_get_child(file->hive(), hivex_root(file->hive()), "K");
        const ValueChange change{"K", "V",
                                 1,   {},
                                 1,   Utf8ToUtf16Le("new", 4).value(),
                                 key, hivex_node_get_value(file->hive(), key, "V")};
        FailingIo io{failAt};
        SaveReport report;
        const bool saved = file->Save({change}, 133000000000000000ull, &report, reason, io.Layer());
        return std::make_pair(saved, io.calls);
    };
    // The calls of a save that succeeds, to find each step's.
    std::string reason;
    const std::vector<std::string> cleanCalls = save(false, -1, &reason).second;
    const std::vector<std::string> dirtyCalls = save(true, -1, &reason).second;
    ASSERT_FALSE(cleanCalls.empty());
    // The reconcile: its pages, the bins' size, one flush, the clean base block and its flush.
    ASSERT_GE(dirtyCalls.size(), 5u);
    // Position 1 holds because the recovered pages go out in a single write, at position 0.
    EXPECT_EQ(dirtyCalls[1], "truncate hive");
    EXPECT_EQ(dirtyCalls[2], "fsync hive");
    EXPECT_EQ(dirtyCalls[3], "write hive@0");
    EXPECT_EQ(dirtyCalls[4], "fdatasync hive");
    // Finds the nth call that begins with the prefix, counting from 1, and returns its position or
    // -1. n goes down only on a match. For write, fsync, write, the second "write" is at position
    // 2. "fsync" does not match "fdatasync", since the prefix must stand at the start.
    const auto nth = [](const std::vector<std::string>& calls, const std::string& prefix, int n) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].rfind(prefix, 0) == 0 && n-- == 1) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    struct Case {
        bool recovered;
        const char* call;  // how the failing call begins
        int n;             // its number among those
        const char* step;
        const char* state;
    };
    const std::string completes = "SYSTEM.LOG1 completes the change";
    // On the clean hive the third write marks it dirty, the fourth carries the changed pages and
    // the fifth marks it clean, with one fdatasync after each. On the dirty hive the same steps
    // run first for the recovered pages, so the first "write log" is where the change itself
    // begins.
    for (const Case& c : {
             Case{false, "write", 1, "writing the change to its transaction log failed (",
                  "the hive is untouched"},
             Case{false, "fsync", 1,
                  "writing the change to its transaction log failed at its "
                  "flush",
                  "the hive is untouched"},
             Case{false, "write", 3, "marking the hive dirty failed (", "the hive is untouched"},
             Case{false, "fdatasync", 1, "marking the hive dirty failed at its flush",
                  "the hive is marked dirty now (perhaps not yet on disk), and SYSTEM.LOG1 "
                  "completes the change"},
             Case{false, "write", 4, "writing the changed pages into the hive failed (",
                  "the hive is dirty now, and SYSTEM.LOG1 completes the change"},
             Case{false, "fdatasync", 2,
                  "writing the changed pages into the hive failed at its "
                  "flush",
                  "the hive is dirty now, and SYSTEM.LOG1 completes the change"},
             Case{false, "write", 5, "marking the hive clean failed (",
                  "the hive is dirty now, and SYSTEM.LOG1 completes the change"},
             Case{false, "fdatasync", 3, "marking the hive clean failed at its flush",
                  "the hive reads clean with the change, but it may not all be on disk"},
             Case{false, "truncate", 2,
                  "cutting the transaction log back to its base block "
                  "failed (",
                  "the hive holds the change and is clean, but SYSTEM.LOG1 still "
                  "holds its entry"},
             Case{true, "write", 1, "writing the changed pages into the hive failed (",
                  "before the change was made; the hive is still dirty"},
             Case{true, "write hive@0", 1, "marking the hive clean failed (",
                  "before the change was made; the hive is still dirty"},
             Case{true, "fdatasync", 1, "marking the hive clean failed at its flush",
                  "before the change was made; the hive reads clean in the state its "
                  "transaction logs recover, without the change"},
             Case{true, "write log", 1, "writing the change to its transaction log failed (",
                  "the hive holds what its transaction logs recovered, saved clean, without "
                  "the change"},
         }) {
        const std::vector<std::string>& calls = c.recovered ? dirtyCalls : cleanCalls;
        const int at = nth(calls, c.call, c.n);
        SCOPED_TRACE(std::string(c.recovered ? "dirty" : "clean") + ", failing call " +
                     std::to_string(at) + ": " +
                     (at >= 0 ? calls[static_cast<std::size_t>(at)] : "none"));
        // A case that matches no call would pass -1 on, and the save would then run without a
        // failure.
        ASSERT_GE(at, 0);
        const bool saved = save(c.recovered, at, &reason).first;
        EXPECT_FALSE(saved);
        EXPECT_EQ(reason.rfind(std::string("can't save: ") + c.step, 0), 0u) << reason;
        EXPECT_NE(reason.find(c.state), std::string::npos) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos);
        // What the line says of the hive, read from the file itself.
        const std::string now = ReadFile("SYSTEM");
        if (std::string(c.state) == "the hive is untouched") {
            EXPECT_EQ(now, clean);
        } else if (std::string(c.state).find("dirty now") != std::string::npos) {
            // A failed flush comes after its write has gone through, so the file already reads as
            // dirty here even though the mark may not be on disk. For the same reason a failed
            // flush of the clean mark leaves equal numbers.
            EXPECT_NE(Field(now, 4), Field(now, 8));
        } else if (std::string(c.state).find("reads clean") != std::string::npos ||
                   std::string(c.state).find("saved clean") != std::string::npos) {
            EXPECT_EQ(Field(now, 4), Field(now, 8));
        } else if (std::string(c.state).find("still dirty") != std::string::npos) {
            EXPECT_NE(Field(now, 4), Field(now, 8));
        }
    }
}

}  // namespace
