// adaptervalue's whole run on a hive file made of the input: no crash, no hang; the file is
// never changed unless the job wrote, and a hive it saved is whole: hivex opens it, it is
// clean with its checksum right, and the log it was saved under is cut back.
//
// Input: a control byte, then the hive. The control byte chooses the route (its value modulo
// 3): saved whole (no log); saved in place under a log of the new format; or made dirty, with
// a log whose one entry holds the hive's first page, so that the replay and the reconcile
// meet the hostile cells too. Its next bit asks for data too big for any old cell, which
// only hivex can store. The rest of it, when not 0, is the number of the save's write, size
// change or flush that fails (EIO): a run whose save failed must never end as done.
#include <hivex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli/hive_job.h"
#include "cli/report.h"
#include "platform/hive/format/base_block.h"
#include "tests/hive/log_fixture.h"

namespace {

using base_block::Get32;
using base_block::Put32;

enum class Route { kWhole, kInPlace, kDirty };

std::string Directory() {
    static const std::string directory = [] {
        char name[] = "/tmp/adaptervalue-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::abort();
        }
        static const std::string made = name;
        std::atexit([] { ::rmdir(made.c_str()); });
        return made;
    }();
    return directory;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned char* Bytes(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}

// A log's base block copy of the hive's: file type 6, both numbers at sequence.
// The hive made dirty at its secondary number + 1, and a log whose one entry, at that number,
// holds the hive's first page of bins.
void MakeDirty(std::string* hive, std::string* log) {
    unsigned char* block = Bytes(*hive);
    const std::uint32_t sequence = Get32(block, base_block::kSecondarySequence) + 1;
    Put32(block, base_block::kPrimarySequence, sequence);
    base_block::SetChecksum(block);
    const FixtureLogEntry entry{sequence,
                                Get32(block, base_block::kHiveBinsSize),
                                Get32(block, base_block::kFlags),
                                {{0, hive->substr(base_block::kSize, base_block::kSize)}}};
    *log = LogBytes(*hive, sequence, {entry});
}

bool SavedWhole(const std::string& path, const std::string& log, Route route) {
    const std::string saved = ReadAll(path);
    const auto* block = reinterpret_cast<const unsigned char*>(saved.data());
    if (saved.size() < base_block::kSize || !base_block::ChecksumIsRight(block) ||
        Get32(block, base_block::kPrimarySequence) !=
            Get32(block, base_block::kSecondarySequence)) {
        return false;
    }
    if (route != Route::kWhole && ReadAll(log).size() != base_block::kLogCopy) {
        return false;
    }
    hive_h* hive = hivex_open(path.c_str(), 0);
    if (hive == nullptr) {
        return false;
    }
    hivex_close(hive);
    return true;
}

// Every write, size change and flush of both ways of saving, counted; the one numbered
// failAt fails.
SaveIoLayer FailingIo(unsigned failAt, bool* failed) {
    return [failAt, failed](const SaveIo& local) {
        const auto fails = [failAt, failed, calls = std::make_shared<unsigned>(0)] {
            if (++*calls != failAt) {
                return false;
            }
            *failed = true;
            errno = EIO;
            return true;
        };
        SaveIo io = local;
        io.inPlace.write = [=](SaveFile file, const unsigned char* data, std::size_t size,
                               std::uint64_t at) {
            return !fails() && local.inPlace.write(file, data, size, at);
        };
        io.inPlace.truncate = [=](SaveFile file, std::uint64_t size) {
            return !fails() && local.inPlace.truncate(file, size);
        };
        io.inPlace.flush = [=](SaveFile file) { return !fails() && local.inPlace.flush(file); };
        io.inPlace.dataFlush = [=](SaveFile file) {
            return !fails() && local.inPlace.dataFlush(file);
        };
        io.commit = [=](hive_h* h, const char* name) {
            return fails() ? -1 : local.commit(h, name);
        };
        io.flushNewFile = [=] { return !fails() && local.flushNewFile(); };
        io.replaceHive = [=] { return !fails() && local.replaceHive(); };
        io.flushDirectory = [=] { return !fails() && local.flushDirectory(); };
        return io;
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static std::FILE* quiet = std::fopen("/dev/null", "w");
    const auto route = static_cast<Route>(data[0] % 3);
    const bool big = ((data[0] / 3) & 1) != 0;
    const unsigned failAt = data[0] / 6;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string path = Directory() + "/SYSTEM";
    const std::string logPath = path + ".LOG1";
    std::string log;
    const bool whole =
        input.size() >= 3 * base_block::kSize &&
        base_block::HasSignature(reinterpret_cast<const unsigned char*>(input.data()));
    if (route == Route::kInPlace && whole) {
        log = LogBytes(input, Get32(Bytes(input), base_block::kPrimarySequence), {});
    } else if (route == Route::kDirty && whole) {
        MakeDirty(&input, &log);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
    if (!log.empty()) {
        std::ofstream(logPath, std::ios::binary | std::ios::trunc) << log;
    }

    CommandLine command;
    command.hivePath = path;
    command.tail = big ? "/s:nicdrv /v:" + std::string(300, 'b') : "/s:nicdrv /v:0";
    HiveTarget target;
    target.path = target.shown = path;
    target.checkHibernation = false;
    bool failed = false;
    target.io = FailingIo(failAt, &failed);
    Report report(quiet, quiet, path, false, false);
    const int status = report.Finish(RunOnTarget(command, target, report));

    if (status == kExitDone &&
        (failed || !SavedWhole(path, logPath, log.empty() ? Route::kWhole : route))) {
        std::abort();
    }
    // A save that failed part way may leave the hive dirty under its log, as it says.
    if (status != kExitDone && !failed && ReadAll(path) != input) {
        std::abort();
    }
    ::unlink(path.c_str());
    ::unlink(logPath.c_str());
    return 0;
}
