// Fuzz harness of the Windows Bitmap reader.
#include <cstddef>
#include <cstdint>

#include "codecs/bmp/bmp.h"

// Feeds the same bytes to IEBmpReadStream twice, a full read and then a parameters-only one, with
// a fresh stream, bitmap and abort flag for the second; params alone carries over from the first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellumor;
    TIEBitmap::SetMaxAllocation(64u << 20);
    TSpanStream stream({data, size});
    TIEBitmap bmp;
    TIOParamsVals params;
    params.ISNATIVEPIXELFORMAT = true;
    // The input's last byte, still part of the stream, picks the setting: 0x03 turns it on, 0x04
    // off. Testing size first keeps an empty input from indexing data[size - 1].
    params.BMP_HANDLETRANSPARENCY = size > 0 && (data[size - 1] & 1);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    IEBmpReadStream(stream, bmp, params, progress, false);
    // The parameters alone, as info reads them.
    TSpanStream again({data, size});
    TIEBitmap none;
    bool previewAborting = false;
    TProgressRec preview;
    preview.Aborting = &previewAborting;
    IEBmpReadStream(again, none, params, preview, true);
    return 0;
}
