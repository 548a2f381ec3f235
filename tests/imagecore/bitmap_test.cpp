#include <gtest/gtest.h>

#include <cstring>

#include "imagecore/bitmap.h"

using namespace vellumor;

TEST(BitmapFill, BilevelRectanglesTouchExactlyTheirPixels) {
    struct Case {
        int x1, y1, x2, y2;
    };
    // Inside one byte, across one boundary, across many bytes, swapped corners, clipped on every side.
    const Case cases[] = {{2, 0, 5, 0}, {6, 1, 9, 2}, {3, 0, 36, 3}, {0, 0, 39, 3}, {17, 3, 8, 1},
                          {-5, -2, 4, 1}, {30, 2, 100, 10}, {7, 0, 7, 3}, {8, 0, 8, 0}, {50, 0, 60, 3}};
    for (const Case& c : cases)
        for (TRGB colour : {kWhite, kBlack}) {
            SCOPED_TRACE(std::to_string(c.x1) + "," + std::to_string(c.y1) + " - " + std::to_string(c.x2) + "," +
                         std::to_string(c.y2));
            TIEBitmap b(37, 4, ie1g);
            // Start from the opposite colour in a checker pattern, so both set and clear bits are seen.
            for (int y = 0; y < 4; ++y) std::memset(b.GetScanLine(y), y % 2 ? 0x55 : 0xAA, b.RowLen());
            const TIEBitmap before = b;
            b.FillRect(c.x1, c.y1, c.x2, c.y2, colour);
            const int lx = std::min(c.x1, c.x2), hx = std::max(c.x1, c.x2);
            const int ly = std::min(c.y1, c.y2), hy = std::max(c.y1, c.y2);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 37; ++x) {
                    const bool inside = x >= lx && x <= hx && y >= ly && y <= hy;
                    ASSERT_EQ(b.GetPixelRGB(x, y), inside ? colour : before.GetPixelRGB(x, y)) << x << "," << y;
                }
        }
}

TEST(BitmapFill, EveryFormatStoresTheColourItsWay) {
    const TRGB c = TRGB::FromRGB(10, 200, 30);
    TIEBitmap g16(2, 1, ie16g);
    g16.Fill(c);
    uint16_t v;
    std::memcpy(&v, g16.GetScanLine(0) + 2, 2);
    EXPECT_EQ(v, 0x7C7C); // gray (10 x 77 + 200 x 150 + 30 x 29 + 128) / 256 = 124, times 257
    TIEBitmap rgb48(1, 1, ie48RGB);
    rgb48.Fill(c);
    uint16_t px[3];
    std::memcpy(px, rgb48.GetScanLine(0), 6);
    EXPECT_EQ(px[0], 10 * 257); // red first
    EXPECT_EQ(px[2], 30 * 257);
    TIEBitmap rgb(1, 1, ie24RGB);
    rgb.Fill(c);
    EXPECT_EQ(rgb.GetScanLine(0)[0], 30); // blue first
    TIEBitmap pal(3, 1, ie8p);
    const TRGB entries[3] = {kBlack, TRGB::FromRGB(0, 190, 40), kWhite};
    pal.SetPalette(entries, 3);
    pal.Fill(c);
    EXPECT_EQ(pal.GetScanLine(0)[2], 1); // the nearest entry
    TIEBitmap cmyk(1, 1, ieCMYK);
    cmyk.Fill(c);
    EXPECT_EQ(cmyk.GetPixelRGB(0, 0), c);
}
