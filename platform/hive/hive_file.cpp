/*
 * Opens a hive under a lock, hands it to hivex either as it is or as a copy recovered in memory
 * from its logs, and saves changes to it. Prepare settles the path, the lock, the base block and
 * the log to write before it chooses between OpenClean and OpenRecovered. If FindLogToWrite sets
 * logFd_, hivex opens the hive for reading and SaveInPlace writes pages under that log; otherwise
 * a writer gets a writable hivex handle and Save replaces the whole file. The descriptors and the
 * base block stay in the object for the later save, and the destructor releases what is still
 * held.
 */
#include "platform/hive/hive_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/hive/base_block.h"
#include "platform/hive/file_io.h"
#include "platform/hive/hive_lock.h"
#include "platform/hive/hive_logs.h"
#include "platform/hive/in_place_writer.h"

namespace {

using base_block::Get32;

// A path renamed under us between open and lock is tried again this often.
constexpr int kOpenAttempts = 8;

std::string Reason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// hivex opens files by name: this one names the very file we opened, checked and locked.
std::string NameOfDescriptor(int fd) {
    // The name works only while fd is open in this process, and it still leads to the same file
    // after another is renamed over the hive's path.
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

// The object exists before the checks begin, so a failure halfway leaves its descriptors to the
// destructor. On success *reason is empty.
std::unique_ptr<HiveFile> HiveFile::Open(const std::string& path, const HiveOpenOptions& options,
                                         std::string* reason) {
    std::unique_ptr<HiveFile> file(new HiveFile());
    *reason = file->Prepare(path, options);
    if (!reason->empty()) {
        return nullptr;
    }
    return file;
}

HiveFile::~HiveFile() {
    if (hive_ != nullptr) {
        hivex_close(hive_);
    }
    // Save clears the name once its rename has succeeded, so a name still set here belongs to a
    // new file that never took the hive's place.
    if (!newFile_.empty()) {
        ::unlink(newFile_.c_str());
    }
    // A negative number marks a descriptor that was never opened or is already closed.
    for (const int fd : {memoryFd_, logFd_, fd_, directoryFd_}) {
        if (fd >= 0) {
            ::close(fd);  // the hive's lock goes with it
        }
    }
}

// Each step returns its problem as text, with empty for success, and the first problem ends the
// work. The order matters: the base block is read under the lock, and its fields are used only
// after its checks.
std::string HiveFile::Prepare(const std::string& path, const HiveOpenOptions& options) {
    // The path the user gave may be a link: its target is the hive, and the logs lie beside it.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return Reason("can't be used", errno);
    }
    target_ = resolved;
    std::free(resolved);
    // realpath gives an absolute path, so there is a slash to find. "/a/SYSTEM" splits into "/a"
    // and "SYSTEM"; for "/SYSTEM" the slash is at 0 and the directory has to be "/" and not an
    // empty string.
    const std::size_t slash = target_.rfind('/');
    directory_ = slash == 0 ? "/" : target_.substr(0, slash);
    name_ = target_.substr(slash + 1);
    // The hive and its logs are looked up through this descriptor, so they come from one directory
    // even if its path is renamed meanwhile. Save also flushes it after the rename.
    directoryFd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd_ < 0) {
        return Reason("its directory " + directory_ + " can't be opened", errno);
    }
    // A file that vanished after realpath passes here with ENOENT, and the open in LockAndCheck
    // reports it.
    if (options.write && ::faccessat(directoryFd_, name_.c_str(), W_OK, 0) != 0 &&
        errno != ENOENT) {
        return Reason("can't be written", errno);
    }
    const std::string problem = LockAndCheck(options);
    if (!problem.empty()) {
        return problem;
    }

