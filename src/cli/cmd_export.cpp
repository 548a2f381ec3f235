#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/document_ops.h"
#include "codecs/tiff/tiff_tags.h"
#include "imageio/imageio.h"

namespace vellumor::cli {

namespace {

struct TExportOptions {
    int page = 0;
    std::string input, output;
    std::string compression;
    int bits = 0;
    int samples = 0;
    std::string aviCodec = "DIB";
};

// The compressions the command line offers (the codec's names), in the order the help lists them.
constexpr const char* kCompressionChoices[] = {"g3", "g3-2d", "g4", "jpeg", "lzw", "none", "packbits", "zip"};

// The TIFF options of the command line, set on a page's parameters before it is saved.
void ApplyOptions(const TExportOptions& o, TIOParamsVals& params) {
    if (!o.compression.empty()) TIFFCompressionByName(o.compression, params.TIFF_COMPRESSION);
    if (o.bits > 0) params.BITSPERSAMPLE = o.bits;
    if (o.samples > 0) params.SAMPLESPERPIXEL = o.samples;
}

// Loads one page through the single-image loader and saves it by the output's extension.
// Returns the exit status.
int ExportPage(const TExportOptions& o) {
    TIEBitmap bmp;
    TImageIO io(&bmp);
    io.Params().SetImageIndex(o.page);
    try {
        io.LoadFromFileAuto(o.input);
    } catch (const std::exception& e) {
        std::cerr << o.input << ": " << e.what() << '\n';
        return 1;
    }
    if (io.Aborting || bmp.IsEmpty()) {
        std::cerr << o.input << ": " << (io.LastError().empty() ? "page " + std::to_string(o.page) + " could not be loaded" : io.LastError())
                  << '\n';
        return 1;
    }
    ApplyOptions(o, io.Params());
    try {
        io.SaveToFile(o.output);
    } catch (const std::exception& e) {
        std::cerr << o.output << ": " << e.what() << '\n';
        return 1;
    }
    if (io.Aborting) {
        std::cerr << o.output << ": " << (io.LastError().empty() ? "nothing could be written" : io.LastError()) << '\n';
        return 1;
    }
    return 0;
}

} // namespace

// export [--page N] IN OUT: page N of IN (or, without --page, the whole document) saved by OUT's
// extension; --compression, --bits and --samples set the TIFF parameters before saving.
void SetupExportCommand(CLI::App& app, int& exitCode) {
    auto* sub = app.add_subcommand("export", "Save an image document, or one page of it, in another format");
    auto o = std::make_shared<TExportOptions>();
    CLI::Option* pageOption =
        sub->add_option("--page", o->page, "Page to export (0 = first); without it, the whole document")
            ->check(CLI::NonNegativeNumber);
    sub->add_option("IN", o->input, "Input image file")->required();
    sub->add_option("OUT", o->output, "Output file; its extension picks the format")->required();
    std::vector<std::string> names;
    for (const char* name : kCompressionChoices) names.emplace_back(name);
    sub->add_option("--compression", o->compression, "TIFF compression")->check(CLI::IsMember(names));
    sub->add_option("--bits", o->bits, "Bits per sample of a TIFF output")->check(CLI::Range(1, 16));
    sub->add_option("--samples", o->samples, "Samples per pixel of a TIFF output")->check(CLI::Range(1, 4));
    sub->add_option("--avi-codec", o->aviCodec, "Compression of an AVI output: DIB (uncompressed) or MJPG")
        ->transform(CLI::IsMember({"DIB", "MJPG"}, CLI::ignore_case))
        ->capture_default_str();
    sub->callback([&exitCode, o, pageOption] {
        if (pageOption->count() > 0) {
            exitCode = ExportPage(*o);
            return;
        }
        exitCode = ExportDocument(o->input, o->output, std::cerr, [o](TIOParamsVals& p) { ApplyOptions(*o, p); },
                                  o->aviCodec);
    });
}

} // namespace vellumor::cli
