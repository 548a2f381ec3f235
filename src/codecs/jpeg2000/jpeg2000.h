// JPEG 2000 files (JP2) and code streams (J2K) on OpenJPEG.
#pragma once

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

// Grey (ie8g), colour (ie24RGB), with alpha from a fourth (or second, for grey) component; samples
// of any precision scaled to 8 bits, subsampled components stretched.
void IEJp2ReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);
void IEJ2kReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);
// J2000_RATE in (0, 1]: 1 is lossless (reversible 5-3 wavelet), below 1 a compression ratio of 1 / rate
// with the 9-7 wavelet. J2000_COLORSPACE ioJ2000_GRAYLEV writes one component; otherwise grey pages
// stay grey and colour pages get three (four with alpha).
void IEJp2WriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
void IEJ2kWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