    // Read only after the lock is held, so that where locks work another run can't be in the
    // middle of a save.
    std::size_t got = 0;
    if (!ReadAllAt(fd_, baseBlock_, sizeof baseBlock_, 0, &got)) {
        return Reason("can't be read", errno);
    }
    // The signature is tested before the length, so a short file of another kind is called not a
    // hive, and only one that starts like a hive is called cut short. Fewer than 4 bytes can't
    // hold the signature.
    if (got < 4 || !base_block::HasSignature(baseBlock_)) {
        return "not a registry hive";
    }
    if (got < sizeof baseBlock_) {
        return "not a usable hive: its base block is cut short (" + std::to_string(got) +
               " of 4096 bytes)";
    }
    const std::string invalid = base_block::ProblemOfPrimary(baseBlock_);
    if (!invalid.empty()) {
        return invalid;
    }
    // This comes before the sequence numbers and the bins size are used, since a wrong sum means
    // that those fields may be damaged.
    if (!base_block::ChecksumIsRight(baseBlock_)) {
        return "not a usable hive: its base block checksum is wrong (restoring a base block "
               "from a transaction log is not supported)";
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        return Reason("can't be read", errno);
    }
    // The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID
    // and sticky. Save gives mode, owner and group to the new file.
    mode_ = status.st_mode & 07777;
    owner_ = status.st_uid;
    group_ = status.st_gid;
    if (options.write) {
        // This has to come before the hive is opened in hivex: both ways of opening look at logFd_
        // to choose between a handle for reading and one for writing.
        const std::string unwritable = FindLogToWrite();
        if (!unwritable.empty()) {
            return unwritable;
        }
        // Only the whole-file save makes a new file beside the hive.
        if (logFd_ < 0 && ::access(directory_.c_str(), W_OK) != 0) {
            return Reason("its directory " + directory_ + " can't be written", errno);
        }
    }
    // A writer raises the first number before it touches the bins and the second after, as
    // WriteUnderLog does. Numbers such as 8 and 7 therefore mean that a write was begun and not
    // finished.
    if (Get32(baseBlock_, base_block::kPrimarySequence) !=
        Get32(baseBlock_, base_block::kSecondarySequence)) {
        return OpenRecovered(options, status.st_size);
    }
    return OpenClean(options, status.st_size);
}

