/*
 * Answers the job's registry calls from a hive opened with hivex, and keeps a record of what was
 * changed. OpenKey walks a path name by name through Step and hands out a numbered handle that
 * holds the node, the granted access and the path as the hive spells it. The other calls find that
 * handle again through Lookup and check its access before they touch the hive. EnumKey leaves its
 * last child in the handle, where a following OpenKey picks it up. SetValue appends to the list of
 * changes, and refusals by hivex are collected as text, since the job gets only a status. The free
 * functions serve readers that have no handles.
 */
#include "platform/hive/view/hive_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "job/ascii_case.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/errno_text.h"
#include "platform/hive/format/utf.h"
#include "platform/hive/view/hivex_memory.h"

// Null for a number that was not handed out or is closed already. The pointer goes into the map's
// own entry, so it stays good while other keys are opened and ends with CloseKey for this one.
HiveRegistry::Handle* HiveRegistry::Lookup(RegKey key) {
    const auto found = handles_.find(key);
    return found != handles_.end() ? &found->second : nullptr;
}

// A linear search through the subkeys, without regard to ASCII case; the first match wins. stored
// gets the name as the hive spells it, which is what paths and change records show. On 0 it is
// left as it was.
hive_node_h HiveRegistry::Child(hive_node_h node, const char* name, std::size_t length,
                                std::string* stored) {
    const Owned<hive_node_h> children(hivex_node_children(hive_, node));
    if (!children) {
        return 0;
    }
    for (const hive_node_h* child = children.get(); *child != 0; ++child) {
        const Owned<char> childName(hivex_node_name(hive_, *child));
        if (childName && EqualsIgnoringAsciiCase(std::string_view(name, length), childName.get())) {
            *stored = childName.get();
            return *child;
        }
    }
    return 0;
}

// Select\Current is read anew at each call, and the control set it names must also exist under the
// root: a hive that names ControlSet003 but lacks that key gives 0 here.
hive_node_h HiveRegistry::CurrentControlSet(std::string* stored) {
    std::string name;
    if (!WhyNoCurrentControlSet(hive_, &name).empty()) {
        return 0;
    }
    return Child(hivex_root(hive_), name.c_str(), name.size(), stored);
}

// Compares in the same way as Child, so a caller's spelling of a value name need not match the
// hive's. A value whose name can't be read is passed over, and 0 stands for both no match and no
// list.
hive_value_h HiveRegistry::FindValue(hive_node_h node, const char* name) {
    const Owned<hive_value_h> values(hivex_node_values(hive_, node));
    if (!values) {
        return 0;
    }
    for (const hive_value_h* value = values.get(); *value != 0; ++value) {
        const Owned<char> key(hivex_value_key(hive_, *value));
        if (key &&
            EqualsIgnoringAsciiCase(std::string_view(key.get(), std::strlen(key.get())), name)) {
            return *value;
        }
    }
    return 0;
}

// Its bytes, never the enumeration: loading an unknown value as the enum is undefined.
std::uint32_t TypeNumber(const hive_type& type) {
    std::uint32_t number;
    static_assert(sizeof number == sizeof type);
    std::memcpy(&number, &type, sizeof number);
    return number;
}

// Other types, lists of strings among them, are handed through as raw bytes by QueryValue and
// SetValue, with no change of encoding.
bool IsStringType(std::uint32_t type) {
    return type == hive_t_REG_SZ || type == hive_t_REG_EXPAND_SZ;
}

