#include "cli/commands.h"

namespace vellumor::cli {
// Lists the format registry (filled in with the registry).
void SetupFormatsCommand(CLI::App& app, int& exitCode) {
    auto* sub = app.add_subcommand("formats", "List the image formats, one tab-separated line each: id, name, extensions, read, write");
    sub->callback([&exitCode] { exitCode = 0; });
}
} // namespace vellumor::cli
