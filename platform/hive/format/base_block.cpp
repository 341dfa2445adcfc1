/*
 * Judges and seals a base block held in memory, by fields at fixed offsets in its first 512 bytes;
 * only SetChecksum changes the block, and it must follow every other edit of those bytes.
 */
#include "platform/hive/format/base_block.h"

#include <cstring>

namespace base_block {

bool HasSignature(const unsigned char* block) {
    return std::memcmp(block, "regf", 4) == 0;
}

std::uint32_t Checksum(const unsigned char* block) {
    std::uint32_t sum = 0;
    // XOR of the 127 words at 0 to 504; the stored checksum at 508 is left out, so the sum can be
    // computed again over a finished block.
    for (std::size_t at = 0; at < kChecksum; at += 4) {
        sum ^= Get32(block, at);
    }
    // Windows reserves these two values.
    if (sum == 0) {
        return 1;
    }
    if (sum == 0xFFFFFFFFu) {
        return 0xFFFFFFFEu;
    }
    return sum;
}

bool ChecksumIsRight(const unsigned char* block) {
    return Checksum(block) == Get32(block, kChecksum);
}

void SetChecksum(unsigned char* block) {
    Put32(block, kChecksum, Checksum(block));
}

bool SameIdentity(const unsigned char* a, const unsigned char* b) {
    // 0x90, the flags between the two ranges, changes with every log entry applied.
    return std::memcmp(a + 0x70, b + 0x70, 0x90 - 0x70) == 0 &&
           std::memcmp(a + 0x94, b + 0x94, 0xB0 - 0x94) == 0;
}

std::string ProblemOfPrimary(const unsigned char* block) {
    // Checked first, since the other fields mean nothing in a file that isn't a hive.
    if (!HasSignature(block)) {
        return "not a registry hive";
    }
    const std::uint32_t type = Get32(block, kFileType);
    if (type != kPrimaryFile) {
        return "not a usable hive: its base block says file type " + std::to_string(type) +
               ", not a primary hive file (is it a transaction log?)";
    }
    const std::uint32_t size = Get32(block, kHiveBinsSize);
    // 4096 and 8192 pass; 6144 leaves 2048 over and is refused, as is 0.
    if (size == 0 || size % kHivePageSize != 0) {
        return "not a usable hive: its hive bins size " + std::to_string(size) +
               " is not a positive multiple of 4096";
    }
    // Exactly 2 GiB still passes.
    if (size > kMaxHiveBinsSize) {
        return "not a usable hive: its hive bins size " + std::to_string(size) + " is past 2 GiB";
    }
    return {};
}

}  // namespace base_block
