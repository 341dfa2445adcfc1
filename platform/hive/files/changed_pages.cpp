/*
 * Works out which pages of a hive image must be rewritten to make a set of value changes, without
 * writing to the image. FindChangedPages first lets PatchDirectly edit copies of the touched pages
 * through PageEditor; if one change doesn't fit in place, that work is dropped and
 * ChangeThroughHivex makes all of them in a memory copy, which DiffPages compares with the image.
 * Both ways fill a ChangedPages keyed by offset in the hive bins, that is, counted from the end of
 * the base block.
 */
#include "platform/hive/files/changed_pages.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/hive/files/file_io.h"
#include "platform/hive/files/hivex_changes.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/cell_layout.h"
#include "platform/hive/format/errno_text.h"

namespace {

using base_block::Get32;
using base_block::Put32;

// The image's pages as they are, read as they are first touched, and the changes made to them.
class PageEditor {
  public:
    // Holds pages without owning it. Pages that were only read are kept there too, and later reads
    // see earlier writes, so two changes to the same key build on each other.
    PageEditor(int fd, std::uint32_t hiveBinsSize, ChangedPages* pages)
        : fd_(fd), hiveBinsSize_(hiveBinsSize), pages_(pages) {}

    // The bytes at an offset of the hive bins, when they lie inside them.
    bool Read(std::uint32_t at, std::size_t count, unsigned char* out) {
        return Walk(at, count, [out](unsigned char* page, std::size_t done, std::size_t n) {
            std::memcpy(out + done, page, n);
        });
    }

    // Changes only the copies in pages. A range over several pages can fail after its first part
    // was changed, so the pages are of use only if every write succeeded.
    bool Write(std::uint32_t at, const unsigned char* data, std::size_t count) {
        return Walk(at, count, [data](unsigned char* page, std::size_t done, std::size_t n) {
            std::memcpy(page, data + done, n);
        });
    }

    std::optional<std::uint32_t> Read32(std::uint32_t at) {
        unsigned char bytes[4];
        return Read(at, 4, bytes) ? std::optional<std::uint32_t>(Get32(bytes, 0)) : std::nullopt;
    }

    bool Write32(std::uint32_t at, std::uint32_t value) {
        unsigned char bytes[4];
        Put32(bytes, 0, value);
        return Write(at, bytes, 4);
    }

    int error() const { return error_; }

  private:
    // Calls visit with each page's part of the range, in order: a cell may span pages.
    template <class Visit>
    bool Walk(std::uint32_t at, std::size_t count, Visit visit) {
        // The whole range is checked before any page is visited, so one that runs past the hive
        // bins changes nothing.
        if (!Inside(at, count)) {
            return false;
        }
        for (std::size_t done = 0; done < count;) {
            const std::uint32_t offset = at + static_cast<std::uint32_t>(done);
            std::vector<unsigned char>* page = Page(offset);
            if (page == nullptr) {
                return false;
            }
            const std::size_t inPage = offset % kHivePageSize;
            // With pages of 4096 bytes, 10 bytes at 4090 are visited as 6 at the end of the first
            // page and 4 at the start of the next.
            const std::size_t n = std::min(count - done, kHivePageSize - inPage);
            visit(page->data() + inPage, done, n);
            done += n;
        }
        return true;
    }

    bool Inside(std::uint32_t at, std::size_t count) const {
        // Subtracting, once at is known to be no larger, avoids at + count, which could wrap
        // around in 32 bits and pass.
        return at <= hiveBinsSize_ && count <= hiveBinsSize_ - at;
    }

    std::vector<unsigned char>* Page(std::uint32_t offset) {
        const std::uint32_t start = offset - offset % kHivePageSize;
        auto found = pages_->pages.find(start);
        if (found != pages_->pages.end()) {
            return &found->second;
        }
        std::vector<unsigned char> page(kHivePageSize);
        std::size_t got = 0;
        // Offsets here leave out the base block, which comes first in the file. A page cut short
        // by the end of the file counts as a failed read.
        if (!ReadAllAt(fd_, page.data(), page.size(), base_block::kSize + start, &got) ||
            got != page.size()) {
            error_ = got != page.size() && errno == 0 ? EIO : errno;
            return nullptr;
        }
        // Stored before it is changed, so the pointer handed out is to the copy that ends up in
        // the result.
        return &pages_->pages.emplace(start, std::move(page)).first->second;
    }

