/*
 * Hashes a byte stream into 64 bits held as two 32-bit halves that start from one seed. Add mixes
 * in whole dwords and keeps up to three leftover bytes for the next call, so the way the input is
 * cut doesn't change the result. Finish pads the leftover and comes last: it leaves the state
 * mixed, not reseeded.
 */
#include "platform/hive/format/marvin32.h"

#include "platform/hive/format/base_block.h"

namespace {

constexpr std::uint64_t kSeed = 0x82EF4D887A4E55C5ull;

std::uint32_t Rotl(std::uint32_t x, int n) {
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

LogEntryHasher::LogEntryHasher()
    : lo_(static_cast<std::uint32_t>(kSeed)), hi_(static_cast<std::uint32_t>(kSeed >> 32)) {}

void LogEntryHasher::Add(const unsigned char* data, std::size_t size) {
    std::size_t at = 0;
    while (pendingSize_ != 0 && at < size) {
        pending_[pendingSize_++] = data[at++];
        if (pendingSize_ == 4) {
            lo_ += base_block::Get32(pending_, 0);
            Mix(lo_, hi_);
            pendingSize_ = 0;
        }
    }
    // In locals: the bytes, read through unsigned char, could alias the members otherwise.
    std::uint32_t lo = lo_;
    std::uint32_t hi = hi_;
    for (; size - at >= 4; at += 4) {
        lo += base_block::Get32(data + at, 0);
        Mix(lo, hi);
    }
    lo_ = lo;
    hi_ = hi;
    // At most three bytes are left, and pending_ is empty whenever this loop runs.
    for (; at < size; ++at) {
        pending_[pendingSize_++] = data[at];
    }
}

std::uint64_t LogEntryHasher::Finish() {
    // The 0x80 goes just above the leftover bytes: AA BB gives 0x0080BBAA.
    std::uint32_t last = 0x80u << (8 * pendingSize_);
    for (std::size_t i = 0; i < pendingSize_; ++i) {
        last |= static_cast<std::uint32_t>(pending_[i]) << (8 * i);
    }
    lo_ += last;
    Mix(lo_, hi_);
    Mix(lo_, hi_);
    pendingSize_ = 0;
    return (static_cast<std::uint64_t>(hi_) << 32) | lo_;
}

std::uint64_t LogEntryHash(const unsigned char* data, std::size_t size) {
    LogEntryHasher hasher;
    hasher.Add(data, size);
    return hasher.Finish();
}
