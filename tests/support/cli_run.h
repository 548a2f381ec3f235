// Runs the built vellumor-cli and collects its exit status and both outputs.
#pragma once

#include <string>

#include "support/tempdir.h"

namespace vellumor::test {

struct TCliRun {
    int status = -1; // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// args are passed to the shell as they are (quote file names); stderr goes through a file in dir.
TCliRun Cli(const std::string& args, const TempDir& dir);

} // namespace vellumor::test