    int fd_;
    std::uint32_t hiveBinsSize_;
    ChangedPages* pages_;
    int error_ = 0;
};

// The allocated cell at a file offset and its size, header included; the record follows the
// 4-byte header.
std::optional<std::uint32_t> AllocatedCell(PageEditor& editor, std::uint64_t fileOffset) {
    if (fileOffset < base_block::kSize || fileOffset > UINT32_MAX) {
        return std::nullopt;
    }
    const auto at = static_cast<std::uint32_t>(fileOffset - base_block::kSize);
    const std::optional<std::uint32_t> raw = editor.Read32(at);
    if (!raw) {
        return std::nullopt;
    }
    // A cell's size is negative while it is in use: 0xFFFFFFE0 is -32, an allocated cell of 32
    // bytes.
    const auto size = static_cast<std::int32_t>(*raw);
    if (size >= 0) {
        return std::nullopt;  // free
    }
    // Negated in 64 bits, as the smallest 32-bit number has no positive counterpart there.
    return static_cast<std::uint32_t>(-static_cast<std::int64_t>(size));
}

// kNeedsHivex means the data has no place without a new cell; kFailed means the records can't be
// read or aren't what they should be. PatchDirectly gives up on both, and only an actual read
// error keeps hivex from being tried.
enum class Patch { kDone, kNeedsHivex, kFailed };

// Windows' own way for data that fits where it can be stored without a new cell: inline in the
// value record for at most 4 bytes (an old data cell is then freed), or in the old data cell.
Patch PatchValue(PageEditor& editor, const ValueChange& change, std::uint64_t fileTime) {
    using namespace cell;
    const std::size_t length = change.newData.size();
    const auto* data = reinterpret_cast<const unsigned char*>(change.newData.data());
    const std::optional<std::uint32_t> vkSize = AllocatedCell(editor, change.value);
    const std::optional<std::uint32_t> nkSize = AllocatedCell(editor, change.node);
    // Both cells must be large enough for the fixed fields used below, so that no field is read
    // from or written to a neighbouring cell.
    if (!vkSize || *vkSize < kHeaderSize + vk::kName || !nkSize ||
        *nkSize < kHeaderSize + nk::kMinSize) {
        return Patch::kFailed;
    }
    // The change carries file offsets of cells; the editor wants offsets in the hive bins, and the
    // record starts after the cell's header.
    const auto value = static_cast<std::uint32_t>(change.value - base_block::kSize + kHeaderSize);
    const auto key = static_cast<std::uint32_t>(change.node - base_block::kSize + kHeaderSize);
    unsigned char signatures[4];
    // The two signatures are read side by side and compared at once: "vk" for the value, "nk" for
    // its key. This catches an offset that leads to some other kind of cell.
    if (!editor.Read(value + vk::kSignature, 2, signatures) ||
        !editor.Read(key + nk::kSignature, 2, signatures + 2) ||
        std::memcmp(signatures, "vknk", 4) != 0) {
        return Patch::kFailed;
    }
    const std::optional<std::uint32_t> oldSize = editor.Read32(value + vk::kDataSize);
    const std::optional<std::uint32_t> oldOffset = editor.Read32(value + vk::kData);
    if (!oldSize || !oldOffset) {
        return Patch::kFailed;
    }
    const bool oldInline = (*oldSize & vk::kInline) != 0;
    // Larger data is split over several segments, so its cell doesn't hold the bytes themselves
    // and can't be overwritten or freed as one.
    const bool oldPlainCell = !oldInline && (*oldSize & ~vk::kInline) <= vk::kLargestPlainData;
    const std::optional<std::uint32_t> cellSize =
        oldPlainCell ? AllocatedCell(editor, base_block::kSize + std::uint64_t{*oldOffset})
                     : std::nullopt;
    // The record names no usable data cell, so there is nothing here to reuse or free.
    if (oldPlainCell && !cellSize) {
        return Patch::kNeedsHivex;
    }
    const std::uint32_t oldCell = cellSize.value_or(0);
    bool written = false;
    if (length <= vk::kInlineMax && (oldInline || oldPlainCell)) {
        // Zeroed, so that data shorter than the field leaves no old bytes after it. Empty data
        // takes this way too, with the inline flag and a length of 0.
        unsigned char inlineData[vk::kInlineMax] = {};
        std::memcpy(inlineData, data, length);
        written = editor.Write32(value + vk::kDataSize,
                                 vk::kInline | static_cast<std::uint32_t>(length)) &&
                  editor.Write(value + vk::kData, inlineData, sizeof inlineData);
        // The old data cell is free from here: its size made positive, no bin added.
        if (written && !oldInline) {
            written = editor.Write32(*oldOffset, oldCell);
        }
    } else if (length > vk::kInlineMax && oldPlainCell && oldCell >= kHeaderSize &&
               length <= oldCell - kHeaderSize) {
        // The cell keeps its size and place and only the data length changes: a cell of 24 bytes
        // has 20 for data, so 20 bytes fit and 21 go to hivex. Shorter data leaves the old bytes
        // beyond its length in the cell.
        written = editor.Write(*oldOffset + kHeaderSize, data, length) &&
                  editor.Write32(value + vk::kDataSize, static_cast<std::uint32_t>(length));
    } else {
        return Patch::kNeedsHivex;
    }
    // The key's time moves with the value, as it would for a change made in Windows. All changes
    // of one call get the same time.
    unsigned char time[8];
    base_block::Put64(time, 0, fileTime);
    return written && editor.Write32(value + vk::kType, change.newType) &&
                   editor.Write(key + nk::kLastWritten, time, sizeof time)
               ? Patch::kDone
               : Patch::kFailed;
}

}  // namespace

