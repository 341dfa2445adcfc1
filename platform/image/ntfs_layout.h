// The few NTFS structures read and written here by hand, bytes in and bytes out: the boot
// sector's geometry, and the volume's flags in the $Volume record. libntfs-3g rewrites a whole
// MFT record with a new update sequence number, so a power cut between its two sectors leaves
// a record no reader takes; the dirty flag is instead set and cleared by rewriting only the
// sector that holds it, with the record's own sequence number, which a cut can't tear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ntfs_layout {

constexpr std::size_t kSector = 512;        // the stride of NTFS's multi-sector protection
constexpr std::uint16_t kVolumeDirty = 1;   // VOLUME_IS_DIRTY
constexpr std::uint32_t kVolumeRecord = 3;  // $Volume's MFT record

struct Geometry {
    std::uint32_t clusterSize = 0;
    std::uint32_t recordSize = 0;    // of an MFT record
    std::uint64_t mftOffset = 0;     // of $MFT's first cluster, in the volume
    std::uint64_t mirrorOffset = 0;  // of $MFTMirr's
};

// From a boot sector (512 bytes) of a volume of volumeSize bytes; empty, or why it can't be.
std::string ReadGeometry(const unsigned char* bootSector, std::uint64_t volumeSize,
                         Geometry* geometry);

// Where $Volume's flags are stored in its raw MFT record (as on disk, with the sequence numbers
// at each sector's end): the two bytes' offsets, and the flags. Empty, or why the record is
// not one to write.
struct FlagBytes {
    std::size_t at[2] = {};
    std::uint16_t flags = 0;
};
std::string FindVolumeFlags(const unsigned char* record, std::size_t size, FlagBytes* found);

// The one sector of the record that holds the flags' bytes, or -1 when they span two (no safe
// write then).
long SectorOfFlags(const FlagBytes& found);

}  // namespace ntfs_layout
