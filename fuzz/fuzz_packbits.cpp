// PackBits row decoder on arbitrary blocks: the first bytes choose the row length and fill order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/tiff/packbits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Two bytes, low one first, give a length of 1 to 5000; 0x88 0x13 is 5000, which wraps to a
    // length of 1.
    const int rowLen = 1 + ((data[0] | (data[1] << 8)) % 5000);
    const int fillOrder = (data[2] & 1) ? 2 : 1;
    data += 3;
    size -= 3;
    std::vector<uint8_t> row(static_cast<size_t>(rowLen));
    int64_t pos = 0;
    const int64_t len = static_cast<int64_t>(size);
    while (pos < len) {
        const int64_t before = pos;
        vellumor::PackBitsDecodeRow(data, len, pos, row.data(), rowLen, fillOrder);
        // A call that did not move pos forward would keep this loop running for ever.
        if (pos <= before || pos > len) __builtin_trap();
    }
    vellumor::TMemoryStream out;
    bool abort = false;
    // Encodes the last decoded row, or zeros when no block bytes followed the header.
    vellumor::PackBitsEncodeRow(row.data(), rowLen, out, abort);
    return 0;
}
