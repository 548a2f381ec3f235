// Shared body of the reader fuzz harnesses: run a codec's reader over the input, once with the native
// pixel format, once converting to RGB, and once for the parameters only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imageio/format_table.h"

namespace vellumor::fuzz {

inline void ReadWith(TIECodecRead read, const uint8_t* data, size_t size) {
    TIEBitmap::SetMaxAllocation(64u << 20);
    for (bool native : {true, false}) {
        TSpanStream stream({data, size});
        TIEBitmap bmp;
        TIOParamsVals params;
        params.ISNATIVEPIXELFORMAT = native;
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        read(stream, bmp, params, progress, false);
    }
    TSpanStream stream({data, size});
    TIEBitmap bmp;
    TIOParamsVals params;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    read(stream, bmp, params, progress, true);
}

} // namespace vellumor::fuzz
