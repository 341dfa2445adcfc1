// A fresh directory made the current one for the life of the object, then removed.
#pragma once

#include <filesystem>
#include <string>

class TempDirectory {
  public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string Read(const std::string& name) const;
    void Write(const std::string& name, const std::string& bytes) const;

  private:
    std::filesystem::path old_;
    std::filesystem::path path_;
};
