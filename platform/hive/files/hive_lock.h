// Advisory locks that make our own runs on one hive take turns. Other tools do not take them,
// but a program that takes one on the hive is waited for all the same, and named.
#pragma once

#include <functional>
#include <string>

enum class LockResult {
    kLocked,
    kBusy,         // held by another process, and we were not to wait
    kUnsupported,  // the filesystem has no locks: go on without
    kFailed,       // errno says why
};

// Takes an exclusive (writer) or shared (reader) lock on the open file. While it waits, it
// calls stillWaiting with the seconds waited so far: after a second, then every minute.
LockResult LockHive(int fd, bool exclusive, bool wait,
                    const std::function<void(unsigned)>& stillWaiting);

// Who holds a lock on an open file, as /proc/locks tells; an empty pid where it can't be told.
struct LockHolder {
    bool ours = false;  // a run of adaptervalue
    std::string pid;
    std::string program;  // its name, as /proc/PID/comm gives it
};
LockHolder FindLockHolder(int fd);

// The lines for a run that waits (seconds: how long so far) and for one that must not.
std::string DescribeWait(const LockHolder& holder, const std::string& path, unsigned seconds);
std::string DescribeBusy(const LockHolder& holder);
