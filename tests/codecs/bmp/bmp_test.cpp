/*
 * Checks the BMP reader and writer on bitmaps they pass to each other, on small files assembled
 * byte by byte, and on files exchanged with ImageMagick. File puts a 14-byte file header in front
 * of the block that InfoHeader and AddPalette build, and Load runs the reader on the result and
 * returns bitmap, parameters and abort flag together. Save runs the writer into memory and hands
 * the same parameter record back to the test. Failure shows in the abort flag, so damaged input is
 * judged by that flag together with what is left in the bitmap.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../image_oracle.h"
#include "codecs/bmp/bmp.h"
#include "codecs/common/codec_util.h"
#include "imagecore/stream.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

using Loaded = CodecLoad;

Loaded Load(const std::vector<uint8_t>& bytes, bool native = true) { return LoadWith(IEBmpReadStream, bytes, native); }

// The writer gets params by reference, so a test can look at what the record holds afterwards. The
// abort flag is dropped unless the caller passes aborted.
std::vector<uint8_t> Save(TIEBitmap& bmp, TIOParamsVals& params, bool* aborted = nullptr) {
    TMemoryStream ms;
    bool ab = false;
    TProgressRec prog;
    prog.Aborting = &ab;
    IEBmpWriteStream(ms, bmp, params, prog);
    if (aborted) *aborted = ab;
    return ms.TakeData();
}

// A BMP file from an info header, palette and pixel bytes (offBits right after the palette).
std::vector<uint8_t> File(const std::vector<uint8_t>& infoAndPalette, const std::vector<uint8_t>& pixels) {
    // The pixel offset covers header, masks and palette: 40 header bytes and four palette entries
    // give 14 + 40 + 16 = 70. Sizes come from the vectors and not from the header fields, so a
    // header can claim 30000 x 30000 over three bytes of pixels.
    std::vector<uint8_t> f = {'B', 'M'};
    PutU32LE(f, static_cast<uint32_t>(14 + infoAndPalette.size() + pixels.size()));
    PutU32LE(f, 0);
    PutU32LE(f, static_cast<uint32_t>(14 + infoAndPalette.size()));
    f.insert(f.end(), infoAndPalette.begin(), infoAndPalette.end());
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
}

// Returns the bare 40 bytes. A palette or bit masks must be appended before File is called,
// because File derives the pixel offset from the length. A negative h keeps its bit pattern
// through the cast (-1 becomes 0xFFFFFFFF), which marks top-down rows.
std::vector<uint8_t> InfoHeader(int32_t w, int32_t h, int bpp, uint32_t comp, uint32_t clrUsed = 0) {
    std::vector<uint8_t> v;
    PutU32LE(v, 40);
    PutU32LE(v, static_cast<uint32_t>(w));
    PutU32LE(v, static_cast<uint32_t>(h));
    PutU16LE(v, 1);
    PutU16LE(v, static_cast<uint32_t>(bpp));
    PutU32LE(v, comp);
    PutU32LE(v, 0);
    PutU32LE(v, 3780); // 96 dpi
    PutU32LE(v, 3780);
    PutU32LE(v, clrUsed);
    PutU32LE(v, 0);
    return v;
}

void AddPalette(std::vector<uint8_t>& v, std::initializer_list<TRGB> colors) {
    for (TRGB c : colors) {
        v.push_back(c.b);
        v.push_back(c.g);
        v.push_back(c.r);
        v.push_back(0);
    }
}

const TRGB kRed = TRGB::FromRGB(255, 0, 0), kGreen = TRGB::FromRGB(0, 255, 0), kBlue = TRGB::FromRGB(0, 0, 255);

} // namespace

// One writer setting with its expected result. expectBits counts the bits of a whole stored pixel,
// so ie24RGB with alpha expects 32.
struct BmpRoundTrip {
    const char* name;
    TIEPixelFormat format;
    TIOBMPCompression compression;
    bool withAlpha;
    int expectBits;
};

class BmpRoundTripTest : public ::testing::TestWithParam<BmpRoundTrip> {};

TEST_P(BmpRoundTripTest, ReadsBackWhatWasWritten) {
    const BmpRoundTrip& c = GetParam();
    // The odd width forces row padding: 37 bytes grow to 40 at 8 bits, and 111 grow to 112 at 24
    // bits.
    TIEBitmap src = NoisyPicture(37, 19, c.format, 7);
    if (c.format == ie8p) {
        // Long runs as well as noise, so that RLE8 meets both kinds of stretch.
        for (int y = 0; y < 10; ++y) std::memset(src.GetScanLine(y) + 5, y, 20);
    }
    if (c.withAlpha) {
        TIEBitmap* a = src.AlphaChannel();
        // The largest value is 36 * 7 = 252, so the byte does not wrap and each column has its own
        // alpha.
        for (int y = 0; y < 19; ++y)
            for (int x = 0; x < 37; ++x) a->GetScanLine(y)[x] = static_cast<uint8_t>(x * 7);
        src.SetAlphaFullOpaque(false);
    }
    TIOParamsVals params;
    params.BMP_COMPRESSION = c.compression;
    // Unequal values expose swapped axes. BMP stores whole pixels per metre, so 200 dpi becomes
    // 7874, which is 199.9996 dpi on the way back; the exact comparison below needs rounding
    // rather than truncation.
    params.DPIX = 200;
    params.DPIY = 100;
    const auto bytes = Save(src, params);
    // Bits per sample times samples per pixel gives the depth of the pixel, for example 8 * 3 =
    // 24.
    EXPECT_EQ(params.BITSPERSAMPLE * (params.SAMPLESPERPIXEL == 1 ? 1 : params.SAMPLESPERPIXEL), c.expectBits);

    Loaded l = Load(bytes);
    ASSERT_FALSE(l.aborted);
    EXPECT_TRUE(SamePixels(src, l.bmp));
    EXPECT_EQ(l.params.DPIX, 200);
    EXPECT_EQ(l.params.DPIY, 100);
    EXPECT_EQ(l.params.BMP_COMPRESSION, c.compression);
    // An assertion that stops the test, so the alpha planes are compared only when both bitmaps
    // agree that there is one.
    ASSERT_EQ(l.bmp.HasAlphaChannel(), c.withAlpha);
    if (c.withAlpha) {
        EXPECT_TRUE(SamePixels(*src.AlphaChannel(), *l.bmp.AlphaChannel()));
    }
}

// The name field becomes the test name suffix, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, BmpRoundTripTest,
                         ::testing::Values(BmpRoundTrip{"bilevel", ie1g, ioBMP_UNCOMPRESSED, false, 1},
                                           BmpRoundTrip{"palette", ie8p, ioBMP_UNCOMPRESSED, false, 8},
                                           BmpRoundTrip{"palette_rle8", ie8p, ioBMP_RLE, false, 8},
                                           BmpRoundTrip{"rgb", ie24RGB, ioBMP_UNCOMPRESSED, false, 24},
                                           BmpRoundTrip{"rgb_alpha", ie24RGB, ioBMP_UNCOMPRESSED, true, 32}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Bmp, NonNativeLoadGivesRgbButKeepsBilevel) {
    TIEBitmap pal = NoisyPicture(9, 4, ie8p);
    TIEBitmap bw = NoisyPicture(9, 4, ie1g);
    TIOParamsVals p;
    EXPECT_EQ(Load(Save(pal, p), false).bmp.PixelFormat(), ie24RGB);
    EXPECT_EQ(Load(Save(bw, p), false).bmp.PixelFormat(), ie1g);
}

TEST(Bmp, Rle4WithDeltaAbsoluteAndEndOfBitmap) {
    // 6 x 3, bottom-up. Row 0 (bottom): run of 4 x colour 1/2 alternating, then absolute pixels 3,1,2.
    // Then a delta of (1, 1) skips to x=1 of row 2 (top): run of 2 x colour 3; end of bitmap.
    auto info = InfoHeader(6, 3, 4, 2, 4);
    // The header's colour count is 4, so four entries are present instead of the 16 a 4-bit image
    // could have.
    AddPalette(info, {kBlack, kRed, kGreen, kBlue});
    // Three absolute pixels take two bytes, already an even count, so no pad byte precedes the
    // end-of-line pair. They start at x = 4, which leaves room for 3 and 1 in a row of six.
    const std::vector<uint8_t> rle = {4, 0x12, 0, 3, 0x31, 0x20, /*absolute 3,1,2: the 2 falls off*/ 0, 0, /*EOL*/
                                      0, 2, 1, 1, /*delta*/ 2, 0x33, 0, 1};
    Loaded l = Load(File(info, rle));
    ASSERT_FALSE(l.aborted);
    ASSERT_EQ(l.bmp.PixelFormat(), ie8p);
    // Reads raw palette indices. Here y counts from the top, so row r of the file is y = 2 - r.
    auto idx = [&](int x, int y) { return l.bmp.GetScanLine(y)[x]; };
    // bottom row (y = 2)
    EXPECT_EQ(idx(0, 2), 1);
    EXPECT_EQ(idx(1, 2), 2);
    EXPECT_EQ(idx(2, 2), 1);
    EXPECT_EQ(idx(3, 2), 2);
    EXPECT_EQ(idx(4, 2), 3);
    EXPECT_EQ(idx(5, 2), 1);
    // middle row untouched; delta from (0, row 1) moves to (1, row 2) = top row
    for (int x = 0; x < 6; ++x) EXPECT_EQ(idx(x, 1), 0);
    // The stream sets just x = 1 and 2 in this row. The pixel the delta jumped over and those
    // after the end-of-bitmap mark read as index 0.
    EXPECT_EQ(idx(0, 0), 0);
    EXPECT_EQ(idx(1, 0), 3);
    EXPECT_EQ(idx(2, 0), 3);
    EXPECT_EQ(idx(3, 0), 0);
    EXPECT_EQ(l.params.BMP_COMPRESSION, ioBMP_RLE);
    EXPECT_EQ(l.params.COLORMAPCOUNT, 4);
    EXPECT_EQ(l.params.COLORMAP[1], kRed);
}

