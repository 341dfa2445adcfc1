/*
 * Builds registry hive files in memory and writes each to disk in one go, taking only value type
 * numbers from hivex. The minimal hive is one base block and one bin at offsets worked out by
 * hand. The fixture hive takes two stages: Tree gathers paths and values and merges names that
 * differ only in case, then Bins hands out cells and the fields are filled in. The tree must be
 * complete before the first cell is laid out, since cells refer to one another by offset. The base
 * block comes last, because it records the bins' total size and a checksum over its own fields.
 */
#include "tests/hive/hive_fixture.h"

#include <hivex.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

#include "platform/hive/format/utf.h"

namespace {

// A zero-filled buffer of fixed size with little-endian writers, so a field that is never written
// reads as 0. Offsets are not checked: the caller sizes the buffer for everything it places.
class Bytes {
  public:
    explicit Bytes(std::size_t size) : data_(size, 0) {}
    void U16(std::size_t at, std::uint16_t v) {
        data_[at] = static_cast<char>(v);
        data_[at + 1] = static_cast<char>(v >> 8);
    }
    void U32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            data_[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
        }
    }
    // Copies the characters without their NUL, as hive signatures and names carry none.
    void Text(std::size_t at, const char* text) {
        std::memcpy(&data_[at], text, std::strlen(text));
    }
    void Raw(std::size_t at, const std::vector<unsigned char>& bytes) {
        std::memcpy(&data_[at], bytes.data(), bytes.size());
    }
    std::uint32_t GetU32(std::size_t at) const {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            // The cast to unsigned char matters where char is signed: a byte 0xFF would otherwise
            // widen to 0xFFFFFFFF and overwrite the bytes already gathered above it.
            v = (v << 8) | static_cast<unsigned char>(data_[at + static_cast<std::size_t>(i)]);
        }
        return v;
    }
    const std::string& str() const { return data_; }

  private:
    std::string data_;
};

// A self-relative security descriptor: owner and group Administrators, a DACL granting full
// control to Administrators and SYSTEM and read to Everyone.
std::vector<unsigned char> SecurityDescriptor() {
    const std::vector<unsigned char> admins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    const std::vector<unsigned char> system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    const std::vector<unsigned char> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<unsigned char> acl = {2, 0, 0, 0, 3, 0, 0, 0};  // revision, size later, 3 ACEs
    auto ace = [&acl](std::uint32_t mask, const std::vector<unsigned char>& sid) {
        // Four header bytes, four mask bytes and the SID: 24 for the 16-byte Administrators SID,
        // 20 for the two 12-byte ones.
        const auto size = static_cast<unsigned char>(8 + sid.size());
        acl.insert(acl.end(), {0, 2, size, 0});  // allowed, inherited to containers
        for (int i = 0; i < 4; ++i) {
            acl.push_back(static_cast<unsigned char>(mask >> (8 * i)));
        }
        acl.insert(acl.end(), sid.begin(), sid.end());
    };
    ace(0xF003F, admins);
    ace(0xF003F, system);
    ace(0x20019, everyone);
    // The size can only be filled in once all entries are appended: 8 + 24 + 20 + 20 = 72 bytes.
    acl[2] = static_cast<unsigned char>(acl.size());
    acl[3] = static_cast<unsigned char>(acl.size() >> 8);

    std::vector<unsigned char> sd(20, 0);
    sd.reserve(20 + acl.size() + 2 * admins.size());
    sd[0] = 1;
    sd[2] = 0x04;  // SE_DACL_PRESENT
    sd[3] = 0x80;  // SE_SELF_RELATIVE
    auto offset = [&sd](std::size_t at, std::size_t value) {
        for (int i = 0; i < 4; ++i) {
            sd[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
        }
    };
    // Each offset is the descriptor's length just before its part is appended, so every call must
    // stay directly ahead of its insert. Here the DACL lands at 20, the owner at 92 and the group
    // at 108, for 124 bytes in all.
    offset(16, sd.size());  // DACL
    sd.insert(sd.end(), acl.begin(), acl.end());
    offset(4, sd.size());  // owner
    sd.insert(sd.end(), admins.begin(), admins.end());
    offset(8, sd.size());  // group
    sd.insert(sd.end(), admins.begin(), admins.end());
    return sd;
}

// Rounds up to a multiple of 8, the unit of cell sizes: 84 becomes 88, and 88 stays 88.
std::size_t Align8(std::size_t n) {
    return (n + 7) & ~static_cast<std::size_t>(7);
}

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

// A fixture path below HKLM as a path below the hive's root.
std::vector<std::string> HivePath(const std::string& path, unsigned controlSet) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t cut = path.find('\\', start);
        // For the last part cut is npos and the count becomes huge; substr clamps it to the end of
        // the path.
        parts.push_back(path.substr(start, cut - start));
        if (cut == std::string::npos) {
            break;
        }
        start = cut + 1;
    }
    // The comparison is case-sensitive, so fixture paths must spell "System" exactly so. "System"
    // alone is accepted and leaves an empty list, which stands for the hive's root.
    if (parts.empty() || parts[0] != "System") {
        Fail("fixture path outside the SYSTEM hive: " + path);
    }
    parts.erase(parts.begin());
    if (!parts.empty() && parts[0] == "CurrentControlSet") {
        char name[16];
        // A hive on disk has no CurrentControlSet key, so the real set takes its place: with
        // controlSet 2, "System\CurrentControlSet\Control" becomes ControlSet002, Control.
        std::snprintf(name, sizeof name, "ControlSet%03u", controlSet);
        parts[0] = name;
    }
    return parts;
}

}  // namespace

