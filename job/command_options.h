// Scanning the command tail's working copy into the options of one run.
#pragma once

extern const char kDefaultValueName[];  // "LogLinkStateEvent"

// Texts point into the working copy (the default value name excepted); null means absent,
// which differs from present and empty.
struct JobOptions {
    const char* service = nullptr;
    const char* valueName = nullptr;
    const char* valueData = nullptr;
    bool logFailures = false;
    bool optionRepeated = false;
};

// Cuts the working copy in place (every blank becomes NUL) and never fails.
JobOptions ScanCommandOptions(char* workingCopy);
