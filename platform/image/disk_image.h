// A Windows installation on a disk image, reached without a virtual machine, a mount or root:
// each disk served over NBD (a local image by a qemu-nbd that libnbd starts, or an NBD URI),
// its partition table read here, and each NTFS volume parsed by libntfs-3g in a confined
// child process (confined_volume.h). The installation is the volume that holds
// Windows/System32/config/SYSTEM; its hive and logs are read into memory once, and a save's
// writes, by role, are made to those files on the volume.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/hive/files/hive_file.h"
#include "platform/image/confined_volume.h"
#include "platform/image/nbd_disk.h"

class DiskImage {
  public:
    // The installation on the disks (root, as /dev/sdXN, picks one where there are several),
    // its volume mounted read-only. Null, with one line saying why.
    static std::unique_ptr<DiskImage> Open(const std::vector<std::string>& disks,
                                           const std::string& root, bool readOnly,
                                           std::string* reason);
    ~DiskImage();
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    // The volume, as /dev/sdXN names it, and the hive's path on it.
    const std::string& volumeName() const { return volume_; }
    static constexpr char kHivePath[] = "/Windows/System32/config/SYSTEM";
    // Empty, or why the Windows there must not be changed now (hibernated, or shut down with
    // Fast Startup), naming what shows it.
    const std::string& hibernated() const { return hibernated_; }
    // The volume's dirty flag was set before this run: Windows checks it at its next boot.
    bool flaggedDirty() const { return flaggedDirty_; }
    // The volume mounted again for writing. False, with the reason.
    bool MountForWriting(std::string* reason);
    // The hive and those of its logs that are there, read into memory.
    bool Fetch(HeldHive* held, std::string* reason);
    // A save's writes, by role, made on the volume's files after the ones in memory. A log
    // that a save cuts shorter keeps its size on the volume: the sector after its new end is
    // zeroed instead, so that no entry starts there, which any reader takes as the log's end
    // and which changes no NTFS metadata.
    SaveIoLayer Io();
    // What the volume's reader said of the last write or flush that failed, or empty.
    const std::string& lastFailure() const { return lastFailure_; }
    // The volume unmounted (its dirty flag cleared where a write set it), each disk flushed
    // and disconnected. False, with the reason: the image may not hold what was written.
    bool Close(std::string* reason);
    // How long each phase took, for --verbose: "connect 9 ms, find 21 ms, ...".
    std::string Timings() const;
    // The end of a phase of the caller's (the save).
    void Took(const char* phase);

  private:
    DiskImage() = default;

    std::vector<std::unique_ptr<NbdDisk>> disks_;
    std::unique_ptr<ConfinedVolume> reader_;
    std::string volume_;
    std::string hibernated_;
    bool flaggedDirty_ = false;
    bool writable_ = false;
    int hiveFile_ = -1;
    std::vector<std::pair<std::string, int>> logFiles_;  // names and numbers in the reader
    std::uint64_t hiveSize_ = 0;
    std::vector<std::uint64_t> logSizes_;
    std::string lastFailure_;
    std::vector<std::pair<std::string, double>> timings_;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};