void WriteMinimalHive(const std::string& path) {
    constexpr std::size_t kBin = 4096;
    constexpr std::size_t kNkAt = 0x20;  // first cell, relative to the first hbin
    const char kRootName[] = "ROOT";
    // A cell is its 4-byte size, the 0x4C fixed bytes of a key and the name: 4 + 76 + 4 = 84,
    // rounded to 88. The security cell then starts at 32 + 88 = 120, takes 152 bytes, and the free
    // cell starts at 272.
    const std::size_t nkSize = Align8(4 + 0x4C + std::strlen(kRootName));
    const std::size_t skAt = kNkAt + nkSize;
    const std::vector<unsigned char> sd = SecurityDescriptor();
    const std::size_t skSize = Align8(4 + 0x14 + sd.size());
    const std::size_t freeAt = skAt + skSize;

    // One 4 KiB base block followed by one 4 KiB bin. Offsets stored inside the hive count from
    // the bin, while offsets into this buffer count from the file's start, hence the bin added to
    // each write below.
    Bytes file(kBin + kBin);
    // Base block.
    file.Text(0, "regf");
    file.U32(0x04, 1);  // primary and secondary sequence numbers agree: a clean hive
    file.U32(0x08, 1);
    file.U32(0x14, 1);  // format version 1.3
    file.U32(0x18, 3);
    file.U32(0x1C, 0);  // primary file
    file.U32(0x20, 1);  // memory-mapped layout
    file.U32(0x24, kNkAt);
    file.U32(0x28, kBin);
    file.U32(0x2C, 1);
    // The checksum is the XOR of the 127 dwords before it, so it has to follow every other write
    // to the base block.
    std::uint32_t checksum = 0;
    for (std::size_t at = 0; at < 0x1FC; at += 4) {
        checksum ^= file.GetU32(at);
    }
    file.U32(0x1FC, checksum);

    // One hbin.
    const std::size_t bin = kBin;
    file.Text(bin, "hbin");
    file.U32(bin + 4, 0);
    file.U32(bin + 8, kBin);

    // Root key cell (allocated: negative size).
    const std::size_t nk = bin + kNkAt;
    // The sign tells used cells from free ones: 88 bytes in use are stored as -88, which is
    // 0xFFFFFFA8.
    file.U32(nk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(nkSize)));
    file.Text(nk + 4, "nk");
    file.U16(nk + 6, 0x2C);  // hive entry, no delete, compressed (8-bit) name
    file.U32(nk + 0x14, 0);  // parent
    file.U32(nk + 0x18, 0);  // subkeys
    // 0xFFFFFFFF is the format's "no such cell". Zero won't do for a missing list, as it is an
    // offset like others.
    file.U32(nk + 0x20, 0xFFFFFFFF);
    file.U32(nk + 0x24, 0xFFFFFFFF);
    file.U32(nk + 0x28, 0);  // values
    file.U32(nk + 0x2C, 0xFFFFFFFF);
    file.U32(nk + 0x30, static_cast<std::uint32_t>(skAt));
    file.U32(nk + 0x34, 0xFFFFFFFF);  // no class name
    file.U16(nk + 0x4C, static_cast<std::uint16_t>(std::strlen(kRootName)));
    file.Text(nk + 0x50, kRootName);

    // Its security cell, in a list of its own.
    const std::size_t sk = bin + skAt;
    file.U32(sk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(skSize)));
    file.Text(sk + 4, "sk");
    file.U32(sk + 8, static_cast<std::uint32_t>(skAt));   // next
    file.U32(sk + 12, static_cast<std::uint32_t>(skAt));  // previous
    file.U32(sk + 16, 1);                                 // references
    file.U32(sk + 20, static_cast<std::uint32_t>(sd.size()));
    file.Raw(sk + 24, sd);

    // The rest of the bin is one free cell.
    file.U32(bin + freeAt, static_cast<std::uint32_t>(kBin - freeAt));

    WriteFile(path, file.str());
}

