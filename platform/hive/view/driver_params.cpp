/*
 * Reads how a network driver defines its settings, from the Ndi\Params keys of an adapter
 * instance, and judges values against that. ReadDriverParamOfInstance finds the key for one value
 * name, and ReadDriverParamOf turns it into a DriverParam. The kind becomes a list, a range or an
 * edit field only when the definition holds usable limits for it. Allows, DisplayOf and Describe
 * then go by that kind, so they rely on the limits having been checked while reading.
 */
#include "platform/hive/view/driver_params.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "job/ascii_case.h"
#include "platform/hive/format/utf.h"
#include "platform/hive/view/hive_registry.h"
#include "platform/hive/view/hivex_memory.h"

namespace {

// Characters, not bytes, as the property page counts them.
std::size_t Utf8Length(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Skips UTF-8 continuation bytes, whose top bits are 10, so a two-byte letter such as é
        // counts once.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The whole text must be a number: "12x" and values too large for long long fail. strtoll itself
// accepts leading spaces, a sign and, in base 16, a 0x prefix. number may be overwritten even on
// failure, so use it only after true.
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
            // Without usable limits there is nothing to hold a value against, so it passes.
            return true;
        case Kind::kList:
            return std::any_of(choices.begin(), choices.end(), [&](const auto& choice) {
                return EqualsIgnoringAsciiCase(choice.first, data);
            });
        case Kind::kRange: {
            long long number = 0;
            // Steps count from min, not from 0: with min 5, max 50 and step 10, 45 is allowed but
            // 10 and 50 are not. ReadDriverParamOf sets kRange only with a step above 0, so the
            // remainder is defined.
            return ParseNumber(data, base, &number) && number >= min && number <= max &&
                   (number - min) % step == 0;
        }
        case Kind::kEdit:
            // A limitText of 0 means no limit. The upper-case rule turns down the letters a to z
            // alone; digits and non-ASCII characters pass.
            return (limitText == 0 || Utf8Length(data) <= limitText) &&
                   (!upperCase || std::none_of(data.begin(), data.end(),
                                               [](char c) { return c >= 'a' && c <= 'z'; }));
    }
    return true;
}

// An empty result means either that this isn't a list or that no choice matches. Case is ignored
// as in Allows, so a value that a list allows finds its choice here.
std::string DriverParam::DisplayOf(const std::string& data) const {
    if (kind != Kind::kList) {
        return {};
    }
    for (const auto& [value, meaning] : choices) {
        if (EqualsIgnoringAsciiCase(value, data)) {
            return meaning;
        }
    }
    return {};
}

std::string DriverParam::Describe() const {
    if (kind == Kind::kRange) {
        const auto shown = [this](long long number) {
            if (base != 16) {
                return std::to_string(number);
            }
            char hex[24];
            // %llx takes unsigned numbers, so a negative one is printed as a minus sign and its
            // magnitude: -16 becomes -10 in hexadecimal.
            std::snprintf(hex, sizeof hex, number < 0 ? "-%llx" : "%llx",
                          static_cast<unsigned long long>(number < 0 ? -number : number));
            return std::string(hex);
        };
        return "allows " + shown(min) + " to " + shown(max) + " in steps of " + shown(step) +
               (base == 16 ? " (hexadecimal)" : "");
    }
    if (kind == Kind::kEdit) {
        std::string text = "takes ";
        text += limitText != 0 ? "up to " + std::to_string(limitText) + " characters" : "text";
        return upperCase ? text + ", in upper case" : text;
    }
    std::string text = "lists";
    // The separator turns into a comma after the first choice, giving text such as: lists 0 (Off),
    // 1 (On).
    const char* separator = " ";
    for (const auto& [value, meaning] : choices) {
        text += separator + value + " (" + meaning + ")";
        separator = ", ";
    }
    return text;
}

