// Directory reading, tag values and the sample conversion on small hand-made files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "codecs/tiff/fax_rows.h"
#include "codecs/tiff/tiff.h"
#include "codecs/image_oracle.h"
#include "codecs/tiff/tiff_builder.h"
#include "codecs/tiff/tiff_oracle.h"
#include "codecs/tiff/tiff_tags.h"
#include "codecs/tiff/tiff_test_util.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// A minimal page: width x height, B bits, S samples, photometric P, uncompressed, one strip of `data`.
TTiffBuilder Page(uint32_t w, uint32_t h, uint32_t B, uint32_t S, int P, const std::vector<uint8_t>& data, bool big = false) {
    TTiffBuilder b(big);
    b.Long(256, w);
    b.Long(257, h);
    // BitsPerSample holds one value per sample, so S = 3 and B = 8 write {8, 8, 8}.
    b.Add(258, 3, std::vector<uint32_t>(S, B));
    b.Short(259, 1);
    // A negative P leaves tag 262 out of the directory.
    if (P >= 0) b.Short(262, static_cast<uint32_t>(P));
    b.Short(277, S);
    b.Strip(data, h);
    return b;
}

TEST(TIFFDirectories, LoopingChainCountsEachDirectoryOnce) {
    // Target 2 makes page 2 its own successor, the shortest loop; targets 0 and 1 close longer
    // ones. A reader that did not remember visited directories would never finish here.
    for (size_t target : {0u, 1u, 2u}) {
        TTiffBuilder b;
        for (int i = 0; i < 4; ++i) {
            b.NewPage();
            b.Long(256, 8);
            b.Long(257, 1);
            b.Strip({0xFF}, 1);
        }
        b.LinkBack(2, target); // page 2 links back: pages 0, 1, 2 are distinct, 3 is never reached
        TMemoryStream s(b.Build());
        EXPECT_EQ(_EnumTIFFImStream(s), 3) << "loop to " << target;
    }
}

TEST(TIFFDirectories, PageIndexBeyondTheLastLoadsNothingWithoutAbort) {
    TTiffBuilder b = Page(8, 2, 8, 1, 1, std::vector<uint8_t>(16, 7));
    TLoaded r = LoadTIFFBytes(b.Build(), 5);
    EXPECT_FALSE(r.aborted);
    // The page count is filled in even though page 5 does not exist, so a caller can tell a wrong
    // index from a damaged file.
    EXPECT_EQ(r.pages, 1);
    EXPECT_TRUE(r.bmp.IsEmpty());
}

TEST(TIFFDirectories, WidthAsShortOrLongInBothByteOrders) {
    for (bool big : {false, true})
        for (uint16_t type : {3, 4}) {
            TTiffBuilder b(big);
            // 300 is 0x012C, two different bytes, so a missed byte swap shows. In a big-endian
            // file a SHORT sits in the first two bytes of the four-byte value field, so reading it
            // as a LONG would give 300 x 65536.
            b.Add(256, type, {300});
            b.Add(257, type, {2});
            b.Short(262, 1);
            b.Add(258, 3, {8});
            b.Strip(std::vector<uint8_t>(600, 0x40), 2);
            TLoaded r = LoadTIFFBytes(b.Build());
            EXPECT_FALSE(r.aborted);
            EXPECT_EQ(r.params.WIDTH, 300) << big << " " << type;
            EXPECT_EQ(r.params.TIFF_BYTEORDER, big ? ioBigEndian : ioLittleEndian);
            ASSERT_EQ(r.bmp.Width(), 300);
            // The last pixel of the second row uses byte 599 of the 600, which proves that the row
            // length is 300.
            EXPECT_EQ(r.bmp.GetPixelRGB(299, 1), TRGB::FromRGB(0x40, 0x40, 0x40));
        }
}

TEST(TIFFDirectories, BitsPerSampleMustAgree) {
    TTiffBuilder same = Page(2, 1, 8, 3, 2, {1, 2, 3, 4, 5, 6});
    TLoaded a = LoadTIFFBytes(same.Build());
    EXPECT_FALSE(a.aborted);
    EXPECT_EQ(a.params.BITSPERSAMPLE, 8);
    // The second pixel starts at byte 3 of the strip, so its samples are 4, 5, 6.
    EXPECT_EQ(a.bmp.GetPixelRGB(1, 0), TRGB::FromRGB(4, 5, 6));

    TTiffBuilder mixed;
    mixed.Long(256, 2);
    mixed.Long(257, 1);
    // 8 + 8 + 16 bits make 4 bytes a pixel, and the 8 bytes in the strip cover both pixels. The
    // abort therefore comes from the disagreeing depths and not from short data.
    mixed.Add(258, 3, {8, 8, 16});
    mixed.Short(277, 3);
    mixed.Strip(std::vector<uint8_t>(8, 0), 1);
    EXPECT_TRUE(LoadTIFFBytes(mixed.Build()).aborted);
}

TEST(TIFFDirectories, BilevelWithoutPhotometric) {
    // Compression 4 without tag 262 is white-is-zero; uncompressed black-is-... see below.
    TTiffBuilder g4;
    // Tags 258 and 277 are left out as well, so the page relies on the defaults of one bit and one
    // sample.
    g4.Long(256, 8);
    g4.Long(257, 1);
    g4.Short(259, 4);
    // One all-white G4 row: vertical mode 0 (bit 1) ... for 8 pixels "V0" = 1 bit.
    g4.Strip({0x80}, 1);
    TLoaded r = LoadTIFFBytes(g4.Build());
    EXPECT_EQ(r.params.TIFF_PHOTOMETINTEPRET, ioTIFF_WHITEISZERO);
    EXPECT_EQ(r.params.TIFF_COMPRESSION, ioTIFF_G4FAX);
    ASSERT_EQ(r.bmp.PixelFormat(), ie1g);
    // In an ie1g row a set bit is white, so eight white pixels read as 0xFF.
    EXPECT_EQ(r.bmp.GetScanLine(0)[0], 0xFF);

    TTiffBuilder lzwLike;
    lzwLike.Long(256, 8);
    lzwLike.Long(257, 1);
    // With LZW the same missing tag is reported as RGB. Only the parameter is checked here, not
    // whether the two strip bytes decode.
    lzwLike.Short(259, 5);
    lzwLike.Strip({0x80, 0x00}, 1);
    EXPECT_EQ(LoadTIFFBytes(lzwLike.Build()).params.TIFF_PHOTOMETINTEPRET, ioTIFF_RGB);
}

