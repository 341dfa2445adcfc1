#include "platform/hive/format/log_replay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/hive/format/base_block.h"
#include "platform/hive/format/errno_text.h"

namespace {

using base_block::Get32;
using base_block::Put32;

std::string Where(const TransactionLog& log, const LogEntry& entry) {
    return log.name + ": the entry at offset " + std::to_string(entry.offset) + " (sequence " +
           std::to_string(entry.sequence) + ") ";
}

// A log we could not read to its end must not pass for one that ends there.
std::string ReadFailed(const std::vector<TransactionLog>& logs) {
    for (const TransactionLog& log : logs) {
        const std::string problem = log.bytes.ReadProblem();
        if (!problem.empty()) {
            return log.name + " " + problem;
        }
    }
    return {};
}

std::string WriteFailed() {
    return std::string("can't write the replayed hive: ") + ErrnoText(errno);
}

// A page from the log into the image, a bounded piece at a time.
bool CopyPage(const TransactionLog& log, const LogPage& page, HiveImage& image,
              std::string* problem) {
    std::uint64_t at = base_block::kSize + std::uint64_t{page.hiveOffset};
    const bool copied = log.bytes.ReadInPieces(page.logOffset, page.size,
                                               [&](const unsigned char* piece, std::size_t count) {
                                                   if (!image.Write(at, piece, count)) {
                                                       *problem = WriteFailed();
                                                       return false;
                                                   }
                                                   at += count;
                                                   return true;
                                               });
    if (!copied && problem->empty()) {
        *problem = log.name + " " + log.bytes.ReadProblem();
    }
    return copied;
}

// The logs that count for the primary, in the order of their first sequence numbers (the
// numbers decide, not the names); why each other one doesn't, for the message.
std::vector<const TransactionLog*> CountingLogs(const unsigned char* baseBlock,
                                                const std::vector<TransactionLog>& logs,
                                                std::string* whyNot) {
    std::vector<const TransactionLog*> counting;
    for (const TransactionLog& log : logs) {
        const std::string why = WhyLogDoesNotCount(log, baseBlock);
        if (why.empty()) {
            counting.push_back(&log);
        } else {
            *whyNot += (whyNot->empty() ? "" : "; ") + log.name + " " + why;
        }
    }
    std::stable_sort(counting.begin(), counting.end(),
                     [](const TransactionLog* a, const TransactionLog* b) {
                         return LogBaseSequence(*a) < LogBaseSequence(*b);
                     });
    return counting;
}

// One valid entry onto the image: grown to the entry's hive bins size, each page copied to
// its place. The pages it wrote go into written. Empty, or why the replay must stop here.
std::string ApplyEntry(const TransactionLog& log, const LogEntry& entry, HiveImage& image,
                       std::uint64_t sizeLimit, std::set<std::uint32_t>* written) {
    if (entry.hiveBinsSize == 0) {
        return Where(log, entry) + "sets a hive bins size of 0";
    }
    if (entry.hiveBinsSize > base_block::kMaxHiveBinsSize) {
        return Where(log, entry) + "sets a hive bins size past 2 GiB";
    }
    const std::uint64_t grown = base_block::kSize + std::uint64_t{entry.hiveBinsSize};
    if (grown > sizeLimit) {
        return Where(log, entry) + "grows the hive past what the hive and its logs hold";
    }
    std::string problem;
    const auto pages = ReadLogPages(log, entry, &problem);
    if (!pages) {
        return Where(log, entry) + problem;
    }
    if (image.Size() < grown && !image.Resize(grown)) {
        return WriteFailed();
    }
    for (const LogPage& page : *pages) {
        for (std::uint64_t at = page.hiveOffset - page.hiveOffset % kHivePageSize;
             at < std::uint64_t{page.hiveOffset} + page.size; at += kHivePageSize) {
            written->insert(static_cast<std::uint32_t>(at));
        }
        if (!CopyPage(log, page, image, &problem)) {
            return problem;
        }
    }
    return {};
}

// The image cut to its hive bins, its base block clean at the last number applied, and the
// pages the replay wrote inside the bins noted for the reconcile.
std::string FinishImage(const unsigned char* baseBlock, std::uint32_t hiveBinsSize,
                        std::uint32_t flags, const std::set<std::uint32_t>& written,
                        HiveImage& image, Replay* replay) {
    unsigned char block[base_block::kSize];
    std::memcpy(block, baseBlock, sizeof block);
    Put32(block, base_block::kHiveBinsSize, hiveBinsSize);
    Put32(block, base_block::kFlags, flags);
    const std::uint32_t sequence =
        std::max(replay->lastSequence, Get32(block, base_block::kPrimarySequence));
    Put32(block, base_block::kPrimarySequence, sequence);
    Put32(block, base_block::kSecondarySequence, sequence);
    base_block::SetChecksum(block);
    if (!image.Resize(base_block::kSize + std::uint64_t{hiveBinsSize}) ||
        !image.Write(0, block, sizeof block)) {
        return WriteFailed();
    }
    for (const std::uint32_t page : written) {
        if (page < hiveBinsSize) {
            replay->pages.push_back(page);
        }
    }
    return {};
}

}  // namespace

