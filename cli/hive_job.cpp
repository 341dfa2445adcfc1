#include "cli/hive_job.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/report.h"
#include "job/adapter_value.h"
#include "job/ascii_case.h"
#include "job/command_options.h"
#include "job/failed_log.h"
#include "platform/hive/files/changed_pages.h"
#include "platform/hive/files/hive_file.h"
#include "platform/hive/format/utf.h"
#include "platform/hive/view/driver_params.h"
#include "platform/hive/view/hive_registry.h"
#include "platform/hive/view/hivex_memory.h"
#include "platform/hive/view/inventory.h"
#include "platform/posix/posix_log_file.h"

namespace {

class HeapMemory : public WorkingCopyMemory {
  public:
    void Release(char* copy) override { std::free(copy); }
};

// A value the adapter's driver does not list is still written, as the job says, but the user
// hears of it: the property page would show nothing it knows.
void WarnOfValuesTheDriverDoesNotList(hive_h* hive, const std::vector<ValueChange>& changes,
                                      const std::vector<DriverParam>& params, Report& report) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::string& data = changes[i].newText;
        if (params[i].Allows(data)) {
            continue;
        }
        const std::string service = ReadDriverServiceOf(hive, changes[i].node);
        report.Warn((service.empty() ? "the adapter" : service) + "'s driver " +
                    params[i].Describe() + " for " + changes[i].valueName + "; writing " +
                    ShowData(changes[i].newType, changes[i].newData) + " anyway");
    }
}

// The job writes REG_SZ whatever the value held, as the Windows program does; the user hears
// of a value whose type that changes.
void WarnOfTypesChanged(const std::vector<ValueChange>& changes, Report& report) {
    for (const ValueChange& change : changes) {
        if (change.oldType == change.newType) {
            continue;
        }
        const char* name = TypeName(change.oldType);
        report.Warn(change.valueName + " was " +
                    (name != nullptr ? name : "of type " + std::to_string(change.oldType)) + " " +
                    ShowTyped(change.oldType, change.oldData) + "; it is written as " +
                    TypeName(change.newType) + " " + ShowData(change.newType, change.newData));
    }
}

// The job changes the first instance of each class that its service serves: the later ones
// are named, for a user who meant one of them.
void TellPassedOver(hive_h* hive, const std::vector<ValueChange>& changes, const char* service,
                    Report& report) {
    for (const ValueChange& change : changes) {
        const std::size_t cut = change.keyPath.rfind('\\');
        const hive_node_h instance = change.node;
        const hive_node_h parent = hivex_node_parent(hive, instance);
        const Owned<hive_node_h> children(parent != 0 ? hivex_node_children(hive, parent)
                                                      : nullptr);
        bool after = false;
        for (const hive_node_h* child = children.get(); child && *child != 0; ++child) {
            if (*child == instance) {
                after = true;
                continue;
            }
            if (!after) {
                continue;
            }
            const std::string served = ReadDriverServiceOf(hive, *child);
            const Owned<char> name(served.empty() ? nullptr : hivex_node_name(hive, *child));
            if (name && EqualsIgnoringAsciiCase(served, service)) {
                report.PassedOver(change.keyPath.substr(0, cut + 1) + name.get(), served);
            }
        }
    }
}

// Why the job changed nothing in an instance of the service: each network class's first
// instance of it that lacks the value, or that no network class has one.
std::vector<std::string> WhyNotChanged(hive_h* hive, const std::string& controlSet,
                                       const JobOptions& options) {
    std::vector<std::string> lines;
    bool served = false;
    ReadInventory(hive, controlSet, options.service, [&](const InventoryAdapter& adapter) {
        served = true;
        if (!adapter.changedForService) {
            return;
        }
        const bool present =
            std::any_of(adapter.values.begin(), adapter.values.end(), [&](const auto& value) {
                return EqualsIgnoringAsciiCase(value.name, options.valueName);
            });
        if (!present) {
            lines.push_back(adapter.key + " of " + adapter.service + " has no value " +
                            options.valueName);
        }
    });
    if (!served) {
        lines.push_back(std::string("no instance of a network class is served by ") +
                        options.service);
    }
    return lines;
}

// Where the data of /v: stops being UTF-8, the one text the hive stores as the user typed it.
std::string WhyDataIsNotUtf8(const JobOptions& options) {
    if (options.valueData == nullptr) {
        return {};
    }
    const std::string data = options.valueData;
    const std::size_t bad = FirstInvalidUtf8(data);
    if (bad == std::string::npos) {
        return {};
    }
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(data[bad]));
    return std::string("the data of /v: must be UTF-8: the byte ") + byte + " at offset " +
           std::to_string(bad) + " is not";
}

