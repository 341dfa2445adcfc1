/*
 * Runs libntfs-3g on top of a VolumeBlocks and keeps the volume flagged dirty while its metadata
 * changes. The library reaches the blocks through g_operations, whose writes end in WriteMetadata,
 * which sets the flag before the first of them; file data that already has clusters goes straight
 * to the blocks instead. Mount comes first, then Open, whose indexes the file methods take;
 * Unmount closes the files and clears the flag last. The log messages and the device position are
 * globals, shared by the whole process.
 */
#include "platform/image/ntfs_volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// libntfs-3g's headers test these rather than include what they need.
#define HAVE_STDARG_H 1
#define HAVE_STDINT_H 1
#define HAVE_ERRNO_H 1
extern "C" {  // a C library whose headers don't say so
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}
// ...and define these as macros.
#undef min
#undef max

#include "platform/hive/files/hibernation.h"

// Owned through files_, but with no destructor: CloseAll must release both handles while the
// volume is still mounted.
struct NtfsVolume::File {
    ntfs_inode* inode = nullptr;
    ntfs_attr* data = nullptr;
    // libntfs-3g changed the file since its last flush. Its sync rewrites the MFT record
    // (the times in it) even when nothing else changed, so it is called only then.
    bool changed = false;
};

namespace {

// libntfs-3g's log handler is one for the process; its messages gather here for the line that
// reports a failure.
std::string g_messages;

// errno is saved on entry because formatting may change it; the perror level needs its text, and
// the library's caller may still look at it afterwards.
int KeepMessage(const char* /*function*/, const char* /*file*/, int /*line*/, u32 level,
                void* /*data*/, const char* format, va_list args) {
    const int error = errno;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '.')) {
        message.pop_back();
    }
    if (level == NTFS_LOG_LEVEL_PERROR) {
        message += std::string(": ") + std::strerror(error);
    }
    // The cap is tested before appending, so the last message may carry the text past 4096 bytes;
    // later ones are dropped until TakeMessages or Mount empties it.
    if (!message.empty() && g_messages.size() < 4096) {
        g_messages += (g_messages.empty() ? "" : "; ") + message;
    }
    errno = error;
    return 0;
}

// The pointer is the one Mount gives to ntfs_device_alloc, so the NtfsVolume must stay at its
// address for as long as the device exists.
NtfsVolume* Owner(struct ntfs_device* dev) {
    return static_cast<NtfsVolume*>(dev->d_private);
}

// The device operations: the blocks of the volume, with a position for read and write.
struct Position {
    s64 at = 0;
};
Position g_position;  // one volume per process

// Nothing is opened here: the blocks are ready before Mount is called. Only the library's state
// bits and the position are set.
int DeviceOpen(struct ntfs_device* dev, int flags) {
    NDevSetOpen(dev);
    if ((flags & O_ACCMODE) == O_RDONLY) {
        NDevSetReadOnly(dev);
    }
    g_position.at = 0;
    return 0;
}

// The library's bit macros clear a bit by a negated int.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
void ClearOpen(struct ntfs_device* dev) {
    NDevClearOpen(dev);
}
void ClearDirty(struct ntfs_device* dev) {
    NDevClearDirty(dev);
}
#pragma GCC diagnostic pop

// The blocks stay usable after this, as they must: Unmount still flushes them and rewrites the
// dirty flag once the library has closed its device.
int DeviceClose(struct ntfs_device* dev) {
    ClearOpen(dev);
    return 0;
}

// Shortens a read at the volume's end, as a block device does: with a size of 1000, 512 bytes at
// 800 return 200, and a read at 1000 or later returns 0.
s64 DevicePread(struct ntfs_device* dev, void* buffer, s64 count, s64 offset) {
    VolumeBlocks* blocks = Owner(dev)->blocks();
    const auto size = static_cast<s64>(blocks->size());
    if (offset < 0 || count < 0) {
        errno = EINVAL;
        return -1;
    }
    const s64 wanted = offset >= size ? 0 : std::min(count, size - offset);
    if (wanted > 0 &&
        !blocks->Read(static_cast<std::uint64_t>(offset), static_cast<std::size_t>(wanted),
                      static_cast<unsigned char*>(buffer))) {
        return -1;
    }
    return wanted;
}

