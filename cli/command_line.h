// The Linux command's own arguments: the hive, and the words that make the job's command tail.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
    enum class Action { kRun, kHelp, kVersion, kUsageError };
    Action action = Action::kRun;
    std::string hivePath;
    std::string tail;   // the words joined with single blanks
    std::string error;  // for kUsageError
};

CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

extern const char kUsage[];
