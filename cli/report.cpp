/*
 * Turns the events of a run into text lines and, in step with them, into one JSON document. Most
 * methods add their fields to document_ and print a line as well, to out_ or messages_, depending
 * on json_ and tell_. Text passes through Visible before it is printed, while the document keeps
 * the strings as they came. Listed adapters are the exception: in JSON they are printed one by one
 * as they arrive, not held in document_. Finish must therefore be the last call, since it closes
 * that array and prints the rest of the document.
 */
#include "cli/report.h"

#include <algorithm>
#include <iterator>

#include "platform/hive/format/base_block.h"
#include "platform/hive/format/utf.h"

namespace {

using nlohmann::json;

std::string Hex(const std::string& data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : data) {
        // Without the cast a byte of 0x80 or more could be a negative char and index before the
        // digits. The byte 0xa7 gives "a7".
        const auto byte = static_cast<unsigned char>(c);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// The size must fit the type as well: a REG_DWORD of three bytes is no number here and is shown as
// hex, which also keeps Number from reading past the data.
bool IsNumber(std::uint32_t type, const std::string& data) {
    return (type == hive_t_REG_DWORD && data.size() == 4) ||
           (type == hive_t_REG_QWORD && data.size() == 8);
}

// A DWORD or QWORD, as IsNumber found it.
std::uint64_t Number(const std::string& data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // The size alone picks the width, so a caller has to ask IsNumber first; anything not 8 bytes
    // long is read as 4.
    return data.size() == 8 ? base_block::Get64(bytes, 0) : base_block::Get32(bytes, 0);
}

std::string Text(const std::string& data) {
    return Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// A value's data in the document: its type by name and number; strings as UTF-8 text, other
// data as hex, numbers also as numbers.
json DataField(std::uint32_t type, const std::string& data) {
    json field = {{"type", TypeName(type) != nullptr ? json(TypeName(type)) : json(nullptr)},
                  {"typeNumber", type}};
    if (IsStringType(type)) {
        field["text"] = Text(data);
    } else {
        field["hex"] = Hex(data);
        if (IsNumber(type, data)) {
            field["number"] = Number(data);
        }
    }
    return field;
}

// text is the data in the form Comparable gives, or empty for a property that is not present, in
// which case "allowed" and "displayValue" speak of the empty text. The result is null where the
// driver defines nothing, and the kind decides which further fields there are.
json DriverField(const DriverParam& param, const std::string& text) {
    if (!param.defined) {
        return nullptr;
    }
    json field = {{"description", param.description},
                  {"type", param.type},
                  {"default", param.hasDefault ? json(param.defaultValue) : json(nullptr)},
                  {"allowed", param.Allows(text)},
                  {"optional", param.optional}};
    if (param.kind == DriverParam::Kind::kList) {
        field["choices"] = json::array();
        for (const auto& [value, meaning] : param.choices) {
            field["choices"].push_back({{"value", value}, {"description", meaning}});
        }
        const std::string display = param.DisplayOf(text);
        field["displayValue"] = display.empty() ? json(nullptr) : json(display);
        const std::string defaultDisplay =
            param.hasDefault ? param.DisplayOf(param.defaultValue) : std::string();
        field["defaultDisplayValue"] =
            defaultDisplay.empty() ? json(nullptr) : json(defaultDisplay);
    } else if (param.kind == DriverParam::Kind::kRange) {
        field["min"] = param.min;
        field["max"] = param.max;
        field["step"] = param.step;  // 1 where the driver gives no Step
        field["base"] = param.base;
    } else if (param.kind == DriverParam::Kind::kEdit) {
        // A limit of 0 becomes null, so that a reader of the document doesn't take it for a limit
        // of no characters.
        field["limitText"] = param.limitText != 0 ? json(param.limitText) : json(nullptr);
        field["upperCase"] = param.upperCase;
    }
    return field;
}

// The data as the driver's definition compares it: a string's text, a number's digits.
std::string Comparable(std::uint32_t type, const std::string& data) {
    // A REG_DWORD holding 10 becomes "10", the form in which Allows and DisplayOf are asked. A
    // number type with the wrong size falls through to its hex digits.
    if (IsStringType(type)) {
        return Text(data);
    }
    return IsNumber(type, data) ? std::to_string(Number(data)) : Hex(data);
}

// A REG_MULTI_SZ's strings, each quoted.
std::string ShowStrings(const std::string& data) {
    std::string shown;
    // Walks the data in two-byte units. For 61 00 00 00 62 00 00 00 00 00 the first string spans 0
    // to 2, the second 4 to 6, and at 8 the empty string ends the loop, giving "a", "b". A last
    // string without a terminator ends with the data, and an odd byte at the end is left out.
    for (std::size_t at = 0; at + 1 < data.size();) {
        std::size_t end = at;
        while (end + 1 < data.size() && (data[end] != 0 || data[end + 1] != 0)) {
            end += 2;
        }
        if (end == at) {
            break;  // the empty string that ends the list
        }
        shown += (shown.empty() ? "" : ", ") + ShowData(hive_t_REG_SZ, data.substr(at, end - at));
        at = end + 2;
    }
    return shown.empty() ? "(no strings)" : shown;
}

// Words run on to the next line, indented, where a line would pass 79 columns.
std::string Wrapped(const std::string& text, std::size_t indent) {
    std::string out(indent, ' ');
    std::size_t column = indent;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(at, end - at);
        // column > indent means that the line already has a word, so the first word is placed
        // however long it is. At column 70 a word of 8 still fits (70 + 1 + 8 = 79), while one of
        // 9 starts a new line, two columns deeper than the first. Widths are counted in bytes.
        if (column > indent && column + 1 + word.size() > 79) {
            out += "\n" + std::string(indent + 2, ' ');
            column = indent + 2;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        at = end + 1;
    }
    return out + "\n";
}

json AdapterDocument(const InventoryAdapter& adapter) {
    json values = json::array();
    for (const InventoryValue& value : adapter.values) {
        values.push_back(
            {{"name", value.name},
             {"data", DataField(value.type, value.data)},
             {"driver", DriverField(value.param, Comparable(value.type, value.data))}});
    }
    // These properties have no data in the instance, so they carry only a name and the driver's
    // definition, tested against the empty text.
    json notPresent = json::array();
    for (const InventoryValue& value : adapter.notPresent) {
        notPresent.push_back({{"name", value.name}, {"driver", DriverField(value.param, "")}});
    }
    // Where a has flag exists, null means absent and an empty string stays an empty string. For
    // netCfgInstanceId and problem there is no such flag, so empty itself becomes null.
    return {{"key", adapter.key},
            {"connectionName",
             adapter.hasConnectionName ? json(adapter.connectionName) : json(nullptr)},
            {"netCfgInstanceId",
             adapter.netCfgInstanceId.empty() ? json(nullptr) : json(adapter.netCfgInstanceId)},
            {"notPresent", notPresent},
            {"driverDesc", adapter.driverDesc},
            {"service", adapter.hasService ? json(adapter.service) : json(nullptr)},
            {"changedForService", adapter.changedForService},
            {"firstOfService", adapter.hasService ? json(adapter.firstOfService) : json(nullptr)},
            {"problem", adapter.problem.empty() ? json(nullptr) : json(adapter.problem)},
            {"values", values}};
}

// Text in pieces of at most columns characters, the first of first, cut at blanks where a
// piece has one and inside a word where not: data is wrapped, never cut short.
std::vector<std::string> Pieces(const std::string& text, std::size_t first, std::size_t columns) {
    // True inside a UTF-8 character, whose continuation bytes have the form 10xxxxxx. Stepping
    // over them makes count a number of characters and keeps a cut from splitting one.
    const auto continues = [&text](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    std::vector<std::string> pieces;
    std::size_t room = first;
    for (std::size_t at = 0;;) {
        std::size_t end = at;
        for (std::size_t count = 0; end < text.size() && count < room; ++count) {
            do {
                ++end;
            } while (continues(end));
        }
        if (end >= text.size()) {
            pieces.push_back(text.substr(at));
            return pieces;
        }
        // The search includes end itself, so a blank right after a full piece counts: with room
        // for 5, "abcde fgh" is cut into "abcde" and "fgh", and the blank is dropped. blank > at
        // rules out blanks before this piece and an empty piece, so at moves forward each time.
        const std::size_t blank = text.rfind(' ', end);
        if (blank != std::string::npos && blank > at) {
            pieces.push_back(text.substr(at, blank - at));
            at = blank + 1;
        } else {
            pieces.push_back(text.substr(at, end - at));
            at = end;
        }
        room = columns;
    }
}

// The driver's definition as the property page knows it: its description, type and default.
std::string Defined(const std::string& valueName, const DriverParam& param) {
    // A property without a description goes by its value name, so the definition never starts with
    // an empty label.
    std::string shown = Visible(param.description.empty() ? valueName : param.description) + " (" +
                        Visible(param.type);
    if (param.hasDefault) {
        const std::string display = param.DisplayOf(param.defaultValue);
        // An empty default is shown as "" to keep it apart from no default at all. A default of 0
        // that the driver displays as Off reads ", default 0 = Off".
        shown += ", default " +
                 (param.defaultValue.empty() ? std::string("\"\"") : Visible(param.defaultValue)) +
                 (display.empty() ? std::string() : " = " + Visible(display));
    }
    shown += param.optional ? ", optional)" : ")";
    if (param.kind != DriverParam::Kind::kNone) {
        shown += ": " + Visible(param.Describe());
    }
    return shown;
}

// One value's line, its name padded to width, its data wrapped where the line would pass 79
// columns; and the driver's definition under it, wrapped.
std::string ValueText(const InventoryValue& value, std::size_t width) {
    const char* type = TypeName(value.type);
    // Strings of a REG_MULTI_SZ are shown separately, since ShowTyped would give the whole list,
    // its inner terminators included, as one quoted string.
    std::string shown = value.type == hive_t_REG_MULTI_SZ ? ShowStrings(value.data)
                                                          : ShowTyped(value.type, value.data);
    const DriverParam& param = value.param;
    const std::string display = param.DisplayOf(Comparable(value.type, value.data));
    if (!display.empty()) {
        shown += " (" + Visible(display) + ")";
    }
    std::string name = Visible(value.name);
    // The larger of the two sizes is taken because resize with width alone would cut off a longer
    // name.
    name.resize(std::max(width, name.size()), ' ');
    std::string typeName = type != nullptr ? type : "type " + std::to_string(value.type);
    typeName.resize(std::max<std::size_t>(typeName.size(), 12), ' ');
    // Adds up the indent of 4, the name, the type name (at least 12) and two gaps of 2. A name
    // padded to 10 gives 30, which leaves 49 columns for the data. From 63 on the data still gets
    // 16 columns, and the line may then pass 79. Later pieces stand on lines of their own with an
    // indent of 6, hence 79 - 6.
    const std::size_t used = 4 + name.size() + 2 + typeName.size() + 2;
    const std::size_t room = used < 63 ? 79 - used : 16;
    const std::vector<std::string> pieces = Pieces(shown, room, 79 - 6);
    std::string text = "    " + name + "  " + typeName + "  " + pieces.front() + "\n";
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        text += "      " + pieces[i] + "\n";
    }
    // Without a definition there is nothing to print under the value or to test its data against.
    if (!param.defined) {
        return text;
    }
    std::string defined = Defined(value.name, param);
    if (!param.Allows(Comparable(value.type, value.data))) {
        defined += "; the data now is not allowed";
    }
    return text + Wrapped(defined, 6);
}

// A property the driver defines that the instance lacks, as the property page lists it.
std::string NotPresentText(const InventoryValue& value, std::size_t width) {
    std::string name = Visible(value.name);
    name.resize(std::max(width, name.size()), ' ');
    return "    " + name + "  (not present)\n" + Wrapped(Defined(value.name, value.param), 6);
}

// One adapter's block: its key, description, what /s: does with it, and its values.
std::string AdapterText(const InventoryAdapter& adapter) {
    std::string text = Visible(adapter.key) + "\n";
    const std::string description =
        adapter.driverDesc.empty() ? "(no DriverDesc)" : Visible(adapter.driverDesc);
    text += Wrapped(adapter.hasConnectionName
                        ? "\"" + Visible(adapter.connectionName) + "\": " + description
                        : description,
                    2);
    const std::string service = Visible(adapter.service);
    if (!adapter.hasService) {
        // The three cases follow how /s: picks instances: no service means it can't match,
        // changedForService means this one is changed, and otherwise the line names the instance
        // that is changed in its place.
        text += "  no Ndi\\Service: no /s: changes it\n";
    } else if (adapter.changedForService) {
        text += Wrapped("service " + service + ": /s:" + service + " changes this instance", 2);
    } else {
        text += Wrapped("service " + service + ": passed over; /s:" + service + " changes " +
                            Visible(adapter.firstOfService),
                        2);
    }
    if (!adapter.problem.empty()) {
        text += Wrapped("can't be read in full: " + Visible(adapter.problem), 2);
    }
    std::size_t width = 0;
    for (const auto* values : {&adapter.values, &adapter.notPresent}) {
        for (const InventoryValue& value : *values) {
            // Both lists are measured together so that their columns line up. The cap of 26 keeps
            // one long name from pushing every other value's data to the right; a longer name just
            // sticks out of its column.
            width = std::max(width, std::min<std::size_t>(Visible(value.name).size(), 26));
        }
    }
    for (const InventoryValue& value : adapter.values) {
        text += ValueText(value, width);
    }
    for (const InventoryValue& value : adapter.notPresent) {
        text += NotPresentText(value, width);
    }
    return text;
}

}  // namespace

const char* TypeName(std::uint32_t type) {
    // The registry type number is the index, so the order of the names must not change. A number
    // past REG_QWORD (11) gives null, which callers have to handle.
    static const char* const kNames[] = {"REG_NONE",
                                         "REG_SZ",
                                         "REG_EXPAND_SZ",
                                         "REG_BINARY",
                                         "REG_DWORD",
                                         "REG_DWORD_BIG_ENDIAN",
                                         "REG_LINK",
                                         "REG_MULTI_SZ",
                                         "REG_RESOURCE_LIST",
                                         "REG_FULL_RESOURCE_DESCRIPTOR",
                                         "REG_RESOURCE_REQUIREMENTS_LIST",
                                         "REG_QWORD"};
    return type < std::size(kNames) ? kNames[type] : nullptr;
}

std::string ShowData(std::uint32_t type, const std::string& data) {
    if (IsStringType(type)) {
        std::string quoted;
        for (const char c : Text(data)) {
            // Quotes and backslashes inside the data are escaped so that the closing quote is
            // unambiguous: a"b is shown as "a\"b".
            if (c == '"' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
        return "\"" + Visible(quoted) + "\"";
    }
    std::string shown = "hex(" + std::to_string(type) + "):";
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Four chars hold exactly the longest piece: a comma, two digits and the terminating null.
        // The bytes 01 ff of type 3 come out as hex(3):01,ff, and empty data as hex(3): alone.
        char hex[4];
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : ",%02x",
                      static_cast<unsigned char>(data[i]));
        shown += hex;
    }
    return shown;
}

// A REG_DWORD of 10 reads 10 here, but hex(4):0a,00,00,00 from ShowData. Listings use this form,
// and the lines of changes use the other.
std::string ShowTyped(std::uint32_t type, const std::string& data) {
    return IsNumber(type, data) ? std::to_string(Number(data)) : ShowData(type, data);
}

Report::Report(std::FILE* out, std::FILE* messages, std::string hivePath, bool json, bool tell)
    : out_(out), messages_(messages), hivePath_(std::move(hivePath)), json_(json), tell_(tell) {
    // These fields exist from the start, so a reader finds them in every document and Warn and
    // Progress can append without a check. json::array still means the library's type although a
    // parameter is called json, as a name before :: is looked up among types and namespaces only.
    document_ = {{"hive", hivePath_},
                 {"warnings", json::array()},
                 {"notices", json::array()},
                 {"error", nullptr}};
}

// The line goes to messages_ in JSON mode too. Nothing ends here: the caller has to pass the
// returned status on to Finish, or the document with its error is not printed. A later refusal
// replaces the error of an earlier one.
int Report::Refuse(const std::string& reason) {
    std::fprintf(messages_, "adaptervalue: %s: %s\n", Visible(hivePath_).c_str(),
                 Visible(reason).c_str());
    document_["error"] = reason;
    return 2;
}

int Report::UsageError(const std::string& reason) {
    std::fprintf(messages_, "adaptervalue: %s\n", Visible(reason).c_str());
    document_["error"] = reason;
    return 2;
}

void Report::Record(const std::string& record) {
    std::fprintf(messages_, "adaptervalue: %s\n", Visible(record).c_str());
    // A single field, not a list: a second record would replace the first in the document, though
    // both lines are printed.
    document_["record"] = record;
}

void Report::Progress(const std::string& line) {
    std::fprintf(messages_, "adaptervalue: %s\n", Visible(line).c_str());
    // Flushed at once, so that the line is seen while the work goes on even where messages_ is
    // buffered, such as when it goes to a file.
    std::fflush(messages_);
    document_["notices"].push_back(line);
}

void Report::Advice(const std::string& advice) {
    std::fprintf(messages_, "adaptervalue: %s\n", Visible(advice).c_str());
    document_["notices"].push_back(advice);
}

void Report::Shown(const std::string& hivePath) {
    hivePath_ = hivePath;
    document_["hive"] = hivePath_;
}

void Report::TryHelp() {
    std::fprintf(messages_, "Try 'adaptervalue --help'.\n");
}

// A warning goes to one place only, the document or messages_, unlike a refusal or a notice from
// Progress, which goes to both.
void Report::Warn(const std::string& warning) {
    if (json_) {
        document_["warnings"].push_back(warning);
    } else {
        std::fprintf(messages_, "adaptervalue: warning: %s\n", Visible(warning).c_str());
    }
}

// replay.logs must not be empty, as its front gives the first sequence number. Each log is named
// with its range, and the last is joined with "and": three logs read "A (1-2), B (3-5) and C
// (6-6)", while a single one has no joiner.
void Report::Replayed(const Replay& replay) {
    json logs = json::array();
    std::string from;
    for (std::size_t i = 0; i < replay.logs.size(); ++i) {
        const ReplayedLog& log = replay.logs[i];
        logs.push_back({{"name", log.name}, {"first", log.first}, {"last", log.last}});
        from += (i == 0                        ? ""
                 : i + 1 == replay.logs.size() ? " and "
                                               : ", ") +
                log.name + " (" + std::to_string(log.first) + "-" + std::to_string(log.last) + ")";
    }
    document_["replay"] = {{"entries", replay.entries},
                           {"firstSequence", replay.logs.front().first},
                           {"lastSequence", replay.lastSequence},
                           {"logs", logs}};
    if (tell_ && !json_) {
        const std::string line = "replayed " + std::to_string(replay.entries) + " log " +
                                 (replay.entries == 1 ? "entry" : "entries") +
                                 ", sequence numbers " + std::to_string(replay.logs.front().first) +
                                 " to " + std::to_string(replay.lastSequence) + ", from " + from;
        // A listing is read in a terminal; the line of a change run is read by scripts.
        std::fputs(listing_ ? Wrapped(Visible(line), 0).c_str() : (Visible(line) + "\n").c_str(),
                   out_);
    }
}

void Report::Detail(const std::string& detail) {
    document_["notices"].push_back(detail);
    if (tell_ && !json_) {
        std::fprintf(out_, "%s\n", Visible(detail).c_str());
    }
}

void Report::Changed(const ValueChange& change, const DriverParam& param) {
    // A parameter of kind kNone has nothing to describe, so the document gets null and the line
    // has no parenthesis.
    const bool described = param.kind != DriverParam::Kind::kNone;
    // The array is created at the first change, so a run that changes nothing has no "changes"
    // field at all; "passedOver" is handled in the same way.
    if (!document_.contains("changes")) {
        document_["changes"] = json::array();
    }
    document_["changes"].push_back(
        {{"key", change.keyPath},
         {"value", change.valueName},
         {"old", DataField(change.oldType, change.oldData)},
         {"new", DataField(change.newType, change.newData)},
         {"driver", described ? json("the driver " + param.Describe()) : json(nullptr)}});
    if (tell_ && !json_) {
        std::fprintf(out_, "%s: %s: %s -> %s%s\n", Visible(change.keyPath).c_str(),
                     Visible(change.valueName).c_str(),
                     ShowData(change.oldType, change.oldData).c_str(),
                     ShowData(change.newType, change.newData).c_str(),
                     described ? (" (the driver " + Visible(param.Describe()) + ")").c_str() : "");
    }
}

void Report::PassedOver(const std::string& key, const std::string& service) {
    if (!document_.contains("passedOver")) {
        document_["passedOver"] = json::array();
    }
    document_["passedOver"].push_back({{"key", key}, {"service", service}});
    if (tell_ && !json_) {
        std::fprintf(out_,
                     "not changed: %s is also served by %s (only the first instance of each "
                     "class is changed)\n",
                     Visible(key).c_str(), Visible(service).c_str());
    }
}

void Report::Saved(const SaveReport& report) {
    // "log" is null for a hive saved whole, whatever report.log holds, because only a save in
    // place is made under a log.
    document_["saved"] = {{"inPlace", report.inPlace},
                          {"log", report.inPlace ? json(report.log) : json(nullptr)},
                          {"patchedDirectly", report.patchedDirectly},
                          {"pages", report.pages},
                          {"reconciledPages", report.reconciledPages}};
    if (!tell_ || json_) {
        return;
    }
    // Printed ahead of the save's own line and for both ways of saving, since the return for a
    // whole save comes after it.
    if (report.reconciledPages != 0) {
        std::fprintf(out_,
                     "reconciled the hive with its transaction logs first: %zu recovered %s "
                     "written back\n",
                     report.reconciledPages, report.reconciledPages == 1 ? "page" : "pages");
    }
    if (!report.inPlace) {
        std::fprintf(out_, "saved whole: a new file, renamed over the hive\n");
        return;
    }
    std::fprintf(out_, "saved in place under %s: %s, %zu %s written\n", Visible(report.log).c_str(),
                 report.patchedDirectly ? "patched where the data was" : "changed through hivex",
                 report.pages, report.pages == 1 ? "page" : "pages");
}

// Has to be called before Replayed to have an effect: it only makes that line wrap at 79 columns.
void Report::Listing() {
    listing_ = true;
}

void Report::Listed(const InventoryAdapter& adapter) {
    if (!json_) {
        std::fputs((AdapterText(adapter) + "\n").c_str(), out_);
        return;
    }
    // "adapters" comes first among the document's fields, which are in name order, so that it
    // can be printed before the rest is known; each adapter is indented as the whole document
    // would indent it.
    std::fputs(adaptersPrinted_ == 0 ? "{\n  \"adapters\": [\n" : ",\n", out_);
    // The replace handler puts a replacement character where a string is not valid UTF-8; by
    // default dump would throw, here in the middle of output already begun.
    const std::string dumped =
        AdapterDocument(adapter).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // The first line gets its indent here and the others after each newline. A newline inside a
    // string is dumped as \n, so only the layout's own line breaks are matched and no data is
    // altered.
    std::string indented = "    ";
    indented.reserve(dumped.size() + dumped.size() / 8);
    for (const char c : dumped) {
        indented += c;
        if (c == '\n') {
            indented += "    ";
        }
    }
    std::fputs(indented.c_str(), out_);
    ++adaptersPrinted_;
}

void Report::ListedWalk(const InventoryWalk& walk) {
    document_["controlSet"] = walk.controlSet;
    document_["notInstances"] = walk.passedOver;
    if (json_) {
        // Stands for a listing that found no adapters, which then still has an empty array. Finish
        // removes it when adapters were printed, as the field would otherwise appear twice.
        document_["adapters"] = json::array();
    } else if (!walk.passedOver.empty()) {
        std::string keys;
        for (const std::string& key : walk.passedOver) {
            // Keeps the last component of the key's path. Without a backslash rfind gives npos,
            // and npos + 1 wraps to 0, so the whole key is kept.
            keys += (keys.empty() ? "" : ", ") + Visible(key.substr(key.rfind('\\') + 1));
        }
        std::fputs(Wrapped("passed over, not adapter instances: " + keys, 0).c_str(), out_);
    }
}

// Prints the document in JSON mode and then settles the exit status. "exit" is set just before the
// dump, so there is always at least one field to follow the comma after a printed array.
int Report::Finish(int status) {
    if (json_) {
        document_["exit"] = status;
        if (adaptersPrinted_ != 0) {
            document_.erase("adapters");
        }
        const std::string dumped =
            document_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        if (adaptersPrinted_ != 0) {
            // The rest of the document after the adapters printed already: its "{\n" dropped.
            std::fprintf(out_, "\n  ],\n%s\n", dumped.c_str() + 2);
        } else {
            std::fprintf(out_, "%s\n", dumped.c_str());
        }
    }
    // Output may sit in the buffer until now, so a full disk can first show at this flush; ferror
    // also catches a write that failed earlier. Either one replaces the status with 2, even that
    // of a run that went well, because its output is incomplete.
    if (std::fflush(out_) != 0 || std::ferror(out_) != 0) {
        std::fprintf(messages_, "adaptervalue: can't write standard output\n");
        return 2;
    }
    return status;
}
