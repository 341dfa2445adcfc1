#include "cli/hive_job.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "job/adapter_value.h"
#include "job/command_options.h"
#include "job/failed_log.h"
#include "platform/hive/hive_file.h"
#include "platform/hive/hive_registry.h"
#include "platform/posix/posix_log_file.h"

namespace {

class HeapMemory : public WorkingCopyMemory {
  public:
    void Release(char* copy) override { std::free(copy); }
};

int Refuse(std::FILE* messages, const std::string& path, const std::string& reason) {
    std::fprintf(messages, "adaptervalue: %s: %s\n", path.c_str(), reason.c_str());
    return kExitUnusable;
}

}  // namespace

int RunOnHive(const CommandLine& command, std::FILE* messages) {
    const std::string problem = CheckHiveFile(command.hivePath);
    if (!problem.empty()) {
        return Refuse(messages, command.hivePath, problem);
    }
    std::string reason;
    hive_h* hive = OpenHiveForWriting(command.hivePath, &reason);
    if (hive == nullptr) {
        return Refuse(messages, command.hivePath, reason);
    }

    char* copy = static_cast<char*>(std::malloc(command.tail.size() + 1));
    if (copy == nullptr) {
        hivex_close(hive);
        return Refuse(messages, command.hivePath, "out of memory");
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
        return Refuse(messages, command.hivePath, reason);
    }
    hivex_close(hive);

    if (outcome.writesIssued != 0 && outcome.writesFailed == 0) {
        return kExitDone;
    }
    char record[kRecordBufferSize];
    // Every way here recorded a message: no write at all, or a write that failed.
    FormatFailedRecord(outcome.lastFailure, options, record);
    std::fprintf(messages, "adaptervalue: %s\n", record);
    return kExitJobFailed;
}
