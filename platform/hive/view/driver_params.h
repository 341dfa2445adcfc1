// What an adapter's driver says one of its properties may hold: the definition under
// Ndi\Params\NAME of the adapter's instance key (Type, and Enum or Min/Max/Step), as the
// property page reads it. Only read, for warnings; the job itself never looks at it.
#pragma once

#include <hivex.h>

#include <string>
#include <utility>
#include <vector>

struct DriverParam {
    enum class Kind { kNone, kList, kRange, kEdit };
    // kNone: no definition, or a type without a list, a range or a limit on its text
    Kind kind = Kind::kNone;
    bool defined = false;     // Ndi\Params\NAME is there, with a Type
    std::string type;         // as the driver spells it: "enum", "int", "edit", ...
    std::string description;  // ParamDesc
    bool hasDefault = false;
    std::string defaultValue;
    std::vector<std::pair<std::string, std::string>> choices;  // value, its description
    long long min = 0;
    long long max = 0;
    long long step = 1;         // a range without Step steps by 1, as the property page does
    int base = 10;              // Base: the range and the data in decimal or hexadecimal digits
    std::size_t limitText = 0;  // edit: LimitText, the most characters it takes (0: no limit)
    bool upperCase = false;     // edit: UpperCase, the text in upper case only
    bool optional = false;      // Optional: the instance may lack the value

    bool Allows(const std::string& data) const;
    // "lists 16 (Disabled), 51 (Enabled)", "allows 80 to 2048 in steps of 8" or "takes up to
    // 12 characters, in upper case".
    std::string Describe() const;
    // What the property page shows for this data: an enum's description of it, or empty.
    std::string DisplayOf(const std::string& data) const;
};

// The same from the definition's own key, Ndi\Params\NAME (0: no definition), for a reader of
// many values.
DriverParam ReadDriverParamOf(hive_h* hive, hive_node_h definition);

// What the driver of the instance whose key is given defines for the value valueName.
DriverParam ReadDriverParamOfInstance(hive_h* hive, hive_node_h instance,
                                      const std::string& valueName);

// The instance's Ndi\Service, or empty.
std::string ReadDriverServiceOf(hive_h* hive, hive_node_h instance);
