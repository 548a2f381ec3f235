// Geometric transforms of TIEBitmap: mirrors, quarter turns, the EXIF orientations and a plain resampler.
// Every function works on every pixel format of TIEBitmap (ie1g bit by bit) and applies the same
// transform to the alpha channel. They return false only when a new pixel buffer is refused (the
// bitmap's LastError() says why), leaving the bitmap as it was.
#pragma once

#include "imagecore/bitmap.h"

namespace vellumor {

// Mirror left-right.
bool IEFlipHorizontal(TIEBitmap& bmp);
// Mirror top-bottom.
bool IEFlipVertical(TIEBitmap& bmp);
// Turns the image clockwise by a multiple of 90 degrees (negative values turn anticlockwise; other
// angles are refused with false).
bool IERotate(TIEBitmap& bmp, int degreesClockwise);
// Mirror about the main diagonal: pixel (x, y) goes to (y, x).
bool IETranspose(TIEBitmap& bmp);
// Mirror about the other diagonal: pixel (x, y) goes to (height - 1 - y, width - 1 - x).
bool IETransverse(TIEBitmap& bmp);

// Turns an image stored with the given EXIF/TIFF orientation into its upright form:
// 1 as stored, 2 mirrored left-right, 3 turned 180 degrees, 4 mirrored top-bottom, 5 transposed,
// 6 turned 90 degrees clockwise, 7 transversed, 8 turned 90 degrees anticlockwise.
// Other values leave the image alone.
bool IEAdjustEXIFOrientation(TIEBitmap& bmp, int orientation);

// Resamples src to newWidth x newHeight into dst (which may be src): bilinear for ie8g, ie16g, ie24RGB,
// ieCMYK and ie48RGB, nearest neighbour for ie1g and ie8p (palette kept). The alpha channel is
// resampled bilinearly. False for an empty source, negative sizes or a refused allocation (dst
// unchanged, dst.LastError() set).
bool IEResample(const TIEBitmap& src, int newWidth, int newHeight, TIEBitmap& dst);

} // namespace vellumor
