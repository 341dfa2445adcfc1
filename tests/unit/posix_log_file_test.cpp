#include "platform/posix/posix_log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "job/failed_log.h"
#include "tests/support/log_file_contract.h"

namespace {

std::shared_ptr<void> HoldWithLock(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return nullptr;
    }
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
    const mode_t old = ::umask(022);
    PosixLogFile file;
    ASSERT_TRUE(file.Open(kFailedLogName));
    file.Close();
    ::umask(old);
    struct stat status {};
    ASSERT_EQ(::stat(kFailedLogName, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

}  // namespace
