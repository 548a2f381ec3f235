/*
 * Tests the TGA writer and reader by round trip, with hand-built files and against ImageMagick.
 * The round trips push pixels, alpha and descriptive fields through SaveWith and LoadWith and
 * compare both ends. Where a layout or a defect must be exact, Header builds the fixed part and
 * the test appends colour map, packets or samples byte by byte. The ImageMagick test checks each
 * direction separately, so an error shared by our reader and writer cannot hide.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../image_oracle.h"
#include "codecs/common/codec_util.h"
#include "codecs/tga/tga.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {
const TRGB kRed = TRGB::FromRGB(255, 0, 0), kGreen = TRGB::FromRGB(0, 255, 0), kBlue = TRGB::FromRGB(0, 0, 255);

// Builds the 18-byte TGA header, multi-byte fields little-endian. The ID length is 0, so whatever
// the caller appends begins directly with the colour map, or with the pixels if there is none. The
// colour map type follows from cmapLen: a type 1 image with cmapLen 0 therefore declares that it
// has no map.
std::vector<uint8_t> Header(int type, int w, int h, int bpp, int desc, int cmapLen = 0, int cmapBits = 0) {
    std::vector<uint8_t> v;
    PutU8(v, 0);
    PutU8(v, cmapLen ? 1 : 0);
    PutU8(v, static_cast<uint32_t>(type));
    PutU16LE(v, 0);
    PutU16LE(v, static_cast<uint32_t>(cmapLen));
    PutU8(v, static_cast<uint32_t>(cmapBits));
    PutU16LE(v, 0);
    PutU16LE(v, 0);
    PutU16LE(v, static_cast<uint32_t>(w));
    PutU16LE(v, static_cast<uint32_t>(h));
    PutU8(v, static_cast<uint32_t>(bpp));
    PutU8(v, static_cast<uint32_t>(desc));
    return v;
}
} // namespace

struct TgaCase {
    const char* name;
    TIEPixelFormat format;
    bool rle;
    bool alpha;
};

class TgaRoundTrip : public ::testing::TestWithParam<TgaCase> {};

TEST_P(TgaRoundTrip, ReadsBackWhatWasWritten) {
    const TgaCase& c = GetParam();
    // At 150 pixels wide, the 140 equal pixels painted below split into runs of 128 and 12, and
    // the last 10 pixels of the row keep their noise.
    TIEBitmap src = NoisyPicture(150, 9, c.format, 6);
    // Runs longer than one packet, so RLE meets both packet kinds and the 128-pixel limit.
    for (int y = 0; y < 4; ++y) std::memset(src.GetScanLine(y), 0x33, static_cast<size_t>(c.format == ie24RGB ? 3 * 140 : 140));
    if (c.alpha) {
        TIEBitmap* a = src.AlphaChannel();
        // Alpha is constant over the same 140 pixels of the first four rows, because a 32-bit run
        // packet needs all four channels equal. Elsewhere x + y changes at every pixel and peaks
        // at 149 + 8 = 157, within a byte.
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 150; ++x) a->GetScanLine(y)[x] = static_cast<uint8_t>(x < 140 && y < 4 ? 77 : x + y);
        src.SetAlphaFullOpaque(false);
    }
    TIOParamsVals p;
    p.TGA_COMPRESSED = c.rle;
    p.TGA_DESCRIPTOR = "page one";
    p.TGA_AUTHOR = "A. Writer";
    p.TGA_IMAGENAME = "job 7";
    p.TGA_DATE = 1700000000;
    // TGA 2.0 stores gamma as a ratio of two 16-bit integers. 1.8 is such a ratio (18/10), so it
    // can be expected back unchanged; a value without a small exact ratio could not.
    p.TGA_GAMMA = 1.8;
    p.TGA_XPOS = 12;
    const auto bytes = SaveWith(IETgaWriteStream, src, p);
    CodecLoad l = LoadWith(IETgaReadStream, bytes);
    ASSERT_FALSE(l.aborted);
    EXPECT_TRUE(SamePixels(src, l.bmp));
    // An assertion rather than an expectation, since the next block dereferences the loaded alpha
    // channel.
    ASSERT_EQ(l.bmp.HasAlphaChannel(), c.alpha);
    if (c.alpha) {
        EXPECT_TRUE(SamePixels(*src.AlphaChannel(), *l.bmp.AlphaChannel()));
    }
    EXPECT_EQ(l.params.TGA_COMPRESSED, c.rle);
    EXPECT_EQ(l.params.TGA_DESCRIPTOR, "page one");
    EXPECT_EQ(l.params.TGA_AUTHOR, "A. Writer");
    EXPECT_EQ(l.params.TGA_IMAGENAME, "job 7");
    EXPECT_EQ(l.params.TGA_DATE, 1700000000);
    EXPECT_DOUBLE_EQ(l.params.TGA_GAMMA, 1.8);
    EXPECT_EQ(l.params.TGA_XPOS, 12);
    if (c.rle) {
        // Only the compression flag differs, so the text fields cost the same in both files and
        // the sizes compare pixel data. For 24-bit pixels a 140-pixel run takes two packets of 1 +
        // 3 bytes, 8 bytes instead of 420.
        TIOParamsVals plain = p;
        plain.TGA_COMPRESSED = false;
        EXPECT_LT(bytes.size(), SaveWith(IETgaWriteStream, src, plain).size());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, TgaRoundTrip,
                         ::testing::Values(TgaCase{"rgb", ie24RGB, false, false}, TgaCase{"rgb_rle", ie24RGB, true, false},
                                           TgaCase{"rgba_rle", ie24RGB, true, true}, TgaCase{"gray_rle", ie8g, true, false},
                                           TgaCase{"palette", ie8p, false, false}, TgaCase{"palette_rle", ie8p, true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Tga, OriginsSixteenBitAndPacketsAcrossRows) {
    // 2 x 2 true colour 16-bit (5-5-5), top-left origin, right-to-left: file order is
    // row 0 right to left. One RLE run of 3 red pixels crosses into row 1, then a raw packet of one blue.
    auto f = Header(10, 2, 2, 16, 0x30);
    // 0x82 is a run of (0x82 & 0x7F) + 1 = 3 pixels of 0x7C00, full red; 0x00 is a raw packet of
    // one pixel, 0x001F, full blue. Descriptor 0x30 puts the file pixels at (1,0), (0,0), (1,1),
    // (0,1). The 5-bit value 31 must widen to 255 to equal kRed; a plain shift by 3 would give
    // 248.
    f.insert(f.end(), {0x82, 0x00, 0x7C, 0x00, 0x1F, 0x00});
    CodecLoad l = LoadWith(IETgaReadStream, f);
    ASSERT_FALSE(l.aborted);
    EXPECT_EQ(l.bmp.GetPixelRGB(0, 0), kRed);
    EXPECT_EQ(l.bmp.GetPixelRGB(1, 0), kRed);
    EXPECT_EQ(l.bmp.GetPixelRGB(1, 1), kRed); // right-to-left: third file pixel is the right one
    EXPECT_EQ(l.bmp.GetPixelRGB(0, 1), kBlue);

    // Colour-mapped with 16-bit indices into a 3-entry map starting at 0 (not a palette page).
    auto m = Header(1, 3, 1, 16, 0x20, 3, 24);
    // Map entries are stored blue, green, red.
    for (TRGB c : {kRed, kGreen, kBlue}) m.insert(m.end(), {c.b, c.g, c.r});
    // Little-endian indices 2, 1, 0, so the row shows the map backwards.
    m.insert(m.end(), {2, 0, 1, 0, 0, 0});
    CodecLoad lm = LoadWith(IETgaReadStream, m);
    ASSERT_FALSE(lm.aborted);
    EXPECT_EQ(lm.bmp.GetPixelRGB(0, 0), kBlue);
    EXPECT_EQ(lm.bmp.GetPixelRGB(1, 0), kGreen);
    EXPECT_EQ(lm.bmp.GetPixelRGB(2, 0), kRed);
}

TEST(Tga, BadAndTruncatedInputs) {
    auto truncated = Header(2, 4, 4, 24, 0);
    // 4 x 4 pixels of 3 bytes need 48 bytes; 20 give six whole pixels and part of a seventh.
    truncated.resize(truncated.size() + 20, 0x55);
    auto rleTrunc = Header(10, 4, 4, 24, 0);
    // 0x83 repeats one colour over 4 pixels, the whole first row. 0x7F then announces 128 raw
    // pixels, more than the 12 still open, and a single byte follows.
    rleTrunc.insert(rleTrunc.end(), {0x83, 1, 2, 3, 0x7F, 9});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool keepsImage;
    };
    // Files without usable pixel data must leave no bitmap, while the two cut inside their pixels
    // keep one. The 200-entry map claims 600 absent bytes, and 65535 x 65535 at 4 bytes would need
    // about 17 GB.
    for (const Case& c : {Case{"short header", std::vector<uint8_t>(10, 0), false},
                          Case{"type 4", Header(4, 2, 2, 24, 0), false}, Case{"bpp 12", Header(2, 2, 2, 12, 0), false},
                          Case{"cmap type without map", Header(1, 2, 2, 8, 0), false},
                          Case{"map beyond data", Header(1, 2, 2, 8, 0, 200, 24), false},
                          Case{"huge, no data", Header(2, 65535, 65535, 32, 0), false},
                          Case{"truncated raw", truncated, true}, Case{"truncated rle", rleTrunc, true}}) {
        CodecLoad l = LoadWith(IETgaReadStream, c.bytes);
        EXPECT_TRUE(l.aborted) << c.name;
        EXPECT_EQ(!l.bmp.IsEmpty(), c.keepsImage) << c.name;
    }
}

TEST(TgaInterop, ImageMagickReadsOursAndWeReadTheirs) {
    TempDir dir;
    for (bool rle : {false, true})
        for (TIEPixelFormat f : {ie8p, ie8g, ie24RGB}) {
            TIEBitmap src = NoisyPicture(17, 6, f, 12);
            TIOParamsVals p;
            p.TGA_COMPRESSED = rle;
            // The format number and the "r" suffix give each of the six combinations its own file.
            const std::string name = dir.File("o" + std::to_string(static_cast<int>(f)) + (rle ? "r" : "") + ".tga");
            WriteBytes(name, SaveWith(IETgaWriteStream, src, p));
            TIEBitmap theirs;
            ASSERT_TRUE(MagickLoadRGB(name, theirs)) << name;
            EXPECT_EQ(MaxChannelDiff(theirs, src), 0) << name;
        }
    const TIEBitmap pic = SmoothPicture(31, 11, ie24RGB);
    struct In {
        const char* file;
        const char* options;
    };
    for (const In& i : {In{"a.tga", "-compress none"}, In{"b.tga", "-compress RLE"}, In{"c.tga", "-colors 12 -type Palette"},
                        In{"d.tga", "-colorspace Gray -compress RLE"}, In{"e.tga", "-alpha set -channel A -fx 'i/31' +channel"}}) {
        // ImageMagick stores rows top first whatever origin it declares unless told the orientation.
        const std::string opts = std::string(i.options) + " -orient TopLeft";
        ASSERT_TRUE(MagickSave(pic, dir.File(i.file), opts)) << i.file;
        TIEBitmap theirs;
        // Both readers decode the same file, so the palette and gray conversions made while saving
        // do not count as differences and an exact match can be required.
        ASSERT_TRUE(MagickLoadRGB(dir.File(i.file), theirs));
        CodecLoad l = LoadWith(IETgaReadStream, ReadBytes(dir.File(i.file)));
        ASSERT_FALSE(l.aborted) << i.file;
        EXPECT_EQ(MaxChannelDiff(theirs, l.bmp), 0) << i.file;
    }
}