// Returns the reason rather than a flag, so that a caller can show it as it is. name is set only
// on success, and whether the control set's key exists is not checked here: Child or KeyAtPath
// finds that out.
std::string WhyNoCurrentControlSet(hive_h* hive, std::string* name) {
    const hive_node_h select = hivex_node_get_child(hive, hivex_root(hive), "Select");
    const hive_value_h current = select != 0 ? hivex_node_get_value(hive, select, "Current") : 0;
    if (current == 0) {
        return "not a SYSTEM hive (it has no Select\\Current)";
    }
    hive_type type;
    std::size_t size = 0;
    const Owned<char> data(hivex_value_value(hive, current, &type, &size));
    // A control set is named by three digits: anything else, or no DWORD, is no number of one.
    constexpr std::uint32_t kNoControlSet = 1000;
    std::uint32_t number = kNoControlSet;
    // The size is tested before Get32 takes four bytes, as a hive may hold a DWORD of another
    // length. If any test fails, number stays at 1000 and is refused below.
    if (data && TypeNumber(type) == hive_t_REG_DWORD && size == 4) {
        number = base_block::Get32(reinterpret_cast<const unsigned char*>(data.get()), 0);
    }
    if (number >= kNoControlSet) {
        return "not a usable SYSTEM hive (its Select\\Current is no control set number)";
    }
    char text[] = "ControlSet000";
    // Offset 10 is just behind "ControlSet", and 4 bytes hold three digits and the NUL. A Current
    // of 1 gives "ControlSet001"; the limit of 999 above keeps the digits from being cut.
    std::snprintf(text + 10, 4, "%03u", number);
    *name = text;
    return {};
}

// A node of 0 is accepted, so a look-up of a subkey can be passed in directly without a test of
// its own. On false, text keeps what it held.
bool ReadStringValue(hive_h* hive, hive_node_h node, const char* name, std::string* text) {
    const hive_value_h value = node != 0 ? hivex_node_get_value(hive, node, name) : 0;
    return ReadStringValueOf(hive, value, text);
}

bool ReadStringValueOf(hive_h* hive, hive_value_h value, std::string* text) {
    if (value == 0) {
        return false;
    }
    hive_type type;
    std::size_t size = 0;
    const Owned<char> data(hivex_value_value(hive, value, &type, &size));
    if (!data || !IsStringType(TypeNumber(type))) {
        return false;
    }
    *text = Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(data.get()), size);
    return true;
}

// For "ControlSet001\Control" the first cut is 13 and start moves to 14; the second cut is the
// path's end, 21, and start becomes 22, which ends the loop. An empty path gives the root, and the
// first name not found ends the walk with 0.
hive_node_h KeyAtPath(hive_h* hive, const std::string& path) {
    hive_node_h node = hivex_root(hive);
    std::size_t start = 0;
    while (node != 0 && start < path.size()) {
        std::size_t cut = path.find('\\', start);
        if (cut == std::string::npos) {
            cut = path.size();
        }
        node = hivex_node_get_child(hive, node, path.substr(start, cut - start).c_str());
        start = cut + 1;
    }
    return node;
}

// Moves the walk on by one name. at changes with it, because "System" has a meaning only above the
// hive and "CurrentControlSet" only directly at its root; further down, both are ordinary names.
hive_node_h HiveRegistry::Step(const Handle* base, hive_node_h node, std::string_view name,
                               Position* at, std::string* stored) {
    switch (*at) {
        case Position::kMachine:
            // Above the hive, only "System" leads into it; it is no part of the hive's paths.
            *at = Position::kHiveRoot;
            stored->clear();
            return EqualsIgnoringAsciiCase(name, "System") ? hivex_root(hive_) : 0;
        case Position::kHiveRoot:
            *at = Position::kBelow;
            if (EqualsIgnoringAsciiCase(name, "CurrentControlSet")) {
                return CurrentControlSet(stored);
            }
            break;
        case Position::kBelow:
            break;
    }
    // The walk opens each name right after enumerating it: that child is known already.
    if (base != nullptr && node == base->node && base->lastNode != 0 &&
        EqualsIgnoringAsciiCase(name, base->lastName.c_str())) {
        *stored = base->lastName;
        // Good only for the first name below the base key: after that, node is no longer the
        // base's own and the search through the siblings is needed.
        return base->lastNode;
    }
    return Child(node, name.data(), name.size(), stored);
}