bool MemoryHiveImage::Resize(std::uint64_t size) {
    bytes_->resize(static_cast<std::size_t>(size), 0);
    return true;
}

bool MemoryHiveImage::Write(std::uint64_t offset, const unsigned char* data, std::size_t size) {
    std::memcpy(bytes_->data() + offset, data, size);
    return true;
}

Replay ReplayLogs(const unsigned char* baseBlock, HiveImage& image,
                  const std::vector<TransactionLog>& logs) {
    Replay replay;
    // Memory and disk stay within what the primary and its logs hold together.
    std::uint64_t sizeLimit = image.Size();
    for (const TransactionLog& log : logs) {
        sizeLimit += log.bytes.size();
    }
    std::string whyNot;
    const std::vector<const TransactionLog*> counting = CountingLogs(baseBlock, logs, &whyNot);
    replay.problem = ReadFailed(logs);
    if (!replay.problem.empty()) {
        return replay;
    }
    if (counting.empty()) {
        replay.problem = "dirty, and no transaction log beside it can recover it: " + whyNot;
        return replay;
    }

    std::uint32_t hiveBinsSize = Get32(baseBlock, base_block::kHiveBinsSize);
    std::uint32_t flags = Get32(baseBlock, base_block::kFlags);
    std::set<std::uint32_t> written;
    for (const TransactionLog* log : counting) {
        if (replay.entries != 0 && LogBaseSequence(*log) != replay.lastSequence + 1) {
            break;  // a gap in the numbers: what follows belongs to another cycle
        }
        // A log that counts has a valid first entry at its base number, so it applies at least
        // that one; the entries after it apply while each carries the previous number + 1.
        ReplayedLog applied{log->name, LogBaseSequence(*log), 0};
        std::uint32_t expected = applied.first;
        std::size_t offset = base_block::kLogCopy;
        for (std::optional<LogEntry> entry = ReadLogEntry(*log, offset);
             entry && entry->sequence == expected; entry = ReadLogEntry(*log, offset)) {
            replay.problem = ApplyEntry(*log, *entry, image, sizeLimit, &written);
            if (!replay.problem.empty()) {
                return replay;
            }
            hiveBinsSize = entry->hiveBinsSize;
            flags = (flags & ~1u) | (entry->flags & 1u);
            applied.last = entry->sequence;
            replay.lastSequence = entry->sequence;
            ++replay.entries;
            ++expected;
            offset += entry->size;
        }
        replay.logs.push_back(applied);
    }

    replay.problem = ReadFailed(logs);
    if (replay.problem.empty()) {
        replay.problem = FinishImage(baseBlock, hiveBinsSize, flags, written, image, &replay);
    }
    replay.recovered = replay.problem.empty();
    return replay;
}

Replay ReplayLogs(std::vector<unsigned char>* primary, const std::vector<TransactionLog>& logs) {
    unsigned char block[base_block::kSize];
    std::memcpy(block, primary->data(), sizeof block);
    MemoryHiveImage image(primary);
    return ReplayLogs(block, image, logs);
}
