/*
 * Builds the bytes of transaction logs and dirty hives for the tests. MakeDirtyHive applies each
 * change through hivex to a scratch file and compares the file with its state before, page by
 * page; the pages that differ become one log entry. LogEntryBytes turns such an entry into bytes,
 * and LogBytes puts them behind a copy of the base block. Hashes and checksums are computed last,
 * over the finished fields, so a test that edits the bytes afterwards must set them again unless
 * it wants them wrong.
 */
#include "tests/hive/log_fixture.h"

#include <stdexcept>

#include "platform/hive/format/base_block.h"
#include "platform/hive/format/marvin32.h"
#include "platform/hive/format/utf.h"
#include "tests/hive/hive_fixture.h"

namespace {

void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    base_block::Put32(reinterpret_cast<unsigned char*>(bytes.data()), at, value);
}

void Put64(std::string& bytes, std::size_t at, std::uint64_t value) {
    base_block::Put64(reinterpret_cast<unsigned char*>(bytes.data()), at, value);
}

std::uint32_t Get32(const std::string& bytes, std::size_t at) {
    return base_block::Get32(reinterpret_cast<const unsigned char*>(bytes.data()), at);
}

// The range runs from the first offset up to, but not including, the second.
std::uint64_t Hash(const std::string& bytes, std::size_t from, std::size_t to) {
    return LogEntryHash(reinterpret_cast<const unsigned char*>(bytes.data()) + from, to - from);
}

void FixChecksum(std::string& block) {
    base_block::SetChecksum(reinterpret_cast<unsigned char*>(block.data()));
}

// Goes down from the root one part at a time. For "A\B" the parts start at 0 and 2, and the next
// start, 4, is past the end and stops the loop. A missing key is added if create is set; otherwise
// it throws, so no caller gets a 0 handle.
hive_node_h Walk(hive_h* hive, const std::string& path, bool create) {
    hive_node_h node = hivex_root(hive);
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t cut = path.find('\\', start);
        if (cut == std::string::npos) {
            cut = path.size();
        }
        const std::string part = path.substr(start, cut - start);
        hive_node_h child = hivex_node_get_child(hive, node, part.c_str());
        if (child == 0 && create) {
            child = hivex_node_add_child(hive, node, part.c_str());
        }
        if (child == 0) {
            throw std::runtime_error("no key " + path);
        }
        node = child;
        start = cut + 1;
    }
    return node;
}

}  // namespace

std::string LogEntryBytes(const FixtureLogEntry& entry) {
    std::size_t size = 40 + 8 * entry.pages.size();
    for (const LogPageBytes& page : entry.pages) {
        size += page.bytes.size();
    }
    // Entries fill whole 512-byte sectors. One page of 4096 bytes needs 40 + 8 + 4096 = 4144
    // bytes, which rounds up to 4608; the rest stays zero.
    size = (size + 511) / 512 * 512;
    std::string bytes(size, '\0');
    bytes.replace(0, 4, "HvLE");
    Put32(bytes, 4, static_cast<std::uint32_t>(size));
    Put32(bytes, 8, entry.flags);
    Put32(bytes, 12, entry.sequence);
    Put32(bytes, 16, entry.hiveBinsSize);
    Put32(bytes, 20, static_cast<std::uint32_t>(entry.pages.size()));
    // The page data begins after the last reference, and the loop moves this offset on by each
    // page's size, so data and references keep the same order.
    std::size_t data = 40 + 8 * entry.pages.size();
    for (std::size_t i = 0; i < entry.pages.size(); ++i) {
        Put32(bytes, 40 + 8 * i, entry.pages[i].offset);
        Put32(bytes, 44 + 8 * i, static_cast<std::uint32_t>(entry.pages[i].bytes.size()));
        bytes.replace(data, entry.pages[i].bytes.size(), entry.pages[i].bytes);
        data += entry.pages[i].bytes.size();
    }
    // The order matters: the first hash covers everything from offset 40, padding included, and is
    // stored at 24. The second covers bytes 0 to 31, so the first must already be in place.
    Put64(bytes, 24, Hash(bytes, 40, size));
    Put64(bytes, 32, Hash(bytes, 0, 32));
    return bytes;
}

