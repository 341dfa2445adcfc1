#include "platform/hive/log_replay.h"

#include <algorithm>
#include <cstring>

#include "platform/hive/base_block.h"

namespace {

using base_block::Get32;
using base_block::Put32;

std::string Where(const TransactionLog& log, const LogEntry& entry) {
    return log.name + ": the entry at offset " + std::to_string(entry.offset) + " (sequence " +
           std::to_string(entry.sequence) + ") ";
}

}  // namespace

Replay ReplayLogs(std::vector<unsigned char>* image, const std::vector<TransactionLog>& logs) {
    Replay replay;
    std::uint64_t sizeLimit = image->size();
    std::vector<const TransactionLog*> counting;
    std::string whyNot;
    for (const TransactionLog& log : logs) {
        sizeLimit += log.bytes.size();
        const std::string why = WhyLogDoesNotCount(log, image->data());
        if (why.empty()) {
            counting.push_back(&log);
        } else {
            whyNot += (whyNot.empty() ? "" : "; ") + log.name + " " + why;
        }
    }
    if (counting.empty()) {
        replay.problem = "dirty, and no transaction log beside it can recover it: " + whyNot;
        return replay;
    }
    std::stable_sort(counting.begin(), counting.end(),
                     [](const TransactionLog* a, const TransactionLog* b) {
                         return LogBaseSequence(*a) < LogBaseSequence(*b);
                     });

    unsigned char* block = image->data();
    std::uint32_t hiveBinsSize = Get32(block, base_block::kHiveBinsSize);
    std::uint32_t flags = Get32(block, base_block::kFlags);
    for (const TransactionLog* log : counting) {
        if (replay.entries != 0 && LogBaseSequence(*log) != replay.lastSequence + 1) {
            break;  // a gap in the numbers: what follows belongs to another cycle
        }
        ReplayedLog applied{log->name, LogBaseSequence(*log), 0};
        std::uint32_t expected = applied.first;
        std::size_t offset = base_block::kLogCopy;
        for (std::optional<LogEntry> entry = ReadLogEntry(*log, offset);
             entry && entry->sequence == expected; entry = ReadLogEntry(*log, offset)) {
            if (entry->hiveBinsSize > base_block::kMaxHiveBinsSize) {
                replay.problem = Where(*log, *entry) + "sets a hive bins size past 2 GiB";
                return replay;
            }
            if (base_block::kSize + std::uint64_t{entry->hiveBinsSize} > sizeLimit) {
                replay.problem =
                    Where(*log, *entry) + "grows the hive past what the hive and its logs hold";
                return replay;
            }
            std::string problem;
            const auto pages = ReadLogPages(*log, *entry, &problem);
            if (!pages) {
                replay.problem = Where(*log, *entry) + problem;
                return replay;
            }
            const std::size_t grown = base_block::kSize + entry->hiveBinsSize;
            if (image->size() < grown) {
                image->resize(grown, 0);
                block = image->data();
            }
            for (const LogPage& page : *pages) {
                std::memcpy(image->data() + base_block::kSize + page.hiveOffset,
                            log->bytes.data() + page.logOffset, page.size);
            }
            hiveBinsSize = entry->hiveBinsSize;
            flags = (flags & ~1u) | (entry->flags & 1u);
            applied.last = entry->sequence;
            replay.lastSequence = entry->sequence;
            ++replay.entries;
            ++expected;
            offset += entry->size;
        }
        replay.logs.push_back(applied);  // rule 1: a counting log's first entry is valid
    }

    image->resize(base_block::kSize + std::size_t{hiveBinsSize});
    block = image->data();
    Put32(block, base_block::kHiveBinsSize, hiveBinsSize);
    Put32(block, base_block::kFlags, flags);
    const std::uint32_t sequence =
        std::max(replay.lastSequence, Get32(block, base_block::kPrimarySequence));
    Put32(block, base_block::kPrimarySequence, sequence);
    Put32(block, base_block::kSecondarySequence, sequence);
    base_block::SetChecksum(block);
    replay.recovered = true;
    return replay;
}
