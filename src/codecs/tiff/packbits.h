// PackBits (TIFF compression 32773): a signed control byte n, then n + 1 literal bytes (0..127) or one
// byte repeated 1 - n times (-127..-1); -128 is skipped.
#pragma once

#include <cstdint>

#include "imagecore/stream.h"

namespace vellumor {

// Decodes one row of rowLen bytes from block[srcPos..blockLen) into row and advances srcPos past every
// control byte and data byte it took. Bytes a run would produce beyond the row are dropped (runs are not
// carried into the next row). When the block ends first, the rest of the row is left as it was.
// fillOrder 2: each source byte's bit order is reversed before it is used (the block is not changed).
// Returns the number of row bytes produced.
int PackBitsDecodeRow(const uint8_t* block, int64_t blockLen, int64_t& srcPos, uint8_t* row, int rowLen,
                      int fillOrder);

// Encodes one row and writes it: repeats of 4 to 128 equal bytes become repeat runs, everything else
// literal runs of at most 128 bytes. A refused write raises `aborting`.
void PackBitsEncodeRow(const uint8_t* row, int rowLen, TStream& stream, bool& aborting);

} // namespace vellumor