TEST(TIFFDirectories, ColorMapDepthFollowsTheLargestValue) {
    // 1-bit palette: entries 0 and 1.
    for (bool wide : {false, true}) {
        // 0x0F gives index 0 to the first four pixels and index 1 to the last four, so pixels 0
        // and 7 show one entry each.
        TTiffBuilder b = Page(8, 1, 1, 1, 3, {0x0F});
        // The map lists all reds, then all greens, then all blues: entry 0 is values 0, 2 and 4.
        // Since some values exceed 255, the map counts as 16-bit and the high byte is kept, 0x1000
        // becoming 0x10. In the narrow map no value passes 255, so 0x10 is used as it stands;
        // taking its high byte would turn the whole palette black.
        if (wide) b.Add(320, 3, {0x1000, 0xFF00, 0x2000, 0x0100, 0x3000, 0x8000});
        else b.Add(320, 3, {0x10, 0xFF, 0x20, 0x01, 0x30, 0x80});
        TLoaded r = LoadTIFFBytes(b.Build());
        ASSERT_EQ(r.params.COLORMAPCOUNT, 2);
        EXPECT_EQ(r.params.COLORMAP[0], TRGB::FromRGB(0x10, 0x20, 0x30)) << wide;
        EXPECT_EQ(r.params.COLORMAP[1], TRGB::FromRGB(0xFF, 0x01, 0x80)) << wide;
        EXPECT_EQ(r.bmp.GetPixelRGB(0, 0), TRGB::FromRGB(0x10, 0x20, 0x30));
        EXPECT_EQ(r.bmp.GetPixelRGB(7, 0), TRGB::FromRGB(0xFF, 0x01, 0x80));
    }
}

TEST(TIFFDirectories, ResolutionInCentimetres) {
    TTiffBuilder b = Page(1, 1, 8, 1, 1, {0});
    // 11811 / 100 is 118.11 pixels per centimetre; times 2.54 that is 299.9994, so the 300
    // expected below needs rounding, and truncation would give 299.
    b.Add(282, 5, {11811, 100});
    b.Add(283, 5, {0, 1});
    // Unit 3 is the centimetre; with inches the same rational would read as about 118 dpi.
    b.Short(296, 3);
    TLoaded r = LoadTIFFBytes(b.Build());
    EXPECT_EQ(r.params.DPIX, 300);
    EXPECT_EQ(r.params.DPIY, gDefaultDPIY); // 0 becomes the default
}

TEST(TIFFDirectories, ContentTest) {
    TTiffBuilder b = Page(1, 1, 8, 1, 1, {0}, true);
    std::vector<uint8_t> big = b.Build();
    TMemoryStream ok(big);
    EXPECT_TRUE(TIFFIsTIFF(ok));
    // The test must leave the stream where it found it, as the caller goes on to read from there.
    EXPECT_EQ(ok.Position(), 0);
    big[8] = 0xBA; // the ninth byte of a big-endian header
    TMemoryStream ba(big);
    EXPECT_FALSE(TIFFIsTIFF(ba));
    // These eight bytes end before the one changed above, so the only thing wrong with them is
    // their length.
    std::vector<uint8_t> eight(big.begin(), big.begin() + 8);
    TMemoryStream e(eight);
    EXPECT_FALSE(TIFFIsTIFF(e));
}

TEST(TIFFDirectories, DNGAndHDPContentTests) {
    struct TCase {
        const char* name;
        std::vector<std::pair<uint16_t, std::vector<uint32_t>>> shorts; // tag, SHORT values
        bool dngVersion;                                               // tag 50706, 4 bytes
        bool dng, hdp;
    };
    // The last two cases differ by tag 48321 alone: the HDP test wants all five of its tags, and
    // four are not enough. For DNG a single sign suffices, either the version tag or one of the
    // two photometric values.
    const std::vector<TCase> cases = {
        {"plain", {{262, {1}}}, false, false, false},
        {"dng_version", {{262, {2}}}, true, true, false},
        {"cfa_photometric", {{262, {32803}}}, false, true, false},
        {"linear_raw_photometric", {{262, {34892}}}, false, true, false},
        {"hdp_tags", {{262, {2}}, {48256, {1}}, {48257, {1}}, {48129, {1}}, {48320, {1}}, {48321, {1}}}, false, false, true},
        {"hdp_tags_but_one", {{262, {2}}, {48256, {1}}, {48257, {1}}, {48129, {1}}, {48320, {1}}}, false, false, false},
    };
    for (const TCase& c : cases) {
        TTiffBuilder b;
        b.Long(256, 4);
        b.Long(257, 4);
        for (const auto& [tag, values] : c.shorts) b.Add(tag, 3, values);
        if (c.dngVersion) b.Add(50706, 1, {1, 4, 0, 0});
        b.Strip(std::vector<uint8_t>(16, 0), 4);
        TMemoryStream s(b.Build());
        s.SetPosition(0);
        // Both tests run on the same stream, one after the other, so the position check below
        // covers the two together.
        EXPECT_EQ(TIFFIsDNG(s), c.dng) << c.name;
        EXPECT_EQ(TIFFIsHDP(s), c.hdp) << c.name;
        EXPECT_EQ(s.Position(), 0) << c.name;
    }
}

