/*
 * Checks transaction logs against a hive's base block, reads their entries and builds new ones.
 * Reads go through LogFileBytes, whose copies share one Source, so a failed file read met through
 * one copy shows in the others. A replay first asks WhyLogDoesNotCount, then steps through the
 * entries with ReadLogEntry, moving on by each entry's size, and has ReadLogPages locate the pages
 * of each. ReadLogEntry gives nothing for a torn entry and for a failed read alike, so its callers
 * must ask ReadProblem to tell them apart.
 */
#include "platform/hive/format/transaction_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/hive/format/base_block.h"
#include "platform/hive/format/errno_text.h"
#include "platform/hive/format/marvin32.h"

using base_block::Get32;
using base_block::Get64;
using base_block::Put32;
using base_block::Put64;

namespace {

constexpr char kOldFormat[] =
    "is a log in the old format of Windows Vista to 8, which is not replayed here";

// Large entries are read, hashed and copied this much at a time.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

}  // namespace

LogFileBytes::LogFileBytes(const std::vector<unsigned char>& bytes)
    : source_(std::make_shared<Source>()) {
    // The bytes are copied, so the caller's vector may change or go away afterwards.
    source_->memory = bytes;
    source_->size = bytes.size();
}

LogFileBytes::LogFileBytes(std::shared_ptr<const File> file, std::size_t size)
    : source_(std::make_shared<Source>()) {
    source_->file = std::move(file);
    source_->size = size;
}

bool LogFileBytes::Read(std::size_t offset, std::size_t count, unsigned char* out) const {
    // A range past the end is refused without recording a problem, since a log ends that way. With
    // offset checked first the subtraction can't wrap, where offset + count could.
    if (!source_ || offset > source_->size || count > source_->size - offset) {
        return false;
    }
    Source& source = *source_;
    if (!source.file) {
        std::copy_n(source.memory.data() + offset, count, out);
        return true;
    }
    // The first failure ends all later reads of the file, so ReadProblem keeps reporting the
    // original cause.
    if (source.error != 0 || source.shrank) {
        return false;
    }
    std::size_t got = 0;
    // Cleared so that an errno left by an earlier call isn't reported as the reason for this
    // failure.
    errno = 0;
    if (!source.file->ReadAt(offset, count, out, &got)) {
        source.error = errno != 0 ? errno : EIO;
        return false;
    }
    if (got < count) {
        source.shrank = true;  // cut short while we read it
        return false;
    }
    return true;
}

bool LogFileBytes::ReadInPieces(
    std::size_t offset, std::size_t count,
    const std::function<bool(const unsigned char*, std::size_t)>& visit) const {
    // Not zeroed first: every byte visited has been read.
    const std::size_t size = std::min(count, kReadPiece);
    const std::unique_ptr<unsigned char[]> piece(new unsigned char[size]);
    // A count of 2.5 MiB is visited as 1, 1 and 0.5 MiB; a count of 0 succeeds without a visit.
    // When visit itself returns false, nothing is recorded for ReadProblem.
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, size);
        if (!Read(offset + done, n, piece.get()) || !visit(piece.get(), n)) {
            return false;
        }
        done += n;
    }
    return true;
}

std::string LogFileBytes::ReadProblem() const {
    if (!source_) {
        return {};
    }
    if (source_->shrank) {
        return "shrank while it was read";
    }
    if (source_->error != 0) {
        return std::string("can't be read: ") + ErrnoText(source_->error);
    }
    return {};
}

// A block that can't be read also gives 0, so the number means something only for a log that has
// passed WhyLogDoesNotCount.
std::uint32_t LogBaseSequence(const TransactionLog& log) {
    unsigned char block[base_block::kLogCopy];
    return log.bytes.Read(0, sizeof block, block) ? Get32(block, base_block::kPrimarySequence) : 0;
}

std::string WhyLogIsNotOurs(const unsigned char* logBlock, std::size_t size,
                            const unsigned char* hiveBaseBlock) {
    // The size is tested first because the checks after it read fields of the block.
    if (size < base_block::kLogCopy || !base_block::HasSignature(logBlock)) {
        return "is not a transaction log";
    }
    const std::uint32_t type = Get32(logBlock, base_block::kFileType);
    // The old types are picked out before the next test, which would report them as no transaction
    // log at all.
    if (std::find(std::begin(base_block::kOldLogTypes), std::end(base_block::kOldLogTypes), type) !=
        std::end(base_block::kOldLogTypes)) {
        return kOldFormat;
    }
    if (type != base_block::kNewLog) {
        return "is not a transaction log (its file type is " + std::to_string(type) + ")";
    }
    if (!base_block::ChecksumIsRight(logBlock)) {
        return "has a base block whose checksum is wrong";
    }
    if (!base_block::SameIdentity(logBlock, hiveBaseBlock)) {
        return "belongs to another hive (its identity bytes differ from the hive's)";
    }
    return {};
}

