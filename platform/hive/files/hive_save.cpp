// The two ways a HiveFile is saved: in place under its transaction log, or whole, as a new
// file renamed over the old one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/hive/files/changed_pages.h"
#include "platform/hive/files/file_io.h"
#include "platform/hive/files/hive_file.h"
#include "platform/hive/files/hivex_changes.h"
#include "platform/hive/files/in_place_writer.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/cell_layout.h"
#include "platform/hive/format/errno_text.h"

namespace {

using base_block::Get32;

// One extended attribute of from onto to; empty, or what failed. An optional one that from
// does not have (or whose filesystem has none) is left out.
std::string CopyExtendedAttribute(int from, int to, const char* name, bool optional) {
    const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
    if (size < 0 && optional && (errno == ENODATA || errno == ENOTSUP)) {
        return {};
    }
    std::vector<char> value(static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
    const ssize_t got = size < 0 ? -1 : ::fgetxattr(from, name, value.data(), value.size());
    if (got < 0) {
        return Failed(std::string("can't read the hive's extended attribute ") + name, errno);
    }
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
        return Failed(std::string("can't give the new hive the extended attribute ") + name, errno);
    }
    return {};
}

// Every extended attribute of from onto to; empty, or what failed.
std::string CopyExtendedAttributes(int from, int to) {
    std::vector<std::string> listed;
    if (!ListExtendedAttributes(from, &listed)) {
        return Failed("can't list the hive's extended attributes", errno);
    }
    for (const std::string& name : listed) {
        const std::string failed = CopyExtendedAttribute(from, to, name.c_str(), false);
        if (!failed.empty()) {
            return failed;
        }
    }
    for (const char* name : kNtfsAttributes) {
        if (std::find(listed.begin(), listed.end(), name) != listed.end()) {
            continue;
        }
        const std::string failed = CopyExtendedAttribute(from, to, name, true);
        if (!failed.empty()) {
            return failed;
        }
    }
    return {};
}

}  // namespace

SaveIo HiveFile::LocalIo() {
    saveNames_.hive = name_;
    saveNames_.log = logName_;
    SaveIo io;
    io.names = &saveNames_;
    io.inPlace = InPlaceIo::Local(fd_, logFd_);
    io.commit = [](hive_h* h, const char* name) { return hivex_commit(h, name, 0); };
    // newFd_ and saveNames_.newFile are read when the step runs: the new file is made by then.
    io.flushNewFile = [this] { return ::fsync(newFd_) == 0; };
    io.replaceHive = [this] {
        return ::renameat(directoryFd_, saveNames_.newFile.c_str(), directoryFd_, name_.c_str()) ==
               0;
    };
    io.flushDirectory = [this] { return ::fsync(directoryFd_) == 0; };
    return io;
}

bool HiveFile::Save(const std::vector<ValueChange>& changes, std::uint64_t fileTime,
                    SaveReport* report, std::string* reason, const SaveIoLayer& layer) {
    *report = SaveReport{};
    *reason = Replaced();
    if (!reason->empty()) {
        return false;
    }
    const SaveIo io = layer ? layer(LocalIo()) : LocalIo();
    if (SavesInPlace()) {
        return SaveInPlace(changes, fileTime, report, reason, io.inPlace);
    }
    return SaveWhole(changes, fileTime, reason, io);
}

bool HiveFile::SaveInPlace(const std::vector<ValueChange>& changes, std::uint64_t fileTime,
                           SaveReport* report, std::string* reason, const InPlaceIo& io) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        *reason = Failed("can't be saved", errno);
        return false;
    }
    auto size = static_cast<std::uint64_t>(status.st_size);
    const bool reconciling = replay_.recovered;
    // The change is worked out first, on the hive as it loads: a change that hivex refuses
    // leaves even a dirty hive as it was.
    ChangedPages pages;
    const int imageFd = reconciling ? memoryFd_ : fd_;
    if (!FindChangedPages(imageFd, NameOfDescriptor(imageFd), changes, fileTime, &pages, reason)) {
        return false;
    }
    unsigned char block[base_block::kSize];
    std::memcpy(block, baseBlock_, sizeof block);
    if (reconciling) {
        std::size_t got = 0;
        if (!ReadAllAt(memoryFd_, block, sizeof block, 0, &got) || got != sizeof block) {
            *reason = Failed("can't read the replayed hive", errno);
            return false;
        }
        // Windows' own logs still protect the hive while it becomes what they recover.
        const InPlaceResult reconciled = ReconcileInPlace(size, memoryFd_, replay_.pages, io);
        if (!reconciled.done) {
            *reason = std::string("can't save: ") + DescribeStep(reconciled.step) +
                      (reconciled.inFlush ? " failed at its flush (" : " failed (") +
                      ErrnoText(reconciled.error) + "), before the change was made; " +
                      StateAfterReconcile(reconciled);
            return false;
        }
        size = std::max<std::uint64_t>(size,
                                       base_block::kSize + Get32(block, base_block::kHiveBinsSize));
    }
    report->inPlace = true;
    report->log = logName_;
    report->patchedDirectly = pages.patchedDirectly;
    report->pages = pages.pages.size();
    report->reconciledPages = reconciling ? replay_.pages.size() : 0;
    const InPlaceResult written = WriteUnderLog(size, block, pages, fileTime, io);
    if (written.done) {
        return true;
    }
    *reason = std::string("can't save: ") + DescribeStep(written.step) +
              (written.inFlush ? " failed at its flush (" : " failed (") +
              ErrnoText(written.error) + "); " + StateAfterChange(written, logName_, reconciling);
    return false;
}

