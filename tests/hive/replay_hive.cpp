// Writes the hive that replaying its transaction logs gives, for the tests to read back with an
// independent reader:  replay_hive HIVE OUT [LOG...]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/hive/format/log_replay.h"

namespace {

std::vector<unsigned char> Read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: replay_hive HIVE OUT [LOG...]\n", stderr);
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
    return out.good() ? 0 : 1;
}
