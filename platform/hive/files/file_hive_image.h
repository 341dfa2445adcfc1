// The image a dirty hive is replayed into, held in a file (a memory file): written where the
// pages go.
#pragma once

#include <cstdint>

#include "platform/hive/format/log_replay.h"

class FileHiveImage : public HiveImage {
  public:
    FileHiveImage(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    bool Resize(std::uint64_t size) override;
    bool Write(std::uint64_t offset, const unsigned char* data, std::size_t size) override;

  private:
    int fd_;
    std::uint64_t size_;
};
