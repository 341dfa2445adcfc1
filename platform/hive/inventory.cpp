/*
 * Lists the network adapters recorded under one control set of a registry hive. ReadInventory
 * walks the class keys, keeps those whose Class value is Net, and turns their subkeys into
 * adapters. For an adapter that passes the service filter, ReadValues then adds its values, paired
 * with the driver's own parameter definitions. A failure inside one adapter is noted in that
 * adapter's problem and the walk goes on.
 */
#include "platform/hive/inventory.h"

#include <cerrno>
#include <map>

#include "job/ascii_case.h"
#include "platform/hive/errno_text.h"
#include "platform/hive/hive_registry.h"
#include "platform/hive/hivex_memory.h"
#include "platform/hive/utf.h"

namespace {

std::string NameOf(hive_h* hive, hive_node_h node) {
    // hivex hands back memory the caller must free, which Owned does on return. A name that can't
    // be read becomes an empty string, so a path built from it ends in a backslash.
    const Owned<char> name(hivex_node_name(hive, node));
    return name ? name.get() : std::string();
}

void ReadValues(hive_h* hive, hive_node_h node, InventoryAdapter* adapter) {
    const hive_node_h ndi = hivex_node_get_child(hive, node, "Ndi");
    const hive_node_h params = ndi != 0 ? hivex_node_get_child(hive, ndi, "Params") : 0;
    // Cleared because the child lookups above may have left an error behind, and the message below
    // must carry the one from reading the values.
    errno = 0;
    const Owned<hive_value_h> values(hivex_node_values(hive, node));
    if (!values) {
        adapter->problem = Failed("its values can't be read", errno);
        return;
    }
    for (const hive_value_h* value = values.get(); *value != 0; ++value) {
        InventoryValue read;
        const Owned<char> name(hivex_value_key(hive, *value));
        hive_type type;
        std::size_t size = 0;
        errno = 0;
        const Owned<char> data(hivex_value_value(hive, *value, &type, &size));
        if (!name || !data) {
            adapter->problem = Failed("a value can't be read", errno);
            // One unreadable value costs that value alone. When several fail, problem keeps the
            // last failure.
            continue;
        }
        read.name = name.get();
        read.type = TypeNumber(type);
        // Copied by size, not as a C string, because registry data may hold zero bytes, as UTF-16
        // text does.
        read.data.assign(data.get(), size);
        read.param = ReadDriverParamAt(hive, params, read.name);
        adapter->values.push_back(std::move(read));
    }
}

}  // namespace

Inventory ReadInventory(hive_h* hive, const std::string& controlSet, const char* service) {
    Inventory inventory;
    inventory.controlSet = controlSet;
    const std::string classRoot = controlSet + "\\Control\\Class";
    const hive_node_h root = KeyAtPath(hive, classRoot);
    // A missing class root gives a null list, so the loop is skipped and the inventory comes back
    // with no adapters.
    const Owned<hive_node_h> classes(root != 0 ? hivex_node_children(hive, root) : nullptr);
    for (const hive_node_h* classKey = classes.get(); classKey && *classKey != 0; ++classKey) {
        std::string className;
        if (!ReadStringValue(hive, *classKey, "Class", &className) ||
            !EqualsIgnoringAsciiCase(className, "Net")) {
            continue;
        }
        const std::string classPath = classRoot + "\\" + NameOf(hive, *classKey);
        // The first instance of each service in this class, by the service's lower-case form.
        std::map<std::string, std::string> first;
        const Owned<hive_node_h> instances(hivex_node_children(hive, *classKey));
        for (const hive_node_h* instance = instances.get(); instance && *instance != 0;
             ++instance) {
            InventoryAdapter adapter;
            adapter.key = classPath + "\\" + NameOf(hive, *instance);
            ReadStringValue(hive, *instance, "DriverDesc", &adapter.driverDesc);
            adapter.hasService = ReadStringValue(hive, hivex_node_get_child(hive, *instance, "Ndi"),
                                                 "Service", &adapter.service);
            if (adapter.hasService) {
                std::string lower;
                for (const char c : adapter.service) {
                    lower += AsciiLower(c);
                }
                // emplace leaves an existing entry alone. If 0001 has service Abc and 0004 has
                // abc, both get 0001's key as firstOfService, and changedForService is true for
                // 0001 alone.
                const auto [at, isFirst] = first.emplace(lower, adapter.key);
                adapter.changedForService = isFirst;
                adapter.firstOfService = at->second;
            }
            // A null service keeps adapters without a service too; a given one drops them.
            // Filtering before ReadValues saves reading values that would be thrown away.
            if (service != nullptr &&
                (!adapter.hasService || !EqualsIgnoringAsciiCase(adapter.service, service))) {
                continue;
            }
            ReadValues(hive, *instance, &adapter);
            inventory.adapters.push_back(std::move(adapter));
        }
    }
    return inventory;
}
