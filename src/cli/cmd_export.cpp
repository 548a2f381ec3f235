/*
 * Registers the export subcommand and runs it on one page or on a whole document. Parsing fills
 * one shared TExportOptions, and the checks on the options refuse bad values before the callback
 * runs. The callback first turns the paper text into points, then either loads and saves a single
 * page here or hands the document to ExportDocument. Both ways call ApplyOptions between loading
 * and saving, so an option acts alike on one page and on many.
 */
#include <cctype>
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

// Zero and empty text mean "not given": ApplyOptions skips such fields and the page keeps its own
// value. The exception is page, where 0 is the first page.
struct TExportOptions {
    int page = 0;
    std::string input, output;
    std::string compression;
    int bits = 0;
    int samples = 0;
    // PDF
    std::string pdfCompression;
    std::string paper;
    // Both stay 0 until the callback parses paper; they are set as a pair, so testing the width is
    // enough.
    int paperWidth = 0; // points, from paper
    int paperHeight = 0;
    std::string title, author, subject, keywords, creator, producer;
};

// One table serves both the check of --pdf-compression and the lookup in ApplyOptions, so a name
// that passes the check is found there. It is built on the first call and lives until the program
// ends, which keeps the returned reference valid.
const std::map<std::string, TIOPDFCompression>& PdfCompressionNames() {
    static const std::map<std::string, TIOPDFCompression> names = {
        {"none", ioPDF_UNCOMPRESSED}, {"rle", ioPDF_RLE}, {"g4", ioPDF_G4FAX},
        {"g3-2d", ioPDF_G3FAX2D},     {"jpeg", ioPDF_JPEG}, {"lzw", ioPDF_LZW}};
    return names;
}

// Largest page side PDF readers accept, in points (200 inches).
constexpr int kMaxPaperSide = 14400;

// "A4", "Letter" (any case) or WIDTHxHEIGHT in whole points; false when the text is none of them.
bool ParsePaper(const std::string& text, int& width, int& height) {
    // Lowering the text first also lets "600X800" be split at the 'x'. The cast to unsigned char
    // is needed because tolower is undefined for negative char values.
    std::string lower;
    for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "a4") {
        width = 595;
        height = 842;
        return true;
    }
    if (lower == "letter") {
        width = 612;
        height = 792;
        return true;
    }
    // The split is at the first 'x': "600x800" gives 600 and 800, while "1x2x3" leaves "2x3" for
    // the height and is refused for its non-digit.
    const auto x = lower.find('x');
    if (x == std::string::npos) return false;
    auto number = [](const std::string& t, int& out) {
        // Digits only, so signs, blanks and fractions fail. At most six of them keep the value
        // within 999999, so stoi cannot overflow before the range is tested.
        if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) return false;
        out = std::stoi(t);
        return out >= 1 && out <= kMaxPaperSide;
    };
    // The width is stored before the height is looked at, so after a false result the outputs may
    // be half set and must not be used.
    return number(lower.substr(0, x), width) && number(lower.substr(x + 1), height);
}

// The compressions the command line offers (the codec's names), in the order the help lists them.
constexpr const char* kCompressionChoices[] = {"g3", "g3-2d", "g4", "jpeg", "lzw", "none", "packbits", "zip"};

// The TIFF options of the command line, set on a page's parameters before it is saved.
void ApplyOptions(const TExportOptions& o, TIOParamsVals& params) {
    if (!o.compression.empty()) TIFFCompressionByName(o.compression, params.TIFF_COMPRESSION);
    if (o.bits > 0) params.BITSPERSAMPLE = o.bits;
    if (o.samples > 0) params.SAMPLESPERPIXEL = o.samples;
    // at() throws on an unknown name; the membership check on the option has already ruled that
    // out.
    if (!o.pdfCompression.empty()) params.PDF_COMPRESSION = PdfCompressionNames().at(o.pdfCompression);
    if (o.paperWidth > 0) {
        params.PDF_PAPERWIDTH = o.paperWidth;
        params.PDF_PAPERHEIGHT = o.paperHeight;
    }
    // Pairs each given text with its destination, so a new information field needs one more entry
    // here and no further branch.
    const std::pair<const std::string*, std::string*> fields[] = {
        {&o.title, &params.PDF_TITLE},       {&o.author, &params.PDF_AUTHOR},   {&o.subject, &params.PDF_SUBJECT},
        {&o.keywords, &params.PDF_KEYWORDS}, {&o.creator, &params.PDF_CREATOR}, {&o.producer, &params.PDF_PRODUCER}};
    for (const auto& [given, field] : fields)
        if (!given->empty()) *field = *given;
}