// From the machine root, "System\CurrentControlSet\Control" passes through the hive's root and the
// current control set, and the handle's path becomes "ControlSet001\Control". The access is only
// stored here; the later calls test it. result is set on success alone.
RegStatus HiveRegistry::OpenKey(RegKey parent, const char* subKey, std::uint32_t access,
                                RegKey* result) {
    const bool fromMachine = parent == HkeyLocalMachine();
    const Handle* base = fromMachine ? nullptr : Lookup(parent);
    if (!fromMachine && base == nullptr) {
        return kRegInvalidHandle;
    }
    hive_node_h node = fromMachine ? 0 : base->node;
    Position at = fromMachine ? Position::kMachine : Position::kBelow;
    std::string path = base != nullptr ? base->path : std::string();
    std::string stored;
    const char* p = subKey != nullptr ? subKey : "";
    while (*p != '\0') {
        const char* end = std::strchr(p, '\\');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        // Doubled and trailing backslashes give names of no length, which are skipped instead of
        // looked up.
        if (length != 0) {
            node = Step(base, node, std::string_view(p, length), &at, &stored);
            if (node == 0) {
                return kRegFileNotFound;
            }
            // Empty after "System", which leads to the hive's root and adds nothing to the path.
            if (!stored.empty()) {
                path += (path.empty() ? "" : "\\") + stored;
            }
        }
        p += length;
        if (*p == '\\') {
            ++p;
        }
    }
    if (at == Position::kMachine) {
        return kRegAccessDenied;  // the machine root itself is not a key of this hive
    }
    // Numbers start at 0x1000 and grow by 4 with no reuse, so a handle kept past its CloseKey is
    // refused and can't reach a key opened later.
    const RegKey key = reinterpret_cast<RegKey>(nextHandle_);
    nextHandle_ += 4;
    handles_[key] = Handle{node, access, {}, false, {}, 0, std::move(path)};
    *result = key;
    return kRegSuccess;
}

// The subkeys are listed once per handle and indexes refer to that list, so they stay stable
// between calls. A null handle entry or missing access is answered before hivex is asked.
RegStatus HiveRegistry::EnumKey(RegKey key, std::uint32_t index, char* name,
                                std::uint32_t* nameSize) {
    Handle* handle = Lookup(key);
    if (handle == nullptr) {
        return kRegInvalidHandle;
    }
    if ((handle->access & kKeyEnumerateSubKeys) == 0) {
        return kRegAccessDenied;
    }
    if (!handle->childrenRead) {
        // hivex reports through errno; cleared first, it can't carry an older error into the
        // problem's text.
        errno = 0;
        const Owned<hive_node_h> children(hivex_node_children(hive_, handle->node));
        if (!children) {
            Problem("can't list the keys under " + handle->path);
        }
        for (const hive_node_h* child = children.get(); child && *child != 0; ++child) {
            handle->children.push_back(*child);
        }
        // Set after a failed listing too: the problem is then recorded once, and the key
        // enumerates as one without subkeys.
        handle->childrenRead = true;
    }
    if (index >= handle->children.size()) {
        return kRegNoMoreItems;
    }
    const Owned<char> childName(hivex_node_name(hive_, handle->children[index]));
    if (!childName) {
        return kRegNoMoreItems;  // an unreadable name ends the list as the end would
    }
    const std::size_t length = std::strlen(childName.get());
    // nameSize counts the NUL on the way in but not on the way out: "0001" needs room for 5 and
    // reports 4. If the room is too small, nothing is written and the remembered child stays the
    // same.
    if (length + 1 > *nameSize) {
        return kRegMoreData;
    }
    std::memcpy(name, childName.get(), length + 1);
    *nameSize = static_cast<std::uint32_t>(length);
    // Kept for Step, and only once the name has reached the caller.
    handle->lastName.assign(childName.get(), length);
    handle->lastNode = handle->children[index];
    return kRegSuccess;
}

