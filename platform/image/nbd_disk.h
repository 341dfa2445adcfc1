// One disk of an image, reached over NBD: a local image file served by a qemu-nbd that libnbd
// starts by socket activation (so qemu reads every format it knows, and its image lock holds
// against a second writer), or an export named by an NBD URI. Reads and writes are at byte
// offsets; where the export's blocks are larger than a byte (vhdx: 512), the edges go through
// an aligned bounce buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class NbdDisk {
  public:
    // Whether what the user named is an NBD URI rather than a file.
    static bool IsUri(const std::string& name);
    // Null, with one line saying why. readOnly: the export is opened read-only (qemu-nbd
    // --read-only, which takes qemu's shared lock only).
    static std::unique_ptr<NbdDisk> Connect(const std::string& name, bool readOnly,
                                            std::string* reason);
    ~NbdDisk();
    NbdDisk(const NbdDisk&) = delete;
    NbdDisk& operator=(const NbdDisk&) = delete;

    std::uint64_t size() const { return size_; }
    bool readOnly() const { return readOnly_; }
    // False, with errno and error() set.
    bool Read(std::uint64_t offset, std::size_t count, unsigned char* out);
    bool Write(std::uint64_t offset, std::size_t count, const unsigned char* data);
    // Every write before it durable on the image (qemu-nbd's fdatasync).
    bool Flush();
    // libnbd's last error, with what qemu-nbd said of it, in one line.
    std::string error() const;
    // The connection's socket, for a child that takes the disk over.
    int socket() const;
    // Ends the connection (qemu-nbd exits); false when the export refused the final flush.
    bool Close(std::string* reason);

  private:
    NbdDisk() = default;
    bool Transfer(std::uint64_t offset, std::size_t count, unsigned char* in,
                  const unsigned char* out);

    void* handle_ = nullptr;  // struct nbd_handle
    std::string name_;
    std::uint64_t size_ = 0;
    std::uint64_t block_ = 1;  // the export's minimum block size
    bool readOnly_ = false;
    int serverErrors_ = -1;  // a memfd holding qemu-nbd's standard error
};
