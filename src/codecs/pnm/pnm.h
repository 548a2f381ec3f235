// Portable bitmap, greymap and pixmap (P1-P6): read with 16-bit samples reduced to 8 bits, written
// as P4, P5 or P6 by the page's format.
#pragma once

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

void IEPnmReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);
void IEPnmWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
