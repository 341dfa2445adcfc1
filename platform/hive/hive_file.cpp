#include "platform/hive/hive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kBaseBlockSize = 4096;

std::string Reason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

std::uint32_t ReadLe32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Symbolic links are followed: the file they name is the one replaced, the link stays.
std::string RealPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

bool FlushFile(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool flushed = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    return ::close(fd) == 0 && flushed;
}

}  // namespace

std::string CheckHiveFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return Reason("can't be used", errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Reason("can't be read", errno);
    }
    unsigned char block[kBaseBlockSize];
    std::size_t got = 0;
    while (got < sizeof block) {
        const ssize_t n = ::read(fd, block + got, sizeof block - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return Reason("can't be read", error);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < 4 || std::memcmp(block, "regf", 4) != 0) {
        return "not a registry hive";
    }
    if (got < sizeof block) {
        return "corrupt: truncated base block";
    }
    if (ReadLe32(block + 4) != ReadLe32(block + 8)) {
        return "dirty: its sequence numbers differ, so it has transaction logs that Windows has "
               "not replayed; boot that Windows once or replay them first";
    }
    if (::access(path.c_str(), W_OK) != 0) {
        return Reason("can't be written", errno);
    }
    const std::string directory = DirectoryOf(RealPath(path));
    if (::access(directory.c_str(), W_OK) != 0) {
        return Reason(("its directory " + directory + " can't be written").c_str(), errno);
    }
    return {};
}

hive_h* OpenHiveForWriting(const std::string& path, std::string* reason) {
    errno = 0;
    hive_h* hive = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
    if (hive == nullptr) {
        *reason = errno != 0 ? Reason("corrupt", errno) : "corrupt";
    }
    return hive;
}

bool SaveHiveAtomically(hive_h* hive, const std::string& path, std::string* reason,
                        const SaveSteps& steps) {
    const std::string target = RealPath(path);
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) {
        *reason = Reason("can't be saved", errno);
        return false;
    }
    const std::string directory = DirectoryOf(target);
    std::string temporary = target + ".adaptervalue-XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        *reason = Reason("can't make a new file beside it", errno);
        return false;
    }
    ::close(fd);
    temporary = name.data();

    const auto fail = [&](const char* what, int error) {
        ::unlink(temporary.c_str());
        *reason = Reason(what, error);
        return false;
    };
    errno = 0;
    if (steps.commit(hive, temporary.c_str()) != 0) {
        return fail("can't write the new hive", errno != 0 ? errno : EIO);
    }
    if (!FlushFile(temporary, status.st_mode & 07777)) {
        return fail("can't flush the new hive", errno != 0 ? errno : EIO);
    }
    const int renamed = steps.rename ? steps.rename(temporary.c_str(), target.c_str())
                                     : ::rename(temporary.c_str(), target.c_str());
    if (renamed != 0) {
        return fail("can't replace the hive", errno != 0 ? errno : EIO);
    }
    // The rename itself is durable only once the directory is.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}