TEST(TIFFRead, OffsetsOfAnEmbeddedFileParamsOnlyAndIgnoredAlpha) {
    // An RGBA page stored after 37 bytes of something else: offsets in the file count from its header.
    TTiffBuilder b = Page(2, 1, 8, 4, 2, {1, 2, 3, 40, 4, 5, 6, 255});
    // 37 is odd and larger than the 8-byte header, so an offset taken from the wrong origin cannot
    // land on the directory by luck.
    std::vector<uint8_t> bytes(37, 0xAA);
    const std::vector<uint8_t> tiff = b.Build();
    bytes.insert(bytes.end(), tiff.begin(), tiff.end());
    auto load = [&](bool translate, bool paramsOnly, bool ignoreAlpha, TLoaded& r) {
        r.params.SetDefaultParams();
        TMemoryStream s(bytes);
        // The stream is placed on the TIFF header before the call; with translate set, that
        // position is what the file's offsets are counted from.
        s.SetPosition(37);
        TProgressRec rec;
        // The reader reports failure through this pointer, so the TLoaded has to outlive the call.
        rec.Aborting = &r.aborted;
        TIFFReadStream(&r.bmp, s, r.pages, &r.params, rec, paramsOnly, r.mask, translate, ignoreAlpha, false);
    };
    TLoaded embedded;
    load(true, false, false, embedded);
    EXPECT_FALSE(embedded.aborted);
    EXPECT_EQ(embedded.pages, 1);
    EXPECT_EQ(embedded.bmp.GetPixelRGB(1, 0), TRGB::FromRGB(4, 5, 6));
    ASSERT_TRUE(embedded.mask);
    // The fourth sample of the first pixel, 40, goes into the mask and not into the colour.
    EXPECT_EQ(embedded.mask->GetPixel(0, 0), 40);

    TLoaded untranslated; // offsets taken from the start of the stream miss the directory
    load(false, false, false, untranslated);
    // Only the empty bitmap is required here; whether the reader also reports an abort is left
    // open.
    EXPECT_TRUE(untranslated.bmp.IsEmpty());

    TLoaded paramsOnly;
    load(true, true, false, paramsOnly);
    EXPECT_FALSE(paramsOnly.aborted);
    EXPECT_EQ(paramsOnly.params.WIDTH, 2);
    EXPECT_EQ(paramsOnly.params.SAMPLESPERPIXEL, 4);
    // A parameters-only read fills in the tags but creates neither pixels nor mask.
    EXPECT_TRUE(paramsOnly.bmp.IsEmpty());
    EXPECT_FALSE(paramsOnly.mask);

    TLoaded noAlpha;
    load(true, false, true, noAlpha);
    // Ignoring alpha drops the mask and leaves the colour samples as stored.
    EXPECT_EQ(noAlpha.bmp.GetPixelRGB(0, 0), TRGB::FromRGB(1, 2, 3));
    EXPECT_FALSE(noAlpha.mask);
}

struct TSampleCase {
    // The name also becomes part of the gtest name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    uint32_t B, S;
    int P;
    // Strip bytes exactly as they lie in the file. The test builds little-endian pages, so 16-bit
    // samples are written low byte first.
    std::vector<uint8_t> data;
    uint32_t width;
    std::vector<TRGB> expected; // first pixels of row 0
};
// Without this overload gtest would print a failing parameter as a dump of its bytes.
void PrintTo(const TSampleCase& c, std::ostream* os) { *os << c.name; }

class TIFFSamples : public ::testing::TestWithParam<TSampleCase> {};

TEST_P(TIFFSamples, ConvertsToTheExpectedColours) {
    const TSampleCase& c = GetParam();
    TTiffBuilder b = Page(c.width, 1, c.B, c.S, c.P, c.data);
    TLoaded r = LoadTIFFBytes(b.Build());
    ASSERT_FALSE(r.aborted);
    // Only the pixels listed in the case are compared, so a row may be wider than its expectation.
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(r.bmp.GetPixelRGB(static_cast<int>(i), 0), c.expected[i]) << i;
}

// Short names for the table below; some later tests declare a local W for the page width, which
// hides this one.
const TRGB W = kWhite, K = kBlack;
// Gray of 2 and 4 bits is stretched to the full range: nibble 8 gives 8 x 17 = 136, and the 2-bit
// value 1 gives 85. Gray of 7 bits and the 5-bit fields are only shifted up, so 127 gives 254 and
// 31 gives 248. From 16-bit samples the high byte counts: 0xAB34 gives 0xAB and 0x0034 gives 0. In
// cmyk16 the second pixel has only black ink at 0x8000, which leaves 255 - 128 = 127 in each
// channel.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TIFFSamples,
    ::testing::Values(
        TSampleCase{"gray4", 4, 1, 1, {0x0F, 0x80}, 4, {K, W, TRGB{136, 136, 136}, K}},
        TSampleCase{"gray2", 2, 1, 1, {0b00011011}, 4, {K, TRGB{85, 85, 85}, TRGB{170, 170, 170}, W}},
        TSampleCase{"gray7", 7, 1, 1, {0xFE, 0x00}, 2, {TRGB{254, 254, 254}, K}},
        TSampleCase{"gray8_white_is_zero", 8, 1, 0, {0, 255, 10}, 3, {W, K, TRGB{245, 245, 245}}},
        TSampleCase{"bilevel_white_is_zero_inverted", 1, 1, 0, {0xF0}, 8, {K, K, K, K, W, W, W, W}},
        TSampleCase{"bilevel_black_is_zero_kept", 1, 1, 1, {0xF0}, 8, {W, W, W, W, K, K, K, K}},
        TSampleCase{"cmyk_black_and_white", 8, 4, 5, {0, 0, 0, 255, 0, 0, 0, 0}, 2, {K, W}},
        TSampleCase{"rgb4_expanded", 4, 3, 2, {0xF0, 0x8F, 0x00}, 2, {TRGB::FromRGB(255, 0, 136), TRGB::FromRGB(255, 0, 0)}},
        TSampleCase{"rgb16", 16, 3, 2, {0x00, 0x12, 0xFF, 0xFF, 0x34, 0x00}, 1, {TRGB::FromRGB(0x12, 0xFF, 0x00)}},
        TSampleCase{"gray16", 16, 1, 1, {0x34, 0xAB}, 1, {TRGB{0xAB, 0xAB, 0xAB}}},
        TSampleCase{"gray_alpha", 8, 2, 1, {100, 7}, 1, {TRGB{100, 100, 100}}},
        TSampleCase{"gray16_white_is_zero", 16, 1, 0, {0x00, 0xFF, 0xFF, 0x00}, 2, {K, TRGB{0xFF, 0xFF, 0xFF}}},
        TSampleCase{"rgb_555", 16, 1, 2, {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00}, 3,
                    {TRGB::FromRGB(248, 0, 0), TRGB::FromRGB(0, 248, 0), TRGB::FromRGB(0, 0, 248)}},
        TSampleCase{"cmyk16", 16, 4, 5, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80}, 2,
                    {TRGB::FromRGB(0, 255, 255), TRGB::FromRGB(127, 127, 127)}}),
    [](const ::testing::TestParamInfo<TSampleCase>& i) { return std::string(i.param.name); });

