#include "platform/hive/files/hive_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/hive/files/file_hive_image.h"
#include "platform/hive/files/file_io.h"
#include "platform/hive/files/hibernation.h"
#include "platform/hive/files/hive_lock.h"
#include "platform/hive/files/hive_logs.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/errno_text.h"

namespace {

using base_block::Get32;

// A path renamed under us between open and lock is tried again this often.
constexpr int kOpenAttempts = 8;

bool IsLeftoverName(const std::string& name, const std::string& hiveName) {
    const std::string prefix = hiveName + HiveFile::kNewFileInfix;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(
        name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        });
}

}  // namespace

std::unique_ptr<HiveFile> HiveFile::Open(const std::string& path, const HiveOpenOptions& options,
                                         std::string* reason) {
    std::unique_ptr<HiveFile> file(new HiveFile());
    *reason = file->Prepare(path, options);
    if (!reason->empty()) {
        return nullptr;
    }
    return file;
}

std::unique_ptr<HiveFile> HiveFile::OpenHeld(const HeldHive& held, const HiveOpenOptions& options,
                                             std::string* reason) {
    std::unique_ptr<HiveFile> file(new HiveFile());
    file->held_ = true;
    file->target_ = held.shown;
    file->name_ = held.hive.name;
    file->fd_ = ::fcntl(held.hive.fd, F_DUPFD_CLOEXEC, 3);
    for (const HeldFile& log : held.logs) {
        const int fd = ::fcntl(log.fd, F_DUPFD_CLOEXEC, 3);
        if (fd >= 0) {
            file->heldLogs_.push_back(HeldFile{log.name, fd});
        }
    }
    if (file->fd_ < 0 || file->heldLogs_.size() != held.logs.size()) {
        *reason = Failed("can't hold the hive", errno);
        return nullptr;
    }
    *reason = file->CheckAndLoad(options);
    if (!reason->empty()) {
        return nullptr;
    }
    return file;
}

HiveFile::~HiveFile() {
    if (hive_ != nullptr) {
        hivex_close(hive_);
    }
    if (newFd_ >= 0) {
        // Only our own file goes, never what someone put in its place.
        struct stat ours {};
        struct stat named {};
        if (::fstat(newFd_, &ours) == 0 &&
            ::fstatat(directoryFd_, saveNames_.newFile.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(ours, named)) {
            ::unlinkat(directoryFd_, saveNames_.newFile.c_str(), 0);
        }
        ::close(newFd_);
    }
    for (const int fd : {memoryFd_, logFd_, fd_, directoryFd_}) {
        if (fd >= 0) {
            ::close(fd);  // the hive's lock goes with it
        }
    }
    for (const HeldFile& log : heldLogs_) {
        ::close(log.fd);
    }
}

std::string HiveFile::Prepare(const std::string& path, const HiveOpenOptions& options) {
    // The path the user gave may be a link: its target is the hive, and the logs lie beside it.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return Failed("can't be used", errno);
    }
    target_ = resolved;
    std::free(resolved);
    const std::size_t slash = target_.rfind('/');
    directory_ = slash == 0 ? "/" : target_.substr(0, slash);
    name_ = target_.substr(slash + 1);
    directoryFd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd_ < 0) {
        return Failed("its directory " + directory_ + " can't be opened", errno);
    }
    // A Windows that resumes would write its old registry back over the change; a listing,
    // which changes nothing, only warns.
    if (options.checkHibernation) {
        const std::string sign = HibernationSign(directoryFd_, target_);
        if (!sign.empty() && options.checkWritable) {
            return HibernatedLine(sign);
        }
        if (!sign.empty() && options.warn) {
            options.warn(HibernatedWarning(sign));
        }
    }
    const std::string problem = LockAndCheck(options);
    if (!problem.empty()) {
        return problem;
    }
    return CheckAndLoad(options);
}

