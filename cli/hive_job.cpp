#include "cli/hive_job.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "job/adapter_value.h"
#include "job/command_options.h"
#include "job/failed_log.h"
#include "platform/hive/changed_pages.h"
#include "platform/hive/driver_params.h"
#include "platform/hive/hive_file.h"
#include "platform/hive/hive_registry.h"
#include "platform/hive/utf.h"
#include "platform/posix/posix_log_file.h"

namespace {

class HeapMemory : public WorkingCopyMemory {
  public:
    void Release(char* copy) override { std::free(copy); }
};

int Refuse(std::FILE* messages, const std::string& path, const std::string& reason) {
    std::fprintf(messages, "adaptervalue: %s: %s\n", path.c_str(), reason.c_str());
    return kExitUnusable;
}

// Data as a reader of the line expects it: a string quoted, anything else as its bytes.
std::string ShowData(std::uint32_t type, const std::string& data) {
    if (IsStringType(type)) {
        const std::string text =
            Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        std::string shown = "\"";
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                shown += '\\';
                shown += c;
            } else if (byte < 0x20 || byte == 0x7F) {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                shown += escaped;
            } else {
                shown += c;
            }
        }
        return shown + "\"";
    }
    std::string shown = "hex(" + std::to_string(type) + "):";
    for (std::size_t i = 0; i < data.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : ",%02x",
                      static_cast<unsigned char>(data[i]));
        shown += hex;
    }
    return shown;
}

std::string StringOf(const ValueChange& change) {
    return Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(change.newData.data()),
                         change.newData.size());
}

// A value the adapter's driver does not list is still written, as the job says, but the user
// hears of it: the property page would show nothing it knows.
void WarnOfValuesTheDriverDoesNotList(hive_h* hive, const std::vector<ValueChange>& changes,
                                      const std::vector<DriverParam>& params, std::FILE* messages) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::string data = StringOf(changes[i]);
        if (params[i].Allows(data)) {
            continue;
        }
        std::string service = ReadDriverService(hive, changes[i].keyPath);
        std::fprintf(messages, "adaptervalue: warning: %s's driver %s for %s; writing %s anyway\n",
                     service.empty() ? "the adapter" : service.c_str(),
                     params[i].Describe().c_str(), changes[i].valueName.c_str(),
                     ShowData(changes[i].newType, changes[i].newData).c_str());
    }
}

void PrintChanges(const std::vector<ValueChange>& changes, const std::vector<DriverParam>& params,
                  std::FILE* out) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const ValueChange& change = changes[i];
        std::string allowed;
        if (params[i].kind != DriverParam::Kind::kNone) {
            allowed = " (the driver " + params[i].Describe() + ")";
        }
        std::fprintf(out, "%s: %s: %s -> %s%s\n", change.keyPath.c_str(), change.valueName.c_str(),
                     ShowData(change.oldType, change.oldData).c_str(),
                     ShowData(change.newType, change.newData).c_str(), allowed.c_str());
    }
}

void PrintReplay(const Replay& replay, std::FILE* out) {
    std::string from;
    for (std::size_t i = 0; i < replay.logs.size(); ++i) {
        const ReplayedLog& log = replay.logs[i];
        from += (i == 0                        ? ""
                 : i + 1 == replay.logs.size() ? " and "
                                               : ", ") +
                log.name + " (" + std::to_string(log.first) + "-" + std::to_string(log.last) + ")";
    }
    std::fprintf(out, "replayed %zu log %s, sequence numbers %u to %u, from %s\n", replay.entries,
                 replay.entries == 1 ? "entry" : "entries", replay.logs.front().first,
                 replay.lastSequence, from.c_str());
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

int RunOnHive(const CommandLine& command, std::FILE* messages, std::FILE* out) {
    HiveOpenOptions options;
    options.write = !command.dryRun;
    options.wait = !command.noWait;
    options.notices = messages;
    std::string reason;
    std::uint64_t changeTime = 0;
    if (!ChangeTime(&changeTime, &reason)) {
        return Refuse(messages, command.hivePath, reason);
    }
    const std::unique_ptr<HiveFile> file = HiveFile::Open(command.hivePath, options, &reason);
    if (!file) {
        return Refuse(messages, command.hivePath, reason);
    }
    if (command.verbose && file->replay() != nullptr) {
        PrintReplay(*file->replay(), out);
    }
    if (command.verbose) {
        for (const std::string& name : file->removedLeftovers()) {
            std::fprintf(out,
                         "removed %s, left beside the hive by an earlier run that was "
                         "stopped\n",
                         name.c_str());
        }
    }

    char* copy = static_cast<char*>(std::malloc(command.tail.size() + 1));
    if (copy == nullptr) {
        return Refuse(messages, command.hivePath, "out of memory");
    }
    std::memcpy(copy, command.tail.c_str(), command.tail.size() + 1);
    // The record printed on failure is formed from a scan of its own copy: the job's copy is
    // released by the job.
    std::string tail = command.tail;
    const JobOptions jobOptions = ScanCommandOptions(tail.data());

    // Saved in place, the changes are made from the record of them, not through hivex.
    HiveRegistry registry(file->hive(), !command.dryRun && !file->SavesInPlace());
    PosixLogFile logFile(messages);
    UnwrittenLogFile unwritten;
    HeapMemory memory;
    JobPlatform platform{registry, command.dryRun ? static_cast<LogFile&>(unwritten) : logFile,
                         memory};
    const JobOutcome outcome = UpdateAdapterValue(copy, platform);
    std::vector<DriverParam> params;
    for (const ValueChange& change : registry.Changes()) {
        params.push_back(ReadDriverParam(file->hive(), change.keyPath, change.valueName));
    }
    WarnOfValuesTheDriverDoesNotList(file->hive(), registry.Changes(), params, messages);

    if (!command.dryRun && registry.Modified()) {
        const bool saved = file->SavesInPlace()
                               ? file->SaveInPlace(registry.Changes(), changeTime, &reason)
                               : file->Save(&reason);
        if (!saved) {
            return Refuse(messages, command.hivePath, reason);
        }
    }
    if (command.dryRun || command.verbose) {
        PrintChanges(registry.Changes(), params, out);
    }
    if (std::fflush(out) != 0) {
        return Refuse(messages, command.hivePath, "can't print the changes");
    }

    if (outcome.writesIssued != 0 && outcome.writesFailed == 0) {
        return kExitDone;
    }
    char record[kRecordBufferSize];
    // Every way here recorded a message: no write at all, or a write that failed.
    FormatFailedRecord(outcome.lastFailure, jobOptions, record);
    std::fprintf(messages, "adaptervalue: %s\n", record);
    return kExitJobFailed;
}