// Largest channel difference between two colours.
int ChannelDistance(TRGB a, TRGB b) {
    // Narrow channels are promoted to int before the subtraction, so 10 - 20 is -10 and not a
    // wrapped 246.
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

TEST(TIFFSamples, CIELabPagesAreRelativeToD50) {
    // 8-bit CIELab values (L* x 255 / 100, a*, b*) of sRGB colours under the D50 white that TIFF CIELab
    // uses: they come back as those colours (read as D65 Lab, blue would gain 34 of green and the
    // dark blue lose all its red).
    const std::vector<std::pair<std::array<uint8_t, 3>, TRGB>> cases = {
        {{255, 0, 0}, TRGB::FromRGB(255, 255, 255)},
        {{138, 81, 70}, TRGB::FromRGB(255, 0, 0)},
        {{75, 68, static_cast<uint8_t>(-112)}, TRGB::FromRGB(0, 0, 255)},
        {{102, 15, static_cast<uint8_t>(-63)}, TRGB::FromRGB(40, 90, 200)},
        {{49, 32, static_cast<uint8_t>(-62)}, TRGB::FromRGB(30, 30, 140)},
        {{150, static_cast<uint8_t>(-43), 32}, TRGB::FromRGB(60, 160, 80)},
    };
    // The six colours form one row of six pixels, three bytes each. a* and b* are signed, so the
    // cast stores -112 as the byte 144.
    std::vector<uint8_t> data;
    for (const auto& c : cases) data.insert(data.end(), c.first.begin(), c.first.end());
    TLoaded r = LoadTIFFBytes(Page(static_cast<uint32_t>(cases.size()), 1, 8, 3, 8, data).Build());
    ASSERT_FALSE(r.aborted);
    ASSERT_EQ(r.bmp.PixelFormat(), ie24RGB);
    for (size_t i = 0; i < cases.size(); ++i) {
        const TRGB got = r.bmp.GetPixelRGB(static_cast<int>(i), 0);
        // The Lab codes are rounded to whole numbers, so the way back cannot be exact. A tolerance
        // of 3 allows for that and still catches the wrong white point, whose error is many times
        // larger.
        EXPECT_LE(ChannelDistance(got, cases[i].second), 3)
            << i << ": " << int(got.r) << " " << int(got.g) << " " << int(got.b);
    }
}

TEST(TIFFSamples, YCbCrPairsShareTheirChroma) {
    // Uncompressed YCbCr with 2 x 1 subsampling: Y1 Y2 Cb Cr give two pixels.
    TTiffBuilder b;
    b.Long(256, 4);
    b.Long(257, 1);
    b.Add(258, 3, {8, 8, 8});
    b.Short(259, 1);
    b.Short(262, 6);
    b.Short(277, 3);
    // Tag 530 gives the subsampling: two pixels across and one down for each Cb, Cr pair. The
    // strip thus holds two groups of four bytes, 8 bytes for 4 pixels.
    b.Add(530, 3, {2, 1});
    b.Strip({76, 30, 85, 255, 0, 255, 128, 128}, 1);
    TLoaded r = LoadTIFFBytes(b.Build());
    ASSERT_FALSE(r.aborted);
    // Y 76, Cb 85, Cr 255: red is 76 + 1.402 x 127 = 254, while green and blue come out near 0.
    // The second pixel keeps this chroma with Y 30, so red is 208 and the negative green and blue
    // are clamped to 0.
    EXPECT_LE(ChannelDistance(r.bmp.GetPixelRGB(0, 0), TRGB::FromRGB(255, 0, 0)), 2);
    EXPECT_LE(ChannelDistance(r.bmp.GetPixelRGB(1, 0), TRGB::FromRGB(209, 0, 0)), 2);
    // With chroma at the neutral 128 nothing but Y counts, so black and white must be exact.
    EXPECT_EQ(r.bmp.GetPixelRGB(2, 0), TRGB::FromRGB(0, 0, 0));
    EXPECT_EQ(r.bmp.GetPixelRGB(3, 0), TRGB::FromRGB(255, 255, 255));
}

TEST(TIFFSamples, YCbCrFollowsReferenceBlackWhiteAndCoefficientsLikeLibtiff) {
    // Video-range codes (Y 16..235, chroma 128 +- 112) and the Rec. 709 luma weights, against libtiff.
    const uint32_t W = 8, H = 2;
    std::vector<uint8_t> data;
    const uint8_t groups[][4] = {{16, 235, 128, 128}, {81, 145, 90, 240}, {41, 200, 240, 110}, {126, 60, 60, 60},
                                 {235, 16, 20, 230},  {100, 110, 128, 200}, {50, 180, 200, 50}, {16, 20, 250, 5}};
    for (const auto& g : groups) data.insert(data.end(), g, g + 4);
    TTiffBuilder b;
    b.Long(256, W);
    b.Long(257, H);
    b.Add(258, 3, {8, 8, 8});
    b.Short(259, 1);
    b.Short(262, 6);
    b.Short(277, 3);
    b.Add(530, 3, {2, 1});
    // Three rationals for red, green and blue: 0.2126, 0.7152 and 0.0722, which add up to 1.
    b.Add(529, 5, {2126, 10000, 7152, 10000, 722, 10000});
    // Black and white codes in pairs, first for Y, then for Cb and Cr: 16 and 235, then 128 and
    // 240 twice.
    b.Add(532, 5, {16, 1, 235, 1, 128, 1, 240, 1, 128, 1, 240, 1});
    b.Strip(data, H);
    TempDir dir;
    const std::string path = dir.File("ycbcr.tif");
    // The page goes through a file because LibtiffRead takes a path; both readers then see the
    // same bytes.
    WriteBytes(path, b.Build());
    TLoaded r = LoadTIFFFile(path);
    ASSERT_FALSE(r.aborted);
    // The first group has neutral chroma and Y at the two ends of the range, so 16 must become
    // full black and 235 full white. Ignoring tag 532 would leave them at 16 and 235.
    EXPECT_EQ(r.bmp.GetPixelRGB(0, 0), TRGB::FromRGB(0, 0, 0));
    EXPECT_EQ(r.bmp.GetPixelRGB(1, 0), TRGB::FromRGB(255, 255, 255));
    TLibtiffPage ref;
    ASSERT_TRUE(LibtiffRead(path, 0, ref));
    // rgba is empty when libtiff cannot decode the page, and the loop below would then read past
    // its end.
    ASSERT_EQ(ref.rgba.size(), size_t{W} * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const uint32_t p = ref.rgba[y * W + x];
            // libtiff packs red into the lowest byte of the word, then green, then blue.
            const TRGB theirs = TRGB::FromRGB(static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16));
            const TRGB ours = r.bmp.GetPixelRGB(static_cast<int>(x), static_cast<int>(y));
            EXPECT_LE(ChannelDistance(ours, theirs), 2) << x << "," << y << ": ours " << int(ours.r) << " " << int(ours.g)
                                                        << " " << int(ours.b) << ", libtiff " << int(theirs.r) << " "
                                                        << int(theirs.g) << " " << int(theirs.b);
        }
}

