// A log file and a working-copy allocator held in memory, with what the job did to them.
#pragma once

#include <string>
#include <vector>

#include "job/log_file.h"
#include "job/working_copy.h"

class MemoryLogFile : public LogFile {
  public:
    bool refuseOpen = false;
    std::string content;               // the file's bytes; writes at offset 0 never truncate
    std::vector<std::string> records;  // each write, in order
    std::vector<std::string> opened;   // each name opened
    int closes = 0;

    bool Open(const char* name) override {
        if (refuseOpen) {
            return false;
        }
        opened.emplace_back(name);
        return true;
    }
    void WriteAtStart(const char* bytes, std::size_t count) override {
        records.emplace_back(bytes, count);
        if (content.size() < count) {
            content.resize(count);
        }
        content.replace(0, count, bytes, count);
    }
    void Close() override { ++closes; }
};

// Hands out working copies and counts what comes back.
class CountingMemory : public WorkingCopyMemory {
  public:
    ~CountingMemory() override {
        for (char* copy : copies_) {
            delete[] copy;
        }
    }
    char* Copy(const std::string& tail) {
        char* copy = new char[tail.size() + 1];
        tail.copy(copy, tail.size());
        copy[tail.size()] = '\0';
        copies_.push_back(copy);
        return copy;
    }
    void Release(char* copy) override { released.push_back(copy); }

    std::vector<char*> released;

  private:
    std::vector<char*> copies_;
};
