/*
 * Turns a list of disks into one chosen Windows volume, then copies that volume's hive files into
 * memory and mirrors later in-place writes onto it. Open connects the disks, probes their
 * partitions and keeps the reader of a single volume. Fetch fills the file numbers and sizes that
 * the functions made by Io look up, so it has to succeed before a save runs through them. A save
 * reaches the image only after MountForWriting, and Close ends the reader before it closes the
 * disks. Took marks the end of each phase along the way.
 */
#include "platform/image/disk_image.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "platform/hive/files/hibernation.h"
#include "platform/hive/format/errno_text.h"

namespace {

// The hive's path as libntfs-3g looks it up from the root, without regard to case.
constexpr char kHiveOnVolume[] = "Windows/System32/config/SYSTEM";
// Larger than these, no hive (of at most 2 GiB of bins) or log is held in memory.
constexpr std::uint64_t kLargestHive = (std::uint64_t{2} << 30) + 4096;
constexpr std::uint64_t kLargestLog = std::uint64_t{4} << 30;

std::string Joined(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& item : items) {
        joined += (joined.empty() ? "" : ", ") + item;
    }
    return joined;
}

// /dev/sdXN: disk X (a for the first), partition N; a disk that is one volume has no N.
std::string VolumeName(std::size_t disk, unsigned partition) {
    std::string name = "/dev/sd";
    name += static_cast<char>('a' + disk % 26);
    return partition == 0 ? name : name + std::to_string(partition);
}

}  // namespace