TEST(TIFFRead, OrientationTagTurnsThePageUpright) {
    // A stored pixel (column c, row r) of a W x H page is shown at these places for tag values 1..8.
    const int W = 11, H = 3;
    // Values 5 to 8 exchange rows and columns, so x is computed from r and y from c. For value 6,
    // stored pixel (0, 0) lands at (2, 0), the top right corner of a page that is now 3 wide and
    // 11 high.
    auto shownAt = [&](int o, int c, int r) -> std::pair<int, int> {
        switch (o) {
        case 2: return {W - 1 - c, r};
        case 3: return {W - 1 - c, H - 1 - r};
        case 4: return {c, H - 1 - r};
        case 5: return {r, c};
        case 6: return {H - 1 - r, c};
        case 7: return {H - 1 - r, W - 1 - c};
        case 8: return {r, W - 1 - c};
        default: return {c, r};
        }
    };
    for (bool bilevel : {false, true})
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE((bilevel ? "bilevel, orientation " : "gray, orientation ") + std::to_string(o));
            // The gray value changes with every step along a row or a column, so a missed turn or
            // mirror shows up. The bilevel pattern is irregular for the same reason, and yields 0
            // or 255 so that both kinds share one comparison.
            auto value = [&](int c, int r) { return bilevel ? ((c * 7 + r * 3) % 5 < 2 ? 0 : 255) : 10 * r + c + 1; };
            std::vector<uint8_t> data;
            if (bilevel) {
                for (int r = 0; r < H; ++r)
                    for (int byte = 0; byte < (W + 7) / 8; ++byte) {
                        uint8_t v = 0;
                        // The leftmost pixel is the highest bit. A row of 11 pixels takes two
                        // bytes, and the last five bits of the second stay 0.
                        for (int k = 0; k < 8 && byte * 8 + k < W; ++k)
                            if (value(byte * 8 + k, r)) v = static_cast<uint8_t>(v | (0x80 >> k));
                        data.push_back(v);
                    }
            } else {
                for (int r = 0; r < H; ++r)
                    for (int c = 0; c < W; ++c) data.push_back(static_cast<uint8_t>(value(c, r)));
            }
            TTiffBuilder b = Page(W, H, bilevel ? 1 : 8, 1, 1, data);
            b.Short(274, static_cast<uint32_t>(o));
            TLoaded r;
            r.params.SetDefaultParams();
            // The page is turned only on request through this parameter, so the test fills the
            // parameters itself and calls the reader directly.
            r.params.TIFF_ENABLEADJUSTORIENTATION = true;
            TMemoryStream stream(b.Build());
            TProgressRec rec;
            rec.Aborting = &r.aborted;
            TIFFReadStream(&r.bmp, stream, r.pages, &r.params, rec, false, r.mask, false, false, false);
            ASSERT_FALSE(r.aborted);
            const bool turned = o >= 5;
            // A width of 11 is not a multiple of 8, so after a turn or mirror the bilevel rows
            // need their bits shifted, not just their bytes moved.
            ASSERT_EQ(r.bmp.Width(), turned ? H : W);
            ASSERT_EQ(r.bmp.Height(), turned ? W : H);
            // A bilevel page has to stay 1-bit through the turn.
            EXPECT_EQ(r.bmp.PixelFormat(), bilevel ? ie1g : ie24RGB);
            for (int row = 0; row < H; ++row)
                for (int c = 0; c < W; ++c) {
                    const auto [x, y] = shownAt(o, c, row);
                    const uint8_t v = static_cast<uint8_t>(value(c, row));
                    ASSERT_EQ(r.bmp.GetPixelRGB(x, y), (TRGB{v, v, v})) << "stored " << c << "," << row;
                }
            // The pixels are upright now, so the parameter must say 1; with the old value kept,
            // anyone honouring it would turn the page a second time.
            EXPECT_EQ(r.params.TIFF_ORIENTATION, 1);
        }
}

TEST(TIFFSamples, RGBAFourthSampleIsAlphaWithoutExtraSamplesTag) {
    // Page writes no tag 338, so nothing but the sample count of 4 hints at alpha.
    TTiffBuilder b = Page(2, 1, 8, 4, 2, {1, 2, 3, 40, 4, 5, 6, 255});
    TLoaded r = LoadTIFFBytes(b.Build());
    ASSERT_TRUE(r.mask);
    EXPECT_EQ(r.mask->GetPixel(0, 0), 40);
    EXPECT_EQ(r.mask->GetPixel(1, 0), 255);
    // One alpha below 255 is enough for the mask not to count as full.
    EXPECT_FALSE(r.mask->Full());
    EXPECT_EQ(r.bmp.GetPixelRGB(0, 0), TRGB::FromRGB(1, 2, 3));
}

// RGBA of 4 x 2 pixels whose colours are stored multiplied by alpha (ExtraSamples 1) or not (2): with
// associated alpha the colour is divided back (1,1,1 at alpha 3 is 85,85,85), as ImageMagick and
// libtiff's tiff2rgba give it.
struct TAlphaCase {
    const char* name;
    // Written as the value of tag 338: 1 means colours already multiplied by alpha, 2 means they
    // are not.
    uint32_t extraType;
    bool ignoreAlpha;
    std::vector<TRGB> expected; // row 0
};

// The second pixel shows that the division truncates: 100 x 255 / 128 is 199.2 and 50 x 255 / 128
// is 99.6, expected as 199 and 99. The second row starts with alpha 0, where there is nothing to
// divide by; the load has to get through it, although only row 0 is compared.
const std::vector<uint8_t> kRGBA = {1,  1,   1,   3,   100, 50, 0,  128, 3,   2,   1,  3,  200, 100, 50, 255,
                                    0,  0,   0,   0,   40,  80, 120, 160, 9,   9,   9,  10, 250, 5,   0,  251};

