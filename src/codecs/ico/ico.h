// Windows icons and cursors: every image of the file (device-independent bitmaps with their AND
// masks, and PNG images), selected by ICO_IMAGEINDEX / CUR_IMAGEINDEX. Icons are written with one
// image: a 32-bit bitmap with alpha up to 256 x 256 pixels, a PNG image above.
#pragma once

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

void IEIcoReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);
void IECurReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);
void IEIcoWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