// A FILETIME counts units of 100 ns from 1601, so the Unix time is scaled and shifted: 1 s and 250
// ns after 1970 add 10000000 and 2, the rest of the division being dropped.
std::uint64_t FileTimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    constexpr std::uint64_t kFrom1601To1970 = 116444736000000000ull;
    return kFrom1601To1970 + static_cast<std::uint64_t>(now.tv_sec) * 10000000ull +
           static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

// Adds to result the pages of the hive bins where newImage differs from the file. The base block
// is left out of the comparison; only the size of the hive bins is taken from it. Pages the old
// file has beyond the new size are not looked at.
bool DiffPages(int oldFd, const unsigned char* newImage, std::size_t newSize, ChangedPages* result,
               std::string* reason) {
    if (newSize < base_block::kSize) {
        *reason = "hivex made no whole hive";
        return false;
    }
    result->hiveBinsSize = Get32(newImage, base_block::kHiveBinsSize);
    // Added in 64 bits so that a huge size in the header can't wrap around and seem to fit. After
    // this check the hive bins lie within newImage.
    if (base_block::kSize + std::uint64_t{result->hiveBinsSize} > newSize) {
        *reason = "hivex made no whole hive";
        return false;
    }
    // The old image in large reads; a page it doesn't reach is new.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::vector<unsigned char> old(kChunk);
    for (std::uint32_t chunk = 0; chunk < result->hiveBinsSize; chunk += kChunk) {
        const std::size_t want = std::min<std::size_t>(kChunk, result->hiveBinsSize - chunk);
        std::size_t got = 0;
        if (!ReadAllAt(oldFd, old.data(), want, base_block::kSize + chunk, &got)) {
            *reason = Failed("can't read the hive", errno);
            return false;
        }
        for (std::size_t at = 0; at < want; at += kHivePageSize) {
            const unsigned char* page = newImage + base_block::kSize + chunk + at;
            // If 12288 bytes were wanted and 8192 came, the pages at 0 and 4096 are compared and
            // the one at 8192 is taken as new. Testing the length first also keeps bytes left in
            // the buffer by the previous chunk out of the comparison.
            if (at + kHivePageSize > got ||
                std::memcmp(old.data() + at, page, kHivePageSize) != 0) {
                result->pages[chunk + static_cast<std::uint32_t>(at)].assign(page,
                                                                             page + kHivePageSize);
            }
        }
    }
    return true;
}

