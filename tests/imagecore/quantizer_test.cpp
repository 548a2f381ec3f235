#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "imagecore/quantizer.h"

using namespace vellumor;

namespace {
void Put(TIEBitmap& b, int x, int y, TRGB c) { std::memcpy(b.GetScanLine(y) + 3 * x, &c, 3); }
} // namespace

TEST(Quantizer, ExactWhenTheImageHasFewColours) {
    TIEBitmap rgb(20, 3, ie24RGB);
    rgb.Fill(TRGB::FromRGB(1, 2, 3));
    for (int x = 0; x < 16; ++x) Put(rgb, x, 1, TRGB::FromRGB(static_cast<uint8_t>(x * 16), 100, 7)); // 17 colours
    for (int n : {17, 256}) {
        const TIEQuantizer q(rgb, n);
        EXPECT_TRUE(q.IsExact());
        EXPECT_FALSE(q.IsGray());
        EXPECT_EQ(q.ColorCount(), 17);
        EXPECT_EQ(q.PaletteEntry(0), TRGB::FromRGB(1, 2, 3)); // colours in the order first met
        std::vector<uint8_t> idx(20);
        q.MapRow(rgb.GetScanLine(1), idx.data(), 20);
        for (int x = 0; x < 20; ++x) EXPECT_EQ(q.PaletteEntry(idx[static_cast<size_t>(x)]), rgb.GetPixelRGB(x, 1));
        EXPECT_EQ(q.GetRGBIndex(TRGB::FromRGB(2, 2, 3)), 0); // an absent colour: nearest entry
    }
    // One colour short: no longer exact, but still at most n entries.
    const TIEQuantizer q16(rgb, 16);
    EXPECT_FALSE(q16.IsExact());
    EXPECT_LE(q16.ColorCount(), 16);
}

TEST(Quantizer, GrayImagesGetARampWhoseIndexIsTheLevel) {
    TIEBitmap rgb(256, 1, ie24RGB);
    for (int x = 0; x < 256; ++x) Put(rgb, x, 0, TRGB{uint8_t(x), uint8_t(x), uint8_t(x)});
    const TIEQuantizer q256(rgb, 256);
    EXPECT_TRUE(q256.IsGray());
    ASSERT_EQ(q256.ColorCount(), 256);
    std::vector<uint8_t> idx(256);
    q256.MapRow(rgb.GetScanLine(0), idx.data(), 256);
    for (int x = 0; x < 256; ++x) ASSERT_EQ(idx[static_cast<size_t>(x)], x);

    // Four levels (2 bits): 0, 85, 170, 255; even a two-valued gray image keeps the ramp, so black
    // and white become the first and the last level.
    TIEBitmap bw(2, 1, ie8g);
    bw.GetScanLine(0)[0] = 0;
    bw.GetScanLine(0)[1] = 255;
    const TIEQuantizer q4(bw, 4);
    EXPECT_TRUE(q4.IsGray());
    ASSERT_EQ(q4.ColorCount(), 4);
    EXPECT_EQ(q4.PaletteEntry(1), (TRGB{85, 85, 85}));
    EXPECT_EQ(q4.GetRGBIndex(kBlack), 0);
    EXPECT_EQ(q4.GetRGBIndex(kWhite), 3);
    EXPECT_EQ(q4.GetRGBIndex(TRGB{100, 100, 100}), 1);
    EXPECT_EQ(q4.GetRGBIndex(TRGB{130, 130, 130}), 2);

    // One coloured pixel is enough to leave the ramp.
    Put(rgb, 7, 0, TRGB::FromRGB(7, 8, 7));
    EXPECT_FALSE(TIEQuantizer(rgb, 256).IsGray());
}

TEST(Quantizer, PaletteImagesKeepTheirOwnEntries) {
    TIEBitmap pal(4, 1, ie8p);
    const TRGB entries[5] = {TRGB::FromRGB(9, 9, 200), kWhite, TRGB{50, 50, 50}, kBlack, TRGB::FromRGB(255, 0, 0)};
    pal.SetPalette(entries, 5);
    std::memset(pal.GetScanLine(0), 0, 4);
    const TIEQuantizer q(pal, 4);
    ASSERT_EQ(q.ColorCount(), 4);
    EXPECT_FALSE(q.IsGray());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q.PaletteEntry(i), entries[i]);
    EXPECT_EQ(q.GetRGBIndex(kWhite), 1);
    EXPECT_EQ(q.GetRGBIndex(TRGB::FromRGB(250, 10, 10)), 2); // red is not among the first 4: nearest
}

TEST(Quantizer, MedianCutFindsClusters) {
    // Two clusters of many shades each (red-ish and blue-ish) reduced to 2 colours.
    std::mt19937 rng(5);
    TIEBitmap rgb(64, 64, ie24RGB);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const auto d = static_cast<uint8_t>(rng() % 20);
            Put(rgb, x, y, x < 32 ? TRGB::FromRGB(static_cast<uint8_t>(220 + d), d, d)
                                  : TRGB::FromRGB(d, d, static_cast<uint8_t>(200 + d)));
        }
    const TIEQuantizer q(rgb, 2);
    ASSERT_EQ(q.ColorCount(), 2);
    EXPECT_FALSE(q.IsExact());
    const int red = q.GetRGBIndex(TRGB::FromRGB(230, 10, 10));
    const int blue = q.GetRGBIndex(TRGB::FromRGB(10, 10, 210));
    EXPECT_NE(red, blue);
    EXPECT_NEAR(q.PaletteEntry(red).r, 229, 3);
    EXPECT_NEAR(q.PaletteEntry(blue).b, 209, 3);
    EXPECT_NEAR(q.PaletteEntry(blue).r, 9, 3);
}

TEST(Quantizer, EmptyImageStillGivesAPalette) {
    const TIEBitmap empty;
    const TIEQuantizer q(empty, 16);
    EXPECT_EQ(q.ColorCount(), 1);
    EXPECT_EQ(q.GetRGBIndex(kWhite), 0);
}
