/*
 * Carries a change into a hive through an InPlaceIo in steps, each flushed before the next begins,
 * so that the step that failed tells what the disk holds. WriteUnderLog puts the new pages in a
 * log before touching the hive; ReconcileInPlace copies a replayed image over a dirty hive and
 * leaves the logs alone. When both are needed, reconciling comes first, since WriteUnderLog
 * numbers its entry from a clean base block. Either stops at the first failure and rolls nothing
 * back; the State functions turn its result into words.
 */
#include "platform/hive/files/in_place_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/hive/files/file_io.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/transaction_log.h"

namespace {

using base_block::Get32;
using base_block::Put32;
using base_block::Put64;

// Reads errno, so it must be called straight after the failed call; a failure that set none is
// given as EIO.
InPlaceResult Stopped(InPlaceStep step, bool inFlush = false) {
    InPlaceResult result;
    result.step = step;
    result.inFlush = inFlush;
    result.error = errno != 0 ? errno : EIO;
    return result;
}

InPlaceResult Done() {
    InPlaceResult result;
    result.done = true;
    return result;
}

}  // namespace

const char* DescribeStep(InPlaceStep step) {
    switch (step) {
        case InPlaceStep::kLog:
            return "writing the change to its transaction log";
        case InPlaceStep::kMarkDirty:
            return "marking the hive dirty";
        case InPlaceStep::kPages:
            return "writing the changed pages into the hive";
        case InPlaceStep::kMarkClean:
            return "marking the hive clean";
        case InPlaceStep::kRetireEntry:
            return "cutting the transaction log back to its base block";
    }
    return "saving";
}

std::string StateAfterChange(const InPlaceResult& result, const std::string& logName,
                             bool reconciled) {
    const std::string untouched =
        reconciled ? "the hive holds what its transaction logs recovered, saved clean, without "
                     "the change"
                   : "the hive is untouched";
    const std::string completes =
        logName + " completes the change (the next run, or Windows at its next boot, finishes it)";
    switch (result.step) {
        case InPlaceStep::kLog:
            return untouched;
        case InPlaceStep::kMarkDirty:
            // The dirty mark may or may not have reached the disk: either state loads whole.
            return result.inFlush
                       ? "the hive is marked dirty now (perhaps not yet on disk), and " + completes
                       : untouched;
        case InPlaceStep::kPages:
            return "the hive is dirty now, and " + completes;
        case InPlaceStep::kMarkClean:
            return result.inFlush ? "the hive reads clean with the change, but it may not all be "
                                    "on disk; if a power cut leaves it dirty, " +
                                        completes
                                  : "the hive is dirty now, and " + completes;
        case InPlaceStep::kRetireEntry:
            return "the hive holds the change and is clean, but " + logName +
                   " still holds its entry, which Windows ignores beside a clean hive";
    }
    return untouched;
}

std::string StateAfterReconcile(const InPlaceResult& result) {
    // Only here can readers already see the clean block; a stop in any earlier step, or in the
    // write of that block, is reported as still dirty.
    if (result.step == InPlaceStep::kMarkClean && result.inFlush) {
        return "the hive reads clean in the state its transaction logs recover, without the "
               "change, but it may not all be on disk; if it is not, its logs still recover it";
    }
    return "the hive is still dirty, some of its pages already as its transaction logs recover "
           "them, and its logs recover it as before";
}

InPlaceIo InPlaceIo::Local(int hiveFd, int logFd) {
    // The lambda copies the two descriptors but doesn't own them: they must stay open as long as
    // the InPlaceIo is used.
    const auto fd = [hiveFd, logFd](SaveFile file) {
        return file == SaveFile::kHive ? hiveFd : logFd;
    };
    InPlaceIo io;
    io.write = [fd](SaveFile file, const unsigned char* data, std::size_t size, std::uint64_t at) {
        return WriteAllAt(fd(file), data, size, static_cast<off_t>(at));
    };
    io.truncate = [fd](SaveFile file, std::uint64_t size) {
        return ::ftruncate(fd(file), static_cast<off_t>(size)) == 0;
    };
    io.flush = [fd](SaveFile file) { return ::fsync(fd(file)) == 0; };
    io.dataFlush = [fd](SaveFile file) { return ::fdatasync(fd(file)) == 0; };
    return io;
}

