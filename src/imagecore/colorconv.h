// Colour conversions shared by the codecs: gray, CMYK, 48-bit RGB, YCbCr and CIELab to and from the
// blue-green-red order of ie24RGB rows, and the replaceable row-conversion hook IEConvertColorFunction.
//
// Byte layouts of the colour spaces (one row = width pixels, packed, no padding):
//   iecmsBGR      3 bytes: blue, green, red (an ie24RGB row)
//   iecmsRGB      3 bytes: red, green, blue (file order)
//   iecmsGray8    1 byte
//   iecmsCMYK     4 bytes: cyan, magenta, yellow, black, each stored INVERTED (255 - ink), exactly as the
//                 rows of an ieCMYK bitmap hold them. Files carry real inks: invert every byte on the
//                 way in before converting, and on the way out after converting.
//   iecmsRGB48    three 16-bit values in native byte order, red first (an ie48RGB row)
//   iecmsRGB48_SE three 16-bit values with their bytes swapped (big-endian files on this machine)
//   iecmsYCbCr    3 bytes: Y, Cb, Cr (JPEG/TIFF coefficients and full-range reference black/white)
//   iecmsCIELab   3 bytes: L* scaled 0..255 to 0..100, then a* and b* as signed bytes (8-bit TIFF CIELab)
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "imagecore/types.h"

namespace vellumor {

class TIOParamsVals;

enum TIEColorSpace : uint8_t {
    iecmsBGR,
    iecmsRGB,
    iecmsGray8,
    iecmsCMYK,
    iecmsRGB48,
    iecmsRGB48_SE,
    iecmsYCbCr,
    iecmsCIELab,
};

// ---------------------------------------------------------------- gray

// Luminance of a colour, 0.30 R + 0.59 G + 0.11 B in 8-bit fixed point; exact for gray colours
// (IEGray(v, v, v) == v).
constexpr uint8_t IEGray(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((r * 77u + g * 150u + b * 29u + 128u) >> 8);
}
constexpr uint8_t IEGray(TRGB c) { return IEGray(c.r, c.g, c.b); }
constexpr bool IEIsGray(TRGB c) { return c.r == c.g && c.g == c.b; }

void IEBGRToGrayRow(const uint8_t* bgr, uint8_t* gray, int width);
void IEGrayToBGRRow(const uint8_t* gray, uint8_t* bgr, int width);

// Exchanges the first and third byte of every 3-byte pixel: red-green-blue rows to blue-green-red and
// back. src and dst may be the same row; otherwise they must not overlap.
void IESwapRedBlueRow(const uint8_t* src, uint8_t* dst, int width);

// ---------------------------------------------------------------- CMYK (inverted storage)

// red = C' x K' / 255 (integer division), C' = 255 - cyan ink = the stored value; likewise green from
// magenta and blue from yellow.
TRGB IECMYKToRGB(const uint8_t cmykInverted[4]);
// Black generation with the largest channel (K' = max(R, G, B)) and the colour inks chosen so that
// IECMYKToRGB gives the same colour back exactly. Writes 4 inverted bytes.
void IERGBToCMYK(TRGB c, uint8_t cmykInverted[4]);
void IECMYKToBGRRow(const uint8_t* cmyk, uint8_t* bgr, int width);
void IEBGRToCMYKRow(const uint8_t* bgr, uint8_t* cmyk, int width);

// ---------------------------------------------------------------- 48-bit RGB (high byte taken)

void IERGB48ToBGRRow(const uint16_t* rgb48, uint8_t* bgr, int width);
void IERGB48SwappedToBGRRow(const uint8_t* rgb48BigEndian, uint8_t* bgr, int width);
// value * 257, so that the high byte gives the 8-bit value back.
void IEBGRToRGB48Row(const uint8_t* bgr, uint16_t* rgb48, int width);

// ---------------------------------------------------------------- YCbCr

struct TIEYCbCrCoefficients {
    double lumaRed = 0.299;
    double lumaGreen = 0.587;
    double lumaBlue = 0.114;
    // Y black, Y white, Cb black, Cb white, Cr black, Cr white (full range by default).
    std::array<double, 6> referenceBlackWhite{0, 255, 128, 255, 128, 255};
};

// YCbCr to RGB through tables built once for the coefficients. Cheap to use, not to build.
class TIEYCbCrConverter {
public:
    explicit TIEYCbCrConverter(const TIEYCbCrCoefficients& coeffs = {});
    TRGB ToRGB(uint8_t y, uint8_t cb, uint8_t cr) const {
        const int yv = yTab_[y];
        return TRGB{Clamp(yv + cbB_[cb]), Clamp(gY_[y] + cbG_[cb] + crG_[cr]), Clamp(yv + crR_[cr])};
    }
    // Rows of interleaved Y, Cb, Cr bytes to BGR.
    void RowToBGR(const uint8_t* ycbcr, uint8_t* bgr, int width) const;

private:
    static constexpr int kShift = 16;
    static uint8_t Clamp(int v) {
        v >>= kShift;
        return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    // Fixed point values with the rounding half already added to the Y tables.
    std::array<int, 256> yTab_{}, gY_{}, crR_{}, cbB_{}, crG_{}, cbG_{};
};

// The forward conversion with the JPEG coefficients (full range), rounded.
void IEBGRToYCbCrRow(const uint8_t* bgr, uint8_t* ycbcr, int width);

// ---------------------------------------------------------------- CIELab

enum TIEWhitePoint : uint8_t { iewpD50, iewpD65 };

// 8-bit CIELab to and from sRGB (D65 display). Lab data relative to D50 (the ICC convention, the default
// of TIFF CIELab pages) is adapted to D65 with the Bradford transform, so L* 100 with a* = b* = 0 is white
// whichever white point is chosen.
class TIECIELabConverter {
public:
    explicit TIECIELabConverter(TIEWhitePoint white = iewpD50);
    ~TIECIELabConverter();
    TIECIELabConverter(const TIECIELabConverter&) = delete;
    TIECIELabConverter& operator=(const TIECIELabConverter&) = delete;

    TRGB ToRGB(uint8_t L, int8_t a, int8_t b) const;
    void ToLab(TRGB c, uint8_t lab[3]) const;
    void RowToBGR(const uint8_t* lab, uint8_t* bgr, int width) const;
    void RowFromBGR(const uint8_t* bgr, uint8_t* lab, int width) const;

private:
    struct Tables;
    std::unique_ptr<Tables> t_;
};

// ---------------------------------------------------------------- the row-conversion hook

// Converts one row of width pixels from one colour space to another. params may be null; the default
// ignores it (there is no colour management on this platform). Returns false, leaving the output
// untouched, for a pair it cannot convert.
using TIEConvertColorFunction = bool (*)(const void* input, TIEColorSpace inputSpace, void* output,
                                         TIEColorSpace outputSpace, int width, TIOParamsVals* params);

// Pairs of the default: every space to iecmsBGR, and iecmsBGR to iecmsRGB, iecmsGray8, iecmsCMYK,
// iecmsRGB48, iecmsYCbCr and iecmsCIELab. CIELab uses the D50 white; YCbCr the JPEG coefficients.
bool IEDefaultConvertColorFunction(const void* input, TIEColorSpace inputSpace, void* output,
                                   TIEColorSpace outputSpace, int width, TIOParamsVals* params);

// The hook every codec calls; IEDefaultConvertColorFunction unless replaced.
extern TIEConvertColorFunction IEConvertColorFunction;

} // namespace vellumor
