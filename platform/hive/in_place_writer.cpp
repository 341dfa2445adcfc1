/*
 * Writes changed pages into a hive file in an order that lets a log complete the change after an
 * interruption. WriteUnderLog flushes a log entry first, then marks the hive dirty, writes the
 * pages, marks it clean and cuts the log back; each step is flushed before the next begins.
 * ReconcileInPlace brings a dirty hive to its recovered state while the existing logs still cover
 * it. Writes, truncations and flushes go through InPlaceIo, and the first failure ends the
 * sequence with its step and error.
 */
#include "platform/hive/in_place_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/hive/base_block.h"
#include "platform/hive/file_io.h"
#include "platform/hive/marvin32.h"

namespace {

using base_block::Get32;
using base_block::Put32;
using base_block::Put64;

// Must be called right after the failed call, because it reads errno. A read that comes up short
// may leave errno at 0, which becomes EIO; the callers clear errno at their start for this.
InPlaceResult Stopped(InPlaceStep step) {
    InPlaceResult result;
    result.step = step;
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

InPlaceIo InPlaceIo::System() {
    InPlaceIo io;
    io.write = [](int fd, const unsigned char* data, std::size_t size, std::uint64_t at) {
        return WriteAllAt(fd, data, size, static_cast<off_t>(at));
    };
    io.truncate = [](int fd, std::uint64_t size) {
        return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    };
    io.flush = [](int fd) { return ::fsync(fd) == 0; };
    // Enough where the file keeps its length; after growth the writers call flush instead.
    io.dataFlush = [](int fd) { return ::fdatasync(fd) == 0; };
    return io;
}

// Lays out a 40-byte header, 8 bytes of reference for each page, then the pages. Two pages put the
// first page's data at 40 + 16 = 56.
std::vector<unsigned char> MakeLogEntry(std::uint32_t sequence, std::uint32_t flags,
                                        const ChangedPages& pages) {
    const std::size_t header = 40 + 8 * pages.pages.size();
    std::size_t size = header + kHivePageSize * pages.pages.size();
    // Rounded up to a multiple of 512, so 1000 would become 1024. The vector starts as zeros,
    // which leaves the padding zero.
    size = (size + 511) / 512 * 512;
    std::vector<unsigned char> entry(size, 0);
    std::memcpy(entry.data(), "HvLE", 4);
    Put32(entry.data(), 4, static_cast<std::uint32_t>(size));
    Put32(entry.data(), 8, flags & 1u);
    Put32(entry.data(), 12, sequence);
    Put32(entry.data(), 16, pages.hiveBinsSize);
    Put32(entry.data(), 20, static_cast<std::uint32_t>(pages.pages.size()));
    // Two positions advance together, one through the references and one through the page data, so
    // the nth reference describes the nth page.
    std::size_t reference = 40;
    std::size_t data = header;
    for (const auto& [offset, page] : pages.pages) {
        Put32(entry.data(), reference, offset);
        Put32(entry.data(), reference + 4, kHivePageSize);
        std::memcpy(entry.data() + data, page.data(), kHivePageSize);
        reference += 8;
        data += kHivePageSize;
    }
    // The order is fixed: the second hash covers the first 32 bytes, which include the first hash
    // at 24.
    Put64(entry.data(), 24, LogEntryHash(entry.data() + 40, size - 40));
    Put64(entry.data(), 32, LogEntryHash(entry.data(), 32));
    return entry;
}

InPlaceResult WriteUnderLog(int hiveFd, std::uint64_t hiveSize, int logFd,
                            const unsigned char* baseBlock, const ChangedPages& pages,
                            std::uint64_t fileTime, const InPlaceIo& io) {
    errno = 0;
    // If the hive stands at 7 and 7, the log gets 8 and 8, the hive reads 8 and 7 while it is
    // dirty, and 8 and 8 when it is clean again.
    const std::uint32_t sequence = Get32(baseBlock, base_block::kPrimarySequence) + 1;

    // a. The log: a copy of the base block at the new number, its one entry, nothing after it.
    unsigned char logBlock[base_block::kLogCopy];
    std::memcpy(logBlock, baseBlock, sizeof logBlock);
    Put32(logBlock, base_block::kPrimarySequence, sequence);
    Put32(logBlock, base_block::kSecondarySequence, sequence);
    Put32(logBlock, base_block::kFileType, base_block::kNewLog);
    base_block::SetChecksum(logBlock);
    const std::vector<unsigned char> entry =
        MakeLogEntry(sequence, Get32(baseBlock, base_block::kFlags), pages);
    // The truncation drops what a longer, older log left behind the new entry. The flush comes
    // last so that it covers the length too.
    if (!io.write(logFd, logBlock, sizeof logBlock, 0) ||
        !io.write(logFd, entry.data(), entry.size(), sizeof logBlock) ||
        !io.truncate(logFd, sizeof logBlock + entry.size()) || !io.flush(logFd)) {
        return Stopped(InPlaceStep::kLog);
    }

    // b. Dirty from here on: a crash is recovered from the log.
    unsigned char block[base_block::kSize];
    std::memcpy(block, baseBlock, sizeof block);
    Put32(block, base_block::kPrimarySequence, sequence);
    base_block::SetChecksum(block);
    // The second number keeps its old value, and the difference is what marks the hive dirty. This
    // must be on disk before any page changes, or a half-written hive could pass for a clean one.
    if (!io.write(hiveFd, block, base_block::kLogCopy, 0) || !io.dataFlush(hiveFd)) {
        return Stopped(InPlaceStep::kMarkDirty);
    }

    // c. The pages where they belong; the file grows with the bins.
    for (const auto& [offset, page] : pages.pages) {
        if (!io.write(hiveFd, page.data(), page.size(), base_block::kSize + offset)) {
            return Stopped(InPlaceStep::kPages);
        }
    }
    // The sum is made in 64 bits so that large bins can't wrap it. A longer file needs the full
    // flush.
    const bool grew = base_block::kSize + std::uint64_t{pages.hiveBinsSize} > hiveSize;
    if (!(grew ? io.flush(hiveFd) : io.dataFlush(hiveFd))) {
        return Stopped(InPlaceStep::kPages);
    }

    // d. Clean at the new number.
    Put32(block, base_block::kSecondarySequence, sequence);
    Put64(block, base_block::kLastWritten, fileTime);
    Put32(block, base_block::kHiveBinsSize, pages.hiveBinsSize);
    base_block::SetChecksum(block);
    if (!io.write(hiveFd, block, base_block::kLogCopy, 0) || !io.dataFlush(hiveFd)) {
        return Stopped(InPlaceStep::kMarkClean);
    }

    // e. Our entry must never meet one of Windows' own with the same number.
    if (!io.truncate(logFd, sizeof logBlock) || !io.flush(logFd)) {
        return Stopped(InPlaceStep::kRetireEntry);
    }
    return Done();
}

// The base block is written last. Until then the hive keeps its old sequence numbers, so after an
// interruption its logs can be replayed again over pages that were already copied.
InPlaceResult ReconcileInPlace(int hiveFd, std::uint64_t hiveSize, int recoveredFd,
                               const std::vector<std::uint32_t>& pages, const InPlaceIo& io) {
    errno = 0;
    unsigned char block[base_block::kSize];
    std::size_t got = 0;
    if (!ReadAllAt(recoveredFd, block, sizeof block, 0, &got) || got != sizeof block) {
        return Stopped(InPlaceStep::kPages);
    }
    const std::uint32_t hiveBinsSize = Get32(block, base_block::kHiveBinsSize);
    // Runs of neighbouring pages go in one write each.
    std::vector<unsigned char> run;
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t j = i + 1;
        // A run ends at a gap or at 256 pages, which bounds the buffer. Page offsets need to
        // ascend for runs to form; otherwise each page is copied in a write of its own.
        while (j < pages.size() && j - i < 256 && pages[j] == pages[j - 1] + kHivePageSize) {
            ++j;
        }
        const std::uint64_t fileOffset = base_block::kSize + std::uint64_t{pages[i]};
        run.resize((j - i) * kHivePageSize);
        if (!ReadAllAt(recoveredFd, run.data(), run.size(), static_cast<off_t>(fileOffset), &got) ||
            got != run.size() || !io.write(hiveFd, run.data(), run.size(), fileOffset)) {
            return Stopped(InPlaceStep::kPages);
        }
        i = j;
    }
    // Pages of grown bins that no entry wrote read as zeros, as in the recovered image.
    const std::uint64_t end = base_block::kSize + std::uint64_t{hiveBinsSize};
    const bool grew = end > hiveSize;
    if (grew && !io.truncate(hiveFd, end)) {
        return Stopped(InPlaceStep::kPages);
    }
    if (!(grew ? io.flush(hiveFd) : io.dataFlush(hiveFd))) {
        return Stopped(InPlaceStep::kPages);
    }
    // This block comes from the recovered image, so it brings the recovered sequence numbers and
    // bins size with it.
    if (!io.write(hiveFd, block, base_block::kLogCopy, 0) || !io.dataFlush(hiveFd)) {
        return Stopped(InPlaceStep::kMarkClean);
    }
    return Done();
}