TEST(Bmp, HeaderVariants) {
    // OS/2 1.x core header, 8-bit, 3-byte palette entries, 2 x 2.
    std::vector<uint8_t> core;
    PutU32LE(core, 12);
    PutU16LE(core, 2);
    PutU16LE(core, 2);
    PutU16LE(core, 1);
    PutU16LE(core, 8);
    for (TRGB c : {kRed, kGreen, kBlue}) {
        core.push_back(c.b);
        core.push_back(c.g);
        core.push_back(c.r);
    }
    // The core header has no colour count, so the pixels are expected after 256 entries, at 14 +
    // 12 + 768 = 794. The 253 entries not given are black.
    core.resize(12 + 256 * 3, 0); // the full palette of an 8-bit core bitmap
    Loaded os2 = Load(File(core, {0, 1, 0, 0, 2, 2, 0, 0}));
    ASSERT_FALSE(os2.aborted);
    EXPECT_EQ(os2.params.BMP_VERSION, ioBMP_BMOS2V1);
    EXPECT_EQ(os2.bmp.GetPixelRGB(0, 1), kRed);   // bottom row first
    EXPECT_EQ(os2.bmp.GetPixelRGB(1, 1), kGreen);
    EXPECT_EQ(os2.bmp.GetPixelRGB(0, 0), kBlue);

    // 16-bit 5-6-5 bit fields, top-down (negative height), 2 x 1.
    auto bf = InfoHeader(2, -1, 16, 3);
    // The masks follow the 40 bytes where a palette would stand, and File counts them into the
    // pixel offset: 14 + 52 = 66.
    PutU32LE(bf, 0xF800);
    PutU32LE(bf, 0x07E0);
    PutU32LE(bf, 0x001F);
    // Little-endian pixels 0xF800 and 0x07E0. A full 5- or 6-bit channel has to widen to 255 to
    // equal kRed and kGreen.
    Loaded b565 = Load(File(bf, {0x00, 0xF8, 0xE0, 0x07}));
    ASSERT_FALSE(b565.aborted);
    EXPECT_EQ(b565.bmp.GetPixelRGB(0, 0), kRed);
    EXPECT_EQ(b565.bmp.GetPixelRGB(1, 0), kGreen);

    // 16-bit default 5-5-5, 1 x 1: pure blue.
    Loaded b555 = Load(File(InfoHeader(1, 1, 16, 0), {0x1F, 0x00, 0, 0}));
    EXPECT_EQ(b555.bmp.GetPixelRGB(0, 0), kBlue);

    // Top-down 24-bit, 1 x 2: red above blue.
    Loaded td = Load(File(InfoHeader(1, -2, 24, 0), {0, 0, 255, 0, 255, 0, 0, 0}));
    EXPECT_EQ(td.bmp.GetPixelRGB(0, 0), kRed);
    EXPECT_EQ(td.bmp.GetPixelRGB(0, 1), kBlue);

    // 1-bit with white as entry 0: stays bilevel, bits flipped so that set bits are white.
    auto inv = InfoHeader(8, 1, 1, 0, 2);
    AddPalette(inv, {kWhite, kBlack});
    Loaded bw = Load(File(inv, {0x0F, 0, 0, 0}));
    ASSERT_EQ(bw.bmp.PixelFormat(), ie1g);
    // 0x0F has its four high bits clear, and the high bit is the leftmost pixel: x = 0 uses entry
    // 0 (white), x = 7 uses entry 1 (black).
    EXPECT_EQ(bw.bmp.GetPixelRGB(0, 0), kWhite);
    EXPECT_EQ(bw.bmp.GetPixelRGB(7, 0), kBlack);
}

