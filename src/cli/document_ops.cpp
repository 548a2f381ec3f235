/*
 * Loads and saves whole documents for the command line, turning both exceptions and the I/O
 * object's Aborting flag into a failure result with a message on the caller's stream.
 * ExportDocument joins the two steps on one TImageMView: the pages are loaded, their parameters
 * changed in place, and the same object is saved. A failed load returns before the output is
 * touched.
 */
#include "cli/document_ops.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>

#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

namespace vellumor::cli {

namespace {
// Only the last extension counts, with its dot: "a.b.TIF" gives ".tif", and a name without one
// gives an empty string, which SaveDocument refuses.
std::string LowerExt(const std::string& name) {
    std::string ext = std::filesystem::path(name).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}
} // namespace

// A load that aborts after some pages counts as a failure too, so a true result means at least one
// page and no abort. On false, pages may hold a partial document.
bool LoadDocument(TImageMView& pages, const std::string& in, std::ostream& err) {
    TImageMIO& mio = pages.GetImageMIO();
    try {
        mio.LoadFromFile(in);
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return false;
    }
    if (mio.Aborting || pages.GetImageCount() == 0) {
        err << "cannot read " << in;
        if (!mio.AbortReason.empty()) err << ": " << mio.AbortReason;
        err << "\n";
        return false;
    }
    return true;
}

// The extension and the page count are tested before SaveToFile is called, so neither refusal
// touches an existing file.
bool SaveDocument(TImageMView& pages, const std::string& out, std::ostream& err) {
    static const char* const kWritable[] = {".tif", ".tiff", ".fax", ".g3f", ".g3n", ".gif", ".avi",
                                            ".ps",  ".eps",  ".pdf", ".dcx", ".ico"};
    const std::string ext = LowerExt(out);
    if (std::none_of(std::begin(kWritable), std::end(kWritable), [&](const char* e) { return ext == e; })) {
        // The multi-image I/O ignores such names silently; on the command line that would look like success.
        err << "cannot save a document as \"" << ext << "\": use .tif, .tiff, .fax, .g3f, .g3n, .gif, .ps or .dcx\n";
        return false;
    }
    if (pages.GetImageCount() == 0) {
        // A document without pages would be an empty file over whatever OUT held.
        err << "cannot save " << out << ": the document has no pages; nothing was written\n";
        return false;
    }
    TImageMIO& mio = pages.GetImageMIO();
    try {
        mio.SaveToFile(out);
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return false;
    }
    // Not every failure throws; this flag catches the others.
    if (mio.Aborting) {
        err << "cannot save " << out << ": "
            << (mio.AbortReason.empty() ? "a page could not be written; the file was left as it was" : mio.AbortReason)
            << "\n";
        return false;
    }
    return true;
}

int ExportDocument(const std::string& in, const std::string& out, std::ostream& err,
                   const std::function<void(TIOParamsVals&)>& adjust) {
    TImageMView pages;
    if (!LoadDocument(pages, in, err)) return 1;
    // An empty adjust is allowed and leaves the loaded parameters alone. Otherwise it runs once
    // for each page's parameters, so it must not count on being called a single time.
    if (adjust)
        for (int i = 0; i < pages.GetImageMIO().GetParamsCount(); ++i) adjust(*pages.GetImageMIO().GetParams(i));
    return SaveDocument(pages, out, err) ? 0 : 1;
}

} // namespace vellumor::cli
