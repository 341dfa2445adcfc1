// A transaction log of the new format (Windows 8.1 and later), as read from NAME.LOG1 or
// NAME.LOG2: its base block copy and its entries, each checked against the log's own bytes
// before anything in it is trusted; and the one entry that an in-place save writes. The entry's
// layout is named here once, for the reader and the writer alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hive/format/base_block.h"

// A log entry, from its first byte: the header, then the page references, then the pages.
namespace log_entry {
constexpr std::size_t kSignature = 0;  // "HvLE"
constexpr std::size_t kSize = 4;       // of the whole entry, a multiple of 512
constexpr std::size_t kFlags = 8;      // bit 0 becomes the base block's flags bit 0
constexpr std::size_t kSequence = 12;
constexpr std::size_t kHiveBinsSize = 16;  // after this entry
constexpr std::size_t kPageCount = 20;
constexpr std::size_t kPagesHash = 24;   // Marvin32 of the bytes from kHeaderSize to the end
constexpr std::size_t kHeaderHash = 32;  // Marvin32 of the bytes before it
constexpr std::size_t kHeaderSize = 40;
// Each page reference: its offset in the hive bins, then its size.
constexpr std::size_t kReferenceSize = 8;
constexpr std::size_t kReferenceOffset = 0;
constexpr std::size_t kReferenceBytes = 4;
constexpr std::size_t kAlignment = 512;
constexpr std::uint32_t kPageUnit = kHivePageSize;  // a page is a whole number of them
}  // namespace log_entry

// A log's bytes, read from its file a bounded piece at a time (what a log claims never sets
// how much memory a run takes), or held in memory (tests, fuzzers).
class LogFileBytes {
  public:
    // The file a log is read from; the files layer opens it.
    class File {
      public:
        virtual ~File() = default;
        // The count bytes at offset into out, got of them; false, with errno, where the read
        // fails. got below count: the file ends there.
        virtual bool ReadAt(std::size_t offset, std::size_t count, unsigned char* out,
                            std::size_t* got) const = 0;
    };

    LogFileBytes() = default;
    LogFileBytes(const std::vector<unsigned char>& bytes);  // NOLINT: the usual source
    // The file, of the size it had when it was opened.
    LogFileBytes(std::shared_ptr<const File> file, std::size_t size);

    std::size_t size() const { return source_ ? source_->size : 0; }
    bool empty() const { return size() == 0; }
    // The count bytes at offset into out; false when they lie past the end or reading them
    // failed (ReadProblem then says why).
    bool Read(std::size_t offset, std::size_t count, unsigned char* out) const;
    // The count bytes at offset handed to visit a bounded piece at a time, in order (what a log
    // claims never sets how much is held at once); false where a read fails or visit says so.
    bool ReadInPieces(std::size_t offset, std::size_t count,
                      const std::function<bool(const unsigned char*, std::size_t)>& visit) const;
    // Why a read of the file failed, or empty: a log that can't be read to its end must not
    // pass for one that ends there.
    std::string ReadProblem() const;

  private:
    struct Source {
        std::shared_ptr<const File> file;   // or
        std::vector<unsigned char> memory;  // when there is no file
        std::size_t size = 0;
        int error = 0;
        bool shrank = false;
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

// Empty where the log's base block copy (its first size bytes) makes it a log of the new format
// of the hive whose base block is given, as Windows writes one: a log we may save under, and
// one that may count for a replay. Otherwise what it is instead.
std::string WhyLogIsNotOurs(const unsigned char* logBlock, std::size_t size,
                            const unsigned char* hiveBaseBlock);

// A log beside the hive, as the choice of a save sees it.
struct LogBeside {
    std::string name;                  // NAME.LOG1, NAME.LOG2
    bool regular = false;              // a regular file
    std::vector<unsigned char> block;  // its first 512 bytes, or fewer where it is shorter
};

// How a hive is saved, decided once when it is opened: in place under the first log of ours
// (LOG1 before LOG2), as Windows saves it, or whole, as a new file renamed over it, where there
// is none.
struct SaveChoice {
    bool inPlace = false;
    std::string log;  // in place: the log it is saved under
};
SaveChoice ChooseSave(const std::vector<LogBeside>& logs, const unsigned char* hiveBaseBlock);

// Why the log can't count for the primary whose base block is given, or empty. A log that
// counts has a valid base block copy of the new format, the primary's identity, a base
// sequence number not below the primary's secondary one, and a valid first entry that carries
// that number.
std::string WhyLogDoesNotCount(const TransactionLog& log, const unsigned char* primaryBaseBlock);

std::uint32_t LogBaseSequence(const TransactionLog& log);

// The whole, valid entry at offset: signature, size (at least the header, a multiple of 512,
// inside the file), hive bins size (a multiple of 4096) and both hashes right, the header's
// checked before the pages are read. A torn or stale write fails here.
std::optional<LogEntry> ReadLogEntry(const TransactionLog& log, std::size_t offset);

// The entry's pages, when every reference is a whole number of 4 KiB pages whose bytes lie
// inside the entry and inside the entry's hive bins size; otherwise nothing, and problem says
// what is wrong.
std::optional<std::vector<LogPage>> ReadLogPages(const TransactionLog& log, const LogEntry& entry,
                                                 std::string* problem);

// The one entry of a change: its sequence number, the flags bit, the hive bins size after it,
// and its 4 KiB pages by their offsets in the hive bins, with both hashes.
std::vector<unsigned char> MakeLogEntry(
    std::uint32_t sequence, std::uint32_t flags, std::uint32_t hiveBinsSize,
    const std::map<std::uint32_t, std::vector<unsigned char>>& pages);
