#include "platform/hive/hive_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/hive/hive_fixture.h"
#include "tests/support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

std::string WithByte(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

TEST(CheckHiveFile, NamesWhyAFileCannotBeUsed) {
    const TempDirectory directory;
    WriteMinimalHive("good");
    const std::string good = ReadFile("good");
    WriteFile("empty", "");
    WriteFile("text", "REGEDIT4\r\n");
    WriteFile("truncated", good.substr(0, 512));
    WriteFile("dirty", WithByte(good, 4, 2));
    fs::create_directory("folder");
    WriteFile("readonly", good);
    ::chmod("readonly", 0444);

    EXPECT_EQ(CheckHiveFile("good"), "");
    EXPECT_EQ(CheckHiveFile("missing").rfind("can't be used: No such file", 0), 0u);
    EXPECT_EQ(CheckHiveFile("folder"), "not a regular file");
    EXPECT_EQ(CheckHiveFile("empty"), "not a registry hive");
    EXPECT_EQ(CheckHiveFile("text"), "not a registry hive");
    EXPECT_EQ(CheckHiveFile("truncated"), "corrupt: truncated base block");
    EXPECT_EQ(CheckHiveFile("dirty").rfind("dirty: ", 0), 0u);
    if (::geteuid() != 0) {  // root writes anything
        EXPECT_EQ(CheckHiveFile("readonly").rfind("can't be written", 0), 0u);
    }
}

TEST(OpenHiveForWriting, RefusesWhatHivexRefuses) {
    const TempDirectory directory;
    WriteMinimalHive("good");
    // A bad checksum in an otherwise sound base block.
    WriteFile("bad-checksum", WithByte(ReadFile("good"), 0x1FC, 0x55));
    std::string reason;
    hive_h* hive = OpenHiveForWriting("good", &reason);
    ASSERT_NE(hive, nullptr);
    hivex_close(hive);
    EXPECT_EQ(CheckHiveFile("bad-checksum"), "");
    EXPECT_EQ(OpenHiveForWriting("bad-checksum", &reason), nullptr);
    EXPECT_EQ(reason.rfind("corrupt", 0), 0u);
}

class SaveHiveAtomicallyTest : public testing::Test {
  protected:
    void SetUp() override {
        RegistryFixture fixture;
        fixture.String("System\\K", "V", "old");
        WriteFixtureHive(path_, fixture);
        ::chmod(path_.c_str(), 0640);
        original_ = ReadFile(path_);
        hive_ = hivex_open(path_.c_str(), HIVEX_OPEN_WRITE);
        ASSERT_NE(hive_, nullptr);
        const hive_node_h key = hivex_node_get_child(hive_, hivex_root(hive_), "K");
        hive_set_value value{const_cast<char*>("V"), hive_t_REG_SZ, 4, const_cast<char*>("n\0\0")};
        ASSERT_EQ(hivex_node_set_value(hive_, key, &value, 0), 0);
    }
    void TearDown() override { hivex_close(hive_); }

    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory_.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    TempDirectory directory_;
    std::string path_ = (directory_.path() / "SYSTEM").string();
    std::string original_;
    hive_h* hive_ = nullptr;
};

TEST_F(SaveHiveAtomicallyTest, ReplacesTheFileKeepingItsPermissionBits) {
    std::string reason;
    ASSERT_TRUE(SaveHiveAtomically(hive_, path_, &reason)) << reason;
    EXPECT_NE(ReadFile(path_), original_);
    EXPECT_EQ(Files(), std::vector<std::string>{"SYSTEM"});
    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(SaveHiveAtomicallyTest, ASaveThatFailsOnTheWayLeavesTheOriginal) {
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
        EXPECT_FALSE(SaveHiveAtomically(hive_, path_, &reason, *steps));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(ReadFile(path_), original_);
        EXPECT_EQ(Files(), std::vector<std::string>{"SYSTEM"});
    }
}

TEST_F(SaveHiveAtomicallyTest, ASymbolicLinkStaysAndItsTargetIsReplaced) {
    fs::create_symlink("SYSTEM", directory_.path() / "link");
    std::string reason;
    ASSERT_TRUE(SaveHiveAtomically(hive_, (directory_.path() / "link").string(), &reason));
    EXPECT_TRUE(fs::is_symlink(directory_.path() / "link"));
    EXPECT_NE(ReadFile(path_), original_);
}

}  // namespace