// A null data asks for the size alone. Strings come back as UTF-8 with a NUL, so the size reported
// is that of the converted text and not of the bytes in the hive.
RegStatus HiveRegistry::QueryValue(RegKey key, const char* valueName, std::uint32_t* type,
                                   unsigned char* data, std::uint32_t* dataSize) {
    const Handle* handle = Lookup(key);
    if (handle == nullptr) {
        return kRegInvalidHandle;
    }
    if ((handle->access & kKeyQueryValue) == 0) {
        return kRegAccessDenied;
    }
    const hive_value_h value = FindValue(handle->node, valueName != nullptr ? valueName : "");
    if (value == 0) {
        return kRegFileNotFound;
    }
    hive_type valueType;
    std::size_t rawSize = 0;
    errno = 0;
    const Owned<char> raw(hivex_value_value(hive_, value, &valueType, &rawSize));
    if (!raw) {
        Problem("can't read the value " + std::string(valueName != nullptr ? valueName : "") +
                " of " + handle->path);
        return kRegFileNotFound;
    }
    const std::uint32_t typeNumber = TypeNumber(valueType);
    std::string bytes;
    if (IsStringType(typeNumber)) {
        bytes = Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(raw.get()), rawSize);
        // The NUL counts in the size: a text of three ASCII letters is reported as 4 bytes.
        bytes += '\0';
    } else {
        bytes.assign(raw.get(), rawSize);
    }
    if (type != nullptr) {
        *type = typeNumber;
    }
    if (bytes.size() > UINT32_MAX) {
        return kRegMoreData;
    }
    const auto size = static_cast<std::uint32_t>(bytes.size());
    // The needed size goes back with kRegMoreData, so the caller can enlarge its buffer and ask
    // again; the type has been set by then.
    if (data != nullptr && size > *dataSize) {
        *dataSize = size;
        return kRegMoreData;
    }
    if (data != nullptr) {
        std::memcpy(data, bytes.data(), size);
    }
    *dataSize = size;
    return kRegSuccess;
}

// Everything that can be refused without the hive is refused first, so a dry run gives the same
// answers up to the write itself. The old data must be read before the write replaces it.
RegStatus HiveRegistry::SetValue(RegKey key, const char* valueName, std::uint32_t type,
                                 const unsigned char* data, std::uint32_t dataSize) {
    const Handle* handle = Lookup(key);
    if (handle == nullptr) {
        return kRegInvalidHandle;
    }
    if ((handle->access & kKeySetValue) == 0) {
        return kRegAccessDenied;
    }
    std::string bytes(reinterpret_cast<const char*>(data), dataSize);
    if (IsStringType(type)) {
        // dataSize covers whatever NUL the caller passes, and that is converted along with the
        // text. Text that can't be converted is refused before anything is recorded.
        const auto wide = Utf8ToUtf16Le(bytes.data(), bytes.size());
        if (!wide) {
            return kRegInvalidParameter;
        }
        bytes = *wide;
    }
    // An existing value keeps the spelling of its name, as the registry keeps it.
    const hive_value_h existing = FindValue(handle->node, valueName);
    const Owned<char> storedName(existing != 0 ? hivex_value_key(hive_, existing) : nullptr);
    std::string name = storedName ? storedName.get() : valueName;
    ValueChange change{handle->path, name,  hive_t_REG_NONE, {},
                       type,         bytes, handle->node,    existing};
    if (IsStringType(type)) {
        change.newText.assign(
            reinterpret_cast<const char*>(data),
            static_cast<std::size_t>(std::find(data, data + dataSize, '\0') - data));
    }
    // If the old data can't be read, the record keeps REG_NONE and no bytes, and the write still
    // goes ahead. For a new value, the record's value handle is 0.
    if (existing != 0) {
        hive_type oldType;
        std::size_t oldSize = 0;
        const Owned<char> old(hivex_value_value(hive_, existing, &oldType, &oldSize));
        if (old) {
            change.oldType = TypeNumber(oldType);
            change.oldData.assign(old.get(), oldSize);
        }
    }
    if (writes_) {
        // The type is copied in as bytes, because a number outside hivex's enumeration must not
        // pass through the enum.
        hive_set_value value{name.data(), hive_t_REG_NONE, bytes.size(), bytes.data()};
        std::memcpy(&value.t, &type, sizeof type);
        errno = 0;
        if (hivex_node_set_value(hive_, handle->node, &value, 0) != 0) {
            Problem("can't set the value " + name + " of " + handle->path);
            return kRegAccessDenied;
        }
    }
    // Reached only after a successful write or in a dry run, so a refused write leaves no record.
    // Setting one value twice leaves two records, in order.
    changes_.push_back(std::move(change));
    return kRegSuccess;
}

// Takes errno as the hivex call left it; the callers clear it before that call.
void HiveRegistry::Problem(const std::string& what) {
    problems_.push_back("hivex " + Failed(what, errno));
}

// Drops the cached children along with the handle. A second close of the same key finds nothing
// and is answered as an invalid handle.
RegStatus HiveRegistry::CloseKey(RegKey key) {
    return handles_.erase(key) != 0 ? kRegSuccess : kRegInvalidHandle;
}
