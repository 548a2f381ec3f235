// Fuzz harness of the TIFF page copier: every page of the input copied in reverse order with new page
// numbers, the result indexed again, and every page asked for its stored Group 4 data; then the first
// page's metadata, as the reader gives it, put back into it; then every page appended one by one
// (borrowing the input, renumbering the page number tags), and that result indexed again.
#include <cstddef>
#include <cstdint>

#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellumor;
    TTIFFDocument doc;
    if (!doc.Load(std::span<const uint8_t>(data, size))) return 0;
    std::vector<TTIFFPageRef> pages;
    for (int k = doc.PageCount() - 1; k >= 0; --k) pages.push_back({&doc, k, doc.PageCount() - 1 - k, doc.PageCount()});
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TMemoryStream out;
    TIFFWritePages(out, pages, progress);
    out.SetPosition(0);
    TTIFFDocument copy;
    copy.Load(out);
    out.SetPosition(0);
    _EnumTIFFImStream(out);
    for (int k = 0; k < doc.PageCount(); ++k) {
        TTIFFStoredG4 g4;
        if (TIFFStoredG4Page(doc, k, g4) && !g4.data.empty()) {
            volatile uint8_t last = g4.data.back(); // inside the document
            (void)last;
        }
    }
    if (doc.PageCount() > 0) {
        TSpanStream in(std::span<const uint8_t>(data, size));
        TIOParamsVals params;
        std::unique_ptr<TIEMask> mask;
        int numi = 0;
        TIFFReadStream(nullptr, in, numi, &params, progress, true, mask, false, true, false);
        TMemoryStream injected;
        TIFFInjectEXIF(doc, 0, params, injected, progress);
    }

    TTIFFDocument borrowed;
    if (!borrowed.Borrow(std::span<const uint8_t>(data, size))) return 0;
    TMemoryStream appended;
    TTIFFPageAppender app(appended, borrowed.IntelOrder());
    int number = 0;
    const TTIFFEntryEdit renumber = [&number](uint16_t tag, uint16_t, uint32_t, uint8_t* value, bool) {
        if (tag == 297) value[0] = static_cast<uint8_t>(number);
    };
    for (; number < borrowed.PageCount() && app.Append(borrowed, number, renumber); ++number) {
    }
    appended.SetPosition(0);
    _EnumTIFFImStream(appended);
    return 0;
}