// An upper-case prefix is ordinary text to the job; a user who typed one hears why.
bool LooksLikeAPrefixInTheWrongCase(const std::string& tail) {
    for (std::size_t at = 0; at <= tail.size();) {
        const std::size_t end = std::min(tail.find(' ', at), tail.size());
        const std::string word = tail.substr(at, end - at);
        if ((word.size() >= 3 && word[0] == '/' && word[2] == ':' &&
             (word[1] == 'S' || word[1] == 'N' || word[1] == 'V')) ||
            word == "/L") {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// The key's new last-write time is now; the crash tests fix it, so that every save of one
// change gives the same bytes. Anything but a plain number there is refused, never taken as 0.
bool ChangeTime(std::uint64_t* time, std::string* problem) {
    const char* fixed = std::getenv("ADAPTERVALUE_TEST_FILETIME");
    if (fixed == nullptr) {
        *time = FileTimeNow();
        return true;
    }
    const std::string text = fixed;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(fixed, &end, 10);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
        *end != '\0') {
        *problem = "ADAPTERVALUE_TEST_FILETIME is set to \"" + text +
                   "\", which is not a time in digits; unset it";
        return false;
    }
    *time = value;
    return true;
}

// A dry run writes nothing at all: the record it would write is the line it prints.
class UnwrittenLogFile : public LogFile {
  public:
    bool Open(const char*) override { return true; }
    void WriteAtStart(const char*, std::size_t) override {}
    void Close() override {}
};

}  // namespace

namespace {

// The hive opened, locked, checked and recovered, and the control set Select\Current names;
// empty, or why the hive can't be used.
std::string OpenHive(const CommandLine& command, const HiveTarget& target, bool write,
                     bool checkWritable, Report& report, std::unique_ptr<HiveFile>* file,
                     std::string* controlSet) {
    HiveOpenOptions options;
    options.write = write;
    options.checkWritable = checkWritable;
    options.wait = !command.noWait;
    options.verbose = command.verbose;
    options.checkHibernation = target.checkHibernation;
    options.notice = [&report](const std::string& line) { report.Progress(line); };
    options.warn = [&report](const std::string& line) { report.Warn(line); };
    std::string reason;
    *file = target.held != nullptr ? HiveFile::OpenHeld(*target.held, options, &reason)
                                   : HiveFile::Open(target.path, options, &reason);
    if (*file) {
        reason = WhyNoCurrentControlSet((*file)->hive(), controlSet);
    }
    return reason;
}

// --list: the inventory, read as a dry run reads the hive; the job does not run.
int List(const CommandLine& command, const HiveTarget& target, const JobOptions& jobOptions,
         Report& report) {
    report.Listing();
    if (jobOptions.valueName != kDefaultValueName || jobOptions.valueData != nullptr ||
        jobOptions.logFailures || jobOptions.optionRepeated) {
        return report.UsageError("--list takes no command tail but /s:SERVICE");
    }
    std::unique_ptr<HiveFile> file;
    std::string controlSet;
    // A listing writes nothing, not even on a read-only mount: write access is not asked for.
    const std::string refused = OpenHive(command, target, /*write=*/false,
                                         /*checkWritable=*/false, report, &file, &controlSet);
    if (!refused.empty()) {
        return report.Refuse(refused);
    }
    if (file->replay() != nullptr) {
        report.Replayed(*file->replay());
    }
    const InventoryWalk walk =
        ReadInventory(file->hive(), controlSet, jobOptions.service,
                      [&report](const InventoryAdapter& adapter) { report.Listed(adapter); });
    InventoryWalk shown = walk;
    if (jobOptions.service != nullptr) {
        shown.passedOver.clear();  // a listing of one service is about its adapters alone
    }
    report.ListedWalk(shown);
    if (!walk.problem.empty()) {
        return report.Refuse(walk.problem);
    }
    if (walk.adapters == 0) {
        report.Warn(jobOptions.service != nullptr
                        ? "no network adapter is served by " + std::string(jobOptions.service)
                        : "the hive holds no network adapter");
    }
    return kExitDone;
}

}  // namespace

namespace {

// The run's steps after the hive is open: the job on the hive, its changes recorded.
struct JobRun {
    std::unique_ptr<HiveRegistry> registry;
    JobOutcome outcome;
    std::vector<DriverParam> params;  // each change's driver definition
};

// Check: what can be refused before the hive is opened. Empty, or the status to end with.
std::optional<int> Check(const JobOptions& jobOptions, std::uint64_t* changeTime, Report& report) {
    const std::string notUtf8 = WhyDataIsNotUtf8(jobOptions);
    if (!notUtf8.empty()) {
        return report.UsageError(notUtf8);
    }
    std::string reason;
    if (!ChangeTime(changeTime, &reason)) {
        return report.Refuse(reason);
    }
    return std::nullopt;
}

// Run: the job on the hive; the registry only records the changes, the save makes them.
std::optional<JobRun> Run(const CommandLine& command, HiveFile& file, Report& report) {
    char* copy = static_cast<char*>(std::malloc(command.tail.size() + 1));
    if (copy == nullptr) {
        return std::nullopt;
    }
    std::memcpy(copy, command.tail.c_str(), command.tail.size() + 1);
    JobRun run;
    run.registry = std::make_unique<HiveRegistry>(file.hive(), false);
    PosixLogFile logFile([&report](const std::string& line) { report.Progress(line); });
    UnwrittenLogFile unwritten;
    HeapMemory memory;
    JobPlatform platform{*run.registry, command.dryRun ? static_cast<LogFile&>(unwritten) : logFile,
                         memory};
    run.outcome = UpdateAdapterValue(copy, platform);
    for (const std::string& problem : run.registry->Problems()) {
        report.Detail("read error: " + problem);
    }
    for (const ValueChange& change : run.registry->Changes()) {
        run.params.push_back(ReadDriverParamOfInstance(file.hive(), change.node, change.valueName));
    }
    return run;
}

// Warn: what was written that the user may not have meant.
void Warn(HiveFile& file, const JobRun& run, Report& report) {
    WarnOfValuesTheDriverDoesNotList(file.hive(), run.registry->Changes(), run.params, report);
    WarnOfTypesChanged(run.registry->Changes(), report);
}

// Report: the changes, the instances passed over, and the record of a failure; the status.
int Tell(const CommandLine& command, HiveFile& file, const std::string& controlSet,
         const JobOptions& jobOptions, const JobRun& run, Report& report) {
    const std::vector<ValueChange>& changes = run.registry->Changes();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        report.Changed(changes[i], run.params[i]);
    }
    const bool explained = command.dryRun || command.verbose || command.json;
    // Worked out only where it is shown: it reads every instance after the changed ones.
    if (jobOptions.service != nullptr && explained) {
        TellPassedOver(file.hive(), changes, jobOptions.service, report);
    }
    const JobOutcome& outcome = run.outcome;
    char record[kRecordBufferSize];
    if (outcome.lastFailure != nullptr) {
        FormatFailedRecord(outcome.lastFailure, jobOptions, record);
    }
    if (outcome.writesIssued != 0 && outcome.writesFailed == 0) {
        // Another class's instance failed while this one was written: failed.log holds that.
        if (outcome.lastFailure != nullptr) {
            std::string why;
            for (const std::string& line : WhyNotChanged(file.hive(), controlSet, jobOptions)) {
                why += (why.empty() ? " (" : "; ") + line;
            }
            report.Warn(record + (why.empty() ? "" : why + ")"));
        }
        return kExitDone;
    }
    // Every way here recorded a message: no write at all, or a write that failed.
    report.Record(record);
    if (LooksLikeAPrefixInTheWrongCase(command.tail)) {
        report.Advice("prefixes are lower case: /s:, /n:, /v:, /l");
    }
    if (jobOptions.service == nullptr || jobOptions.valueData == nullptr ||
        jobOptions.optionRepeated) {
        report.TryHelp();
    } else if (explained && outcome.writesIssued == 0) {
        for (const std::string& line : WhyNotChanged(file.hive(), controlSet, jobOptions)) {
            report.Detail(line);
        }
    }
    return kExitJobFailed;
}

}  // namespace

