// TIEQuantizer: chooses a palette of at most N colours for an image and maps colours to its indices.
//
// The palette depends on the image:
//  - an ie8p image keeps its own palette: its first min(N, PaletteUsed()) entries;
//  - a gray image (every pixel has red = green = blue; always so for ie1g, ie8g and ie16g) gets the gray
//    ramp of N levels, entry i = i * 255 / (N - 1) rounded, so that an index IS the gray level scaled
//    to N levels (what black-is-zero writers store); IsGray() tells;
//  - an image with at most N distinct colours gets exactly those colours (in the order first met, row
//    by row), and every colour of the image maps to itself; IsExact() tells;
//  - any other image gets a median cut over a 5-bit-per-channel histogram, refined by two rounds of
//    k-means, and colours map to the nearest entry of their histogram cell.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/types.h"

namespace vellumor {

class TIEQuantizer {
public:
    // colors is clamped to 1..256.
    TIEQuantizer(const TIEBitmap& image, int colors);
    ~TIEQuantizer();
    TIEQuantizer(const TIEQuantizer&) = delete;
    TIEQuantizer& operator=(const TIEQuantizer&) = delete;

    int ColorCount() const { return static_cast<int>(palette_.size()); }
    const std::vector<TRGB>& Palette() const { return palette_; }
    TRGB PaletteEntry(int i) const { return palette_[static_cast<size_t>(i)]; }
    bool IsGray() const { return gray_; }
    bool IsExact() const { return exact_; }

    // Index of a colour (for a gray palette: of its luminance).
    int GetRGBIndex(TRGB c) const;
    // Maps a row of blue-green-red pixels to one index byte per pixel.
    void MapRow(const uint8_t* bgr, uint8_t* indices, int width) const;

private:
    int Nearest(TRGB c) const;
    int CellIndex(unsigned cell) const;
    int ExactIndex(TRGB c) const;
    void BuildExact(const std::vector<uint32_t>& colors);
    void BuildMedianCut(const TIEBitmap& image, int colors);

    std::vector<TRGB> palette_;
    bool gray_ = false;
    bool exact_ = false;
    bool ownPalette_ = false;
    // Exact palettes: open-addressing table of colour (0x00RRGGBB | 1 << 24 when used) -> index.
    std::vector<uint32_t> hashKeys_;
    std::vector<uint8_t> hashIndex_;
    // Median-cut palettes: histogram cell (5 bits per channel) -> index + 1, filled on first use.
    mutable std::vector<uint16_t> cellLut_;
    std::vector<uint32_t> cellMean_; // mean colour of each histogram cell's pixels, 0 when empty
};

} // namespace vellumor
