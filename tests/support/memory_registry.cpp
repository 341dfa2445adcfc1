/*
 * Keeps a tree of registry keys in memory and answers open, enumerate, query, set and close calls
 * on it. OpenKey turns a path into a numbered handle that points at a Node; the other calls find
 * that handle in handles_ and work on its node. Except for closing, a call checks the handle
 * first, then a planned refusal, and only then access rights or existence. Each outcome goes
 * through Log into calls_. Nodes are not removed, so a handle's pointer stays good as long as the
 * registry lives.
 */
#include "tests/support/memory_registry.h"

#include <cstring>

#include "job/ascii_case.h"

namespace {

// Empty parts are dropped, so "\A\\B\" gives A and B. Callers of Find rely on this, as their path
// still starts with the backslash left after cutting off "HKLM".
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t cut = path.find('\\', start);
        const std::size_t end = cut == std::string::npos ? path.size() : cut;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        if (cut == std::string::npos) {
            break;
        }
        start = cut + 1;
    }
    return parts;
}

}  // namespace

// Compares lower-case bytes, so "b" comes before "C", and names that differ only in ASCII case are
// one key in the children map. The casts make bytes from 0x80 up sort after ASCII even where char
// is signed. If one name begins with the other, the shorter comes first.
bool AsciiCaseLess::operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
        const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
        if (x != y) {
            return x < y;
        }
    }
    return a.size() < b.size();
}

MemoryRegistry::MemoryRegistry(const RegistryFixture& fixture) {
    // Set first, because Create builds each path from its parent's.
    root_.path = "HKLM";
    for (const std::string& key : fixture.keys) {
        Create(key);
    }
    for (const FixtureValue& value : fixture.values) {
        // Adds the key if fixture.keys did not name it.
        Node* node = Create(value.key);
        node->values.emplace_back(value.name, StoredValue{value.type, value.data});
    }
}

void MemoryRegistry::Refuse(Op op, const std::string& path, RegStatus status) {
    refusals_.push_back({op, "HKLM\\" + path, status});
}

std::vector<MemoryRegistry::Call> MemoryRegistry::CallsOf(Op op) const {
    std::vector<Call> result;
    for (const Call& call : calls_) {
        if (call.op == op) {
            result.push_back(call);
        }
    }
    return result;
}

std::vector<std::string> MemoryRegistry::KeysLeftOpen() const {
    std::vector<std::string> paths;
    for (const auto& [key, handle] : handles_) {
        if (handle.open) {
            paths.push_back(handle.node->path);
        }
    }
    return paths;
}

