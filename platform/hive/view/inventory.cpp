/*
 * Walks the network classes of one control set and passes each adapter it finds to a callback,
 * complete with its values and its driver's definitions. ReadInventory selects the class keys and
 * instances and fills in the names; ReadValues then adds the values and, in a second pass, the
 * defined ones the instance lacks. Names are matched through tables keyed by their lower-case
 * form, built once per class or instance. Failures don't stop the walk: they are noted in the
 * adapter or in the walk's result.
 */
#include "platform/hive/view/inventory.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

#include "job/ascii_case.h"
#include "platform/hive/format/errno_text.h"
#include "platform/hive/format/utf.h"
#include "platform/hive/view/hive_registry.h"
#include "platform/hive/view/hivex_memory.h"

namespace {

// An unreadable name becomes an empty string, which no caller treats as an error.
std::string NameOf(hive_h* hive, hive_node_h node) {
    const Owned<char> name(hivex_node_name(hive, node));
    return name ? name.get() : std::string();
}

// Both sides of each table look-up must go through this, the stored key and the name asked for;
// otherwise names that differ only in case would miss each other.
std::string Lower(const std::string& text) {
    std::string lower;
    lower.reserve(text.size());
    for (const char c : text) {
        lower += AsciiLower(c);
    }
    return lower;
}

// The subkeys of node by their lower-case names, the first of each name: one look-up each
// after one pass, where asking hivex by name would pass over them all every time.
std::unordered_map<std::string, hive_node_h> ChildrenByName(hive_h* hive, hive_node_h node) {
    std::unordered_map<std::string, hive_node_h> byName;
    const Owned<hive_node_h> children(node != 0 ? hivex_node_children(hive, node) : nullptr);
    for (const hive_node_h* child = children.get(); child && *child != 0; ++child) {
        // emplace leaves an entry that is already there, which is what makes the first of two
        // equal names win.
        byName.emplace(Lower(NameOf(hive, *child)), *child);
    }
    return byName;
}

// Pairs each value with its definition by name and remembers the names seen; whatever Ndi\Params
// defines beyond those goes to notPresent. An instance without Ndi\Params just gets values without
// definitions.
void ReadValues(hive_h* hive, hive_node_h node, InventoryAdapter* adapter) {
    std::set<std::string> present;
    const hive_node_h ndi = hivex_node_get_child(hive, node, "Ndi");
    const hive_node_h paramsKey = ndi != 0 ? hivex_node_get_child(hive, ndi, "Params") : 0;
    const auto params = ChildrenByName(hive, paramsKey);
    errno = 0;
    const Owned<hive_value_h> values(hivex_node_values(hive, node));
    if (!values) {
        // Ends here, before the second pass: with no values known, every definition would look
        // like a missing value.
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
            // The remaining values are still read. With several failures, the last one's text
            // stays.
            adapter->problem = Failed("a value can't be read", errno);
            continue;
        }
        read.name = name.get();
        read.type = TypeNumber(type);
        read.data.assign(data.get(), size);
        const auto param = params.find(Lower(read.name));
        if (param != params.end()) {
            read.param = ReadDriverParamOf(hive, param->second);
        }
        present.insert(Lower(read.name));
        adapter->values.push_back(std::move(read));
    }
    // Listed again instead of going through params, because an unordered map has lost the driver's
    // order.
    const Owned<hive_node_h> defined(paramsKey != 0 ? hivex_node_children(hive, paramsKey)
                                                    : nullptr);
    for (const hive_node_h* param = defined.get(); param && *param != 0; ++param) {
        InventoryValue missing;
        missing.name = NameOf(hive, *param);
        if (present.count(Lower(missing.name)) != 0) {
            continue;
        }
        missing.param = ReadDriverParamOf(hive, *param);
        // A subkey of Params without a Type defines nothing and is left out.
        if (missing.param.defined) {
            adapter->notPresent.push_back(std::move(missing));
        }
    }
}

