// The subcommands of vellumor-cli. Each lives in its own file and adds itself to the app; its callback
// stores the exit status (0 success, 1 failure, 2 usage) in exitCode.
#pragma once

#include <CLI/CLI.hpp>

namespace vellumor::cli {

void SetupFormatsCommand(CLI::App& app, int& exitCode);
void SetupDetectCommand(CLI::App& app, int& exitCode);
void SetupInfoCommand(CLI::App& app, int& exitCode);
void SetupExportCommand(CLI::App& app, int& exitCode);
void SetupEditCommand(CLI::App& app, int& exitCode);
void SetupConvertCommand(CLI::App& app, int& exitCode);

} // namespace vellumor::cli
