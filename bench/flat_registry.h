// A registry held in flat arrays, built before the clock starts, whose five calls allocate
// nothing: so that a benchmark of the walk measures the job, and can count the job's own
// allocations. Like the hive backend, it finds the child just enumerated without a search.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "job/ascii_case.h"
#include "job/registry.h"

// Keeps the key tree as nodes in one vector that refer to each other by index, with the root at
// index 0. Add and SetString build the tree and may allocate; after that the Registry calls work
// on the finished nodes through a fixed table of handles. EnumKey notes in the handle which child
// it returned, and OpenKey tries that child first, so a walk that enumerates and then opens does
// not scan the siblings again.
class FlatRegistry : public Registry {
  public:
    struct Value {
        std::string name;
        std::uint32_t type;
        std::vector<unsigned char> data;
    };
    // Children are indices, not pointers, because nodes_ may move its elements whenever Add grows
    // it.
    struct Node {
        std::string name;
        std::vector<std::size_t> children;  // in the registry's order
        std::vector<Value> values;
    };

    // The root takes index 0 and is nobody's child, so 0 is free to mean "no such child" in Find
    // and in lastChild.
    FlatRegistry() { nodes_.push_back({"HKLM", {}, {}}); }

    // Children must be added in the registry's order (sorted without regard to case).
    std::size_t Add(std::size_t parent, std::string name) {
        // The parent is looked up only after this push, which may move every node. On a new
        // registry the first Add returns 1.
        nodes_.push_back({std::move(name), {}, {}});
        nodes_[parent].children.push_back(nodes_.size() - 1);
        return nodes_.size() - 1;
    }
    // Stores the text with its terminating zero, so "Net" becomes 4 bytes. The room reserved here
    // is also the limit for a later SetValue.
    void SetString(std::size_t node, std::string name, const std::string& text) {
        std::vector<unsigned char> data(text.begin(), text.end());
        data.push_back(0);
        nodes_[node].values.push_back({std::move(name), kRegSz, std::move(data)});
    }
    // The reference holds only until the next Add.
    const Node& node(std::size_t index) const { return nodes_[index]; }

    RegStatus OpenKey(RegKey parent, const char* subKey, std::uint32_t access,
                      RegKey* result) override {
        std::size_t node = 0;
        Handle* base = nullptr;
        if (parent != HkeyLocalMachine()) {
            base = Lookup(parent);
            if (base == nullptr) {
                return kRegInvalidHandle;
            }
            node = base->node;
        }
        // Takes one path component per turn. An empty subKey skips the loop and opens the parent
        // key itself again.
        for (const char* p = subKey; *p != '\0';) {
            const char* end = std::strchr(p, '\\');
            const std::size_t length =
                end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
            // Only the first component can use the enumerated child, since node leaves base->node
            // after it. The name is still compared, as the caller may open another key than the
            // one just enumerated.
            if (base != nullptr && node == base->node && base->lastChild != 0 &&
                Same(nodes_[base->lastChild].name, p, length)) {
                node = base->lastChild;
            } else {
                node = Find(node, p, length);
            }
            if (node == 0) {
                return kRegFileNotFound;
            }
            // Steps over the backslash too: for "Control\Class" p moves by 8, to "Class". At the
            // last component it stops on the terminating zero.
            p += length + (end != nullptr ? 1 : 0);
        }
        // The handle is the slot number plus one, so an open key is never null. With all 16 slots
        // open the call fails.
        for (std::size_t slot = 0; slot < kSlots; ++slot) {
            if (!handles_[slot].open) {
                handles_[slot] = {node, access, true, 0};
                *result = reinterpret_cast<RegKey>(slot + 1);
                return kRegSuccess;
            }
        }
        return kRegInvalidParameter;
    }

