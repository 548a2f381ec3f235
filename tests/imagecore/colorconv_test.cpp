/*
 * Checks the pixel and row conversions between BGR and gray, CMYK, 48-bit RGB, YCbCr and CIELab,
 * and the replaceable conversion hook. Known values fix the meaning of each encoding, and round
 * trips over a grid of colours then bound the rounding error: none for CMYK, small for YCbCr and
 * CIELab. Row functions take a pixel count, not a byte count, and BGR rows store blue first. The
 * hook is a global function pointer, so the test that replaces it has to put the default back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "imagecore/colorconv.h"

using namespace vellumor;

// Gray input must come back unchanged at all 256 levels, otherwise repeated conversion of a gray
// page would drift.
TEST(ColorConvGray, ExactForGrayAndWeightedForColours) {
    for (int v = 0; v < 256; ++v) {
        const auto u = static_cast<uint8_t>(v);
        ASSERT_EQ(IEGray(u, u, u), v);
    }
    EXPECT_GT(IEGray(0, 255, 0), IEGray(255, 0, 0)); // green weighs most
    EXPECT_GT(IEGray(255, 0, 0), IEGray(0, 0, 255)); // blue least
}

TEST(ColorConvCMYK, StoredInksGiveProductOverTwoFiftyFive) {
    // The stored bytes are 255 - ink; red = (255 - C) x (255 - K) / 255 with integer division.
    for (int c = 0; c < 256; ++c)
        for (int k = 0; k < 256; ++k) {
            // Magenta is stored as 255 (no ink) and yellow as 0 (full ink), so green depends on K
            // alone and blue is always 0. For c = 100 and k = 50, red is 155 x 205 / 255 = 124
            // after truncation.
            const uint8_t px[4] = {static_cast<uint8_t>(255 - c), 255, 0, static_cast<uint8_t>(255 - k)};
            const TRGB rgb = IECMYKToRGB(px);
            ASSERT_EQ(rgb.r, (255 - c) * (255 - k) / 255) << c << "," << k;
            ASSERT_EQ(rgb.g, (255 - k) * 255 / 255);
            ASSERT_EQ(rgb.b, 0);
        }
}

TEST(ColorConvCMYK, RgbToCmykRoundTripsEveryColour) {
    uint8_t px[4];
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; g += 3)
            for (int b = 0; b < 256; b += 5) {
                const TRGB c = TRGB::FromRGB(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b));
                IERGBToCMYK(c, px);
                ASSERT_EQ(IECMYKToRGB(px), c) << r << "," << g << "," << b;
            }
    // Paper white carries no ink (stored 255), black is all key ink (stored 0).
    IERGBToCMYK(kWhite, px);
    EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
    IERGBToCMYK(kBlack, px);
    // Only the key byte is checked: with it at 0 the product is 0 whatever the other inks are.
    EXPECT_EQ(px[3], 0);
    // Pure cyan: full cyan ink, no black.
    IERGBToCMYK(TRGB::FromRGB(0, 255, 255), px);
    EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{0, 255, 255, 255}));
}

TEST(ColorConvCMYK, RowsMatchPixelFunctions) {
    const std::vector<uint8_t> bgr = {0, 0, 0, 255, 255, 255, 10, 200, 30, 1, 2, 3, 250, 128, 7};
    std::vector<uint8_t> cmyk(5 * 4), back(bgr.size());
    IEBGRToCMYKRow(bgr.data(), cmyk.data(), 5);
    IECMYKToBGRRow(cmyk.data(), back.data(), 5);
    EXPECT_EQ(back, bgr);
    // The round trip above would also pass if both row functions shared an error. This ties the
    // CMYK bytes to the single-pixel function.
    for (int i = 0; i < 5; ++i) {
        const TRGB c = IECMYKToRGB(&cmyk[static_cast<size_t>(4 * i)]);
        // TRGB lists its members blue first, so the bytes of a BGR row go in unchanged.
        EXPECT_EQ(c, (TRGB{bgr[static_cast<size_t>(3 * i)], bgr[static_cast<size_t>(3 * i + 1)],
                           bgr[static_cast<size_t>(3 * i + 2)]}));
    }
}

TEST(ColorConvRGB48, HighByteInBothByteOrders) {
    // Low bytes of 0xff show that the low byte is dropped, not rounded: 0x12ff gives 0x12 and
    // 0x00ff gives 0x00.
    const uint16_t native[6] = {0x12ff, 0x3400, 0xab01, 0xffff, 0x00ff, 0x8000};
    uint8_t bgr[6];
    IERGB48ToBGRRow(native, bgr, 2);
    EXPECT_EQ(std::vector<uint8_t>(bgr, bgr + 6), (std::vector<uint8_t>{0xab, 0x34, 0x12, 0x80, 0x00, 0xff}));
    // The same six samples written high byte first, so the result must equal the one above.
    const uint8_t swapped[12] = {0x12, 0xff, 0x34, 0x00, 0xab, 0x01, 0xff, 0xff, 0x00, 0xff, 0x80, 0x00};
    uint8_t bgr2[6];
    IERGB48SwappedToBGRRow(swapped, bgr2, 2);
    EXPECT_EQ(std::vector<uint8_t>(bgr2, bgr2 + 6), std::vector<uint8_t>(bgr, bgr + 6));
    uint16_t back[6];
    IEBGRToRGB48Row(bgr, back, 2);
    // Widening repeats the byte (0x12 x 257 = 0x1212), so 0xff becomes 0xffff and full white is
    // kept.
    EXPECT_EQ(back[0], 0x1212);
    EXPECT_EQ(back[2], 0xabab);
}

// Every width around the 16-pixel blocks of the fast path, apart and in place, with the bytes just past
// the row left alone.
TEST(ColorConvSwap, RedAndBlueExchangedAtEveryWidth) {
    for (int width : {0, 1, 2, 5, 6, 15, 16, 17, 31, 32, 33, 47, 48, 49, 100, 2550}) {
        const size_t n = static_cast<size_t>(width) * 3;
        // Four spare bytes follow each row to reveal a block write that runs past the end.
        std::vector<uint8_t> src(n + 4), dst(n + 4, 0xEE);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
        std::vector<uint8_t> want(n);
        for (size_t x = 0; x < n; x += 3) {
            want[x] = src[x + 2];
            want[x + 1] = src[x + 1];
            want[x + 2] = src[x];
        }
        IESwapRedBlueRow(src.data(), dst.data(), width);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.begin())) << "width " << width;
        for (size_t i = n; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE) << "width " << width;
        const uint8_t past = src[n];
        // Overwrites src, so it has to follow the separate-buffer check; want was computed
        // beforehand and still holds. At width 0 nothing may change.
        IESwapRedBlueRow(src.data(), src.data(), width);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), src.begin())) << "in place, width " << width;
        EXPECT_EQ(src[n], past);
    }
}

TEST(ColorConvYCbCr, KnownValuesAndRoundTrip) {
    const TIEYCbCrConverter conv;
    // Chroma 128 is the neutral point, so the luma value alone sets the gray level.
    EXPECT_EQ(conv.ToRGB(255, 128, 128), kWhite);
    EXPECT_EQ(conv.ToRGB(0, 128, 128), kBlack);
    EXPECT_EQ(conv.ToRGB(100, 128, 128), (TRGB{100, 100, 100}));
    // JPEG red: Y 76, Cb 85, Cr 255 -> about (254, 0, 0).
    const TRGB red = conv.ToRGB(76, 85, 255);
    EXPECT_GE(red.r, 253);
    EXPECT_LE(red.g, 1);
    EXPECT_LE(red.b, 1);

    // The largest error of any channel over the grid. Two levels are allowed because both
    // directions round to 8 bits.
    int worst = 0;
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 51) {
                const uint8_t bgr[3] = {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
                uint8_t ycc[3], back[3];
                IEBGRToYCbCrRow(bgr, ycc, 1);
                conv.RowToBGR(ycc, back, 1);
                for (int i = 0; i < 3; ++i) worst = std::max(worst, std::abs(back[i] - bgr[i]));
            }
    EXPECT_LE(worst, 2);
}

TEST(ColorConvYCbCr, ReferenceBlackWhiteRescales) {
    TIEYCbCrCoefficients studio;
    // Pairs of black and white for Y, Cb and Cr. Luma 16 to 235 is stretched to 0 to 255, and
    // chroma is centred on 128 with 240 as its full value.
    studio.referenceBlackWhite = {16, 235, 128, 240, 128, 240};
    const TIEYCbCrConverter conv(studio);
    EXPECT_EQ(conv.ToRGB(16, 128, 128), kBlack);
    EXPECT_EQ(conv.ToRGB(235, 128, 128), kWhite);
    EXPECT_EQ(conv.ToRGB(0, 128, 128), kBlack);   // below black clamps
    EXPECT_EQ(conv.ToRGB(255, 128, 128), kWhite); // above white clamps
}

TEST(ColorConvCIELab, NeutralAxisAndPrimaries) {
    for (TIEWhitePoint wp : {iewpD50, iewpD65}) {
        const TIECIELabConverter conv(wp);
        // L* is stored as 0 to 255 for 0 to 100, and neutral a* and b* are 0, not 128 as in YCbCr.
        EXPECT_EQ(conv.ToRGB(255, 0, 0), kWhite) << int(wp);
        EXPECT_EQ(conv.ToRGB(0, 0, 0), kBlack) << int(wp);
        const TRGB mid = conv.ToRGB(128, 0, 0);
        EXPECT_LE(std::abs(mid.r - mid.g), 1);
        EXPECT_LE(std::abs(mid.b - mid.g), 1);
        EXPECT_NEAR(mid.g, 119, 2); // L* 50 is sRGB 119
    }
    // sRGB red is L* 53.2, a* 80.1, b* 67.2 against D65.
    const TIECIELabConverter d65(iewpD65);
    uint8_t lab[3];
    d65.ToLab(TRGB::FromRGB(255, 0, 0), lab);
    // 53.2 x 255 / 100 is about 136.
    EXPECT_NEAR(lab[0], 136, 1);
    // a* and b* are signed values kept in unsigned bytes, so they need the cast before comparing.
    EXPECT_NEAR(static_cast<int8_t>(lab[1]), 80, 1);
    EXPECT_NEAR(static_cast<int8_t>(lab[2]), 67, 1);
    // A negative a* is green, a negative b* is blue.
    const TRGB green = d65.ToRGB(200, -60, 0);
    EXPECT_GT(green.g, green.r);
    const TRGB blue = d65.ToRGB(128, 0, -60);
    EXPECT_GT(blue.b, blue.r);
}

TEST(ColorConvCIELab, RoundTripStaysClose) {
    const TIECIELabConverter conv(iewpD50);
    int worst = 0, grayWorst = 0;
    long total = 0, count = 0;
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15) {
                const uint8_t bgr[3] = {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
                uint8_t lab[3], back[3];
                conv.RowFromBGR(bgr, lab, 1);
                conv.RowToBGR(lab, back, 1);
                for (int i = 0; i < 3; ++i) {
                    const int d = std::abs(back[i] - bgr[i]);
                    worst = std::max(worst, d);
                    // Grays are tracked apart because their a* and b* are 0 and lose nothing to
                    // whole units, which allows the much tighter limit of 1.
                    if (r == g && g == b) grayWorst = std::max(grayWorst, d);
                    total += d;
                    ++count;
                }
            }
    // 8-bit Lab keeps a* and b* in whole units: a channel near 0 (where the sRGB curve is steepest)
    // moves by up to about 20 levels, everything else stays close.
    EXPECT_LE(grayWorst, 1);
    EXPECT_LE(worst, 20);
    EXPECT_LT(double(total) / double(count), 1.5);
}

namespace {
int gHookCalls = 0;
// Counts the call and passes it on, so the conversion still works while the hook is in place.
bool CountingHook(const void* in, TIEColorSpace is, void* out, TIEColorSpace os, int w, TIOParamsVals* p) {
    ++gHookCalls;
    return IEDefaultConvertColorFunction(in, is, out, os, w, p);
}
} // namespace

TEST(ColorConvHook, DefaultPairsReplaceableAndRefusals) {
    // The pointer is shared by the whole program, so the test first makes sure it starts from the
    // default.
    ASSERT_EQ(IEConvertColorFunction, &IEDefaultConvertColorFunction);
    const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    uint8_t bgr[6];
    EXPECT_TRUE(IEConvertColorFunction(rgb, iecmsRGB, bgr, iecmsBGR, 2, nullptr));
    EXPECT_EQ(std::vector<uint8_t>(bgr, bgr + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));

    // In place is allowed for same-size pairs.
    uint8_t inplace[3] = {9, 8, 7};
    EXPECT_TRUE(IEConvertColorFunction(inplace, iecmsBGR, inplace, iecmsRGB, 1, nullptr));
    EXPECT_EQ(inplace[0], 7);
    EXPECT_EQ(inplace[2], 9);

    // No direct path between two non-BGR spaces: refused, output untouched.
    uint8_t out[4] = {42, 42, 42, 42};
    EXPECT_FALSE(IEConvertColorFunction(rgb, iecmsYCbCr, out, iecmsCMYK, 1, nullptr));
    EXPECT_EQ(out[0], 42);

    IEConvertColorFunction = CountingHook;
    IEConvertColorFunction(rgb, iecmsRGB, bgr, iecmsBGR, 2, nullptr);
    // Restored before the count is checked, so a failed expectation cannot leave the counting hook
    // installed for later tests.
    IEConvertColorFunction = IEDefaultConvertColorFunction;
    EXPECT_EQ(gHookCalls, 1);
}
