#include "platform/posix/posix_log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

PosixLogFile::~PosixLogFile() {
    Close();
}

void PosixLogFile::Refused(const char* name, const std::string& why) {
    if (notice_) {
        notice_(std::string(name) + " " + why + ", so the failure record is not written");
    }
}

bool PosixLogFile::Open(const char* name) {
    Close();
    // The name is looked up twice, at the open and at the check, both through this one
    // directory, so that a rename of the directory between them can't mislead the check.
    const int directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        Refused(name, std::string("can't be opened for writing (") + std::strerror(errno) + ")");
        return false;
    }
    const bool opened = OpenIn(directory, name);
    ::close(directory);
    return opened;
}

bool PosixLogFile::OpenIn(int directory, const char* name) {
    // Run as root in a directory others can write to, the name must not lead the record onto
    // another file, nor stop the run on a FIFO.
    const int fd = ::openat(
        directory, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        if (errno == ELOOP) {
            Refused(name, "is a symbolic link");
        } else if (errno == EISDIR) {
            Refused(name, "is a directory");
        } else if (errno == ENXIO) {
            Refused(name, "is a FIFO");
        } else {
            Refused(name,
                    std::string("can't be opened for writing (") + std::strerror(errno) + ")");
        }
        return false;
    }
    if (afterOpen_) {
        afterOpen_();
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        Refused(name, S_ISFIFO(status.st_mode) ? "is a FIFO" : "is not a regular file");
        ::close(fd);
        return false;
    }
    // A second name may be a link to a file of someone else's choosing, and one made only for
    // the open may be gone again by now: the file is ours to write only if, in one look, the
    // name still names it and it has no other name.
    struct stat named {};
    if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != status.st_dev || named.st_ino != status.st_ino) {
        Refused(name, "was replaced while it was opened");
        ::close(fd);
        return false;
    }
    if (named.st_nlink > 1) {
        Refused(name, "has " + std::to_string(named.st_nlink) + " hard links");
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
    if (fd_ < 0) {
        return;
    }
    const ssize_t written = ::pwrite(fd_, bytes, count, 0);
    if (written != static_cast<ssize_t>(count) && notice_) {
        notice_(written < 0 ? "the failure record can't be written (" +
                                  std::string(std::strerror(errno)) + ")"
                            : "the failure record was written only in part");
    }
}

void PosixLogFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);  // also drops the lock
        fd_ = -1;
    }
}
