// The records of the hive bins that an in-place change reads and writes, named once. A cell
// begins with its size (4 bytes, signed: negative while allocated, its absolute value the
// whole cell, header included); the record follows. Offsets below are from the record's start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cell {

constexpr std::size_t kHeaderSize = 4;

// A value record.
namespace vk {
constexpr std::size_t kSignature = 0;  // "vk"
constexpr std::size_t kDataSize = 4;   // kInline set: the data is in kData itself
constexpr std::size_t kData = 8;       // the data cell's offset in the bins, or the inline data
constexpr std::size_t kType = 12;
constexpr std::size_t kName = 20;  // the record is at least this long
constexpr std::uint32_t kInline = 0x80000000u;
constexpr std::size_t kInlineMax = 4;
// Larger data sits in a "db" record of segments, which only hivex writes.
constexpr std::uint32_t kLargestPlainData = 16344;
}  // namespace vk

// A key record.
namespace nk {
constexpr std::size_t kSignature = 0;    // "nk"
constexpr std::size_t kLastWritten = 4;  // a FILETIME
constexpr std::size_t kMinSize = kLastWritten + 8;
}  // namespace nk

}  // namespace cell