std::string LogBytes(const std::string& primary, std::uint32_t base,
                     const std::vector<FixtureLogEntry>& entries) {
    std::string log = primary.substr(0, 512);
    Put32(log, base_block::kPrimarySequence, base);
    Put32(log, base_block::kSecondarySequence, base);
    Put32(log, base_block::kFileType, base_block::kNewLog);
    // The copied checksum belongs to the primary's fields, three of which have just been replaced.
    FixChecksum(log);
    for (const FixtureLogEntry& entry : entries) {
        log += LogEntryBytes(entry);
    }
    return log;
}

DirtyHive MakeDirtyHive(const std::string& directory, const RegistryFixture& fixture,
                        const std::vector<HiveChange>& changes) {
    DirtyHive dirty;
    const std::string scratch = directory + "/step";
    WriteFixtureHive(scratch, fixture);
    std::string previous = ReadFile(scratch);
    const std::uint32_t sequence = Get32(previous, base_block::kPrimarySequence);
    // The dirty primary is the unchanged fixture hive with only its primary number raised, so the
    // two numbers differ and none of the steps is in it.
    dirty.primary = previous;
    Put32(dirty.primary, base_block::kPrimarySequence, sequence + 1);
    FixChecksum(dirty.primary);

    for (std::size_t i = 0; i < changes.size(); ++i) {
        hive_h* hive = hivex_open(scratch.c_str(), HIVEX_OPEN_WRITE);
        if (hive == nullptr) {
            throw std::runtime_error("hivex refuses " + scratch);
        }
        changes[i](hive);
        if (hivex_commit(hive, scratch.c_str(), 0) != 0) {
            throw std::runtime_error("can't commit " + scratch);
        }
        hivex_close(hive);
        const std::string next = ReadFile(scratch);
        // Numbered by the step, whatever number hivex wrote into the file, so that the entries
        // follow each other without a gap.
        FixtureLogEntry entry{sequence + 1 + static_cast<std::uint32_t>(i),
                              Get32(next, base_block::kHiveBinsSize),
                              1,
                              {}};
        // Counts in file offsets and begins after the base block, which is not logged as a page.
        // The entry stores the offset in the bins, 4096 less.
        for (std::size_t at = 4096; at < 4096 + entry.hiveBinsSize; at += 4096) {
            const std::string page = next.substr(at, 4096);
            // A page past the old end is new and always logged. That test has to come first,
            // because compare throws for a position beyond the string.
            if (at >= previous.size() || previous.compare(at, 4096, page) != 0) {
                entry.pages.push_back(LogPageBytes{static_cast<std::uint32_t>(at - 4096), page});
            }
        }
        dirty.entries.push_back(entry);
        dirty.steps.push_back(next);
        previous = next;
    }
    return dirty;
}

void SetString(hive_h* hive, const std::string& keyPath, const std::string& name,
               const std::string& text) {
    std::string bytes = Utf8ToUtf16Le(text.c_str(), text.size() + 1).value();
    hive_set_value value{const_cast<char*>(name.c_str()), hive_t_REG_SZ, bytes.size(),
                         bytes.data()};
    // The key must exist already, or Walk throws.
    if (hivex_node_set_value(hive, Walk(hive, keyPath, false), &value, 0) != 0) {
        throw std::runtime_error("can't set " + name);
    }
}

void AddKeyWithString(hive_h* hive, const std::string& keyPath, const std::string& name,
                      const std::string& text) {
    // Makes the missing keys, so that the walk in SetString finds them.
    Walk(hive, keyPath, true);
    SetString(hive, keyPath, name, text);
}

std::string HiveBins(const std::string& hive) {
    // The length comes from the base block, so bytes of the file behind the bins are left out.
    return hive.substr(4096, Get32(hive, base_block::kHiveBinsSize));
}
