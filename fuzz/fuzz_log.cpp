// The transaction log reader and replay on mutated logs beside a small dirty hive: no crash,
// memory within the sizes of the files, and a recovered hive always whole and clean.
// The input is LOG1 and LOG2: a 4-byte little-endian length of LOG1, then the two back to back.
// With ADAPTERVALUE_WRITE_SEEDS=DIR set, the first run writes valid inputs into DIR.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hive/base_block.h"
#include "platform/hive/log_replay.h"
#include "tests/hive/log_fixture.h"

namespace {

struct Fixture {
    std::vector<unsigned char> primary;
    std::string log1;
    std::string log2;
};

std::string Join(const std::string& log1, const std::string& log2) {
    std::string input(4, '\0');
    base_block::Put32(reinterpret_cast<unsigned char*>(input.data()), 0,
                      static_cast<std::uint32_t>(log1.size()));
    return input + log1 + log2;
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
        const std::size_t split = std::min<std::size_t>(base_block::Get32(data, 0), size - 4);
        logs.push_back(
            TransactionLog{"SYSTEM.LOG1", std::vector<unsigned char>(data + 4, data + 4 + split)});
        logs.push_back(TransactionLog{"SYSTEM.LOG2",
                                      std::vector<unsigned char>(data + 4 + split, data + size)});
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
