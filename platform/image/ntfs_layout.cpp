/*
 * Turns raw boot-sector and MFT-record bytes into checked sizes and offsets, doing no I/O itself.
 * ReadGeometry comes first: its results tell the caller where to fetch record 3, which
 * FindVolumeFlags then searches, in its on-disk form, for the two flag bytes. SectorOfFlags turns
 * those into the sector to rewrite. An output may be partly filled when the returned string is not
 * empty.
 */
#include "platform/image/ntfs_layout.h"

#include <cstring>

#include "platform/hive/format/base_block.h"

namespace ntfs_layout {

namespace {

using base_block::Get32;
using base_block::Get64;

std::uint16_t Get16(const unsigned char* bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

constexpr std::uint32_t kVolumeInformation = 0x70;
constexpr std::uint32_t kEndOfAttributes = 0xFFFFFFFF;

}  // namespace

std::string ReadGeometry(const unsigned char* boot, std::uint64_t volumeSize, Geometry* geometry) {
    const std::uint32_t sectorSize = Get16(boot, 0x0B);
    const unsigned perCluster = boot[0x0D];
    // Above 0x80 the count is a power of two, given negated.
    const std::uint64_t sectors = perCluster <= 0x80   ? perCluster
                                  : perCluster >= 0xF4 ? std::uint64_t{1} << (256 - perCluster)
                                                       : 0;
    // The byte 0xF6 (246) means 1 << 10 = 1024 sectors, so 512 KiB with 512-byte sectors; 0xF4
    // gives exactly the 2 MiB limit. Bytes between 0x80 and 0xF4 became 0 above and fail here.
    if (sectorSize < 256 || sectorSize > 4096 || (sectorSize & (sectorSize - 1)) != 0 ||
        sectors == 0 || (sectors & (sectors - 1)) != 0 || sectorSize * sectors > (1u << 21)) {
        return "its boot sector gives no valid cluster size";
    }
    geometry->clusterSize = static_cast<std::uint32_t>(std::uint64_t{sectorSize} * sectors);
    // Signed: a positive byte counts clusters, a negative one is a power of two, so 0xF6 is -10
    // and means 1024 bytes.
    const auto perRecord = static_cast<signed char>(boot[0x40]);
    const std::uint64_t record =
        perRecord > 0 ? std::uint64_t{geometry->clusterSize} * static_cast<std::uint64_t>(perRecord)
        : perRecord >= -31 && perRecord < 0 ? std::uint64_t{1} << static_cast<unsigned>(-perRecord)
                                            : 0;
    if (record < 1024 || record > 65536 || (record & (record - 1)) != 0) {
        return "its boot sector gives no valid MFT record size";
    }
    geometry->recordSize = static_cast<std::uint32_t>(record);
    const std::uint64_t clusters = volumeSize / geometry->clusterSize;
    const std::uint64_t mft = Get64(boot, 0x30);
    const std::uint64_t mirror = Get64(boot, 0x38);
    // $Volume's record lies in each of the two, within the volume.
    const std::uint64_t reach = (kVolumeRecord + 1) * record;
    // The cluster numbers are compared first, so the products can't overflow. With 1024-byte
    // records reach is 4096: records 0 to 3 must fit.
    if (mft >= clusters || mirror >= clusters || mft * geometry->clusterSize + reach > volumeSize ||
        mirror * geometry->clusterSize + reach > volumeSize) {
        return "its boot sector puts the MFT past the volume's end";
    }
    geometry->mftOffset = mft * geometry->clusterSize;
    geometry->mirrorOffset = mirror * geometry->clusterSize;
    return {};
}

std::string FindVolumeFlags(const unsigned char* record, std::size_t size, FlagBytes* found) {
    if (size < kSector || size % kSector != 0 || std::memcmp(record, "FILE", 4) != 0) {
        return "$Volume's MFT record is not one";
    }
    const std::size_t usaAt = Get16(record, 4);
    const std::size_t usaCount = Get16(record, 6);
    if (usaCount != size / kSector + 1 || usaAt < 0x2A || usaAt + 2 * usaCount > kSector) {
        return "$Volume's MFT record has a malformed update sequence";
    }
    // Each sector ends in the sequence number; its own last two bytes are kept in the array.
    const std::uint16_t sequence = Get16(record, usaAt);
    for (std::size_t i = 1; i < usaCount; ++i) {
        if (Get16(record, i * kSector - 2) != sequence) {
            return "$Volume's MFT record is torn (its sectors' sequence numbers differ)";
        }
    }
    // Maps an offset in the restored record to where that byte lies on disk. With the array at 48,
    // offset 510 maps to 50, 511 to 51 and 1022 to 52; offsets before a sector's last two bytes
    // map to themselves.
    const auto stored = [&](std::size_t at) {
        return at % kSector >= kSector - 2
                   ? usaAt + 2 * (at / kSector + 1) + at % kSector - (kSector - 2)
                   : at;
    };
    const std::size_t used = Get32(record, 0x18);
    if ((Get16(record, 0x16) & 1) == 0 || used > size || Get32(record, 0x2C) != kVolumeRecord) {
        return "the MFT's record 3 is not $Volume's";
    }
    // Fields are read through stored(): none may sit in a sector's last two bytes unread.
    const auto byte = [&](std::size_t at) { return record[stored(at)]; };
    const auto get16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(byte(at) | byte(at + 1) << 8);
    };
    const auto get32 = [&](std::size_t at) { return get16(at) | get16(at + 2) << 16; };
    std::size_t at = get16(0x14);
    while (at + 8 <= used) {
        const std::uint32_t type = get32(at);
        const std::uint32_t length = get32(at + 4);
        if (type == kEndOfAttributes) {
            break;
        }
        // The minimum length keeps the walk moving forward; used - at can't wrap, because the loop
        // condition holds at + 8 <= used.
        if (length < 0x18 || length > used - at) {
            return "$Volume's MFT record has a malformed attribute";
        }
        if (type == kVolumeInformation) {
            const std::uint32_t valueLength = get32(at + 0x10);
            const std::uint32_t valueAt = get16(at + 0x14);
            // Only a resident value is taken, and it needs 12 bytes because the flags are its
            // bytes 10 and 11.
            if (byte(at + 8) != 0 || valueLength < 12 || valueAt > length ||
                valueLength > length - valueAt) {
                return "$Volume's information attribute is malformed";
            }
            const std::size_t flags = at + valueAt + 10;
            // Offsets on disk, so a caller patching the raw record changes the array's saved copy
            // when a flag byte belongs at a sector's end.
            found->at[0] = stored(flags);
            found->at[1] = stored(flags + 1);
            found->flags = static_cast<std::uint16_t>(get16(flags));
            return {};
        }
        at += length;
    }
    return "$Volume's MFT record has no information attribute";
}

// On-disk bytes 1021 and 52 lie in sectors 1 and 0 and give -1. A default FlagBytes gives 0, so
// the result means nothing unless FindVolumeFlags succeeded.
long SectorOfFlags(const FlagBytes& found) {
    const std::size_t first = found.at[0] / kSector;
    return first == found.at[1] / kSector ? static_cast<long>(first) : -1;
}

}  // namespace ntfs_layout
