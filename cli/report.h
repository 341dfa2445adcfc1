// What a run tells its user, in one place: as lines (changes, replays and notices on standard
// output, refusals, records and warnings on standard error, each "adaptervalue: ..."), or, with
// --json, as one JSON document on standard output that holds all of it as fields. Refusals and
// records go to standard error in both forms, so that a script's log shows them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/hive/files/hive_file.h"
#include "platform/hive/view/driver_params.h"
#include "platform/hive/view/hive_registry.h"
#include "platform/hive/view/inventory.h"

class Report {
  public:
    Report(std::FILE* out, std::FILE* messages, std::string hivePath, bool json, bool tell);

    // Exit status 2, returned: the reason on standard error at once, and in the document.
    int Refuse(const std::string& reason);
    int UsageError(const std::string& reason);
    // The job's record of a failure (exit status 1), and advice after it (on standard error).
    void Record(const std::string& record);
    void Advice(const std::string& advice);
    // After a command tail the job can't use: the pointer to --help, as a usage error has.
    void TryHelp();
    void Warn(const std::string& warning);

    // Shown with --dry-run or --verbose (tell), or always in the document.
    void Replayed(const Replay& replay);
    // A detail for a reader who asked (a file of a stopped run removed, a read error, why
    // nothing changed): shown with --dry-run or --verbose, and kept in the document.
    void Detail(const std::string& detail);
    void Changed(const ValueChange& change, const DriverParam& param);
    void PassedOver(const std::string& key, const std::string& service);
    void Saved(const SaveReport& report);
    // A listing's lines are wrapped to 80 columns.
    void Listing();
    // Each adapter as the walk reads it: a listing is printed as it goes, the document too.
    void Listed(const InventoryAdapter& adapter);
    // The walk's end: its control set, and the keys it passed over.
    void ListedWalk(const InventoryWalk& walk);

    // A line on standard error at once, as it happens (a wait, a record not written).
    void Progress(const std::string& line);
    // The path the lines and the document name, where a run moves on to another (a disk
    // image's hive).
    void Shown(const std::string& hivePath);

    // The status, with the document printed first; 2 when standard output can't be written.
    // Called once, at the end of the run.
    int Finish(int status);

  private:
    std::FILE* out_;
    std::FILE* messages_;
    std::string hivePath_;
    bool json_;
    bool tell_;
    bool listing_ = false;
    std::size_t adaptersPrinted_ = 0;  // in the document, ahead of its other fields
    nlohmann::json document_;
};

// Data as a reader of the line expects it: a string quoted, a DWORD or QWORD as its number,
// anything else as its bytes.
std::string ShowData(std::uint32_t type, const std::string& data);
const char* TypeName(std::uint32_t type);
// The same, but a DWORD or QWORD as its number.
std::string ShowTyped(std::uint32_t type, const std::string& data);