// Loads one page through the single-image loader and saves it by the output's extension.
// Returns the exit status.
int ExportPage(const TExportOptions& o) {
    // The bitmap is declared before the I/O object that holds its address, and so outlives it.
    TIEBitmap bmp;
    TImageIO io(&bmp);
    // The page is chosen before the load, which is when the loader needs it.
    io.Params().SetImageIndex(o.page);
    try {
        io.LoadFromFileAuto(o.input);
    } catch (const std::exception& e) {
        std::cerr << o.input << ": " << e.what() << '\n';
        return 1;
    }
    // A load can fail without throwing, so the flag and an empty bitmap are tested as well. The
    // message falls back to the page number when no error text was left.
    if (io.Aborting || bmp.IsEmpty()) {
        std::cerr << o.input << ": " << (io.LastError().empty() ? "page " + std::to_string(o.page) + " could not be loaded" : io.LastError())
                  << '\n';
        return 1;
    }
    // Applied after the load, so that nothing the load stores in the parameters can replace the
    // user's values.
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
// extension; --compression, --bits and --samples set the TIFF parameters before saving, --pdf-compression,
// --paper and the information fields (--title, --author, ...) the PDF ones.
void SetupExportCommand(CLI::App& app, int& exitCode) {
    auto* sub = app.add_subcommand("export", "Save an image document, or one page of it, in another format");
    // Shared ownership, because the callback runs during parsing, after this function has
    // returned; its copy of the pointer keeps the option targets alive. exitCode is held by
    // reference and must outlive the app.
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
    std::vector<std::string> pdfNames;
    for (const auto& [name, value] : PdfCompressionNames()) pdfNames.push_back(name);
    sub->add_option("--pdf-compression", o->pdfCompression, "Compression of the page images of a PDF output")
        ->check(CLI::IsMember(pdfNames));
    // The validator only accepts or refuses the text: its two numbers are thrown away and the text
    // is parsed again in the callback. An empty string means valid to CLI11.
    sub->add_option("--paper", o->paper, "Paper of a PDF output: A4, Letter or WIDTHxHEIGHT in points")
        ->check(CLI::Validator(
            [](std::string& text) {
                int w = 0, h = 0;
                return ParsePaper(text, w, h) ? std::string()
                                              : "expected A4, Letter or WIDTHxHEIGHT in points (1 to " +
                                                    std::to_string(kMaxPaperSide) + ")";
            },
            "PAPER"));
    sub->add_option("--title", o->title, "Title of a PDF output");
    sub->add_option("--author", o->author, "Author of a PDF output");
    sub->add_option("--subject", o->subject, "Subject of a PDF output");
    sub->add_option("--keywords", o->keywords, "Keywords of a PDF output");
    sub->add_option("--creator", o->creator, "Creator of a PDF output (the program that made the original)");
    sub->add_option("--producer", o->producer, "Producer of a PDF output");
    sub->callback([&exitCode, o, pageOption] {
        if (!o->paper.empty()) ParsePaper(o->paper, o->paperWidth, o->paperHeight);
        // The count tells an explicit --page 0 from no --page at all; the value is 0 in both
        // cases.
        if (pageOption->count() > 0) {
            exitCode = ExportPage(*o);
            return;
        }
        exitCode = ExportDocument(o->input, o->output, std::cerr, [o](TIOParamsVals& p) { ApplyOptions(*o, p); });
    });
}

} // namespace vellumor::cli
