/*
 * Brings a dirty hive image up to date from its transaction logs. ReplayLogs drops the logs that
 * don't count, sorts the rest by base sequence number, and copies the pages of their entries into
 * the image for as long as the numbers run on without a gap. The base block is written last, with
 * equal sequence numbers and a new checksum. A return with a problem set can leave earlier entries
 * in the image, so its content is usable only when recovered is true. HiveImage hides whether the
 * image is a vector or an open file.
 */
#include "platform/hive/log_replay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/hive/base_block.h"
#include "platform/hive/file_io.h"

namespace {

using base_block::Get32;
using base_block::Put32;

// Ends in a space so that the caller can append the reason directly.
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

// Reads errno, so it must be called straight after the failed write or resize, before another call
// can change it.
std::string WriteFailed() {
    return std::string("can't write the replayed hive: ") + std::strerror(errno);
}

// A page from the log into the image, a bounded piece at a time.
bool CopyPage(const TransactionLog& log, const LogPage& page, HiveImage& image,
              std::string* problem) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // A page of 2.5 MiB goes over in pieces of 1, 1 and 0.5 MiB through this one buffer. A page of
    // size 0 gets an empty buffer, and the loop doesn't run.
    std::vector<unsigned char> piece(std::min<std::size_t>(page.size, kPiece));
    for (std::size_t done = 0; done < page.size;) {
        const std::size_t count = std::min<std::size_t>(page.size - done, piece.size());
        if (!log.bytes.Read(page.logOffset + done, count, piece.data())) {
            *problem = log.name + " " + log.bytes.ReadProblem();
            return false;
        }
        // Page offsets count from the start of the hive bins, which follow the base block, hence
        // the added kSize. The sum is made in 64 bits so that a high offset can't wrap.
        if (!image.Write(base_block::kSize + std::uint64_t{page.hiveOffset} + done, piece.data(),
                         count)) {
            *problem = WriteFailed();
            return false;
        }
        done += count;
    }
    return true;
}

}  // namespace

bool MemoryHiveImage::Resize(std::uint64_t size) {
    bytes_->resize(static_cast<std::size_t>(size), 0);
    return true;
}

bool MemoryHiveImage::Write(std::uint64_t offset, const unsigned char* data, std::size_t size) {
    // No bounds check here: the caller must have resized the image to reach offset + size.
    // ReplayLogs does so before it copies an entry's pages.
    std::memcpy(bytes_->data() + offset, data, size);
    return true;
}

bool FileHiveImage::Resize(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        return false;
    }
    // Updated after ftruncate succeeds, so a failed resize leaves the old size in place and errno
    // set for the message.
    size_ = size;
    return true;
}

bool FileHiveImage::Write(std::uint64_t offset, const unsigned char* data, std::size_t size) {
    return WriteAllAt(fd_, data, size, static_cast<off_t>(offset));
}

