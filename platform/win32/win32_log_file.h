// The failure log's file on Win32: held without sharing while one record is written.
#pragma once

#include "job/log_file.h"

class Win32LogFile : public LogFile {
  public:
    ~Win32LogFile() override;

    bool Open(const char* name) override;
    void WriteAtStart(const char* bytes, std::size_t count) override;
    void Close() override;

  private:
    void* handle_ = nullptr;  // a HANDLE; null while closed
};
