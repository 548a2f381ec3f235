/*
 * Round-trips icons through the writer and reader, then feeds the reader files from ImageMagick
 * and byte arrays built by hand. Expected pixels come from generated bitmaps, so a lossless path
 * must give back identical colour and alpha. Failures travel through the abort flag that the
 * progress record points to, which is why the tests check that flag before they look at the
 * bitmap.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../image_oracle.h"
#include "codecs/ico/ico.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {
// Gives alpha a value that differs between neighbours, so a shifted or flipped mask shows up. The
// cast wraps at 256: x = 32, y = 0 gives 0 again, which matters only for the wider pictures.
void AlphaRamp(TIEBitmap& bmp) {
    TIEBitmap* a = bmp.AlphaChannel();
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x) a->GetScanLine(y)[x] = static_cast<uint8_t>(x * 8 + y);
    // The alpha bytes were written straight into the scan lines, so the flag is cleared by hand to
    // match them.
    bmp.SetAlphaFullOpaque(false);
}
} // namespace

TEST(Ico, RoundTripKeepsColourAndAlpha) {
    for (int size : {16, 48, 300}) { // 300: above the bitmap limit, stored as PNG
        // The height is size / 2 + 1, giving 16 x 9, 48 x 25 and 300 x 151, so swapped dimensions
        // or a wrong row order cannot pass unnoticed.
        TIEBitmap src = NoisyPicture(size, size / 2 + 1, ie24RGB, static_cast<uint32_t>(size));
        AlphaRamp(src);
        TIOParamsVals p;
        const auto bytes = SaveWith(IEIcoWriteStream, src, p);
        CodecLoad l = LoadWith(IEIcoReadStream, bytes);
        ASSERT_FALSE(l.aborted) << size;
        EXPECT_TRUE(SamePixels(src, l.bmp)) << size;
        ASSERT_TRUE(l.bmp.HasAlphaChannel()) << size;
        EXPECT_TRUE(SamePixels(*src.AlphaChannel(), *l.bmp.AlphaChannel())) << size;
        EXPECT_EQ(l.params.IMAGECOUNT, 1);
    }
}

TEST(Ico, EveryImageOfAFileAndCursorHotSpot) {
    TempDir dir;
    // ImageMagick writes one image per frame: 16 x 16 red, 32 x 32 blue (bitmap entries).
    ASSERT_TRUE(Magick("-size 16x16 xc:red -size 32x32 xc:blue '" + dir.File("two.ico") + "'"));
    const auto bytes = ReadBytes(dir.File("two.ico"));
    for (int i = 0; i < 2; ++i) {
        CodecLoad l;
        l.params.ISNATIVEPIXELFORMAT = true;
        // The index counts from 0. LoadWith builds its own parameters and cannot pass an index, so
        // the reader is called directly here, with a new stream for each pass.
        l.params.ICO_IMAGEINDEX = i;
        TMemoryStream ms(bytes);
        TProgressRec prog;
        prog.Aborting = &l.aborted;
        IEIcoReadStream(ms, l.bmp, l.params, prog, false);
        ASSERT_FALSE(l.aborted) << i;
        EXPECT_EQ(l.bmp.Width(), i ? 32 : 16);
        EXPECT_EQ(l.bmp.GetPixelRGB(3, 3), i ? TRGB::FromRGB(0, 0, 255) : TRGB::FromRGB(255, 0, 0));
        EXPECT_EQ(l.params.IMAGECOUNT, 2);
    }
    // Index past the end: abort.
    TIOParamsVals p;
    // With two images the valid indexes are 0 and 1, so 2 is the first one that must abort.
    p.ICO_IMAGEINDEX = 2;
    TIEBitmap out;
    bool ab = false;
    TProgressRec prog;
    prog.Aborting = &ab;
    TMemoryStream ms(bytes);
    IEIcoReadStream(ms, out, p, prog, false);
    EXPECT_TRUE(ab);

    // A cursor is an icon file of type 2 whose planes/bits fields hold the hot spot.
    TIEBitmap src = NoisyPicture(8, 8, ie24RGB);
    auto cur = SaveWith(IEIcoWriteStream, src, p);
    // Turns the saved icon into a cursor in place. Byte 2 is the low byte of the type; the first
    // directory entry starts at byte 6, so its planes and bits fields sit at 10 and 12,
    // little-endian.
    cur[2] = 2;
    cur[10] = 5; // hot spot x
    cur[11] = 0;
    cur[12] = 7; // hot spot y
    cur[13] = 0;
    CodecLoad c = LoadWith(IECurReadStream, cur);
    ASSERT_FALSE(c.aborted);
    EXPECT_EQ(c.params.CUR_XHOTSPOT, 5);
    EXPECT_EQ(c.params.CUR_YHOTSPOT, 7);
    EXPECT_TRUE(SamePixels(src, c.bmp));
}

TEST(Ico, AndMaskGivesTransparency) {
    // 2 x 2, 24-bit XOR image, AND mask with the top-left pixel transparent.
    std::vector<uint8_t> f = {0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 22, 0, 0, 0};
    // The DIB height is 4 for a picture of 2 rows because an icon counts the XOR rows and the AND
    // rows together.
    std::vector<uint8_t> dib = {40, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 24, 0};
    dib.resize(40, 0);
    // rows bottom-up, 8 bytes each (6 + 2 padding)
    for (int i = 0; i < 2; ++i) dib.insert(dib.end(), {10, 20, 30, 40, 50, 60, 0, 0});
    // Mask rows are padded to 4 bytes. 0x80 sets the leftmost bit of the second stored row, which
    // is the top one, so pixel (0, 0) becomes transparent.
    dib.insert(dib.end(), {0, 0, 0, 0, 0x80, 0, 0, 0}); // mask bottom row, then top row
    f.insert(f.end(), dib.begin(), dib.end());
    // Byte 14 is the low byte of the entry's data size: 40 header + 16 colour + 8 mask = 64, which
    // fits in one byte. The data starts at 22, after the 6-byte header and one 16-byte entry.
    f[14] = static_cast<uint8_t>(dib.size());
    CodecLoad l = LoadWith(IEIcoReadStream, f);
    ASSERT_FALSE(l.aborted);
    ASSERT_TRUE(l.bmp.HasAlphaChannel());
    EXPECT_EQ(l.bmp.AlphaChannel()->GetScanLine(0)[0], 0);
    EXPECT_EQ(l.bmp.AlphaChannel()->GetScanLine(0)[1], 255);
    EXPECT_EQ(l.bmp.AlphaChannel()->GetScanLine(1)[0], 255);
    // Stored bytes are blue, green, red, so 40, 50, 60 reads back as RGB (60, 50, 40).
    EXPECT_EQ(l.bmp.GetPixelRGB(1, 1), TRGB::FromRGB(60, 50, 40));
}

TEST(Ico, BadInputs) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The cut directory announces two entries but ends after one, at 22 bytes. The last case has a
    // valid offset and size, but its 4 bytes are too few for an image header.
    for (const Case& c : {Case{"empty", {}}, Case{"type 3", {0, 0, 3, 0, 1, 0}},
                          Case{"directory cut", {0, 0, 1, 0, 2, 0, 16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 38, 0, 0, 0}},
                          Case{"offset past end", {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 0xFF, 0, 0, 0}},
                          Case{"garbage entry", {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0, 1, 2, 3, 4}}}) {
        CodecLoad l = LoadWith(IEIcoReadStream, c.bytes);
        EXPECT_TRUE(l.aborted) << c.name;
    }
}

TEST(IcoInterop, ImageMagickReadsOurIcon) {
    TempDir dir;
    TIEBitmap src = NoisyPicture(24, 24, ie24RGB, 3);
    AlphaRamp(src);
    TIOParamsVals p;
    WriteBytes(dir.File("o.ico"), SaveWith(IEIcoWriteStream, src, p));
    TIEBitmap theirs;
    ASSERT_TRUE(MagickLoadRGB(dir.File("o.ico"), theirs));
    EXPECT_EQ(MaxChannelDiff(theirs, src), 0);
    std::vector<uint8_t> alpha;
    ASSERT_TRUE(MagickLoadAlpha(dir.File("o.ico"), 24, 24, alpha));
    // Compares just the first row, where alpha runs from 0 to 184 without wrapping.
    EXPECT_EQ(std::memcmp(alpha.data(), src.AlphaChannel()->GetScanLine(0), 24), 0);
}
