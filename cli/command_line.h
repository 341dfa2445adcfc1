// The Linux command's own arguments: the hive, and the words that make the job's command tail.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
    enum class Action { kRun, kHelp, kVersion, kUsageError };
    Action action = Action::kRun;
    std::string hivePath;
    std::vector<std::string> images;  // --image: the disks of one machine
    std::string root;                 // --root: the installation, where there are several
    bool dryRun = false;   // the whole run, writing nothing, each change it would make printed
    bool verbose = false;  // each change made and each replay printed
    bool noWait = false;   // end at once when another run holds the hive
    bool list = false;     // the hive's network adapters and their values, no job
    bool json = false;     // one JSON document on standard output instead of lines
    std::string tail;      // the words joined with single blanks
    std::string error;     // for kUsageError
    // Words after "--" that are spelled as our options: tail words all the same, but a user who
    // meant one as an option hears of it.
    std::vector<std::string> optionsInTail;
};

CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

extern const char kUsage[];
