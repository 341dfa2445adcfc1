#include "platform/hive/files/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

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

bool CopyFileStart(int from, int to, std::uint64_t size) {
    // In the kernel where it can be (sendfile writes at the target's own offset), through a
    // buffer where not.
    off_t in = 0;
    if (::lseek(to, 0, SEEK_SET) == 0) {
        while (static_cast<std::uint64_t>(in) < size) {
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
    return "/proc/self/fd/" + std::to_string(fd);
}

int ReopenForWriting(int fd) {
    // The magic link names the inode itself, so it is followed on purpose.
    return ::open(NameOfDescriptor(fd).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::string WhyFlagsForbidChanges(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        return {};
    }
    if ((flags & FS_IMMUTABLE_FL) != 0) {
        return "it is immutable (chattr +i)";
    }
    if ((flags & FS_APPEND_FL) != 0) {
        return "it is append-only (chattr +a)";
    }
    return {};
}

bool HasCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0 || capability < 0 ||
        capability >= 32 * _LINUX_CAPABILITY_U32S_3) {
        return false;
    }
    return ((data[capability / 32].effective >> (capability % 32)) & 1U) != 0;
}

bool ListExtendedAttributes(int fd, std::vector<std::string>* names) {
    names->clear();
    // The list may grow between the two calls: asked again until it fits.
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            return errno == ENOTSUP;
        }
        if (size == 0) {
            return true;
        }
        std::vector<char> list(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            names->emplace_back(list.data() + at);
            at += names->back().size() + 1;
        }
        return true;
    }
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> NamesIn(int directoryFd) {
    std::vector<std::string> names;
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
