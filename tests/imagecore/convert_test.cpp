/*
 * Checks conversion between the bitmap's pixel formats, reduction to two colours, and the opacity
 * flag of masks. Most tests build a small source bitmap, convert it into a second one or in place,
 * and read the result either as raw row bytes or as colours through GetPixelRGB. The raw reads pin
 * bit order, padding and channel order; the colour reads let different formats be compared. The
 * allocation limit is static state shared between bitmaps, so the test that lowers it must put it
 * back before other tests run.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "imagecore/bitmap.h"
#include "imagecore/colorconv.h"

using namespace vellumor;

namespace {

const char* Name(TIEPixelFormat f) {
    switch (f) {
    case ie1g: return "ie1g";
    case ie8p: return "ie8p";
    case ie8g: return "ie8g";
    case ie16g: return "ie16g";
    case ie24RGB: return "ie24RGB";
    case ieCMYK: return "ieCMYK";
    case ie48RGB: return "ie48RGB";
    default: return "?";
    }
}

// A small image in the given format whose content every format of the round trip can hold.
TIEBitmap MakeImage(TIEPixelFormat f, int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    auto byte = [&] { return static_cast<uint8_t>(rng() & 255); };
    TIEBitmap bmp(w, h, f);
    // Only 200 colours are drawn, under the 256 an 8-bit index can address, so an ie24RGB image
    // built from them can go through ie8p without loss.
    std::vector<TRGB> colours;
    for (int i = 0; i < 200; ++i) colours.push_back(TRGB{byte(), byte(), byte()});
    if (f == ie8p) bmp.SetPalette(colours.data(), 200);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = bmp.GetScanLine(y);
        // The 1-bit case below only sets bits, so the row must start at zero; this also clears the
        // padding after the last pixel.
        std::memset(row, 0, bmp.RowLen());
        for (int x = 0; x < w; ++x) {
            switch (f) {
            case ie1g:
                // The leftmost pixel is the top bit: x = 10 lands in byte 1 with mask 0x80 >> 2 =
                // 0x20.
                if (rng() & 1) row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
                break;
            case ie8p: row[x] = static_cast<uint8_t>(rng() % 200); break;
            case ie8g: row[x] = byte(); break;
            case ie16g: {
                const auto v = static_cast<uint16_t>(rng());
                std::memcpy(row + 2 * x, &v, 2);
                break;
            }
            case ie24RGB: std::memcpy(row + 3 * x, &colours[rng() % 200], 3); break;
            case ie48RGB: {
                // Multiplying by 257 repeats the byte in both halves, 0x12 becoming 0x1212, so
                // taking the high byte and scaling up again gives the same 16 bits.
                const uint16_t v[3] = {static_cast<uint16_t>(byte() * 257), static_cast<uint16_t>(byte() * 257),
                                       static_cast<uint16_t>(byte() * 257)};
                std::memcpy(row + 6 * x, v, 6);
                break;
            }
            default: break;
            }
        }
    }
    return bmp;
}

// Compares through GetPixelRGB, so the two bitmaps may differ in format or palette order. TRGB has
// 8 bits per channel, which means the low bits of 16-bit samples are not compared here.
bool SameColours(const TIEBitmap& a, const TIEBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            if (!(a.GetPixelRGB(x, y) == b.GetPixelRGB(x, y))) return false;
    return true;
}

bool PaddingIsZero(const TIEBitmap& b) {
    // Bytes holding pixels, rounded up: width 37 takes (37 + 7) / 8 = 5 bytes at 1 bit and 111 at
    // 24 bits. Whatever RowLen() adds beyond that must be zero.
    const size_t used = (static_cast<size_t>(b.Width()) * static_cast<size_t>(b.BitCount()) + 7) / 8;
    for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* row = b.GetScanLine(y);
        for (size_t i = used; i < b.RowLen(); ++i)
            if (row[i]) return false;
        // The last byte may be partly used at 1 bit per pixel. Width 37 leaves 5 pixels in it, so
        // 0xFF >> 5 = 0x07 selects the three unused low bits; a multiple of 8 has none and is
        // skipped.
        if (b.PixelFormat() == ie1g && b.Width() % 8 && (row[used - 1] & (0xFF >> (b.Width() % 8)))) return false;
    }
    return true;
}

} // namespace

TEST(BitmapConvert, LosslessRoundTripsOverFormatPairs) {
    struct Case {
        TIEPixelFormat from, via;
    };
    // The pairs go from a format to one that can hold its test content, so coming back must
    // restore it. ie16g is paired only with ie48RGB, since its random low bytes would be lost in
    // 8-bit channels.
    const Case cases[] = {
        {ie1g, ie8p},    {ie1g, ie8g},    {ie1g, ie16g},    {ie1g, ie24RGB}, {ie1g, ieCMYK}, {ie1g, ie48RGB},
        {ie8g, ie8p},    {ie8g, ie16g},   {ie8g, ie24RGB},  {ie8g, ieCMYK},  {ie8g, ie48RGB},
        {ie16g, ie48RGB},                                                    // all 16 bits survive
        {ie24RGB, ie8p}, {ie24RGB, ieCMYK}, {ie24RGB, ie48RGB},              // 200 colours fit a palette
        {ie8p, ie24RGB}, {ie8p, ieCMYK},  {ie8p, ie48RGB},
        {ie48RGB, ie24RGB}, {ie48RGB, ieCMYK},                               // values that are v * 257
    };
    for (const Case& c : cases) {
        for (int w : {1, 8, 37}) {
            SCOPED_TRACE(std::string(Name(c.from)) + " -> " + Name(c.via) + " -> back, width " + std::to_string(w));
            const TIEBitmap src = MakeImage(c.from, w, 5, static_cast<unsigned>(w * 31 + c.from * 7 + c.via));
            TIEBitmap mid, back;
            ASSERT_TRUE(mid.CopyAndConvertFormat(src, c.via));
            EXPECT_EQ(mid.PixelFormat(), c.via);
            EXPECT_TRUE(PaddingIsZero(mid));
            EXPECT_TRUE(SameColours(src, mid));
            ASSERT_TRUE(back.CopyAndConvertFormat(mid, c.from));
            if (c.from == ie8p) EXPECT_TRUE(SameColours(src, back)); // a palette may come back reordered
            else EXPECT_TRUE(SamePixels(src, back));
            // In place gives the same result as a copy.
            TIEBitmap inPlace = src;
            ASSERT_TRUE(inPlace.ConvertTo(c.via));
            EXPECT_TRUE(SamePixels(inPlace, mid));
        }
    }
}

TEST(BitmapConvert, EveryPairProducesTheRightFormatAndColours) {
    // Black, white and a mid gray survive every pair (through the threshold for ie1g: 128 is white).
    const TIEPixelFormat all[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ieCMYK, ie48RGB};
    for (TIEPixelFormat from : all)
        for (TIEPixelFormat to : all) {
            SCOPED_TRACE(std::string(Name(from)) + " -> " + Name(to));
            TIEBitmap src(3, 2, from);
            if (from == ie8p) {
                const TRGB pal[3] = {kBlack, kWhite, TRGB{200, 200, 200}};
                src.SetPalette(pal, 3);
            }
            src.Fill(kBlack);
            src.FillRect(1, 0, 1, 1, kWhite);
            src.FillRect(2, 0, 2, 1, TRGB{200, 200, 200});
            TIEBitmap dst;
            ASSERT_TRUE(dst.CopyAndConvertFormat(src, to));
            ASSERT_EQ(dst.PixelFormat(), to);
            EXPECT_EQ(dst.GetPixelRGB(0, 1), kBlack);
            EXPECT_EQ(dst.GetPixelRGB(1, 1), kWhite);
            // Gray 200 is above the threshold of 128, so it turns white as soon as either side is
            // ie1g: already while filling the source, or during the conversion.
            const TRGB expectedGray = (from == ie1g || to == ie1g) ? kWhite : TRGB{200, 200, 200};
            EXPECT_EQ(dst.GetPixelRGB(2, 1), expectedGray);
        }
}

TEST(BitmapConvert, ThresholdToBilevel) {
    struct Case {
        TRGB colour;
        bool white;
        const char* why;
    };
    const Case cases[] = {
        {TRGB{127, 127, 127}, false, "gray 127 is below the threshold"},
        {TRGB{128, 128, 128}, true, "gray 128 is white"},
        {TRGB::FromRGB(255, 0, 0), false, "pure red has luminance 77"},
        {TRGB::FromRGB(0, 255, 0), true, "pure green has luminance 149"},
        {TRGB::FromRGB(0, 0, 255), false, "pure blue has luminance 29"},
        {TRGB::FromRGB(255, 255, 0), true, "yellow has luminance 226"},
    };
    for (const Case& c : cases) {
        TIEBitmap rgb(11, 1, ie24RGB);
        rgb.Fill(c.colour);
        TIEBitmap bw;
        ASSERT_TRUE(bw.CopyAndConvertFormat(rgb, ie1g));
        const uint8_t* row = bw.GetScanLine(0);
        EXPECT_EQ(row[0], c.white ? 0xFF : 0x00) << c.why;
        EXPECT_EQ(row[1], c.white ? 0xE0 : 0x00) << c.why; // 3 pixels, padding bits clear
    }
    // 16-bit gray is judged on its high byte.
    TIEBitmap g16(2, 1, ie16g);
    // The high bytes are 127 and 128, one on each side of the threshold, so the first pixel is
    // black and the second white: bits 01, or 0x40 under the mask 0xC0.
    const uint16_t v[2] = {0x7FFF, 0x8000};
    std::memcpy(g16.GetScanLine(0), v, 4);
    TIEBitmap bw;
    ASSERT_TRUE(bw.CopyAndConvertFormat(g16, ie1g));
    EXPECT_EQ(bw.GetScanLine(0)[0] & 0xC0, 0x40);
}

TEST(BitmapConvert, OrderedDitherSpreadsMidGrays) {
    // Both ends and three levels between. Level 64, for example, should give about 0.251 of the
    // 4096 pixels, near 1028 white ones, and the tolerance of 0.02 allows about 82 either way.
    for (int level : {0, 64, 128, 192, 255}) {
        TIEBitmap gray(64, 64, ie8g);
        gray.Fill(TRGB{static_cast<uint8_t>(level), static_cast<uint8_t>(level), static_cast<uint8_t>(level)});
        TIEBitmap bw;
        ASSERT_TRUE(bw.CopyAndConvertFormat(gray, ie1g, ieOrdered));
        int white = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) white += bw.GetPixelRGB(x, y) == kWhite;
        // The share of white pixels follows the gray level.
        EXPECT_NEAR(white / 4096.0, level / 255.0, 0.02) << level;
    }
    // A 2x2 neighbourhood of mid gray is never uniform, unlike the threshold.
    TIEBitmap gray(8, 8, ie8g);
    gray.Fill(TRGB{128, 128, 128});
    TIEBitmap bw;
    ASSERT_TRUE(bw.CopyAndConvertFormat(gray, ie1g, ieOrdered));
    EXPECT_NE(bw.GetPixelRGB(0, 0), bw.GetPixelRGB(1, 0));
    EXPECT_NE(bw.GetPixelRGB(0, 0), bw.GetPixelRGB(0, 1));
}

TEST(BitmapConvert, CmykIsStoredInverted) {
    TIEBitmap rgb(3, 1, ie24RGB);
    rgb.FillRect(0, 0, 0, 0, kWhite);
    rgb.FillRect(1, 0, 1, 0, kBlack);
    rgb.FillRect(2, 0, 2, 0, TRGB::FromRGB(0, 255, 255)); // cyan
    TIEBitmap cmyk;
    ASSERT_TRUE(cmyk.CopyAndConvertFormat(rgb, ieCMYK));
    // Each pixel takes four bytes, cyan first and key last, so pixel 1 starts at byte 4 with its
    // key at byte 7, and pixel 2 starts at byte 8.
    const uint8_t* p = cmyk.GetScanLine(0);
    // White: no ink at all, stored as 255 - 0.
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
    // Black: full key ink, stored 0.
    EXPECT_EQ(p[7], 0);
    // Cyan: full cyan ink (stored 0), no magenta, yellow or black.
    EXPECT_EQ(std::vector<uint8_t>(p + 8, p + 12), (std::vector<uint8_t>{0, 255, 255, 255}));
}

TEST(BitmapConvert, SixteenBitsTakeTheHighByteAndEightBitsAreScaled) {
    TIEBitmap g16(2, 1, ie16g);
    // 0x12FF would round to 0x13, so expecting 0x12 shows that the low byte is dropped rather than
    // rounded.
    const uint16_t v[2] = {0x12FF, 0xAB00};
    std::memcpy(g16.GetScanLine(0), v, 4);
    TIEBitmap g8;
    ASSERT_TRUE(g8.CopyAndConvertFormat(g16, ie8g));
    EXPECT_EQ(g8.GetScanLine(0)[0], 0x12);
    EXPECT_EQ(g8.GetScanLine(0)[1], 0xAB);
    TIEBitmap back;
    ASSERT_TRUE(back.CopyAndConvertFormat(g8, ie16g));
    // Going up, a byte is repeated in both halves (0xAB * 257 = 0xABAB), so 255 reaches the full
    // 65535 and not 65280.
    uint16_t w[2];
    std::memcpy(w, back.GetScanLine(0), 4);
    EXPECT_EQ(w[0], 0x1212);
    EXPECT_EQ(w[1], 0xABAB);

    TIEBitmap rgb48(1, 1, ie48RGB);
    const uint16_t px[3] = {0x01FF, 0x80FE, 0xFF00}; // red, green, blue
    std::memcpy(rgb48.GetScanLine(0), px, 6);
    TIEBitmap rgb;
    ASSERT_TRUE(rgb.CopyAndConvertFormat(rgb48, ie24RGB));
    EXPECT_EQ(rgb.GetPixelRGB(0, 0), TRGB::FromRGB(0x01, 0x80, 0xFF));
}

TEST(BitmapConvert, PaletteTargets) {
    // Few colours: an exact palette, every pixel keeps its colour.
    TIEBitmap rgb(10, 4, ie24RGB);
    rgb.Fill(TRGB::FromRGB(10, 20, 30));
    rgb.FillRect(0, 0, 4, 1, TRGB::FromRGB(200, 0, 0));
    rgb.FillRect(7, 2, 9, 3, TRGB::FromRGB(0, 0, 250));
    TIEBitmap pal;
    ASSERT_TRUE(pal.CopyAndConvertFormat(rgb, ie8p));
    EXPECT_EQ(pal.PaletteUsed(), 3);
    EXPECT_TRUE(SameColours(rgb, pal));

    // Bilevel: the two-entry black and white palette, index = bit.
    TIEBitmap bw(9, 1, ie1g);
    bw.Fill(kBlack);
    bw.FillRect(3, 0, 3, 0, kWhite);
    ASSERT_TRUE(pal.CopyAndConvertFormat(bw, ie8p));
    EXPECT_EQ(pal.PaletteUsed(), 2);
    EXPECT_EQ(pal.PaletteEntry(0), kBlack);
    EXPECT_EQ(pal.PaletteEntry(1), kWhite);
    EXPECT_EQ(pal.GetScanLine(0)[3], 1);
    EXPECT_EQ(pal.GetScanLine(0)[4], 0);

    // Many colours: at most 256 entries, every pixel close to its colour.
    TIEBitmap many(256, 64, ie24RGB);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 256; ++x) {
            // Red rises with x while blue falls, and green steps by 4 per row up to 252, so no two
            // pixels share a colour and the palette has to approximate.
            const TRGB c = TRGB::FromRGB(static_cast<uint8_t>(x), static_cast<uint8_t>(y * 4), static_cast<uint8_t>(255 - x));
            std::memcpy(many.GetScanLine(y) + 3 * x, &c, 3);
        }
    ASSERT_TRUE(pal.CopyAndConvertFormat(many, ie8p));
    EXPECT_LE(pal.PaletteUsed(), 256);
    // A lower bound as well, so that a coarse palette leaving half the entries unused does not
    // pass.
    EXPECT_GT(pal.PaletteUsed(), 128);
    double err = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 256; ++x) {
            const TRGB a = many.GetPixelRGB(x, y), b = pal.GetPixelRGB(x, y);
            err += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
        }
    // The image is a 2-D gradient of 16,384 colours: an even 16 x 16 grid of it would be off by 4 on
    // average in each channel.
    EXPECT_LT(err / (64 * 256 * 3), 5.0);
}

TEST(BitmapConvert, AlphaChannelFollowsTheConversion) {
    TIEBitmap rgb(5, 3, ie24RGB);
    rgb.Fill(kWhite);
    TIEBitmap* a = rgb.AlphaChannel();
    a->Fill(TRGB{255, 255, 255});
    // One odd value marks a position, so a lost, shifted or thresholded alpha plane would show up.
    a->GetScanLine(1)[2] = 17;
    rgb.SetAlphaFullOpaque(false);
    TIEBitmap bw;
    ASSERT_TRUE(bw.CopyAndConvertFormat(rgb, ie1g));
    ASSERT_TRUE(bw.HasAlphaChannel());
    EXPECT_EQ(bw.AlphaChannelOrNull()->GetScanLine(1)[2], 17);
    EXPECT_FALSE(bw.AlphaFullOpaque());
    // The copy is deep: the source's alpha is untouched by changes to the copy's.
    bw.AlphaChannel()->GetScanLine(0)[0] = 1;
    EXPECT_EQ(rgb.AlphaChannelOrNull()->GetScanLine(0)[0], 255);

    ASSERT_TRUE(rgb.ConvertTo(ieCMYK));
    ASSERT_TRUE(rgb.HasAlphaChannel());
    EXPECT_EQ(rgb.AlphaChannelOrNull()->GetScanLine(1)[2], 17);
    EXPECT_FALSE(rgb.AlphaFullOpaque());
}

TEST(BitmapConvert, RefusedAllocationLeavesTheTargetAndSaysWhy) {
    // The limit is static, so the guard saves it and its destructor restores it however the test
    // is left.
    struct LimitGuard {
        uint64_t old = TIEBitmap::MaxAllocation();
        ~LimitGuard() { TIEBitmap::SetMaxAllocation(old); }
    } guard;
    TIEBitmap src(100, 100, ie8g); // 10,000 bytes
    src.Fill(TRGB{9, 9, 9});
    TIEBitmap dst(2, 2, ie1g);
    TIEBitmap::SetMaxAllocation(20000);
    EXPECT_FALSE(dst.CopyAndConvertFormat(src, ie24RGB)); // needs 30,000
    EXPECT_NE(dst.LastError().find("limit"), std::string::npos) << dst.LastError();
    EXPECT_EQ(dst.PixelFormat(), ie1g);
    EXPECT_EQ(dst.Width(), 2);
    // Needs 100 * 100 * 6 = 60,000 bytes. The refusal must come before the old pixels are given
    // up, because here source and target are one object.
    EXPECT_FALSE(src.ConvertTo(ie48RGB));
    EXPECT_FALSE(src.LastError().empty());
    EXPECT_EQ(src.PixelFormat(), ie8g);
    EXPECT_EQ(src.GetScanLine(99)[99], 9);
    EXPECT_TRUE(dst.CopyAndConvertFormat(src, ie16g)); // 20,000 fits

    // Sizes whose byte count is out of any range are refused, not wrapped.
    TIEBitmap::SetMaxAllocation(guard.old);
    TIEBitmap huge;
    // INT_MAX * INT_MAX * 6 is about 2.8e19, beyond even an unsigned 64-bit count, so an unchecked
    // product would wrap to a smaller number.
    EXPECT_FALSE(huge.Allocate(INT_MAX, INT_MAX, ie48RGB));
    EXPECT_FALSE(huge.LastError().empty());
    EXPECT_TRUE(huge.IsEmpty());
    EXPECT_FALSE(huge.Allocate(-1, 5, ie8g));
    EXPECT_FALSE(huge.Allocate(5, 5, ie32f));
    EXPECT_FALSE(dst.CopyAndConvertFormat(src, ieCIELab));
}

TEST(TwoColourReduction, ExactForAtMostTwoColours) {
    TIEBitmap rgb(10, 2, ie24RGB);
    const TRGB dark = TRGB::FromRGB(120, 0, 0), light = TRGB::FromRGB(250, 250, 0);
    rgb.Fill(dark);
    rgb.FillRect(2, 1, 8, 1, light);
    TIEBitmap bw;
    TRGB back, fore;
    // The lighter colour is returned in back and gets bit 1, the darker in fore with bit 0, even
    // though dark covers most of the image.
    ASSERT_TRUE(_ConvertTo1bitEx(rgb, bw, back, fore));
    EXPECT_EQ(bw.PixelFormat(), ie1g);
    EXPECT_EQ(back, light);
    EXPECT_EQ(fore, dark);
    EXPECT_EQ(bw.GetScanLine(0)[0], 0x00);
    EXPECT_EQ(bw.GetScanLine(1)[0], 0x3F); // pixels 2..7
    EXPECT_EQ(bw.GetScanLine(1)[1], 0x80); // pixel 8; 9 is dark, padding clear

    // A single dark colour is all black; a single light colour all white.
    TIEBitmap one(9, 1, ie8g);
    one.Fill(TRGB{40, 40, 40});
    ASSERT_TRUE(_ConvertTo1bitEx(one, bw, back, fore));
    EXPECT_EQ(bw.GetScanLine(0)[0], 0x00);
    one.Fill(TRGB{200, 200, 200});
    ASSERT_TRUE(_ConvertTo1bitEx(one, bw, back, fore));
    EXPECT_EQ(bw.GetScanLine(0)[0], 0xFF);
    EXPECT_EQ(bw.GetScanLine(0)[1], 0x80);

    // A third colour declines and leaves the target alone.
    rgb.FillRect(9, 0, 9, 0, TRGB::FromRGB(0, 0, 255));
    TIEBitmap keep(3, 3, ie8g);
    EXPECT_FALSE(_ConvertTo1bitEx(rgb, keep, back, fore));
    EXPECT_EQ(keep.PixelFormat(), ie8g);
    TIEBitmap empty;
    EXPECT_FALSE(_ConvertTo1bitEx(empty, keep, back, fore));
}

TEST(Mask, SyncFullDecidesOpacity) {
    TIEMask m;
    ASSERT_TRUE(m.Allocate(7, 3));
    m.Fill(255);
    // SyncFull looks at the pixels again and stores the outcome; Full just returns the stored
    // flag, which can be out of date after direct row writes.
    EXPECT_TRUE(m.SyncFull());
    m.GetScanLine(2)[6] = 254; // written through the row, not SetPixel: only SyncFull can notice
    EXPECT_TRUE(m.Full());
    EXPECT_FALSE(m.SyncFull());
    EXPECT_FALSE(m.Full());
    m.GetScanLine(2)[6] = 255;
    EXPECT_TRUE(m.SyncFull());
    m.SetPixel(0, 0, 0);
    // Writing a value below 255 with SetPixel clears the flag at once, without SyncFull.
    EXPECT_FALSE(m.Full());
    m.SetPixel(7, 0, 0); // outside: ignored
    EXPECT_EQ(m.GetPixel(7, 0), 0);

    TIEBitmap bmp(7, 3, ie24RGB);
    bmp.SetAlphaFromMask(m);
    EXPECT_FALSE(bmp.AlphaFullOpaque());
    EXPECT_EQ(bmp.AlphaChannelOrNull()->GetScanLine(0)[0], 0);
    EXPECT_EQ(bmp.AlphaChannelOrNull()->GetScanLine(0)[1], 255);
}
