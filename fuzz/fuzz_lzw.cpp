// LZW decoder on arbitrary strips: the first bytes choose the row length and fill order.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/tiff/lzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int rowLen = 1 + ((data[0] | (data[1] << 8)) % 5000);
    const int fillOrder = (data[2] & 1) ? 2 : 1;
    data += 3;
    size -= 3;
    std::unique_ptr<vellumor::TLZWState> state;
    volatile uint8_t sink = 0;
    for (int y = 0; y < 200; ++y) {
        const uint8_t* row = vellumor::TIFFLZWDecompress(data, static_cast<int64_t>(size), rowLen, state, fillOrder);
        if (!row) break;
        sink = sink ^ row[0] ^ row[rowLen - 1];
    }
    vellumor::TIFFLZWDecompress(nullptr, 0, rowLen, state, fillOrder);
    return 0;
}
