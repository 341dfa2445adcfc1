/*
 * Runs the shared log file contract against PosixLogFile and adds what is particular to POSIX: the
 * mode of a new file and hard links that change during an open. The contract gets a factory and
 * HoldWithLock, which plays another holder of the file.
 */
#include "platform/posix/posix_log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "job/failed_log.h"
#include "tests/support/log_file_contract.h"

namespace {

// Returns a token that keeps the file locked while it lives, or null when the file can't be opened
// or locked. LOCK_NB makes a lock held elsewhere fail at once instead of blocking the test.
std::shared_ptr<void> HoldWithLock(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return nullptr;
    }
    // flock ties the lock to this open file description, so it conflicts even with another open in
    // the same process and ends when the deleter closes the descriptor.
    return std::shared_ptr<void>(new int(fd), [](void* held) {
        ::close(*static_cast<int*>(held));
        delete static_cast<int*>(held);
    });
}

INSTANTIATE_TEST_SUITE_P(Posix, LogFileContract,
                         testing::Values(LogFileBackend{
                             "Posix", [] { return std::make_unique<PosixLogFile>(); },
                             HoldWithLock}),
                         [](const auto& tested) { return tested.param.name; });

TEST(PosixLogFile, CreatesTheFileReadableAndWritableByAllUnderTheUmask) {
    const TempDirectory directory;
    // A fixed umask makes the result independent of the caller's: 0666 without 022 is 0644.
    const mode_t old = ::umask(022);
    PosixLogFile file;
    ASSERT_TRUE(file.Open(kFailedLogName));
    file.Close();
    ::umask(old);
    struct stat status {};
    ASSERT_EQ(::stat(kFailedLogName, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

std::string Contents(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Another user who can write the directory links a file of theirs choosing to the log's name
// for the open and changes the name again before the checks: the record must not reach it.
TEST(PosixLogFile, ANameChangedBetweenTheOpenAndTheCheckIsNotWritten) {
    struct Case {
        const char* what;
        void (*race)();
    };
    const Case cases[] = {
        {"the link unlinked again, leaving the victim one link", [] { ::unlink(kFailedLogName); }},
        {"the link replaced by a new file of one link",
         [] {
             ::unlink(kFailedLogName);
             std::ofstream(kFailedLogName) << "";
         }},
        {"the link moved to another name", [] { ::rename(kFailedLogName, "elsewhere"); }},
    };
    for (const Case& tested : cases) {
        SCOPED_TRACE(tested.what);
        const TempDirectory directory;
        std::ofstream("victim") << "precious";
        // The hard link makes both names the same file with a link count of 2, which each race
        // then hides or moves.
        ASSERT_EQ(::link("victim", kFailedLogName), 0);
        std::vector<std::string> notices;
        // The first callback collects the notices; the second changes the name in the midst of
        // Open.
        PosixLogFile file([&](const std::string& line) { notices.push_back(line); }, tested.race);
        EXPECT_FALSE(file.Open(kFailedLogName));
        // Writing and closing after the refused Open must leave the victim's text as it was. The 7
        // counts the NUL after "record".
        file.WriteAtStart("record", 7);
        file.Close();
        EXPECT_EQ(Contents("victim"), "precious");
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("so the failure record is not written"), std::string::npos)
            << notices[0];
    }
}

}  // namespace
