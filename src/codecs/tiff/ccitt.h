// CCITT fax codings of bilevel rows: modified Huffman (one-dimensional), Group 3 one- and
// two-dimensional, and Group 4.
//
// Decoded rows: 1 bit = white, 0 bit = black, first pixel in the most significant bit, (width + 7) / 8
// bytes; every decoder fills the whole output row (bits past the width stay 1).
// Rows handed to the encoders use the opposite convention: 0 = white, 1 = black.
//
// Everything that links one row to the next (bit position, reference line, carried partial byte)
// belongs to the caller, so the functions keep no state of their own and can run on several threads.
// Decoders never read outside [input, input + inputLen) (bits past the end read as 0) and never write
// outside the output row. Fill order 1: the first bit of a byte is its most significant bit;
// fill order 2: its least significant bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagecore/stream.h"

namespace vellumor {

// ------------------------------------------------------------------------------------------ decoding

// One one-dimensional (modified Huffman) row from bit position bitPos; returns the new bit position.
// EOL codes that start the row (with any zero fill bits before them) are skipped; an EOL after the
// row began ends it (the returned position is that EOL's, so the next row starts with it).
// Undecodable bits are skipped one at a time; data that ends inside the row leaves the rest white.
int64_t _CCITTHuffmanGetLine(uint8_t* output, const uint8_t* input, int64_t inputLen, int width, int64_t bitPos,
                             int fillOrder);

// One modified-Huffman row (TIFF compression 2) starting at bit 0 of input; returns the number of bytes
// consumed (bits rounded up to whole bytes, never more than inputLen).
int64_t CCITTHuffmanGetLine(uint8_t* output, const uint8_t* input, int64_t inputLen, int width, int fillOrder);

// One two-dimensional row against refLine ((width + 7) / 8 bytes, decoded-row convention, all 0xFF for
// the first row of a strip); returns the new bit position. On return refLine holds the decoded row.
// g3Mode: fill bits before EOL codes are accepted (Group 3); an EOL as the row's first code is followed
// by a tag bit, 1 = the row is coded one-dimensionally.
int64_t CCITT3_2D_GetLine(uint8_t* output, const uint8_t* input, int64_t inputLen, int width, uint8_t* refLine,
                          int64_t bitPos, int fillOrder, bool g3Mode);

// ------------------------------------------------------------------------------------------ encoding
//
// Encoders write whole bytes to the stream; a refused write raises `aborting` (nothing is thrown).
// The carried partial byte (carriedBits 0..7 bits) is kept by the caller between rows of a strip and
// starts at 0 bits for every strip. carriedByte holds those bits exactly as they will appear in the
// file (fill order already applied, unused bits 0), so writing it as it is pads it correctly.
// A null row ends the strip: the end-of-strip codes (if any) and the carried bits are written, padded
// with zero bits to a whole byte, and the carried state returns to 0.
// refLine is the encoder's reference line (0 = white convention, (width + 7) / 8 bytes); an empty
// vector means "no reference line yet" (start of strip); the end of a strip clears it.

// One modified-Huffman row (compression 2): coded from a fresh byte, padded with zero bits, written.
void CCITTHuffmanPutLine(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& aborting);

// Group 3 one-dimensional: an EOL and the row's codes follow the previous row's bits directly (no fill
// bits). Readers of Group 3 data synchronise on the EOL that starts every row.
void CCITTHuffmanPutLineG3(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& aborting,
                           int& carriedBits, uint8_t& carriedByte);

// Group 3 two-dimensional, K infinite: first row EOL + tag 1 + one-dimensional codes, every further row
// EOL + tag 0 + two-dimensional codes against the previous row. End of strip: one EOL, then padding.
void CCITTHuffmanPutLineG32D(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& aborting,
                             std::vector<uint8_t>& refLine, int& carriedBits, uint8_t& carriedByte);

// Group 4: every row coded two-dimensionally against the previous one (all white before the first).
// End of strip: EOL EOL (end of facsimile block), then padding.
void CCITTHuffmanPutLineG4(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& aborting,
                           std::vector<uint8_t>& refLine, int& carriedBits, uint8_t& carriedByte);

// The one-dimensional run coder: appends the row's codes to out at bit position bitPos (bits already in
// the byte at bitPos / 8 before bitPos are kept, later bytes are overwritten) and advances bitPos.
// Returns false (and writes nothing) when the codes could not fit in outSize bytes;
// CCITTMaxRowBytes(width) bytes past bitPos / 8 are always enough.
bool _CCITTHuffmanPutLine(const uint8_t* row, int width, uint8_t* out, size_t outSize, int fillOrder,
                          int64_t& bitPos);

// An upper bound of the bytes one coded row of the given width can take in any of the codings,
// including an EOL, a tag bit and the end-of-strip codes.
size_t CCITTMaxRowBytes(int width);

} // namespace vellumor