// Unlike a read, a write that would cross the end is refused whole. Testing offset against size
// first keeps size - offset from going negative.
s64 DevicePwrite(struct ntfs_device* dev, const void* buffer, s64 count, s64 offset) {
    const auto size = static_cast<s64>(Owner(dev)->blocks()->size());
    if (offset < 0 || count < 0 || offset > size || count > size - offset) {
        errno = ENOSPC;
        return -1;
    }
    if (count > 0 && !Owner(dev)->WriteMetadata(static_cast<std::uint64_t>(offset),
                                                static_cast<std::size_t>(count),
                                                static_cast<const unsigned char*>(buffer))) {
        return -1;
    }
    NDevSetDirty(dev);
    return count;
}

// A position past the end is accepted; a read there returns 0 and a write fails with ENOSPC. An
// unknown whence gets size as its base but is rejected before the position changes.
s64 DeviceSeek(struct ntfs_device* dev, s64 offset, int whence) {
    const auto size = static_cast<s64>(Owner(dev)->blocks()->size());
    const s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? g_position.at : size;
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    g_position.at = base + offset;
    return g_position.at;
}

s64 DeviceRead(struct ntfs_device* dev, void* buffer, s64 count) {
    const s64 got = DevicePread(dev, buffer, count, g_position.at);
    if (got > 0) {
        g_position.at += got;
    }
    return got;
}

s64 DeviceWrite(struct ntfs_device* dev, const void* buffer, s64 count) {
    const s64 put = DevicePwrite(dev, buffer, count, g_position.at);
    if (put > 0) {
        g_position.at += put;
    }
    return put;
}

// The dirty bit here is the library's mark on the device, not the volume's flag on disk. It stays
// set when the flush fails.
int DeviceSync(struct ntfs_device* dev) {
    if (!Owner(dev)->blocks()->Flush()) {
        return -1;
    }
    ClearDirty(dev);
    return 0;
}

int DeviceStat(struct ntfs_device* dev, struct stat* status) {
    std::memset(status, 0, sizeof *status);
    status->st_mode = S_IFBLK;
    status->st_size = static_cast<off_t>(Owner(dev)->blocks()->size());
    return 0;
}

// Both block-size requests answer 512, whatever block size the storage underneath has. ENOTTY is
// the usual answer to an ioctl a device doesn't know.
int DeviceIoctl(struct ntfs_device* dev, unsigned long request, void* argument) {
    if (request == BLKGETSIZE64) {
        *static_cast<std::uint64_t*>(argument) = Owner(dev)->blocks()->size();
        return 0;
    }
    if (request == BLKSSZGET || request == BLKBSZGET) {
        *static_cast<int*>(argument) = static_cast<int>(ntfs_layout::kSector);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

// Filled by position, so the order must match the library's struct: two swapped entries of the
// same type, such as read and another with its signature, would still compile.
struct ntfs_device_operations g_operations = {
    DeviceOpen,  DeviceClose,  DeviceSeek, DeviceRead, DeviceWrite,
    DevicePread, DevicePwrite, DeviceSync, DeviceStat, DeviceIoctl,
};

ntfs_volume* Volume(void* v) {
    return static_cast<ntfs_volume*>(v);
}

// The first bytes of a file's data, and its size; false when it is not there.
bool ReadStart(ntfs_inode* inode, unsigned char* out, std::size_t count, std::size_t* got,
               std::uint64_t* size) {
    // A null inode is accepted so that a lookup can be passed in directly. Any other inode is
    // closed here, whether the read succeeds or not, so the caller must not use it again.
    if (inode == nullptr) {
        return false;
    }
    ntfs_attr* data = ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0);
    bool read = false;
    if (data != nullptr) {
        *size = static_cast<std::uint64_t>(data->data_size);
        const s64 n = ntfs_attr_pread(data, 0, static_cast<s64>(count), out);
        read = n >= 0;
        *got = read ? static_cast<std::size_t>(n) : 0;
        ntfs_attr_close(data);
    }
    ntfs_inode_close(inode);
    return read;
}

}  // namespace

