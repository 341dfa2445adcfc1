// What an adapter's driver says one of its properties may hold: the definition under
// Ndi\Params\NAME of the adapter's instance key (Type, and Enum or Min/Max/Step), as the
// property page reads it. Only read, for warnings; the job itself never looks at it.
#pragma once

#include <hivex.h>

#include <string>
#include <utility>
#include <vector>

struct DriverParam {
    enum class Kind { kNone, kList, kRange };
    Kind kind = Kind::kNone;  // kNone: no definition, or a type without a list or a range
    bool defined = false;     // Ndi\Params\NAME is there, with a Type
    std::string type;         // as the driver spells it: "enum", "int", "edit", ...
    std::string description;  // ParamDesc
    bool hasDefault = false;
    std::string defaultValue;
    std::vector<std::pair<std::string, std::string>> choices;  // value, its description
    long long min = 0;
    long long max = 0;
    long long step = 1;
    int base = 10;

    bool Allows(const std::string& data) const;
    // "lists 16 (Disabled), 51 (Enabled)" or "allows 80 to 2048 in steps of 8".
    std::string Describe() const;
};

// instancePath is below the hive's root, its names separated by '\'.
DriverParam ReadDriverParam(hive_h* hive, const std::string& instancePath,
                            const std::string& valueName);

// The same from the definition's own key, Ndi\Params\NAME (0: no definition), for a reader of
// many values.
DriverParam ReadDriverParamOf(hive_h* hive, hive_node_h definition);

// The instance's Ndi\Service, or empty.
std::string ReadDriverService(hive_h* hive, const std::string& instancePath);
// The same from the instance's key.
std::string ReadDriverServiceOf(hive_h* hive, hive_node_h instance);
