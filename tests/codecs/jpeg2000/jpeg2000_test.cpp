/*
 * Checks the JPEG 2000 reader and writer for both the JP2 container and the bare J2K codestream.
 * Noise serves the exact comparisons, since it exposes a single wrong sample, and the smooth
 * picture serves the lossy ones. With the default rate the output must match bit for bit, both
 * through our reader and through ImageMagick. Broken input is judged by the abort flag.
 */
#include <gtest/gtest.h>

#include "../image_oracle.h"
#include "codecs/jpeg2000/jpeg2000.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

TEST(Jpeg2000, LosslessRoundTripBothContainers) {
    struct Case {
        TIECodecWrite write;
        TIECodecRead read;
        TIEPixelFormat format;
        bool alpha;
    };
    // Writer and reader are paired per row because the two stream kinds start differently. Grey
    // and alpha are tried in the JP2 container.
    for (const Case& c : {Case{IEJp2WriteStream, IEJp2ReadStream, ie24RGB, false}, Case{IEJ2kWriteStream, IEJ2kReadStream, ie24RGB, false},
                          Case{IEJp2WriteStream, IEJp2ReadStream, ie8g, false}, Case{IEJp2WriteStream, IEJp2ReadStream, ie24RGB, true}}) {
        TIEBitmap src = NoisyPicture(37, 21, c.format, 4);
        if (c.alpha) {
            TIEBitmap* a = src.AlphaChannel();
            for (int y = 0; y < 21; ++y)
                for (int x = 0; x < 37; ++x) a->GetScanLine(y)[x] = static_cast<uint8_t>(x * 6);
            src.SetAlphaFullOpaque(false);
        }
        TIOParamsVals p; // J2000_RATE 1: lossless
        const auto bytes = SaveWith(c.write, src, p);
        CodecLoad l = LoadWith(c.read, bytes);
        ASSERT_FALSE(l.aborted);
        EXPECT_TRUE(SamePixels(src, l.bmp));
        // Tests both directions: alpha must survive when present, and none may appear when the
        // source had none.
        ASSERT_EQ(l.bmp.HasAlphaChannel(), c.alpha);
        if (c.alpha) {
            EXPECT_TRUE(SamePixels(*src.AlphaChannel(), *l.bmp.AlphaChannel()));
        }
    }
}

TEST(Jpeg2000, RateGivesSmallerLossyFiles) {
    // Noise does not compress losslessly, so the size shows the rate at work.
    TIEBitmap noise = NoisyPicture(128, 96, ie24RGB);
    TIOParamsVals lossless, lossy;
    // The raw picture has 128 * 96 * 3 = 36864 bytes, so 0.05 aims at about 1843. The limit below,
    // 36864 / 15 = 2457, leaves room for headers and for missing the target slightly.
    lossy.J2000_RATE = 0.05; // 20:1
    const auto big = SaveWith(IEJp2WriteStream, noise, lossless);
    const auto small = SaveWith(IEJp2WriteStream, noise, lossy);
    EXPECT_LT(small.size() * 4, big.size());
    EXPECT_LT(small.size(), 128u * 96 * 3 / 15);
    // A smooth picture at 4:1 stays close to the original.
    TIEBitmap smooth = SmoothPicture(128, 96, ie24RGB);
    lossy.J2000_RATE = 0.25;
    CodecLoad l = LoadWith(IEJp2ReadStream, SaveWith(IEJp2WriteStream, smooth, lossy));
    ASSERT_FALSE(l.aborted);
    EXPECT_LT(MeanChannelDiff(smooth, l.bmp), 2.0);
}

TEST(Jpeg2000, TruncatedAndGarbage) {
    TIEBitmap src = NoisyPicture(64, 64, ie24RGB);
    TIOParamsVals p;
    auto bytes = SaveWith(IEJ2kWriteStream, src, p);
    bytes.resize(bytes.size() / 2);
    CodecLoad half = LoadWith(IEJ2kReadStream, bytes);
    EXPECT_TRUE(half.aborted || half.bmp.Width() == 64); // keeps what OpenJPEG could decode, or aborts
    // The third input is a start marker and a size marker announcing 41 bytes, with nothing after
    // them. Both readers must abort on all three inputs, including the empty one.
    for (const auto& junk : {std::vector<uint8_t>{}, std::vector<uint8_t>(100, 0x55),
                             std::vector<uint8_t>{0xFF, 0x4F, 0xFF, 0x51, 0, 0x29}}) {
        CodecLoad l = LoadWith(IEJ2kReadStream, junk);
        EXPECT_TRUE(l.aborted);
        CodecLoad l2 = LoadWith(IEJp2ReadStream, junk);
        EXPECT_TRUE(l2.aborted);
    }
}

TEST(Jpeg2000Interop, ImageMagickReadsOursAndWeReadTheirs) {
    TempDir dir;
    TIEBitmap src = NoisyPicture(33, 17, ie24RGB, 7);
    TIOParamsVals p;
    WriteBytes(dir.File("o.jp2"), SaveWith(IEJp2WriteStream, src, p));
    WriteBytes(dir.File("o.j2k"), SaveWith(IEJ2kWriteStream, src, p));
    for (const char* n : {"o.jp2", "o.j2k"}) {
        TIEBitmap theirs;
        ASSERT_TRUE(MagickLoadRGB(dir.File(n), theirs)) << n;
        // A difference of 0 relies on the default rate being lossless; a lossy default would fail
        // here.
        EXPECT_EQ(MaxChannelDiff(theirs, src), 0) << n;
    }
    ASSERT_TRUE(MagickSave(SmoothPicture(40, 30, ie24RGB), dir.File("m.jp2"), "-quality 0"));
    TIEBitmap theirs;
    ASSERT_TRUE(MagickLoadRGB(dir.File("m.jp2"), theirs));
    CodecLoad l = LoadWith(IEJp2ReadStream, ReadBytes(dir.File("m.jp2")));
    ASSERT_FALSE(l.aborted);
    // Both sides decode the same file, so they are compared with each other. The source picture is
    // left out, and the result does not depend on how ImageMagick's encoder treated it.
    EXPECT_EQ(MaxChannelDiff(theirs, l.bmp), 0);
}
