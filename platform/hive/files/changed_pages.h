// The 4 KiB pages of the hive bins that a set of value changes alters, worked out without
// writing anything: directly on the value's cells where the new data fits the value's present
// storage, otherwise by letting hivex make the change in memory and comparing its result with
// the hive page by page. The key of each change gets the time of the change as its last-write
// time, as Windows sets it.
#pragma once

#include <hivex.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/hive/format/base_block.h"
#include "platform/hive/view/hive_registry.h"

struct ChangedPages {
    std::map<std::uint32_t, std::vector<unsigned char>> pages;  // by offset in the hive bins
    std::uint32_t hiveBinsSize = 0;                             // after the change
    bool patchedDirectly = false;
};

// imageFd holds the hive as it is (the hive file itself, or a replayed copy), and imageName
// names it for hivex, which opens it for writing only when a change can't be patched directly;
// fileTime is the time of the change as a FILETIME. Nothing is written to the image. False,
// with the reason, when the image can't be read or hivex refuses the change.
bool FindChangedPages(int imageFd, const std::string& imageName,
                      const std::vector<ValueChange>& changes, std::uint64_t fileTime,
                      ChangedPages* result, std::string* reason);

// The pages of the hive bins in which two images differ, new pages of a grown image included;
// the hive bins size is the new image's.
bool DiffPages(int oldFd, const unsigned char* newImage, std::size_t newSize, ChangedPages* result,
               std::string* reason);

// Now as a FILETIME: 100 ns steps since 1601, UTC.
std::uint64_t FileTimeNow();
