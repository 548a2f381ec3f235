// Fuzz harness of the TIFF page copier: every page of the input copied in reverse order, and the
// result indexed again; then the first page's metadata, as the reader gives it, put back into it.
#include <cstddef>
#include <cstdint>

#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellumor;
    TTIFFDocument doc;
    if (!doc.Load(std::span<const uint8_t>(data, size))) return 0;
    std::vector<TTIFFPageRef> pages;
    for (int k = doc.PageCount() - 1; k >= 0; --k) pages.push_back({&doc, k});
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
    if (doc.PageCount() > 0) {
        TSpanStream in(std::span<const uint8_t>(data, size));
        TIOParamsVals params;
        std::unique_ptr<TIEMask> mask;
        int numi = 0;
        TIFFReadStream(nullptr, in, numi, &params, progress, true, mask, false, true, false);
        TMemoryStream injected;
        TIFFInjectEXIF(doc, 0, params, injected, progress);
    }
    return 0;
}
