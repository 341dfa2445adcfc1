#include "cli/image_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/hive_job.h"
#include "cli/report.h"
#include "platform/guestfs/guest_image.h"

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

}  // namespace

int RunOnImage(const CommandLine& command, std::FILE* messages, std::FILE* out) {
    const std::string shown = command.images.front();
    Report report(out, messages, shown, command.json, command.dryRun || command.verbose);
    const bool readOnly = command.dryRun || command.list;
    std::string reason;
    const std::unique_ptr<GuestImage> image =
        GuestImage::Open(command.images, command.root, readOnly, &reason);
    if (!image) {
        return report.Refuse(reason);
    }
    if (!command.list) {
        reason = image->Hibernated();
        if (!reason.empty()) {
            return report.Refuse(reason);
        }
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
    target.shown = shown + ":" + image->hivePath();
    target.io = image->Io(scratch.path());
    target.checkHibernation = false;  // looked at on the image itself
    const int status = RunOnTarget(command, target, messages, out);
    // After the run's own report: what the image side has to add, as lines.
    Report closing(out, messages, shown, false, false);
    for (const std::string& warning : image->warnings()) {
        closing.Warn(warning);
    }
    if (!image->lastFailure().empty()) {
        closing.Say("libguestfs said: " + image->lastFailure());
    }
    if (!image->Shutdown(&reason)) {
        return closing.Refuse(reason);
    }
    return status;
}