TEST(TIFFSamples, AssociatedAlphaIsDividedOut) {
    const TAlphaCase cases[] = {
        {"associated", 1, false,
         {TRGB::FromRGB(85, 85, 85), TRGB::FromRGB(199, 99, 0), TRGB::FromRGB(255, 170, 85), TRGB::FromRGB(200, 100, 50)}},
        {"unassociated", 2, false,
         {TRGB::FromRGB(1, 1, 1), TRGB::FromRGB(100, 50, 0), TRGB::FromRGB(3, 2, 1), TRGB::FromRGB(200, 100, 50)}},
        // Without the alpha the colours stay as stored (composed over black, as tiff2rgba -n gives them).
        {"associated_alpha_ignored", 1, true,
         {TRGB::FromRGB(1, 1, 1), TRGB::FromRGB(100, 50, 0), TRGB::FromRGB(3, 2, 1), TRGB::FromRGB(200, 100, 50)}},
    };
    for (const TAlphaCase& c : cases) {
        SCOPED_TRACE(c.name);
        TTiffBuilder b = Page(4, 2, 8, 4, 2, kRGBA);
        b.Short(338, c.extraType);
        TLoaded r;
        r.params.SetDefaultParams();
        TMemoryStream s(b.Build());
        TProgressRec rec;
        rec.Aborting = &r.aborted;
        TIFFReadStream(&r.bmp, s, r.pages, &r.params, rec, false, r.mask, false, c.ignoreAlpha, false);
        ASSERT_FALSE(r.aborted);
        for (size_t x = 0; x < c.expected.size(); ++x) EXPECT_EQ(r.bmp.GetPixelRGB(static_cast<int>(x), 0), c.expected[x]) << x;
        // The mask exists exactly when alpha was not ignored, whichever kind of alpha the file
        // declares.
        ASSERT_EQ(r.mask != nullptr, !c.ignoreAlpha);
        if (r.mask) {
            EXPECT_EQ(r.mask->GetPixel(0, 0), 3);
        }
    }
}

TEST(TIFFSamples, AssociatedAlphaMatchesImageMagickAndTiff2rgba) {
    if (!test::Run("which tiff2rgba >/dev/null 2>&1 && which convert >/dev/null 2>&1"))
        GTEST_SKIP() << "tiff2rgba or convert not installed";
    TempDir dir;
    // Strips and tiles, with the fourth sample alone and among further extra samples.
    struct TLayout {
        const char* name;
        uint32_t S;
        std::vector<uint32_t> extra;
        bool tiled;
    };
    // The five-sample layout marks its fourth sample as associated alpha and its fifth as
    // unspecified, so the reader has to skip a byte in each pixel.
    const TLayout layouts[] = {{"rgba", 4, {1}, false}, {"rgba_tiled", 4, {1}, true}, {"rgb_alpha_and_more", 5, {1, 0}, false}};
    for (const TLayout& l : layouts) {
        SCOPED_TRACE(l.name);
        const int w = 16, h = 16;
        std::vector<uint8_t> px(static_cast<size_t>(w * h) * l.S);
        for (int i = 0; i < w * h; ++i) {
            const int a = 1 + (i * 37) % 255; // alpha 0 has no colour to give back
            // The modulus a + 1 keeps each colour at or below its alpha, as a colour multiplied by
            // alpha must be. With a = 1 only 0 and 1 can occur.
            for (uint32_t c = 0; c < 3; ++c) px[static_cast<size_t>(i) * l.S + c] = static_cast<uint8_t>((i * (c + 3) * 11) % (a + 1));
            px[static_cast<size_t>(i) * l.S + 3] = static_cast<uint8_t>(a);
            // A fixed value that must show up neither in the colours nor in the mask.
            if (l.S == 5) px[static_cast<size_t>(i) * l.S + 4] = 0x5A;
        }
        TTiffBuilder b;
        b.Long(256, w);
        b.Long(257, h);
        b.Add(258, 3, std::vector<uint32_t>(l.S, 8));
        b.Short(259, 1);
        b.Short(262, 2);
        b.Short(277, l.S);
        b.Add(338, 3, l.extra);
        if (l.tiled) {
            // One 16 x 16 tile covers the whole page, so its bytes lie in the same order as the
            // strip's and px serves both layouts.
            b.Long(322, w);
            b.Long(323, h);
            b.Blocks(324, 325, {px});
        } else {
            b.Strip(px, h);
        }
        const std::string in = dir.File(std::string(l.name) + ".tif");
        WriteBytes(in, b.Build());
        TLoaded ours = LoadTIFFFile(in);
        ASSERT_FALSE(ours.aborted);
        ASSERT_TRUE(ours.mask);
        const std::string viaTiff2rgba = dir.File(std::string(l.name) + "-rgba.tif");
        ASSERT_TRUE(test::Run("tiff2rgba " + in + " " + viaTiff2rgba));
        // ImageMagick reads the original, where it divides the alpha out itself, and also the copy
        // that tiff2rgba has written. Our result must equal both to the last unit, in colour and
        // in alpha.
        for (const std::string& ref : {in, viaTiff2rgba}) {
            TIEBitmap magick;
            std::vector<uint8_t> alpha;
            ASSERT_TRUE(MagickLoadRGB(ref, magick));
            ASSERT_TRUE(MagickLoadAlpha(ref, w, h, alpha));
            EXPECT_EQ(MaxChannelDiff(ours.bmp, magick), 0) << ref;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) ASSERT_EQ(ours.mask->GetPixel(x, y), alpha[static_cast<size_t>(y * w + x)]) << ref;
        }
    }
}

TEST(TIFFSamples, NativeFormats) {
    // The last argument asks for the page in its own format; without it, gray pages in these tests
    // arrive as 24-bit RGB.
    TLoaded g = LoadTIFFBytes(Page(2, 1, 8, 1, 1, {3, 4}).Build(), 0, true);
    EXPECT_EQ(g.bmp.PixelFormat(), ie8g);
    TLoaded c = LoadTIFFBytes(Page(1, 1, 8, 4, 5, {1, 2, 3, 4}).Build(), 0, true);
    ASSERT_EQ(c.bmp.PixelFormat(), ieCMYK);
    // Byte 3 is the black ink: stored as 4, it is kept as 255 - 4 = 251.
    EXPECT_EQ(c.bmp.GetScanLine(0)[3], 251); // inks stored inverted
    TLoaded p = LoadTIFFBytes([] {
        TTiffBuilder b = Page(2, 1, 8, 1, 3, {0, 255});
        // 3 x 256 values, all the reds first, so index 255 is the red of the last entry. Its green
        // and blue, at 511 and 767, stay 0.
        std::vector<uint32_t> cm(768, 0);
        cm[255] = 0xFFFF; // red of entry 255
        b.Add(320, 3, cm);
        return b.Build();
    }(), 0, true);
    ASSERT_EQ(p.bmp.PixelFormat(), ie8p);
    EXPECT_EQ(p.bmp.GetPixelRGB(1, 0), TRGB::FromRGB(255, 0, 0));
}

