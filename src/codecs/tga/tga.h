// Truevision Targa: colour-mapped, true-colour and grey images, uncompressed or RLE, 8/15/16/24/32
// bits, any origin; the ID field and the version 2 extension area (author, job name, date, gamma,
// aspect ratio) travel in the TGA_* parameters.
#pragma once

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

void IETgaReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);
// RLE when TGA_COMPRESSED; ie8p as colour-mapped, ie8g/ie1g (or TGA_GRAYLEVEL) as grey, the rest as
// 24-bit, or 32-bit with the alpha channel.
void IETgaWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
