// An NTFS volume read and written through libntfs-3g, over blocks this process supplies (its
// own device operations): every call into the library is in ntfs_volume.cpp. The library's
// soname is 89 (Debian 12); its structures are used only where their layout is fixed.
//
// Safe at a power cut: writes that fall inside the existing clusters of a file's data are
// made to those clusters directly and touch no NTFS metadata. Before the first write that
// libntfs-3g itself makes (an MFT record, an index, a bitmap), the volume is flagged dirty and
// that flag flushed, so that Windows checks the volume at its next boot if the cut tore one;
// the flag is cleared after the last flush.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/ntfs_layout.h"

// The blocks under a volume, at byte offsets within it. false, with errno, for a failure.
class VolumeBlocks {
  public:
    virtual ~VolumeBlocks() = default;
    virtual std::uint64_t size() const = 0;
    virtual bool Read(std::uint64_t offset, std::size_t count, unsigned char* out) = 0;
    virtual bool Write(std::uint64_t offset, std::size_t count, const unsigned char* data) = 0;
    virtual bool Flush() = 0;
};

// Why a mount was refused, where the user's line needs to know.
enum class MountRefusal { kNone, kHibernated, kOther };

class NtfsVolume {
  public:
    // Null, with one line saying why. A volume that Windows left hibernated or kept for a fast
    // restart is refused for writing (ntfs-3g's own check) with refusal kHibernated.
    static std::unique_ptr<NtfsVolume> Mount(VolumeBlocks* blocks, bool readOnly,
                                             std::string* reason, MountRefusal* refusal);
    ~NtfsVolume();
    NtfsVolume(const NtfsVolume&) = delete;
    NtfsVolume& operator=(const NtfsVolume&) = delete;

    // The volume's dirty flag as it was when mounted: Windows checks such a volume first.
    bool flaggedDirty() const { return flaggedDirty_; }
    // Empty, or what shows that its Windows is hibernated or was shut down with Fast Startup
    // ("/hiberfil.sys begins with HIBR"); volumeName names the volume in the line.
    std::string HibernationSign(const std::string& volumeName);

    // A file by its path from the volume's root, without regard to case: its number for the
    // calls below, or -1 with errno (ENOENT: not there).
    int Open(const std::string& path, std::uint64_t* size);
    bool Read(int file, std::uint64_t offset, std::size_t count, unsigned char* out);
    bool Write(int file, std::uint64_t offset, std::size_t count, const unsigned char* data);
    bool Resize(int file, std::uint64_t size);
    // What the file's writes changed in its MFT record written, then the blocks flushed.
    bool Flush(int file);
    // Every file closed, the volume unmounted and flushed, and the dirty flag that a write set
    // cleared. False, with the reason, when any of it failed.
    bool Unmount(std::string* reason);
    // libntfs-3g's messages since the last call, in one line.
    std::string TakeMessages();

    // For the device operations: a write that libntfs-3g makes.
    bool WriteMetadata(std::uint64_t offset, std::size_t count, const unsigned char* data);
    VolumeBlocks* blocks() const { return blocks_; }

  private:
    NtfsVolume() = default;
    struct File;
    bool DataClusters(const File& file, std::uint64_t offset, std::size_t count,
                      std::vector<std::pair<std::uint64_t, std::size_t>>* pieces);
    bool SetDirtyFlag(bool dirty);
    void CloseAll();

    VolumeBlocks* blocks_ = nullptr;
    void* device_ = nullptr;  // struct ntfs_device
    void* volume_ = nullptr;  // ntfs_volume
    bool readOnly_ = true;
    ntfs_layout::Geometry geometry_;
    bool flaggedDirty_ = false;
    bool dirtyFlagSet_ = false;  // by this run, to be cleared at the end
    std::vector<std::unique_ptr<File>> files_;
};
