#include "cli/commands.h"

namespace vellumor::cli {
// Tells the format of files from their content (filled in with detection).
void SetupDetectCommand(CLI::App& app, int& exitCode) {
    auto* sub = app.add_subcommand("detect", "Tell the format of each file from its content");
    sub->callback([&exitCode] { exitCode = 0; });
}
} // namespace vellumor::cli
