/*
 * Moves whole ranges of bytes between descriptors and memory, and offers small helpers for naming,
 * comparing and listing files through descriptors. Reads and writes take explicit offsets, so they
 * neither use nor move a descriptor's own position; CopyFileStart tries the kernel's copy first
 * and finishes with those two where that stops.
 */
#include "platform/hive/file_io.h"

#include <dirent.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

// The end of the file is not an error: the result is true with *got below size, and errno says
// nothing about it. A caller that needs every byte must compare *got itself.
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
                // pwrite sets no errno when it writes nothing, so one is supplied for the caller's
                // message. Bytes written before a failure stay in the file.
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool CopyFileStart(int from, int to, std::uint64_t size) {
    // In the kernel where it can be (sendfile writes at the target's own offset), through a
    // buffer where not.
    off_t in = 0;
    if (::lseek(to, 0, SEEK_SET) == 0) {
        while (static_cast<std::uint64_t>(in) < size) {
            // sendfile advances in by what it copied and leaves the source's own position alone.
            // When it fails, the loop below goes on from in, so nothing is copied twice, and a
            // lasting error such as a full disk is reported from there.
            const ssize_t sent =
                ::sendfile(to, from, &in,
                           static_cast<std::size_t>(std::min<std::uint64_t>(
                               std::size_t{1} << 30, size - static_cast<std::uint64_t>(in))));
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0) {
                break;
            }
            if (sent == 0) {
                return true;  // the file is shorter
            }
        }
    }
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
        if (!WriteAllAt(to, buffer.data(), got, in)) {
            return false;
        }
        in += static_cast<off_t>(got);
    }
    return true;
}

std::string NameOfDescriptor(int fd) {
    // Lets a library that only takes file names open what a descriptor refers to, even a memory
    // file without a name. It holds only in this process and while the descriptor is open.
    return "/proc/self/fd/" + std::to_string(fd);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    // Inode numbers are unique only within one file system, hence the device too.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> NamesIn(int directoryFd) {
    std::vector<std::string> names;
    // closedir closes the descriptor given to fdopendir, so a duplicate is given away and the
    // caller's stays open. The names include "." and ".."; a directory that can't be opened gives
    // none.
    const int fd = ::dup(directoryFd);
    DIR* directory = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (directory == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return names;
    }
    ::rewinddir(directory);  // the duplicate shares its position with the original
    while (const dirent* entry = ::readdir(directory)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    return names;
}
