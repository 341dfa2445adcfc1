// The volumes of a disk: its partition table (MBR primary and logical partitions, or GPT) read from
// its first sectors, each partition bounded by the disk's end; a disk with no table but an NTFS
// boot sector at its start is one volume. Bytes in, a list or a verdict out: the scan never
// trusts an offset it has not checked against the disk's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Partition {
    unsigned number = 0;  // 1-based, as /dev/sdXN numbers it; 0 for a disk that is one volume
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct PartitionScan {
    std::vector<Partition> partitions;
    // Set: the disk can't be used (a dynamic disk, a partition past the disk's end).
    std::string problem;
};

// read(offset, count, out): false for a read that failed (the scan then says so).
using DiskReader = std::function<bool(std::uint64_t, std::size_t, unsigned char*)>;

PartitionScan ScanPartitions(std::uint64_t diskSize, const DiskReader& read);

enum class VolumeKind { kNtfs, kBitLocker, kOther };

// What a volume's first sector (512 bytes) says it is.
VolumeKind KindOfVolume(const unsigned char* bootSector);
