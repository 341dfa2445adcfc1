/*
 * Takes a flock on an open hive and, while another process has it, finds out whom to name to the
 * user. LockHive tries once without blocking and goes on to WaitForLock only when the lock is held
 * and the caller may wait. FindLockHolder looks for the holder by device and inode, and the
 * Describe functions word what it found, more vaguely the less is known. That lookup is separate
 * from the lock attempt, so the holder may have changed or gone in between.
 */
#include "platform/hive/files/hive_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Empty, but needed: an ignored SIGALRM would not break flock's wait, and the default action would
// end the process.
void Interrupt(int) {}

bool NoLocksHere(int error) {
    // EINVAL: flock on a filesystem that never had locks (some FUSE and network mounts).
    return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL;
}

// Waits for the lock, SIGALRM breaking the wait after a second and then every minute, so that
// the user hears how long it has lasted.
int WaitForLock(int fd, int operation, const std::function<void(unsigned)>& stillWaiting) {
    struct sigaction interrupt {};
    struct sigaction previous {};
    interrupt.sa_handler = Interrupt;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;  // no SA_RESTART: flock must return
    ::sigaction(SIGALRM, &interrupt, &previous);
    itimerval timer{};
    timer.it_value.tv_sec = 1;
    // The repeat also covers an alarm that fires before flock has begun to block: that one breaks
    // no wait, but the next does.
    timer.it_interval.tv_sec = 60;
    ::setitimer(ITIMER_REAL, &timer, nullptr);

    const auto started = std::chrono::steady_clock::now();
    int result = 0;
    for (;;) {
        result = ::flock(fd, operation);
        if (result == 0 || errno != EINTR) {
            break;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - started);
        // Another signal's handler can bring flock back with EINTR too, so a call may come off the
        // timer's schedule.
        stillWaiting(static_cast<unsigned>(waited.count()));
    }
    // Kept over the cleanup calls, which may overwrite it: LockHive reads errno to tell
    // kUnsupported from kFailed.
    const int error = errno;

    // The timer stops before the old handler returns; a late alarm would otherwise meet the
    // previous action, which by default ends the process.
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    errno = error;
    return result;
}

}  // namespace

LockResult LockHive(int fd, bool exclusive, bool wait,
                    const std::function<void(unsigned)>& stillWaiting) {
    const int operation = exclusive ? LOCK_EX : LOCK_SH;
    if (::flock(fd, operation | LOCK_NB) == 0) {
        return LockResult::kLocked;
    }
    if (NoLocksHere(errno)) {
        return LockResult::kUnsupported;
    }
    if (errno != EWOULDBLOCK) {
        return LockResult::kFailed;
    }
    if (!wait) {
        return LockResult::kBusy;
    }
    if (WaitForLock(fd, operation, stillWaiting) == 0) {
        return LockResult::kLocked;
    }
    return NoLocksHere(errno) ? LockResult::kUnsupported : LockResult::kFailed;
}

LockHolder FindLockHolder(int fd) {
    LockHolder holder;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return holder;
    }
    // Built as the kernel prints it, device numbers in hex and inode in decimal: major 253, minor
    // 1, inode 56789 give "fd:01:56789".
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(status.st_dev),
                  minor(status.st_dev), static_cast<unsigned long long>(status.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:56789 0 EOF"; a waiter's line has "->" after its
    // number, and so is passed over.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, pid, file;
        if (!(words >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK" ||
            file != device) {
            continue;
        }
        holder.pid = pid;
        // If the process has ended by now, the name stays empty and only the pid is reported.
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, holder.program);
        // The kernel cuts comm to 15 characters; this name's 12 fit.
        holder.ours = holder.program == "adaptervalue";
        break;
    }
    return holder;
}

std::string DescribeWait(const LockHolder& holder, const std::string& path, unsigned seconds) {
    std::string line;
    if (holder.ours) {
        line = "waiting for another run on " + path + " (process " + holder.pid + ")";
    } else if (!holder.pid.empty()) {
        line = "waiting for another process, " +
               (holder.program.empty() ? std::string() : holder.program + " ") + "(process " +
               holder.pid + "), to release its lock on " + path;
    } else {
        line = "waiting for another process to release its lock on " + path;
    }
    // Whole minutes, rounded down: 1 s gives the plain line, 61 s "still ..., after 1 min".
    return seconds < 60 ? line
                        : "still " + line + ", after " + std::to_string(seconds / 60) + " min";
}

std::string DescribeBusy(const LockHolder& holder) {
    if (holder.ours) {
        return "another run of adaptervalue (process " + holder.pid + ") is using it (--no-wait)";
    }
    if (!holder.pid.empty()) {
        return "another process, " +
               (holder.program.empty() ? std::string() : holder.program + " ") + "(process " +
               holder.pid + "), holds a lock on it (--no-wait)";
    }
    return "another process holds a lock on it (--no-wait)";
}
