// Changing a hive in place, in Windows' own order of writes: the changed pages go first into a
// transaction log, then the hive is marked dirty, the pages written where they belong, the hive
// marked clean, and the log entry retired. Killed at any point, the hive that Windows (or our
// replay) loads next holds the old or the new content in full.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/hive/files/changed_pages.h"

// The steps, in order; a failure names the one it stopped in.
enum class InPlaceStep {
    kLog,          // a: the log's base block and its one entry
    kMarkDirty,    // b: the hive's primary sequence number one up
    kPages,        // c: the pages in place
    kMarkClean,    // d: the base block whole: both numbers, bins size, time, checksum
    kRetireEntry,  // e: the log cut back to its base block
};

const char* DescribeStep(InPlaceStep step);

// The two files an in-place save writes, by their role: whatever holds them (local files, the
// files on a disk image, a test's stub), the save's steps are the same.
enum class SaveFile { kHive, kLog };

// Every write, size change and flush goes through here, by role, so that tests can fail any of
// them and a disk image can write them where its files are. false, with errno, for a failure.
struct InPlaceIo {
    std::function<bool(SaveFile, const unsigned char*, std::size_t, std::uint64_t)> write;
    std::function<bool(SaveFile, std::uint64_t)> truncate;
    std::function<bool(SaveFile)> flush;      // fsync: the size changed
    std::function<bool(SaveFile)> dataFlush;  // fdatasync: it didn't
    // The hive and the log open as these descriptors.
    static InPlaceIo Local(int hiveFd, int logFd);
};

struct InPlaceResult {
    bool done = false;
    InPlaceStep step = InPlaceStep::kLog;  // where it stopped, when not done
    bool inFlush = false;                  // the step's writes were made; its flush failed
    int error = 0;
};

// What the hive holds after WriteUnderLog stopped, for the user's line: logName is the log it
// wrote, reconciled whether a recovered hive was first made what its logs recover.
std::string StateAfterChange(const InPlaceResult& result, const std::string& logName,
                             bool reconciled);
// The same after ReconcileInPlace stopped.
std::string StateAfterReconcile(const InPlaceResult& result);

// baseBlock is the hive's as it is on disk, clean; hiveSize the file's size now.
InPlaceResult WriteUnderLog(std::uint64_t hiveSize, const unsigned char* baseBlock,
                            const ChangedPages& pages, std::uint64_t fileTime, const InPlaceIo& io);

// A dirty hive made what its logs recover, in place, while its logs still protect it: the pages
// the replay wrote (offsets in the bins) copied from the recovered image in recoveredFd and
// flushed, then the recovered base block (clean) written and flushed.
InPlaceResult ReconcileInPlace(std::uint64_t hiveSize, int recoveredFd,
                               const std::vector<std::uint32_t>& pages, const InPlaceIo& io);
