#include "job/adapter_value.h"

#include <cstring>

#include "job/ascii_case.h"
#include "job/command_options.h"
#include "job/failed_log.h"

const char kMessageBadCommandLine[] = "bad commandline";
const char kMessageOptionRepeated[] = "the same option inputed";
const char kMessageNotFound[] = "search registory not found";
const char kMessageValueWrong[] = "inputed value wrong";
const char kMessageWriteFailed[] = "value write failed";

const char kClassRootPath[] = "System\\CurrentControlSet\\Control\\Class";

namespace {

// Registry data need not end in NUL (a string stored without it, a DWORD where text was
// expected): the text it holds ends at its first NUL or after the last byte the read returned.
bool DataEqualsText(const unsigned char* data, std::uint32_t size, const char* text) {
    if (size > kRegBufferSize) {
        return false;
    }
    std::uint32_t k = 0;
    for (; k < size && data[k] != '\0'; ++k, ++text) {
        if (*text == '\0' || AsciiLower(static_cast<char>(data[k])) != AsciiLower(*text)) {
            return false;
        }
    }
    return *text == '\0';
}

// The working copy goes back to the shell's allocator on every way out, after the last record.
class WorkingCopyRelease {
  public:
    WorkingCopyRelease(WorkingCopyMemory& memory, char* copy) : memory_(memory), copy_(copy) {}
    ~WorkingCopyRelease() { memory_.Release(copy_); }
    WorkingCopyRelease(const WorkingCopyRelease&) = delete;
    WorkingCopyRelease& operator=(const WorkingCopyRelease&) = delete;

  private:
    WorkingCopyMemory& memory_;
    char* copy_;
};

class AdapterValueJob {
  public:
    AdapterValueJob(JobPlatform& platform, const JobOptions& options)
        : registry_(platform.registry), logFile_(platform.logFile), options_(options) {}

    void Record(const char* message) {
        WriteFailedLog(message, options_, logFile_);
        outcome_.lastFailure = message;
    }

    // The class walk; false when the class root can't be opened.
    bool UpdateNetworkClasses() {
        RegKey classRoot;
        if (registry_.OpenKey(HkeyLocalMachine(), kClassRootPath, kKeyRead, &classRoot) != 0) {
            return false;
        }
        for (std::uint32_t i = 0;; ++i) {
            std::uint32_t size = kRegBufferSize;
            if (registry_.EnumKey(classRoot, i, name_, &size) != 0) {
                break;
            }
            RegKey classKey;
            if (registry_.OpenKey(classRoot, name_, kKeyRead, &classKey) != 0) {
                break;  // the remaining class keys are not visited
            }
            size = kRegBufferSize;
            if (registry_.QueryValue(classKey, "CLASS", &type_, data_, &size) == 0 &&
                DataEqualsText(data_, size, "Net")) {
                UpdateFirstMatchingInstance(classKey);
            }
            registry_.CloseKey(classKey);
        }
        registry_.CloseKey(classRoot);
        return true;
    }

    bool Done() const { return outcome_.writesIssued != 0; }
    JobOutcome Outcome() const { return outcome_; }

  private:
    // The instance walk of one network class: it ends at the first instance of the service.
    void UpdateFirstMatchingInstance(RegKey classKey) {
        for (std::uint32_t j = 0;; ++j) {
            std::uint32_t size = kRegBufferSize;
            if (registry_.EnumKey(classKey, j, name_, &size) != 0) {
                return;
            }
            // Opened for writing before its "Ndi" is looked at: without write access the walk
            // of this class ends at its first instance.
            RegKey instanceKey;
            if (registry_.OpenKey(classKey, name_, kKeyAllAccess, &instanceKey) != 0) {
                return;  // the remaining instances of this class are not visited
            }
            RegKey ndiKey;
            if (registry_.OpenKey(instanceKey, "Ndi", kKeyRead, &ndiKey) != 0) {
                registry_.CloseKey(instanceKey);
                continue;
            }
            size = kRegBufferSize;
            if (registry_.QueryValue(ndiKey, "Service", &type_, data_, &size) != 0 ||
                !DataEqualsText(data_, size, options_.service)) {
                registry_.CloseKey(ndiKey);
                registry_.CloseKey(instanceKey);
                continue;
            }
            UpdateValue(instanceKey);
            registry_.CloseKey(ndiKey);
            registry_.CloseKey(instanceKey);
            return;  // later instances of the same class are not examined
        }
    }

    // Only a value that is already there is replaced; its old type and data do not matter.
    void UpdateValue(RegKey instanceKey) {
        std::uint32_t size = kRegBufferSize;
        if (registry_.QueryValue(instanceKey, options_.valueName, &type_, data_, &size) != 0) {
            Record(kMessageValueWrong);
            return;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(options_.valueData);
        const auto count = static_cast<std::uint32_t>(std::strlen(options_.valueData) + 1);
        ++outcome_.writesIssued;
        if (registry_.SetValue(instanceKey, options_.valueName, kRegSz, bytes, count) != 0) {
            ++outcome_.writesFailed;
            Record(kMessageWriteFailed);
        }
    }

    Registry& registry_;
    LogFile& logFile_;
    const JobOptions& options_;
    JobOutcome outcome_;
    char name_[kRegBufferSize];
    unsigned char data_[kRegBufferSize];
    std::uint32_t type_ = 0;
};

}  // namespace

JobOutcome UpdateAdapterValue(char* workingCopy, JobPlatform& platform) {
    const WorkingCopyRelease release(platform.memory, workingCopy);

    const JobOptions options = ScanCommandOptions(workingCopy);
    AdapterValueJob job(platform, options);
    if (options.service == nullptr || options.valueData == nullptr) {
        job.Record(kMessageBadCommandLine);  // tested first: a missing option wins
        return job.Outcome();
    }
    if (options.optionRepeated) {
        job.Record(kMessageOptionRepeated);
        return job.Outcome();
    }
    if (!job.UpdateNetworkClasses()) {
        job.Record(kMessageNotFound);
        return job.Outcome();
    }
    if (!job.Done()) {
        job.Record(kMessageNotFound);
    }
    return job.Outcome();
}
