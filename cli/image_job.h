// One run of the job on the Windows of a disk image: the hive and its logs read into memory
// through libguestfs, the same run as on a local hive, and its save made on the image in the
// same order of writes and flushes.
#pragma once

#include <cstdio>

#include "cli/command_line.h"

int RunOnImage(const CommandLine& command, std::FILE* messages, std::FILE* out);
