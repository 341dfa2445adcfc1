// Marvin32 with the fixed seed that transaction log entries are hashed with.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint64_t LogEntryHash(const unsigned char* data, std::size_t size);

// The same hash over input that arrives in pieces, so that a large entry is hashed a bounded
// piece at a time.
class LogEntryHasher {
  public:
    LogEntryHasher();
    void Add(const unsigned char* data, std::size_t size);
    std::uint64_t Finish();

  private:
    std::uint32_t lo_;
    std::uint32_t hi_;
    unsigned char pending_[4] = {};  // the bytes of a dword not yet whole
    std::size_t pendingSize_ = 0;
};
