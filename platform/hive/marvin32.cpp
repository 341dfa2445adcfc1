/*
 * Hashes a byte range to 64 bits: little-endian 32-bit words are added to one half of the state
 * and mixed into the other, then a padded tail and two closing rounds finish it.
 */
#include "platform/hive/marvin32.h"

namespace {

constexpr std::uint64_t kSeed = 0x82EF4D887A4E55C5ull;

std::uint32_t Rotl(std::uint32_t x, int n) {
    // n must lie between 1 and 31, as Mix's constants do; a shift by 32 would be undefined.
    return (x << n) | (x >> (32 - n));
}

void Mix(std::uint32_t& lo, std::uint32_t& hi) {
    hi ^= lo;
    lo = Rotl(lo, 20);
    lo += hi;
    hi = Rotl(hi, 9);
    hi ^= lo;
    lo = Rotl(lo, 27);
    lo += hi;
    hi = Rotl(hi, 19);
}

}  // namespace

std::uint64_t LogEntryHash(const unsigned char* data, std::size_t size) {
    auto lo = static_cast<std::uint32_t>(kSeed);
    auto hi = static_cast<std::uint32_t>(kSeed >> 32);
    std::size_t at = 0;
    for (; size - at >= 4; at += 4) {
        lo += static_cast<std::uint32_t>(data[at]) |
              (static_cast<std::uint32_t>(data[at + 1]) << 8) |
              (static_cast<std::uint32_t>(data[at + 2]) << 16) |
              (static_cast<std::uint32_t>(data[at + 3]) << 24);
        Mix(lo, hi);
    }
    // The marker byte follows the remaining bytes, so tails of different length differ. Left-over
    // AA BB CC give 0x80CCBBAA, and no left-over bytes give 0x80.
    std::uint32_t last = 0x80u << (8 * (size - at));
    for (std::size_t i = 0; at + i < size; ++i) {
        last |= static_cast<std::uint32_t>(data[at + i]) << (8 * i);
    }
    lo += last;
    Mix(lo, hi);
    Mix(lo, hi);
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}
