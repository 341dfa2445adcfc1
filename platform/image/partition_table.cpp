#include "platform/image/partition_table.h"

#include <cstring>
#include <utility>

#include "platform/hive/format/base_block.h"

namespace {

using base_block::Get32;
using base_block::Get64;

constexpr std::uint64_t kSector = 512;
constexpr std::size_t kMbrEntries = 446;
constexpr unsigned char kMbrDynamic = 0x42;  // a dynamic disk's LDM partition
constexpr unsigned char kMbrProtective = 0xEE;
constexpr unsigned char kMbrExtended[] = {0x05, 0x0F, 0x85};
// The GUIDs of a dynamic disk's LDM metadata and data partitions, as stored.
constexpr unsigned char kLdmMetadata[16] = {0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42,
                                            0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3};
constexpr unsigned char kLdmData[16] = {0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F,
                                        0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD};
// A chain of more logical partitions than this is a loop or no table a tool writes.
constexpr unsigned kMostLogical = 128;
// A GPT of more entries than this, or larger ones, is no table a partitioning tool writes.
constexpr std::uint32_t kMostGptEntries = 1024;
constexpr std::uint32_t kLargestGptEntry = 1024;

constexpr const char* kDynamic = "it is a dynamic disk, whose volumes are not supported";

// A disk with a problem offers no volume, not even those listed before it.
PartitionScan Unusable(std::string problem) {
    PartitionScan scan;
    scan.problem = std::move(problem);
    return scan;
}

std::string PastTheEnd(unsigned number) {
    return "its partition table is damaged: partition " + std::to_string(number) +
           " lies past the disk's end";
}

// A partition of first and count sectors, when it lies on the disk.
bool Bounded(std::uint64_t diskSize, std::uint64_t first, std::uint64_t count,
             Partition* partition) {
    if (first > diskSize / kSector || count > diskSize / kSector - first) {
        return false;
    }
    partition->offset = first * kSector;
    partition->length = count * kSector;
    return true;
}

PartitionScan ScanGpt(std::uint64_t diskSize, const DiskReader& read) {
    PartitionScan scan;
    unsigned char header[kSector];
    if (!read(kSector, sizeof header, header)) {
        return Unusable("its GPT header can't be read");
    }
    if (std::memcmp(header, "EFI PART", 8) != 0) {
        return Unusable("its partition table is damaged: a protective MBR without a GPT header");
    }
    const std::uint64_t entriesAt = Get64(header, 72);
    const std::uint32_t count = Get32(header, 80);
    const std::uint32_t entrySize = Get32(header, 84);
    if (count > kMostGptEntries || entrySize < 128 || entrySize > kLargestGptEntry ||
        entrySize % 8 != 0 || entriesAt > diskSize / kSector ||
        std::uint64_t{count} * entrySize > diskSize - entriesAt * kSector) {
        return Unusable(
            "its partition table is damaged: the GPT's entries lie past the disk's end");
    }
    std::vector<unsigned char> entries(std::size_t{count} * entrySize);
    if (!read(entriesAt * kSector, entries.size(), entries.data())) {
        return Unusable("its GPT entries can't be read");
    }
    static constexpr unsigned char kUnused[16] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* entry = entries.data() + std::size_t{i} * entrySize;
        if (std::memcmp(entry, kUnused, 16) == 0) {
            continue;
        }
        if (std::memcmp(entry, kLdmMetadata, 16) == 0 || std::memcmp(entry, kLdmData, 16) == 0) {
            return Unusable(kDynamic);
        }
        const std::uint64_t first = Get64(entry, 32);
        const std::uint64_t last = Get64(entry, 40);
        Partition partition;
        partition.number = i + 1;
        if (last < first || !Bounded(diskSize, first, last - first + 1, &partition)) {
            return Unusable(PastTheEnd(partition.number));
        }
        scan.partitions.push_back(partition);
    }
    return scan;
}

}  // namespace

// The logical partitions of an extended partition of first and count sectors, which lies on
// the disk: a chain of extended boot records, each giving one partition (relative to itself)
// and the next record (relative to the extended partition). Numbered from 5 on, as Linux
// numbers them. Empty, or the problem.
std::string ScanLogical(std::uint64_t diskSize, const DiskReader& read, std::uint64_t first,
                        std::uint64_t count, std::vector<Partition>* partitions) {
    std::uint64_t record = 0;  // sectors from the extended partition's start
    for (unsigned link = 0; link < kMostLogical; ++link) {
        unsigned char ebr[kSector];
        if (record >= count || !read((first + record) * kSector, sizeof ebr, ebr)) {
            return "its partition table is damaged: an extended boot record lies past its "
                   "extended partition";
        }
        if (ebr[510] != 0x55 || ebr[511] != 0xAA) {
            return {};  // the chain ends
        }
        const unsigned char* logical = ebr + kMbrEntries;
        if (logical[4] == kMbrDynamic) {
            return kDynamic;
        }
        if (logical[4] != 0 && Get32(logical, 12) != 0) {
            Partition partition;
            partition.number = 5 + static_cast<unsigned>(partitions->size());
            if (!Bounded(diskSize, first + record + Get32(logical, 8), Get32(logical, 12),
                         &partition)) {
                return PastTheEnd(partition.number);
            }
            partitions->push_back(partition);
        }
        const unsigned char* next = logical + 16;
        // Each record lies after the one before it, so the chain can't loop.
        if (next[4] == 0 || Get32(next, 8) <= record) {
            return {};
        }
        record = Get32(next, 8);
    }
    return "its partition table is damaged: its chain of logical partitions does not end";
}

PartitionScan ScanPartitions(std::uint64_t diskSize, const DiskReader& read) {
    PartitionScan scan;
    unsigned char mbr[kSector];
    if (diskSize < kSector || !read(0, sizeof mbr, mbr)) {
        return Unusable("its first sector can't be read");
    }
    if (KindOfVolume(mbr) != VolumeKind::kOther) {
        scan.partitions.push_back(Partition{0, 0, diskSize});  // a volume, not a disk
        return scan;
    }
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return scan;  // no partition table: no volumes
    }
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned char* entry = mbr + kMbrEntries + 16 * i;
        if (entry[4] == kMbrProtective) {
            return ScanGpt(diskSize, read);
        }
    }
    std::vector<Partition> inside;  // logical partitions, after the primary ones
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned char* entry = mbr + kMbrEntries + 16 * i;
        const unsigned char type = entry[4];
        if (type == 0) {
            continue;
        }
        if (type == kMbrDynamic) {
            return Unusable(kDynamic);
        }
        Partition partition;
        partition.number = i + 1;
        if (!Bounded(diskSize, Get32(entry, 8), Get32(entry, 12), &partition)) {
            return Unusable(PastTheEnd(partition.number));
        }
        if (std::memchr(kMbrExtended, type, sizeof kMbrExtended) != nullptr) {
            std::string problem =
                ScanLogical(diskSize, read, Get32(entry, 8), Get32(entry, 12), &inside);
            if (!problem.empty()) {
                return Unusable(std::move(problem));
            }
            continue;
        }
        scan.partitions.push_back(partition);
    }
    scan.partitions.insert(scan.partitions.end(), inside.begin(), inside.end());
    return scan;
}

VolumeKind KindOfVolume(const unsigned char* bootSector) {
    if (std::memcmp(bootSector + 3, "NTFS    ", 8) == 0) {
        return VolumeKind::kNtfs;
    }
    if (std::memcmp(bootSector + 3, "-FVE-FS-", 8) == 0) {
        return VolumeKind::kBitLocker;
    }
    return VolumeKind::kOther;
}
