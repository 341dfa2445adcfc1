// A SYSTEM hive file: checked before hivex may write to it, and saved atomically.
#pragma once

#include <hivex.h>

#include <functional>
#include <string>

// Why the file can't be used (missing, unreadable, not writable, not a hive, dirty), or empty.
// Reads the base block only; hivex judges the rest when it opens the file.
std::string CheckHiveFile(const std::string& path);

// Opens a checked hive for writing in memory; null, with the reason, when hivex refuses it.
hive_h* OpenHiveForWriting(const std::string& path, std::string* reason);

// The steps of a save, replaceable so that tests can fail each of them.
struct SaveSteps {
    std::function<int(hive_h*, const char*)> commit = [](hive_h* h, const char* name) {
        return hivex_commit(h, name, 0);
    };
    std::function<int(const char*, const char*)> rename;  // ::rename when empty
};

// Commits into a new file beside the original, flushes it, gives it the original's permission
// bits and renames it over the original, then flushes the directory. On any failure the
// original is untouched, the new file is gone, and false comes back with the reason.
bool SaveHiveAtomically(hive_h* hive, const std::string& path, std::string* reason,
                        const SaveSteps& steps = {});
