// The transaction log reader and replay on mutated logs beside a small dirty hive, and the
// in-place save on what they recover: no crash, memory within the sizes of the files, a
// recovered hive always whole and clean, and a save reported done only when the hive it leaves
// is whole and clean.
// The input is LOG1 and LOG2: a 4-byte little-endian word, then the two back to back. Its low
// 24 bits are the length of LOG1. Its top bit asks for each log's base block checksum and
// every entry's hashes to be made right again after mutation, so that the rules behind the
// hashes are fuzzed, not only the hashes. Bits 29-30 choose the size of the data the save
// writes (kept in the value, empty, in its old cell, more than any old cell holds); bits 24-28,
// when not 0, the number of the save's write, size change or flush that fails. With
// ADAPTERVALUE_WRITE_SEEDS=DIR set, the first run writes valid inputs into DIR.
#include <hivex.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/hive/files/changed_pages.h"
#include "platform/hive/files/file_io.h"
#include "platform/hive/files/in_place_writer.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/log_replay.h"
#include "platform/hive/format/marvin32.h"
#include "platform/hive/format/transaction_log.h"
#include "platform/hive/format/utf.h"
#include "platform/hive/view/hive_registry.h"
#include "tests/hive/log_fixture.h"

namespace {

struct Fixture {
    std::vector<unsigned char> primary;
    std::string log1;
    std::string log2;
};

constexpr std::uint32_t kRehash = 0x80000000u;
constexpr std::uint32_t kLengthMask = 0x00FFFFFFu;

std::string Join(const std::string& log1, const std::string& log2, bool rehash = false) {
    std::string input(4, '\0');
    base_block::Put32(reinterpret_cast<unsigned char*>(input.data()), 0,
                      static_cast<std::uint32_t>(log1.size()) | (rehash ? kRehash : 0));
    return input + log1 + log2;
}

// Each entry that follows the base block back to back, its hashes made right for its bytes.
void Rehash(std::vector<unsigned char>* log) {
    using namespace log_entry;
    if (log->size() >= base_block::kLogCopy) {
        base_block::SetChecksum(log->data());
    }
    std::size_t at = base_block::kLogCopy;
    while (at + kHeaderSize <= log->size() && std::memcmp(log->data() + at, "HvLE", 4) == 0) {
        unsigned char* entry = log->data() + at;
        const std::uint32_t size = base_block::Get32(entry, kSize);
        if (size < kHeaderSize || size > log->size() - at) {
            return;
        }
        base_block::Put64(entry, kPagesHash, LogEntryHash(entry + kHeaderSize, size - kHeaderSize));
        base_block::Put64(entry, kHeaderHash, LogEntryHash(entry, kHeaderHash));
        at += size;
    }
}

const std::string& TheInstance() {
    static const std::string instance =
        "ControlSet001\\Control\\Class\\" + std::string(kNetClassGuid) + "\\0000";
    return instance;
}

const Fixture& TheFixture() {
    static const Fixture fixture = [] {
        char name[] = "/tmp/adaptervalue-fuzz-log-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::abort();
        }
        RegistryFixture registry;
        AddClass(registry, kNetClassGuid, "Net");
        AddInstance(registry, kNetClassGuid, "0000", "nicdrv");
        registry.String(InstancePath(kNetClassGuid, "0000"), "DriverDesc", "Network adapter 0");
        const std::string instance =
            "ControlSet001\\Control\\Class\\" + std::string(kNetClassGuid) + "\\0000";
        const DirtyHive dirty =
            MakeDirtyHive(name, registry,
                          {[&](hive_h* h) { SetString(h, instance, "LogLinkStateEvent", "5"); },
                           [&](hive_h* h) {
                               AddKeyWithString(h, instance + "\\New", "V", std::string(5000, 'v'));
                           }});
        std::remove((std::string(name) + "/step").c_str());
        ::rmdir(name);
        const std::uint32_t s = dirty.entries[0].sequence;
        Fixture made{{dirty.primary.begin(), dirty.primary.end()},
                     LogBytes(dirty.primary, s, {dirty.entries[0]}),
                     LogBytes(dirty.primary, s + 1, {dirty.entries[1]})};
        if (const char* seeds = std::getenv("ADAPTERVALUE_WRITE_SEEDS")) {
            std::ofstream(std::string(seeds) + "/two-logs", std::ios::binary)
                << Join(made.log1, made.log2);
            std::ofstream(std::string(seeds) + "/one-log", std::ios::binary)
                << Join(LogBytes(dirty.primary, s, dirty.entries), "");
            std::ofstream(std::string(seeds) + "/two-logs-rehashed", std::ios::binary)
                << Join(made.log1, made.log2, true);
            std::ofstream(std::string(seeds) + "/one-log-rehashed", std::ios::binary)
                << Join(LogBytes(dirty.primary, s, dirty.entries), "", true);
        }
        return made;
    }();
    return fixture;
}

int MemoryFile(const std::vector<unsigned char>& bytes) {
    const int fd = ::memfd_create("adaptervalue-fuzz", MFD_CLOEXEC);
    if (fd < 0 || !WriteAllAt(fd, bytes.data(), bytes.size(), 0)) {
        std::abort();
    }
    return fd;
}

