/*
 * Reads a transaction log piece by piece and checks it in layers. WhyLogDoesNotCount judges the
 * base block copy and the first entry, ReadLogEntry validates one entry with its hashes, and
 * ReadLogPages turns that entry's references into places in the log. They get their bytes through
 * LogFileBytes::At, which loads the file on demand. Copies of a LogFileBytes share one Source, so
 * loaded bytes and a read error are common to them.
 */
#include "platform/hive/transaction_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/hive/base_block.h"
#include "platform/hive/file_io.h"
#include "platform/hive/marvin32.h"

using base_block::Get32;
using base_block::Get64;

// Runs when the last copy sharing the source goes away. A source made from memory keeps fd at -1
// and has nothing to close.
LogFileBytes::Source::~Source() {
    if (fd >= 0) {
        ::close(fd);
    }
}

LogFileBytes::LogFileBytes(const std::vector<unsigned char>& bytes)
    : source_(std::make_shared<Source>()) {
    source_->buffer.reset(new unsigned char[bytes.empty() ? 1 : bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), source_->buffer.get());
    // Marking the bytes as loaded keeps At from trying to read from a descriptor that doesn't
    // exist.
    source_->size = source_->loaded = bytes.size();
}

// Nothing is read yet. The buffer gets its full size now so that it never has to move, and
// pointers returned by At stay valid while more is loaded.
LogFileBytes LogFileBytes::FromFile(int fd, std::size_t size) {
    LogFileBytes bytes;
    bytes.source_ = std::make_shared<Source>();
    bytes.source_->fd = fd;
    bytes.source_->buffer.reset(new unsigned char[size == 0 ? 1 : size]);
    bytes.source_->size = size;
    return bytes;
}

const unsigned char* LogFileBytes::At(std::size_t offset, std::size_t count) const {
    // Compared by subtraction, because offset + count could overflow for a wild count.
    if (!source_ || offset > source_->size || count > source_->size - offset) {
        return nullptr;
    }
    Source& source = *source_;
    const std::size_t end = offset + count;
    // After a failed read no other is tried, but ranges already loaded are still served.
    if (end > source.loaded && source.error == 0) {
        // Ahead in large steps: entries are read one after the other.
        constexpr std::size_t kStep = std::size_t{1} << 18;
        // Rounds up to a multiple of 262144, capped at the file's size: an end of 300000 loads up
        // to 524288 in a longer file.
        const std::size_t want = std::min(source.size, (end + kStep - 1) / kStep * kStep);
        std::size_t got = 0;
        if (!ReadAllAt(source.fd, source.buffer.get() + source.loaded, want - source.loaded,
                       static_cast<off_t>(source.loaded), &got)) {
            source.error = errno;
        } else if (got < want - source.loaded) {
            source.error = EIO;  // cut short while we read it
        }
        // Bytes that arrived before a failure still count as loaded.
        source.loaded += got;
    }
    return end <= source.loaded ? source.buffer.get() + offset : nullptr;
}

std::uint32_t LogBaseSequence(const TransactionLog& log) {
    const unsigned char* block = log.bytes.At(0, base_block::kLogCopy);
    // 0 also stands for a block that can't be read, so callers check that the block is there
    // first, as WhyLogDoesNotCount does.
    return block != nullptr ? Get32(block, base_block::kPrimarySequence) : 0;
}