int RunOnHive(const CommandLine& command, std::FILE* messageFile, std::FILE* out) {
    HiveTarget target;
    target.path = target.shown = command.hivePath;
    Report report(out, messageFile, target.shown, command.json,
                  command.dryRun || command.verbose || command.list);
    return report.Finish(RunOnTarget(command, target, report));
}

int RunOnTarget(const CommandLine& command, const HiveTarget& target, Report& report) {
    // The tail is scanned once, as the job will scan it: for the checks before the hive is
    // opened, and for the record printed at the end.
    std::string scanned = command.tail;
    const JobOptions jobOptions = ScanCommandOptions(scanned.data());
    if (command.list) {
        return List(command, target, jobOptions, report);
    }
    std::uint64_t changeTime = 0;
    if (const std::optional<int> refused = Check(jobOptions, &changeTime, report)) {
        return *refused;
    }
    // Open: locked, checked, recovered.
    std::unique_ptr<HiveFile> file;
    std::string controlSet;
    std::string reason = OpenHive(command, target, !command.dryRun, /*checkWritable=*/true, report,
                                  &file, &controlSet);
    if (!reason.empty()) {
        return report.Refuse(reason);
    }
    if ((command.verbose || command.json) && file->replay() != nullptr) {
        report.Replayed(*file->replay());
    }
    for (const std::string& name : file->removedLeftovers()) {
        report.Detail("removed " + name +
                      ", left beside the hive by an earlier run that was stopped");
    }
    const std::optional<JobRun> run = Run(command, *file, report);
    if (!run) {
        return report.Refuse("out of memory");
    }
    Warn(*file, *run, report);
    // Save.
    if (!command.dryRun && run->registry->Modified()) {
        SaveReport saved;
        if (!file->Save(run->registry->Changes(), changeTime, &saved, &reason, target.io)) {
            return report.Refuse(reason);
        }
        report.Saved(saved);
    }
    return Tell(command, *file, controlSet, jobOptions, *run, report);
}
