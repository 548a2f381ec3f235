// TIFF LZW (compression 5): codes of 9 to 12 bits, most significant bit first, Clear 256, end of
// information 257, first free code 258, code width raised one code early (at 511, 1023, 2047).
// These are the default TIFF LZW hooks (TIFF_LZWDECOMPFUNC / TIFF_LZWCOMPFUNC of the parameter record).
#pragma once

#include <cstdint>
#include <memory>

#include "imagecore/params.h"

namespace vellumor {

// Decodes the next row of rowLen bytes of one strip. The first call (null state) creates the strip's
// state; the same stripData / stripLen must be passed on every call for that strip; bytes are never read
// outside them. A call with null stripData releases the state and returns null.
// Returns the row (valid until the next call), or null when the code table would overflow or the code
// after a Clear is not in the table (the caller then aborts the page). A row cut short by the end of the
// data, by an end-of-information code or by an invalid code keeps, past the decoded bytes, the bytes of
// the previous row (zeros for the first).
// fillOrder 2: every input byte's bit order is reversed before codes are taken from it.
const uint8_t* TIFFLZWDecompress(const uint8_t* stripData, int64_t stripLen, int rowLen,
                                 std::unique_ptr<TLZWState>& state, int fillOrder);

// Encodes one row of a strip (rows follow each other without a break). The first call (null state)
// creates the state and writes the Clear code; a call with null row writes the pending code and EOI,
// pads the last byte with zero bits, flushes and releases the state.
// Returns false when the stream refused a write.
bool TIFFLZWCompress(const uint8_t* row, int rowLen, TStream* stream, std::unique_ptr<TLZWState>& state);

} // namespace vellumor
