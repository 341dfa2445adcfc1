/*
 * Runs the job on a hive that lies inside a disk image. Each path is first checked to be a
 * plausible disk, then the images are opened together, and a run that writes is refused when the
 * volume is hibernated or flagged dirty. The hive and its logs are fetched into memory, and
 * RunOnTarget works on those copies while its save goes through the image's own Io layer. The
 * status is final only after the image is closed, because a failing close turns it into a refusal.
 */
#include "cli/image_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "cli/hive_job.h"
#include "cli/report.h"
#include "platform/hive/files/file_io.h"
#include "platform/hive/files/hibernation.h"
#include "platform/hive/format/errno_text.h"
#include "platform/image/disk_image.h"

namespace {

// Empty, or why a disk given by --image is none: a file that can't be opened, a hive, or
// (for a run that writes) one whose permission bits forbid writing, which qemu-nbd would
// ignore for root.
std::string WhyNoDisk(const std::string& disk, bool readOnly) {
    if (NbdDisk::IsUri(disk)) {
        return {};
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = ::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return Failed("can't be opened", errno);
    }
    unsigned char start[4] = {};
    std::size_t got = 0;
    struct stat status {};
    const bool read = ::fstat(fd, &status) == 0;
    const bool hive = ReadAllAt(fd, start, sizeof start, 0, &got) && got == sizeof start &&
                      std::memcmp(start, "regf", 4) == 0;
    ::close(fd);
    if (hive) {
        return "is a registry hive, not a disk image: give it with --hive " + disk;
    }
    // Looks at the write bits of owner, group and others together: mode 0444 is refused, 0644
    // passes. Devices are not held to this, nor is a file whose fstat failed.
    if (read && S_ISREG(status.st_mode) && !readOnly && (status.st_mode & 0222) == 0) {
        return "has no write permission bits, so it is not written (not even by root); "
               "nothing was written";
    }
    return {};
}

int RunOnImageWith(const CommandLine& command, Report& report) {
    const bool readOnly = command.dryRun || command.list;
    for (const std::string& disk : command.images) {
        const std::string noDisk = WhyNoDisk(disk, readOnly);
        if (!noDisk.empty()) {
            // Makes the refusal name the disk that failed, where the report would otherwise name
            // the first image.
            report.Shown(disk);
            return report.Refuse(noDisk);
        }
    }
    std::string reason;
    const std::unique_ptr<DiskImage> image =
        DiskImage::Open(command.images, command.root, readOnly, &reason);
    if (!image) {
        return report.Refuse(reason);
    }
    // A listing or a dry run changes nothing Windows could write back over: it only hears.
    const std::string& hibernated = image->hibernated();
    if (!readOnly && !hibernated.empty()) {
        return report.Refuse(HibernatedLine(hibernated));
    }
    const std::string dirty = "its volume " + image->volumeName() +
                              " is flagged dirty, so Windows checks it at its next boot";
    if (!readOnly && image->flaggedDirty()) {
        return report.Refuse(dirty + "; nothing is written to it before that check");
    }
    // Comes after both refusals, so that a hibernated or dirty volume is never mounted for
    // writing.
    if (!readOnly && !image->MountForWriting(&reason)) {
        return report.Refuse(reason);
    }
    HeldHive held;
    // Closes the fetched descriptors on every return below, a failed Fetch included. It is
    // declared after held and so destroyed before it, while the descriptors can still be read.
    const struct Closer {
        HeldHive* held;
        ~Closer() {
            for (const HeldFile* file : {&held->hive}) {
                if (file->fd >= 0) {
                    ::close(file->fd);
                }
            }
            for (const HeldFile& log : held->logs) {
                ::close(log.fd);
            }
        }
    } closer{&held};
    held.shown = command.images.front() + ":" + DiskImage::kHivePath;
    if (!image->Fetch(&held, &reason)) {
        return report.Refuse(reason);
    }
    HiveTarget target;
    target.shown = held.shown;
    target.held = &held;
    target.io = image->Io();
    target.checkHibernation = false;  // looked at on the volume itself
    report.Shown(target.shown);
    int status = RunOnTarget(command, target, report);
    image->Took(readOnly ? "run" : "save");
    if (!hibernated.empty()) {
        report.Warn(HibernatedWarning(hibernated));
    }
    if (readOnly && image->flaggedDirty()) {
        report.Warn(dirty + " (chkdsk may still change it)");
    }
    if (!image->lastFailure().empty()) {
        report.Progress("the volume's reader said: " + image->lastFailure());
    }
    // A failed close overrides even a successful run's status, so that exit 0 is not given for an
    // image that didn't close properly.
    if (!image->Close(&reason)) {
        status = report.Refuse(reason);
    }
    report.Detail("image: " + image->Timings());
    return status;
}

}  // namespace

int RunOnImage(const CommandLine& command, std::FILE* messages, std::FILE* out) {
    Report report(out, messages, command.images.front(), command.json,
                  command.dryRun || command.verbose || command.list);
    return report.Finish(RunOnImageWith(command, report));
}
