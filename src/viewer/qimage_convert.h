// Pictures of page bitmaps for drawing: the page at full size and small thumbnails.
#pragma once

#include <QImage>

#include "imagecore/bitmap.h"

namespace vellumor {

// A QImage holding a copy of the bitmap's pixels (a null image for an empty bitmap).
QImage IEBitmapToQImage(const TIEBitmap& bmp);
// A 1-bit bitmap as 8-bit grey (a set bit white, 255), each source byte expanded by one table lookup:
// a fax page is ready to draw in milliseconds.
QImage IEBitsToGrayscale(const TIEBitmap& bmp);
// A picture of the bitmap that fits into maxW x maxH, keeping the aspect ratio, averaged over the
// source pixels (1-bit pages are reduced straight from their bits, without a full-size copy).
QImage IEMakeThumbnail(const TIEBitmap& bmp, int maxW, int maxH);
// The bitmap reduced to exactly tw x th (no larger than the bitmap), every output pixel the mean of the
// source pixels under it, made row by row from the bitmap: 8-bit grey for 1-bit and grey pages,
// blue-green-red otherwise. A null image for an empty bitmap or a size out of range.
QImage IEReduceBitmap(const TIEBitmap& bmp, int tw, int th);

} // namespace vellumor
