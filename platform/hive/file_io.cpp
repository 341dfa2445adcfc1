#include "platform/hive/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

bool ReadAllAt(int fd, unsigned char* data, std::size_t size, off_t at, std::size_t* got) {
    *got = 0;
    while (*got < size) {
        const ssize_t n = ::pread(fd, data + *got, size - *got, at + static_cast<off_t>(*got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        *got += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAllAt(int fd, const unsigned char* data, std::size_t size, off_t at) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadWholeFile(int fd, std::size_t limit, std::vector<unsigned char>* bytes) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return false;
    }
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > limit) {
        errno = EFBIG;
        return false;
    }
    bytes->resize(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    if (!ReadAllAt(fd, bytes->data(), bytes->size(), 0, &got)) {
        return false;
    }
    bytes->resize(got);  // a file that shrank under us is read as it now is
    return true;
}
