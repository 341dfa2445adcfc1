// adaptervalue's whole run on a hive file made of the input: no crash, no hang, and the file
// is never changed unless the job wrote.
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

    CommandLine command;
    command.hivePath = path;
    command.tail = "/s:nicdrv /v:0";
    const int status = RunOnHive(command, quiet, quiet);

    if (status != kExitDone && ReadAll(path) != input) {
        std::abort();
    }
    ::unlink(path.c_str());
    return 0;
}
