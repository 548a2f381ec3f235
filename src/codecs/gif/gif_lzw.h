// The LZW coding of GIF pixel data: one index byte per pixel in, code sub-blocks out, and back.
#pragma once

#include "imagecore/stream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellumor {

// Decodes the pixel data of one frame. The stream is at the minimum code size byte; dest receives
// height x width index bytes in display order (interlaced rows are put in place). Pixels the code
// stream never reaches keep what dest held. Returns false (and puts the stream back where it was)
// for a minimum code size outside 2..9 or a corrupt code stream; the pixels decoded before the fault
// stay in dest. A code stream that simply runs out is not a failure: it ends with what was produced.
bool GIFLZWDecompress(TStream& stream, int height, int width, bool interlaced, uint8_t* dest);

// Encodes height x width index bytes (rows top to bottom; written in interlace order when asked):
// the minimum code size byte, the data sub-blocks (254 bytes each, the last one shorter) and the
// zero-length terminator. False when the stream refused a write.
bool GIFLZWCompress(TStream& stream, int height, int width, bool interlaced, const uint8_t* src,
                    int bitsPerPixel);

// The same decoding over code bytes already gathered from the sub-blocks. `produced` receives the
// number of pixels written (in code stream order). Returns false on a corrupt code stream.
bool IEGIFDecodeCodes(const uint8_t* codes, size_t codeLen, int minCodeSize, uint8_t* out, size_t outLen,
                      size_t& produced);

// Reads the data sub-blocks at the stream position up to and including the zero terminator (or the
// end of the stream) and appends their bytes to `out`. Returns false when the stream ended first.
bool IEGIFGatherSubBlocks(TStream& stream, std::vector<uint8_t>& out);

// Upper bound of the pixels `codeBytes` bytes of code stream can describe at a minimum code size.
uint64_t IEGIFMaxPixelsFor(uint64_t codeBytes, int minCodeSize);

} // namespace vellumor