std::unique_ptr<DiskImage> DiskImage::Open(const std::vector<std::string>& disks,
                                           const std::string& root, bool readOnly,
                                           std::string* reason) {
    // The constructor is private, so std::make_unique can't be used here.
    std::unique_ptr<DiskImage> image(new DiskImage());
    // The same file given twice is one disk: connecting it twice would lock it against itself.
    std::vector<std::string> names;
    std::vector<std::pair<dev_t, ino_t>> seen;
    // Local files are compared by device and inode, so "a.img" and "./a.img" count as one disk.
    // URIs, and paths that stat can't reach, are compared as text. A path that doesn't exist stays
    // in the list and is left for Connect to report.
    for (const std::string& disk : disks) {
        struct stat status {};
        if (!NbdDisk::IsUri(disk) && ::stat(disk.c_str(), &status) == 0) {
            const std::pair<dev_t, ino_t> id{status.st_dev, status.st_ino};
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
                continue;
            }
            seen.push_back(id);
        } else if (std::find(names.begin(), names.end(), disk) != names.end()) {
            continue;
        }
        names.push_back(disk);
    }
    for (const std::string& name : names) {
        std::unique_ptr<NbdDisk> disk = NbdDisk::Connect(name, readOnly, reason);
        if (!disk) {
            if (names.size() > 1) {
                *reason = name + ": " + *reason;  // the lines name the first disk only
            }
            return nullptr;
        }
        // disks_ and names keep the same order and length, which is why names[d] below names the
        // disk at index d.
        image->disks_.push_back(std::move(disk));
    }
    image->Took("connect");

    // A candidate keeps its reader alive until the choice is made, so the chosen volume doesn't
    // have to be started and mounted a second time.
    struct Found {
        std::string name;
        std::unique_ptr<ConfinedVolume> reader;
        bool flaggedDirty;
    };
    std::vector<Found> found;
    // Why a disk or volume was passed over. The notes reach the caller only if no installation is
    // found at all.
    std::vector<std::string> notes;
    for (std::size_t d = 0; d < image->disks_.size(); ++d) {
        NbdDisk* disk = image->disks_[d].get();
        const PartitionScan scan = ScanPartitions(
            disk->size(), [disk](std::uint64_t offset, std::size_t count, unsigned char* out) {
                return disk->Read(offset, count, out);
            });
        if (!scan.problem.empty()) {
            notes.push_back(names.size() > 1 ? names[d] + ": " + scan.problem : scan.problem);
            continue;
        }
        for (const Partition& partition : scan.partitions) {
            const std::string volume = VolumeName(d, partition.number);
            unsigned char boot[512];
            // A partition shorter than a boot sector, or one whose first 512 bytes can't be read,
            // is passed over and the search goes on.
            if (partition.length < sizeof boot ||
                !disk->Read(partition.offset, sizeof boot, boot)) {
                continue;
            }
            const VolumeKind kind = KindOfVolume(boot);
            if (kind == VolumeKind::kBitLocker) {
                notes.push_back(volume + " is encrypted with BitLocker, which is not supported");
            }
            if (kind != VolumeKind::kNtfs) {
                continue;
            }
            std::string why;
            std::unique_ptr<ConfinedVolume> reader = ConfinedVolume::Start(disk, partition, &why);
            if (!reader) {
                *reason = why;
                return nullptr;
            }
            // The search mounts read-only whatever readOnly says; that argument only reaches
            // Connect. Writing needs the later MountForWriting.
            const ConfinedVolume::Mounted mounted = reader->Mount(true, &why);
            std::uint64_t size = 0;
            if (!mounted.done) {
                // Finding the hive file is what makes a volume a candidate. The number that this
                // Open returns is dropped, and Fetch opens the file again.
                notes.push_back(volume + " " + why);
            } else if (reader->Open(kHiveOnVolume, &size) >= 0) {
                found.push_back(Found{volume, std::move(reader), mounted.flaggedDirty});
                continue;
            }
            // Reached when the mount failed or the hive didn't open. An intact reader ends with
            // this iteration and the search goes on, but a broken one ends the whole Open, even if
            // an earlier volume was already found.
            if (reader->broken()) {
                // Its connection is in an unknown state: nothing more goes over it.
                *reason = volume + ": " + reader->lastFailure();
                return nullptr;
            }
        }
    }
    image->Took("find");
    std::vector<std::string> windows;
    for (const Found& each : found) {
        windows.push_back(each.name);
    }
    if (found.empty()) {
        *reason = "no Windows installation found on the image (no NTFS volume holds " +
                  std::string(kHivePath) + ")" + (notes.empty() ? "" : ": " + Joined(notes));
        return nullptr;
    }
    if (root.empty() && found.size() > 1) {
        *reason = "the image holds " + std::to_string(found.size()) +
                  " Windows installations; choose one with --root: " + Joined(windows);
        return nullptr;
    }
    // found isn't empty here, so end() can only mean that a given root matched nothing.
    const auto chosen = root.empty()
                            ? found.begin()
                            : std::find_if(found.begin(), found.end(),
                                           [&](const Found& each) { return each.name == root; });
    if (chosen == found.end()) {
        *reason = "--root " + root + " is no Windows installation on the image (it has " +
                  Joined(windows) + ")";
        return nullptr;
    }
    image->volume_ = chosen->name;
    image->flaggedDirty_ = chosen->flaggedDirty;
    // The reader has to be moved out before found is cleared, or the chosen volume's child would
    // end with the others.
    image->reader_ = std::move(chosen->reader);
    found.clear();  // the other volumes' readers end
    image->hibernated_ = image->reader_->HibernationSign(image->volume_);
    return image;
}

// Members are destroyed in reverse order of declaration: reader_ goes before disks_, so the child
// ends while the connection it uses still exists.
DiskImage::~DiskImage() = default;

void DiskImage::Took(const char* phase) {
    const auto now = std::chrono::steady_clock::now();
    // A phase lasts from the previous call, or from construction for the first one. Calls 9 ms and
    // 30 ms after construction record 9 and 21.
    timings_.emplace_back(phase, std::chrono::duration<double, std::milli>(now - since_).count());
    since_ = now;
}

std::string DiskImage::Timings() const {
    std::string line;
    for (const auto& [phase, milliseconds] : timings_) {
        char piece[64];
        std::snprintf(piece, sizeof piece, "%s%s %.0f ms", line.empty() ? "" : ", ", phase.c_str(),
                      milliseconds);
        line += piece;
    }
    return line;
}

