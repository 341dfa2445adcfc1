// What every backend's log file must do with real files, run in a fresh directory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "job/log_file.h"
#include "tests/support/temp_directory.h"

struct LogFileBackend {
    std::string name;
    std::function<std::unique_ptr<LogFile>()> make;
    // Holds the named file open the way another process would, until the token is dropped.
    std::function<std::shared_ptr<void>(const std::string&)> holdExclusively;
};

// The log has no directory of its own: it lies in the current one, made fresh for each case.
class LogFileContract : public testing::TestWithParam<LogFileBackend> {
  protected:
    TempDirectory directory_;
};

inline void PrintTo(const LogFileBackend& backend, std::ostream* os) {
    *os << backend.name;
}
