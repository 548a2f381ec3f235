// Basic value types shared by every part of the image pack.
#pragma once

#include <cstdint>

namespace vellumor {

// A colour stored blue, green, red (the order of the page bitmaps' 24-bit rows).
struct TRGB {
    uint8_t b = 0;
    uint8_t g = 0;
    uint8_t r = 0;

    static constexpr TRGB FromRGB(uint8_t red, uint8_t green, uint8_t blue) { return TRGB{blue, green, red}; }
    friend constexpr bool operator==(const TRGB&, const TRGB&) = default;
};
static_assert(sizeof(TRGB) == 3);

constexpr TRGB kWhite{255, 255, 255};
constexpr TRGB kBlack{0, 0, 0};

// Pixel formats of TIEBitmap. ie32f, ieCIELab and ie32RGB are declared for completeness; Allocate refuses them.
enum TIEPixelFormat : uint8_t {
    ienull,
    ie1g,     // 1 bit per pixel, first pixel in the most significant bit, a set bit is white
    ie8p,     // 8-bit index into a palette of up to 256 TRGB entries
    ie8g,     // 8-bit grey
    ie16g,    // 16-bit grey (native byte order)
    ie24RGB,  // 3 bytes per pixel stored blue, green, red
    ie32f,    // not supported
    ieCMYK,   // 4 bytes per pixel, each ink stored inverted (255 - ink)
    ie48RGB,  // three 16-bit values per pixel, red first
    ieCIELab, // not supported
    ie32RGB,  // not supported
};

// Bits per pixel of a format; 0 for ienull and the unsupported formats.
constexpr int IEBitsPerPixel(TIEPixelFormat f) {
    switch (f) {
    case ie1g: return 1;
    case ie8p: return 8;
    case ie8g: return 8;
    case ie16g: return 16;
    case ie24RGB: return 24;
    case ieCMYK: return 32;
    case ie48RGB: return 48;
    default: return 0;
    }
}

// How conversions to ie1g (and palette reductions) choose pixels.
enum TIEDitherMethod : uint8_t { ieOrdered, ieThreshold };

} // namespace vellumor