namespace {

// The fixture's tree, each key once (names compared without regard to ASCII case, as hivex
// and Windows compare them), its values in the order they were first set, each holding the
// data set last.
struct TreeKey {
    std::string name;
    // Indices into the tree's vector, not pointers, which would dangle when the vector grows.
    std::vector<std::size_t> children;
    std::vector<std::pair<std::string, std::pair<std::uint32_t, std::string>>> values;
    // Offset of the key's cell, counted from the first bin; 0 until the layout stage allocates it.
    std::uint32_t cell = 0;
    std::map<std::string, std::size_t> valueIndex;  // by upper-case name
};

// Changes ASCII letters only and leaves bytes of 0x80 and above alone, so UTF-8 sequences stay
// whole and the result doesn't depend on the locale.
std::string Upper(const std::string& text) {
    std::string upper = text;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

// Keys live in one vector with the root at index 0. The index maps each upper-case full path to
// its key, which spares a search through the children; the root has no entry there.
class Tree {
  public:
    Tree() { keys_.push_back(TreeKey{"ROOT", {}, {}, 0, {}}); }

    // Returns the index of the key at this path and creates each missing key on the way. An
    // existing key keeps the spelling it was first given, and an empty list of parts yields the
    // root.
    std::size_t Ensure(const std::vector<std::string>& parts) {
        std::size_t at = 0;
        std::string path;
        for (const std::string& part : parts) {
            path += "\\" + Upper(part);
            const auto found = index_.find(path);
            if (found != index_.end()) {
                at = found->second;
                continue;
            }
            keys_.push_back(TreeKey{part, {}, {}, 0, {}});
            // The parent is looked up anew by index, since the push_back above may have moved all
            // keys.
            keys_[at].children.push_back(keys_.size() - 1);
            at = keys_.size() - 1;
            index_.emplace(path, at);
        }
        return at;
    }

    void Set(std::size_t key, const std::string& name, std::uint32_t type, std::string data) {
        TreeKey& into = keys_[key];
        // Tries to claim the next slot under the upper-case name. If the name is already there,
        // emplace changes nothing and yields the old slot: setting "Class" and then "CLASS" leaves
        // one value, spelled "Class", at its first position with the second type and data.
        const auto [at, added] = into.valueIndex.emplace(Upper(name), into.values.size());
        if (!added) {
            into.values[at->second].second = {type, std::move(data)};
            return;
        }
        into.values.push_back({name, {type, std::move(data)}});
    }

    std::vector<TreeKey>& keys() { return keys_; }

  private:
    std::vector<TreeKey> keys_;
    std::map<std::string, std::size_t> index_;
};

// Hive bins filled cell after cell, a new 4 KiB bin (or a larger one for a larger cell) where
// a cell does not fit in what is left; what is left of a bin is one free cell.
class Bins {
  public:
    // Returns the offset of the cell's size field; the payload starts 4 bytes further on. Callers
    // keep offsets instead of pointers, because a later call may reallocate the buffer. New bins
    // are zero-filled, so unwritten fields are 0.
    std::uint32_t Allocate(std::size_t payload) {
        const std::size_t size = Align8(4 + payload);
        // Also true on the first call, when both are 0 and there is no bin to close.
        if (used_ + size > bins_.size()) {
            CloseBin();
            // The 32-byte bin header counts too: a cell of 4064 bytes just fills a 4 KiB bin,
            // while one of 4072 gets 8 KiB.
            const std::size_t binSize = (32 + size + 4095) / 4096 * 4096;
            binStart_ = bins_.size();
            bins_.resize(bins_.size() + binSize, '\0');
            std::memcpy(&bins_[binStart_], "hbin", 4);
            Put32(binStart_ + 4, static_cast<std::uint32_t>(binStart_));
            Put32(binStart_ + 8, static_cast<std::uint32_t>(binSize));
            used_ = binStart_ + 32;
        }
        const std::size_t at = used_;
        Put32(at, static_cast<std::uint32_t>(-static_cast<std::int32_t>(size)));
        used_ += size;
        return static_cast<std::uint32_t>(at);
    }
    void Put16(std::size_t at, std::uint16_t v) {
        bins_[at] = static_cast<char>(v);
        bins_[at + 1] = static_cast<char>(v >> 8);
    }
    void Put32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bins_[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
        }
    }
    void Put(std::size_t at, const std::string& bytes) {
        std::memcpy(&bins_[at], bytes.data(), bytes.size());
    }
    // To be called after the last Allocate and before the bytes are used, since the last bin still
    // lacks its free cell. The reference is to this object's own buffer.
    const std::string& Finish() {
        CloseBin();
        return bins_;
    }

  private:
    void CloseBin() {
        // Cells and the bin header are multiples of 8, so any remainder has room for a size field.
        // A bin filled exactly gets no free cell.
        if (used_ < bins_.size()) {
            Put32(used_, static_cast<std::uint32_t>(bins_.size() - used_));
        }
        used_ = bins_.size();
    }
    std::string bins_;
    std::size_t binStart_ = 0;
    std::size_t used_ = 0;
};

// A key or value name as the hive stores it: 8-bit where it is ASCII (the compressed form),
// UTF-16LE otherwise.
std::pair<std::string, bool> StoredName(const std::string& name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return {Utf8ToUtf16Le(name.data(), name.size()).value(), false};
        }
    }
    return {name, true};
}

