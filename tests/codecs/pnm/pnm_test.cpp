/*
 * Checks the PNM reader and writer by round trip, by small files written out by hand, and against
 * ImageMagick. The hand-made files pin down header syntax, the ASCII forms and sample scaling,
 * none of which depends on our writer. Broken headers must abort without an image, whereas a
 * raster that ends early must abort and keep the part already read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../image_oracle.h"
#include "codecs/pnm/pnm.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {
std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }
const TRGB kRed = TRGB::FromRGB(255, 0, 0), kBlue = TRGB::FromRGB(0, 0, 255);
} // namespace

TEST(Pnm, WritesP4P5P6ByPageFormatAndReadsThemBack) {
    struct Case {
        TIEPixelFormat format;
        const char* magic;
    };
    // The page format alone picks the file type here, since the parameter record is left at its
    // defaults.
    for (const Case& c : {Case{ie1g, "P4"}, Case{ie8g, "P5"}, Case{ie24RGB, "P6"}}) {
        TIEBitmap src = NoisyPicture(13, 5, c.format, 3);
        TIOParamsVals p;
        const auto bytes = SaveWith(IEPnmWriteStream, src, p);
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), c.magic);
        CodecLoad l = LoadWith(IEPnmReadStream, bytes);
        ASSERT_FALSE(l.aborted) << c.magic;
        EXPECT_TRUE(SamePixels(src, l.bmp)) << c.magic;
    }
    // A palette page becomes a pixmap with the palette's colours.
    TIEBitmap pal = NoisyPicture(7, 3, ie8p);
    TIOParamsVals p;
    const auto bytes = SaveWith(IEPnmWriteStream, pal, p);
    EXPECT_EQ(bytes[1], '6');
    EXPECT_EQ(MaxChannelDiff(LoadWith(IEPnmReadStream, bytes).bmp, pal), 0);
}

TEST(Pnm, AsciiAndSixteenBitVariants) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        TIEPixelFormat format;
        std::vector<TRGB> pixels; // row-major
    };
    std::vector<uint8_t> p5wide = Text("P5 2 1 65535\n");
    // These bytes are appended separately because a zero byte would end the string literal. A
    // maximum above 255 means two bytes per sample, high byte first: 0x8000 is 32768, and 32768 /
    // 257 = 127.5 and a little more, which gives 128.
    p5wide.insert(p5wide.end(), {0xFF, 0xFF, 0x80, 0x00});
    std::vector<uint8_t> p6wide = Text("P6\n1 1\n1023\n");
    // 0x03FF is 1023, the declared maximum, so it must scale to 255; taking just the high byte
    // would give 3.
    p6wide.insert(p6wide.end(), {0x03, 0xFF, 0x00, 0x00, 0x00, 0x00});
    const std::vector<Case> cases = {
        // P1 digits may run together; 1 is black; comments anywhere in the header.
        {"p1", Text("P1\n# comment\n3 2\n101\n0 1 0\n"), ie1g, {kBlack, kWhite, kBlack, kWhite, kBlack, kWhite}},
        {"p2 maxval 4", Text("P2 2 1 4\n0 4\n"), ie8g, {kBlack, kWhite}},
        {"p3", Text("P3 2 1 255 255 0 0 0 0 255"), ie24RGB, {kRed, kBlue}},
        {"p5 16 bit", p5wide, ie8g, {kWhite, TRGB{128, 128, 128}}},
        {"p6 10 bit", p6wide, ie24RGB, {kRed}},
    };
    for (const Case& c : cases) {
        CodecLoad l = LoadWith(IEPnmReadStream, c.bytes);
        ASSERT_FALSE(l.aborted) << c.name;
        ASSERT_EQ(l.bmp.PixelFormat(), c.format) << c.name;
        for (size_t i = 0; i < c.pixels.size(); ++i) {
            // Turns the list index into a position: in the 3 x 2 bitmap, index 4 is x = 1, y = 1.
            const int x = static_cast<int>(i) % l.bmp.Width(), y = static_cast<int>(i) / l.bmp.Width();
            EXPECT_EQ(l.bmp.GetPixelRGB(x, y), c.pixels[i]) << c.name << " pixel " << i;
        }
    }
}

TEST(Pnm, BadAndTruncatedInputs) {
    struct Case {
        const char* name;
        std::string text;
        // True when the header is valid and some samples arrived, so a partial picture is expected
        // along with the abort.
        bool keepsImage;
    };
    // The huge case asks for 60000 * 60000 * 3 = 10.8 billion bytes with no raster at all. The two
    // short cases supply 5 of 16 bytes and 3 of 4 numbers.
    for (const Case& c : {Case{"no size", "P6\n", false}, Case{"zero width", "P5 0 3 255\n", false},
                          Case{"maxval zero", "P5 1 1 0\n\x01", false}, Case{"maxval too big", "P5 1 1 70000\n\x01\x01", false},
                          Case{"letters", "P2 a b 255", false}, Case{"huge, no data", "P6 60000 60000 255\n", false},
                          Case{"p7", "P7\nWIDTH 1\n", false},
                          Case{"short raster", "P5 4 4 255\n\x01\x02\x03\x04\x05", true},
                          Case{"short ascii", "P2 2 2 255 1 2 3", true}}) {
        CodecLoad l = LoadWith(IEPnmReadStream, Text(c.text));
        EXPECT_TRUE(l.aborted) << c.name;
        EXPECT_EQ(!l.bmp.IsEmpty(), c.keepsImage) << c.name;
    }
    CodecLoad part = LoadWith(IEPnmReadStream, Text("P5 4 4 255\n\x01\x02\x03\x04\x05"));
    // The fourth byte ends the first row of four, which shows that the samples read before the end
    // are kept in place.
    EXPECT_EQ(part.bmp.GetScanLine(0)[3], 4);
}

TEST(PnmInterop, ImageMagickReadsOursAndWeReadTheirs) {
    TempDir dir;
    for (TIEPixelFormat f : {ie1g, ie8g, ie24RGB}) {
        TIEBitmap src = NoisyPicture(19, 7, f, 2);
        TIOParamsVals p;
        const std::string name = dir.File("o" + std::to_string(static_cast<int>(f)) + ".pnm");
        WriteBytes(name, SaveWith(IEPnmWriteStream, src, p));
        TIEBitmap theirs;
        ASSERT_TRUE(MagickLoadRGB(name, theirs));
        EXPECT_EQ(MaxChannelDiff(theirs, src), 0) << name;
    }
    const TIEBitmap pic = SmoothPicture(23, 9, ie24RGB);
    struct In {
        const char* file;
        const char* options;
        const char* coder;
        bool gray;
    };
    // "-compress none" makes ImageMagick write the ASCII forms; the other entries use the binary
    // ones. Both the plain and the packed bilevel layouts are covered, as are 16-bit samples.
    for (const In& i : {In{"a.pbm", "-monochrome -compress none", "", false}, In{"b.pbm", "-monochrome", "", false},
                        In{"c.pgm", "-compress none", "", true}, In{"d.pgm", "-depth 16", "", true},
                        In{"e.ppm", "-compress none", "", false}, In{"f.ppm", "", "", false},
                        In{"g.ppm", "-depth 16", "", false}}) {
        ASSERT_TRUE(MagickSave(pic, dir.File(i.file), i.options, i.gray, i.coder)) << i.file;
        TIEBitmap theirs;
        ASSERT_TRUE(MagickLoadRGB(dir.File(i.file), theirs));
        CodecLoad l = LoadWith(IEPnmReadStream, ReadBytes(dir.File(i.file)));
        ASSERT_FALSE(l.aborted) << i.file;
        // No tolerance is needed even for 16-bit colour: the picture starts with 8-bit samples,
        // and widening multiplies them by 257, which reduces back exactly.
        EXPECT_EQ(MaxChannelDiff(theirs, l.bmp), 0) << i.file;
    }
}