bool DiskImage::MountForWriting(std::string* reason) {
    // Mount leaves its own message in *reason, and the text built below takes it in before
    // overwriting it.
    const ConfinedVolume::Mounted mounted = reader_->Mount(false, reason);
    if (!mounted.done) {
        *reason =
            mounted.refusal == MountRefusal::kHibernated
                ? HibernatedLine(hibernated_.empty() ? volume_ + " (libntfs-3g: " + *reason + ")"
                                                     : hibernated_)
                : volume_ + " can't be mounted for writing: " + *reason;
        return false;
    }
    writable_ = true;
    Took("mount");
    return true;
}

bool DiskImage::Fetch(HeldHive* held, std::string* reason) {
    // Copies one open file of the volume into a new memory file. On success the descriptor passes
    // to *out; on failure it is closed here and *out is left as it was.
    const auto hold = [&](const std::string& name, int file, std::uint64_t size,
                          std::uint64_t largest, HeldFile* out) {
        // Checked before anything is allocated, since the size comes from the image and the memory
        // file grows to it.
        if (size > largest) {
            *reason = std::string(kHivePath).substr(0, std::string(kHivePath).rfind('/') + 1) +
                      name + " is too large (" + std::to_string(size) + " bytes) to be what it is";
            return false;
        }
        const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
            !reader_->ReadInto(file, size, fd)) {
            // Saved first, because the string building and close below may change errno.
            const int error = errno;
            *reason = name + " can't be read from the image" +
                      (reader_->lastFailure().empty() ? " (" + ErrnoText(error) + ")"
                                                      : ": " + reader_->lastFailure());
            if (fd >= 0) {
                ::close(fd);
            }
            return false;
        }
        *out = HeldFile{name, fd};
        return true;
    };
    std::uint64_t size = 0;
    hiveFile_ = reader_->Open(kHiveOnVolume, &size);
    if (hiveFile_ < 0) {
        *reason = std::string(kHivePath) + " can't be opened on " + volume_ + ": " +
                  reader_->lastFailure();
        return false;
    }
    // Kept now, because size is reused for each log below.
    hiveSize_ = size;
    if (!hold("SYSTEM", hiveFile_, size, kLargestHive, &held->hive)) {
        return false;
    }
    for (const char* suffix : {".LOG1", ".LOG2"}) {
        const std::string name = std::string("SYSTEM") + suffix;
        const int file = reader_->Open(std::string(kHiveOnVolume) + suffix, &size);
        if (file < 0) {
            // A missing log is normal and is skipped; any other error fails the fetch, so a log
            // that exists but can't be opened is never ignored.
            if (errno == ENOENT) {
                continue;
            }
            *reason = name + " can't be opened on " + volume_ + ": " + reader_->lastFailure();
            return false;
        }
        HeldFile log;
        if (!hold(name, file, size, kLargestLog, &log)) {
            return false;
        }
        held->logs.push_back(log);
        // logFiles_ and logSizes_ grow together, as slot in Io uses one index for both.
        logFiles_.emplace_back(name, file);
        logSizes_.push_back(size);
    }
    Took("read");
    return true;
}

