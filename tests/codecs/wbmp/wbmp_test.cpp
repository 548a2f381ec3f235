/*
 * Checks the WBMP codec in memory, by exact header bytes and round trips, and through files
 * exchanged with ImageMagick. Most tests pass the bytes from SaveWith straight to LoadWith and
 * then look at the abort flag and the bitmap. Malformed input must raise that flag, with or
 * without a partial image.
 */
#include <gtest/gtest.h>

#include "../image_oracle.h"
#include "codecs/wbmp/wbmp.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

TEST(Wbmp, RoundTripAndMultiByteSizes) {
    // 200 needs two bytes in the multi-byte integer coding.
    TIEBitmap src = NoisyPicture(200, 3, ie1g, 4);
    TIOParamsVals p;
    const auto bytes = SaveWith(IEWbmpWriteStream, src, p);
    // Guards the indexing below: two header bytes, two for the width, one for the height, then
    // pixel data.
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(bytes[2], 0x81); // 200 = 1 * 128 + 72
    EXPECT_EQ(bytes[3], 72);
    EXPECT_EQ(bytes[4], 3);
    CodecLoad l = LoadWith(IEWbmpReadStream, bytes);
    ASSERT_FALSE(l.aborted);
    EXPECT_TRUE(SamePixels(src, l.bmp));
    EXPECT_EQ(l.params.WIDTH, 200);
}

TEST(Wbmp, ColourPagesAreThresholded) {
    TIEBitmap src(4, 1, ie24RGB);
    src.Fill(kWhite);
    // Corners are inclusive, so this darkens pixel 0 only.
    src.FillRect(0, 0, 1, 0, TRGB::FromRGB(20, 20, 20));
    TIOParamsVals p;
    CodecLoad l = LoadWith(IEWbmpReadStream, SaveWith(IEWbmpWriteStream, src, p));
    EXPECT_EQ(l.bmp.GetPixelRGB(0, 0), kBlack);
    EXPECT_EQ(l.bmp.GetPixelRGB(3, 0), kWhite);
}

TEST(Wbmp, BadInputs) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Whether rows read before the failure survive. "short rows" declares 8 x 3 pixels, one
        // byte per row, but brings one byte of three: the load aborts and still keeps a bitmap.
        bool keepsImage;
    };
    for (const Case& c : {Case{"type 1", {1, 0, 8, 1, 0xFF}, false}, Case{"empty", {}, false},
                          Case{"endless size", {0, 0, 0x81, 0x81, 0x81, 0x81, 0x81, 1}, false},
                          Case{"zero height", {0, 0, 8, 0}, false},
                          Case{"huge, no data", {0, 0, 0xFF, 0x7F, 0xFF, 0x7F}, false},
                          Case{"short rows", {0, 0, 8, 3, 0xAA}, true}}) {
        CodecLoad l = LoadWith(IEWbmpReadStream, c.bytes);
        EXPECT_TRUE(l.aborted) << c.name;
        EXPECT_EQ(!l.bmp.IsEmpty(), c.keepsImage) << c.name;
    }
}

TEST(WbmpInterop, ImageMagickReadsOursAndWeReadTheirs) {
    TempDir dir;
    TIEBitmap src = NoisyPicture(21, 6, ie1g, 8);
    TIOParamsVals p;
    WriteBytes(dir.File("o.wbmp"), SaveWith(IEWbmpWriteStream, src, p));
    TIEBitmap theirs;
    ASSERT_TRUE(MagickLoadRGB(dir.File("o.wbmp"), theirs));
    EXPECT_EQ(MaxChannelDiff(theirs, src), 0);
    ASSERT_TRUE(MagickSave(SmoothPicture(150, 5, ie24RGB), dir.File("m.wbmp"), "-monochrome"));
    // From here theirs holds ImageMagick's reading of its own file, the reference for our reader.
    ASSERT_TRUE(MagickLoadRGB(dir.File("m.wbmp"), theirs));
    CodecLoad l = LoadWith(IEWbmpReadStream, ReadBytes(dir.File("m.wbmp")));
    ASSERT_FALSE(l.aborted);
    EXPECT_EQ(MaxChannelDiff(theirs, l.bmp), 0);
}
