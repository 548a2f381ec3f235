// A temporary folder removed with everything in it when the object goes away.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vellumor::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Path of a fixture under tests/data.
std::string DataFile(const std::string& relative);
// Path of one of the project's executables in the build tree.
std::string BinaryFile(const std::string& name);

// TMPDIR set to a value for the length of a test, and put back as it was.
class TScopedTmpdir {
public:
    explicit TScopedTmpdir(const std::string& value) {
        if (const char* old = std::getenv("TMPDIR")) {
            old_ = old;
            had_ = true;
        }
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TScopedTmpdir() {
        if (had_) ::setenv("TMPDIR", old_.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    TScopedTmpdir(const TScopedTmpdir&) = delete;
    TScopedTmpdir& operator=(const TScopedTmpdir&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

} // namespace vellumor::test
