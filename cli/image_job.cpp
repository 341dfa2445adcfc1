#include "cli/image_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/hive_job.h"
#include "cli/report.h"
#include "platform/guestfs/guest_image.h"
#include "platform/hive/files/file_io.h"
#include "platform/hive/format/errno_text.h"

namespace {

// The local copies, in memory where the machine has a tmpfs for it, removed at the end.
class ScratchDirectory {
  public:
    ScratchDirectory() {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::string name = std::string(base) + "/adaptervalue-image-XXXXXX";
            if (::mkdtemp(name.data()) != nullptr) {
                path_ = name;
                return;
            }
        }
    }
    ~ScratchDirectory() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Empty, or why a disk given by --image is none: a file that can't be opened, or a hive.
std::string WhyNoDisk(const std::string& disk) {
    const int fd = ::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return Failed("can't be opened", errno);
    }
    unsigned char start[4] = {};
    std::size_t got = 0;
    const bool hive = ReadAllAt(fd, start, sizeof start, 0, &got) && got == sizeof start &&
                      std::memcmp(start, "regf", 4) == 0;
    ::close(fd);
    return hive ? "is a registry hive, not a disk image: give it with --hive " + disk
                : std::string();
}

}  // namespace

namespace {

int RunOnImageWith(const CommandLine& command, Report& report) {
    const bool readOnly = command.dryRun || command.list;
    for (const std::string& disk : command.images) {
        const std::string noDisk = WhyNoDisk(disk);
        if (!noDisk.empty()) {
            report.Shown(disk);
            return report.Refuse(noDisk);
        }
    }
    std::string reason;
    const std::unique_ptr<GuestImage> image =
        GuestImage::Open(command.images, command.root, readOnly, &reason);
    if (!image) {
        return report.Refuse(reason);
    }
    // A listing changes nothing Windows could write back over: it only hears of it.
    const std::string hibernated = image->Hibernated();
    if (!command.list && !hibernated.empty()) {
        return report.Refuse(hibernated);
    }
    if (!readOnly && !image->readOnlyBecause().empty()) {
        return report.Refuse(image->readOnlyBecause() + "; nothing was written");
    }
    const ScratchDirectory scratch;
    if (scratch.path().empty()) {
        return report.Refuse("can't make a directory for the hive's copy");
    }
    if (!image->Fetch(scratch.path(), &reason)) {
        return report.Refuse(reason);
    }
    HiveTarget target;
    target.path = scratch.path() + image->hivePath().substr(image->hivePath().rfind('/'));
    target.shown = command.images.front() + ":" + image->hivePath();
    target.io = image->Io(scratch.path());
    target.checkHibernation = false;  // looked at on the image itself
    report.Shown(target.shown);
    const int status = RunOnTarget(command, target, report);
    // What the image side has to add joins the run's own report.
    for (const std::string& warning : image->warnings()) {
        report.Warn(warning);
    }
    if (!hibernated.empty()) {
        report.Warn(hibernated);
    }
    if (!image->lastFailure().empty()) {
        report.Progress("libguestfs said: " + image->lastFailure());
    }
    if (!image->Shutdown(&reason)) {
        return report.Refuse(reason);
    }
    return status;
}

}  // namespace

int RunOnImage(const CommandLine& command, std::FILE* messages, std::FILE* out) {
    Report report(out, messages, command.images.front(), command.json,
                  command.dryRun || command.verbose || command.list);
    return report.Finish(RunOnImageWith(command, report));
}
