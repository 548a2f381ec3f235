/*
 * Exercises the PSD writer and reader in memory, on damaged input and against ImageMagick. Source
 * pictures pass through SaveWith to become bytes, and LoadWith returns a CodecLoad holding the
 * bitmap, the parameters and the abort flag that the checks look at. The damaged inputs are all
 * derived from one good file, so each differs from readable data in a known place.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../image_oracle.h"
#include "codecs/psd/psd.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

TEST(Psd, FlatRgbRoundTripWithAlphaAndResolution) {
    for (bool alpha : {false, true}) {
        TIEBitmap src = NoisyPicture(150, 7, ie24RGB, 2); // rows longer than one PackBits packet
        // Three rows begin with 140 equal pixels, more than the 128 bytes one PackBits packet can
        // repeat, and end in 10 noisy ones, so a split run is followed by other data.
        for (int y = 0; y < 3; ++y) std::memset(src.GetScanLine(y), 9, 3 * 140);
        if (alpha) {
            TIEBitmap* a = src.AlphaChannel();
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 150; ++x) a->GetScanLine(y)[x] = static_cast<uint8_t>(x);
            src.SetAlphaFullOpaque(false);
        }
        TIOParamsVals p;
        // The two resolutions differ so that swapped axes would show.
        p.DPIX = 240;
        p.DPIY = 120;
        CodecLoad l = LoadWith(IEPsdReadStream, SaveWith(IEPsdWriteStream, src, p));
        ASSERT_FALSE(l.aborted);
        EXPECT_TRUE(SamePixels(src, l.bmp));
        EXPECT_EQ(l.params.DPIX, 240);
        EXPECT_EQ(l.params.DPIY, 120);
        ASSERT_EQ(l.bmp.HasAlphaChannel(), alpha);
        if (alpha) {
            EXPECT_TRUE(SamePixels(*src.AlphaChannel(), *l.bmp.AlphaChannel()));
        }
    }
}

TEST(Psd, BadAndTruncatedInputs) {
    TIEBitmap src = NoisyPicture(20, 20, ie24RGB);
    TIOParamsVals p;
    const auto good = SaveWith(IEPsdWriteStream, src, p);
    auto truncated = good;
    truncated.resize(good.size() - 200);
    auto psb = good;
    psb[5] = 2; // large document format
    auto lab = good;
    // Low byte of the big-endian colour mode at offset 24; 9 is Lab.
    lab[25] = 9;
    auto huge = std::vector<uint8_t>(good.begin(), good.begin() + 26);
    huge[14] = 0x00;
    huge[15] = 0x04;
    huge[16] = 0x93;
    huge[17] = 0xE0; // height 300000
    // Three empty 4-byte section lengths and a 2-byte compression code of 0 (raw): the sections
    // are complete but no sample follows.
    huge.insert(huge.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Whether a bitmap must remain after the abort; of these cases only the one cut inside its
        // samples keeps it.
        bool keepsImage;
    };
    for (const Case& c : {Case{"psb", psb, false}, Case{"lab", lab, false}, Case{"huge", huge, false},
                          Case{"header only", std::vector<uint8_t>(good.begin(), good.begin() + 26), false},
                          Case{"truncated data", truncated, true}}) {
        CodecLoad l = LoadWith(IEPsdReadStream, c.bytes);
        EXPECT_TRUE(l.aborted) << c.name;
        EXPECT_EQ(!l.bmp.IsEmpty(), c.keepsImage) << c.name;
    }
}

TEST(PsdInterop, ImageMagickReadsOursAndWeReadTheirs) {
    TempDir dir;
    TIEBitmap src = NoisyPicture(31, 9, ie24RGB, 5);
    TIOParamsVals p;
    WriteBytes(dir.File("o.psd"), SaveWith(IEPsdWriteStream, src, p));
    TIEBitmap theirs;
    ASSERT_TRUE(MagickLoadRGB(dir.File("o.psd"), theirs));
    EXPECT_EQ(MaxChannelDiff(theirs, src), 0);

    const TIEBitmap pic = SmoothPicture(27, 13, ie24RGB);
    struct In {
        const char* file;
        const char* options;
        bool gray;
    };
    for (const In& i : {In{"rgb.psd", "-compress RLE", false}, In{"raw.psd", "-compress none", false},
                        In{"gray.psd", "", true}, In{"cmyk.psd", "-colorspace CMYK", false},
                        In{"d16.psd", "-depth 16", false}}) { // (ImageMagick cannot read its own indexed PSD)
        ASSERT_TRUE(MagickSave(pic, dir.File(i.file), i.options, i.gray)) << i.file;
        TIEBitmap ref;
        // The reference is ImageMagick's reading of the same file, not pic, so loss from the
        // conversion to gray or CMYK falls on both sides.
        ASSERT_TRUE(MagickLoadRGB(dir.File(i.file), ref));
        CodecLoad l = LoadWith(IEPsdReadStream, ReadBytes(dir.File(i.file)));
        ASSERT_FALSE(l.aborted) << i.file;
        EXPECT_LE(MaxChannelDiff(ref, l.bmp), 1) << i.file; // CMYK -> RGB may round differently
    }
}
