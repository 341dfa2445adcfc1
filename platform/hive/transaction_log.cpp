#include "platform/hive/transaction_log.h"

#include <algorithm>
#include <cstring>

#include "platform/hive/base_block.h"
#include "platform/hive/marvin32.h"

namespace {

using base_block::Get32;

std::uint64_t Get64(const unsigned char* bytes, std::size_t at) {
    return Get32(bytes, at) | (static_cast<std::uint64_t>(Get32(bytes, at + 4)) << 32);
}

}  // namespace

std::uint32_t LogBaseSequence(const TransactionLog& log) {
    return Get32(log.bytes.data(), base_block::kPrimarySequence);
}

std::string WhyLogDoesNotCount(const TransactionLog& log, const unsigned char* primaryBaseBlock) {
    const unsigned char* bytes = log.bytes.data();
    if (log.bytes.empty()) {
        return "is empty";
    }
    if (log.bytes.size() < base_block::kLogCopy || !base_block::HasSignature(bytes)) {
        return "is not a transaction log";
    }
    const std::uint32_t type = Get32(bytes, base_block::kFileType);
    const bool dirtBitmap = log.bytes.size() >= base_block::kLogCopy + 4 &&
                            std::memcmp(bytes + base_block::kLogCopy, "DIRT", 4) == 0;
    if (std::find(std::begin(base_block::kOldLogTypes), std::end(base_block::kOldLogTypes), type) !=
            std::end(base_block::kOldLogTypes) ||
        dirtBitmap) {
        return "is a log in the old format of Windows Vista to 8, which is not replayed here";
    }
    if (type != base_block::kNewLog) {
        return "is not a transaction log (its file type is " + std::to_string(type) + ")";
    }
    if (!base_block::ChecksumIsRight(bytes)) {
        return "has a base block whose checksum is wrong";
    }
    if (!base_block::SameIdentity(bytes, primaryBaseBlock)) {
        return "belongs to another hive (its identity bytes differ from the hive's)";
    }
    const std::uint32_t base = LogBaseSequence(log);
    const std::uint32_t secondary = Get32(primaryBaseBlock, base_block::kSecondarySequence);
    if (base < secondary) {
        return "is older than the hive (its base sequence number " + std::to_string(base) +
               " is below the hive's " + std::to_string(secondary) + ")";
    }
    const std::optional<LogEntry> first = ReadLogEntry(log, base_block::kLogCopy);
    if (!first) {
        return "has no valid first entry";
    }
    if (first->sequence != base) {
        return "has no valid first entry (it carries sequence number " +
               std::to_string(first->sequence) + ", not the log's " + std::to_string(base) + ")";
    }
    return {};
}

std::optional<LogEntry> ReadLogEntry(const TransactionLog& log, std::size_t offset) {
    const std::size_t fileSize = log.bytes.size();
    if (offset > fileSize || fileSize - offset < kLogEntryHeaderSize) {
        return std::nullopt;
    }
    const unsigned char* entry = log.bytes.data() + offset;
    if (std::memcmp(entry, "HvLE", 4) != 0) {
        return std::nullopt;
    }
    const std::uint32_t size = Get32(entry, 4);
    if (size < kLogEntryHeaderSize || size % 512 != 0 || size > fileSize - offset) {
        return std::nullopt;
    }
    const std::uint32_t hiveBinsSize = Get32(entry, 16);
    if (hiveBinsSize % 4096 != 0) {
        return std::nullopt;
    }
    if (Get64(entry, 24) != LogEntryHash(entry + kLogEntryHeaderSize, size - kLogEntryHeaderSize) ||
        Get64(entry, 32) != LogEntryHash(entry, 32)) {
        return std::nullopt;
    }
    return LogEntry{offset,           size,         Get32(entry, 8),
                    Get32(entry, 12), hiveBinsSize, Get32(entry, 20)};
}

std::optional<std::vector<LogPage>> ReadLogPages(const TransactionLog& log, const LogEntry& entry,
                                                 std::string* problem) {
    const unsigned char* bytes = log.bytes.data() + entry.offset;
    const std::uint64_t references = std::uint64_t{8} * entry.pageCount;
    if (references > entry.size - kLogEntryHeaderSize) {
        *problem = "claims " + std::to_string(entry.pageCount) + " pages, more than it holds";
        return std::nullopt;
    }
    std::vector<LogPage> pages;
    pages.reserve(entry.pageCount);
    std::uint64_t data = kLogEntryHeaderSize + references;
    for (std::uint32_t i = 0; i < entry.pageCount; ++i) {
        const std::size_t at = kLogEntryHeaderSize + std::size_t{8} * i;
        const std::uint32_t hiveOffset = Get32(bytes, at);
        const std::uint32_t size = Get32(bytes, at + 4);
        if (data + size > entry.size) {
            *problem = "has a page whose bytes run past the end of the entry";
            return std::nullopt;
        }
        if (std::uint64_t{hiveOffset} + size > entry.hiveBinsSize) {
            *problem = "has a page at " + std::to_string(hiveOffset) +
                       " that lies outside its hive bins size " +
                       std::to_string(entry.hiveBinsSize);
            return std::nullopt;
        }
        pages.push_back(LogPage{hiveOffset, size, entry.offset + static_cast<std::size_t>(data)});
        data += size;
    }
    return pages;
}
