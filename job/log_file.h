// The failure log's file as the job sees it: open always, write at the start, close.
#pragma once

#include <cstddef>

class LogFile {
  public:
    virtual ~LogFile() = default;

    // Opens the named file for writing without sharing, creating it when missing and leaving
    // an existing one as it is. False when it can't be opened; nothing is reported.
    virtual bool Open(const char* name) = 0;
    // One write of count bytes at offset 0 of the open file; its outcome is not examined.
    virtual void WriteAtStart(const char* bytes, std::size_t count) = 0;
    virtual void Close() = 0;
};