std::optional<MemoryRegistry::StoredValue> MemoryRegistry::Stored(const std::string& path,
                                                                  const std::string& name) const {
    const Node* node = Find(path);
    if (node == nullptr) {
        return std::nullopt;
    }
    for (const auto& [valueName, value] : node->values) {
        if (EqualsIgnoringAsciiCase(valueName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// An empty path gives the root, a missing part gives null. The walk is const so that Stored can
// use it; the cast gives OpenKey a node that SetValue may change.
MemoryRegistry::Node* MemoryRegistry::Find(const std::string& path) const {
    const Node* node = &root_;
    for (const std::string& part : SplitPath(path)) {
        const auto child = node->children.find(part);
        if (child == node->children.end()) {
            return nullptr;
        }
        node = child->second.get();
    }
    return const_cast<Node*>(node);
}

// Missing parts are added on the way down and existing ones reused with their first spelling:
// after "A\B", creating "a\C" gives the path "HKLM\A\C".
MemoryRegistry::Node* MemoryRegistry::Create(const std::string& path) {
    Node* node = &root_;
    for (const std::string& part : SplitPath(path)) {
        std::unique_ptr<Node>& child = node->children[part];
        if (!child) {
            child = std::make_unique<Node>();
            child->path = node->path + "\\" + part;
        }
        node = child.get();
    }
    return node;
}

// The predefined key has a null node, since this static object is shared by all instances and
// cannot point at one root_. OpenKey puts root_ in its place; enumerate, query and set report an
// invalid handle.
const MemoryRegistry::Handle* MemoryRegistry::Lookup(RegKey key) const {
    static const Handle kLocalMachine{nullptr, kKeyAllAccess, true};
    if (key == HkeyLocalMachine()) {
        return &kLocalMachine;
    }
    const auto found = handles_.find(key);
    return found != handles_.end() && found->second.open ? &found->second : nullptr;
}

// The first match wins, so a second refusal for the same op and path has no effect.
std::optional<RegStatus> MemoryRegistry::Refused(Op op, const std::string& path) const {
    for (const Refusal& refusal : refusals_) {
        if (refusal.op == op && EqualsIgnoringAsciiCase(refusal.path, path)) {
            return refusal.status;
        }
    }
    return std::nullopt;
}

RegStatus MemoryRegistry::Log(Op op, std::string path, std::uint32_t access, std::string name,
                              RegStatus status) {
    calls_.push_back({op, std::move(path), access, std::move(name), status});
    return status;
}

RegStatus MemoryRegistry::OpenKey(RegKey parent, const char* subKey, std::uint32_t access,
                                  RegKey* result) {
    const Handle* handle = Lookup(parent);
    if (handle == nullptr) {
        return Log(Op::kOpen, "?", access, "", kRegInvalidHandle);
    }
    const Node* base = handle->node != nullptr ? handle->node : &root_;
    std::string path = base->path;
    for (const std::string& part : SplitPath(subKey != nullptr ? subKey : "")) {
        path += "\\" + part;
    }
    // Asked before the lookup, so a key that does not exist can be refused too.
    if (const auto refused = Refused(Op::kOpen, path)) {
        return Log(Op::kOpen, path, access, "", *refused);
    }
    Node* node = Find(path.substr(std::strlen("HKLM")));
    if (node == nullptr) {
        return Log(Op::kOpen, path, access, "", kRegFileNotFound);
    }
    const RegKey key = reinterpret_cast<RegKey>(nextHandle_);
    // Numbers are not reused, so a closed handle cannot reach a key opened later: the first is
    // 0x1000, the next 0x1004.
    nextHandle_ += 4;
    // Any access is granted here; the mask is only tested when the handle is used.
    handles_[key] = Handle{node, access, true};
    *result = key;
    return Log(Op::kOpen, node->path, access, "", kRegSuccess);
}

RegStatus MemoryRegistry::EnumKey(RegKey key, std::uint32_t index, char* name,
                                  std::uint32_t* nameSize) {
    const Handle* handle = Lookup(key);
    if (handle == nullptr || handle->node == nullptr) {
        return Log(Op::kEnum, "?", 0, "", kRegInvalidHandle);
    }
    const std::string& path = handle->node->path;
    if (const auto refused = Refused(Op::kEnum, path)) {
        return Log(Op::kEnum, path, 0, "", *refused);
    }
    if ((handle->access & kKeyEnumerateSubKeys) == 0) {
        return Log(Op::kEnum, path, 0, "", kRegAccessDenied);
    }
    if (index >= handle->node->children.size()) {
        return Log(Op::kEnum, path, 0, "", kRegNoMoreItems);
    }
    auto child = handle->node->children.begin();
    std::advance(child, index);
    const std::string& childName = child->first;
    // nameSize comes in as the buffer's size, NUL included, and goes out as the length without it:
    // a 255-character name needs 256 and reports 255.
    if (childName.size() + 1 > *nameSize) {
        return Log(Op::kEnum, path, 0, "", kRegMoreData);
    }
    std::memcpy(name, childName.c_str(), childName.size() + 1);
    *nameSize = static_cast<std::uint32_t>(childName.size());
    return Log(Op::kEnum, path, 0, childName, kRegSuccess);
}

RegStatus MemoryRegistry::QueryValue(RegKey key, const char* valueName, std::uint32_t* type,
                                     unsigned char* data, std::uint32_t* dataSize) {
    const Handle* handle = Lookup(key);
    const std::string name = valueName != nullptr ? valueName : "";
    if (handle == nullptr || handle->node == nullptr) {
        return Log(Op::kQuery, "?", 0, name, kRegInvalidHandle);
    }
    const std::string& path = handle->node->path;
    if (const auto refused = Refused(Op::kQuery, path)) {
        return Log(Op::kQuery, path, 0, name, *refused);
    }
    if ((handle->access & kKeyQueryValue) == 0) {
        return Log(Op::kQuery, path, 0, name, kRegAccessDenied);
    }
    const auto stored = Stored(path.substr(std::strlen("HKLM")), name);
    if (!stored) {
        return Log(Op::kQuery, path, 0, name, kRegFileNotFound);
    }
    if (type != nullptr) {
        *type = stored->type;
    }
    const auto size = static_cast<std::uint32_t>(stored->data.size());
    // Without a data buffer the call just reports type and size. If the buffer is too small, data
    // stays untouched and the needed size goes out, such as 257 for a buffer of 256.
    if (data != nullptr && size > *dataSize) {
        *dataSize = size;
        return Log(Op::kQuery, path, 0, name, kRegMoreData);
    }
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (data != nullptr && size != 0) {
        std::memcpy(data, stored->data.data(), size);
    }
    *dataSize = size;
    return Log(Op::kQuery, path, 0, name, kRegSuccess);
}

RegStatus MemoryRegistry::SetValue(RegKey key, const char* valueName, std::uint32_t type,
                                   const unsigned char* data, std::uint32_t dataSize) {
    const Handle* handle = Lookup(key);
    const std::string name = valueName != nullptr ? valueName : "";
    if (handle == nullptr || handle->node == nullptr) {
        return Log(Op::kSet, "?", 0, name, kRegInvalidHandle);
    }
    const std::string& path = handle->node->path;
    if (const auto refused = Refused(Op::kSet, path)) {
        return Log(Op::kSet, path, 0, name, *refused);
    }
    if ((handle->access & kKeySetValue) == 0) {
        return Log(Op::kSet, path, 0, name, kRegAccessDenied);
    }
    StoredValue value{type, std::vector<unsigned char>(data, data + dataSize)};
    for (auto& [storedName, stored] : handle->node->values) {
        if (EqualsIgnoringAsciiCase(storedName, name)) {
            // Type and data are replaced together, while the name keeps its stored spelling.
            stored = std::move(value);
            return Log(Op::kSet, path, 0, name, kRegSuccess);
        }
    }
    handle->node->values.emplace_back(name, std::move(value));
    return Log(Op::kSet, path, 0, name, kRegSuccess);
}

RegStatus MemoryRegistry::CloseKey(RegKey key) {
    // The predefined key is not in handles_, so closing it counts as a bad close, as does closing
    // a handle twice. A closed entry stays in the map with open false, which Lookup treats as
    // invalid.
    const auto found = handles_.find(key);
    if (found == handles_.end() || !found->second.open) {
        ++badCloses_;
        return Log(Op::kClose, "?", 0, "", kRegInvalidHandle);
    }
    found->second.open = false;
    return Log(Op::kClose, found->second.node->path, 0, "", kRegSuccess);
}
