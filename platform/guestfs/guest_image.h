// A Windows installation on a disk image, reached through libguestfs without mounting anything
// on the host. libguestfs is loaded when an image is opened, not linked: the command works on
// hive files where libguestfs (and the qemu and kernel it brings) is not installed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/hive/files/hive_file.h"

// Whether libguestfs can be loaded here, for --version.
bool ImageSupportAvailable();

class GuestImage {
  public:
    // The installation that inspection finds on the disks (root picks one where there are
    // several), its volumes mounted, read-only for readOnly. Null, with one line saying why.
    static std::unique_ptr<GuestImage> Open(const std::vector<std::string>& disks,
                                            const std::string& root, bool readOnly,
                                            std::string* reason);
    ~GuestImage();
    GuestImage(const GuestImage&) = delete;
    GuestImage& operator=(const GuestImage&) = delete;

    // The SYSTEM hive's path in the guest, as its volume spells it.
    const std::string& hivePath() const { return hive_; }
    // Empty, or why the Windows on the image must not be changed now (hibernated, or shut down
    // with Fast Startup), naming the file that shows it.
    std::string Hibernated();
    // Empty, or why a volume that was to be written was mounted read-only.
    const std::string& readOnlyBecause() const { return readOnlyBecause_; }
    // The hive and those of its logs that are there, copied into directory (same names).
    bool Fetch(const std::string& directory, std::string* reason);
    // The writes and flushes of a save of the local copies in directory, each made on the
    // image too, in the same order: writes with pwrite, a log cut with truncate, each flush a
    // sync of the whole image; a whole-file save uploads its new file beside the hive, syncs,
    // renames it over the hive and syncs.
    SaveIoLayer Io(const std::string& directory);
    // What was done on the image that the user should hear of.
    const std::vector<std::string>& warnings() const { return warnings_; }
    // What libguestfs said of the last write or flush of a save that failed, or empty.
    const std::string& lastFailure() const { return lastFailure_; }
    // Ends the appliance; an error there means the image may not hold what was written.
    bool Shutdown(std::string* reason);

  private:
    GuestImage() = default;
    std::string Remote(const std::string& name) const;
    std::string Error() const;
    bool LogFileKeptForFastRestart();
    bool WriteRemote(const std::string& remote, const unsigned char* data, std::size_t size,
                     std::uint64_t at);

    void* g_ = nullptr;  // guestfs_h
    std::string root_;
    std::string systemVolume_;  // the device mounted at /
    std::string hive_;
    std::string hiveDirectory_;       // in the guest
    std::vector<std::string> names_;  // the hive's and its logs' names in hiveDirectory_
    std::string readOnlyBecause_;
    std::string lastFailure_;
    std::vector<std::string> warnings_;
    bool fastStartup_ = false;
};
