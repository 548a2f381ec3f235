// GIF reader on arbitrary files: one frame alone, the last byte choosing which, then every frame
// composed into pages as a document load does.
#include "codecs/gif/gif.h"
#include "imageio/format_table.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellumor;
    // The static local runs the codec installation on the first input; later inputs in the same
    // process find it done.
    static const bool installed = (IEInstallDefaultCodecs(), true);
    (void)installed;
    TIEBitmap::SetMaxAllocation(64u << 20);
    for (bool native : {true, false}) {
        TSpanStream stream({data, size});
        TIEBitmap bmp;
        TIOParamsVals params;
        params.ISNATIVEPIXELFORMAT = native;
        // The last byte modulo 4 asks for frame 0 to 3, so a last byte of 7 asks for frame 3 even
        // if the file holds fewer.
        params.SetImageIndex(size > 0 ? data[size - 1] % 4 : 0);
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        IEGIFReadEntry(stream, bmp, params, progress, false);
    }
    TSpanStream stream({data, size});
    TIOParamsVals params;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TGIFReader reader;
    if (!reader.Open(stream, params, progress)) return 0;
    TGIFCanvas canvas(reader.DataBytes());
    // The cap of 64 frames keeps one input from taking too long.
    for (int k = 0; k < reader.FrameCount() && k < 64 && !aborting; ++k) {
        TIEBitmap frame, page;
        std::unique_ptr<TIEMask> mask;
        reader.ReadFrame(k, frame, params, progress, false, mask, false);
        if (frame.IsEmpty()) break;
        // The mask has to be in the frame before AddFrame, which is handed the frame without it.
        if (mask) frame.SetAlphaFromMask(*mask);
        if (!canvas.AddFrame(frame, params, page)) break;
    }
    return 0;
}
