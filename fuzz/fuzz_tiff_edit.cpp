// Fuzz harness of the TIFF page copier: every page of the input copied in reverse order with new page
// numbers, the result indexed again, and every page asked for its stored Group 4 data.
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
    return 0;
}
