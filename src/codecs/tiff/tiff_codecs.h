// The decompressors and helpers the TIFF reader calls, behind one small interface: CCITT rows,
// PackBits rows and JPEG blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/tiff/tiff_vars.h"
#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"

namespace vellumor {

// One modified-Huffman row (compression 2) from the start of `in`; returns the bytes consumed (0: none).
size_t TIFFDecodeMHRow(uint8_t* out, const uint8_t* in, size_t inLen, int width, int fillOrder);
// One Group 3 one-dimensional row at bit `bitPos`; returns the new bit position.
int64_t TIFFDecode1DRow(uint8_t* out, const uint8_t* in, size_t inLen, int width, int64_t bitPos, int fillOrder);
// One two-dimensional row against `refLine` (left holding the decoded row); returns the new bit position.
int64_t TIFFDecode2DRow(uint8_t* out, const uint8_t* in, size_t inLen, int width, uint8_t* refLine, int64_t bitPos,
                        int fillOrder, bool g3);
// PackBits into `out` until outLen bytes are produced or the input is used up; returns the bytes consumed.
size_t TIFFPackBitsDecodeRow(uint8_t* out, size_t outLen, const uint8_t* in, size_t inLen, int fillOrder);

// A JPEG-compressed block (compression 7) into a 24-bit bitmap of width x rows. False when nothing came.
bool TIFFDecodeJPEGBlock(const TTIFFVars& v, const uint8_t* data, size_t len, TIEBitmap& out, int rows, int width,
                         TProgressRec& progress);
// An old-style JPEG page (compression 6) into the allocated 24-bit page.
void TIFFDecodeOldJPEG(const TTIFFVars& v, TStream& stream, int64_t base, TIEBitmap& page, TProgressRec& progress);

} // namespace vellumor
