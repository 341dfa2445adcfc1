// The changes of a run made through hivex, for the two saves that need hivex to make them: a
// change too big to be patched where its data is (saved in place), and every whole-file save.
// hivex's handles are the cells' file offsets, so the changes recorded on one handle apply to
// another opened on the same image.
#pragma once

#include <hivex.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hive/view/hive_registry.h"

// A handle of hivex's own for writing on the image that imageName names, the changes made in
// it; null, with the reason, when hivex refuses the image or a change.
hive_h* ApplyThroughHivex(const std::string& imageName, const std::vector<ValueChange>& changes,
                          std::string* reason);

// The changed keys' last-write times set in an image hivex committed (hivex leaves them as
// they were; Windows sets them when a value changes). False when a key lies outside it.
bool SetKeyTimes(unsigned char* image, std::size_t size, const std::vector<ValueChange>& changes,
                 std::uint64_t fileTime);

// The same in a file hivex committed into; false, with errno, when a key lies outside it or a
// write fails.
bool SetKeyTimesInFile(int fd, const std::vector<ValueChange>& changes, std::uint64_t fileTime);
