// The palette of a page written with one sample of 2 to 8 (or 16) bits: gray levels when the page is
// gray, otherwise up to N colours chosen from the page (exact when it has no more than N colours).
#pragma once

#include <cstdint>
#include <vector>

#include "imagecore/bitmap.h"

namespace vellumor {

class TTIFFPalette {
public:
    // `page` is ie24RGB.
    TTIFFPalette(const TIEBitmap& page, int colors);
    bool IsGray() const { return gray_; }
    int Size() const { return static_cast<int>(colors_.size()); }
    TRGB Color(int i) const { return i >= 0 && i < Size() ? colors_[static_cast<size_t>(i)] : kBlack; }
    // Palette indexes of a row of blue-green-red pixels.
    void Indexes(const uint8_t* bgr, int width, uint8_t* idx) const;

private:
    uint8_t Nearest(TRGB c) const;
    bool gray_ = true;
    int n_ = 0;
    std::vector<TRGB> colors_;
    mutable std::vector<int16_t> cache_; // 15-bit colour -> index, -1 unknown
    std::vector<std::pair<uint32_t, uint8_t>> exact_; // sorted colour keys of an exact palette
};

} // namespace vellumor