SaveIoLayer DiskImage::Io() {
    // The layer and the functions it makes hold this and the names pointer, so the DiskImage and
    // the SaveNames must outlive them. names->log is read at each call, so a change of log during
    // a save is followed.
    return [this](const SaveIo& local) {
        const SaveNames* names = local.names;
        // Each role names its file on the volume: the hive, and the log it is saved under.
        const auto slot = [this, names](SaveFile file, int* number) -> std::uint64_t* {
            if (file == SaveFile::kHive) {
                *number = hiveFile_;
                return &hiveSize_;
            }
            for (std::size_t i = 0; i < logFiles_.size(); ++i) {
                if (logFiles_[i].first == names->log) {
                    *number = logFiles_[i].second;
                    return &logSizes_[i];
                }
            }
            *number = -1;
            return nullptr;
        };
        // Keeps the reader's message for the caller and returns false with errno set, EIO if
        // nothing else was. errno is put back last because copying the message may change it.
        const auto failed = [this] {
            const int error = errno != 0 ? errno : EIO;
            lastFailure_ = reader_->lastFailure();
            errno = error;
            return false;
        };
        SaveIo io = local;
        io.inPlace.write = [=](SaveFile file, const unsigned char* data, std::size_t size,
                               std::uint64_t at) {
            int number = -1;
            std::uint64_t* known = slot(file, &number);
            // The memory copy is written first; if that fails, the volume isn't touched and errno
            // stays as the local write left it.
            if (!local.inPlace.write(file, data, size, at)) {
                return false;
            }
            if (known == nullptr || !reader_->Write(number, at, size, data)) {
                return failed();
            }
            *known = std::max(*known, at + size);
            return true;
        };
        io.inPlace.truncate = [=](SaveFile file, std::uint64_t size) {
            int number = -1;
            std::uint64_t* known = slot(file, &number);
            if (!local.inPlace.truncate(file, size)) {
                return false;
            }
            if (known == nullptr) {
                return failed();
            }
            // *known stays unchanged here because the file on the volume keeps its length. Cutting
            // a 65536-byte log to 1024 zeroes bytes 1024 to 1535; with a known size of 1200 only
            // 176 bytes are zeroed, so the write never extends the file. The hive, and a log that
            // isn't getting shorter, go on to Resize.
            if (file == SaveFile::kLog && size < *known) {
                static const unsigned char kZeros[512] = {};
                const std::size_t cleared =
                    static_cast<std::size_t>(std::min<std::uint64_t>(sizeof kZeros, *known - size));
                return reader_->Write(number, size, cleared, kZeros) ? true : failed();
            }
            if (!reader_->Resize(number, size)) {
                return failed();
            }
            *known = size;
            return true;
        };
        // Every flush: libntfs-3g's sync of the file, then a flush of the disk.
        const auto flush = [=](SaveFile file) {
            int number = -1;
            // Called only for the number, which stays negative if the role has no file on the
            // volume.
            slot(file, &number);
            return number >= 0 && reader_->Flush(number) ? true : failed();
        };
        // The volume is flushed only once the memory copy's flush has succeeded.
        io.inPlace.flush = [=](SaveFile file) { return local.inPlace.flush(file) && flush(file); };
        io.inPlace.dataFlush = [=](SaveFile file) {
            return local.inPlace.dataFlush(file) && flush(file);
        };
        // Only in-place saving works on an image. Each function set below fails with EOPNOTSUPP,
        // so a save that tries to create or replace files stops there.
        const auto never = [] {
            errno = EOPNOTSUPP;
            return false;
        };
        io.commit = [never](hive_h*, const char*) { return never() ? 0 : -1; };
        io.flushNewFile = never;
        io.replaceHive = never;
        io.flushDirectory = never;
        return io;
    };
}

bool DiskImage::Close(std::string* reason) {
    bool closed = true;
    if (reader_ != nullptr && reader_->broken()) {
        // A request cut short is never followed by another on its connection.
        *reason = "the volume's reader stopped in the middle of a request (" +
                  reader_->lastFailure() + "); the image may not hold all of the change";
        // The disks are dropped without calling their Close, and the reader goes first because its
        // child uses one of their connections.
        reader_.reset();
        disks_.clear();
        return false;
    }
    if (reader_ != nullptr) {
        // Only a volume mounted for writing is explicitly unmounted; a read-only one just has its
        // reader ended.
        if (writable_ && !reader_->Unmount(reason)) {
            closed = false;
        }
        reader_.reset();
    }
    for (const std::unique_ptr<NbdDisk>& disk : disks_) {
        std::string why;
        // Each disk is closed even after an earlier failure, but *reason keeps the first one.
        if (!disk->Close(&why) && closed) {
            *reason = why;
            closed = false;
        }
    }
    disks_.clear();
    Took("unmount");
    return closed;
}
