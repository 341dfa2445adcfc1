// The partition scan and the NTFS volume layer (libntfs-3g through our device operations, the
// dirty flag, the writes made straight to a file's clusters) on mutated small disks: no crash,
// no read or write outside the disk, and a volume mounted read-only never written.
//
// The input is a disk in runs, since a small NTFS volume is mostly zeros: a byte of options
// (bit 0: mount for writing and change the hive), then runs of a 4-byte little-endian first
// sector, a 2-byte count of sectors and a byte that is either a fill byte's kind (1: the next
// byte fills the run) or 0 (the run's bytes follow). The disk is 8 MiB; runs past it are cut.
// fuzz/make_image_seed.sh makes the seeds.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hive/format/base_block.h"
#include "platform/image/ntfs_volume.h"
#include "platform/image/partition_table.h"

namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kDiskSize = std::size_t{8} << 20;

std::vector<unsigned char> Disk(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned char> disk(kDiskSize);
    std::size_t at = 0;
    while (at + 7 <= size) {
        const std::uint64_t first = base_block::Get32(data, at);
        const std::size_t count = std::size_t{data[at + 4]} + 256 * std::size_t{data[at + 5]};
        const std::uint8_t kind = data[at + 6];
        at += 7;
        const std::uint64_t offset = first * kSector;
        std::size_t length = count * kSector;
        if (offset >= kDiskSize) {
            break;
        }
        length = std::min<std::uint64_t>(length, kDiskSize - offset);
        if (kind == 1) {
            if (at >= size) {
                break;
            }
            std::memset(disk.data() + offset, data[at++], length);
        } else {
            length = std::min(length, size - at);
            std::memcpy(disk.data() + offset, data + at, length);
            at += length;
        }
    }
    return disk;
}

// A partition's blocks in memory, each access checked against its bounds.
class Blocks : public VolumeBlocks {
  public:
    Blocks(unsigned char* start, std::uint64_t size) : start_(start), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool Read(std::uint64_t offset, std::size_t count, unsigned char* out) override {
        if (offset > size_ || count > size_ - offset) {
            __builtin_trap();  // the layer above bounds every read by the volume's size
        }
        std::memcpy(out, start_ + offset, count);
        return true;
    }
    bool Write(std::uint64_t offset, std::size_t count, const unsigned char* data) override {
        if (offset > size_ || count > size_ - offset) {
            __builtin_trap();
        }
        std::memcpy(start_ + offset, data, count);
        ++writes;
        return true;
    }
    bool Flush() override { return true; }
    unsigned writes = 0;

  private:
    unsigned char* start_;
    std::uint64_t size_;
};

void Exercise(unsigned char* start, std::uint64_t size, bool writing) {
    Blocks blocks(start, size);
    std::string reason;
    MountRefusal refusal = MountRefusal::kNone;
    std::unique_ptr<NtfsVolume> volume = NtfsVolume::Mount(&blocks, !writing, &reason, &refusal);
    if (!volume) {
        return;
    }
    volume->HibernationSign("/dev/sda1");
    const bool dirty = volume->flaggedDirty();
    std::uint64_t hiveSize = 0;
    const int hive = volume->Open("windows/system32/config/SYSTEM", &hiveSize);
    std::uint64_t logSize = 0;
    const int log = volume->Open("Windows/System32/config/SYSTEM.LOG1", &logSize);
    std::vector<unsigned char> bytes(4096);
    for (const int file : {hive, log}) {
        if (file >= 0) {
            volume->Read(file, 0, bytes.size(), bytes.data());
        }
    }
    if (writing && !dirty && hive >= 0) {
        // What a save does: a page rewritten inside the file, the log grown and shrunk.
        volume->Write(hive, 4096, bytes.size(), bytes.data());
        if (log >= 0) {
            volume->Resize(log, logSize + 8192);
            volume->Write(log, logSize, bytes.size(), bytes.data());
            volume->Resize(log, logSize);
            volume->Flush(log);
        }
        volume->Flush(hive);
    }
    volume->Unmount(&reason);
    if (!writing && blocks.writes != 0) {
        __builtin_trap();  // a volume mounted read-only is never written
    }
}

}  // namespace

// libntfs-3g keeps an inode whose write-back failed (its ntfs_inode_close returns -1 and frees
// nothing), so on a hostile volume its error paths leak by design; the volume's reader is a
// child that exits after one run. What libntfs-3g allocates is not judged here; ours is.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libntfs-3g.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool writing = (data[0] & 1) != 0;
    std::vector<unsigned char> disk = Disk(data + 1, size - 1);
    const PartitionScan scan = ScanPartitions(
        disk.size(), [&disk](std::uint64_t offset, std::size_t count, unsigned char* out) {
            if (offset > disk.size() || count > disk.size() - offset) {
                __builtin_trap();  // the scan must bound its reads by the disk's size
            }
            std::memcpy(out, disk.data() + offset, count);
            return true;
        });
    unsigned volumes = 0;
    for (const Partition& partition : scan.partitions) {
        if (partition.offset > disk.size() || partition.length > disk.size() - partition.offset) {
            __builtin_trap();
        }
        if (partition.length >= kSector && volumes++ < 2 &&
            KindOfVolume(disk.data() + partition.offset) == VolumeKind::kNtfs) {
            Exercise(disk.data() + partition.offset, partition.length, writing);
        }
    }
    return 0;
}