    RegStatus EnumKey(RegKey key, std::uint32_t index, char* name,
                      std::uint32_t* nameSize) override {
        Handle* handle = Lookup(key);
        if (handle == nullptr) {
            return kRegInvalidHandle;
        }
        const Node& node = nodes_[handle->node];
        if (index >= node.children.size()) {
            return kRegNoMoreItems;
        }
        const std::string& child = nodes_[node.children[index]].name;
        // On entry nameSize counts the terminator, on return it does not: "00049" needs 6 and
        // reports 5. A buffer too small leaves nameSize and lastChild as they were.
        if (child.size() + 1 > *nameSize) {
            return kRegMoreData;
        }
        std::memcpy(name, child.c_str(), child.size() + 1);
        *nameSize = static_cast<std::uint32_t>(child.size());
        handle->lastChild = node.children[index];
        return kRegSuccess;
    }

    RegStatus QueryValue(RegKey key, const char* valueName, std::uint32_t* type,
                         unsigned char* data, std::uint32_t* dataSize) override {
        // A closed or unknown handle and a missing value both end as "file not found" here.
        const Value* value = FindValue(key, valueName);
        if (value == nullptr) {
            return kRegFileNotFound;
        }
        *type = value->type;
        const auto size = static_cast<std::uint32_t>(value->data.size());
        // The type is already set when the buffer is too small, and dataSize then tells the size
        // needed.
        if (size > *dataSize) {
            *dataSize = size;
            return kRegMoreData;
        }
        std::memcpy(data, value->data.data(), size);
        *dataSize = size;
        return kRegSuccess;
    }

    RegStatus SetValue(RegKey key, const char* valueName, std::uint32_t type,
                       const unsigned char* data, std::uint32_t dataSize) override {
        Value* value = FindValue(key, valueName);
        if (value == nullptr || value->data.capacity() < dataSize) {
            return kRegInvalidParameter;  // creating or growing would allocate
        }
        value->type = type;
        // Stays within the capacity checked above, so assign does not allocate. A shorter value
        // keeps its capacity, and a longer one can follow it.
        value->data.assign(data, data + dataSize);
        return kRegSuccess;
    }

    RegStatus CloseKey(RegKey key) override {
        Handle* handle = Lookup(key);
        if (handle == nullptr) {
            return kRegInvalidHandle;
        }
        // Clearing the flag is enough: OpenKey overwrites the whole slot, and a second close finds
        // it not open.
        handle->open = false;
        return kRegSuccess;
    }

  private:
    static constexpr std::size_t kSlots = 16;
    struct Handle {
        std::size_t node;
        std::uint32_t access;
        bool open;
        // Index of the child EnumKey last returned, 0 before the first.
        std::size_t lastChild;
    };

    static bool Same(const std::string& name, const char* p, std::size_t length) {
        // p is not terminated at length, as it may point into a longer path, so the lengths must
        // agree before the characters are compared.
        if (name.size() != length) {
            return false;
        }
        for (std::size_t i = 0; i < length; ++i) {
            if (AsciiLower(name[i]) != AsciiLower(p[i])) {
                return false;
            }
        }
        return true;
    }
    Handle* Lookup(RegKey key) {
        // A null key wraps round to the largest value and so fails the range test below.
        const auto slot = reinterpret_cast<std::uintptr_t>(key) - 1;
        return slot < kSlots && handles_[slot].open ? &handles_[slot] : nullptr;
    }
    std::size_t Find(std::size_t node, const char* p, std::size_t length) const {
        for (const std::size_t child : nodes_[node].children) {
            if (Same(nodes_[child].name, p, length)) {
                return child;
            }
        }
        return 0;
    }
    Value* FindValue(RegKey key, const char* name) {
        Handle* handle = Lookup(key);
        if (handle == nullptr) {
            return nullptr;
        }
        // The pointer returned leads into the node's vector and lasts until a value or node is
        // added.
        for (Value& value : nodes_[handle->node].values) {
            if (Same(value.name, name, std::strlen(name))) {
                return &value;
            }
        }
        return nullptr;
    }

    std::vector<Node> nodes_;
    Handle handles_[kSlots] = {};
};