// On failure returns null with reason and refusal set. The volume's volume_ stays null until the
// library has mounted it, so the destructor does not unmount on the early returns.
std::unique_ptr<NtfsVolume> NtfsVolume::Mount(VolumeBlocks* blocks, bool readOnly,
                                              std::string* reason, MountRefusal* refusal) {
    *refusal = MountRefusal::kOther;
    ntfs_log_set_handler(KeepMessage);
    ntfs_log_clear_levels(UINT32_MAX);
    ntfs_log_set_levels(NTFS_LOG_LEVEL_WARNING | NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR |
                        NTFS_LOG_LEVEL_CRITICAL);
    g_messages.clear();
    std::unique_ptr<NtfsVolume> volume(new NtfsVolume());
    volume->blocks_ = blocks;
    volume->readOnly_ = readOnly;

    // The dirty flag, read by hand: it is what a write sets and clears.
    unsigned char boot[ntfs_layout::kSector];
    std::string problem = blocks->Read(0, sizeof boot, boot)
                              ? ntfs_layout::ReadGeometry(boot, blocks->size(), &volume->geometry_)
                              : "its boot sector can't be read";
    std::vector<unsigned char> record(volume->geometry_.recordSize);
    ntfs_layout::FlagBytes flags;
    // Record 3 starts three records into the MFT: 3072 bytes in when records are 1024 bytes.
    if (problem.empty()) {
        const std::uint64_t at =
            volume->geometry_.mftOffset + ntfs_layout::kVolumeRecord * record.size();
        problem = blocks->Read(at, record.size(), record.data())
                      ? ntfs_layout::FindVolumeFlags(record.data(), record.size(), &flags)
                      : "$Volume's MFT record can't be read";
    }
    if (!problem.empty()) {
        *reason = "not a usable NTFS volume: " + problem;
        return nullptr;
    }
    // Remembers a flag that was set before this mount. WriteMetadata then leaves it alone and
    // Unmount doesn't clear it, so the check it asks Windows for still takes place.
    volume->flaggedDirty_ = (flags.flags & ntfs_layout::kVolumeDirty) != 0;

    struct ntfs_device* device = ntfs_device_alloc("adaptervalue", 0, &g_operations, volume.get());
    if (device == nullptr) {
        *reason = "libntfs-3g can't start";
        return nullptr;
    }
    // Never NTFS_MNT_IGNORE_HIBERFILE nor NTFS_MNT_RECOVER: both write to a volume Windows
    // still holds.
    ntfs_volume* mounted = ntfs_device_mount(device, readOnly ? NTFS_MNT_RDONLY : NTFS_MNT_NONE);
    if (mounted == nullptr) {
        // Saved before the device is freed, since that may change errno. EPERM is how libntfs-3g
        // reports a hibernated volume, and it selects the refusal.
        const int error = errno;
        ntfs_device_free(device);
        *refusal = error == EPERM ? MountRefusal::kHibernated : MountRefusal::kOther;
        const std::string said = volume->TakeMessages();
        *reason =
            "can't be mounted (" + (said.empty() ? std::string(std::strerror(error)) : said) + ")";
        return nullptr;
    }
    volume->device_ = device;
    volume->volume_ = mounted;
    ntfs_set_ignore_case(mounted);  // Windows' own names match without regard to case
    *refusal = MountRefusal::kNone;
    return volume;
}

