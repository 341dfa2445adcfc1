#include "platform/posix/posix_log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

PosixLogFile::~PosixLogFile() {
    Close();
}

void PosixLogFile::Refused(const char* name, const char* what) {
    if (notices_ != nullptr) {
        std::fprintf(notices_, "adaptervalue: %s is %s, so the failure record is not written\n",
                     name, what);
    }
}

bool PosixLogFile::Open(const char* name) {
    Close();
    // Run as root in a directory others can write to, the name must not lead the record onto
    // another file, nor stop the run on a FIFO.
    const int fd =
        ::open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        if (errno == ELOOP) {
            Refused(name, "a symbolic link");
        } else if (errno == EISDIR) {
            Refused(name, "a directory");
        } else if (errno == ENXIO) {
            Refused(name, "a FIFO");
        }
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        Refused(name, S_ISFIFO(status.st_mode) ? "a FIFO" : "not a regular file");
        ::close(fd);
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
