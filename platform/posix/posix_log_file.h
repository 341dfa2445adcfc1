// The failure log's file on POSIX: created 0666 under the umask, never truncated, and held
// with an exclusive lock, in the place of a Windows share mode of 0, while it is open.
#pragma once

#include "job/log_file.h"

class PosixLogFile : public LogFile {
  public:
    ~PosixLogFile() override;

    bool Open(const char* name) override;
    void WriteAtStart(const char* bytes, std::size_t count) override;
    void Close() override;

  private:
    int fd_ = -1;
};
