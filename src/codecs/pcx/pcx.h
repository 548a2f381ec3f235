// PCX (PaintBrush) images: a 128-byte header, run-length coded plane rows and, for 256-colour
// images, a palette after the data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

constexpr int kPcxHeaderSize = 128;
constexpr int kPcxTrailingPaletteSize = 768;

// Reads one PCX image that starts at the stream's position and spans `size` bytes (for a file, the
// file size; larger values are cut to what the stream holds). Fills the record (size, resolution,
// bits, planes, version, compression, colour map) and, unless `preview`, the bitmap: ie1g for one
// plane of one bit whose palette is black and white (either order), ie24RGB for everything else.
// A bad header raises the abort flag and changes nothing; data that ends before the last row keeps
// the rows decoded (the others are black) and raises the flag.
void ReadPcxStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, int64_t size, TProgressRec& progress,
                   bool preview);

// Writes the bitmap as one PCX image at the stream's position. The depth follows the record:
// BITSPERSAMPLE 1 writes one bit (a two-colour page keeps its two colours in the header palette,
// any other page is thresholded to black and white); otherwise BITSPERSAMPLE x SAMPLESPERPIXEL
// (samples limited to 3) picks 4 bits (16 quantized colours), 8 bits (256 colours after the data)
// or 24 bits (three planes). Other depths are rounded up to the next of these, and the record is
// changed to say what was written. A refused write raises the abort flag.
void WritePcxStream(TStream& stream, const TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// The run-length coding of one plane row of n data bytes (an odd n gets one zero byte of padding).
void IEPcxEncodeRow(const uint8_t* row, size_t n, std::vector<uint8_t>& out);

// Entry points of the single-image component: the image spans the rest of the stream.
void IEPcxReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);
void IEPcxWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
