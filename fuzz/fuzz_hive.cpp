// adaptervalue's whole run on a hive file made of the input: no crash, no hang, and the file
// is never changed unless the job wrote. Every other input gets a log of the new format beside
// it, so that the in-place save meets the hostile cells as often as the whole-file one.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/hive_job.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* quiet = std::fopen("/dev/null", "w");
    const std::string path = Directory() + "/SYSTEM";
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
    const std::string log = path + ".LOG1";
    const bool inPlace = size >= 512 && (data[size - 1] & 1) != 0;
    if (inPlace) {
        std::string block = input.substr(0, 512);
        block.replace(28, 4, std::string("\x06\0\0\0", 4));  // a log's copy: file type 6
        std::ofstream(log, std::ios::binary | std::ios::trunc) << block;
    }

    CommandLine command;
    command.hivePath = path;
    command.tail = "/s:nicdrv /v:0";
    const int status = RunOnHive(command, quiet, quiet);

    if (status != kExitDone && ReadAll(path) != input) {
        std::abort();
    }
    ::unlink(path.c_str());
    ::unlink(log.c_str());
    return 0;
}
