/*
 * Checks turning, mirroring and resampling of bitmaps. The orientation tests build images with an
 * uneven pixel pattern, apply the operation in place and look up each source pixel at the position
 * that Upright works out separately, so an untouched copy of the source is kept. Alpha and
 * palettes must follow the pixels. The resampling tests compare exact output values, then cover
 * sizes that are refused or give an empty result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imagecore/transform.h"

using namespace vellumor;

namespace {

// An asymmetric image whose every pixel differs from the others (two values only for ie1g).
TIEBitmap Numbered(TIEPixelFormat f, int w, int h) {
    TIEBitmap b(w, h, f);
    for (int y = 0; y < h; ++y) {
        std::memset(b.GetScanLine(y), 0, b.RowLen());
        for (int x = 0; x < w; ++x) {
            const int n = y * w + x;
            const auto v = static_cast<uint8_t>(n * 7 + 3);
            if (f == ie1g) {
                // For width 11 this whitens columns 0, 3, 6 and 9 of row 0, nothing in row 1, and
                // all but columns 2, 5 and 8 of row 2, so a mirrored or turned result differs from
                // the source.
                if ((n * n + y) % 3 == 0) b.FillRect(x, y, x, y, kWhite);
            } else {
                b.FillRect(x, y, x, y, TRGB::FromRGB(v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(n)));
            }
        }
    }
    return b;
}

struct Place {
    int x, y;
};
// Where the stored pixel (x, y) of a w x h image lands in the upright image.
Place Upright(int o, int x, int y, int w, int h) {
    // Cases 5 to 8 swap the axes, so x is bounded by h and y by w. With w = 11 and h = 3, case 6
    // sends the stored top-left (0, 0) to (2, 0) and the bottom-left (0, 2) to (0, 0).
    switch (o) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {h - 1 - y, x};
    case 7: return {h - 1 - y, w - 1 - x};
    case 8: return {y, w - 1 - x};
    default: return {x, y};
    }
}

} // namespace

TEST(Orientation, EveryExifOrientationOnEveryFormat) {
    const TIEPixelFormat formats[] = {ie1g, ie8g, ie16g, ie24RGB, ieCMYK, ie48RGB};
    const int w = 11, h = 3; // width not a whole number of bytes at 1 bit per pixel
    for (TIEPixelFormat f : formats)
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE("format " + std::to_string(f) + ", orientation " + std::to_string(o));
            const TIEBitmap src = Numbered(f, w, h);
            TIEBitmap bmp = src;
            TIEBitmap* a = bmp.AlphaChannel();
            // Alpha holds the pixel's running number, 0 to 32, so a value is unique even for ie1g,
            // where colours cannot tell pixels apart.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) a->GetScanLine(y)[x] = static_cast<uint8_t>(y * w + x);
            bmp.SetAlphaFullOpaque(false);
            ASSERT_TRUE(IEAdjustEXIFOrientation(bmp, o));
            const bool turned = o >= 5;
            ASSERT_EQ(bmp.Width(), turned ? h : w);
            ASSERT_EQ(bmp.Height(), turned ? w : h);
            ASSERT_EQ(bmp.PixelFormat(), f);
            ASSERT_TRUE(bmp.HasAlphaChannel());
            EXPECT_FALSE(bmp.AlphaFullOpaque());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const Place p = Upright(o, x, y, w, h);
                    ASSERT_EQ(bmp.GetPixelRGB(p.x, p.y), src.GetPixelRGB(x, y)) << x << "," << y;
                    ASSERT_EQ(bmp.AlphaChannelOrNull()->GetScanLine(p.y)[p.x], y * w + x);
                }
            if (f == ie1g) { // bits past the width stay clear
                // A turned image is 3 wide and an unturned one 11; both leave 3 pixels in the last
                // byte, so the mask is 0xFF >> 3 = 0x1F. For a multiple of 8 the shift by 8 leaves
                // no bits to check.
                const int bw = bmp.Width();
                for (int y = 0; y < bmp.Height(); ++y)
                    EXPECT_EQ(bmp.GetScanLine(y)[(bw - 1) / 8] & (0xFF >> (bw % 8 ? bw % 8 : 8)), 0);
            }
        }
}

TEST(Orientation, UnknownValuesAndRotationAngles) {
    const TIEBitmap src = Numbered(ie24RGB, 4, 3);
    // Values outside 1 to 8 count as already upright: success, with nothing changed.
    for (int o : {0, 9, -1}) {
        TIEBitmap b = src;
        EXPECT_TRUE(IEAdjustEXIFOrientation(b, o));
        EXPECT_TRUE(SamePixels(b, src));
    }
    TIEBitmap b = src;
    EXPECT_FALSE(IERotate(b, 45));
    EXPECT_TRUE(SamePixels(b, src));
    // Four quarter turns, or one anticlockwise and one clockwise, give the image back.
    ASSERT_TRUE(IERotate(b, -90));
    EXPECT_EQ(b.Width(), 3);
    ASSERT_TRUE(IERotate(b, 90));
    EXPECT_TRUE(SamePixels(b, src));
    // 450 is one full turn plus 90, so each pass is a quarter turn.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(IERotate(b, 450));
    EXPECT_TRUE(SamePixels(b, src));
    // The 90-degree turn clockwise puts the bottom-left pixel at the top-left.
    ASSERT_TRUE(IERotate(b, 90));
    EXPECT_EQ(b.GetPixelRGB(0, 0), src.GetPixelRGB(0, 2));
    EXPECT_EQ(b.GetPixelRGB(2, 0), src.GetPixelRGB(0, 0));
}

TEST(Orientation, PaletteSurvivesQuarterTurns) {
    TIEBitmap pal(3, 2, ie8p);
    const TRGB entries[2] = {TRGB::FromRGB(1, 2, 3), TRGB::FromRGB(200, 100, 50)};
    pal.SetPalette(entries, 2);
    // Only the top-left pixel uses entry 1, so its colour at (1, 0) shows where it went and that
    // the index still means the same entry.
    pal.GetScanLine(0)[0] = 1;
    pal.GetScanLine(0)[1] = pal.GetScanLine(0)[2] = 0;
    pal.GetScanLine(1)[0] = pal.GetScanLine(1)[1] = pal.GetScanLine(1)[2] = 0;
    ASSERT_TRUE(IEAdjustEXIFOrientation(pal, 6));
    EXPECT_EQ(pal.PaletteUsed(), 2);
    EXPECT_EQ(pal.GetPixelRGB(1, 0), entries[1]); // top-left went to the top-right
}

TEST(Resample, BilinearAndNearest) {
    // Same size: unchanged, for every format.
    for (TIEPixelFormat f : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ieCMYK, ie48RGB}) {
        const TIEBitmap src = Numbered(f == ie8p ? ie8g : f, 9, 4);
        TIEBitmap s2 = src;
        if (f == ie8p) {
            ASSERT_TRUE(s2.ConvertTo(ie8p));
        }
        TIEBitmap out;
        ASSERT_TRUE(IEResample(s2, 9, 4, out));
        EXPECT_TRUE(SamePixels(out, s2)) << f;
    }
    // Doubling a black-to-white pair: pixel centres aligned, edges held.
    TIEBitmap g(2, 1, ie8g);
    g.GetScanLine(0)[0] = 0;
    g.GetScanLine(0)[1] = 255;
    TIEBitmap big;
    // Output centres fall at -0.25, 0.25, 0.75 and 1.25 in source pixels. The outer two are held
    // at the edge; the inner ones give 63.75 and 191.25, rounded to 64 and 191.
    ASSERT_TRUE(IEResample(g, 4, 1, big));
    const uint8_t* r = big.GetScanLine(0);
    EXPECT_EQ(std::vector<int>(r, r + 4), (std::vector<int>{0, 64, 191, 255}));
    // Halving a bilevel row takes every second pixel (no gray appears).
    TIEBitmap bw(8, 1, ie1g);
    bw.GetScanLine(0)[0] = 0x0F;
    ASSERT_TRUE(IEResample(bw, 4, 1, bw)); // in place
    EXPECT_EQ(bw.Width(), 4);
    EXPECT_EQ(bw.GetScanLine(0)[0], 0x30);
    // A 16-bit ramp keeps its low bits.
    TIEBitmap g16(2, 1, ie16g);
    // Both values have the high byte 3, so passing through 8 bits would make them equal; a quarter
    // of the way from 1000 to 1004 gives 1001.
    const uint16_t v[2] = {1000, 1004};
    std::memcpy(g16.GetScanLine(0), v, 4);
    ASSERT_TRUE(IEResample(g16, 4, 1, big));
    uint16_t o[4];
    std::memcpy(o, big.GetScanLine(0), 8);
    EXPECT_EQ(o[1], 1001);
    EXPECT_EQ(o[2], 1003);
}

TEST(Resample, AlphaAndRefusals) {
    TIEBitmap rgb(4, 4, ie24RGB);
    rgb.Fill(kWhite);
    rgb.AlphaChannel()->Fill(TRGB{0, 0, 0});
    rgb.SetAlphaFullOpaque(false);
    TIEBitmap out;
    ASSERT_TRUE(IEResample(rgb, 2, 8, out));
    ASSERT_TRUE(out.HasAlphaChannel());
    EXPECT_EQ(out.AlphaChannelOrNull()->Width(), 2);
    EXPECT_EQ(out.AlphaChannelOrNull()->GetScanLine(7)[1], 0);
    EXPECT_FALSE(out.AlphaFullOpaque());

    TIEBitmap keep(1, 1, ie8g);
    EXPECT_FALSE(IEResample(rgb, -1, 3, keep));
    EXPECT_EQ(keep.Width(), 1);
    EXPECT_FALSE(IEResample(TIEBitmap(), 3, 3, keep));
    EXPECT_FALSE(keep.LastError().empty());
    // A zero side is accepted and gives an empty bitmap, unlike a negative one or an empty source.
    ASSERT_TRUE(IEResample(rgb, 0, 5, out));
    EXPECT_TRUE(out.IsEmpty());
}
