// adaptervalue: the adapter value job on an offline Windows SYSTEM hive.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/hive_job.h"
#include "cli/image_job.h"

#ifndef ADAPTERVALUE_VERSION
#error "the build gives the version"
#endif

// Parses the arguments and acts on the result: help and version are answered on standard output, a
// usage error on standard error, and a run goes to the image or the hive job, whose status becomes
// the exit status.
int main(int argc, char** argv) {
    const CommandLine command = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (command.action) {
        case CommandLine::Action::kHelp:
            std::fputs(kUsage, stdout);
            // Output is buffered, so a full disk may show only at the flush; the exit status must
            // report it.
            return std::fflush(stdout) == 0 ? kExitDone : kExitUnusable;
        case CommandLine::Action::kVersion:
            std::printf("adaptervalue %s\n", ADAPTERVALUE_VERSION);
            return std::fflush(stdout) == 0 ? kExitDone : kExitUnusable;
        case CommandLine::Action::kUsageError:
            std::fprintf(stderr, "adaptervalue: %s\nTry 'adaptervalue --help'.\n",
                         command.error.c_str());
            return kExitUnusable;
        case CommandLine::Action::kRun:
            break;
    }
    for (const std::string& word : command.optionsInTail) {
        std::fprintf(stderr,
                     "adaptervalue: warning: %s comes after --, so it is a word of the command "
                     "tail, not an option\n",
                     word.c_str());
    }
    // The parser refuses --hive together with --image, so the disks alone decide.
    return command.images.empty() ? RunOnHive(command, stderr, stdout)
                                  : RunOnImage(command, stderr, stdout);
}