std::string WhyLogDoesNotCount(const TransactionLog& log, const unsigned char* primaryBaseBlock) {
    if (log.bytes.empty()) {
        return "is empty";
    }
    const unsigned char* bytes = log.bytes.At(0, base_block::kLogCopy);
    if (bytes == nullptr || !base_block::HasSignature(bytes)) {
        return "is not a transaction log";
    }
    const std::uint32_t type = Get32(bytes, base_block::kFileType);
    const unsigned char* bitmap = log.bytes.At(base_block::kLogCopy, 4);
    // A log that ends right after its base block copy has no mark to compare and is judged by its
    // file type alone.
    const bool dirtBitmap = bitmap != nullptr && std::memcmp(bitmap, "DIRT", 4) == 0;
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
    // An equal number still counts: with a secondary number of 12, a log based at 11 is too old
    // and one based at 12 passes.
    if (base < secondary) {
        return "is older than the hive (its base sequence number " + std::to_string(base) +
               " is below the hive's " + std::to_string(secondary) + ")";
    }
    const std::optional<LogEntry> first = ReadLogEntry(log, base_block::kLogCopy);
    if (!first) {
        return "has no valid first entry";
    }
    // An entry can be valid by itself and yet not be the one this base block announces. ReplayLogs
    // relies on the match: it expects the base number first, so a log that counts yields at least
    // one entry.
    if (first->sequence != base) {
        return "has no valid first entry (it carries sequence number " +
               std::to_string(first->sequence) + ", not the log's " + std::to_string(base) + ")";
    }
    return {};
}

std::optional<LogEntry> ReadLogEntry(const TransactionLog& log, std::size_t offset) {
    const unsigned char* entry = log.bytes.At(offset, kLogEntryHeaderSize);
    if (entry == nullptr || std::memcmp(entry, "HvLE", 4) != 0) {
        return std::nullopt;
    }
    const std::uint32_t size = Get32(entry, 4);
    // The lower bound keeps the subtraction in the hash check from wrapping, and since it refuses
    // 0, a caller that steps by size always moves ahead.
    if (size < kLogEntryHeaderSize || size % 512 != 0) {
        return std::nullopt;
    }
    // Fetched again at full length, since the size was known only from the header.
    entry = log.bytes.At(offset, size);
    if (entry == nullptr) {
        return std::nullopt;  // past the end of the file
    }
    const std::uint32_t hiveBinsSize = Get32(entry, 16);
    if (hiveBinsSize % 4096 != 0) {
        return std::nullopt;
    }
    // The hash at 24 covers what follows the header. The one at 32 covers the first 32 header
    // bytes, the other hash among them, so a change in either part shows.
    if (Get64(entry, 24) != LogEntryHash(entry + kLogEntryHeaderSize, size - kLogEntryHeaderSize) ||
        Get64(entry, 32) != LogEntryHash(entry, 32)) {
        return std::nullopt;
    }
    return LogEntry{offset,           size,         Get32(entry, 8),
                    Get32(entry, 12), hiveBinsSize, Get32(entry, 20)};
}

std::optional<std::vector<LogPage>> ReadLogPages(const TransactionLog& log, const LogEntry& entry,
                                                 std::string* problem) {
    // The entry must come from ReadLogEntry on this same log, which has already loaded these
    // bytes; the pointer isn't checked again.
    const unsigned char* bytes = log.bytes.At(entry.offset, entry.size);
    const std::uint64_t references = std::uint64_t{8} * entry.pageCount;
    // References take 8 bytes apiece. A 512-byte entry has 472 bytes after its header, room for
    // 59. The check also bounds the reserve below.
    if (references > entry.size - kLogEntryHeaderSize) {
        *problem = "claims " + std::to_string(entry.pageCount) + " pages, more than it holds";
        return std::nullopt;
    }
    std::vector<LogPage> pages;
    pages.reserve(entry.pageCount);
    // References carry no log offset: page bytes follow the last reference back to back, in the
    // same order. With two references they start at 40 + 16 = 56, and a first page of 4096 bytes
    // puts the second at 4152.
    std::uint64_t data = kLogEntryHeaderSize + references;
    for (std::uint32_t i = 0; i < entry.pageCount; ++i) {
        const std::size_t at = kLogEntryHeaderSize + std::size_t{8} * i;
        const std::uint32_t hiveOffset = Get32(bytes, at);
        const std::uint32_t size = Get32(bytes, at + 4);
        if (data + size > entry.size) {
            *problem = "has a page whose bytes run past the end of the entry";
            return std::nullopt;
        }
        // Keeps a page inside the size that ReplayLogs gives the image before copying.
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
