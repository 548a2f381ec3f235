// Fuzz harness of the TIFF page reader.
#include <cstddef>
#include <cstdint>

#include "codecs/tiff/tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellumor;
    TIEBitmap::SetMaxAllocation(64u << 20);
    // The last byte picks the page, native formats, a single tile and the alpha handling.
    const uint8_t knobs = size > 0 ? data[size - 1] : 0;
    for (int page = 0; page < 2; ++page) {
        TSpanStream stream({data, size});
        TIEBitmap bmp;
        TIOParamsVals params;
        params.SetDefaultParams();
        params.TIFF_IMAGEINDEX = page + (knobs & 1);
        params.ISNATIVEPIXELFORMAT = (knobs & 2) != 0;
        if (knobs & 4) params.TIFF_GETTILE = (knobs >> 4) & 3;
        params.TIFF_ENABLEADJUSTORIENTATION = (knobs & 8) != 0;
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        std::unique_ptr<TIEMask> mask;
        int pages = 0;
        TIFFReadStream(&bmp, stream, pages, &params, progress, false, mask, false, (knobs & 64) != 0, (knobs & 128) != 0);
    }
    {
        // The look a page gets when a document is opened with its pages left in the file: its record
        // and the checks made before decoding, found through the directory index.
        TSpanStream stream({data, size});
        TTIFFChainIndex chain;
        if (TIFFIndexChain(stream, false, chain)) {
            TIOParamsVals params;
            params.SetDefaultParams();
            params.TIFF_IMAGEINDEX = knobs & 1;
            bool aborting = false;
            TProgressRec progress;
            progress.Aborting = &aborting;
            int pages = 0;
            TIEPixelFormat format = ienull;
            TIFFCheckPage(stream, pages, params, progress, &chain, format);
        }
    }
    TSpanStream counter({data, size});
    _EnumTIFFImStream(counter);
    return 0;
}
