// The failure record in "failed.log": written only when the tail carried /l.
#pragma once

#include <cstddef>

#include "job/command_options.h"
#include "job/log_file.h"

extern const char kFailedLogName[];  // "failed.log"

// Longest record; the buffer holds it and its NUL.
constexpr std::size_t kRecordBufferSize = 256;

// Formats "%s / s:%s / n:%s / v:%s" into buffer (kRecordBufferSize bytes), cutting the record
// to its first 255 characters. Returns its length without the NUL.
std::size_t FormatFailedRecord(const char* message, const JobOptions& options, char* buffer);

void WriteFailedLog(const char* message, const JobOptions& options, LogFile& logFile);