std::string HiveFile::CheckAndLoad(const HiveOpenOptions& options) {
    std::size_t got = 0;
    if (!ReadAllAt(fd_, baseBlock_, sizeof baseBlock_, 0, &got)) {
        return Failed("can't be read", errno);
    }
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
    if (!base_block::ChecksumIsRight(baseBlock_)) {
        return "not a usable hive: its base block checksum is wrong (restoring a base block "
               "from a transaction log is not supported)";
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        return Failed("can't be read", errno);
    }
    mode_ = status.st_mode & 07777;
    owner_ = status.st_uid;
    group_ = status.st_gid;
    if (options.checkWritable) {
        const std::string unwritable = DecideSave(options);
        if (!unwritable.empty()) {
            return unwritable;
        }
    }
    if (exclusive_) {
        RemoveLeftovers();
    }
    const bool dirty = Get32(baseBlock_, base_block::kPrimarySequence) !=
                       Get32(baseBlock_, base_block::kSecondarySequence);
    const std::string opened =
        dirty ? OpenRecovered(options, status.st_size) : OpenClean(options, status.st_size);
    if (!opened.empty() || !options.checkWritable) {
        return opened;
    }
    // Every save numbers its change one above the hive's number: at the last number there is,
    // the next would be 0, which neither Windows nor a later run takes for newer.
    const std::uint32_t number =
        std::max(Get32(baseBlock_, base_block::kPrimarySequence),
                 replay_.recovered ? replay_.lastSequence : std::uint32_t{0});
    if (number == UINT32_MAX) {
        return "its sequence number is " + std::to_string(number) +
               ", the last a hive can carry, so no save can number a change after it";
    }
    return {};
}

std::string HiveFile::LockAndCheck(const HiveOpenOptions& options) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // A FIFO or device in the hive's place is not even opened; one put there after this
        // look is opened without blocking (a regular file is never affected by O_NONBLOCK).
        struct stat looked {};
        if (::fstatat(directoryFd_, name_.c_str(), &looked, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(looked.st_mode)) {
            return "not a regular file";
        }
        fd_ = ::openat(directoryFd_, name_.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0 && errno == EISDIR) {
            return "not a regular file";
        }
        if (fd_ < 0) {
            return Failed("can't be read", errno);
        }
        struct stat opened {};
        if (::fstat(fd_, &opened) != 0) {
            return Failed("can't be read", errno);
        }
        if (!S_ISREG(opened.st_mode)) {
            return "not a regular file";
        }
        // A dry run checks what the real run would need to write, with the same line; the
        // file opened for writing is the very one looked at.
        if (options.checkWritable) {
            const std::string flags = WhyFlagsForbidChanges(fd_);
            if (!flags.empty()) {
                return "can't be written: " + flags;
            }
            if (::faccessat(directoryFd_, name_.c_str(), W_OK, AT_EACCESS) != 0 &&
                errno != ENOENT) {
                return Failed("can't be written", errno);
            }
        }
        if (options.write) {
            const int writable = ReopenForWriting(fd_);
            if (writable < 0) {
                return Failed("can't be written", errno);
            }
            ::close(fd_);
            fd_ = writable;
        }
        LockHolder holder;
        const auto waiting = [&](unsigned seconds) {
            // The holder is looked up once: a minute later it is most likely the same.
            if (seconds < 60 || holder.pid.empty()) {
                holder = FindLockHolder(fd_);
            }
            if (options.notice) {
                options.notice(DescribeWait(holder, target_, seconds));
            }
        };
        switch (LockHive(fd_, options.write, options.wait, waiting)) {
            case LockResult::kLocked:
                break;
            case LockResult::kBusy:
                return DescribeBusy(FindLockHolder(fd_));
            case LockResult::kUnsupported:
                if (options.warn) {
                    options.warn(target_ +
                                 ": its filesystem has no file locks, so parallel runs on it are "
                                 "not kept apart");
                }
                return {};
            case LockResult::kFailed:
                return Failed("can't be locked", errno);
        }
        // A run that saved while we waited has put a new file in the old one's place.
        if (Replaced().empty()) {
            exclusive_ = options.write;
            return {};
        }
        ::close(fd_);
        fd_ = -1;
    }
    return "it keeps being replaced while this run waits for it";
}

