#include "platform/hive/hive_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/hive/base_block.h"
#include "platform/hive/changed_pages.h"
#include "platform/hive/utf.h"
#include "tests/hive/hive_fixture.h"
#include "tests/hive/log_fixture.h"
#include "tests/support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

std::string WithByte(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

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
    base_block::Put32(block, 4, base_block::Get32(block, 8) + 1);
    base_block::SetChecksum(block);
    return bytes;
}

std::uint32_t Field(const std::string& bytes, std::size_t at) {
    return base_block::Get32(reinterpret_cast<const unsigned char*>(bytes.data()), at);
}

TEST(HiveFileOpen, NamesWhyAFileCannotBeUsed) {
    const TempDirectory directory;
    WriteMinimalHive("good");
    const std::string good = ReadFile("good");
    WriteFile("empty", "");
    WriteFile("text", "REGEDIT4\r\n");
    WriteFile("truncated", good.substr(0, 512));
    WriteFile("cut-bins", good.substr(0, 4096 + 100));
    WriteFile("log-type", WithByte(good, base_block::kFileType, 6));
    WriteFile("dirty", Dirty(good));
    WriteFile("bad-checksum", WithByte(good, 0x1FC, 0x55));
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
        EXPECT_EQ(Open(c.file).rfind(c.reason, 0), 0u) << Open(c.file);
    }
    if (::geteuid() != 0) {  // root writes anything
        WriteFile("readonly", good);
        ::chmod("readonly", 0444);
        EXPECT_EQ(Open("readonly").rfind("can't be written", 0), 0u);
        EXPECT_EQ(Open("readonly", false), "");
    }
}

TEST(HiveFileOpen, AnotherRunHoldingTheHiveEndsAnOpenThatMustNotWait) {
    const TempDirectory directory;
    WriteMinimalHive("SYSTEM");
    const int held = ::open("SYSTEM", O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(Open("SYSTEM"), "another run of adaptervalue is using it (--no-wait)");
    ::close(held);
    EXPECT_EQ(Open("SYSTEM"), "");
}

class SaveTest : public testing::Test {
  protected:
    void SetUp() override {
        RegistryFixture fixture;
        fixture.String("System\\K", "V", "old");
        WriteFixtureHive(path_, fixture);
        ::chmod(path_.c_str(), 0640);
        original_ = ReadFile(path_);
    }

    std::unique_ptr<HiveFile> OpenAndChange() {
        std::string reason;
        auto file = HiveFile::Open(path_, {}, &reason);
        EXPECT_TRUE(file) << reason;
        if (file) {
            SetString(file->hive(), "K", "V", "new");
        }
        return file;
    }

    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory_.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDirectory directory_;
    std::string path_ = (directory_.path() / "SYSTEM").string();
    std::string original_;
};

TEST_F(SaveTest, ReplacesTheFileKeepingItsPermissionBits) {
    std::string reason;
    ASSERT_TRUE(OpenAndChange()->Save(&reason)) << reason;
    EXPECT_NE(ReadFile(path_), original_);
    EXPECT_EQ(Files(), std::vector<std::string>{"SYSTEM"});
    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(SaveTest, ASaveThatFailsBeforeTheRenameLeavesTheOriginal) {
    SaveSteps failCommit;
    failCommit.commit = [](hive_h* h, const char* name) {
        hivex_commit(h, name, 0);  // half a file is there when it fails
        truncate(name, 100);
        errno = ENOSPC;
        return -1;
    };
    SaveSteps failRename;
    failRename.rename = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
    };
    for (const SaveSteps* steps : {&failCommit, &failRename}) {
        std::string reason;
        EXPECT_FALSE(OpenAndChange()->Save(&reason, *steps));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(ReadFile(path_), original_);
        EXPECT_EQ(Files(), std::vector<std::string>{"SYSTEM"});
    }
}

TEST_F(SaveTest, AFailedFlushOfTheDirectoryIsReported) {
    SaveSteps steps;
    steps.flushDirectory = [](int) {
        errno = EIO;
        return -1;
    };
    std::string reason;
    EXPECT_FALSE(OpenAndChange()->Save(&reason, steps));
    EXPECT_EQ(reason.rfind("the hive holds the change, but its directory can't be flushed", 0), 0u)
        << reason;
    EXPECT_NE(ReadFile(path_), original_);
}

TEST_F(SaveTest, ASymbolicLinkStaysAndItsTargetIsReplaced) {
    fs::create_symlink("SYSTEM", directory_.path() / "link");
    path_ = (directory_.path() / "link").string();
    std::string reason;
    ASSERT_TRUE(OpenAndChange()->Save(&reason)) << reason;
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
            ASSERT_TRUE(file->SaveInPlace({change}, FileTimeNow(), &reason)) << reason;
        }
        file.reset();
        const std::string saved = ReadFile("system");
        if (!write) {
            EXPECT_EQ(saved, dirty.primary);
            EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 3);
            continue;
        }
        EXPECT_EQ(Field(saved, base_block::kPrimarySequence),
                  Field(saved, base_block::kSecondarySequence));
        EXPECT_GT(Field(saved, base_block::kPrimarySequence), s);
        EXPECT_TRUE(
            base_block::ChecksumIsRight(reinterpret_cast<const unsigned char*>(saved.data())));
        EXPECT_EQ(ReadFile("system.log1").size(), 512u);  // its one entry retired
        EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 3);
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

}  // namespace