// Tiles: a 20 x 10 page in 16 x 16 tiles (the right and bottom tiles stick out of the page).
std::vector<uint8_t> TiledGray(bool withSingle) {
    TTiffBuilder b;
    b.Long(256, 20);
    b.Long(257, 10);
    b.Short(258, 8);
    b.Short(262, 1);
    b.Long(322, 16);
    b.Long(323, 16);
    std::vector<std::vector<uint8_t>> tiles;
    // Tile t is filled with 10 x (t + 1), so a pixel's value tells which tile it came from. The
    // page needs just two tiles, side by side; the six-tile variant holds more than the page can
    // show.
    for (int t = 0; t < (withSingle ? 6 : 2); ++t) tiles.push_back(std::vector<uint8_t>(256, static_cast<uint8_t>(10 * (t + 1))));
    b.Blocks(324, 325, tiles);
    return b.Build();
}

TEST(TIFFTiles, EdgeTilesStayInsideThePage) {
    TLoaded r = LoadTIFFBytes(TiledGray(false));
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.bmp.Width(), 20);
    EXPECT_EQ(r.bmp.GetPixelRGB(15, 9), (TRGB{10, 10, 10}));
    // Column 16 is the first of the second tile, and only 4 of that tile's 16 columns lie on the
    // page.
    EXPECT_EQ(r.bmp.GetPixelRGB(16, 0), (TRGB{20, 20, 20}));
    EXPECT_EQ(r.bmp.GetPixelRGB(19, 9), (TRGB{20, 20, 20}));
}

TEST(TIFFTiles, SingleTileByIndex) {
    TIOParamsVals params;
    params.SetDefaultParams();
    // The index counts from 0, so 5 is the sixth tile, the one filled with 60. It lies beyond the
    // two tiles of the page and can be reached only by asking for it.
    params.TIFF_GETTILE = 5;
    TMemoryStream s(TiledGray(true));
    TIEBitmap bmp;
    int numi = 0;
    bool aborted = false;
    TProgressRec rec;
    rec.Aborting = &aborted;
    std::unique_ptr<TIEMask> mask;
    TIFFReadStream(&bmp, s, numi, &params, rec, false, mask, false, false, false);
    ASSERT_FALSE(aborted);
    // A tile fetched by index keeps its full 16 x 16 size and is not cut to the 20 x 10 page.
    EXPECT_EQ(bmp.Width(), 16);
    EXPECT_EQ(bmp.Height(), 16);
    EXPECT_EQ(bmp.GetPixelRGB(15, 15), (TRGB{60, 60, 60}));
}

TEST(TIFFRead, ExifThumbnailOf401PixelsIsRefused) {
    // The strip holds all 4010 bytes, so the page is complete and the refusal is due to its width
    // under the thumbnail flag, the last argument of the read below.
    TMemoryStream s(Page(401, 10, 8, 1, 1, std::vector<uint8_t>(4010, 0)).Build());
    TIOParamsVals params;
    params.SetDefaultParams();
    TIEBitmap bmp;
    int numi = 0;
    bool aborted = false;
    TProgressRec rec;
    rec.Aborting = &aborted;
    std::unique_ptr<TIEMask> mask;
    TIFFReadStream(&bmp, s, numi, &params, rec, false, mask, false, false, true);
    EXPECT_TRUE(aborted);
}

TEST(TIFFRead, PageAboveTheBitmapLimitIsRefused) {
    TTiffBuilder b = Page(100000, 100000, 8, 3, 2, std::vector<uint8_t>(30, 0));
    // The limit is shared by the whole process, so it is saved here and put back straight after
    // the load, before any check can leave the test.
    const uint64_t old = TIEBitmap::MaxAllocation();
    // The page would need 100000 x 100000 x 3 bytes, about 30 GB, against a limit of 1 GiB. The
    // strip holds only 30 bytes, so the size has to be judged from the tags.
    TIEBitmap::SetMaxAllocation(uint64_t{1} << 30);
    TLoaded r = LoadTIFFBytes(b.Build());
    TIEBitmap::SetMaxAllocation(old);
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.reason.find("100000 x 100000"), std::string::npos) << r.reason;
    EXPECT_TRUE(r.bmp.IsEmpty());
}

TEST(TIFFRead, MoreSamplesThanAnyLayoutIsRefused) {
    // RGB with seven extra samples still loads; beyond ten samples a row could be any length.
    TTiffBuilder ten = Page(1, 1, 8, 10, 2, {1, 2, 3, 255, 0, 0, 0, 0, 0, 0});
    // Seven entries for the seven samples beyond RGB. The first is alpha not multiplied into the
    // colours, so 1, 2, 3 come back unchanged.
    ten.Add(338, 3, {2, 0, 0, 0, 0, 0, 0});
    TLoaded r = LoadTIFFBytes(ten.Build());
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.bmp.GetPixelRGB(0, 0), TRGB::FromRGB(1, 2, 3));
    TLoaded eleven = LoadTIFFBytes(Page(1, 1, 8, 11, 2, std::vector<uint8_t>(11, 9)).Build());
    // Eleven samples are refused although the strip holds all 11 bytes of the single pixel.
    EXPECT_TRUE(eleven.aborted);
    EXPECT_TRUE(eleven.bmp.IsEmpty());
}

TEST(TIFFRead, PageInACompressionItCannotDecodeIsRefusedWithTheReason) {
    // JPEG 2000 (34712), JBIG (34661), a private number (65535), SGI log (34676), ThunderScan (32809):
    // refused before any pixel memory is taken, saying which compression; the directory still
    // describes the page.
    for (uint32_t compression : {65535u, 34712u, 34661u, 34676u, 32809u, 0u}) {
        SCOPED_TRACE(compression);
        TTiffBuilder c;
        c.Long(256, 16);
        c.Long(257, 4);
        c.Short(258, 8);
        c.Short(259, compression);
        c.Short(262, 1);
        // 64 bytes are exactly 16 x 4 gray pixels, so the page would load if the compression tag
        // were overlooked.
        c.Strip(std::vector<uint8_t>(64, 0x42), 4);
        const std::vector<uint8_t> bytes = c.Build();
        TLoaded r;
        r.params.SetDefaultParams();
        std::string reason;
        TMemoryStream s(bytes);
        TProgressRec rec;
        rec.Aborting = &r.aborted;
        // The reader writes its explanation into this string, which has to outlive the call.
        rec.Reason = &reason;
        TIFFReadStream(&r.bmp, s, r.pages, &r.params, rec, false, r.mask, false, false, false);
        EXPECT_TRUE(r.aborted);
        EXPECT_TRUE(r.bmp.IsEmpty());
        // The text is compared whole, so changing the reader's wording means changing this line
        // too.
        EXPECT_EQ(reason, "compression " + std::to_string(compression) + " is not supported");
        EXPECT_EQ(r.params.WIDTH, 16);

        TLoaded described;
        described.params.SetDefaultParams();
        TMemoryStream again(bytes);
        TProgressRec quiet;
        quiet.Aborting = &described.aborted;
        // The same bytes read for parameters only do not abort, because no pixels have to be
        // decoded.
        TIFFReadStream(&described.bmp, again, described.pages, &described.params, quiet, true, described.mask, false, false, false);
        EXPECT_FALSE(described.aborted);
        EXPECT_EQ(described.params.HEIGHT, 4);
    }
    // Every compression the reader decodes still loads (uncompressed here as the control).
    TLoaded plain = LoadTIFFBytes(Page(16, 4, 8, 1, 1, std::vector<uint8_t>(64, 0x42)).Build());
    EXPECT_FALSE(plain.aborted);
    EXPECT_EQ(plain.bmp.GetPixelRGB(15, 3), (TRGB{0x42, 0x42, 0x42}));
}

