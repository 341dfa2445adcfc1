// The transaction log reader and replay on mutated logs beside a small dirty hive: no crash,
// memory within the sizes of the files, and a recovered hive always whole and clean.
// The input is LOG1 and LOG2: a 4-byte little-endian length of LOG1, then the two back to back.
// The length's top bit asks for every entry's hashes to be made right again after mutation, so
// that the checks of the entries' structure are fuzzed, not only their hashes.
// With ADAPTERVALUE_WRITE_SEEDS=DIR set, the first run writes valid inputs into DIR.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hive/base_block.h"
#include "platform/hive/log_replay.h"
#include "platform/hive/marvin32.h"
#include "platform/hive/transaction_log.h"
#include "tests/hive/log_fixture.h"

namespace {

struct Fixture {
    std::vector<unsigned char> primary;
    std::string log1;
    std::string log2;
};

constexpr std::uint32_t kRehash = 0x80000000u;

std::string Join(const std::string& log1, const std::string& log2, bool rehash = false) {
    std::string input(4, '\0');
    base_block::Put32(reinterpret_cast<unsigned char*>(input.data()), 0,
                      static_cast<std::uint32_t>(log1.size()) | (rehash ? kRehash : 0));
    return input + log1 + log2;
}

// Each entry that follows the base block back to back, its hashes made right for its bytes.
void Rehash(std::vector<unsigned char>* log) {
    using namespace log_entry;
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

const Fixture& TheFixture() {
    static const Fixture fixture = [] {
        char name[] = "/tmp/adaptervalue-fuzz-log-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::abort();
        }
        RegistryFixture registry;
        AddClass(registry, kNetClassGuid, "Net");
        AddInstance(registry, kNetClassGuid, "0000", "nicdrv");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fixture& fixture = TheFixture();
    std::vector<TransactionLog> logs;
    if (size >= 4) {
        const std::uint32_t length = base_block::Get32(data, 0);
        const std::size_t split = std::min<std::size_t>(length & ~kRehash, size - 4);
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
    } else if (replay.problem.empty()) {
        std::abort();
    }
    return 0;
}