// The first match in the order given wins, so the caller must list LOG1 before LOG2. Only the base
// block copy is judged here, not the entries or the sequence numbers.
SaveChoice ChooseSave(const std::vector<LogBeside>& logs, const unsigned char* hiveBaseBlock) {
    for (const LogBeside& log : logs) {
        if (log.regular &&
            WhyLogIsNotOurs(log.block.data(), log.block.size(), hiveBaseBlock).empty()) {
            return SaveChoice{true, log.name};
        }
    }
    return SaveChoice{false, {}};
}

std::string WhyLogDoesNotCount(const TransactionLog& log, const unsigned char* primaryBaseBlock) {
    if (log.bytes.empty()) {
        return "is empty";
    }
    unsigned char bytes[base_block::kLogCopy];
    if (!log.bytes.Read(0, sizeof bytes, bytes) || !base_block::HasSignature(bytes)) {
        return "is not a transaction log";
    }
    // "DIRT" stands where a log of the new format has its first entry. It is looked for before the
    // base block is judged, so such a log is reported as old whatever its file type says. A log
    // too short to hold these four bytes goes on to the later checks.
    unsigned char bitmap[4];
    const bool dirtBitmap = log.bytes.Read(base_block::kLogCopy, sizeof bitmap, bitmap) &&
                            std::memcmp(bitmap, "DIRT", 4) == 0;
    if (dirtBitmap) {
        return kOldFormat;
    }
    const std::string notOurs = WhyLogIsNotOurs(bytes, sizeof bytes, primaryBaseBlock);
    if (!notOurs.empty()) {
        return notOurs;
    }
    const std::uint32_t base = Get32(bytes, base_block::kPrimarySequence);
    const std::uint32_t secondary = Get32(primaryBaseBlock, base_block::kSecondarySequence);
    // An equal number still counts: with the hive's secondary number at 7, a base of 7 or 8 passes
    // and 6 does not.
    if (base < secondary) {
        return "is older than the hive (its base sequence number " + std::to_string(base) +
               " is below the hive's " + std::to_string(secondary) + ")";
    }
    // This reads and hashes the whole first entry, so it comes after the cheaper checks;
    // ReplayLogs reads the entry again when it applies it.
    const std::optional<LogEntry> first = ReadLogEntry(log, base_block::kLogCopy);
    if (!first) {
        return "has no valid first entry";
    }
    // ReplayLogs expects the first entry to carry the base number. A log let through with another
    // one would apply nothing and still be listed as replayed.
    if (first->sequence != base) {
        return "has no valid first entry (it carries sequence number " +
               std::to_string(first->sequence) + ", not the log's " + std::to_string(base) + ")";
    }
    return {};
}

std::optional<LogEntry> ReadLogEntry(const TransactionLog& log, std::size_t offset) {
    using namespace log_entry;
    unsigned char header[kHeaderSize];
    if (!log.bytes.Read(offset, sizeof header, header) ||
        std::memcmp(header + kSignature, "HvLE", 4) != 0) {
        return std::nullopt;
    }
    const std::uint32_t size = Get32(header, kSize);
    // The minimum keeps size - kHeaderSize below from wrapping and makes ReplayLogs move forward
    // with each entry. The header was read at offset, so the last subtraction can't wrap either.
    if (size < kHeaderSize || size % kAlignment != 0 || size > log.bytes.size() - offset) {
        return std::nullopt;  // torn, or past the end of the file
    }
    const std::uint32_t hiveBinsSize = Get32(header, kHiveBinsSize);
    // The header hash covers the first 32 bytes, the stored pages hash among them, so that hash is
    // known to be intact before the pages are compared with it.
    if (hiveBinsSize % kHivePageSize != 0 ||
        Get64(header, kHeaderHash) != LogEntryHash(header, 32)) {
        return std::nullopt;
    }
    // The header is whole; its size is now worth reading that far, a piece at a time.
    LogEntryHasher pagesHash;
    if (!log.bytes.ReadInPieces(offset + kHeaderSize, size - kHeaderSize,
                                [&](const unsigned char* piece, std::size_t count) {
                                    pagesHash.Add(piece, count);
                                    return true;
                                })) {
        return std::nullopt;
    }
    // The hash runs to the end of the entry, so the references and the padding after the last page
    // count too.
    if (Get64(header, kPagesHash) != pagesHash.Finish()) {
        return std::nullopt;
    }
    // The page count is passed on as claimed; ReadLogPages checks it against the entry's size.
    return LogEntry{offset,
                    size,
                    Get32(header, kFlags),
                    Get32(header, kSequence),
                    hiveBinsSize,
                    Get32(header, kPageCount)};
}

