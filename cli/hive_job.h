// One run of the job on a hive file: open (recovering it when dirty), run, save, and the exit
// status.
#pragma once

#include <cstdio>
#include <string>

#include "cli/command_line.h"
#include "cli/report.h"
#include "platform/hive/files/hive_file.h"

constexpr int kExitDone = 0;
constexpr int kExitJobFailed = 1;
constexpr int kExitUnusable = 2;

// Where a run works: the hive file, the path its lines name, and the writes of its save.
struct HiveTarget {
    std::string path;
    const HeldHive* held = nullptr;  // instead of path: a hive held in memory (a disk image's)
    std::string shown;
    SaveIoLayer io;  // over the save's own files, where they are elsewhere too (a disk image)
    bool checkHibernation = true;  // a local hive: its volume's hiberfil.sys is looked at
};

// Messages go to messages (stderr for the command); the changes and replays that --dry-run
// and --verbose show go to out (stdout).
int RunOnHive(const CommandLine& command, std::FILE* messages, std::FILE* out);
// The run on a target, its lines and fields given to report; the status, for the caller to end
// the report with (Report::Finish), after what it has to add.
int RunOnTarget(const CommandLine& command, const HiveTarget& target, Report& report);
