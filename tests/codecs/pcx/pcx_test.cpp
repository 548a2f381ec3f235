/*
 * Runs the PCX reader and writer against in-memory streams and checks the pixels, the parameter
 * record, the abort flag and the raw file bytes. Reader tests build a file from header fields plus
 * hand-written row bytes, so decoding is judged without the writer. Writer tests inspect bytes at
 * fixed header offsets and in the rows after byte 128, and the round-trip tests join both sides.
 * Failure is reported through the bool that the progress record points to, so a test has to
 * connect that pointer before the call and look at the flag afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "../image_oracle.h"
#include "codecs/common/codec_util.h"
#include "codecs/pcx/pcx.h"
#include "imagecore/colorconv.h"
#include "pcx_fixtures.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

// Decodes a whole byte buffer into a fresh bitmap and record. The progress record points at the
// flag inside the result, so the caller sees an abort in `aborted`. The size passed on is the full
// buffer length; a test that needs a smaller bound or a prefilled result has to call ReadPcxStream
// itself.
CodecLoad Read(const Bytes& bytes, bool preview = false) {
    CodecLoad l;
    TMemoryStream ms(bytes);
    TProgressRec prog;
    prog.Aborting = &l.aborted;
    ReadPcxStream(ms, l.bmp, l.params, static_cast<int64_t>(bytes.size()), prog, preview);
    return l;
}

// The record is taken by non-const reference because the writer changes it: a request for 16 bits
// x 1 sample comes back as 8 x 3. A local flag is connected even if the caller passes no pointer,
// so an abort goes unnoticed unless `aborted` is given.
Bytes Write(const TIEBitmap& bmp, TIOParamsVals& params, bool* aborted = nullptr) {
    TMemoryStream ms;
    bool ab = false;
    TProgressRec prog;
    prog.Aborting = &ab;
    WritePcxStream(ms, bmp, params, prog);
    if (aborted) *aborted = ab;
    return ms.TakeData();
}

TIOParamsVals WriterParams(int bits, int samples, TIOPCXCompression compression = ioPCX_RLE) {
    TIOParamsVals p;
    p.SetDefaultParams();
    p.BITSPERSAMPLE = bits;
    p.SAMPLESPERPIXEL = samples;
    p.PCX_COMPRESSION = compression;
    // The two resolutions differ so that a mix-up of the horizontal and vertical header fields
    // shows in the tests that read them back.
    p.DPIX = 200;
    p.DPIY = 100;
    return p;
}

} // namespace

// ---------------------------------------------------------------- header

TEST(PcxRead, HeaderFieldsFillTheRecord) {
    // The extents are inclusive: width is 19 - 10 + 1 = 10 and height is 7 - 5 + 1 = 3. Ten
    // one-bit pixels fit in the 2 bytes per line, which makes 3 x 2 = 6 data bytes.
    PcxHeaderFields s;
    s.xmin = 10;
    s.xmax = 19;
    s.ymin = 5;
    s.ymax = 7;
    s.version = 3;
    s.encoding = 0;
    s.dpiX = 150;
    s.dpiY = 200;
    s.bpl = 2;
    s.SetPalette(0, 0, 0, 0);
    s.SetPalette(1, 255, 255, 255);
    // A third colour is present in the header, yet a one-bit image has to report a map of only two
    // entries.
    s.SetPalette(2, 1, 2, 3);
    CodecLoad l = Read(PcxFile(s, Bytes(6, 0xAA)));
    ASSERT_FALSE(l.aborted);
    EXPECT_EQ(l.bmp.Width(), 10);
    EXPECT_EQ(l.bmp.Height(), 3);
    EXPECT_EQ(l.params.WIDTH, 10);
    EXPECT_EQ(l.params.HEIGHT, 3);
    EXPECT_EQ(l.params.ORIGINALWIDTH, 10);
    EXPECT_EQ(l.params.ORIGINALHEIGHT, 3);
    EXPECT_EQ(l.params.DPIX, 150);
    EXPECT_EQ(l.params.DPIY, 200);
    EXPECT_EQ(l.params.PCX_VERSION, 3);
    EXPECT_EQ(l.params.PCX_COMPRESSION, ioPCX_UNCOMPRESSED);
    EXPECT_EQ(l.params.BITSPERSAMPLE, 1);
    EXPECT_EQ(l.params.SAMPLESPERPIXEL, 1);
    EXPECT_EQ(l.params.IMAGECOUNT, 1);
    ASSERT_EQ(l.params.COLORMAPCOUNT, 2);
    EXPECT_EQ(l.params.COLORMAP[1], kWhite);
}

TEST(PcxRead, AResolutionOfZeroGivesTheDefaultForBoth) {
    struct Case {
        int dpiX, dpiY, wantX, wantY;
    };
    // One zero is enough to discard both values: 72 x 0 gives 300 x 300, not 72 x 300. Only a pair
    // without a zero, such as 96 x 120, is kept.
    for (const Case& c : {Case{0, 72, 300, 300}, Case{72, 0, 300, 300}, Case{0, 0, 300, 300}, Case{96, 120, 96, 120}}) {
        PcxHeaderFields s;
        s.dpiX = c.dpiX;
        s.dpiY = c.dpiY;
        CodecLoad l = Read(PcxFile(s, Bytes(4, 0)));
        ASSERT_FALSE(l.aborted);
        EXPECT_EQ(l.params.DPIX, c.wantX) << c.dpiX << " x " << c.dpiY;
        EXPECT_EQ(l.params.DPIY, c.wantY) << c.dpiX << " x " << c.dpiY;
    }
}

TEST(PcxRead, BadHeadersRaiseTheAbortFlag) {
    struct Case {
        const char* name;
        void (*change)(PcxHeaderFields&);
        bool recordUntouched; // the three checks made before anything is stored
    };
    // Each case starts from the default header and spoils what its name says. With xmax 40 a
    // one-bit row of 41 pixels needs 6 bytes, so 2 bytes per line cannot hold it.
    const Case cases[] = {
        {"manufacturer 11", [](PcxHeaderFields& s) { s.manufacturer = 11; }, true},
        {"9 bits per pixel", [](PcxHeaderFields& s) { s.bits = 9; }, true},
        {"encoding 2", [](PcxHeaderFields& s) { s.encoding = 2; }, true},
        {"xmax below xmin", [](PcxHeaderFields& s) { s.xmin = 5; s.xmax = 2; }, true},
        {"plane row shorter than the image row", [](PcxHeaderFields& s) { s.xmax = 40; s.bpl = 2; }, false},
        {"no planes", [](PcxHeaderFields& s) { s.planes = 0; }, false},
        {"3 bits per pixel", [](PcxHeaderFields& s) { s.bits = 3; }, false},
        {"two planes of 8 bits", [](PcxHeaderFields& s) { s.bits = 8; s.planes = 2; s.bpl = 8; }, false},
        {"bytes per line 0", [](PcxHeaderFields& s) { s.bpl = 0; }, false},
    };
    for (const Case& c : cases) {
        PcxHeaderFields s;
        c.change(s);
        CodecLoad l;
        // Marker values: a width of 4242 and a 3 x 3 bitmap are in place before the call, so
        // anything the reader stores or reallocates becomes visible. The Read helper starts from
        // an empty result and could not show this.
        l.params.WIDTH = 4242;
        l.bmp.Allocate(3, 3, ie8g);
        // There is far more pixel data than these small images need, so the abort has to come from
        // the header and not from data running out.
        TMemoryStream ms(PcxFile(s, Bytes(2000, 0)));
        TProgressRec prog;
        prog.Aborting = &l.aborted;
        ReadPcxStream(ms, l.bmp, l.params, ms.Size(), prog, false);
        EXPECT_TRUE(l.aborted) << c.name;
        EXPECT_EQ(l.bmp.Width(), 3) << c.name << ": the bitmap is not touched";
        // For the other cases the record is not checked, because those headers are rejected at a
        // point where fields may already have been filled in.
        if (c.recordUntouched) {
            EXPECT_EQ(l.params.WIDTH, 4242) << c.name;
        }
    }
}

// ---------------------------------------------------------------- plane and bit layouts

namespace {

// Sixteen distinct colours, none of them black or white.
TRGB Colour(int i) {
    // For i from 0 to 15 red runs from 20 to 215, green from 230 down to 65 and blue from 7 to 82,
    // so none of the casts wraps.
    return TRGB::FromRGB(static_cast<uint8_t>(20 + i * 13), static_cast<uint8_t>(230 - i * 11), static_cast<uint8_t>(7 + i * 5));
}

// One hand-made image of two rows. `rows` must hold 2 x planes x bpl bytes, with the planes of an
// image row one after another, and `indices` must hold 2 x width entries. Where bpl is larger than
// the pixels need, the extra bytes are padding and appear in no index.
struct LayoutCase {
    const char* name;
    int bits, planes, width, bpl;
    Bytes rows;                    // raw plane rows, two image rows
    std::vector<int> indices;      // expected colour index of every pixel (row-major), -1/-2 for black/white
    TIEPixelFormat format;
    int paletteKind;               // 0 header colours, 1 black-white, 2 white-black, 3 zero palette, 4 trailing
};

// Turns an index into the colour the reader should give. Kind 3 has an all-black header palette
// but is expected to read as black and white, like kind 1. Kind 4 also serves to build the
// trailing palette in the test, so file and expectation use one formula: index 128 is (128, 127,
// 128), as 384 wraps to 128.
TRGB Expected(const LayoutCase& c, int v) {
    if (c.paletteKind == 1 || c.paletteKind == 3) return v ? kWhite : kBlack;
    if (c.paletteKind == 2) return v ? kBlack : kWhite;
    if (c.paletteKind == 4) return TRGB::FromRGB(static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v * 3));
    return Colour(v);
}

} // namespace

TEST(PcxRead, PlaneAndBitLayouts) {
    // Two-bit pixels are taken from the high end: 0x1B is 00 01 10 11, giving 0 1 2 3. With two
    // planes the first one is the low bit: 0x80 and 0xC0 give pixel 0 = 1 + 2 = 3 and pixel 1 = 0
    // + 2 = 2. One-bit images keep a one-bit bitmap only for black and white; two other colours
    // are expected as 24-bit.
    const LayoutCase cases[] = {
        // Nine pixels of one bit: 1 0 1 1 0 0 0 0 | 1, then the inverse.
        {"1 bit, black then white", 1, 1, 9, 2, {0xB0, 0x80, 0x4F, 0x00}, {1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 0}, ie1g, 1},
        {"1 bit, white then black", 1, 1, 9, 2, {0xB0, 0x80, 0x4F, 0x00}, {1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 0}, ie1g, 2},
        {"1 bit, zero palette", 1, 1, 9, 2, {0xB0, 0x80, 0x4F, 0x00}, {1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 0}, ie1g, 3},
        {"1 bit, two colours", 1, 1, 9, 2, {0xB0, 0x80, 0x4F, 0x00}, {1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 0}, ie24RGB, 0},
        // Odd width: the last byte gives only its high four bits.
        {"4 bits packed, odd width", 4, 1, 3, 2, {0x12, 0x3F, 0xFE, 0xD0}, {1, 2, 3, 15, 14, 13}, ie24RGB, 0},
        // Planes 0..3 are bits 0..3 of the index: pixel 0 = 1+2+4+8, pixel 1 = 1, pixel 2 = 8; then 0, 2, 4.
        {"4 planes of 1 bit", 1, 4, 3, 2, {0xC0, 0, 0x80, 0, 0x80, 0, 0xA0, 0, 0x00, 0, 0x40, 0, 0x20, 0, 0x00, 0},
         {15, 1, 8, 0, 2, 4}, ie24RGB, 0},
        {"2 bits packed", 2, 1, 5, 2, {0x1B, 0x40, 0xE4, 0x00}, {0, 1, 2, 3, 1, 3, 2, 1, 0, 0}, ie24RGB, 0},
        {"2 planes of 1 bit", 1, 2, 2, 2, {0x80, 0, 0xC0, 0, 0x40, 0, 0x00, 0}, {3, 2, 0, 1}, ie24RGB, 0},
        {"8 bits with the trailing palette", 8, 1, 3, 4, {0, 7, 255, 0, 128, 1, 2, 0}, {0, 7, 255, 128, 1, 2}, ie24RGB, 4},
    };
    for (const LayoutCase& c : cases) {
        PcxHeaderFields s;
        s.bits = c.bits;
        s.planes = c.planes;
        s.xmax = c.width - 1;
        s.ymax = 1;
        s.bpl = c.bpl;
        // Uncompressed, because rows hold bytes such as 0xC0 and 0xFE that would be taken for run
        // markers in a run-length coded file.
        s.encoding = 0;
        for (int i = 0; i < 16; ++i) {
            const TRGB col = c.paletteKind == 1 ? (i ? kWhite : kBlack) : c.paletteKind == 2 ? (i ? kBlack : kWhite)
                             : c.paletteKind == 3 ? kBlack : Colour(i);
            s.SetPalette(i, col.r, col.g, col.b);
        }
        Bytes trailing;
        // The 256-colour palette follows the rows as a marker byte 12 and 768 bytes of red, green,
        // blue. It has to be the very end of the file, since the reader finds it by counting back
        // from there.
        if (c.paletteKind == 4) {
            trailing.push_back(12);
            for (int i = 0; i < 256; ++i) {
                const TRGB col = Expected(c, i);
                trailing.insert(trailing.end(), {col.r, col.g, col.b});
            }
        }
        Bytes file = PcxFile(s, c.rows);
        file.insert(file.end(), trailing.begin(), trailing.end());
        CodecLoad l = Read(file);
        ASSERT_FALSE(l.aborted) << c.name;
        ASSERT_EQ(l.bmp.PixelFormat(), c.format) << c.name;
        ASSERT_EQ(l.bmp.Width(), c.width) << c.name;
        ASSERT_EQ(l.bmp.Height(), 2) << c.name;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < c.width; ++x)
                EXPECT_EQ(l.bmp.GetPixelRGB(x, y), Expected(c, c.indices[static_cast<size_t>(y * c.width + x)]))
                    << c.name << " pixel " << x << "," << y;
    }
}

TEST(PcxRead, ColourMapsFollowTheLayout) {
    struct Case {
        int bits, planes, wantCount, wantBits, wantSamples;
    };
    // Four planes of one bit are described as one sample of 4 bits with 16 colours, while three
    // planes of 8 bits are true colour and have no map at all.
    for (const Case& c : {Case{1, 1, 2, 1, 1}, Case{2, 1, 4, 2, 1}, Case{4, 1, 16, 4, 1}, Case{1, 4, 16, 4, 1},
                          Case{8, 1, 256, 8, 1}, Case{8, 3, 0, 8, 3}}) {
        PcxHeaderFields s;
        s.bits = c.bits;
        s.planes = c.planes;
        s.xmax = 3;
        s.bpl = 4;
        for (int i = 0; i < 16; ++i) s.SetPalette(i, static_cast<uint8_t>(i), 0, static_cast<uint8_t>(200 - i));
        Bytes file = PcxFile(s, Bytes(static_cast<size_t>(4 * c.planes), 0));
        // The trailing palette is added for every layout, although only the 8-bit single-plane one
        // may use it. The check of entry 5 against (5, 0, 195) proves that 16-colour images still
        // take their map from the header.
        file.push_back(12);
        // Bytes 3, 4 and 5 of this sequence form entry 1, hence the expected (3, 4, 5).
        for (int i = 0; i < 768; ++i) file.push_back(static_cast<uint8_t>(i % 251));
        CodecLoad l = Read(file, true);
        EXPECT_FALSE(l.aborted);
        EXPECT_EQ(l.params.COLORMAPCOUNT, c.wantCount) << c.bits << " bits x " << c.planes;
        EXPECT_EQ(l.params.BITSPERSAMPLE, c.wantBits) << c.bits << " bits x " << c.planes;
        EXPECT_EQ(l.params.SAMPLESPERPIXEL, c.wantSamples) << c.bits << " bits x " << c.planes;
        EXPECT_TRUE(l.bmp.IsEmpty()) << "preview leaves the bitmap alone";
        if (c.wantCount == 16) {
            // File order red, green, blue becomes blue, green, red.
            EXPECT_EQ(l.params.COLORMAP[5], TRGB::FromRGB(5, 0, 195));
        }
        if (c.wantCount == 256) {
            EXPECT_EQ(l.params.COLORMAP[1], TRGB::FromRGB(3, 4, 5));
        }
    }
}

TEST(PcxRead, ARunContinuesIntoTheNextPlaneRowAndImageRow) {
    // Three planes of 8 bits, 4 pixels. C5 07 with 3 bytes of the red row left fills the first two
    // bytes of the green row too; C3 05 with one byte of the blue row left goes on into the red row
    // of the next image row.
    PcxHeaderFields s;
    s.bits = 8;
    s.planes = 3;
    s.xmax = 3;
    s.ymax = 1;
    s.bpl = 4;
    // Decoded this is 24 bytes, 2 rows x 3 planes x 4 bytes. Row 0 is red 01 07 07 07, green 07 07
    // 08 09, blue 0A 0B 0C 05; row 1 is red 05 05 06 10, green 20 30 40 50, blue 60 70 80 90. A
    // decoder that dropped the rest of a run at the end of a plane row would shift everything
    // after it.
    const Bytes data = {0x01, 0xC5, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xC3, 0x05,
                        0x06, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90};
    CodecLoad l = Read(PcxFile(s, data));
    ASSERT_FALSE(l.aborted);
    const TRGB want[2][4] = {
        {TRGB::FromRGB(0x01, 0x07, 0x0A), TRGB::FromRGB(0x07, 0x07, 0x0B), TRGB::FromRGB(0x07, 0x08, 0x0C),
         TRGB::FromRGB(0x07, 0x09, 0x05)},
        {TRGB::FromRGB(0x05, 0x20, 0x60), TRGB::FromRGB(0x05, 0x30, 0x70), TRGB::FromRGB(0x06, 0x40, 0x80),
         TRGB::FromRGB(0x10, 0x50, 0x90)},
    };
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(l.bmp.GetPixelRGB(x, y), want[y][x]) << x << "," << y;
}

TEST(PcxRead, AnEightBitFileCutByOneByteShiftsItsPalette) {
    // The palette is the last 768 bytes, whatever comes before them.
    PcxHeaderFields s;
    s.bits = 8;
    s.xmax = 1;
    s.ymax = 0;
    s.bpl = 2;
    s.encoding = 0;
    // The two pixels are palette indices 1 and 2. Pixel 0 therefore shows entry 1, which is made
    // of palette bytes 3, 4 and 5 while the file is whole.
    Bytes file = PcxFile(s, {1, 2});
    file.push_back(12);
    for (int i = 0; i < 768; ++i) file.push_back(static_cast<uint8_t>(i * 7 + 3));
    CodecLoad whole = Read(file);
    ASSERT_FALSE(whole.aborted);
    EXPECT_EQ(whole.bmp.GetPixelRGB(0, 0), TRGB::FromRGB(3 + 3 * 7, 3 + 4 * 7, 3 + 5 * 7));
    // Now the last 768 bytes begin at the marker, so 12 becomes the red of entry 0, followed by 3
    // and 10. The byte before them is the pixel value 2 and the read still succeeds, so the reader
    // does not insist on a marker in that place.
    file.pop_back();
    CodecLoad cut = Read(file);
    ASSERT_FALSE(cut.aborted);
    // Entry 1 now starts one byte earlier: bytes 2, 3, 4 of the palette.
    EXPECT_EQ(cut.bmp.GetPixelRGB(0, 0), TRGB::FromRGB(3 + 2 * 7, 3 + 3 * 7, 3 + 4 * 7));
    EXPECT_EQ(cut.params.COLORMAP[0], TRGB::FromRGB(12, 3, 10));
}

TEST(PcxRead, DataEndingEarlyKeepsTheRowsDecoded) {
    PcxHeaderFields s;
    s.bits = 8;
    s.planes = 3;
    s.xmax = 1;
    s.ymax = 2;
    s.bpl = 2;
    // Row 0 complete, row 1 only its red and half of its green plane.
    const Bytes data = {10, 11, 20, 21, 30, 31, 40, 41, 50};
    // All data bytes are below 0xC0, so run-length decoding takes them as literals and both
    // encodings see the same 9 bytes of the 18 that three rows of 6 need.
    for (uint8_t encoding : {uint8_t{0}, uint8_t{1}}) {
        s.encoding = encoding;
        CodecLoad l = Read(PcxFile(s, data));
        EXPECT_TRUE(l.aborted);
        // The abort flag is raised but the bitmap keeps its full height. Row 0 must be exact and
        // row 2, which got no data, must be black; the half-filled row 1 is left unchecked.
        ASSERT_EQ(l.bmp.Height(), 3);
        EXPECT_EQ(l.bmp.GetPixelRGB(0, 0), TRGB::FromRGB(10, 20, 30));
        EXPECT_EQ(l.bmp.GetPixelRGB(1, 0), TRGB::FromRGB(11, 21, 31));
        EXPECT_EQ(l.bmp.GetPixelRGB(0, 2), kBlack);
        EXPECT_EQ(l.bmp.GetPixelRGB(1, 2), kBlack);
    }
}

TEST(PcxRead, ADeclaredSizeTheDataCannotFillTakesNoMemory) {
    // 65535 x 65535 pixels from a few hundred bytes: refused before anything is allocated.
    struct Case {
        int bits, planes, bpl;
        uint8_t encoding;
    };
    // Each bytes-per-line value is large enough for 65535 pixels at its depth, for example 8192
    // bytes for one-bit pixels, so the headers are consistent in themselves and only the amount of
    // data can be the reason for refusal.
    for (const Case& c : {Case{1, 1, 8192, 1}, Case{8, 3, 65535, 1}, Case{8, 1, 65535, 0}, Case{4, 1, 32768, 1}}) {
        PcxHeaderFields s;
        s.bits = c.bits;
        s.planes = c.planes;
        s.bpl = c.bpl;
        s.encoding = c.encoding;
        s.xmax = 65534;
        s.ymax = 65534;
        // As run-length data these are 500 pairs FF FF, each a run of 63, so they expand to 31500
        // bytes. The smallest image here needs 65535 x 8192 bytes, over 500 million.
        Bytes data(1000, 0xFF);
        CodecLoad l = Read(PcxFile(s, data));
        EXPECT_TRUE(l.aborted) << c.bits << " x " << c.planes;
        EXPECT_TRUE(l.bmp.IsEmpty()) << c.bits << " x " << c.planes;
        EXPECT_EQ(l.params.WIDTH, 65535) << "the header is still described";
    }
}

TEST(PcxRead, TheSizeArgumentBoundsTheImage) {
    // Two images back to back: the first one's size keeps its reader away from the second.
    TIEBitmap a = NoisyPicture(5, 3, ie24RGB, 1);
    TIEBitmap b = NoisyPicture(5, 3, ie24RGB, 2);
    // At 8 bits and one sample the palette sits at the end of each image. Fifteen pixels cannot
    // use more than 256 colours, so an exact comparison with the source is possible.
    TIOParamsVals pa = WriterParams(8, 1), pb = WriterParams(8, 1);
    Bytes first = Write(a, pa), second = Write(b, pb);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    TMemoryStream ms(both);
    CodecLoad l;
    TProgressRec prog;
    prog.Aborting = &l.aborted;
    // The size passed is that of the first image, not of the stream. With the stream length the
    // reader would count back from the wrong end and pick up the second image's palette.
    ReadPcxStream(ms, l.bmp, l.params, static_cast<int64_t>(first.size()), prog, false);
    ASSERT_FALSE(l.aborted);
    EXPECT_EQ(MaxChannelDiff(l.bmp, a), 0) << "palette taken from the end of the first image";
    // The stream is left exactly at the end of the first image, where the next one starts.
    EXPECT_EQ(ms.Position(), static_cast<int64_t>(first.size()));
}

// ---------------------------------------------------------------- run-length encoding

TEST(PcxEncode, RowsAreCodedByteRunsOfAtMost63) {
    struct Case {
        const char* name;
        Bytes row;
        Bytes want;
    };
    // A run is a byte 0xC0 + count followed by the value, with a count of at most 63. So 100 equal
    // bytes become 63 + 37, that is FF 11 E5 11. A single byte of 0xC0 or more must also be
    // written as a run of one, or it would be read back as a count.
    const Case cases[] = {
        {"two bytes 0xFF", {0xFF, 0xFF}, {0xC2, 0xFF}},
        {"a literal 0xC5 is a run of one", {0xC5, 0x01}, {0xC1, 0xC5, 0x01}},
        {"0xC0 too", {0x00, 0xC0}, {0x00, 0xC1, 0xC0}},
        {"an odd row gets a zero byte", {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03, 0x00}},
        {"a run of 100", Bytes(100, 0x11), {0xFF, 0x11, 0xE5, 0x11}},
        {"a run of 63 then a literal", [] { Bytes b(63, 0x22); b.push_back(0x23); return b; }(), {0xFF, 0x22, 0x23}},
        {"bytes below 0xC0 alone", {0x00, 0x01, 0xBF, 0xBF}, {0x00, 0x01, 0xC2, 0xBF}},
    };
    for (const Case& c : cases) {
        Bytes out;
        IEPcxEncodeRow(c.row.data(), c.row.size(), out);
        EXPECT_EQ(out, c.want) << c.name;
    }
}

TEST(PcxWrite, AOneBitRowOfWidthNineIsOneRun) {
    TIEBitmap bmp(9, 2, ie1g);
    bmp.Fill(kWhite);
    TIOParamsVals p = WriterParams(1, 1);
    const Bytes file = Write(bmp, p);
    // Nine pixels take 2 bytes, which is already even, so no padding byte is added. The seven
    // unused bits of the second byte are set as well; with zeros there the row would be FF 80 and
    // no longer a single run.
    ASSERT_EQ(file.size(), 128u + 4u);
    EXPECT_EQ(Le32At(file, 128), 0xFFC2FFC2u) << "C2 FF per row: the two data bytes, no padding";
    EXPECT_EQ(file[66] | (file[67] << 8), 2);
}

// ---------------------------------------------------------------- writer depths

TEST(PcxWrite, DepthFollowsTheRecord) {
    struct Case {
        int bits, samples;
        int wantBits, wantPlanes, wantBpl, wantPaletteInfo;
        int recordBits, recordSamples;
        bool trailingPalette;
    };
    // Width 9 throughout.
    const Case cases[] = {
        {1, 1, 1, 1, 2, 1, 1, 1, false},   {1, 3, 1, 1, 2, 1, 1, 3, false},    {4, 1, 4, 1, 6, 1, 4, 1, false},
        {8, 1, 8, 1, 10, 1, 8, 1, true},   {8, 3, 8, 3, 10, 0, 8, 3, false},   {8, 4, 8, 3, 10, 0, 8, 3, false},
        {2, 1, 4, 1, 6, 1, 4, 1, false},   {2, 2, 4, 1, 6, 1, 2, 2, false},    {16, 1, 8, 3, 10, 0, 8, 3, false},
        {16, 3, 8, 3, 10, 0, 8, 3, false}, {4, 2, 8, 1, 10, 1, 4, 2, true},
    };
    const TIEBitmap src = NoisyPicture(9, 4, ie24RGB, 3);
    for (const Case& c : cases) {
        // Without compression the file size follows from the header alone. For 8 x 3 it is 128 +
        // 10 x 3 x 4 = 248 bytes, and for 8 x 1 it is 128 + 40 + 769 = 937, where 769 is the
        // marker plus the palette.
        TIOParamsVals p = WriterParams(c.bits, c.samples, ioPCX_UNCOMPRESSED);
        bool aborted = false;
        const Bytes file = Write(src, p, &aborted);
        const std::string name = std::to_string(c.bits) + " bits x " + std::to_string(c.samples);
        ASSERT_FALSE(aborted) << name;
        ASSERT_GT(file.size(), 128u) << name;
        EXPECT_EQ(file[3], c.wantBits) << name;
        EXPECT_EQ(file[65], c.wantPlanes) << name;
        EXPECT_EQ(file[66] | (file[67] << 8), c.wantBpl) << name;
        EXPECT_EQ(file[68] | (file[69] << 8), c.wantPaletteInfo) << name;
        EXPECT_EQ(p.BITSPERSAMPLE, c.recordBits) << name;
        EXPECT_EQ(p.SAMPLESPERPIXEL, c.recordSamples) << name;
        const size_t rows = 128 + static_cast<size_t>(c.wantBpl * c.wantPlanes * 4);
        EXPECT_EQ(file.size(), rows + (c.trailingPalette ? 769u : 0u)) << name;
        if (c.trailingPalette) {
            EXPECT_EQ(file[rows], 12) << name;
        }
        // Every other header field.
        EXPECT_EQ(file[0], 10);
        EXPECT_EQ(file[1], 5);
        EXPECT_EQ(file[2], 0);
        // The header stores the last column and row, not the size, so a 9 x 4 picture gives 8 and
        // 3.
        EXPECT_EQ(file[8] | (file[9] << 8), 8);
        EXPECT_EQ(file[10] | (file[11] << 8), 3);
        EXPECT_EQ(file[12] | (file[13] << 8), 200);
        EXPECT_EQ(file[14] | (file[15] << 8), 100);
        EXPECT_EQ(file[64], 0);
        for (size_t i = 70; i < 128; ++i) EXPECT_EQ(file[i], 0) << name << " filler byte " << i;
    }
}

TEST(PcxWrite, VersionAndResolutionTakeTheirLowBytes) {
    TIEBitmap bmp(4, 1, ie1g);
    bmp.Fill(kBlack);
    TIOParamsVals p = WriterParams(1, 1);
    // The header has one byte for the version and two for each resolution. Higher bits are cut off
    // without an abort or clamping: 0x103 becomes 3 and 0x12345 becomes 0x2345.
    p.PCX_VERSION = 0x103;
    p.DPIX = 0x12345;
    p.DPIY = 72;
    const Bytes file = Write(bmp, p);
    EXPECT_EQ(file[1], 3);
    EXPECT_EQ(file[12] | (file[13] << 8), 0x2345);
    EXPECT_EQ(file[2], 1);
}

// A source picture and the depth it is written at. A nonzero `colours` selects a 24-bit picture
// with at most that many colours, which must not exceed what the depth's palette can hold, or the
// exact comparison would fail.
struct RoundTripCase {
    const char* name;
    TIEPixelFormat format;
    int colours;   // 0: any
    int bits, samples;
};

class PcxRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

namespace {
// A picture of at most n distinct colours.
TIEBitmap FewColours(int w, int h, int n, uint32_t seed) {
    TIEBitmap bmp(w, h, ie24RGB);
    uint32_t s = seed;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A fixed generator, so the same seed gives the same picture on each run. Its top byte
            // picks the colour, which limits n to 256 useful values. Multiplying by the odd number
            // 37 gives a different blue for each index below 256, so no two indices share a
            // colour.
            s = s * 1664525u + 1013904223u;
            const int i = static_cast<int>((s >> 24) % static_cast<uint32_t>(n));
            uint8_t* p = bmp.GetScanLine(y) + x * 3;
            p[0] = static_cast<uint8_t>(i * 37);
            p[1] = static_cast<uint8_t>(255 - i * 3);
            p[2] = static_cast<uint8_t>((i * 91) & 0xFF);
        }
    return bmp;
}
} // namespace

TEST_P(PcxRoundTrip, ReadsBackThePixels) {
    const RoundTripCase& c = GetParam();
    // The widths lie on both sides of the byte limits at 8 and 16 and include odd ones, whose
    // 8-bit rows need a padding byte. At 130 a row of one colour exceeds two full runs: 63 + 63 +
    // 4.
    for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 130}) {
        for (TIOPCXCompression compression : {ioPCX_RLE, ioPCX_UNCOMPRESSED}) {
            // The width also serves as the seed. In the wide case row 1 is then filled with its
            // own first pixel, which makes long runs without adding a colour, so the palette limit
            // still holds.
            TIEBitmap src = c.colours ? FewColours(w, 5, c.colours, static_cast<uint32_t>(w)) : NoisyPicture(w, 5, c.format, static_cast<uint32_t>(w));
            // Long runs too, so the run limit and the row ends are met.
            if (src.PixelFormat() == ie24RGB && w > 64)
                for (int x = 0; x < w; ++x) std::memcpy(src.GetScanLine(1) + x * 3, src.GetScanLine(1), 3);
            TIOParamsVals p = WriterParams(c.bits, c.samples, compression);
            bool aborted = false;
            const Bytes file = Write(src, p, &aborted);
            ASSERT_FALSE(aborted);
            CodecLoad l = Read(file);
            ASSERT_FALSE(l.aborted) << c.name << " width " << w;
            // The comparison is by colour, since the reader need not return the source's pixel
            // format: an 8-bit palette image, for instance, is expected back as 24-bit. Only
            // one-bit sources must keep their format.
            EXPECT_EQ(MaxChannelDiff(src, l.bmp), 0) << c.name << " width " << w << " compression " << compression;
            if (c.format == ie1g) {
                EXPECT_EQ(l.bmp.PixelFormat(), ie1g);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, PcxRoundTrip,
                         ::testing::Values(RoundTripCase{"1 bit", ie1g, 0, 1, 1},
                                           RoundTripCase{"4 bits, 16 colours", ie24RGB, 16, 4, 1},
                                           RoundTripCase{"8 bits, 256 colours", ie24RGB, 256, 8, 1},
                                           RoundTripCase{"8 bits from a palette image", ie8p, 0, 8, 1},
                                           RoundTripCase{"24 bits", ie24RGB, 0, 8, 3},
                                           RoundTripCase{"24 bits from gray", ie8g, 0, 8, 3}),
                         [](const auto& testInfo) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and requires them to be unique. "24 bits" becomes "24_bits".
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             std::string n = testInfo.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---------------------------------------------------------------- the two-level copy

TEST(PcxWrite, ATwoColourPageKeepsItsColoursInOneBit) {
    const TRGB light = TRGB::FromRGB(250, 200, 40), dark = TRGB::FromRGB(20, 0, 120);
    TIEBitmap src(11, 3, ie24RGB);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 11; ++x) {
            const TRGB c = (x + y) % 3 ? light : dark;
            uint8_t* p = src.GetScanLine(y) + x * 3;
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    TIOParamsVals p = WriterParams(1, 1);
    const Bytes file = Write(src, p);
    EXPECT_EQ(file[3], 1);
    // Darker colour first.
    EXPECT_EQ(TRGB::FromRGB(file[16], file[17], file[18]), dark);
    // Palette entries start at header byte 16 and take three bytes each, so entry 1 is at 19.
    EXPECT_EQ(TRGB::FromRGB(file[19], file[20], file[21]), light);
    // Row 0: x % 3 == 0 is dark (bit 0): 0 1 1 0 1 1 0 1 | 1 0 1, the bits past the width set -> 6D BF.
    EXPECT_EQ(file[128], 0x6D);
    // The file is run-length coded, but 0x6D and 0xBF differ and are both below 0xC0. They are
    // stored as literals, which is why the packed bits can be read straight from the file.
    EXPECT_EQ(file[129], 0xBF);
    CodecLoad l = Read(file);
    ASSERT_FALSE(l.aborted);
    EXPECT_EQ(MaxChannelDiff(src, l.bmp), 0) << "the header palette gives the colours back";
}

TEST(PcxWrite, TwoColoursOfEqualGrayPutTheFirstMetAtZero) {
    // Find two different colours with the same gray value.
    TRGB a{}, b{};
    // Pure red is tried against pure green. Both loops start at 1, so the two colours differ in
    // any match, and the search stops at the first pair whose gray values are equal.
    bool found = false;
    for (int r = 1; r < 256 && !found; ++r)
        for (int g2 = 1; g2 < 256 && !found; ++g2) {
            const TRGB c1 = TRGB::FromRGB(static_cast<uint8_t>(r), 0, 0);
            const TRGB c2 = TRGB::FromRGB(0, static_cast<uint8_t>(g2), 0);
            if (IEGray(c1) == IEGray(c2)) {
                a = c1;
                b = c2;
                found = true;
            }
        }
    ASSERT_TRUE(found);
    // Both orders are tried, so the outcome has to follow the position in the picture and cannot
    // come from some other ranking of the two colours.
    for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
        TIEBitmap src(4, 1, ie24RGB);
        const TRGB order[4] = {first, second, second, first};
        for (int x = 0; x < 4; ++x) {
            uint8_t* p = src.GetScanLine(0) + x * 3;
            p[0] = order[x].b;
            p[1] = order[x].g;
            p[2] = order[x].r;
        }
        TIOParamsVals p = WriterParams(1, 1);
        const Bytes file = Write(src, p);
        EXPECT_EQ(TRGB::FromRGB(file[16], file[17], file[18]), first);
        // First, second, second, first gives the bits 0 1 1 0, and the four unused bits are set:
        // 0110 1111 is 0x6F.
        EXPECT_EQ(file[128], 0x6F);
    }
}

TEST(PcxWrite, OtherPagesAreThresholdedToBlackAndWhite) {
    TIEBitmap src(16, 2, ie8g);
    // The 32 pixels all have different gray values, so the page cannot be kept as two colours. Row
    // 0 runs 0, 16, ... 240: 112 at x = 7 must turn black and 128 at x = 8 white.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 16; ++x) src.GetScanLine(y)[x] = static_cast<uint8_t>(x * 16 + y);
    TIOParamsVals p = WriterParams(1, 1);
    const Bytes file = Write(src, p);
    EXPECT_EQ(TRGB::FromRGB(file[16], file[17], file[18]), kBlack);
    EXPECT_EQ(TRGB::FromRGB(file[19], file[20], file[21]), kWhite);
    CodecLoad l = Read(file);
    ASSERT_EQ(l.bmp.PixelFormat(), ie1g);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(l.bmp.GetPixelRGB(x, 0), x >= 8 ? kWhite : kBlack) << x;
}

namespace {
// A stream that takes only the first `limit` bytes.
class ShortStream final : public TStream {
public:
    explicit ShortStream(int64_t limit) : limit_(limit) {}
    int64_t Read(void*, int64_t) override { return 0; }
    // The count is cut to what remains below the limit, so a write that crosses it is stored in
    // part and returns the smaller number. Past the limit the difference is negative, and the
    // lower bound of 0 turns that into a write of nothing.
    int64_t Write(const void* buf, int64_t count) override { return inner_.Write(buf, std::max<int64_t>(0, std::min(count, limit_ - inner_.Position()))); }
    // Position and size come from the inner stream, so the limit applies to the real write
    // position even after a seek.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return inner_.Seek(offset, origin); }
    int64_t Size() override { return inner_.Size(); }
    void SetSize(int64_t n) override { inner_.SetSize(n); }

private:
    // An absolute stream position, not a budget that shrinks with each write.
    int64_t limit_;
    TMemoryStream inner_;
};
} // namespace

TEST(PcxWrite, ARefusedWriteRaisesTheAbortFlag) {
    const TIEBitmap src = NoisyPicture(300, 400, ie24RGB, 9);
    // The limits stop the writer at different stages: at the first byte, inside the 128-byte
    // header, and among the rows, whose raw size is 300 x 400 x 3 = 360000 bytes.
    for (int limit : {0, 100, 200000}) {
        ShortStream s(limit);
        TIOParamsVals p = WriterParams(8, 3);
        bool aborted = false;
        TProgressRec prog;
        prog.Aborting = &aborted;
        WritePcxStream(s, src, p, prog);
        EXPECT_TRUE(aborted) << limit;
    }
}

TEST(PcxWrite, ProgressRunsPerRowAndAnAbortStopsTheRows) {
    const TIEBitmap src = NoisyPicture(20, 50, ie24RGB, 4);
    TIOParamsVals p = WriterParams(8, 3, ioPCX_UNCOMPRESSED);
    TMemoryStream ms;
    bool aborted = false;
    std::vector<int> seen;
    // The handler sets the same flag that the writer watches through the progress record. The
    // record holds only a pointer to the handler, so `ev` has to live until the call returns.
    TIEProgressEvent ev = [&](void*, int percent) {
        seen.push_back(percent);
        if (seen.size() == 10) aborted = true;
    };
    TProgressRec prog;
    prog.Aborting = &aborted;
    prog.fOnProgress = &ev;
    WritePcxStream(ms, src, p, prog);
    // Progress is reported before a row is written: the first call says 0, and the abort raised in
    // the tenth call keeps row 9 out. The result is 128 + 9 x 60 = 668 bytes, since a width of 20
    // is even and needs no padding.
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen[0], 0);
    EXPECT_EQ(seen[9], 18); // trunc(9 * 100 / 50)
    EXPECT_EQ(ms.Size(), 128 + 9 * 3 * 20) << "nine rows written before the abort";
}
