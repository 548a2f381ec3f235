/*
 * Builds PDF files in memory and checks them with tools run through the shell. A test saves its
 * bitmaps with WritePdf, looks up objects in the returned bytes with PdfObject, or hands the path
 * of a file on disk to qpdf, pdfinfo, poppler or Ghostscript. The two renderers write a pixmap
 * into the caller's TempDir and load it back with the project's own PNM reader, so a fault in that
 * reader would show up here as well. Paths go into the commands between single quotes and must not
 * contain one.
 */
#include "pdf_test_util.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "../image_oracle.h"
#include "codecs/pdf/pdf.h"
#include "codecs/pnm/pnm.h"
#include "support/documents.h"

namespace vellumor::test {

std::string WritePdf(std::vector<TIEBitmap>& pages, std::vector<TIOParamsVals>& records, bool* ok,
                     const TIOParamsVals* info) {
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    std::unique_ptr<TIEPDFDocument> doc = IEPDFCreate();
    bool good = true;
    // The save stands before `&& good` so that it still runs after an earlier page has failed.
    // Each page needs a record at the same index, so `records` must be at least as long as
    // `pages`.
    for (size_t i = 0; i < pages.size(); ++i) good = IEPDFSave(*doc, pages[i], records[i], progress) && good;
    TMemoryStream s;
    const TIOParamsVals none;
    good = IEPDFClose(doc, s, info ? *info : records.empty() ? none : records[0]) && good;
    if (ok) *ok = good && !aborting;
    return std::string(s.Data().begin(), s.Data().end());
}

std::string PdfObject(const std::string& file, int number) {
    // The leading newline anchors the number: without it, a search for object 1 would also match
    // inside "11 0 obj".
    const std::string head = "\n" + std::to_string(number) + " 0 obj\n";
    const size_t b = file.find(head);
    if (b == std::string::npos) return {};
    const size_t start = b + head.size();
    const size_t e = file.find("\nendobj\n", start);
    return e == std::string::npos ? std::string() : file.substr(start, e - start);
}

bool HaveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

std::string QpdfProblems(const std::string& path) {
    // Exit status 0: no errors and no warnings (2 = errors, 3 = warnings).
    const std::string out = RunCommand("qpdf --check '" + path + "' 2>&1; echo \"status=$?\"");
    return out.find("status=0") != std::string::npos ? std::string() : out;
}

std::string PdfInfoField(const std::string& path, const std::string& field, bool pageBoxes) {
    const std::string out = RunCommand("pdfinfo -enc UTF-8 " + std::string(pageBoxes ? "-f 1 -l 100000 " : "") + "'" +
                                       path + "' 2>/dev/null");
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        if (e == std::string::npos) e = out.size();
        const std::string line = out.substr(p, e - p);
        // rfind with position 0 tests for a prefix, so "Pages" does not match a line that merely
        // contains the word further on.
        if (line.rfind(field + ":", 0) == 0) {
            std::string v = line.substr(field.size() + 1);
            const size_t b = v.find_first_not_of(' ');
            return b == std::string::npos ? std::string() : v.substr(b);
        }
        p = e + 1;
    }
    return {};
}

namespace {
TIEBitmap LoadPnm(const std::string& path) {
    const auto bytes = ReadBytes(path);
    if (bytes.empty()) return {};
    CodecLoad l = LoadWith(IEPnmReadStream, bytes, false);
    return l.aborted ? TIEBitmap() : std::move(l.bmp);
}
} // namespace

TIEBitmap RenderPoppler(const std::string& path, int page, bool colour, const TempDir& dir) {
    // Poppler resamples images drawn at less than four times their size (pixels move or blend even at
    // exactly one device pixel per image pixel): render at 4 x 72 dpi and take the centre of every
    // 4 x 4 block.
    constexpr int kScale = 4;
    const std::string base = dir.File("poppler" + std::to_string(page));
    const std::string n = std::to_string(page);
    if (!Run("pdftoppm -r " + std::to_string(72 * kScale) + " " + std::string(colour ? "" : "-gray ") + "-f " + n +
             " -l " + n + " -singlefile '" + path + "' '" + base + "'"))
        return {};
    const TIEBitmap big = LoadPnm(base + (colour ? ".ppm" : ".pgm"));
    // A size that is not a multiple of 4 has no whole blocks to sample, so it counts as a failed
    // rendering.
    if (big.IsEmpty() || big.Width() % kScale || big.Height() % kScale) return {};
    TIEBitmap out(big.Width() / kScale, big.Height() / kScale, big.PixelFormat());
    const int bpp = big.BitCount() / 8;
    for (int y = 0; y < out.Height(); ++y)
        for (int x = 0; x < out.Width(); ++x)
            std::memcpy(out.GetScanLine(y) + x * bpp, big.GetScanLine(y * kScale + kScale / 2) + (x * kScale + kScale / 2) * bpp,
                        static_cast<size_t>(bpp));
    return out;
}

TIEBitmap RenderGhostscript(const std::string& path, int page, bool colour, const TempDir& dir) {
    const std::string out = dir.File("gs" + std::to_string(page) + ".pnm");
    const std::string n = std::to_string(page);
    if (!Run(std::string("gs -q -dSAFER -dBATCH -dNOPAUSE -r72 -dFirstPage=") + n + " -dLastPage=" + n +
             " -sDEVICE=" + (colour ? "ppmraw" : "pgmraw") + " -o '" + out + "' '" + path + "'"))
        return {};
    return LoadPnm(out);
}

} // namespace vellumor::test