// A fallback that drops the outcome. A caller that must know whether the volume was left clean
// calls Unmount itself, which nulls volume_ and so makes this do nothing.
NtfsVolume::~NtfsVolume() {
    if (volume_ != nullptr) {
        std::string ignored;
        Unmount(&ignored);
    }
}

std::string NtfsVolume::TakeMessages() {
    std::string taken;
    taken.swap(g_messages);
    return taken;
}

// Needs a mounted volume. Returns the first sign found as a phrase for a message, or an empty
// string; a file that can't be opened or read counts as no sign.
std::string NtfsVolume::HibernationSign(const std::string& volumeName) {
    ntfs_volume* vol = Volume(volume_);
    unsigned char start[32] = {};
    std::size_t got = 0;
    std::uint64_t size = 0;
    if (ReadStart(ntfs_pathname_to_inode(vol, nullptr, "hiberfil.sys"), start, 4, &got, &size) &&
        HiberfilShowsHibernation(start, got, size)) {
        return size < 4096 ? "/hiberfil.sys is shorter than 4096 bytes"
                           : "/hiberfil.sys begins with " +
                                 std::string(reinterpret_cast<const char*>(start), got);
    }
    // $LogFile's restart page of version 2.0: its metadata kept for a fast restart.
    if (ReadStart(ntfs_inode_open(vol, FILE_LogFile), start, sizeof start, &got, &size) &&
        got == sizeof start && std::memcmp(start, "RSTR", 4) == 0 && start[26] == 0 &&
        start[27] == 0 && start[28] == 2 && start[29] == 0) {
        return "the $LogFile of " + volumeName + " is of version 2.0, kept for a fast restart";
    }
    return {};
}

// Returns an index into files_, or -1 with errno set. Indexes stay valid until CloseAll, because
// entries are only appended before that.
int NtfsVolume::Open(const std::string& path, std::uint64_t* size) {
    auto file = std::make_unique<File>();
    file->inode = ntfs_pathname_to_inode(Volume(volume_), nullptr, path.c_str());
    if (file->inode == nullptr) {
        return -1;
    }
    file->data = ntfs_attr_open(file->inode, AT_DATA, AT_UNNAMED, 0);
    if (file->data == nullptr) {
        const int error = errno;
        ntfs_inode_close(file->inode);
        errno = error;
        return -1;
    }
    *size = static_cast<std::uint64_t>(file->data->data_size);
    files_.push_back(std::move(file));
    return static_cast<int>(files_.size() - 1);
}

// All or nothing: a read that reaches past the file's end comes back short from the library and is
// turned into EIO. An index Open didn't return makes at() throw.
bool NtfsVolume::Read(int file, std::uint64_t offset, std::size_t count, unsigned char* out) {
    ntfs_attr* data = files_.at(static_cast<std::size_t>(file))->data;
    const s64 got = ntfs_attr_pread(data, static_cast<s64>(offset), static_cast<s64>(count), out);
    if (got != static_cast<s64>(count)) {
        if (got >= 0) {
            errno = EIO;
        }
        return false;
    }
    return true;
}

