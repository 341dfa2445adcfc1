// An NTFS volume of a disk image, parsed in a child process that can do no harm if a hostile
// volume takes libntfs-3g over: the child drops root, sets no-new-privileges and installs a
// seccomp filter that allows only I/O on the image's NBD socket and on its channel to this
// process, memory without PROT_EXEC, and exit; anything else kills it. This process asks over
// the channel for what it needs (a file's bytes, a write, a flush) and the child answers.
//
// While a child lives, only it uses the disk's NBD connection; one that dies in a request is
// never followed by another request on that connection, so a half-sent write is never
// completed with someone else's bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/nbd_disk.h"
#include "platform/image/ntfs_volume.h"
#include "platform/image/partition_table.h"

// Confines the calling process as the child is confined, keeping I/O on the descriptors in
// keep only. False, with the reason, when a step failed (the process must then not go on).
bool ConfineThisProcess(const std::vector<int>& keep, std::string* reason);

class ConfinedVolume {
  public:
    // Starts the child for the partition of disk. Null, with the reason.
    static std::unique_ptr<ConfinedVolume> Start(NbdDisk* disk, const Partition& partition,
                                                 std::string* reason);
    ~ConfinedVolume();  // the child ends (killed, if it does not answer)
    ConfinedVolume(const ConfinedVolume&) = delete;
    ConfinedVolume& operator=(const ConfinedVolume&) = delete;

    struct Mounted {
        bool done = false;
        MountRefusal refusal = MountRefusal::kOther;
        bool flaggedDirty = false;
    };
    Mounted Mount(bool readOnly, std::string* reason);
    std::string HibernationSign(const std::string& volumeName);
    // The file's number, or -1 with errno.
    int Open(const std::string& path, std::uint64_t* size);
    // The whole file copied into fd, which grows to its size.
    bool ReadInto(int file, std::uint64_t size, int fd);
    bool Write(int file, std::uint64_t offset, std::size_t count, const unsigned char* data);
    bool Resize(int file, std::uint64_t size);
    bool Flush(int file);
    bool Unmount(std::string* reason);
    // What the child's last failed request said (libntfs-3g's messages), or why it stopped.
    const std::string& lastFailure() const { return lastFailure_; }
    // The connection can't be used again: the child died inside a request.
    bool broken() const { return broken_; }

  private:
    ConfinedVolume() = default;
    struct Reply;
    bool Ask(std::uint32_t op, std::int32_t file, std::uint64_t a, std::uint64_t b,
             const unsigned char* payload, std::size_t size, Reply* reply);
    void Stopped();

    pid_t child_ = -1;
    int channel_ = -1;
    bool broken_ = false;
    std::string lastFailure_;
};