// Counts every write, size change and flush; the one numbered failAt fails with EIO.
InPlaceIo FailingIo(const InPlaceIo& system, unsigned failAt, bool* failed) {
    const auto fails = [failAt, failed, calls = std::make_shared<unsigned>(0)] {
        if (++*calls != failAt) {
            return false;
        }
        *failed = true;
        errno = EIO;
        return true;
    };
    InPlaceIo io;
    io.write = [=](SaveFile file, const unsigned char* data, std::size_t size, std::uint64_t at) {
        return !fails() && system.write(file, data, size, at);
    };
    io.truncate = [=](SaveFile file, std::uint64_t size) {
        return !fails() && system.truncate(file, size);
    };
    io.flush = [=](SaveFile file) { return !fails() && system.flush(file); };
    io.dataFlush = [=](SaveFile file) { return !fails() && system.dataFlush(file); };
    return io;
}

// The recovered hive saved in place as a run saves it: the primary reconciled with what the
// logs recover, then one value changed under a log.
void SaveRecovered(const std::vector<unsigned char>& primary,
                   const std::vector<unsigned char>& image, unsigned dataChoice, unsigned failAt,
                   const Replay& replay) {
    const int hiveFd = MemoryFile(primary);
    const int imageFd = MemoryFile(image);
    const int logFd = MemoryFile({});
    bool failed = false;
    const InPlaceIo io = FailingIo(InPlaceIo::Local(hiveFd, logFd), failAt, &failed);
    const InPlaceResult reconciled = ReconcileInPlace(primary.size(), imageFd, replay.pages, io);
    hive_h* hive = reconciled.done ? hivex_open(NameOfDescriptor(imageFd).c_str(), 0) : nullptr;
    const hive_node_h node = hive != nullptr ? KeyAtPath(hive, TheInstance()) : 0;
    // Data kept in the value itself, in its cell, or too big for any old cell.
    static const struct {
        const char* name;
        const char* text;
    } kChanges[] = {{"LogLinkStateEvent", "0"},
                    {"LogLinkStateEvent", ""},
                    {"DriverDesc", "Other adapter"},
                    {"DriverDesc", nullptr}};
    const auto& chosen = kChanges[dataChoice];
    const hive_value_h value = node != 0 ? hivex_node_get_value(hive, node, chosen.name) : 0;
    if (value != 0) {
        const std::string text = chosen.text != nullptr ? chosen.text : std::string(300, 'm');
        ValueChange change{TheInstance(),
                           chosen.name,
                           1,
                           {},
                           1,
                           Utf8ToUtf16Le(text.data(), text.size()).value() + std::string(2, '\0'),
                           node,
                           value};
        ChangedPages pages;
        std::string reason;
        if (FindChangedPages(imageFd, NameOfDescriptor(imageFd), {change}, 1, &pages, &reason)) {
            const InPlaceResult written = WriteUnderLog(
                std::max<std::uint64_t>(primary.size(), image.size()), image.data(), pages, 1, io);
            // Done means whole and clean; a failure may only have been the one injected.
            unsigned char block[base_block::kSize];
            std::size_t got = 0;
            if (written.done && (failed || !ReadAllAt(hiveFd, block, sizeof block, 0, &got) ||
                                 got != sizeof block || !base_block::ChecksumIsRight(block) ||
                                 base_block::Get32(block, base_block::kPrimarySequence) !=
                                     base_block::Get32(block, base_block::kSecondarySequence))) {
                std::abort();
            }
            if (!written.done && !failed && written.error != EOVERFLOW) {
                std::abort();
            }
        }
    } else if (!reconciled.done && !failed) {
        std::abort();
    }
    if (hive != nullptr) {
        hivex_close(hive);
    }
    for (const int fd : {hiveFd, imageFd, logFd}) {
        ::close(fd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fixture& fixture = TheFixture();
    std::vector<TransactionLog> logs;
    unsigned dataChoice = 0;
    unsigned failAt = 0;
    if (size >= 4) {
        const std::uint32_t length = base_block::Get32(data, 0);
        dataChoice = (length >> 29) & 3;
        failAt = (length >> 24) & 31;
        const std::size_t split = std::min<std::size_t>(length & kLengthMask, size - 4);
        std::vector<unsigned char> log1(data + 4, data + 4 + split);
        std::vector<unsigned char> log2(data + 4 + split, data + size);
        if ((length & kRehash) != 0) {
            Rehash(&log1);
            Rehash(&log2);
        }
        logs.push_back(TransactionLog{"SYSTEM.LOG1", log1});
        logs.push_back(TransactionLog{"SYSTEM.LOG2", log2});
    } else {
        logs.push_back(
            TransactionLog{"SYSTEM.LOG1", std::vector<unsigned char>(data, data + size)});
    }
    std::vector<unsigned char> image = fixture.primary;
    const Replay replay = ReplayLogs(&image, logs);
    if (replay.recovered) {
        const unsigned char* block = image.data();
        if (image.size() !=
                base_block::kSize + base_block::Get32(block, base_block::kHiveBinsSize) ||
            image.size() > fixture.primary.size() + size || !base_block::ChecksumIsRight(block) ||
            base_block::Get32(block, base_block::kPrimarySequence) !=
                base_block::Get32(block, base_block::kSecondarySequence) ||
            replay.entries == 0) {
            std::abort();
        }
        SaveRecovered(fixture.primary, image, dataChoice, failAt, replay);
    } else if (replay.problem.empty()) {
        std::abort();
    }
    return 0;
}
