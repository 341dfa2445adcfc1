#include "platform/posix/posix_log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

PosixLogFile::~PosixLogFile() {
    Close();
}

bool PosixLogFile::Open(const char* name) {
    Close();
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        return false;
    }
    // Another holder has the file: the record is lost, as it is on Windows.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void PosixLogFile::WriteAtStart(const char* bytes, std::size_t count) {
    if (fd_ >= 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd_, bytes, count, 0);
    }
}

void PosixLogFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);  // also drops the lock
        fd_ = -1;
    }
}
