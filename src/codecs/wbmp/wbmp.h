// Wireless bitmap, type 0 (uncompressed 1 bit per pixel, a set bit is white).
#pragma once

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

void IEWbmpReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                      bool preview);
// Pages that are not 1-bit are reduced to black and white (threshold) first.
void IEWbmpWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
