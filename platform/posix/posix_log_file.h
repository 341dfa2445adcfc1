// The failure log's file on POSIX: created 0666 under the umask, never truncated, and held
// with an exclusive lock, in the place of a Windows share mode of 0, while it is open. Only a
// regular file with one name is written: a link, a second hard link, a FIFO, device or
// directory in its place is left alone, as a file held by another process is, and the reason
// goes to notices, as does a record that can't be written.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "job/log_file.h"

class PosixLogFile : public LogFile {
  public:
    // notice, when given, is told why a record is not written.
    // afterOpen, for tests, runs between the open and the checks of what was opened.
    explicit PosixLogFile(std::function<void(const std::string&)> notice = {},
                          std::function<void()> afterOpen = {})
        : notice_(std::move(notice)), afterOpen_(std::move(afterOpen)) {}
    ~PosixLogFile() override;

    bool Open(const char* name) override;
    void WriteAtStart(const char* bytes, std::size_t count) override;
    void Close() override;

  private:
    bool OpenIn(int directory, const char* name);
    void Refused(const char* name, const std::string& why);

    std::function<void(const std::string&)> notice_;
    std::function<void()> afterOpen_;
    int fd_ = -1;
};
