#include "platform/hive/files/file_hive_image.h"

#include <unistd.h>

#include "platform/hive/files/file_io.h"

bool FileHiveImage::Resize(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        return false;
    }
    size_ = size;
    return true;
}

bool FileHiveImage::Write(std::uint64_t offset, const unsigned char* data, std::size_t size) {
    return WriteAllAt(fd_, data, size, static_cast<off_t>(offset));
}
