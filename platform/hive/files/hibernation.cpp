#include "platform/hive/files/hibernation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "job/ascii_case.h"
#include "platform/hive/files/file_io.h"
#include "platform/hive/files/hive_logs.h"
#include "platform/hive/format/base_block.h"

namespace {

constexpr char kHiveInVolume[] = "/Windows/System32/config/SYSTEM";

}  // namespace

bool HiberfilShowsHibernation(const unsigned char* start, std::size_t got,
                              unsigned long long size) {
    return size < kHivePageSize ||
           (got >= 4 && (std::memcmp(start, "HIBR", 4) == 0 || std::memcmp(start, "hibr", 4) == 0));
}

std::string HibernatedLine(const std::string& shownBy) {
    return "Windows on this volume is hibernated or was shut down with Fast Startup (" + shownBy +
           "), and would write its old registry back over the change: boot that Windows and "
           "shut it down fully (shutdown /s /t 0); to keep it so, powercfg /h off; nothing was "
           "written";
}

std::string HibernationSign(int hiveDirectoryFd, const std::string& resolvedHivePath) {
    const std::size_t suffix = sizeof kHiveInVolume - 1;
    if (resolvedHivePath.size() < suffix ||
        !EqualsIgnoringAsciiCase(
            std::string_view(resolvedHivePath).substr(resolvedHivePath.size() - suffix),
            kHiveInVolume)) {
        return {};
    }
    const std::string root = resolvedHivePath.substr(0, resolvedHivePath.size() - suffix);
    // Up from the directory that was opened, not down a path again: ".." of a descriptor is
    // the directory that holds it, whatever links or renames the path went through.
    const int directoryFd =
        ::openat(hiveDirectoryFd, "../../..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) {
        return {};
    }
    // The name as the volume spells it, matched without regard to case.
    const std::string name = FindBeside(directoryFd, "hiberfil.sys", "");
    const int fd = name.empty()
                       ? -1
                       : ::openat(directoryFd, name.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ::close(directoryFd);
    if (fd < 0) {
        return {};
    }
    struct stat status {};
    unsigned char start[4] = {};
    std::size_t got = 0;
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const bool read = regular && ReadAllAt(fd, start, sizeof start, 0, &got);
    ::close(fd);
    if (!read ||
        !HiberfilShowsHibernation(start, got, static_cast<unsigned long long>(status.st_size))) {
        return {};
    }
    const std::string shown = (root.empty() ? "" : root) + "/" + name;
    return status.st_size < kHivePageSize
               ? shown + " is shorter than 4096 bytes"
               : shown + " begins with " + std::string(reinterpret_cast<char*>(start), 4);
}

std::string HibernatedWarning(const std::string& shownBy) {
    return "Windows on this volume is hibernated or was shut down with Fast Startup (" + shownBy +
           "): it runs on with the registry it holds in memory, which may differ from this "
           "listing, and would write that registry back over any change made now";
}
