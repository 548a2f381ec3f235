// Fax decoders on arbitrary data: the first bytes choose the width, mode and fill order, the rest is the
// strip. Every row is decoded the way the TIFF reader does it; nothing may read or write outside its
// buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/tiff/ccitt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int width = 1 + ((data[0] | (data[1] << 8)) % 3000);
    const int mode = data[2] & 3;
    const int fillOrder = (data[2] & 4) ? 2 : 1;
    data += 3;
    size -= 3;
    const int64_t len = static_cast<int64_t>(size);
    const size_t rowBytes = static_cast<size_t>((width + 7) / 8);
    std::vector<uint8_t> row(rowBytes), ref(rowBytes, 0xFF);
    int64_t bitPos = 0, src = 0;
    for (int y = 0; y < 64; ++y) {
        switch (mode) {
        case 0: src += vellumor::CCITTHuffmanGetLine(row.data(), data + src, len - src, width, fillOrder); break;
        case 1: bitPos = vellumor::_CCITTHuffmanGetLine(row.data(), data, len, width, bitPos, fillOrder); break;
        case 2: bitPos = vellumor::CCITT3_2D_GetLine(row.data(), data, len, width, ref.data(), bitPos, fillOrder, true); break;
        default: bitPos = vellumor::CCITT3_2D_GetLine(row.data(), data, len, width, ref.data(), bitPos, fillOrder, false); break;
        }
        if (src > len) __builtin_trap(); // a decoder reported more bytes than it was given
    }
    // The encoders take the decoded rows back.
    vellumor::TMemoryStream out;
    bool abort = false;
    int bits = 0;
    uint8_t carried = 0;
    std::vector<uint8_t> encRef;
    vellumor::CCITTHuffmanPutLineG4(row.data(), width, out, fillOrder, abort, encRef, bits, carried);
    vellumor::CCITTHuffmanPutLineG4(ref.data(), width, out, fillOrder, abort, encRef, bits, carried);
    vellumor::CCITTHuffmanPutLineG4(nullptr, width, out, fillOrder, abort, encRef, bits, carried);
    return 0;
}