// A missing instance, Ndi, Params or value key is passed down as node 0, and the result is a
// DriverParam that isn't marked as defined.
DriverParam ReadDriverParamOfInstance(hive_h* hive, hive_node_h instance,
                                      const std::string& valueName) {
    const hive_node_h ndi = instance != 0 ? hivex_node_get_child(hive, instance, "Ndi") : 0;
    const hive_node_h params = ndi != 0 ? hivex_node_get_child(hive, ndi, "Params") : 0;
    return ReadDriverParamOf(
        hive, params != 0 ? hivex_node_get_child(hive, params, valueName.c_str()) : 0);
}

DriverParam ReadDriverParamOf(hive_h* hive, hive_node_h node) {
    DriverParam param;
    std::string type;
    if (node == 0 || !ReadStringValue(hive, node, "Type", &type)) {
        return param;
    }
    // Set as soon as there is a Type, whatever becomes of the limits, so a parameter can be
    // defined and still have no usable kind.
    param.defined = true;
    param.type = type;
    ReadStringValue(hive, node, "ParamDesc", &param.description);
    param.hasDefault = ReadStringValue(hive, node, "Default", &param.defaultValue);
    std::string flag;
    param.optional = ReadStringValue(hive, node, "Optional", &flag) && flag == "1";
    if (EqualsIgnoringAsciiCase(type, "edit")) {
        std::string limit;
        long long number = 0;
        // A limit that is missing, malformed, zero or negative is ignored instead of making the
        // definition fail.
        if (ReadStringValue(hive, node, "LimitText", &limit) && ParseNumber(limit, 10, &number) &&
            number > 0) {
            param.limitText = static_cast<std::size_t>(number);
        }
        // flag is reused from Optional. The test after && runs only when this read succeeded, so
        // the older text isn't mistaken for UpperCase.
        param.upperCase = ReadStringValue(hive, node, "UpperCase", &flag) && flag == "1";
        // An edit field with neither rule has nothing to check, so its kind is left unset.
        if (param.limitText != 0 || param.upperCase) {
            param.kind = DriverParam::Kind::kEdit;
        }
        return param;
    }
    if (EqualsIgnoringAsciiCase(type, "enum")) {
        const hive_node_h list = hivex_node_get_child(hive, node, "Enum");
        const Owned<hive_value_h> values(list != 0 ? hivex_node_values(hive, list) : nullptr);
        // Each choice read from its own value: asking hivex by name would pass over them all
        // for every one.
        for (const hive_value_h* value = values.get(); value && *value != 0; ++value) {
            const Owned<char> name(hivex_value_key(hive, *value));
            std::string description;
            // A choice that can't be read is left out and the others stay. If none remains, the
            // kind isn't set, since an empty list would turn down whatever it is asked about.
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
            // The pair compares its flag first, and false sorts before true: 10, auto, 2 become 2,
            // 10, auto. Names of equal rank, such as 1 and 01, keep the hive's order through the
            // stable sort.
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
    // A range needs an integer type and both ends; with one end missing the kind stays unset.
    if (!integer || !ReadStringValue(hive, node, "Min", &min) ||
        !ReadStringValue(hive, node, "Max", &max)) {
        return param;
    }
    std::string text;
    // Settled before the numbers are parsed because Min, Max and Step are written in this base: a
    // Max of 10 means 16 when Base is 16.
    if (ReadStringValue(hive, node, "Base", &text) && text == "16") {
        param.base = 16;
    }
    std::string step = "1";
    ReadStringValue(hive, node, "Step", &step);
    // These fields may be partly filled when a later check fails, so they mean something only
    // under kRange.
    if (ParseNumber(min, param.base, &param.min) && ParseNumber(max, param.base, &param.max) &&
        ParseNumber(step, param.base, &param.step) && param.step > 0 && param.min <= param.max) {
        param.kind = DriverParam::Kind::kRange;
    }
    return param;
}

// Empty when the instance, its Ndi key or the Service value is missing; the caller can't tell
// which.
std::string ReadDriverServiceOf(hive_h* hive, hive_node_h instance) {
    const hive_node_h ndi = instance != 0 ? hivex_node_get_child(hive, instance, "Ndi") : 0;
    std::string service;
    if (ndi != 0) {
        ReadStringValue(hive, ndi, "Service", &service);
    }
    return service;
}