// Translates a range of the file into (volume offset, length) pieces. True only when the whole
// range can be overwritten in place; after false, pieces may hold a partial list and must be
// ignored.
bool NtfsVolume::DataClusters(const File& file, std::uint64_t offset, std::size_t count,
                              std::vector<std::pair<std::uint64_t, std::size_t>>* pieces) {
    ntfs_attr* data = file.data;
    // Resident data lies inside the MFT record, and compressed or encrypted clusters don't hold
    // the file's plain bytes, so none of these can be written directly.
    const bool plain = NAttrNonResident(data) &&
                       (data->data_flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED)) == 0;
    // Past initialized_size NTFS reads zeros whatever the clusters hold, so a write there must
    // also move that size, which is metadata and the library's work.
    if (!plain || offset > static_cast<std::uint64_t>(data->initialized_size) ||
        count > static_cast<std::uint64_t>(data->initialized_size) - offset ||
        ntfs_attr_map_whole_runlist(data) != 0) {
        return false;
    }
    const std::uint64_t cluster = geometry_.clusterSize;
    for (std::uint64_t at = offset; at < offset + count;) {
        const auto vcn = static_cast<s64>(at / cluster);
        const runlist_element* run = data->rl;
        while (run != nullptr && run->length > 0 &&
               !(vcn >= run->vcn && vcn < run->vcn + run->length)) {
            ++run;
        }
        if (run == nullptr || run->length <= 0 || run->lcn < 0) {
            return false;  // a hole, or a run not there: a write there allocates
        }
        // With 4096-byte clusters and a run of 8 clusters from vcn 0 at lcn 100, offset 5000 is in
        // vcn 1 and lands at 101 * 4096 + 904 = 414600. A 40000-byte range is cut at the run's
        // end, 32768, so this piece has 27768 bytes and the next run takes the other 12232.
        const std::uint64_t where =
            static_cast<std::uint64_t>(run->lcn + (vcn - run->vcn)) * cluster + at % cluster;
        const std::uint64_t runEnd = static_cast<std::uint64_t>(run->vcn + run->length) * cluster;
        const std::size_t piece = static_cast<std::size_t>(std::min(offset + count, runEnd) - at);
        if (where > blocks_->size() || piece > blocks_->size() - where) {
            return false;
        }
        pieces->emplace_back(where, piece);
        at += piece;
    }
    return true;
}

bool NtfsVolume::Write(int file, std::uint64_t offset, std::size_t count,
                       const unsigned char* data) {
    File& open = *files_.at(static_cast<std::size_t>(file));
    std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
    // The direct path changes no metadata, so it neither marks the file changed nor sets the
    // volume's dirty flag. A failure midway leaves the earlier pieces written.
    if (DataClusters(open, offset, count, &pieces)) {
        std::size_t done = 0;
        for (const auto& [where, piece] : pieces) {
            if (!blocks_->Write(where, piece, data + done)) {
                return false;
            }
            done += piece;
        }
        return true;
    }
    // Set before the call, so that even a write that fails partway has its metadata synced by the
    // next Flush.
    open.changed = true;
    const s64 put =
        ntfs_attr_pwrite(open.data, static_cast<s64>(offset), static_cast<s64>(count), data);
    if (put != static_cast<s64>(count)) {
        if (put >= 0) {
            errno = EIO;
        }
        return false;
    }
    return true;
}

bool NtfsVolume::Resize(int file, std::uint64_t size) {
    File& open = *files_.at(static_cast<std::size_t>(file));
    // An unchanged size returns before the library is called, which avoids a metadata write and
    // with it the dirty flag.
    if (static_cast<std::uint64_t>(open.data->data_size) == size) {
        return true;
    }
    open.changed = true;
    return ntfs_attr_truncate(open.data, static_cast<s64>(size)) == 0;
}

// The library's sync comes first, since it writes through the device, and the blocks' flush then
// covers those writes too. If the sync fails, changed stays true and the next call tries again.
bool NtfsVolume::Flush(int file) {
    File& open = *files_.at(static_cast<std::size_t>(file));
    if (open.changed && ntfs_inode_sync(open.inode) != 0) {
        return false;
    }
    open.changed = false;
    return blocks_->Flush();
}

// The path of each library write, by way of DevicePwrite. The flag must be durable before the
// first metadata change, so that a crash at any later point finds the volume marked. Once it is
// set, or was set before the mount, writes pass straight through.
bool NtfsVolume::WriteMetadata(std::uint64_t offset, std::size_t count, const unsigned char* data) {
    if (readOnly_) {
        errno = EROFS;
        return false;
    }
    if (!dirtyFlagSet_ && !flaggedDirty_) {
        if (!SetDirtyFlag(true)) {
            return false;
        }
        // Set only after success, so a failed attempt is repeated at the next write. SetDirtyFlag
        // writes to the blocks directly and so doesn't come back through here.
        dirtyFlagSet_ = true;
    }
    return blocks_->Write(offset, count, data);
}