// On success fd_ is open on a regular file. Where locks work, it is also locked and was still the
// file behind name_ when checked under the lock.
std::string HiveFile::LockAndCheck(const HiveOpenOptions& options) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // A FIFO or device in the hive's place is not even opened; one put there after this
        // look is opened without blocking (a regular file is never affected by O_NONBLOCK).
        struct stat looked {};
        if (::fstatat(directoryFd_, name_.c_str(), &looked, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(looked.st_mode)) {
            return "not a regular file";
        }
        // The path was resolved before, so a link found here was put there since, and O_NOFOLLOW
        // refuses it.
        fd_ = ::openat(
            directoryFd_, name_.c_str(),
            (options.write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // A directory put there after the look fails this way only when opened for writing. Opened
        // for reading it gets a descriptor, and the S_ISREG test below turns it away.
        if (fd_ < 0 && errno == EISDIR) {
            return "not a regular file";
        }
        if (fd_ < 0) {
            return Reason("can't be read", errno);
        }
        // This looks at the file that was really opened, which may differ from the one the name
        // led to a moment ago.
        struct stat opened {};
        if (::fstat(fd_, &opened) != 0) {
            return Reason("can't be read", errno);
        }
        if (!S_ISREG(opened.st_mode)) {
            return "not a regular file";
        }
        const auto waiting = [&] {
            if (options.notices != nullptr) {
                std::fprintf(options.notices, "adaptervalue: waiting for another run on %s\n",
                             target_.c_str());
                // Flushed at once, because the run then blocks for as long as the other one holds
                // the lock.
                std::fflush(options.notices);
            }
        };
        switch (LockHive(fd_, options.write, options.wait, waiting)) {
            case LockResult::kLocked:
                break;
            case LockResult::kBusy:
                return "another run of adaptervalue is using it (--no-wait)";
            case LockResult::kUnsupported:
                // Without a lock there was no wait, so the file is taken as opened and the name is
                // not compared again.
                if (options.notices != nullptr) {
                    std::fprintf(options.notices,
                                 "adaptervalue: warning: %s: its filesystem has no file locks, "
                                 "so parallel runs on it are not kept apart\n",
                                 target_.c_str());
                }
                return {};
            case LockResult::kFailed:
                return Reason("can't be locked", errno);
        }
        // A run that saved while we waited has put a new file in the old one's place.
        struct stat named {};
        // The lock belongs to the opened file and not to its name: a lock on a replaced file would
        // not keep out runs that open the new one. Inode numbers are unique only within a
        // filesystem, so the device is compared too. If the name is gone, the next round's open
        // reports it.
        if (::fstatat(directoryFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            return {};
        }
        ::close(fd_);
        // Reset so that the destructor does not close the same number twice if this was the last
        // attempt.
        fd_ = -1;
    }
    return "it keeps being replaced while this run waits for it";
}

std::string HiveFile::OpenClean(const HiveOpenOptions& options, off_t fileSize) {
    // Bins are counted from the end of the base block: 4096 + 8192 bytes of bins end at 12288, so
    // a file of 10000 bytes is refused. A file longer than that passes.
    const std::uint64_t end = base_block::kSize + Get32(baseBlock_, base_block::kHiveBinsSize);
    if (static_cast<std::uint64_t>(fileSize) < end) {
        return "not a usable hive: the file ends at " + std::to_string(fileSize) +
               " bytes, inside its hive bins, which end at " + std::to_string(end);
    }
    // Saved in place, hivex only reads (mapped, not copied); its handle for writing, where a
    // change needs one, is opened for that change alone.
    return OpenInHivex(NameOfDescriptor(fd_), options.write && logFd_ < 0);
}

// Leaves hive_ open on the recovered copy in memory and the hive file itself unchanged. Only
// SaveInPlace or Save carries the recovery to disk.
std::string HiveFile::OpenRecovered(const HiveOpenOptions& options, off_t fileSize) {
    LogsBeside found;
    std::string problem;
    if (!ReadLogsBeside(directoryFd_, name_, &found, &problem)) {
        return problem;
    }
    // These notes go into the messages for a failed recovery; after a successful one they are
    // dropped.
    std::string skipped;
    for (const std::string& note : found.skipped) {
        skipped += "; " + note + ", not read";
    }
    if (found.logs.empty()) {
        return "dirty (its sequence numbers " +
               std::to_string(Get32(baseBlock_, base_block::kPrimarySequence)) + " and " +
               std::to_string(Get32(baseBlock_, base_block::kSecondarySequence)) +
               " differ), and there is no transaction log beside it (" + name_ + ".LOG1, " + name_ +
               ".LOG2) to recover it from" + skipped;
    }

    // The hive is recovered in memory: a copy of the primary up to the end of its bins, and the
    // logged pages on it. Saved, it is reconciled in place under its logs.
    memoryFd_ = ::memfd_create("adaptervalue-replayed-hive", MFD_CLOEXEC);
    // The image works on a duplicate, which can be closed after the replay while memoryFd_ keeps
    // the memory file alive. If memfd_create fails, dup is not called, so errno still tells why.
    const int imageFd = memoryFd_ >= 0 ? ::dup(memoryFd_) : -1;
    if (imageFd < 0) {
        return Reason("can't hold the replayed hive", errno);
    }
    // A dirty hive may be shorter than its bins claim, for instance when it was about to grow: a
    // file of 8192 bytes whose bins end at 12288 is copied up to 8192. Bytes beyond the bins are
    // left out.
    const std::uint64_t copied =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(fileSize),
                                base_block::kSize + Get32(baseBlock_, base_block::kHiveBinsSize));
    if (!CopyFileStart(fd_, imageFd, copied)) {
        // Kept before close, which may change errno.
        const int error = errno;
        ::close(imageFd);
        return Reason("can't copy it for the replay", error);
    }
    FileHiveImage image(imageFd, copied);
    // The result stays in the object because SaveInPlace needs its page list to write the
    // recovered pages back into the hive.
    replay_ = ReplayLogs(baseBlock_, image, found.logs);
    ::close(imageFd);
    if (!replay_.recovered) {
        return replay_.problem + skipped;
    }
    // The replay is done with the logs, so their memory can go before hivex opens the image.
    found.logs.clear();
    found.logs.shrink_to_fit();
    return OpenInHivex(NameOfDescriptor(memoryFd_), options.write && logFd_ < 0);
}

// Returns empty both when a log was found and when there is none; logFd_ tells the two apart. A
// suitable log that can't be opened for writing is an error and does not lead on to the next log
// or to the whole-file save.
std::string HiveFile::FindLogToWrite() {
    // A log with a base block of the new format was written by a Windows that replays it.
    for (const char* suffix : {".LOG1", ".LOG2"}) {
        const std::string name = FindBeside(directoryFd_, name_, suffix);
        if (name.empty()) {
            continue;
        }
        // Opened for reading first, so that a log of another kind is passed over without being
        // opened for writing.
        const int fd = ::openat(directoryFd_, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat status {};
        unsigned char block[base_block::kLogCopy];
        std::size_t got = 0;
        // The order of the tests matters: block holds nothing until ReadAllAt has filled it
        // completely, and only then are its signature and type looked at.
        const bool newFormat = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                               ReadAllAt(fd, block, sizeof block, 0, &got) && got == sizeof block &&
                               base_block::HasSignature(block) &&
                               Get32(block, base_block::kFileType) == base_block::kNewLog;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!newFormat) {
            continue;
        }
        logFd_ = ::openat(directoryFd_, name.c_str(),
                          O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // The second open goes by name again, so device and inode must match the file whose base
        // block was just judged.
        struct stat opened {};
        if (logFd_ < 0 || ::fstat(logFd_, &opened) != 0 || opened.st_ino != status.st_ino ||
            opened.st_dev != status.st_dev) {
            return Reason("its transaction log " + name + " can't be written", errno);
        }
        logName_ = name;
        return {};
    }
    return {};
}

std::string HiveFile::OpenInHivex(const std::string& file, bool write) {
    // Cleared so that an error left from an earlier call is not reported as hivex's. If it is
    // still 0 after a failure, EINVAL stands for a malformed hive.
    errno = 0;
    hive_ = hivex_open(file.c_str(), write ? HIVEX_OPEN_WRITE : 0);
    if (hive_ == nullptr) {
        const int error = errno != 0 ? errno : EINVAL;
        return "not a usable hive: its hive bins or cells are malformed (" +
               std::string(std::strerror(error)) + ")";
    }
    return {};
}

// Makes an empty file with a unique name in the hive's own directory, so that the later rename
// stays within one filesystem.
bool HiveFile::MakeNewFile(std::string* reason) {
    std::string name = target_ + ".adaptervalue-XXXXXX";
    // mkostemp writes the chosen letters over the X's, so it needs a writable buffer that ends in
    // NUL.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        *reason = Reason("can't make a new file beside it", errno);
        return false;
    }
    ::close(fd);
    // Recorded as soon as the file exists, so the destructor removes it if the save fails.
    newFile_ = buffer.data();
    return true;
}

// Needs the log that FindLogToWrite opened in logFd_. A recovered hive is first brought up to date
// on disk, and then the changes are written under the log as for a clean one.
bool HiveFile::SaveInPlace(const std::vector<ValueChange>& changes, std::uint64_t fileTime,
                           std::string* reason, const InPlaceIo& io) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        *reason = Reason("can't be saved", errno);
        return false;
    }
    auto size = static_cast<std::uint64_t>(status.st_size);
    unsigned char block[base_block::kSize];
    // WriteUnderLog takes its next sequence number from this block: the hive's own, or after a
    // recovery the one in the recovered image.
    std::memcpy(block, baseBlock_, sizeof block);
    if (replay_.recovered) {
        // Windows' own logs still protect the hive while it becomes what they recover.
        const InPlaceResult reconciled = ReconcileInPlace(fd_, size, memoryFd_, replay_.pages, io);
        if (!reconciled.done) {
            *reason = std::string("can't save: ") + DescribeStep(reconciled.step) + " failed (" +
                      std::strerror(reconciled.error) +
                      "); the hive is still dirty and its transaction logs recover it as before";
            return false;
        }
        std::size_t got = 0;
        if (!ReadAllAt(memoryFd_, block, sizeof block, 0, &got) || got != sizeof block) {
            *reason = Reason("can't read the replayed hive", errno);
            return false;
        }
        // Reconciling may have made the file longer. The new length is needed below, where
        // WriteUnderLog compares it with the end of the bins to choose its kind of flush.
        size = std::max<std::uint64_t>(size,
                                       base_block::kSize + Get32(block, base_block::kHiveBinsSize));
    }
    ChangedPages pages;
    // The changes are worked out on the recovered image if there is one. Nothing of them has been
    // written if this fails, but a recovered hive has by then been reconciled on disk.
    const int imageFd = replay_.recovered ? memoryFd_ : fd_;
    if (!FindChangedPages(imageFd, NameOfDescriptor(imageFd), changes, fileTime, &pages, reason)) {
        return false;
    }
    const InPlaceResult written = WriteUnderLog(fd_, size, logFd_, block, pages, fileTime, io);
    if (written.done) {
        return true;
    }
    const std::string failed = std::string("can't save: ") + DescribeStep(written.step) +
                               " failed (" + std::strerror(written.error) + ")";
    // What is on disk depends on the step that failed, and so does the message. The three middle
    // steps share one, because the log entry is complete and flushed before the first of them
    // starts.
    switch (written.step) {
        case InPlaceStep::kLog:
            *reason = failed + "; the hive is untouched";
            break;
        case InPlaceStep::kMarkDirty:
        case InPlaceStep::kPages:
        case InPlaceStep::kMarkClean:
            *reason = failed + "; the hive is dirty now, and " + logName_ +
                      " completes the change (the next run, or Windows at its next boot, "
                      "finishes it)";
            break;
        case InPlaceStep::kRetireEntry:
            *reason = failed + "; the hive holds the change and is clean, but " + logName_ +
                      " still holds its entry";
            break;
    }
    return false;
}