TEST(TIFFRead, TruncatedDeflateStripKeepsTheRowsThatArrived) {
    // Three rows of 4000 distinct-looking bytes, deflated, then cut: the first row still arrives whole.
    std::vector<uint8_t> rows(3 * 4000);
    uint32_t x = 1;
    // The top byte of a 32-bit linear congruential sequence, wrapping on overflow. It is the same
    // on each run and hardly compresses, which the cut below relies on.
    for (auto& v : rows) v = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    uLongf len = compressBound(rows.size());
    std::vector<uint8_t> z(len);
    ASSERT_EQ(compress(z.data(), &len, rows.data(), rows.size()), Z_OK);
    // The 12000 bytes stay about that long when deflated, so half of the stream still carries
    // roughly 6000 of them: enough for the 4000 of row 0, but not for the whole page.
    z.resize(len / 2);
    TTiffBuilder b;
    b.Long(256, 4000);
    b.Long(257, 3);
    b.Short(258, 8);
    b.Short(259, 8);
    b.Short(262, 1);
    b.Strip(z, 3);
    // The aborted flag is deliberately not checked; the test asks only for the format and the
    // first row.
    TLoaded r = LoadTIFFBytes(b.Build(), 0, true);
    ASSERT_EQ(r.bmp.PixelFormat(), ie8g);
    EXPECT_EQ(std::memcmp(r.bmp.GetScanLine(0), rows.data(), 4000), 0);
}


TEST(TIFFRead, FaxStripsRestartAndACutStripLeavesItsLostRowsWhite) {
    // Three strips of 16 rows; the middle one is cut to a third of its bytes. Rows of the other strips
    // come out exact (each strip starts against a white line of its own, not the previous strip's last
    // row), the first rows of the cut strip too, and its last rows, which the data never reached, white.
    struct TCase {
        FaxMode mode;
        // Value for tag 292, written for compression 3 only; its lowest bit selects
        // two-dimensional coding.
        uint32_t compression, t4;
    };
    for (const TCase c : {TCase{FaxMode::MH, 2, 0}, TCase{FaxMode::G3_1D, 3, 0}, TCase{FaxMode::G3_2D, 3, 1},
                          TCase{FaxMode::G4, 4, 0}}) {
        SCOPED_TRACE(FaxModeName(c.mode));
        const int W = 203, rowsPerStrip = 16, strips = 3;
        std::vector<FaxImage> parts;
        std::vector<std::vector<uint8_t>> data;
        for (int k = 0; k < strips; ++k) {
            // Each strip gets a different picture. The width of 203 leaves 5 unused bits in the
            // last byte of a row; they are cleared in the source, and the comparisons below stop
            // at W.
            parts.push_back(WithoutPadBits(MakeMixedImage(W, static_cast<uint32_t>(k + 1))));
            ASSERT_EQ(parts.back().height, rowsPerStrip);
            data.push_back(OurEncodeStrip(c.mode, parts.back(), 1));
        }
        // Only the middle strip is cut, so there is an intact one before it and another after it
        // to show that the damage stays inside.
        data[1].resize(data[1].size() / 3);
        TTiffBuilder b;
        b.Long(256, W);
        b.Long(257, rowsPerStrip * strips);
        b.Short(259, c.compression);
        // White-is-zero matches the encoder's rows, in which a set bit is black.
        b.Short(262, 0);
        if (c.compression == 3) b.Long(292, c.t4);
        b.Long(278, rowsPerStrip);
        b.Blocks(273, 279, data);
        TLoaded r = LoadTIFFBytes(b.Build());
        ASSERT_EQ(r.bmp.PixelFormat(), ie1g);
        ASSERT_EQ(r.bmp.Height(), rowsPerStrip * strips);
        // Page rows: 1 = white; encoder rows: 1 = black.
        auto exact = [&](int y) {
            // Page row y belongs to picture y / 16 and is row y % 16 in it; row 35 is row 3 of the
            // third picture.
            const uint8_t* want = parts[static_cast<size_t>(y / rowsPerStrip)].Row(y % rowsPerStrip);
            // The two sides use opposite polarity, so equal bits mean a wrong pixel.
            for (int x = 0; x < W; ++x)
                if (GetPixel(r.bmp.GetScanLine(y), x) == GetPixel(want, x)) return false;
            return true;
        };
        auto white = [&](int y) {
            for (int x = 0; x < W; ++x)
                if (!GetPixel(r.bmp.GetScanLine(y), x)) return false;
            return true;
        };
        for (int y = 0; y < rowsPerStrip; ++y) EXPECT_TRUE(exact(y)) << "row " << y;
        // In the cut strip only its first two rows, 16 and 17, and its last three, 29 to 31, are
        // checked. Where the data runs out in between depends on how well each mode packs the
        // picture.
        for (int y = rowsPerStrip; y < rowsPerStrip + 2; ++y) EXPECT_TRUE(exact(y)) << "row " << y;
        for (int y = 2 * rowsPerStrip - 3; y < 2 * rowsPerStrip; ++y) EXPECT_TRUE(white(y)) << "row " << y;
        // The third strip must be exact from its first row on, which fails if the decoder carries
        // its reference line or bit position over from the cut strip.
        for (int y = 2 * rowsPerStrip; y < 3 * rowsPerStrip; ++y) EXPECT_TRUE(exact(y)) << "row " << y;
    }
}

} // namespace
} // namespace vellumor::test