std::string HiveFile::DecideSave(const HiveOpenOptions& options) {
    if (held_) {
        return DecideHeldSave();
    }
    int found = -1;
    const std::string name = FindLogToWrite(directoryFd_, name_, baseBlock_, &found);
    if (!name.empty()) {
        const std::string flags = WhyFlagsForbidChanges(found);
        std::string problem;
        if (!flags.empty()) {
            problem = "its transaction log " + name + " can't be written: " + flags;
        } else if (!options.write) {
            if (::faccessat(directoryFd_, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) !=
                0) {
                problem = Failed("its transaction log " + name + " can't be written", errno);
            }
        } else {
            logFd_ = ReopenForWriting(found);
            if (logFd_ < 0) {
                problem = Failed("its transaction log " + name + " can't be written", errno);
            }
        }
        ::close(found);
        if (problem.empty()) {
            logName_ = name;
        }
        return problem;
    }
    return WhyNotSavedWhole();
}

std::string HiveFile::DecideHeldSave() {
    std::vector<LogBeside> logs;
    for (const HeldFile& held : heldLogs_) {
        LogBeside log{held.name, true, std::vector<unsigned char>(base_block::kLogCopy)};
        std::size_t got = 0;
        if (!ReadAllAt(held.fd, log.block.data(), log.block.size(), 0, &got)) {
            got = 0;
        }
        log.block.resize(got);
        logs.push_back(std::move(log));
    }
    const SaveChoice choice = ChooseSave(logs, baseBlock_);
    for (const HeldFile& held : heldLogs_) {
        if (choice.inPlace && held.name == choice.log) {
            logFd_ = ::fcntl(held.fd, F_DUPFD_CLOEXEC, 3);
            if (logFd_ < 0) {
                return Failed("can't hold its transaction log " + held.name, errno);
            }
            logName_ = held.name;
            return {};
        }
    }
    // Replacing the hive by a new file would change the volume's directory, which a power cut
    // can tear: a hive there is saved only in place, as Windows saves it.
    return "it has no transaction log of the new format of this hive beside it (" + name_ +
           ".LOG1, " + name_ +
           ".LOG2), and a hive on a disk image is saved only in place, under "
           "its log";
}

std::string HiveFile::WhyNotSavedWhole() const {
    // Only the whole-file save makes a new file beside the hive and renames it over the hive.
    const std::string flags = WhyFlagsForbidChanges(directoryFd_);
    if (!flags.empty()) {
        return "its directory " + directory_ + " can't be written: " + flags +
               ", so the hive can't be replaced by a new file";
    }
    if (::faccessat(directoryFd_, ".", W_OK, AT_EACCESS) != 0) {
        return Failed("its directory " + directory_ + " can't be written", errno);
    }
    struct stat directory {};
    if (::fstat(directoryFd_, &directory) != 0) {
        return Failed("its directory " + directory_ + " can't be read", errno);
    }
    const uid_t user = ::geteuid();
    if ((directory.st_mode & S_ISVTX) != 0 && owner_ != user && directory.st_uid != user &&
        !HasCapability(CAP_FOWNER)) {
        return "its directory " + directory_ +
               " is sticky and the hive is another user's, so no new file can be renamed over it";
    }
    // The new file gets every extended attribute of the old one; some only a privileged user
    // may set.
    std::vector<std::string> attributes;
    if (!ListExtendedAttributes(fd_, &attributes)) {
        return Failed("can't list the hive's extended attributes", errno);
    }
    for (const std::string& attribute : attributes) {
        const bool capability = attribute == "security.capability";
        const bool privileged =
            attribute.rfind("security.", 0) == 0 || attribute.rfind("trusted.", 0) == 0;
        if ((capability && !HasCapability(CAP_SETFCAP)) ||
            (!capability && privileged && !HasCapability(CAP_SYS_ADMIN))) {
            return "it has the extended attribute " + attribute +
                   ", which this user can't give the new file that replaces it";
        }
    }
    return {};
}

void HiveFile::RemoveLeftovers() {
    std::vector<std::string> names = NamesIn(directoryFd_);
    names.erase(
        std::remove_if(names.begin(), names.end(),
                       [this](const std::string& name) { return !IsLeftoverName(name, name_); }),
        names.end());
    std::sort(names.begin(), names.end());
    // While we hold the hive alone, no run of ours is making such a file; unlinkat removes
    // the name itself, never what a link in its place points to.
    for (const std::string& name : names) {
        if (::unlinkat(directoryFd_, name.c_str(), 0) == 0) {
            removedLeftovers_.push_back(name);
        }
    }
}