namespace {

// Every change patched where its data is, or false (and no reason) when one needs hivex.
bool PatchDirectly(int imageFd, std::uint32_t hiveBinsSize, const std::vector<ValueChange>& changes,
                   std::uint64_t fileTime, ChangedPages* result, std::string* reason) {
    // Collected apart from result, so that giving up halfway leaves result as it was for the way
    // through hivex.
    ChangedPages direct;
    direct.hiveBinsSize = hiveBinsSize;
    direct.patchedDirectly = true;
    PageEditor editor(imageFd, hiveBinsSize, &direct);
    for (const ValueChange& change : changes) {
        // One editor serves all changes, so each sees the pages as the ones before left them.
        const Patch patch = PatchValue(editor, change, fileTime);
        if (patch == Patch::kFailed && editor.error() != 0) {
            *reason = Failed("can't read the hive", editor.error());
            return false;
        }
        if (patch != Patch::kDone) {
            return false;  // hivex makes all of them then, from the pages as they were
        }
    }
    *result = std::move(direct);
    return true;
}

// hivex makes every change in memory; its result, compared with the image page by page,
// gives the changed pages.
bool ChangeThroughHivex(int imageFd, const std::string& imageName,
                        const std::vector<ValueChange>& changes, std::uint64_t fileTime,
                        ChangedPages* result, std::string* reason) {
    // hivex opens the image by name while the comparison below reads imageFd, so both must lead to
    // the same image.
    hive_h* hive = ApplyThroughHivex(imageName, changes, reason);
    if (hive == nullptr) {
        return false;
    }
    const int memory = ::memfd_create("adaptervalue-changed-hive", MFD_CLOEXEC);
    if (memory < 0) {
        *reason = Failed("can't hold the changed hive", errno);
        hivex_close(hive);
        return false;
    }
    // hivex_commit writes to a file name, which the memory file has only through /proc. The image
    // itself is not written.
    const bool committed = hivex_commit(hive, NameOfDescriptor(memory).c_str(), 0) == 0;
    // Saved at once, since hivex_close may change errno before the message is made.
    int error = errno;
    hivex_close(hive);
    // Our own memory file, which nobody else can cut short: mapped, not copied.
    struct stat status {};
    void* mapped = MAP_FAILED;
    // An empty file can't be mapped, so it is ruled out here and reported as a failed change.
    if (committed && ::fstat(memory, &status) == 0 && status.st_size > 0) {
        // Private and writable: the key times are set in this mapping without going back to the
        // memory file. The mapping outlives the descriptor closed below.
        mapped = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE, memory, 0);
        error = errno;
    }
    ::close(memory);
    if (mapped == MAP_FAILED) {
        *reason = Failed("hivex can't make the change", error);
        return false;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    auto* image = static_cast<unsigned char*>(mapped);
    // Must come before the comparison, so that the pages holding the key times are among the
    // changed ones.
    if (!SetKeyTimes(image, size, changes, fileTime)) {
        ::munmap(mapped, size);
        *reason = "hivex made no whole hive";
        return false;
    }
    const bool diffed = DiffPages(imageFd, image, size, result, reason);
    ::munmap(mapped, size);
    return diffed;
}

}  // namespace

// With no changes the direct way succeeds with no pages at all. On false, reason says why; it must
// not be null.
bool FindChangedPages(int imageFd, const std::string& imageName,
                      const std::vector<ValueChange>& changes, std::uint64_t fileTime,
                      ChangedPages* result, std::string* reason) {
    unsigned char block[base_block::kSize];
    std::size_t got = 0;
    if (!ReadAllAt(imageFd, block, sizeof block, 0, &got) || got != sizeof block) {
        *reason = Failed("can't read the hive", errno);
        return false;
    }
    // Emptied because an empty reason is how PatchDirectly says that hivex should try. With a
    // reason set the image couldn't be read, and hivex is not asked.
    reason->clear();
    if (PatchDirectly(imageFd, Get32(block, base_block::kHiveBinsSize), changes, fileTime, result,
                      reason)) {
        return true;
    }
    return reason->empty() &&
           ChangeThroughHivex(imageFd, imageName, changes, fileTime, result, reason);
}
