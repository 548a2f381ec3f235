#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "imagecore/stream.h"
#include "imageio/formats.h"

namespace vellumor::cli {

// Tells the format of each file from its content: file name, format id, format name (tab-separated).
// Exit status 1 when any file is unknown or cannot be read; the reason goes to stderr.
void SetupDetectCommand(CLI::App& app, int& exitCode) {
    auto* sub = app.add_subcommand("detect", "Tell the format of each file from its content");
    auto files = std::make_shared<std::vector<std::string>>();
    sub->add_option("FILE", *files, "Files to examine")->required();
    sub->callback([&exitCode, files] {
        exitCode = 0;
        for (const auto& name : *files) {
            std::string reason;
            std::error_code ec;
            if (std::filesystem::is_directory(name, ec)) {
                reason = "is a folder";
            } else {
                try {
                    TFileStream probe(name, TFileMode::fmOpenRead);
                } catch (const EStreamError& e) {
                    reason = e.what();
                }
            }
            const int id = reason.empty() ? FindFileFormat(name, false) : 0;
            std::string formatName = "unknown";
            if (id == ioAVI) {
                formatName = "AVI Video";
            } else if (const TIEFileFormatInfo* info = IEFileFormatGetInfo(id)) {
                formatName = info->DisplayName;
            } else if (reason.empty()) {
                reason = "unknown format";
            }
            std::cout << name << '\t' << id << '\t' << formatName << '\n';
            if (!reason.empty()) {
                std::cerr << name << ": " << reason << '\n';
                exitCode = 1;
            }
        }
    });
}

} // namespace vellumor::cli
