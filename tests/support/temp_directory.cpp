/*
 * Remembers the current directory before changing it, so that relative file names in a test fall
 * below a randomly named directory until the destructor goes back.
 */
#include "tests/support/temp_directory.h"

#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

TempDirectory::TempDirectory() : old_(fs::current_path()) {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("adaptervalue-test-" + std::to_string(random()));
    fs::create_directories(path_);
    fs::current_path(path_);
}

TempDirectory::~TempDirectory() {
    // Leave first, since Windows won't delete a process's current directory; the error code keeps
    // a failed removal from throwing here.
    fs::current_path(old_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempDirectory::Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TempDirectory::Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
}
