#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "imagecore/stream.h"
#include "imageio/formats.h"

namespace vellumor::cli {

namespace {

// ioPS for a PostScript or EPS document (also with a DOS EPS binary header), ioPDF for a PDF, else 0.
int ConvertibleDocument(const std::string& name) {
    char head[8] = {};
    try {
        TFileStream f(name, TFileMode::fmOpenRead);
        f.Read(head, sizeof head);
    } catch (const EStreamError&) {
        return 0;
    }
    const std::string_view h(head, sizeof head);
    if (h.starts_with("%PDF-")) return ioPDF;
    if (h.starts_with("%!") || h.starts_with("\xC5\xD0\xD3\xC6")) return ioPS;
    return 0;
}

} // namespace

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
            int id = reason.empty() ? FindFileFormat(name, false) : 0;
            std::string formatName = "unknown";
            if (const TIEFileFormatInfo* info = IEFileFormatGetInfo(id)) {
                formatName = info->DisplayName;
            } else if (const TIEFormatRow* row = IEFormatRowOf(id)) {
                formatName = row->name;
            } else if (reason.empty()) {
                // Not an image: PostScript and PDF documents are what convert takes.
                id = ConvertibleDocument(name);
                if (id == ioPS)
                    formatName = "PostScript document (vellumor-cli convert takes it)";
                else if (id == ioPDF)
                    formatName = "PDF document (vellumor-cli convert takes it)";
                else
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
