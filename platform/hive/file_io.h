// Whole reads and writes on file descriptors, retried on EINTR and short counts; errno tells
// why one failed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

bool ReadAllAt(int fd, unsigned char* data, std::size_t size, off_t at, std::size_t* got);
bool WriteAllAt(int fd, const unsigned char* data, std::size_t size, off_t at);
// The first size bytes of from into to, both at their start (to may be a memory file).
bool CopyFileStart(int from, int to, std::uint64_t size);