InPlaceResult WriteUnderLog(std::uint64_t hiveSize, const unsigned char* baseBlock,
                            const ChangedPages& pages, std::uint64_t fileTime,
                            const InPlaceIo& io) {
    constexpr SaveFile hive = SaveFile::kHive;
    constexpr SaveFile log = SaveFile::kLog;
    errno = 0;
    // Past the last number the change would be numbered 0, older than the hive to any reader.
    if (Get32(baseBlock, base_block::kPrimarySequence) == UINT32_MAX) {
        errno = EOVERFLOW;
        return Stopped(InPlaceStep::kLog);
    }
    // With 41 as the primary number the change gets 42: the log carries 42/42, the hive goes from
    // 41/41 to 42/41 while dirty and ends at 42/42.
    const std::uint32_t sequence = Get32(baseBlock, base_block::kPrimarySequence) + 1;

    // a. The log: a copy of the base block at the new number, its one entry, nothing after it.
    unsigned char logBlock[base_block::kLogCopy];
    std::memcpy(logBlock, baseBlock, sizeof logBlock);
    Put32(logBlock, base_block::kPrimarySequence, sequence);
    Put32(logBlock, base_block::kSecondarySequence, sequence);
    Put32(logBlock, base_block::kFileType, base_block::kNewLog);
    base_block::SetChecksum(logBlock);
    const std::vector<unsigned char> entry = MakeLogEntry(
        sequence, Get32(baseBlock, base_block::kFlags), pages.hiveBinsSize, pages.pages);
    // The truncation comes last and drops whatever a longer earlier log left behind the new entry.
    if (!io.write(log, logBlock, sizeof logBlock, 0) ||
        !io.write(log, entry.data(), entry.size(), sizeof logBlock) ||
        !io.truncate(log, sizeof logBlock + entry.size())) {
        return Stopped(InPlaceStep::kLog);
    }
    // The entry must be on disk before the hive is marked dirty, or a crash could leave a dirty
    // hive with nothing to finish it.
    if (!io.flush(log)) {
        return Stopped(InPlaceStep::kLog, true);
    }

    // b. Dirty from here on: a crash is recovered from the log.
    unsigned char block[base_block::kSize];
    std::memcpy(block, baseBlock, sizeof block);
    // Only the primary number moves: its mismatch with the secondary is what marks the hive dirty.
    // The bins size and time stay old until the pages are in.
    Put32(block, base_block::kPrimarySequence, sequence);
    base_block::SetChecksum(block);
    // The first 512 bytes hold every field changed here, the checksum at 508 included; the rest of
    // the 4096 stays as it is on disk.
    if (!io.write(hive, block, base_block::kLogCopy, 0)) {
        return Stopped(InPlaceStep::kMarkDirty);
    }
    if (!io.dataFlush(hive)) {
        return Stopped(InPlaceStep::kMarkDirty, true);
    }

    // c. The pages where they belong; the file grows with the bins.
    for (const auto& [offset, page] : pages.pages) {
        if (!io.write(hive, page.data(), page.size(), base_block::kSize + offset)) {
            return Stopped(InPlaceStep::kPages);
        }
    }
    // Bins of 12288 bytes end at 16384: in a file of 12288 that is growth and takes the full
    // flush, in one of 16384 it isn't.
    const bool grew = base_block::kSize + std::uint64_t{pages.hiveBinsSize} > hiveSize;
    if (!(grew ? io.flush(hive) : io.dataFlush(hive))) {
        return Stopped(InPlaceStep::kPages, true);
    }

    // d. Clean at the new number.
    Put32(block, base_block::kSecondarySequence, sequence);
    Put64(block, base_block::kLastWritten, fileTime);
    Put32(block, base_block::kHiveBinsSize, pages.hiveBinsSize);
    base_block::SetChecksum(block);
    if (!io.write(hive, block, base_block::kLogCopy, 0)) {
        return Stopped(InPlaceStep::kMarkClean);
    }
    if (!io.dataFlush(hive)) {
        return Stopped(InPlaceStep::kMarkClean, true);
    }

    // e. Our entry must never meet one of Windows' own with the same number.
    if (!io.truncate(log, sizeof logBlock)) {
        return Stopped(InPlaceStep::kRetireEntry);
    }
    if (!io.flush(log)) {
        return Stopped(InPlaceStep::kRetireEntry, true);
    }
    return Done();
}

InPlaceResult ReconcileInPlace(std::uint64_t hiveSize, int recoveredFd,
                               const std::vector<std::uint32_t>& pages, const InPlaceIo& io) {
    constexpr SaveFile hive = SaveFile::kHive;
    errno = 0;
    unsigned char block[base_block::kSize];
    std::size_t got = 0;
    if (!ReadAllAt(recoveredFd, block, sizeof block, 0, &got) || got != sizeof block) {
        return Stopped(InPlaceStep::kPages);
    }
    const std::uint32_t hiveBinsSize = Get32(block, base_block::kHiveBinsSize);
    // Runs of neighbouring pages go in one write each, of at most 256 pages (1 MiB), so that
    // the buffer stays small however many pages a replay wrote.
    std::vector<unsigned char> run;
    // The pages 0, 4096 and 12288 make two writes: 8192 bytes at 4096, then 4096 bytes at 16384.
    // Pages out of order only make the runs shorter; each still goes to its own place.
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t j = i + 1;
        while (j < pages.size() && j - i < 256 && pages[j] == pages[j - 1] + kHivePageSize) {
            ++j;
        }
        const std::uint64_t fileOffset = base_block::kSize + std::uint64_t{pages[i]};
        run.resize((j - i) * kHivePageSize);
        if (!ReadAllAt(recoveredFd, run.data(), run.size(), static_cast<off_t>(fileOffset), &got) ||
            got != run.size() || !io.write(hive, run.data(), run.size(), fileOffset)) {
            return Stopped(InPlaceStep::kPages);
        }
        i = j;
    }
    // Pages of grown bins that no entry wrote read as zeros, as in the recovered image.
    const std::uint64_t end = base_block::kSize + std::uint64_t{hiveBinsSize};
    // hiveSize is the size before the page writes, which may have lengthened the file already, so
    // growth still selects the full flush.
    const bool grew = end > hiveSize;
    if (grew && !io.truncate(hive, end)) {
        return Stopped(InPlaceStep::kPages);
    }
    if (!(grew ? io.flush(hive) : io.dataFlush(hive))) {
        return Stopped(InPlaceStep::kPages, true);
    }
    // Written last, since the dirty state of the old block is what keeps the logs in use if the
    // copy is cut short.
    if (!io.write(hive, block, base_block::kLogCopy, 0)) {
        return Stopped(InPlaceStep::kMarkClean);
    }
    if (!io.dataFlush(hive)) {
        return Stopped(InPlaceStep::kMarkClean, true);
    }
    return Done();
}
