// One run of the job on the Windows of a disk image: the hive and its logs read into memory
// from the volume (disk_image.h), the same run as on a local hive, and its save's writes and
// flushes made to the files on the volume in the same order.
#pragma once

#include <cstdio>

#include "cli/command_line.h"

int RunOnImage(const CommandLine& command, std::FILE* messages, std::FILE* out);
