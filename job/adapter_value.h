// The job: find the network adapter instance of a driver service and replace one of its values.
#pragma once

#include "job/log_file.h"
#include "job/registry.h"
#include "job/working_copy.h"

// Failure messages, spelled as callers grep for them.
extern const char kMessageBadCommandLine[];  // "bad commandline"
extern const char kMessageOptionRepeated[];  // "the same option inputed"
extern const char kMessageNotFound[];        // "search registory not found"
extern const char kMessageValueWrong[];      // "inputed value wrong"
extern const char kMessageWriteFailed[];     // "value write failed"

extern const char kClassRootPath[];  // "System\CurrentControlSet\Control\Class"

struct JobPlatform {
    Registry& registry;
    LogFile& logFile;
    WorkingCopyMemory& memory;
};

// What a run did, for builds that report an exit status; the Windows shell ignores it.
struct JobOutcome {
    int writesIssued = 0;
    int writesFailed = 0;
    const char* lastFailure = nullptr;  // the last message recorded, null when none
};

// Takes ownership of the working copy and releases it once the last record is written.
JobOutcome UpdateAdapterValue(char* workingCopy, JobPlatform& platform);
