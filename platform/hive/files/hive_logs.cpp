#include "platform/hive/files/hive_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "platform/hive/files/file_io.h"
#include "platform/hive/files/hive_file.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/errno_text.h"

#include "job/ascii_case.h"

namespace {

// A log read through the descriptor it was opened and checked by, closed with the last copy.
class DescriptorLog : public LogFileBytes::File {
  public:
    explicit DescriptorLog(int fd) : fd_(fd) {}
    ~DescriptorLog() override { ::close(fd_); }
    DescriptorLog(const DescriptorLog&) = delete;
    DescriptorLog& operator=(const DescriptorLog&) = delete;
    bool ReadAt(std::size_t offset, std::size_t count, unsigned char* out,
                std::size_t* got) const override {
        return ReadAllAt(fd_, out, count, static_cast<off_t>(offset), got);
    }

  private:
    int fd_;
};

// A log bigger than this is no log of a hive of at most 2 GiB.
constexpr std::size_t kLargestLog = std::size_t{4} << 30;

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

}  // namespace

std::string FindBeside(int directoryFd, const std::string& hiveName, const char* suffix) {
    const std::string wanted = hiveName + suffix;
    struct stat status {};
    if (::fstatat(directoryFd, wanted.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return wanted;
    }
    std::string best;
    for (const std::string& name : NamesIn(directoryFd)) {
        if (EqualsIgnoringAsciiCase(name, wanted) && (best.empty() || name < best)) {
            best = name;
        }
    }
    return best;
}

namespace {

// Each log that is there, LOG1 before LOG2, opened for reading without following a link or
// blocking: visit gets its name and the descriptor (-1, with errno, when it can't be opened)
// and says whether to go on. The descriptor is visit's to keep or close.
bool ForEachLogBeside(int directoryFd, const std::string& hiveName,
                      const std::function<bool(const std::string&, int)>& visit) {
    for (const char* suffix : {".LOG1", ".LOG2"}) {
        const std::string name = FindBeside(directoryFd, hiveName, suffix);
        if (name.empty()) {
            continue;
        }
        const int fd = ::openat(directoryFd, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (!visit(name, fd)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadLogsBeside(int directoryFd, const std::string& hiveName, std::vector<TransactionLog>* logs,
                    std::string* reason) {
    // A dirty hive's newest state may be in either log: one that is there but can't be read in
    // full ends the run, rather than recover part of the history and lose the rest for good.
    const auto refuse = [&](const std::string& name, const std::string& why) {
        *reason =
            name + " " + why + "; a dirty hive is recovered only from all of its transaction logs";
        return false;
    };
    return ForEachLogBeside(directoryFd, hiveName, [&](const std::string& name, int fd) {
        if (fd < 0 && errno == ELOOP) {
            return refuse(name, "is a symbolic link, which is not followed");
        }
        if (fd < 0) {
            return refuse(name, "can't be opened (" + ErrnoText(errno) + ")");
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            const int error = errno;
            ::close(fd);
            return refuse(name, "can't be read (" + ErrnoText(error) + ")");
        }
        if (!S_ISREG(status.st_mode)) {
            ::close(fd);
            return refuse(name, std::string("is ") + KindOf(status.st_mode));
        }
        if (static_cast<std::uint64_t>(status.st_size) > kLargestLog) {
            ::close(fd);
            return refuse(name, "is larger than 4 GiB, too large to be a transaction log");
        }
        // The log keeps the descriptor and reads what the replay asks of it.
        logs->push_back(
            TransactionLog{name, LogFileBytes(std::make_shared<DescriptorLog>(fd),
                                              static_cast<std::size_t>(status.st_size))});
        return true;
    });
}

bool ReadHeldLogs(const std::vector<HeldFile>& held, std::vector<TransactionLog>* logs,
                  std::string* reason) {
    for (const HeldFile& log : held) {
        struct stat status {};
        const int fd = ::fcntl(log.fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0 || ::fstat(fd, &status) != 0) {
            *reason = Failed("can't hold its transaction log " + log.name, errno);
            if (fd >= 0) {
                ::close(fd);
            }
            return false;
        }
        logs->push_back(
            TransactionLog{log.name, LogFileBytes(std::make_shared<DescriptorLog>(fd),
                                                  static_cast<std::size_t>(status.st_size))});
    }
    return true;
}

std::string FindLogToWrite(int directoryFd, const std::string& hiveName,
                           const unsigned char* hiveBaseBlock, int* chosenFd) {
    // Each log looked at through the descriptor that is kept for the one chosen.
    std::vector<LogBeside> logs;
    std::vector<int> fds;
    ForEachLogBeside(directoryFd, hiveName, [&](const std::string& name, int fd) {
        if (fd < 0) {
            return true;
        }
        LogBeside log{name, false, std::vector<unsigned char>(base_block::kLogCopy)};
        std::size_t got = 0;
        struct stat status {};
        log.regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        if (!log.regular || !ReadAllAt(fd, log.block.data(), log.block.size(), 0, &got)) {
            got = 0;
        }
        log.block.resize(got);
        logs.push_back(std::move(log));
        fds.push_back(fd);
        return true;
    });
    const SaveChoice choice = ChooseSave(logs, hiveBaseBlock);
    *chosenFd = -1;
    for (std::size_t i = 0; i < logs.size(); ++i) {
        if (choice.inPlace && logs[i].name == choice.log) {
            *chosenFd = fds[i];
        } else {
            ::close(fds[i]);
        }
    }
    return choice.log;
}