// baseBlock is read again after the image has been resized and written, so it must not point into
// memory that the image may move.
Replay ReplayLogs(const unsigned char* baseBlock, HiveImage& image,
                  const std::vector<TransactionLog>& logs) {
    Replay replay;
    // The limit is the image's size plus that of the logs, counting or not. A 1 MiB image with two
    // 256 KiB logs may grow to 1.5 MiB.
    std::uint64_t sizeLimit = image.Size();
    std::vector<const TransactionLog*> counting;
    std::string whyNot;
    for (const TransactionLog& log : logs) {
        sizeLimit += log.bytes.size();
        const std::string why = WhyLogDoesNotCount(log, baseBlock);
        if (why.empty()) {
            counting.push_back(&log);
        } else {
            whyNot += (whyNot.empty() ? "" : "; ") + log.name + " " + why;
        }
    }
    // Checked before the counting logs are looked at: a log that failed to read is also turned
    // down above, and the read error is the truer reason.
    replay.problem = ReadFailed(logs);
    if (!replay.problem.empty()) {
        return replay;
    }
    if (counting.empty()) {
        replay.problem = "dirty, and no transaction log beside it can recover it: " + whyNot;
        return replay;
    }
    // Stable, so logs with the same base sequence number stay in the caller's order.
    std::stable_sort(counting.begin(), counting.end(),
                     [](const TransactionLog* a, const TransactionLog* b) {
                         return LogBaseSequence(*a) < LogBaseSequence(*b);
                     });

    std::uint32_t hiveBinsSize = Get32(baseBlock, base_block::kHiveBinsSize);
    std::uint32_t flags = Get32(baseBlock, base_block::kFlags);
    std::set<std::uint32_t> written;
    for (const TransactionLog* log : counting) {
        // The first log has no predecessor to follow. After it, if the last applied entry was 7,
        // the next log must start at 8; one that starts at 5 or 10 ends the replay.
        if (replay.entries != 0 && LogBaseSequence(*log) != replay.lastSequence + 1) {
            break;  // a gap in the numbers: what follows belongs to another cycle
        }
        ReplayedLog applied{log->name, LogBaseSequence(*log), 0};
        std::uint32_t expected = applied.first;
        std::size_t offset = base_block::kLogCopy;
        // An invalid entry or an unexpected number is the normal end of a log, not an error. An
        // entry that is valid and in sequence but asks for something impossible fails the whole
        // replay below.
        for (std::optional<LogEntry> entry = ReadLogEntry(*log, offset);
             entry && entry->sequence == expected; entry = ReadLogEntry(*log, offset)) {
            if (entry->hiveBinsSize == 0) {
                replay.problem = Where(*log, *entry) + "sets a hive bins size of 0";
                return replay;
            }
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
            // The entry's page references are checked as a whole before its first byte reaches the
            // image.
            const auto pages = ReadLogPages(*log, *entry, &problem);
            if (!pages) {
                replay.problem = Where(*log, *entry) + problem;
                return replay;
            }
            const std::uint64_t grown = base_block::kSize + std::uint64_t{entry->hiveBinsSize};
            // The image only grows inside this loop. An entry with a smaller size leaves it long,
            // and the resize at the end cuts it.
            if (image.Size() < grown && !image.Resize(grown)) {
                replay.problem = WriteFailed();
                return replay;
            }
            for (const LogPage& page : *pages) {
                // Notes the 4096-byte hive pages that the log page touches. One at offset 4608 of
                // size 4096 ends at 8704, so it marks 4096 and 8192. The set drops duplicates from
                // later entries.
                for (std::uint64_t at = page.hiveOffset - page.hiveOffset % 4096;
                     at < std::uint64_t{page.hiveOffset} + page.size; at += 4096) {
                    written.insert(static_cast<std::uint32_t>(at));
                }
                if (!CopyPage(*log, page, image, &replay.problem)) {
                    return replay;
                }
            }
            hiveBinsSize = entry->hiveBinsSize;
            // Bit 0 comes from the entry and the other bits stay the hive's: flags 6 with entry
            // flags 9 give 7.
            flags = (flags & ~1u) | (entry->flags & 1u);
            applied.last = entry->sequence;
            replay.lastSequence = entry->sequence;
            ++replay.entries;
            ++expected;
            // Entries lie back to back, so the next one starts where this one ends.
            offset += entry->size;
        }
        replay.logs.push_back(applied);  // rule 1: a counting log's first entry is valid
    }

    // Asked again because entries are read during the replay, and a failed read there looks just
    // like the end of a log.
    replay.problem = ReadFailed(logs);
    if (!replay.problem.empty()) {
        return replay;
    }
    unsigned char block[base_block::kSize];
    std::memcpy(block, baseBlock, sizeof block);
    Put32(block, base_block::kHiveBinsSize, hiveBinsSize);
    Put32(block, base_block::kFlags, flags);
    // The larger number is taken so that the hive's sequence never goes backwards: last entry 41
    // with primary 42 gives 42. Writing it to both fields is what marks the hive clean.
    const std::uint32_t sequence =
        std::max(replay.lastSequence, Get32(block, base_block::kPrimarySequence));
    Put32(block, base_block::kPrimarySequence, sequence);
    Put32(block, base_block::kSecondarySequence, sequence);
    // Must come after the last change to the block, since the checksum is computed over these
    // fields.
    base_block::SetChecksum(block);
    if (!image.Resize(base_block::kSize + std::uint64_t{hiveBinsSize}) ||
        !image.Write(0, block, sizeof block)) {
        replay.problem = WriteFailed();
        return replay;
    }
    for (const std::uint32_t page : written) {
        // A later entry may have shrunk the hive below a page written earlier. With a final size
        // of 8192, pages 0 and 4096 stay and 8192 is dropped. The set yields them in ascending
        // order.
        if (page < hiveBinsSize) {
            replay.pages.push_back(page);
        }
    }
    replay.recovered = true;
    return replay;
}

Replay ReplayLogs(std::vector<unsigned char>* primary, const std::vector<TransactionLog>& logs) {
    // A copy, because resizing the vector can move its storage while the replay still needs the
    // original base block.
    unsigned char block[base_block::kSize];
    std::memcpy(block, primary->data(), sizeof block);
    MemoryHiveImage image(primary);
    return ReplayLogs(block, image, logs);
}
