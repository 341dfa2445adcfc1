// Recovery of a dirty primary hive from its transaction logs, by the rules Windows 8.1 and
// later follow when they load a hive: which logs count, in which order their entries are
// applied, where replay stops, and what an entry changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hive/format/transaction_log.h"

// Where the recovered hive is built: it starts as a copy of the primary file.
class HiveImage {
  public:
    virtual ~HiveImage() = default;
    virtual std::uint64_t Size() const = 0;
    virtual bool Resize(std::uint64_t size) = 0;  // new bytes read as zero
    virtual bool Write(std::uint64_t offset, const unsigned char* data, std::size_t size) = 0;
};

// A copy in memory.
class MemoryHiveImage : public HiveImage {
  public:
    explicit MemoryHiveImage(std::vector<unsigned char>* bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_->size(); }
    bool Resize(std::uint64_t size) override;
    bool Write(std::uint64_t offset, const unsigned char* data, std::size_t size) override;

  private:
    std::vector<unsigned char>* bytes_;
};

struct ReplayedLog {
    std::string name;
    std::uint32_t first;
    std::uint32_t last;
};

struct Replay {
    bool recovered = false;
    std::string problem;            // when not recovered: why, in one line
    std::vector<ReplayedLog> logs;  // in the order applied
    std::uint32_t lastSequence = 0;
    std::size_t entries = 0;
    std::vector<std::uint32_t> pages;  // the 4 KiB pages of the bins it wrote, in order, once
};

// baseBlock is the primary's, checked and found dirty; image holds a copy of the primary
// file. When recovered, image holds the hive as Windows would load it: the entries applied,
// cut to its hive bins, its base block clean at the last applied sequence number. An entry
// that would grow the hive past the sizes of the primary and the logs together is refused,
// so that memory and disk stay within them. A failing image write ends it with the reason.
Replay ReplayLogs(const unsigned char* baseBlock, HiveImage& image,
                  const std::vector<TransactionLog>& logs);

// The same on a primary held in memory.
Replay ReplayLogs(std::vector<unsigned char>* primary, const std::vector<TransactionLog>& logs);
