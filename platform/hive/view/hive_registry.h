// The job's registry on an offline SYSTEM hive through hivex. The hive is
// HKEY_LOCAL_MACHINE\System; its CurrentControlSet is the control set that Select\Current names.
#pragma once

#include <hivex.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "job/registry.h"

// A value the job set (or, in a dry run, would have set): where, and its data before and after.
struct ValueChange {
    std::string keyPath;  // from the hive's root, as the hive spells it
    std::string valueName;
    std::uint32_t oldType;
    std::string oldData;
    std::uint32_t newType;
    std::string newData;  // as stored in the hive
    hive_node_h node;     // hivex's handles: the file offsets of the key's and the value's cells
    hive_value_h value;
    std::string newText = {};  // a string as it was given, UTF-8, without its NUL
};

// A hive may hold any type number, also one outside hivex's enumeration: read as a number.
std::uint32_t TypeNumber(const hive_type& type);

// REG_SZ and REG_EXPAND_SZ: stored as UTF-16LE with their NUL.
bool IsStringType(std::uint32_t type);

// Empty, with name set to the control set that Select\Current names ("ControlSet001"), or why
// there is none: a hive without Select\Current is no SYSTEM hive.
std::string WhyNoCurrentControlSet(hive_h* hive, std::string* name);

// A string value's text up to its first NUL; false where the key or the value is missing or
// the value is no string.
bool ReadStringValue(hive_h* hive, hive_node_h node, const char* name, std::string* text);
// The same for a value already found.
bool ReadStringValueOf(hive_h* hive, hive_value_h value, std::string* text);

// The key at a path below the hive's root, its names separated by '\' and found as hivex
// finds them (without regard to case); 0 when there is none.
hive_node_h KeyAtPath(hive_h* hive, const std::string& path);

class HiveRegistry : public Registry {
  public:
    // The hive stays the caller's. With writes, it must be open for writing for SetValue to
    // work; without, SetValue checks and records the change and leaves the hive as it is.
    explicit HiveRegistry(hive_h* hive, bool writes = true) : hive_(hive), writes_(writes) {}

    RegStatus OpenKey(RegKey parent, const char* subKey, std::uint32_t access,
                      RegKey* result) override;
    RegStatus EnumKey(RegKey key, std::uint32_t index, char* name,
                      std::uint32_t* nameSize) override;
    RegStatus QueryValue(RegKey key, const char* valueName, std::uint32_t* type,
                         unsigned char* data, std::uint32_t* dataSize) override;
    RegStatus SetValue(RegKey key, const char* valueName, std::uint32_t type,
                       const unsigned char* data, std::uint32_t dataSize) override;
    RegStatus CloseKey(RegKey key) override;

    bool Modified() const { return !changes_.empty(); }
    const std::vector<ValueChange>& Changes() const { return changes_; }
    std::size_t KeysOpen() const { return handles_.size(); }
    // What hivex refused, with its errno: the job sees only a status ("not found", "access
    // denied"), the user sees these with --verbose.
    const std::vector<std::string>& Problems() const { return problems_; }

  private:
    struct Handle {
        hive_node_h node;
        std::uint32_t access;
        std::vector<hive_node_h> children;  // read at the first enumeration
        bool childrenRead;
        // The walk opens each name right after enumerating it: that child is found at once
        // instead of by a search through all of its siblings.
        std::string lastName;
        hive_node_h lastNode;
        std::string path;
    };

    // Where a path's walk stands: above the hive, at its root, or below it.
    enum class Position { kMachine, kHiveRoot, kBelow };

    Handle* Lookup(RegKey key);
    void Problem(const std::string& what);
    // One name of a path, from node where the walk stands at; 0 when there is no such key.
    hive_node_h Step(const Handle* base, hive_node_h node, std::string_view name, Position* at,
                     std::string* stored);
    hive_node_h Child(hive_node_h node, const char* name, std::size_t length, std::string* stored);
    hive_node_h CurrentControlSet(std::string* stored);
    hive_value_h FindValue(hive_node_h node, const char* name);

    hive_h* hive_;
    std::map<RegKey, Handle> handles_;
    std::uintptr_t nextHandle_ = 0x1000;
    bool writes_;
    std::vector<ValueChange> changes_;
    std::vector<std::string> problems_;
};
