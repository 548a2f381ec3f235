// Bit order of bytes for fill order 2 (the first pixel in the least significant bit).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellumor {

// Each byte value with its bits in the opposite order.
inline constexpr std::array<uint8_t, 256> kTIFFReversedBits = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int k = 0; k < 8; ++k)
            if (i & (1 << k)) r |= 1 << (7 - k);
        t[static_cast<size_t>(i)] = static_cast<uint8_t>(r);
    }
    return t;
}();

inline void TIFFReverseBits(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = kTIFFReversedBits[p[i]];
}

} // namespace vellumor