// Patches both copies of record 3 on the raw blocks, behind the library. Each copy is read afresh,
// because its sequence number and flag offsets may differ from the other's.
bool NtfsVolume::SetDirtyFlag(bool dirty) {
    const std::uint64_t record = geometry_.recordSize;
    const std::uint64_t inMft = geometry_.mftOffset + ntfs_layout::kVolumeRecord * record;
    const std::uint64_t inMirror = geometry_.mirrorOffset + ntfs_layout::kVolumeRecord * record;
    // Set in $MFT first, cleared there last: whenever the two copies differ, the one that
    // counts says dirty. Each sector is flushed before the other is written.
    const std::uint64_t order[2] = {dirty ? inMft : inMirror, dirty ? inMirror : inMft};
    std::vector<unsigned char> bytes(record);
    for (const std::uint64_t at : order) {
        ntfs_layout::FlagBytes flags;
        if (!blocks_->Read(at, bytes.size(), bytes.data())) {
            return false;
        }
        const std::string problem =
            ntfs_layout::FindVolumeFlags(bytes.data(), bytes.size(), &flags);
        const long sector = ntfs_layout::SectorOfFlags(flags);
        if (!problem.empty() || sector < 0) {
            g_messages += (g_messages.empty() ? "" : "; ") +
                          (problem.empty() ? "the volume's flags span two sectors" : problem);
            errno = EIO;
            return false;
        }
        // Only the dirty bit changes: 0x0081 becomes 0x0080 when cleared, and 0x0080 becomes
        // 0x0081 when set.
        const auto value =
            static_cast<std::uint16_t>(dirty ? flags.flags | ntfs_layout::kVolumeDirty
                                             : flags.flags & ~ntfs_layout::kVolumeDirty);
        bytes[flags.at[0]] = static_cast<unsigned char>(value & 0xFF);
        bytes[flags.at[1]] = static_cast<unsigned char>(value >> 8);
        const std::size_t first = static_cast<std::size_t>(sector) * ntfs_layout::kSector;
        // Only the 512 bytes holding the flags are written. They keep the sequence number they
        // were read with, so they still match the record's other sectors.
        if (!blocks_->Write(at + first, ntfs_layout::kSector, bytes.data() + first) ||
            !blocks_->Flush()) {
            return false;
        }
    }
    return true;
}

// Each attribute is closed before the inode it was opened on. Indexes from Open are invalid
// afterwards.
void NtfsVolume::CloseAll() {
    for (const std::unique_ptr<File>& file : files_) {
        ntfs_attr_close(file->data);
        ntfs_inode_close(file->inode);
    }
    files_.clear();
}

bool NtfsVolume::Unmount(std::string* reason) {
    CloseAll();
    ntfs_volume* vol = Volume(volume_);
    // Cleared before the outcome is known, so that the destructor can't unmount a second time
    // after a failure.
    volume_ = nullptr;
    // ntfs_umount frees the device too.
    if (ntfs_umount(vol, FALSE) != 0) {
        const int error = errno;
        std::string messages = TakeMessages();
        *reason = "its volume can't be unmounted cleanly (" +
                  (messages.empty() ? std::string(std::strerror(error)) : messages) + ")";
        if (dirtyFlagSet_) {
            *reason += "; it stays flagged dirty, so Windows checks it at its next boot";
        }
        return false;
    }
    if (dirtyFlagSet_) {
        // The first flush makes the library's last metadata durable before the flag says clean; in
        // the other order, a power cut could leave a volume marked clean with changes lost.
        if (!blocks_->Flush() || !SetDirtyFlag(false)) {
            *reason = "the volume stays flagged dirty, so Windows checks it at its next boot (" +
                      std::string(std::strerror(errno)) + ")";
            return false;
        }
        dirtyFlagSet_ = false;
    }
    return true;
}