// Writes and flushes the new file completely before the rename, so the hive's name leads either to
// the old file or to a finished new one.
bool HiveFile::Save(std::string* reason, const SaveSteps& steps) {
    if (!MakeNewFile(reason)) {
        return false;
    }
    // A failure that left no error number is reported as EIO, so the message never says "Success".
    const auto fail = [&](const char* what, int error) {
        *reason = Reason(what, error != 0 ? error : EIO);
        return false;
    };
    errno = 0;
    if (steps.commit(hive_, newFile_.c_str()) != 0) {
        return fail("can't write the new hive", errno);
    }
    // hivex wrote the file by name, so it is opened again here; a descriptor for reading is enough
    // to set owner and mode and to flush.
    const int fd = ::open(newFile_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail("can't flush the new hive", errno);
    }
    // Root keeps the original's owner; anyone else can only keep their own.
    if (owner_ != ::geteuid() || group_ != ::getegid()) {
        [[maybe_unused]] const int kept = ::fchown(fd, owner_, group_);
    }
    // The mode is set after the owner, since a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    const bool flushed = ::fchmod(fd, mode_) == 0 && ::fsync(fd) == 0;
    // Saved before close can overwrite it. The message below uses this value if the flush failed
    // and the current errno if only close did.
    const int flushError = errno;
    const bool closed = ::close(fd) == 0;
    if (!flushed || !closed) {
        return fail("can't flush the new hive", flushed ? errno : flushError);
    }
    const int renamed = steps.rename ? steps.rename(newFile_.c_str(), target_.c_str())
                                     : ::rename(newFile_.c_str(), target_.c_str());
    if (renamed != 0) {
        return fail("can't replace the hive", errno);
    }
    // The temporary name no longer exists, so the destructor must not try to remove it.
    newFile_.clear();
    // The rename itself is durable only once the directory is.
    const int directoryFlushed =
        steps.flushDirectory ? steps.flushDirectory(directoryFd_) : ::fsync(directoryFd_);
    if (directoryFlushed != 0) {
        // Here false does not mean unchanged: the new hive is already in place, and only its
        // survival of a power cut is in doubt.
        return fail(
            "the hive holds the change, but its directory can't be flushed, so the change "
            "may not survive a power cut",
            errno);
    }
    return true;
}
