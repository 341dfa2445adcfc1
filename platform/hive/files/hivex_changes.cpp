/*
 * Replays recorded value changes into a hivex handle, then stamps the changed keys' times into the
 * image hivex has written out. The handle holds the changes only in memory, so the caller must
 * commit it before either time setter runs, and must close it. Both setters find a key by its
 * recorded file offset, so they rely on the commit leaving key cells where they were.
 */
#include "platform/hive/files/hivex_changes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/hive/files/file_io.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/cell_layout.h"
#include "platform/hive/format/errno_text.h"

hive_h* ApplyThroughHivex(const std::string& imageName, const std::vector<ValueChange>& changes,
                          std::string* reason) {
    const auto fail = [reason](const char* what) {
        *reason = std::string(what) + ": " + ErrnoText(errno != 0 ? errno : EIO);
    };
    // Cleared first so that a leftover code can't pass for the cause when hivex fails without
    // setting errno; fail then reports EIO.
    errno = 0;
    hive_h* hive = hivex_open(imageName.c_str(), HIVEX_OPEN_WRITE);
    if (hive == nullptr) {
        fail("hivex can't open the hive for the change");
        return nullptr;
    }
    for (const ValueChange& change : changes) {
        hive_set_value value{const_cast<char*>(change.valueName.c_str()), hive_t_REG_NONE,
                             change.newData.size(), const_cast<char*>(change.newData.data())};
        // Copied as raw bytes, so a type number that hivex's enum doesn't name goes through
        // unchanged.
        std::memcpy(&value.t, &change.newType, sizeof change.newType);
        errno = 0;
        if (hivex_node_set_value(hive, change.node, &value, 0) != 0) {
            // The reason is taken before the close, which could overwrite errno.
            fail("hivex can't make the change");
            hivex_close(hive);
            return nullptr;
        }
    }
    return hive;
}

namespace {

// Where a changed key's last-write time lies in an image hivex committed.
std::uint64_t KeyTimeAt(const ValueChange& change) {
    return change.node + cell::kHeaderSize + cell::nk::kLastWritten;
}

}  // namespace

bool SetKeyTimes(unsigned char* image, std::size_t size, const std::vector<ValueChange>& changes,
                 std::uint64_t fileTime) {
    for (const ValueChange& change : changes) {
        // All eight bytes must fit: in an image of 8192 bytes a time at 8184 passes, one at 8185
        // doesn't. Keys earlier in the list are already stamped when this returns false.
        if (KeyTimeAt(change) + 8 > size) {
            return false;
        }
        base_block::Put64(image, KeyTimeAt(change), fileTime);
    }
    return true;
}

bool SetKeyTimesInFile(int fd, const std::vector<ValueChange>& changes, std::uint64_t fileTime) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return false;
    }
    unsigned char time[8];
    base_block::Put64(time, 0, fileTime);
    for (const ValueChange& change : changes) {
        if (KeyTimeAt(change) + sizeof time > static_cast<std::uint64_t>(status.st_size)) {
            errno = EINVAL;  // hivex made no whole hive
            return false;
        }
        if (!WriteAllAt(fd, time, sizeof time, static_cast<off_t>(KeyTimeAt(change)))) {
            return false;
        }
    }
    return true;
}
