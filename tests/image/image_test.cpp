// The disk-image layer's own rules, in-process: the partition scan on disks built in memory,
// the $Volume flags found in raw MFT records (sequence numbers included), and the confinement
// of the process that parses a volume.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hive/format/base_block.h"
#include "platform/image/confined_volume.h"
#include "platform/image/ntfs_layout.h"
#include "platform/image/partition_table.h"

namespace {

// Tables are laid out by sector while the scan's offsets and lengths are in bytes, so the tests
// multiply by this before comparing.
constexpr std::size_t kSector = 512;

using base_block::Put32;
using base_block::Put64;

// Stores the low 16 bits little-endian, so 0x0007 becomes the bytes 07 00; higher bits are
// dropped. Nothing checks the range: at + 1 must lie inside the buffer.
void Put16(unsigned char* bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<unsigned char>(value);
    bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

// A disk of `sectors` zeroed sectors and the scan's reader over it.
struct Disk {
    explicit Disk(std::size_t sectors) : bytes(sectors * kSector) {}
    std::vector<unsigned char> bytes;
    // Makes the reader refuse even reads that are in range, to stand for a disk with I/O errors.
    bool failReads = false;

    // The signature fills the last two bytes of sector 0, so the disk needs at least one sector.
    void Mbr() {
        bytes[510] = 0x55;
        bytes[511] = 0xAA;
    }
    // Slots run from 0 to 3: slot 3 starts at 446 + 48 = 494 and ends at 510, just where the
    // signature begins. The scan numbers a primary as its slot plus one.
    void MbrEntry(unsigned slot, unsigned char type, std::uint32_t first, std::uint32_t count) {
        Mbr();
        const std::size_t at = 446 + 16 * slot;
        bytes[at + 4] = type;
        Put32(bytes.data(), at + 8, first);
        Put32(bytes.data(), at + 12, count);
    }
    // An extended boot record at sector: one logical partition (relative to the record), and
    // the next record (relative to the extended partition; 0 for none).
    void Ebr(std::uint64_t sector, std::uint32_t first, std::uint32_t count, std::uint32_t next) {
        const std::size_t at = sector * kSector;
        bytes[at + 510] = 0x55;
        bytes[at + 511] = 0xAA;
        bytes[at + 446 + 4] = 0x07;
        Put32(bytes.data(), at + 446 + 8, first);
        Put32(bytes.data(), at + 446 + 12, count);
        // The link is the record's second entry, at 446 + 16 = 462. With no next record it stays
        // zeroed, and that is what ends the chain.
        if (next != 0) {
            bytes[at + 462 + 4] = 0x05;
            Put32(bytes.data(), at + 462 + 8, next);
            Put32(bytes.data(), at + 462 + 12, 1024);
        }
    }
    // A protective MBR and a GPT header whose `count` entries of 128 bytes start at sector 2.
    void Gpt(std::uint32_t count) {
        // The protective entry covers all sectors but the first: 8191 of them, from sector 1, on a
        // disk of 8192.
        MbrEntry(0, 0xEE, 1, static_cast<std::uint32_t>(bytes.size() / kSector - 1));
        std::memcpy(&bytes[kSector], "EFI PART", 8);
        Put64(bytes.data(), kSector + 72, 2);
        // Only the count is written here, not the entries, so it may exceed what the disk holds:
        // 1024 * 1024 entries of 128 bytes claim 128 MiB on a 4 MiB disk. The header's checksums
        // stay zero, and the valid GPT case expects the scan to accept that.
        Put32(bytes.data(), kSector + 80, count);
        Put32(bytes.data(), kSector + 84, 128);
    }
    // Both first and last belong to the partition, so 2048 to 4095 is 2048 sectors. Call Gpt as
    // well: this writes the entry but no header.
    void GptEntry(unsigned slot, const unsigned char (&type)[16], std::uint64_t first,
                  std::uint64_t last) {
        const std::size_t at = 2 * kSector + 128 * slot;
        std::memcpy(&bytes[at], type, 16);
        Put64(bytes.data(), at + 32, first);
        Put64(bytes.data(), at + 40, last);
    }
    PartitionScan Scan() const {
        return ScanPartitions(
            bytes.size(), [this](std::uint64_t offset, std::size_t count, unsigned char* out) {
                // The count is compared with what is left after offset, not added to it, so a huge
                // offset or count can't wrap round and pass. The subtraction is sound only because
                // offset > size is tested first. A read ending exactly at the disk's end succeeds.
                if (failReads || offset > bytes.size() || count > bytes.size() - offset) {
                    return false;
                }
                std::memcpy(out, bytes.data() + offset, count);
                return true;
            });
    }
};

constexpr unsigned char kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                          0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr unsigned char kLdmData[16] = {0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F,
                                        0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD};

// A partition as the scan should report it, but in sectors; the number is what the scan assigns,
// not an index into the list.
struct Expected {
    unsigned number;
    std::uint64_t offsetSector;
    std::uint64_t sectors;
};

// Each case builds its tables on a fresh disk of 8192 sectors. A refused disk must give its exact
// message and no partitions at all, even when some of its entries were good.
TEST(PartitionScan, ReadsTheTablesWindowsBootsFromAndRefusesWhatItCannotUse) {
    struct Case {
        const char* name;
        void (*build)(Disk&);
        std::vector<Expected> partitions;
        // Empty when the scan must accept the disk, which includes a disk without any table.
        const char* problem;
    };
    const Case cases[] = {
        {"logical partitions, numbered from 5 after the primaries",
         [](Disk& d) {
             // The extended partition takes slot 0 but is not listed itself, so the primary in
             // slot 1 still gets number 2.
             d.MbrEntry(0, 0x05, 4096, 4096);
             d.MbrEntry(1, 0x07, 2048, 2048);
             // The logical partition starts at 4096 + 63 = 4159, and the next record is at 4096 +
             // 2048 = 6144.
             d.Ebr(4096, 63, 1000, 2048);
             d.Ebr(6144, 63, 1000, 0);
         },
         {{2, 2048, 2048}, {5, 4096 + 63, 1000}, {6, 6144 + 63, 1000}},
         ""},
        {"a chain of logical partitions that points back ends there",
         [](Disk& d) {
             d.MbrEntry(0, 0x0F, 4096, 4096);
             d.Ebr(4096, 63, 1000, 2048);
             // The link 1024 counts from the extended partition's start: 4096 + 1024 = 5120, which
             // lies before this record at 6144. The scan must stop there without a problem, or a
             // looping chain would never end. The record at 5120 is well formed, so following the
             // link would show up as a partition 7.
             d.Ebr(6144, 63, 1000, 1024);
             d.Ebr(5120, 63, 500, 0);
         },
         {{5, 4096 + 63, 1000}, {6, 6144 + 63, 1000}},
         ""},
        {"a logical partition past the end",
         [](Disk& d) {
             d.MbrEntry(0, 0x05, 4096, 4096);
             // The partition would end at 4096 + 63 + 8192 = 12351, beyond the 8192 sectors.
             d.Ebr(4096, 63, 8192, 0);
         },
         {},
         "its partition table is damaged: partition 5 lies past the disk's end"},
        {"an extended boot record past its extended partition",
         [](Disk& d) {
             d.MbrEntry(0, 0x05, 4096, 2048);
             // The next record would be at 4096 + 2048 = 6144, the first sector after the extended
             // partition. It is still on the disk, so only a check against the extended
             // partition's own end catches it.
             d.Ebr(4096, 63, 1000, 2048);
         },
         {},
         "its partition table is damaged: an extended boot record lies past its extended "
         "partition"},
        {"two MBR primaries and an empty extended partition",
         [](Disk& d) {
             d.MbrEntry(0, 0x07, 2048, 2048);
             // Sector 4096 stays zeroed, with no boot record signature. That counts as an extended
             // partition with nothing in it, not as damage.
             d.MbrEntry(1, 0x0F, 4096, 1024);
             // Slot 2 is empty, yet this partition is number 4: unused slots are skipped without
             // renumbering the later ones.
             d.MbrEntry(3, 0x07, 6144, 2048);
         },
         {{1, 2048, 2048}, {4, 6144, 2048}},
         ""},
        {"a partition that ends at the disk's last sector",
         [](Disk& d) { d.MbrEntry(0, 0x07, 1, 8191); },
         {{1, 1, 8191}},
         ""},
        {"a partition one sector past the end",
         [](Disk& d) {
             d.MbrEntry(0, 0x07, 2048, 2048);
             // It ends at 4096 + 4097 = 8193, one sector too many. Partition 1 is sound but must
             // not be reported either.
             d.MbrEntry(1, 0x07, 4096, 4097);
         },
         {},
         "its partition table is damaged: partition 2 lies past the disk's end"},
        {"a partition whose start and length overflow together",
         [](Disk& d) { d.MbrEntry(0, 0x07, 0xFFFFFFFF, 0xFFFFFFFF); },
         {},
         "its partition table is damaged: partition 1 lies past the disk's end"},
        {"an MBR dynamic disk",
         [](Disk& d) { d.MbrEntry(0, 0x42, 2048, 2048); },
         {},
         "it is a dynamic disk, whose volumes are not supported"},
        {"no table at all", [](Disk&) {}, {}, ""},
        {"a disk that is one NTFS volume",
         [](Disk& d) { std::memcpy(&d.bytes[3], "NTFS    ", 8); },
         {{0, 0, 8192}},
         ""},
        {"a GPT, numbered by entry",
         [](Disk& d) {
             d.Gpt(128);
             d.GptEntry(0, kBasicData, 2048, 4095);
             // Entry 1 stays zeroed and is skipped, but it keeps its number, so this one is
             // partition 3.
             d.GptEntry(2, kBasicData, 4096, 8191);
         },
         {{1, 2048, 2048}, {3, 4096, 4096}},
         ""},
        {"a GPT entry past the end",
         [](Disk& d) {
             d.Gpt(128);
             // The last sector is inclusive and the disk's highest is 8191, so 8192 is one too
             // far.
             d.GptEntry(1, kBasicData, 4096, 8192);
         },
         {},
         "its partition table is damaged: partition 2 lies past the disk's end"},
        {"a GPT entry that ends before it starts",
         [](Disk& d) {
             d.Gpt(4);
             // The length would come out as 4095 - 4096 + 1 = 0; the scan must refuse the entry
             // with the same message as one out of range.
             d.GptEntry(0, kBasicData, 4096, 4095);
         },
         {},
         "its partition table is damaged: partition 1 lies past the disk's end"},
        {"a GPT whose entries run past the end",
         [](Disk& d) { d.Gpt(1024 * 1024); },
         {},
         "its partition table is damaged: the GPT's entries lie past the disk's end"},
        {"a protective MBR with no GPT header",
         [](Disk& d) {
             d.Gpt(4);
             // Spoils the first letter of the header's signature while the protective MBR stays.
             // The scan must not fall back to reading that MBR as an ordinary table.
             d.bytes[kSector] = 'X';
         },
         {},
         "its partition table is damaged: a protective MBR without a GPT header"},
        {"a GPT dynamic disk",
         [](Disk& d) {
             d.Gpt(4);
             d.GptEntry(0, kBasicData, 2048, 4095);
             // One entry of this type is enough to refuse the whole disk, although the entry
             // before it is an ordinary partition.
             d.GptEntry(1, kLdmData, 4096, 8191);
         },
         {},
         "it is a dynamic disk, whose volumes are not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Disk disk(8192);
        c.build(disk);
        const PartitionScan scan = disk.Scan();
        EXPECT_EQ(scan.problem, c.problem);
        // Fatal on purpose: the loop below indexes the scan's list by the expected count.
        ASSERT_EQ(scan.partitions.size(), c.partitions.size());
        for (std::size_t i = 0; i < c.partitions.size(); ++i) {
            EXPECT_EQ(scan.partitions[i].number, c.partitions[i].number);
            EXPECT_EQ(scan.partitions[i].offset, c.partitions[i].offsetSector * kSector);
            EXPECT_EQ(scan.partitions[i].length, c.partitions[i].sectors * kSector);
        }
    }
}

TEST(PartitionScan, SaysSoWhenTheDiskCannotBeRead) {
    Disk disk(8);
    disk.failReads = true;
    EXPECT_EQ(disk.Scan().problem, "its first sector can't be read");
    // With no bytes at all, a read of the first sector fails the reader's range check without
    // failReads, and must be reported in the same way.
    Disk tiny(0);
    EXPECT_EQ(tiny.Scan().problem, "its first sector can't be read");
}

// $Volume's record as mkntfs writes it, in 1024 bytes: its attributes from 0x38, a first
// attribute of `pad` bytes, then $VOLUME_INFORMATION (flags at its value's byte 10), then the
// end. Then each sector's last two bytes go to the update sequence array, as on disk.
std::vector<unsigned char> VolumeRecord(std::uint32_t pad, std::uint16_t flags) {
    // The pad must be at least 8, to hold the first attribute's type and length, and at most 924:
    // the second attribute's 0x28 bytes and the 4-byte end marker must still fit in 1024 after
    // 0x38 + pad.
    std::vector<unsigned char> record(1024);
    std::memcpy(record.data(), "FILE", 4);
    constexpr std::size_t kUsa = 0x30;
    Put16(record.data(), 4, kUsa);
    // Three words: the sequence number itself, then one saved word for each of the two sectors.
    Put16(record.data(), 6, 3);
    Put16(record.data(), 0x14, 0x38);
    Put16(record.data(), 0x16, 1);  // in use
    Put32(record.data(), 0x18, 1024);
    Put32(record.data(), 0x2C, 3);
    std::size_t at = 0x38;
    Put32(record.data(), at, 0x30);
    Put32(record.data(), at + 4, pad);
    at += pad;
    Put32(record.data(), at, 0x70);
    Put32(record.data(), at + 4, 0x28);
    // The 12-byte value starts 0x18 into the attribute, so the flags are its last two bytes, at
    // 0x22 from the attribute's start.
    Put32(record.data(), at + 0x10, 12);
    Put16(record.data(), at + 0x14, 0x18);
    Put16(record.data(), at + 0x18 + 10, flags);
    Put32(record.data(), at + 0x28, 0xFFFFFFFF);
    Put16(record.data(), kUsa, 0x0007);
    // This has to come after every other field is written, since it moves whatever then lies at
    // 510 and 1022 into the array at 0x32 and 0x34 and puts the sequence number in its place. A
    // field written there later would make the record look torn.
    for (std::size_t sector = 0; sector < 2; ++sector) {
        const std::size_t end = (sector + 1) * kSector - 2;
        record[kUsa + 2 + 2 * sector] = record[end];
        record[kUsa + 3 + 2 * sector] = record[end + 1];
        Put16(record.data(), end, 0x0007);
    }
    return record;
}

TEST(VolumeFlags, AreFoundWhereTheyAreStoredAndInTheOneSectorThatHoldsThem) {
    struct Case {
        const char* name;
        std::uint32_t pad;  // the flags then lie at 0x38 + pad + 0x22
        // Where the two flag bytes are really stored in the raw record, which is in the update
        // sequence array if they fall on a sector's last two bytes.
        std::size_t at0, at1;
        // The one sector holding both stored bytes, or -1 when they lie in different sectors.
        long sector;
    };
    // 0x5A is 0x38 + 0x22, so a pad of N - 0x5A puts the flags at N. At 510 both bytes move to
    // 0x32 and 0x33. At 511 the first moves to 0x33, in sector 0, while the second stays at 512,
    // in sector 1, so no single sector holds them.
    const Case cases[] = {
        {"inside the first sector", 0x68, 0xC2, 0xC3, 0},
        {"in the first sector's last two bytes, kept in the array", 510 - 0x5A, 0x32, 0x33, 0},
        {"across the two sectors", 511 - 0x5A, 0x33, 512, -1},
        {"in the second sector", 600 - 0x5A, 600, 601, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> record = VolumeRecord(c.pad, 0x0001);
        ntfs_layout::FlagBytes found;
        ASSERT_EQ(ntfs_layout::FindVolumeFlags(record.data(), record.size(), &found), "");
        EXPECT_EQ(found.flags, 0x0001);
        EXPECT_EQ(found.at[0], c.at0);
        EXPECT_EQ(found.at[1], c.at1);
        EXPECT_EQ(ntfs_layout::SectorOfFlags(found), c.sector);
        // Rewriting the stored bytes is what changes the flags as a reader sees them.
        record[found.at[0]] = 0;
        record[found.at[1]] = 0;
        ntfs_layout::FlagBytes again;
        // This also shows that the sectors' sequence numbers were left alone: had the zeros gone
        // to 510 instead of the array, the record would now be refused as torn.
        ASSERT_EQ(ntfs_layout::FindVolumeFlags(record.data(), record.size(), &again), "");
        EXPECT_EQ(again.flags, 0);
    }
}

TEST(VolumeFlags, RefuseARecordThatIsNotOneToWrite) {
    struct Case {
        const char* name;
        void (*spoil)(std::vector<unsigned char>&);
        const char* reason;
    };
    // Each case spoils one field of a good record. With a pad of 0x68 the information attribute
    // starts at 0xA0. Its value, made 0x20 long, would end at 0x18 + 0x20 = 0x38, past the
    // attribute's 0x28 bytes. A sequence array at 508 needs 6 bytes and so would end at 514, past
    // the first sector.
    const Case cases[] = {
        {"not a record", [](std::vector<unsigned char>& r) { r[0] = 'B'; },
         "$Volume's MFT record is not one"},
        {"a torn record", [](std::vector<unsigned char>& r) { Put16(r.data(), 1022, 0x0008); },
         "$Volume's MFT record is torn (its sectors' sequence numbers differ)"},
        {"a sequence array past the first sector",
         [](std::vector<unsigned char>& r) { Put16(r.data(), 4, 508); },
         "$Volume's MFT record has a malformed update sequence"},
        {"another record", [](std::vector<unsigned char>& r) { Put32(r.data(), 0x2C, 4); },
         "the MFT's record 3 is not $Volume's"},
        {"an attribute longer than the record",
         [](std::vector<unsigned char>& r) { Put32(r.data(), 0x38 + 4, 0x10000); },
         "$Volume's MFT record has a malformed attribute"},
        {"an information value past its attribute",
         [](std::vector<unsigned char>& r) { Put32(r.data(), 0x38 + 0x68 + 0x10, 0x20); },
         "$Volume's information attribute is malformed"},
        {"no information attribute",
         [](std::vector<unsigned char>& r) { Put32(r.data(), 0x38 + 0x68, 0xFFFFFFFF); },
         "$Volume's MFT record has no information attribute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> record = VolumeRecord(0x68, 0x0001);
        c.spoil(record);
        ntfs_layout::FlagBytes found;
        EXPECT_EQ(ntfs_layout::FindVolumeFlags(record.data(), record.size(), &found), c.reason);
    }
}

TEST(Geometry, IsTakenOnlyWhenItFitsTheVolume) {
    std::vector<unsigned char> boot(kSector);
    Put16(boot.data(), 0x0B, 512);
    boot[0x0D] = 8;                                // 4 KiB clusters
    // A negative value is a power of two in bytes, so -10 gives 2^10 = 1024; a positive one would
    // count clusters.
    boot[0x40] = static_cast<unsigned char>(-10);  // 1 KiB records
    Put64(boot.data(), 0x30, 4);
    Put64(boot.data(), 0x38, 100);
    const std::uint64_t volume = 1 << 20;
    ntfs_layout::Geometry geometry;
    ASSERT_EQ(ntfs_layout::ReadGeometry(boot.data(), volume, &geometry), "");
    EXPECT_EQ(geometry.clusterSize, 4096u);
    EXPECT_EQ(geometry.recordSize, 1024u);
    EXPECT_EQ(geometry.mftOffset, 4u * 4096);
    EXPECT_EQ(geometry.mirrorOffset, 100u * 4096);
    // The MFT at 16384 still fits this shorter volume. It is the mirror, at 409600 with only 2048
    // bytes left after it, that gets the geometry refused.
    EXPECT_EQ(ntfs_layout::ReadGeometry(boot.data(), 100 * 4096 + 2048, &geometry),
              "its boot sector puts the MFT past the volume's end");
    // Sectors per cluster must be a power of two, and 3 is not.
    boot[0x0D] = 3;
    EXPECT_EQ(ntfs_layout::ReadGeometry(boot.data(), volume, &geometry),
              "its boot sector gives no valid cluster size");
    // The cluster size is made valid again first, so that the refusal can only come from the
    // record size.
    boot[0x0D] = 8;
    boot[0x40] = 0;
    EXPECT_EQ(ntfs_layout::ReadGeometry(boot.data(), volume, &geometry),
              "its boot sector gives no valid MFT record size");
}

// Forks a child that confines itself (keeping `kept`), reports on `kept`, then tries `act`:
// the status it ended with.
int StatusOfConfinedChild(void (*act)(int kept)) {
    int pipe[2];
    EXPECT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string reason;
        if (!ConfineThisProcess({pipe[1]}, &reason)) {
            ::_exit(100);
        }
        const char confined = 'c';
        if (::write(pipe[1], &confined, 1) != 1) {
            ::_exit(101);
        }
        act(pipe[1]);
        ::_exit(0);
    }
    ::close(pipe[1]);
    // The byte proves that the child was confined and could still write before it tried act, so a
    // death by signal afterwards is act's doing. If confinement fails, the read returns 0 instead
    // of blocking, because the parent has already closed its own write end.
    char said = 0;
    EXPECT_EQ(::read(pipe[0], &said, 1), 1);
    EXPECT_EQ(said, 'c');
    char rest[16];
    // Drains what act writes until the child's end closes, so that the child can't block on a full
    // pipe or be hit by SIGPIPE.
    while (::read(pipe[0], rest, sizeof rest) > 0) {
    }
    ::close(pipe[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
}

TEST(Confinement, KillsTheParserAtAnyCallBeyondItsChannelsAndMemory) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime makes calls that the confinement forbids";
#endif
    struct Case {
        const char* name;
        void (*act)(int kept);
    };
    // The results of the calls don't matter: if one is let through, even if it fails, the child
    // goes on to _exit(0) and the check for a signal fails.
    const Case killed[] = {
        {"an open", [](int) { ::open("/etc/passwd", O_RDONLY); }},
        {"a write to a descriptor not kept", [](int) { (void)::write(2, "x", 1); }},
        {"a fork", [](int) { (void)::fork(); }},
        {"executable memory",
         [](int) {
             (void)::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         }},
    };
    for (const Case& c : killed) {
        SCOPED_TRACE(c.name);
        const int status = StatusOfConfinedChild(c.act);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        // SIGSYS is the signal for a forbidden system call, so a child that merely crashed, with
        // SIGSEGV say, doesn't pass.
        EXPECT_EQ(WTERMSIG(status), SIGSYS);
    }
    // What it needs goes through: its channel, and memory.
    const int status = StatusOfConfinedChild([](int kept) {
        void* memory =
            ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Status 1 means that memory or the channel was refused with an error; a kill would show
        // as a signal instead.
        if (memory == MAP_FAILED || ::write(kept, "more", 4) != 4) {
            ::_exit(1);
        }
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
