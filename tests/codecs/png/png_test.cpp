/*
 * Checks the PNG codec against itself, against damaged files and against ImageMagick. Bitmaps go
 * through Save into memory and return through Load, whose `native` flag decides whether the stored
 * pixel format is kept or colour is expanded to RGB. Failure is reported through the abort flag,
 * which Save expects to stay clear and the damage tests expect to be raised. The interop test
 * sends files both ways through a temporary directory and takes ImageMagick's decoding as the
 * reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <zlib.h>

#include "../image_oracle.h"
#include "codecs/common/codec_util.h"
#include "codecs/png/png.h"
#include "imagecore/stream.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

using Loaded = CodecLoad;

Loaded Load(const std::vector<uint8_t>& bytes, bool native = true) { return LoadWith(IEPngReadStream, bytes, native); }

// The writer also fills in `params`, which is why it is taken by reference: the round-trip test
// reads the bit depth and sample count from it afterwards.
std::vector<uint8_t> Save(TIEBitmap& bmp, TIOParamsVals& params) {
    TMemoryStream ms;
    bool ab = false;
    TProgressRec prog;
    prog.Aborting = &ab;
    IEPngWriteStream(ms, bmp, params, prog);
    EXPECT_FALSE(ab);
    return ms.TakeData();
}

// Fills the alpha channel with values that change along both axes, so swapped or shifted rows show
// up. The sum wraps at 256: x = 20, y = 0 gives 260, stored as 4. The bytes are written straight
// into the scan lines, so the opaque flag is cleared by hand afterwards.
void SetAlphaRamp(TIEBitmap& bmp) {
    TIEBitmap* a = bmp.AlphaChannel();
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x) a->GetScanLine(y)[x] = static_cast<uint8_t>((x * 13 + y * 5) & 255);
    bmp.SetAlphaFullOpaque(false);
}

} // namespace

// One row of the format table. `bits` is the depth of a single sample, and `samples` counts alpha
// too, so RGB with alpha is 8 and 4, while a palette image has one sample, its index.
struct PngCase {
    const char* name;
    TIEPixelFormat format;
    bool interlaced;
    bool alpha;
    int bits;
    int samples;
};

class PngRoundTrip : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngRoundTrip, LosslessInEveryFormat) {
    const PngCase& c = GetParam();
    TIEBitmap src = NoisyPicture(29, 13, c.format, 11);
    if (c.alpha) SetAlphaRamp(src);
    TIOParamsVals params;
    params.PNG_INTERLACED = c.interlaced;
    // The two resolutions differ so that swapped axes would be noticed. PNG stores whole pixels
    // per metre, so 300 dpi comes back only because the reader rounds to the nearest integer.
    params.DPIX = 300;
    params.DPIY = 150;
    const auto bytes = Save(src, params);
    EXPECT_EQ(params.BITSPERSAMPLE, c.bits);
    EXPECT_EQ(params.SAMPLESPERPIXEL, c.samples);

    Loaded l = Load(bytes);
    ASSERT_FALSE(l.aborted);
    EXPECT_TRUE(SamePixels(src, l.bmp));
    EXPECT_EQ(l.params.PNG_INTERLACED, c.interlaced);
    EXPECT_EQ(l.params.DPIX, 300);
    EXPECT_EQ(l.params.DPIY, 150);
    EXPECT_EQ(l.params.BITSPERSAMPLE, c.bits);
    // This has to be an ASSERT: the block below dereferences the loaded alpha channel.
    ASSERT_EQ(l.bmp.HasAlphaChannel(), c.alpha);
    if (c.alpha) {
        EXPECT_TRUE(SamePixels(*src.AlphaChannel(), *l.bmp.AlphaChannel()));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PngRoundTrip,
                         ::testing::Values(PngCase{"bilevel", ie1g, false, false, 1, 1},
                                           PngCase{"palette", ie8p, false, false, 8, 1},
                                           PngCase{"gray", ie8g, false, false, 8, 1},
                                           PngCase{"gray16", ie16g, false, false, 16, 1},
                                           PngCase{"rgb", ie24RGB, false, false, 8, 3},
                                           PngCase{"rgb48", ie48RGB, false, false, 16, 3},
                                           PngCase{"rgb_interlaced", ie24RGB, true, false, 8, 3},
                                           PngCase{"rgba", ie24RGB, false, true, 8, 4},
                                           PngCase{"rgba_interlaced", ie24RGB, true, true, 8, 4}),
                         [](const auto& p) { return std::string(p.param.name); });

// With `native` off, grey is widened to RGB without changing a value, while a bilevel image keeps
// its one-bit format.
TEST(Png, NonNativeLoadGivesRgbButKeepsBilevel) {
    TIEBitmap gray = NoisyPicture(9, 4, ie8g);
    TIEBitmap bw = NoisyPicture(9, 4, ie1g);
    TIOParamsVals p;
    Loaded lg = Load(Save(gray, p), false);
    EXPECT_EQ(lg.bmp.PixelFormat(), ie24RGB);
    EXPECT_EQ(MaxChannelDiff(lg.bmp, gray), 0);
    EXPECT_EQ(Load(Save(bw, p), false).bmp.PixelFormat(), ie1g);
}

TEST(Png, TruncatedFileKeepsTopRowsAndAborts) {
    TIEBitmap src = NoisyPicture(64, 64, ie24RGB);
    TIOParamsVals p;
    p.PNG_COMPRESSION = 0; // stored: the cut falls in the middle of the picture
    auto bytes = Save(src, p);
    bytes.resize(bytes.size() / 2);
    Loaded l = Load(bytes);
    EXPECT_TRUE(l.aborted);
    ASSERT_EQ(l.bmp.Height(), 64);
    // A stored row takes 1 filter byte and 64 * 3 sample bytes, 193 in all, so half the file holds
    // roughly 31 of the 64 rows. Comparing just the first 16 leaves room for headers and for rows
    // the decoder had not yet delivered. The bitmap still has its full declared height.
    for (int y = 0; y < 16; ++y) EXPECT_EQ(std::memcmp(l.bmp.GetScanLine(y), src.GetScanLine(y), 64 * 3), 0) << y;
}

TEST(Png, CorruptInputsAbort) {
    TIEBitmap src = NoisyPicture(8, 8, ie24RGB);
    TIOParamsVals p;
    const auto good = Save(src, p);
    auto badCrc = good;
    // The 8-byte signature, 4-byte length, 4-byte type and 13 data bytes come first, which puts
    // the checksum at offsets 29 to 32.
    badCrc[29] ^= 0xFF; // inside the IHDR CRC
    // An IHDR declaring 100000 x 100000 with a correct CRC and no data behind it.
    std::vector<uint8_t> huge(good.begin(), good.begin() + 33);
    // Width and height are big-endian at offsets 16 and 20: 00 01 86 A0 is 65536 + 34464 = 100000.
    huge[16] = 0;
    huge[17] = 1;
    huge[18] = 0x86;
    huge[19] = 0xA0;
    huge[20] = 0;
    huge[21] = 1;
    huge[22] = 0x86;
    huge[23] = 0xA0;
    // A chunk's checksum covers its type and data but not its length, hence 4 + 13 = 17 bytes from
    // offset 12. It must be right, or the reader would reject the file for the checksum and the
    // size would never be tested.
    const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), huge.data() + 12, 17));
    huge[29] = static_cast<uint8_t>(crc >> 24);
    huge[30] = static_cast<uint8_t>(crc >> 16);
    huge[31] = static_cast<uint8_t>(crc >> 8);
    huge[32] = static_cast<uint8_t>(crc);
    // An empty IEND chunk closes the file, so what is missing is the image data alone.
    huge.insert(huge.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    for (const Case& c : {Case{"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
                          Case{"bad ihdr crc", badCrc}, Case{"huge without data", huge},
                          Case{"not png", std::vector<uint8_t>(40, 7)}}) {
        Loaded l = Load(c.bytes);
        EXPECT_TRUE(l.aborted) << c.name;
        // None of these inputs gets as far as pixels, so unlike the truncated file they must leave
        // no bitmap behind.
        EXPECT_TRUE(l.bmp.IsEmpty()) << c.name;
    }
}

TEST(PngInterop, ImageMagickReadsOursAndWeReadTheirs) {
    TempDir dir;
    // Ours -> ImageMagick, colour and alpha.
    for (TIEPixelFormat f : {ie1g, ie8p, ie8g, ie24RGB}) {
        TIEBitmap src = NoisyPicture(21, 11, f, 5);
        TIOParamsVals p;
        const std::string name = dir.File("o" + std::to_string(static_cast<int>(f)) + ".png");
        WriteBytes(name, Save(src, p));
        TIEBitmap theirs;
        ASSERT_TRUE(MagickLoadRGB(name, theirs)) << name;
        EXPECT_EQ(MaxChannelDiff(theirs, src), 0) << name;
    }
    {
        TIEBitmap src = NoisyPicture(21, 11, ie24RGB, 9);
        SetAlphaRamp(src);
        TIOParamsVals p;
        p.PNG_INTERLACED = true;
        WriteBytes(dir.File("oa.png"), Save(src, p));
        std::vector<uint8_t> alpha;
        ASSERT_TRUE(MagickLoadAlpha(dir.File("oa.png"), 21, 11, alpha));
        // Compares the whole first row, then the very last pixel: index 10 * 21 + 20 = 230 of 231.
        // A wrong row stride or a misplaced interlace pass would disturb the latter.
        EXPECT_EQ(std::memcmp(alpha.data(), src.AlphaChannel()->GetScanLine(0), 21), 0);
        EXPECT_EQ(alpha[10 * 21 + 20], src.AlphaChannel()->GetScanLine(10)[20]);
    }
    // ImageMagick -> ours: depths, palettes with transparency, grey with alpha, 16-bit, interlaced.
    struct In {
        const char* file;
        const char* make; // full convert arguments producing the file (%s = path)
        bool alpha;
        int tolerance; // 16-bit samples: reductions to 8 bits round slightly differently
    };
    const std::vector<In> ins = {
        {"g2.png", "-size 13x7 gradient: -depth 2 -type Grayscale -define png:bit-depth=2 PNG8:%s", false, 0},
        {"g16.png", "-size 13x7 gradient:black-white -depth 16 -define png:color-type=0 %s", false, 1},
        {"rgb16.png", "-size 13x7 gradient:red-blue -depth 16 %s", false, 1},
        {"pal_trns.png", "-size 13x7 gradient:red-blue -alpha set -channel A -fx 'i<6?0:1' +channel -colors 8 PNG8:%s", true, 0},
        {"ga.png", "-size 13x7 gradient: -colorspace Gray -alpha set -channel A -fx 'j/7' +channel -define png:color-type=4 %s", true, 1},
        {"rgba16.png", "-size 13x7 gradient:red-blue -alpha set -channel A -fx 'i/13' +channel -depth 16 %s", true, 1},
        {"adam7.png", "-size 13x7 plasma:fractal -interlace PNG %s", false, 1},
    };
    for (const In& i : ins) {
        std::string args = i.make;
        // Puts the quoted output path in place of the two characters "%s". Each entry must contain
        // that marker, since the result of find is used unchecked.
        args.replace(args.find("%s"), 2, "'" + dir.File(i.file) + "'");
        // The fixed seed makes the plasma picture the same on each run.
        ASSERT_TRUE(Magick("-seed 1 " + args)) << i.file;
        TIEBitmap theirs;
        ASSERT_TRUE(MagickLoadRGB(dir.File(i.file), theirs)) << i.file;
        Loaded l = Load(ReadBytes(dir.File(i.file)));
        ASSERT_FALSE(l.aborted) << i.file;
        EXPECT_LE(MaxChannelDiff(theirs, l.bmp), i.tolerance) << i.file;
        EXPECT_EQ(l.bmp.HasAlphaChannel(), i.alpha) << i.file;
        if (i.alpha) {
            std::vector<uint8_t> alpha;
            ASSERT_TRUE(MagickLoadAlpha(dir.File(i.file), theirs.Width(), theirs.Height(), alpha));
            // Tracks the largest difference over the picture, so one bad pixel fails the test.
            // ImageMagick's alpha is a flat row-major array, while ours is addressed by scan line.
            int worst = 0;
            for (int y = 0; y < theirs.Height(); ++y)
                for (int x = 0; x < theirs.Width(); ++x)
                    worst = std::max(worst, std::abs(alpha[static_cast<size_t>(y * theirs.Width() + x)] -
                                                     l.bmp.AlphaChannel()->GetScanLine(y)[x]));
            EXPECT_LE(worst, i.tolerance) << i.file;
        }
    }
}
