// A transaction log of the new format (Windows 8.1 and later), as read from NAME.LOG1 or
// NAME.LOG2: its base block copy and its entries, each checked against the log's own bytes
// before anything in it is trusted. Nothing here writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A log's bytes, read from its file as far as they are used (the live entries of a log are
// usually a small part of it), or made in memory (tests, fuzzers).
class LogFileBytes {
  public:
    LogFileBytes() = default;
    LogFileBytes(const std::vector<unsigned char>& bytes);  // NOLINT: the usual source
    // Takes the open file, of the given size.
    static LogFileBytes FromFile(int fd, std::size_t size);

    std::size_t size() const { return source_ ? source_->size : 0; }
    bool empty() const { return size() == 0; }
    // The count bytes at offset, or null when they lie past the end or reading them failed.
    const unsigned char* At(std::size_t offset, std::size_t count) const;
    // The errno of a failed read, or 0.
    int ReadError() const { return source_ ? source_->error : 0; }

  private:
    struct Source {
        ~Source();
        int fd = -1;
        std::unique_ptr<unsigned char[]> buffer;  // not zeroed: untouched pages cost nothing
        std::size_t size = 0;
        std::size_t loaded = 0;
        int error = 0;
    };
    std::shared_ptr<Source> source_;
};

struct TransactionLog {
    std::string name;  // for messages: the file name beside the hive
    LogFileBytes bytes;
};

struct LogEntry {
    std::size_t offset;  // in the log file
    std::uint32_t size;
    std::uint32_t flags;
    std::uint32_t sequence;
    std::uint32_t hiveBinsSize;  // the hive bins size after this entry
    std::uint32_t pageCount;
};

// A dirty page: its place in the hive bins, and where its bytes lie in the log.
struct LogPage {
    std::uint32_t hiveOffset;
    std::uint32_t size;
    std::size_t logOffset;
};

constexpr std::size_t kLogEntryHeaderSize = 40;

// Why the log can't count for the primary whose base block is given, or empty. A log that
// counts has a valid base block copy of the new format, the primary's identity, a base
// sequence number not below the primary's secondary one, and a valid first entry that carries
// that number.
std::string WhyLogDoesNotCount(const TransactionLog& log, const unsigned char* primaryBaseBlock);

std::uint32_t LogBaseSequence(const TransactionLog& log);

// The whole, valid entry at offset: signature, size (at least the header, a multiple of 512,
// inside the file), hive bins size (a multiple of 4096) and both hashes right. A torn or
// stale write fails here.
std::optional<LogEntry> ReadLogEntry(const TransactionLog& log, std::size_t offset);

// The entry's pages, when every reference and its bytes lie inside the entry and inside the
// entry's hive bins size; otherwise nothing, and problem says what is wrong.
std::optional<std::vector<LogPage>> ReadLogPages(const TransactionLog& log, const LogEntry& entry,
                                                 std::string* problem);
