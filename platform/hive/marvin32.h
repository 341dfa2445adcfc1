// Marvin32 with the fixed seed that transaction log entries are hashed with.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint64_t LogEntryHash(const unsigned char* data, std::size_t size);
