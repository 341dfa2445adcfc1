// Advisory locks that make our own runs on one hive take turns. Other tools do not take them.
#pragma once

#include <functional>

enum class LockResult {
    kLocked,
    kBusy,         // held by another run, and we were not to wait
    kUnsupported,  // the filesystem has no locks: go on without
    kFailed,       // errno says why
};

// Takes an exclusive (writer) or shared (reader) lock on the open file. While it waits, it
// calls stillWaiting once, after a second.
LockResult LockHive(int fd, bool exclusive, bool wait, const std::function<void()>& stillWaiting);