bool HiveFile::MakeNewFile(std::string* reason) {
    // Made through the directory we hold, whatever its path names by now.
    std::string name = NameOfDescriptor(directoryFd_) + "/" + name_ + kNewFileInfix + "XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    newFd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (newFd_ < 0) {
        *reason = Failed("can't make a new file beside it", errno);
        return false;
    }
    const std::string made = buffer.data();
    saveNames_.newFile = made.substr(made.rfind('/') + 1);
    return true;
}

bool HiveFile::SaveWhole(const std::vector<ValueChange>& changes, std::uint64_t fileTime,
                         std::string* reason, const SaveIo& io) {
    const int imageFd = replay_.recovered ? memoryFd_ : fd_;
    hive_h* changed = ApplyThroughHivex(NameOfDescriptor(imageFd), changes, reason);
    if (changed == nullptr) {
        return false;
    }
    if (!MakeNewFile(reason)) {
        hivex_close(changed);
        return false;
    }
    const auto fail = [&](const std::string& what, int error) {
        *reason = Failed(what, error);
        return false;
    };
    // hivex writes by name: the name of our descriptor, which no one can swap.
    errno = 0;
    const bool committed = io.commit(changed, NameOfDescriptor(newFd_).c_str()) == 0;
    const int commitError = errno;
    hivex_close(changed);
    if (!committed) {
        return fail("can't write the new hive", commitError);
    }
    if (!SetKeyTimesInFile(newFd_, changes, fileTime)) {
        return fail("can't write the new hive", errno);
    }
    // Root keeps the original's owner; anyone else can only keep their own.
    if (owner_ != ::geteuid() || group_ != ::getegid()) {
        [[maybe_unused]] const int kept = ::fchown(newFd_, owner_, group_);
    }
    if (::fchmod(newFd_, mode_) != 0) {
        return fail("can't give the new hive the mode of the old one", errno);
    }
    const std::string attributes = CopyExtendedAttributes(fd_, newFd_);
    if (!attributes.empty()) {
        *reason = attributes + "; the hive is untouched";
        return false;
    }
    if (!io.flushNewFile()) {
        return fail("can't flush the new hive", errno);
    }

    // The names are checked right before and after the rename: another user who can write
    // the directory must not get a file of theirs renamed over the hive unnoticed.
    struct stat ours {};
    struct stat named {};
    if (::fstat(newFd_, &ours) != 0) {
        return fail("can't flush the new hive", errno);
    }
    if (::fstatat(directoryFd_, saveNames_.newFile.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(named, ours)) {
        *reason = "the directory changed under this run: " + saveNames_.newFile +
                  " is no longer the file it wrote; the hive is untouched";
        return false;
    }
    *reason = Replaced();
    if (!reason->empty()) {
        return false;
    }
    if (!io.replaceHive()) {
        return fail("can't replace the hive", errno);
    }
    ::close(newFd_);
    newFd_ = -1;  // renamed: the destructor has nothing to remove
    if (::fstatat(directoryFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(named, ours)) {
        *reason = "the directory changed under this run: after " + saveNames_.newFile +
                  " was renamed over the hive, its name is not the file this run wrote; "
                  "the hive may have been replaced by another file, check it";
        return false;
    }
    // The rename itself is durable only once the directory is.
    if (!io.flushDirectory()) {
        return fail(
            "the hive holds the change, but its directory can't be flushed, so the change "
            "may not survive a power cut",
            errno);
    }
    return true;
}