// The hash that "lh" lists keep beside each subkey, taken over the upper-case name so that lookups
// ignore case. It wraps at 32 bits; "ab" gives 65 * 37 + 66 = 2471, as does "AB".
std::uint32_t NameHash(const std::string& name) {
    std::uint32_t hash = 0;
    for (const char c : Upper(name)) {
        hash = hash * 37 + static_cast<unsigned char>(c);
    }
    return hash;
}

constexpr std::uint64_t kFixtureTime = 132000000000000000;  // fixed: a fixture is repeatable

}  // namespace

// Written cell by cell rather than through hivex, whose every new key and value copies its
// parent's whole list: a class of 20,000 instances would take gigabytes of freed cells.
void WriteFixtureHive(const std::string& path, const RegistryFixture& fixture,
                      unsigned controlSet) {
    Tree tree;
    bool usesControlSet = false;
    for (const std::string& key : fixture.AllKeys()) {
        tree.Ensure(HivePath(key, controlSet));
        usesControlSet = usesControlSet || key.rfind("System\\CurrentControlSet", 0) == 0;
    }
    for (const FixtureValue& value : fixture.values) {
        const std::size_t key = tree.Ensure(HivePath(value.key, controlSet));
        std::string bytes(value.data.begin(), value.data.end());
        // Fixture strings are UTF-8 and a hive holds UTF-16LE. Data of other types is stored byte
        // for byte.
        if (value.type == hive_t_REG_SZ) {
            bytes = Utf8ToUtf16Le(bytes.data(), bytes.size()).value();
        }
        tree.Set(key, value.name, value.type, std::move(bytes));
    }
    // Done after the fixture's values, so it replaces a Select\Current the fixture may hold. A
    // fixture that names no CurrentControlSet key keeps its own, or has none.
    if (usesControlSet) {
        // A little-endian DWORD, 02 00 00 00 for set 2. The braces keep the zero bytes, which a C
        // string would lose.
        const std::string current = {static_cast<char>(controlSet),
                                     static_cast<char>(controlSet >> 8), 0, 0};
        tree.Set(tree.Ensure({"Select"}), "Current", hive_t_REG_DWORD, current);
    }
    std::vector<TreeKey>& keys = tree.keys();
    for (TreeKey& key : keys) {
        // Subkey lists must be in order of upper-case name, because readers may search them by
        // halves. No key may be added from here on: the references and indices below rely on the
        // vector staying put.
        std::sort(key.children.begin(), key.children.end(), [&](std::size_t a, std::size_t b) {
            return Upper(keys[a].name) < Upper(keys[b].name);
        });
    }

    Bins bins;
    // Every key's cell first, so that each can name its parent and its subkeys.
    for (TreeKey& key : keys) {
        key.cell = bins.Allocate(0x4C + StoredName(key.name).first.size());
    }
    const std::vector<unsigned char> sd = SecurityDescriptor();
    // One security cell serves all keys, so its reference count is the number of keys, and its
    // next and previous links point to itself.
    const std::uint32_t sk = bins.Allocate(0x14 + sd.size());
    bins.Put(sk + 4, "sk");
    bins.Put32(sk + 8, sk);
    bins.Put32(sk + 12, sk);
    bins.Put32(sk + 16, static_cast<std::uint32_t>(keys.size()));
    bins.Put32(sk + 20, static_cast<std::uint32_t>(sd.size()));
    bins.Put(sk + 24, std::string(sd.begin(), sd.end()));

    // Turns the child lists around to give each key its parent's cell. The root is nobody's child
    // and keeps 0.
    std::vector<std::uint32_t> parents(keys.size(), 0);
    for (const TreeKey& key : keys) {
        for (const std::size_t child : key.children) {
            parents[child] = key.cell;
        }
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const TreeKey& key = keys[k];
        const std::uint32_t nk = key.cell;
        const auto [name, compressed] = StoredName(key.name);
        bins.Put(nk + 4, "nk");
        // The root gets 0x0C on top, so "ROOT" ends up with 0x2C; another key has 0x20 with an
        // ASCII name and 0 with a UTF-16 one.
        bins.Put16(nk + 6,
                   static_cast<std::uint16_t>((k == 0 ? 0x0C : 0) | (compressed ? 0x20 : 0)));
        bins.Put32(nk + 8, static_cast<std::uint32_t>(kFixtureTime));
        bins.Put32(nk + 12, static_cast<std::uint32_t>(kFixtureTime >> 32));
        bins.Put32(nk + 0x14, parents[k]);
        bins.Put32(nk + 0x18, static_cast<std::uint32_t>(key.children.size()));
        // "No list" until one is allocated; the branches below overwrite the two offsets for keys
        // with subkeys or values.
        bins.Put32(nk + 0x20, 0xFFFFFFFF);
        bins.Put32(nk + 0x24, 0xFFFFFFFF);
        bins.Put32(nk + 0x2C, 0xFFFFFFFF);
        bins.Put32(nk + 0x30, sk);
        bins.Put32(nk + 0x34, 0xFFFFFFFF);  // no class name
        bins.Put16(nk + 0x4C, static_cast<std::uint16_t>(name.size()));
        bins.Put(nk + 0x50, name);
        std::size_t longestChild = 0;
        if (!key.children.empty()) {
            // Two bytes of signature, two of count and 8 per subkey. For 20,000 subkeys the cell
            // takes 160,008 bytes and Allocate makes a bin of 163,840 for it. The count field is
            // 16 bits wide.
            const std::uint32_t lh = bins.Allocate(4 + 8 * key.children.size());
            bins.Put(lh + 4, "lh");
            bins.Put16(lh + 6, static_cast<std::uint16_t>(key.children.size()));
            for (std::size_t i = 0; i < key.children.size(); ++i) {
                const TreeKey& child = keys[key.children[i]];
                bins.Put32(lh + 8 + 8 * i, child.cell);
                bins.Put32(lh + 12 + 8 * i, NameHash(child.name));
                longestChild = std::max(longestChild, child.name.size());
            }
            bins.Put32(nk + 0x20, lh);
        }
        // Readers size their buffers by this, in bytes of UTF-16. Twice the UTF-8 length is exact
        // for ASCII and never too small for other names.
        bins.Put32(nk + 0x38, static_cast<std::uint32_t>(2 * longestChild));
        // The value count stays 0 from the zero-filled bin, and the list offset stays 0xFFFFFFFF.
        if (key.values.empty()) {
            continue;
        }
        const std::uint32_t list = bins.Allocate(4 * key.values.size());
        std::size_t longestName = 0;
        std::size_t longestData = 0;
        for (std::size_t i = 0; i < key.values.size(); ++i) {
            const auto& [valueName, typed] = key.values[i];
            const auto& [type, data] = typed;
            const auto [stored, compressedName] = StoredName(valueName);
            const std::uint32_t vk = bins.Allocate(0x14 + stored.size());
            bins.Put(vk + 4, "vk");
            bins.Put16(vk + 6, static_cast<std::uint16_t>(stored.size()));
            if (data.size() <= 4) {
                // Up to four bytes live in the offset field itself.
                bins.Put32(vk + 8, static_cast<std::uint32_t>(data.size()) | 0x80000000U);
                bins.Put(vk + 12, data);
            } else {
                // However long the data, it goes into a single cell, for which Allocate opens a
                // larger bin if needed. The length recorded is that of the data, without the size
                // field or padding.
                const std::uint32_t cell = bins.Allocate(data.size());
                bins.Put(cell + 4, data);
                bins.Put32(vk + 8, static_cast<std::uint32_t>(data.size()));
                bins.Put32(vk + 12, cell);
            }
            bins.Put32(vk + 16, type);
            bins.Put16(vk + 20, compressedName ? 1 : 0);
            bins.Put(vk + 24, stored);
            bins.Put32(list + 4 + 4 * i, vk);
            longestName = std::max(longestName, valueName.size());
            longestData = std::max(longestData, data.size());
        }
        bins.Put32(nk + 0x28, static_cast<std::uint32_t>(key.values.size()));
        bins.Put32(nk + 0x2C, list);
        bins.Put32(nk + 0x40, static_cast<std::uint32_t>(2 * longestName));
        bins.Put32(nk + 0x44, static_cast<std::uint32_t>(longestData));
    }
    const std::string& hiveBins = bins.Finish();

    Bytes base(4096);
    base.Text(0, "regf");
    base.U32(0x04, 1);  // primary and secondary sequence numbers agree: a clean hive
    base.U32(0x08, 1);
    base.U32(0x0C, static_cast<std::uint32_t>(kFixtureTime));
    base.U32(0x10, static_cast<std::uint32_t>(kFixtureTime >> 32));
    base.U32(0x14, 1);  // format version 1.3
    base.U32(0x18, 3);
    base.U32(0x1C, 0);  // primary file
    base.U32(0x20, 1);  // memory-mapped layout
    // Root offset and length both count from the first bin, so the base block's own 4096 bytes are
    // left out.
    base.U32(0x24, keys[0].cell);
    base.U32(0x28, static_cast<std::uint32_t>(hiveBins.size()));
    base.U32(0x2C, 1);
    std::uint32_t checksum = 0;
    for (std::size_t at = 0; at < 0x1FC; at += 4) {
        checksum ^= base.GetU32(at);
    }
    base.U32(0x1FC, checksum);
    WriteFile(path, base.str() + hiveBins);
}

// Returns all bytes unchanged, NULs and line ends included. A file that can't be opened gives an
// empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps 0x0A bytes from being turned into line ends on Windows, which would shift
    // every offset after them.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}
