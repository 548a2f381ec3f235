// PNG reader and writer on libpng.
#pragma once

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

// Reads every colour type and depth: 1-bit grey (and black/white palettes) as ie1g, palettes as
// ie8p, grey as ie8g or ie16g, colour as ie24RGB or ie48RGB; alpha (channel or tRNS) into the
// alpha channel with 8-bit colour. Truncated data keeps the rows decoded and raises the abort flag.
void IEPngReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);
// Writes ie1g as 1-bit grey, ie8p as a palette, ie8g/ie16g as grey, ie48RGB as 16-bit colour, the rest
// as 8-bit RGB, with an alpha channel when the bitmap has a transparent one; PNG_INTERLACED,
// PNG_COMPRESSION (0-9) and PNG_FILTER (0: libpng's choice, else a mask of PNG_FILTER_* bits).
void IEPngWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
