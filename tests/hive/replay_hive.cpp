// Writes the hive that replaying its transaction logs gives, for the tests to read back with an
// independent reader:  replay_hive HIVE OUT [LOG...]
// With --with-pages first, OUT.pages lists the pages the replay wrote; with --write-back, those
// pages of a hive replayed so are written back into HIVE itself, with the writes and flushes a
// run's reconcile makes and nothing else, for the benchmark's floor:
//   replay_hive --with-pages HIVE OUT [LOG...]
//   replay_hive --write-back HIVE OUT
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hive/files/file_io.h"
#include "platform/hive/files/in_place_writer.h"
#include "platform/hive/format/log_replay.h"

namespace {

// The whole file, in one read: the benchmark's floor must not pay for a slow reader.
std::vector<unsigned char> Read(const char* path) {
    std::vector<unsigned char> bytes;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    std::size_t got = 0;
    if (fd >= 0 && ::fstat(fd, &status) == 0) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        if (!ReadAllAt(fd, bytes.data(), bytes.size(), 0, &got)) {
            got = 0;
        }
        bytes.resize(got);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return bytes;
}

// The recovered pages written back into the hive, as HiveFile's reconcile writes them.
int WriteBack(const char* hivePath, const std::string& recoveredPath) {
    std::vector<std::uint32_t> pages;
    std::ifstream list(recoveredPath + ".pages");
    for (std::uint32_t page = 0; list >> page;) {
        pages.push_back(page);
    }
    const int recovered = ::open(recoveredPath.c_str(), O_RDONLY | O_CLOEXEC);
    const int hive = ::open(hivePath, O_RDWR | O_CLOEXEC);
    struct stat status {};
    if (recovered < 0 || hive < 0 || ::fstat(hive, &status) != 0) {
        std::fprintf(stderr, "replay_hive: can't write back into %s\n", hivePath);
        return 1;
    }
    const InPlaceResult result = ReconcileInPlace(static_cast<std::uint64_t>(status.st_size),
                                                  recovered, pages, InPlaceIo::Local(hive, -1));
    ::close(hive);
    ::close(recovered);
    return result.done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--write-back") {
        return WriteBack(argv[2], argv[3]);
    }
    const bool withPages = argc > 1 && std::string(argv[1]) == "--with-pages";
    if (withPages) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fputs("usage: replay_hive [--with-pages] HIVE OUT [LOG...]\n", stderr);
        return 2;
    }
    std::vector<unsigned char> image = Read(argv[1]);
    std::vector<TransactionLog> logs;
    for (int i = 3; i < argc; ++i) {
        logs.push_back(TransactionLog{argv[i], Read(argv[i])});
    }
    const Replay replay = ReplayLogs(&image, logs);
    if (!replay.recovered) {
        std::fprintf(stderr, "replay_hive: %s\n", replay.problem.c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    if (!withPages) {
        return out.good() ? 0 : 1;
    }
    std::ofstream pages(std::string(argv[2]) + ".pages", std::ios::trunc);
    for (const std::uint32_t page : replay.pages) {
        pages << page << "\n";
    }
    return out.good() && pages.good() ? 0 : 1;
}
