#include "tests/hive/hive_fixture.h"

#include <hivex.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/hive/utf.h"

namespace {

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
    void Text(std::size_t at, const char* text) {
        std::memcpy(&data_[at], text, std::strlen(text));
    }
    void Raw(std::size_t at, const std::vector<unsigned char>& bytes) {
        std::memcpy(&data_[at], bytes.data(), bytes.size());
    }
    std::uint32_t GetU32(std::size_t at) const {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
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
    acl[2] = static_cast<unsigned char>(acl.size());
    acl[3] = static_cast<unsigned char>(acl.size() >> 8);

    std::vector<unsigned char> sd(20, 0);
    sd[0] = 1;
    sd[2] = 0x04;  // SE_DACL_PRESENT
    sd[3] = 0x80;  // SE_SELF_RELATIVE
    auto offset = [&sd](std::size_t at, std::size_t value) {
        for (int i = 0; i < 4; ++i) {
            sd[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
        }
    };
    offset(16, sd.size());  // DACL
    sd.insert(sd.end(), acl.begin(), acl.end());
    offset(4, sd.size());  // owner
    sd.insert(sd.end(), admins.begin(), admins.end());
    offset(8, sd.size());  // group
    sd.insert(sd.end(), admins.begin(), admins.end());
    return sd;
}

std::size_t Align8(std::size_t n) {
    return (n + 7) & ~static_cast<std::size_t>(7);
}

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

hive_node_h Ensure(hive_h* hive, hive_node_h parent, const std::string& name) {
    const hive_node_h child = hivex_node_get_child(hive, parent, name.c_str());
    if (child != 0) {
        return child;
    }
    const hive_node_h added = hivex_node_add_child(hive, parent, name.c_str());
    if (added == 0) {
        Fail("can't add key " + name);
    }
    return added;
}

// A fixture path below HKLM as a path below the hive's root.
std::vector<std::string> HivePath(const std::string& path, unsigned controlSet) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t cut = path.find('\\', start);
        parts.push_back(path.substr(start, cut - start));
        if (cut == std::string::npos) {
            break;
        }
        start = cut + 1;
    }
    if (parts.empty() || parts[0] != "System") {
        Fail("fixture path outside the SYSTEM hive: " + path);
    }
    parts.erase(parts.begin());
    if (!parts.empty() && parts[0] == "CurrentControlSet") {
        char name[16];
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
    const std::size_t nkSize = Align8(4 + 0x4C + std::strlen(kRootName));
    const std::size_t skAt = kNkAt + nkSize;
    const std::vector<unsigned char> sd = SecurityDescriptor();
    const std::size_t skSize = Align8(4 + 0x14 + sd.size());
    const std::size_t freeAt = skAt + skSize;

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
    file.U32(nk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(nkSize)));
    file.Text(nk + 4, "nk");
    file.U16(nk + 6, 0x2C);  // hive entry, no delete, compressed (8-bit) name
    file.U32(nk + 0x14, 0);  // parent
    file.U32(nk + 0x18, 0);  // subkeys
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

void WriteFixtureHive(const std::string& path, const RegistryFixture& fixture,
                      unsigned controlSet) {
    WriteMinimalHive(path);
    hive_h* hive = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
    if (hive == nullptr) {
        Fail("hivex refuses the minimal hive " + path);
    }
    const hive_node_h root = hivex_root(hive);
    bool usesControlSet = false;
    for (const std::string& key : fixture.AllKeys()) {
        const std::vector<std::string> parts = HivePath(key, controlSet);
        hive_node_h node = root;
        for (const std::string& part : parts) {
            node = Ensure(hive, node, part);
        }
        usesControlSet = usesControlSet || key.rfind("System\\CurrentControlSet", 0) == 0;
    }
    for (const FixtureValue& value : fixture.values) {
        hive_node_h node = root;
        for (const std::string& part : HivePath(value.key, controlSet)) {
            node = Ensure(hive, node, part);
        }
        std::string bytes(value.data.begin(), value.data.end());
        if (value.type == hive_t_REG_SZ) {
            bytes = Utf8ToUtf16Le(bytes.data(), bytes.size()).value();
        }
        hive_set_value set{const_cast<char*>(value.name.c_str()),
                           static_cast<hive_type>(value.type), bytes.size(), bytes.data()};
        if (hivex_node_set_value(hive, node, &set, 0) != 0) {
            Fail("can't set value " + value.name);
        }
    }
    if (usesControlSet) {
        const hive_node_h select = Ensure(hive, root, "Select");
        const unsigned char current[4] = {static_cast<unsigned char>(controlSet),
                                          static_cast<unsigned char>(controlSet >> 8), 0, 0};
        hive_set_value set{const_cast<char*>("Current"), hive_t_REG_DWORD, 4,
                           reinterpret_cast<char*>(const_cast<unsigned char*>(current))};
        hivex_node_set_value(hive, select, &set, 0);
    }
    if (hivex_commit(hive, path.c_str(), 0) != 0) {
        Fail("can't commit " + path);
    }
    hivex_close(hive);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}