TEST(Bmp, ThirtyTwoBitFourthByteIsAlphaOnlyWhenAsked) {
    const auto file = File(InfoHeader(2, 1, 32, 0), {10, 20, 30, 0x80, 40, 50, 60, 0xFF});
    EXPECT_FALSE(Load(file).bmp.HasAlphaChannel());
    // Load has no argument for BMP_HANDLETRANSPARENCY, which must be set before the read, so the
    // reader is called directly.
    Loaded l;
    l.params.ISNATIVEPIXELFORMAT = true;
    l.params.BMP_HANDLETRANSPARENCY = true;
    TMemoryStream ms(file);
    TProgressRec prog;
    prog.Aborting = &l.aborted;
    IEBmpReadStream(ms, l.bmp, l.params, prog, false);
    ASSERT_TRUE(l.bmp.HasAlphaChannel());
    EXPECT_EQ(l.bmp.AlphaChannel()->GetScanLine(0)[0], 0x80);
    EXPECT_EQ(l.bmp.GetPixelRGB(1, 0), TRGB::FromRGB(60, 50, 40));
    // A fourth byte that is zero everywhere is padding.
    const auto padded = File(InfoHeader(2, 1, 32, 0), {10, 20, 30, 0, 40, 50, 60, 0});
    // The same bitmap is read into again while it still has the alpha of the first file, so the
    // reader must also remove an old alpha channel.
    ms.Clear();
    ms.Write(padded.data(), static_cast<int64_t>(padded.size()));
    ms.SetPosition(0);
    IEBmpReadStream(ms, l.bmp, l.params, prog, false);
    EXPECT_FALSE(l.bmp.HasAlphaChannel());
}

