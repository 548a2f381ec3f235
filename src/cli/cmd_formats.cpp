#include <iostream>

#include "cli/commands.h"
#include "imageio/formats.h"

namespace vellumor::cli {

namespace {

// A format can be read (written) when the registry says so and this build has the code for it.
bool Available(const TIEFileFormatInfo& e, bool write) {
    if (!e.HasOwnCodec) return write ? e.WriteEntry != nullptr : e.ReadEntry != nullptr;
    return (write ? e.CanWrite() : e.CanRead()) && IECodecEntry(e.FormatId, write) != nullptr;
}

} // namespace

// Lists the format registry in its order: id, name, extensions, read, write (tab-separated).
void SetupFormatsCommand(CLI::App& app, int& exitCode) {
    auto* sub = app.add_subcommand("formats", "List the image formats, one tab-separated line each: id, name, extensions, read, write");
    sub->callback([&exitCode] {
        for (const auto& e : IEFileFormats())
            std::cout << e.FormatId << '\t' << e.DisplayName << '\t' << e.ExtensionList << '\t'
                      << (Available(e, false) ? "yes" : "no") << '\t' << (Available(e, true) ? "yes" : "no") << '\n';
        exitCode = 0;
    });
}

} // namespace vellumor::cli
