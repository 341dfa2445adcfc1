// The base block that begins a primary hive file and, as a copy, each of its transaction logs:
// the fields an offline reader and writer need, read and written little-endian at fixed offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The hive's unit of 4 KiB: the base block, every bin's size, every page a log entry holds and
// every page a save writes are whole numbers of it.
constexpr std::uint32_t kHivePageSize = 4096;

namespace base_block {

constexpr std::size_t kSize = kHivePageSize;  // in a primary; the hive bins follow it
constexpr std::size_t kLogCopy = 512;         // in a log; its entries follow it

constexpr std::size_t kPrimarySequence = 4;
constexpr std::size_t kSecondarySequence = 8;
constexpr std::size_t kLastWritten = 12;  // a FILETIME
constexpr std::size_t kFileType = 28;
constexpr std::size_t kHiveBinsSize = 40;
constexpr std::size_t kFlags = 144;
constexpr std::size_t kChecksum = 508;

constexpr std::uint32_t kPrimaryFile = 0;
constexpr std::uint32_t kOldLogTypes[] = {1, 2};         // Windows Vista to 8
constexpr std::uint32_t kNewLog = 6;                     // Windows 8.1 and later
constexpr std::uint32_t kMaxHiveBinsSize = 0x80000000u;  // 2 GiB: Windows' own limit

// Little-endian fields; inline, since the log hash reads every word of every entry with them.
inline std::uint32_t Get32(const unsigned char* bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}
inline void Put32(unsigned char* bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}
inline std::uint64_t Get64(const unsigned char* bytes, std::size_t at) {
    return Get32(bytes, at) | (static_cast<std::uint64_t>(Get32(bytes, at + 4)) << 32);
}
inline void Put64(unsigned char* bytes, std::size_t at, std::uint64_t value) {
    Put32(bytes, at, static_cast<std::uint32_t>(value));
    Put32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

bool HasSignature(const unsigned char* block);
std::uint32_t Checksum(const unsigned char* block);  // of the first 508 bytes
bool ChecksumIsRight(const unsigned char* block);
void SetChecksum(unsigned char* block);

// Both carry the same resource-manager, log and transaction-manager identity and the same
// last-reorganized time: a log of this very hive.
bool SameIdentity(const unsigned char* a, const unsigned char* b);

// Why a primary's base block can't be used as it stands, or empty: the signature, the file
// type, the hive bins size. The sequence numbers and the checksum are the caller's to judge.
std::string ProblemOfPrimary(const unsigned char* block);

}  // namespace base_block
