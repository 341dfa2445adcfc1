#include "platform/hive/file_io.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

bool CopyFileStart(int from, int to, std::uint64_t size) {
    off_t in = 0;
    off_t out = 0;
    while (static_cast<std::uint64_t>(in) < size) {
        const ssize_t n =
            ::copy_file_range(from, &in, to, &out,
                              static_cast<std::size_t>(size - static_cast<std::uint64_t>(in)), 0);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            return true;  // the file is shorter
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return false;
        }
        // Between filesystems (a memory file, say): in the kernel still, where it can.
        while (static_cast<std::uint64_t>(in) < size) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
                std::size_t{1} << 30, size - static_cast<std::uint64_t>(in)));
            if (::lseek(to, out, SEEK_SET) != out) {
                break;
            }
            const ssize_t sent = ::sendfile(to, from, &in, want);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                break;
            }
            out += sent;
        }
        if (static_cast<std::uint64_t>(in) >= size) {
            return true;
        }
        // Through a buffer, the rest.
        std::vector<unsigned char> buffer(std::size_t{1} << 20);
        while (static_cast<std::uint64_t>(in) < size) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size(), size - static_cast<std::uint64_t>(in)));
            std::size_t got = 0;
            if (!ReadAllAt(from, buffer.data(), want, in, &got)) {
                return false;
            }
            if (got == 0) {
                return true;
            }
            if (!WriteAllAt(to, buffer.data(), got, out)) {
                return false;
            }
            in += static_cast<off_t>(got);
            out += static_cast<off_t>(got);
        }
    }
    return true;
}
