#include "job/command_options.h"

#include <cstring>

const char kDefaultValueName[] = "LogLinkStateEvent";

namespace {

// The option a "/x:" prefix fills, or null for a letter that names none.
const char** OptionSlot(JobOptions& options, char letter) {
    switch (letter) {
        case 's':
            return &options.service;
        case 'n':
            return &options.valueName;
        case 'v':
            return &options.valueData;
        default:
            return nullptr;
    }
}

}  // namespace

JobOptions ScanCommandOptions(char* workingCopy) {
    JobOptions options;
    char* tail = workingCopy;
    // The end of the tail is its original end: the NULs that the scan writes behind itself are
    // cut points, not the end.
    const std::size_t end = std::strlen(tail);
    std::size_t i = 0;
    while (end != 0) {
        if (tail[i] == '/' && i + 1 != end && tail[i + 2] == ':') {
            if (const char** slot = OptionSlot(options, tail[i + 1])) {
                if (*slot != nullptr) {
                    options.optionRepeated = true;
                } else {
                    *slot = tail + i + 3;
                    i += 3;
                }
            }
        } else if (tail[i] == '/' && tail[i + 1] == 'l' && (i + 2 == end || tail[i + 2] == ' ')) {
            options.logFailures = true;
        }
        if (tail[i] == ' ') {
            tail[i] = '\0';
        }
        if (i == end) {
            break;  // a prefix closed the tail
        }
        ++i;
        if (i == end) {
            break;
        }
    }
    if (options.valueName == nullptr) {
        options.valueName = kDefaultValueName;
    }
    return options;
}
