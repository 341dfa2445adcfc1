// adaptervalue: the adapter value job on an offline Windows SYSTEM hive.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "job/adapter_value.h"
#include "job/command_options.h"
#include "job/failed_log.h"
#include "platform/hive/hive_file.h"
#include "platform/hive/hive_registry.h"
#include "platform/posix/posix_log_file.h"

#ifndef ADAPTERVALUE_VERSION
#error "the build gives the version"
#endif

namespace {

constexpr int kExitDone = 0;
constexpr int kExitJobFailed = 1;
constexpr int kExitUnusable = 2;

class HeapMemory : public WorkingCopyMemory {
public:
    void Release(char* copy) override { std::free(copy); }
};

int Refuse(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "adaptervalue: %s: %s\n", path.c_str(), reason.c_str());
    return kExitUnusable;
}

int Run(const CommandLine& command) {
    const std::string problem = CheckHiveFile(command.hivePath);
    if (!problem.empty()) {
        return Refuse(command.hivePath, problem);
    }
    std::string reason;
    hive_h* hive = OpenHiveForWriting(command.hivePath, &reason);
    if (hive == nullptr) {
        return Refuse(command.hivePath, reason);
    }

    char* copy = static_cast<char*>(std::malloc(command.tail.size() + 1));
    if (copy == nullptr) {
        hivex_close(hive);
        return Refuse(command.hivePath, "out of memory");
    }
    std::memcpy(copy, command.tail.c_str(), command.tail.size() + 1);
    // The record printed on failure is formed from a scan of its own copy: the job's copy is
    // released by the job.
    std::string tail = command.tail;
    const JobOptions options = ScanCommandOptions(tail.data());

    HiveRegistry registry(hive);
    PosixLogFile logFile;
    HeapMemory memory;
    JobPlatform platform{registry, logFile, memory};
    const JobOutcome outcome = UpdateAdapterValue(copy, platform);

    if (registry.Modified() && !SaveHiveAtomically(hive, command.hivePath, &reason)) {
        hivex_close(hive);
        return Refuse(command.hivePath, reason);
    }
    hivex_close(hive);

    if (outcome.writesIssued != 0 && outcome.writesFailed == 0) {
        return kExitDone;
    }
    char record[kRecordBufferSize];
    FormatFailedRecord(outcome.lastFailure != nullptr ? outcome.lastFailure : kMessageNotFound,
                       options, record);
    std::fprintf(stderr, "adaptervalue: %s\n", record);
    return kExitJobFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const CommandLine command = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (command.action) {
        case CommandLine::Action::kHelp:
            std::fputs(kUsage, stdout);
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
    return Run(command);
}
