// A SYSTEM hive file as the command uses it: opened without blocking, locked against our own
// parallel runs, checked, recovered from its transaction logs when it is dirty, and handed to
// hivex (hive_file.cpp); then saved, in place under a log or whole (hive_save.cpp). Every name
// in the hive's directory is used relative to the directory opened once, and checked against
// the file opened and locked before anything is written through it.
#pragma once

#include <hivex.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hive/files/in_place_writer.h"
#include "platform/hive/format/base_block.h"
#include "platform/hive/format/log_replay.h"
#include "platform/hive/view/hive_registry.h"

struct HiveOpenOptions {
    bool write = true;  // false: a dry run, which writes nothing but checks what a run needs
    bool checkWritable = true;      // false: a listing, which never needs anything written
    bool wait = true;               // for another run that holds the hive
    bool checkHibernation = false;  // refuse a hive on a volume whose Windows is hibernated
    bool verbose = false;           // the errno behind a hive that hivex refuses, in its line
    // What the user is told while the hive is opened: a wait for another run, and a
    // filesystem without locks (a warning). Both may be empty.
    std::function<void(const std::string&)> notice;
    std::function<void(const std::string&)> warn;
};

// Every write and flush of a save, by role: the hive and the log of an in-place save; the new
// file, the rename over the hive and the directory of a whole-file save. HiveFile makes the one
// for its own files; a caller may put a layer over it (SaveIoLayer), to record or fail steps
// (tests) or to make each write on a disk image too.
struct SaveNames {
    std::string hive;     // the hive's name in its directory
    std::string log;      // in place: the log's
    std::string newFile;  // whole: the new file's, once it is made
};

struct SaveIo {
    const SaveNames* names = nullptr;  // for a layer that keeps the files elsewhere too
    InPlaceIo inPlace;
    // hivex writes the new file by the name given; 0, or -1 with errno.
    std::function<int(hive_h*, const char*)> commit;
    std::function<bool()> flushNewFile;    // fsync of the new file
    std::function<bool()> replaceHive;     // the new file renamed over the hive
    std::function<bool()> flushDirectory;  // fsync of the directory, making the rename durable
};

// Given the SaveIo of the files themselves, the one the save is to use.
using SaveIoLayer = std::function<SaveIo(const SaveIo& local)>;

// Which way a save went, for --verbose.
struct SaveReport {
    bool inPlace = false;
    std::string log;                  // in place: the log it was saved under
    bool patchedDirectly = false;     // in place: the data patched where it was, not through hivex
    std::size_t pages = 0;            // in place: the 4 KiB pages written
    std::size_t reconciledPages = 0;  // a recovered hive's pages written back first
};

// A hive and its logs held in memory, where they were read from elsewhere (a disk image's
// volume): each a descriptor of the file's bytes (a memfd, which the HiveFile uses through a
// duplicate of its own) and its name there. It is opened, checked and recovered as a hive file is,
// and saved only in place under its log, each write made in memory and, through the save's layer,
// where the files are.
struct HeldFile {
    std::string name;
    int fd = -1;
};
struct HeldHive {
    std::string shown;  // the hive as lines name it
    HeldFile hive;
    std::vector<HeldFile> logs;  // LOG1 before LOG2, those that are there
};

class HiveFile {
  public:
    // A whole-file save's new file is the hive's name, this, and mkostemp's six letters.
    static constexpr char kNewFileInfix[] = ".adaptervalue-";

    // Null, with one line saying why, when the hive can't be used; nothing is written then.
    static std::unique_ptr<HiveFile> Open(const std::string& path, const HiveOpenOptions& options,
                                          std::string* reason);
    static std::unique_ptr<HiveFile> OpenHeld(const HeldHive& held, const HiveOpenOptions& options,
                                              std::string* reason);
    ~HiveFile();
    HiveFile(const HiveFile&) = delete;
    HiveFile& operator=(const HiveFile&) = delete;

    hive_h* hive() const { return hive_; }
    // The replay that recovered a dirty hive; null for a clean one.
    const Replay* replay() const { return replay_.recovered ? &replay_ : nullptr; }
    // The files that killed runs of ours left beside the hive, removed by this one.
    const std::vector<std::string>& removedLeftovers() const { return removedLeftovers_; }

    // How a hive is saved is decided once, when it is opened: in place, under a transaction log
    // of the new format and of this very hive beside it, as Windows saves it; or whole, as a
    // new file renamed over it, where there is no such log.
    bool SavesInPlace() const { return !logName_.empty(); }

    // Saves the changes that the job recorded (fileTime is the time of the change: FileTimeNow
    // unless a test fixes it) the way decided at the open, and says which way it took. In
    // place, only the changed pages are written, each step flushed before the next (see
    // WriteUnderLog), a recovered hive first reconciled in place. Whole, the hive with the
    // changes goes into a new file beside the original, through the descriptor that made it,
    // with the original's owner, mode and extended attributes, flushed, renamed over the
    // original, and the directory flushed; if it fails before the rename, the original stays
    // untouched. False, with one line saying which step failed and in what state it left the
    // hive.
    bool Save(const std::vector<ValueChange>& changes, std::uint64_t fileTime, SaveReport* report,
              std::string* reason, const SaveIoLayer& layer = {});

  private:
    HiveFile() = default;
    std::string Prepare(const std::string& path, const HiveOpenOptions& options);
    // The hive open as fd_: its base block checked, its save decided, and hivex's handle.
    std::string CheckAndLoad(const HiveOpenOptions& options);
    std::string DecideHeldSave();
    std::string LockAndCheck(const HiveOpenOptions& options);
    // The save decided (ChooseSave, from the logs beside the hive) and checked: what it will
    // write can be written. Empty, or the line that refuses the run.
    std::string DecideSave(const HiveOpenOptions& options);
    std::string WhyNotSavedWhole() const;
    std::string OpenClean(const HiveOpenOptions& options, off_t fileSize);
    std::string OpenRecovered(const HiveOpenOptions& options, off_t fileSize);
    std::string OpenInHivex(const std::string& file, bool verbose);
    void RemoveLeftovers();
    // Empty while the hive's name still names the file this run opened and locked.
    std::string Replaced() const;
    bool MakeNewFile(std::string* reason);
    bool SaveInPlace(const std::vector<ValueChange>& changes, std::uint64_t fileTime,
                     SaveReport* report, std::string* reason, const InPlaceIo& io);
    bool SaveWhole(const std::vector<ValueChange>& changes, std::uint64_t fileTime,
                   std::string* reason, const SaveIo& io);
    // The SaveIo of this hive's own files.
    SaveIo LocalIo();

    std::string target_;      // the hive file itself, links resolved
    std::string directory_;   // its directory
    std::string name_;        // its name there
    int fd_ = -1;             // the hive, open and locked
    bool exclusive_ = false;  // the lock is ours alone
    int directoryFd_ = -1;
    unsigned char baseBlock_[base_block::kSize] = {};
    unsigned int mode_ = 0;
    unsigned int owner_ = 0;
    unsigned int group_ = 0;
    int newFd_ = -1;       // the new file beside the original, until it is renamed over it
    SaveNames saveNames_;  // the names a save's layer is told; the new file's is its own
    int memoryFd_ = -1;    // a recovered image held in memory
    int logFd_ = -1;       // the log that an in-place save writes (not opened in a dry run)
    std::string logName_;
    std::vector<HeldFile> heldLogs_;  // a held hive's logs; held_ says it is one
    bool held_ = false;
    hive_h* hive_ = nullptr;
    Replay replay_;
    std::vector<std::string> removedLeftovers_;
};
