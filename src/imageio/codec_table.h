// The explicit table of the codecs behind TImageIO: one row per format id with its reader and writer.
// A format whose row has no reader (or writer) is not available yet: loads and saves through it raise
// Aborting and touch nothing.
#pragma once

#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imageio/params.h"

namespace vellumor {

// Reads the image selected by the params (IMAGEINDEX and the format's own index) from the stream's
// current position. Bad data: raise progress.Aborting, keep what was decoded, never throw for data.
using TIECodecRead = void (*)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                              bool preview);
// Writes the bitmap at the stream's current position with the params; may store back what it decided.
using TIECodecWrite = void (*)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

struct TIECodecFuncs {
    int formatId = 0;
    TIECodecRead Read = nullptr;
    TIECodecWrite Write = nullptr;
};

// Row of a format id, or null when the format has no codec in this build.
const TIECodecFuncs* IECodecFor(int formatId);

// For tests of the dispatch: puts a row in front of the table while the object lives (the most
// recent one wins). Not thread-safe; never used by the application.
class TIECodecOverride {
public:
    explicit TIECodecOverride(const TIECodecFuncs& row);
    ~TIECodecOverride();
    TIECodecOverride(const TIECodecOverride&) = delete;
    TIECodecOverride& operator=(const TIECodecOverride&) = delete;

private:
    TIECodecFuncs row_;
};

} // namespace vellumor