TEST(Bmp, TruncatedFileKeepsTheRowsThatArePresent) {
    TIEBitmap src = NoisyPicture(16, 16, ie24RGB);
    TIOParamsVals p;
    auto bytes = Save(src, p);
    // A row is 16 * 3 = 48 bytes with no padding, so 384 bytes go. Storage starts at the bottom
    // row, which leaves y = 8 to 15 in the file.
    bytes.resize(bytes.size() - 16 * 48 / 2); // drop the top 8 rows (stored last)
    Loaded l = Load(bytes);
    EXPECT_TRUE(l.aborted);
    ASSERT_EQ(l.bmp.Height(), 16);
    for (int y = 8; y < 16; ++y) EXPECT_EQ(std::memcmp(l.bmp.GetScanLine(y), src.GetScanLine(y), 48), 0) << y;
}

TEST(Bmp, CorruptHeadersAbortWithoutAllocating) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // At 24 bits this would need 30000 * 30000 * 3 = 2.7 billion bytes, while the file below
    // brings three.
    auto huge = InfoHeader(30000, 30000, 24, 0);
    auto badBpp = InfoHeader(4, 4, 7, 0);
    auto rleBpp = InfoHeader(4, 4, 24, 1);
    auto zeroW = InfoHeader(0, 4, 24, 0);
    // INT32_MIN has no positive counterpart in 32 bits, so simply negating it to get the row count
    // would overflow.
    auto minH = InfoHeader(4, INT32_MIN, 24, 0);
    std::vector<uint8_t> badSize;
    PutU32LE(badSize, 5000);
    const std::vector<Case> cases = {
        {"not bm", {'X', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0}},
        {"header size beyond file", File(badSize, {})},
        {"huge dimensions, no data", File(huge, {1, 2, 3})},
        {"bpp 7", File(badBpp, std::vector<uint8_t>(64))},
        {"rle8 at 24 bits", File(rleBpp, std::vector<uint8_t>(64))},
        {"zero width", File(zeroW, std::vector<uint8_t>(64))},
        {"most negative height", File(minH, std::vector<uint8_t>(64))},
        {"header only", std::vector<uint8_t>{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Loaded l = Load(c.bytes);
        EXPECT_TRUE(l.aborted) << c.name;
        EXPECT_TRUE(l.bmp.IsEmpty()) << c.name;
    }
}

TEST(BmpInterop, ImageMagickReadsOursAndWeReadTheirs) {
    TempDir dir;
    // Ours -> ImageMagick.
    struct Out {
        const char* file;
        TIEPixelFormat format;
        TIOBMPCompression compression;
    };
    for (const Out& o : {Out{"o1.bmp", ie1g, ioBMP_UNCOMPRESSED}, Out{"o8.bmp", ie8p, ioBMP_UNCOMPRESSED},
                         Out{"o8r.bmp", ie8p, ioBMP_RLE}, Out{"o24.bmp", ie24RGB, ioBMP_UNCOMPRESSED}}) {
        TIEBitmap src = NoisyPicture(33, 17, o.format, 3);
        TIOParamsVals p;
        p.BMP_COMPRESSION = o.compression;
        WriteBytes(dir.File(o.file), Save(src, p));
        TIEBitmap theirs;
        ASSERT_TRUE(MagickLoadRGB(dir.File(o.file), theirs)) << o.file;
        EXPECT_EQ(MaxChannelDiff(theirs, src), 0) << o.file;
    }
    // Ours with alpha -> ImageMagick sees the alpha.
    {
        TIEBitmap src = NoisyPicture(8, 8, ie24RGB);
        TIEBitmap* a = src.AlphaChannel();
        // Row y has alpha y * 30, from 0 to 210, so the first pixel of row 7, at 7 * 8 in the flat
        // array, reads 210.
        for (int y = 0; y < 8; ++y) std::memset(a->GetScanLine(y), y * 30, 8);
        src.SetAlphaFullOpaque(false);
        TIOParamsVals p;
        WriteBytes(dir.File("oa.bmp"), Save(src, p));
        std::vector<uint8_t> alpha;
        ASSERT_TRUE(MagickLoadAlpha(dir.File("oa.bmp"), 8, 8, alpha));
        EXPECT_EQ(alpha[0], 0);
        EXPECT_EQ(alpha[7 * 8], 210);
    }
    // ImageMagick -> ours.
    struct In {
        const char* file;
        const char* options;
        const char* coder;
        int tolerance = 0; // 5- and 6-bit channels are widened with slightly different rounding
    };
    const TIEBitmap pic = SmoothPicture(45, 23, ie24RGB);
    for (const In& i : {In{"m24.bmp", "-type TrueColor", ""}, In{"m8.bmp", "-colors 16 -type Palette", ""},
                        In{"m8r.bmp", "-colors 16 -type Palette -compress RLE", ""}, In{"m1.bmp", "-monochrome", ""},
                        In{"m3.bmp", "-type TrueColor", "BMP3"}, In{"m2.bmp", "-colors 16 -type Palette", "BMP2"},
                        In{"m16.bmp", "-define bmp:subtype=RGB565", "", 1}}) {
        ASSERT_TRUE(MagickSave(pic, dir.File(i.file), i.options, false, i.coder)) << i.file;
        TIEBitmap theirs;
        ASSERT_TRUE(MagickLoadRGB(dir.File(i.file), theirs)) << i.file;
        // The reference is ImageMagick's own reading of the same file, not pic: reducing to 16
        // colours or to monochrome already changed the picture.
        Loaded l = Load(ReadBytes(dir.File(i.file)));
        EXPECT_FALSE(l.aborted) << i.file;
        EXPECT_LE(MaxChannelDiff(theirs, l.bmp), i.tolerance) << i.file;
    }
}