std::string HiveFile::Replaced() const {
    if (held_) {
        return {};  // no name here that anyone else could change
    }
    struct stat ours {};
    struct stat named {};
    if (::fstat(fd_, &ours) == 0 &&
        ::fstatat(directoryFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(named, ours)) {
        return {};
    }
    return "the hive was replaced while this run held it (another program put a new file in "
           "its place); nothing was written";
}

std::string HiveFile::OpenClean(const HiveOpenOptions& options, off_t fileSize) {
    const std::uint64_t end = base_block::kSize + Get32(baseBlock_, base_block::kHiveBinsSize);
    if (static_cast<std::uint64_t>(fileSize) < end) {
        return "not a usable hive: the file ends at " + std::to_string(fileSize) +
               " bytes, inside its hive bins, which end at " + std::to_string(end);
    }
    // hivex only reads here (mapped, not copied); its handle for writing, where a save needs
    // one, is opened for that save alone.
    return OpenInHivex(NameOfDescriptor(fd_), options.verbose);
}

std::string HiveFile::OpenRecovered(const HiveOpenOptions& options, off_t fileSize) {
    std::vector<TransactionLog> found;
    std::string problem;
    if (!(held_ ? ReadHeldLogs(heldLogs_, &found, &problem)
                : ReadLogsBeside(directoryFd_, name_, &found, &problem))) {
        return problem;
    }
    if (found.empty() && !options.checkWritable) {
        // A listing shows what the primary holds, and says what may be missing from it.
        if (options.warn) {
            options.warn(target_ + " is dirty and has no transaction log beside it (" + name_ +
                         ".LOG1, " + name_ +
                         ".LOG2): it is listed as it stands, and Windows' newest changes may be "
                         "missing from it");
        }
        return OpenClean(options, fileSize);
    }
    if (found.empty()) {
        return "dirty (its sequence numbers " +
               std::to_string(Get32(baseBlock_, base_block::kPrimarySequence)) + " and " +
               std::to_string(Get32(baseBlock_, base_block::kSecondarySequence)) +
               " differ), and there is no transaction log beside it (" + name_ + ".LOG1, " + name_ +
               ".LOG2) to recover it from";
    }

    // The hive is recovered in memory: a copy of the primary up to the end of its bins, and the
    // logged pages on it. Saved, it is reconciled in place under its logs.
    memoryFd_ = ::memfd_create("adaptervalue-replayed-hive", MFD_CLOEXEC);
    const int imageFd = memoryFd_ >= 0 ? ::dup(memoryFd_) : -1;
    if (imageFd < 0) {
        return Failed("can't hold the replayed hive", errno);
    }
    const std::uint64_t copied =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(fileSize),
                                base_block::kSize + Get32(baseBlock_, base_block::kHiveBinsSize));
    if (!CopyFileStart(fd_, imageFd, copied)) {
        const int error = errno;
        ::close(imageFd);
        return Failed("can't copy it for the replay", error);
    }
    FileHiveImage image(imageFd, copied);
    replay_ = ReplayLogs(baseBlock_, image, found);
    ::close(imageFd);
    if (!replay_.recovered) {
        return replay_.problem;
    }
    found.clear();
    found.shrink_to_fit();
    return OpenInHivex(NameOfDescriptor(memoryFd_), options.verbose);
}

std::string HiveFile::OpenInHivex(const std::string& file, bool verbose) {
    errno = 0;
    hive_ = hivex_open(file.c_str(), 0);
    if (hive_ == nullptr) {
        // hivex's errno says little to a user ("Operation not supported"): kept for --verbose.
        const int error = errno != 0 ? errno : EINVAL;
        return "not a usable hive: its hive bins or cells are malformed" +
               (verbose ? " (hivex: " + std::string(ErrnoText(error)) + ")" : std::string());
    }
    return {};
}