// "0001" is one; "Properties" and "001" are not.
bool IsInstanceName(const std::string& name) {
    return name.size() == 4 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The connection names of one network class by NetCfgInstanceId, lower case.
std::unordered_map<std::string, std::string> ConnectionNames(hive_h* hive,
                                                             const std::string& controlSet,
                                                             const std::string& className) {
    std::unordered_map<std::string, std::string> names;
    // className is the name of the class's key, not its Class value: the Network branch is looked
    // up under that same name. If the branch is missing, the table stays empty.
    const hive_node_h network = KeyAtPath(hive, controlSet + "\\Control\\Network\\" + className);
    for (const auto& [id, node] : ChildrenByName(hive, network)) {
        std::string name;
        if (ReadStringValue(hive, hivex_node_get_child(hive, node, "Connection"), "Name", &name)) {
            names.emplace(id, name);
        }
    }
    return names;
}

}  // namespace

// The steps for one instance depend on their order: first whether it is an adapter at all, then
// its names and its place among those with the same service, then the filter, and its values last,
// as they cost the most to read. The adapter passed to each lives only until that call returns.
InventoryWalk ReadInventory(hive_h* hive, const std::string& controlSet, const char* service,
                            const std::function<void(const InventoryAdapter&)>& each) {
    InventoryWalk walk;
    walk.controlSet = controlSet;
    const std::string classRoot = controlSet + "\\Control\\Class";
    const hive_node_h root = KeyAtPath(hive, classRoot);
    const auto children = [&](hive_node_h node, const std::string& path) {
        errno = 0;
        Owned<hive_node_h> listed(hivex_node_children(hive, node));
        // Only the first failure is kept. The caller gets the null list back, and its loop then
        // runs zero times.
        if (!listed && walk.problem.empty()) {
            walk.problem =
                "read error: hivex " + Failed("can't list the keys under " + path, errno);
        }
        return listed;
    };
    const Owned<hive_node_h> classes(root != 0 ? children(root, classRoot) : nullptr);
    for (const hive_node_h* classKey = classes.get(); classKey && *classKey != 0; ++classKey) {
        std::string className;
        if (!ReadStringValue(hive, *classKey, "Class", &className) ||
            !EqualsIgnoringAsciiCase(className, "Net")) {
            continue;
        }
        const std::string classKeyName = NameOf(hive, *classKey);
        const std::string classPath = classRoot + "\\" + classKeyName;
        const auto connections = ConnectionNames(hive, controlSet, classKeyName);
        // The first instance of each service in this class, by the service's lower-case form.
        std::map<std::string, std::string> first;
        const Owned<hive_node_h> instances(children(*classKey, classPath));
        for (const hive_node_h* instance = instances.get(); instance && *instance != 0;
             ++instance) {
            InventoryAdapter adapter;
            const std::string name = NameOf(hive, *instance);
            adapter.key = classPath + "\\" + name;
            adapter.hasService = ReadStringValue(hive, hivex_node_get_child(hive, *instance, "Ndi"),
                                                 "Service", &adapter.service);
            // A key with another name still counts when it has a service, as the job could match
            // it.
            if (!IsInstanceName(name) && !adapter.hasService) {
                walk.passedOver.push_back(adapter.key);
                continue;
            }
            ReadStringValue(hive, *instance, "DriverDesc", &adapter.driverDesc);
            if (ReadStringValue(hive, *instance, "NetCfgInstanceId", &adapter.netCfgInstanceId)) {
                // The id may be spelled in different cases in the two branches, so it is looked up
                // in lower case.
                const auto connection = connections.find(Lower(adapter.netCfgInstanceId));
                if (connection != connections.end()) {
                    adapter.hasConnectionName = true;
                    adapter.connectionName = connection->second;
                }
            }
            if (adapter.hasService) {
                // With instances 0001 and 0003 of one service, 0001 enters the table and is marked
                // as changed; for 0003 the entry stands already, so it is not marked and
                // firstOfService names 0001. The table is new for each class, so another class has
                // a first of its own.
                const auto [at, isFirst] = first.emplace(Lower(adapter.service), adapter.key);
                adapter.changedForService = isFirst;
                adapter.firstOfService = at->second;
            }
            // A null service keeps every adapter, also those without a service. The count below
            // covers only what passes this test.
            if (service != nullptr &&
                (!adapter.hasService || !EqualsIgnoringAsciiCase(adapter.service, service))) {
                continue;
            }
            ReadValues(hive, *instance, &adapter);
            ++walk.adapters;
            each(adapter);
        }
    }
    return walk;
}