std::optional<std::vector<LogPage>> ReadLogPages(const TransactionLog& log, const LogEntry& entry,
                                                 std::string* problem) {
    using namespace log_entry;
    // Every page is at least one unit long: a count that can't fit is refused before any
    // memory is taken for it.
    const std::uint64_t claimed = std::uint64_t{kReferenceSize + kPageUnit} * entry.pageCount;
    // An entry of 8704 bytes has 8664 after its header, and a page takes 4104 with its reference,
    // so 2 pages fit and a claim of 3 is refused.
    if (claimed > entry.size - kHeaderSize) {
        *problem = "claims " + std::to_string(entry.pageCount) + " pages, more than it holds";
        return std::nullopt;
    }
    std::vector<unsigned char> references(std::size_t{kReferenceSize} * entry.pageCount);
    if (!log.bytes.Read(entry.offset + kHeaderSize, references.size(), references.data())) {
        *problem = "can't be read";
        return std::nullopt;
    }
    std::vector<LogPage> pages;
    pages.reserve(entry.pageCount);
    // A reference doesn't say where its page lies in the log: the pages follow the references back
    // to back, in the same order, and data keeps the running offset from the entry's start.
    std::uint64_t data = kHeaderSize + references.size();
    for (std::uint32_t i = 0; i < entry.pageCount; ++i) {
        const unsigned char* reference = references.data() + std::size_t{kReferenceSize} * i;
        const std::uint32_t hiveOffset = Get32(reference, kReferenceOffset);
        const std::uint32_t size = Get32(reference, kReferenceBytes);
        // Zero needs its own test, since it passes as a multiple of 4096.
        if (size == 0 || size % kPageUnit != 0) {
            *problem = "has a page of " + std::to_string(size) +
                       " bytes, not a whole number of 4 KiB pages";
            return std::nullopt;
        }
        if (data + size > entry.size) {
            *problem = "has a page whose bytes run past the end of the entry";
            return std::nullopt;
        }
        // Added in 64 bits: a page of 4096 bytes at 0xFFFFF000 would wrap to 0 in 32 and pass. The
        // offset itself need not be a multiple of 4096; ApplyEntry rounds it down when it notes
        // the pages written.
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

// Each page must hold at least kPageUnit bytes, because that many are copied from it, and
// hiveBinsSize must be a multiple of 4096 or ReadLogEntry will refuse the entry. The map puts the
// pages in ascending order of offset.
std::vector<unsigned char> MakeLogEntry(
    std::uint32_t sequence, std::uint32_t flags, std::uint32_t hiveBinsSize,
    const std::map<std::uint32_t, std::vector<unsigned char>>& pages) {
    using namespace log_entry;
    const std::size_t references = kHeaderSize + kReferenceSize * pages.size();
    std::size_t size = references + std::size_t{kPageUnit} * pages.size();
    // Rounded up to whole 512-byte units: one page needs 40 + 8 + 4096 = 4144 bytes and gets 4608,
    // the rest staying zero.
    size = (size + kAlignment - 1) / kAlignment * kAlignment;
    std::vector<unsigned char> entry(size, 0);
    std::memcpy(entry.data() + kSignature, "HvLE", 4);
    Put32(entry.data(), kSize, static_cast<std::uint32_t>(size));
    Put32(entry.data(), kFlags, flags & 1u);
    Put32(entry.data(), kSequence, sequence);
    Put32(entry.data(), kHiveBinsSize, hiveBinsSize);
    Put32(entry.data(), kPageCount, static_cast<std::uint32_t>(pages.size()));
    std::size_t reference = kHeaderSize;
    std::size_t data = references;
    for (const auto& [offset, page] : pages) {
        Put32(entry.data(), reference + kReferenceOffset, offset);
        Put32(entry.data(), reference + kReferenceBytes, kPageUnit);
        std::memcpy(entry.data() + data, page.data(), kPageUnit);
        reference += kReferenceSize;
        data += kPageUnit;
    }
    // The hashes come after every other field, and in this order: the header hash covers the pages
    // hash just stored, so swapping them would make ReadLogEntry reject the entry.
    Put64(entry.data(), kPagesHash, LogEntryHash(entry.data() + kHeaderSize, size - kHeaderSize));
    Put64(entry.data(), kHeaderHash, LogEntryHash(entry.data(), kHeaderHash));
    return entry;
}
