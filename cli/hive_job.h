// One run of the job on a hive file: open (recovering it when dirty), run, save, and the exit
// status.
#pragma once

#include <cstdio>

#include "cli/command_line.h"

constexpr int kExitDone = 0;
constexpr int kExitJobFailed = 1;
constexpr int kExitUnusable = 2;

// Messages go to messages (stderr for the command); the changes and replays that --dry-run
// and --verbose show go to out (stdout).
int RunOnHive(const CommandLine& command, std::FILE* messages, std::FILE* out);
