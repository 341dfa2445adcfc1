/*
 * Finds what a driver's definition of a property permits and judges data against it.
 * ReadDriverParam walks from an instance path to the definition's key and hands it to
 * ReadDriverParamOf, which fills a DriverParam from the hive; Allows and Describe then work from
 * that struct alone. A definition that is missing, incomplete or unparsable leaves the kind at
 * kNone, and such a param allows everything, so doubtful hive data leads to no objection.
 */
#include "platform/hive/driver_params.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "job/ascii_case.h"
#include "platform/hive/hive_registry.h"
#include "platform/hive/hivex_memory.h"
#include "platform/hive/utf.h"

namespace {

// The whole text has to be a number: "8" parses, while an empty text, "8x" and a value beyond long
// long do not. errno is cleared first because strtoll reports overflow only through it. Like
// strtoll, it takes leading blanks, a sign and, in base 16, a "0x".
bool ParseNumber(const std::string& text, int base, long long* number) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    *number = std::strtoll(text.c_str(), &end, base);
    return errno == 0 && *end == '\0';
}

}  // namespace

bool DriverParam::Allows(const std::string& data) const {
    switch (kind) {
        case Kind::kNone:
            return true;
        case Kind::kList:
            return std::any_of(choices.begin(), choices.end(), [&](const auto& choice) {
                return EqualsIgnoringAsciiCase(choice.first, data);
            });
        case Kind::kRange: {
            long long number = 0;
            // Steps count from min, not from zero: with 80 to 2048 in steps of 8, 1512 passes
            // (1432 is 179 steps) and 1514 does not (1434 leaves 2). The division relies on
            // ReadDriverParamOf setting kRange only for a step above zero.
            return ParseNumber(data, base, &number) && number >= min && number <= max &&
                   (number - min) % step == 0;
        }
    }
    return true;
}

std::string DriverParam::Describe() const {
    if (kind == Kind::kRange) {
        std::string text = "allows " + std::to_string(min) + " to " + std::to_string(max);
        return step == 1 ? text : text + " in steps of " + std::to_string(step);
    }
    std::string text = "lists";
    const char* separator = " ";
    for (const auto& [value, meaning] : choices) {
        text += separator + value + " (" + meaning + ")";
        separator = ", ";
    }
    return text;
}

DriverParam ReadDriverParam(hive_h* hive, const std::string& instancePath,
                            const std::string& valueName) {
    const hive_node_h params = KeyAtPath(hive, instancePath + "\\Ndi\\Params");
    // Node 0 stands for a missing key all the way down, so neither a missing Params nor a missing
    // definition needs its own error path.
    return ReadDriverParamOf(
        hive, params != 0 ? hivex_node_get_child(hive, params, valueName.c_str()) : 0);
}

DriverParam ReadDriverParamOf(hive_h* hive, hive_node_h node) {
    DriverParam param;
    std::string type;
    if (node == 0 || !ReadStringValue(hive, node, "Type", &type)) {
        return param;
    }
    // From here the result counts as defined, even where a later return leaves it without a list
    // or a range.
    param.defined = true;
    param.type = type;
    ReadStringValue(hive, node, "ParamDesc", &param.description);
    param.hasDefault = ReadStringValue(hive, node, "Default", &param.defaultValue);
    if (EqualsIgnoringAsciiCase(type, "enum")) {
        const hive_node_h list = hivex_node_get_child(hive, node, "Enum");
        const Owned<hive_value_h> values(list != 0 ? hivex_node_values(hive, list) : nullptr);
        // Each choice read from its own value: asking hivex by name would pass over them all
        // for every one.
        for (const hive_value_h* value = values.get(); value && *value != 0; ++value) {
            const Owned<char> name(hivex_value_key(hive, *value));
            std::string description;
            // A value that can't be read as a string is left out of the choices; the rest still
            // form the list.
            if (name && ReadStringValueOf(hive, *value, &description)) {
                param.choices.emplace_back(name.get(), description);
            }
        }
        if (param.choices.empty()) {
            return param;
        }
        // In number order where they are numbers, as the property page lists them, and the
        // others after them as the hive holds them. The order must be strict and weak whatever
        // names a hive holds: numbers by value before every other name.
        const auto rank = [](const std::string& name) {
            long long number = 0;
            const bool numeric = ParseNumber(name, 10, &number);
            // The pair sorts false before true, so numbers come first: "10", "x", "2" rank as
            // (false, 10), (true, 0), (false, 2) and end up 2, 10, x. Names that aren't numbers
            // all rank equal, which leaves their order to the stable sort.
            return std::pair<bool, long long>(!numeric, numeric ? number : 0);
        };
        std::stable_sort(
            param.choices.begin(), param.choices.end(),
            [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
        param.kind = DriverParam::Kind::kList;
        return param;
    }
    const bool integer =
        EqualsIgnoringAsciiCase(type, "int") || EqualsIgnoringAsciiCase(type, "long") ||
        EqualsIgnoringAsciiCase(type, "word") || EqualsIgnoringAsciiCase(type, "dword");
    std::string min;
    std::string max;
    if (!integer || !ReadStringValue(hive, node, "Min", &min) ||
        !ReadStringValue(hive, node, "Max", &max)) {
        return param;
    }
    std::string text;
    if (ReadStringValue(hive, node, "Base", &text) && text == "16") {
        param.base = 16;
    }
    // The default for a definition without a Step, which makes every integer from min to max
    // allowed.
    std::string step = "1";
    ReadStringValue(hive, node, "Step", &step);
    // All three are read in the definition's base, so with Base 16 a Step of "10" means 16. If one
    // doesn't parse, or the range is empty or its step not positive, the kind stays kNone,
    // whatever min, max and step hold by then.
    if (ParseNumber(min, param.base, &param.min) && ParseNumber(max, param.base, &param.max) &&
        ParseNumber(step, param.base, &param.step) && param.step > 0 && param.min <= param.max) {
        param.kind = DriverParam::Kind::kRange;
    }
    return param;
}

std::string ReadDriverService(hive_h* hive, const std::string& instancePath) {
    return ReadDriverServiceOf(hive, KeyAtPath(hive, instancePath));
}

std::string ReadDriverServiceOf(hive_h* hive, hive_node_h instance) {
    // An instance of 0, as from a path that isn't there, gives an empty service just as a missing
    // Ndi does.
    const hive_node_h ndi = instance != 0 ? hivex_node_get_child(hive, instance, "Ndi") : 0;
    std::string service;
    if (ndi != 0) {
        ReadStringValue(hive, ndi, "Service", &service);
    }
    return service;
}
