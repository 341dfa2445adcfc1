/*
 * Takes a flock on an open hive, first without blocking and then, if the caller will wait, with a
 * blocking call that a one-second timer breaks so that the wait can be announced. Timer and
 * SIGALRM handler belong to the whole process, so the timer is stopped and the old handler
 * restored before the unbounded wait.
 */
#include "platform/hive/hive_lock.h"

#include <sys/file.h>
#include <sys/time.h>

#include <cerrno>
#include <csignal>

namespace {

// Empty but needed: by default SIGALRM ends the process, and an ignored signal would not interrupt
// flock.
void Interrupt(int) {}

bool NoLocksHere(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL;
}

// Waits for the lock, with SIGALRM breaking the wait once after a second.
int WaitForLock(int fd, int operation, const std::function<void()>& stillWaiting) {
    struct sigaction interrupt {};
    struct sigaction previous {};
    interrupt.sa_handler = Interrupt;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;  // no SA_RESTART: flock must return
    ::sigaction(SIGALRM, &interrupt, &previous);
    itimerval second{};
    second.it_value.tv_sec = 1;
    ::setitimer(ITIMER_REAL, &second, nullptr);

    int result = ::flock(fd, operation);
    const bool interrupted = result != 0 && errno == EINTR;

    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    if (interrupted) {
        stillWaiting();
        // Other signals can still break this wait, so the lock is asked for again.
        do {
            result = ::flock(fd, operation);
        } while (result != 0 && errno == EINTR);
    }
    return result;
}

}  // namespace

LockResult LockHive(int fd, bool exclusive, bool wait, const std::function<void()>& stillWaiting) {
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
