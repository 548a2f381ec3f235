// Photoshop documents: the merged (composite) image of 1-, 8- and 16-bit files in bitmap, grey,
// indexed, RGB, CMYK, duotone and multichannel modes, raw or PackBits; written as a flat RGB
// document (with its alpha channel when the page has one).
#pragma once

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

void IEPsdReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);
void IEPsdWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
