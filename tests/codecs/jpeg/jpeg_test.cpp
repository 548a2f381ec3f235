/*
 * Exercises the JPEG encoder and decoder directly, then through the stream functions that work
 * with the parameter record, and finally against ImageMagick. Since JPEG is lossy, most
 * comparisons with a source use a mean and a maximum tolerance; exact equality is kept for two
 * decodings of the same coded data. Several tests edit an encoded stream at marker level to split
 * off tables, drop a segment, cut the end or alter the frame size. Direct calls report failure by
 * return value and error text, the stream functions through the abort flag.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../image_oracle.h"
#include "codecs/jpeg/jpeg.h"
#include "imagecore/stream.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller still gets the bytes written so far.
std::vector<uint8_t> Encode(const TIEBitmap& bmp, const TIEJpegEncodeOptions& opt) {
    TMemoryStream ms;
    std::string err;
    EXPECT_TRUE(IEJpegEncode(bmp, ms, opt, &err)) << err;
    return ms.TakeData();
}

// Splits a complete JPEG into a tables-only stream (SOI, DQT, DHT, EOI) and an
// abbreviated image (the same stream without DQT and DHT), as TIFF files keep them.
void SplitTables(const std::vector<uint8_t>& full, std::vector<uint8_t>& tables, std::vector<uint8_t>& image) {
    tables = {0xFF, 0xD8};
    image = {0xFF, 0xD8};
    size_t p = 2;
    while (p + 4 <= full.size() && full[p] == 0xFF) {
        const uint8_t m = full[p + 1];
        // The length is big-endian and counts its own two bytes but not the marker, so a segment
        // takes 2 + len bytes. A table segment with length 67 moves p by 69.
        const size_t len = (static_cast<size_t>(full[p + 2]) << 8) | full[p + 3];
        auto& to = (m == 0xDB || m == 0xC4) ? tables : image;
        to.insert(to.end(), full.begin() + static_cast<long>(p), full.begin() + static_cast<long>(p + 2 + len));
        p += 2 + len;
        // Coded data is not made of length-prefixed segments, so the walk must stop here. The scan
        // header has already been copied, and the rest goes to the image unparsed.
        if (m == 0xDA) break; // start of scan: the coded data follows
    }
    image.insert(image.end(), full.begin() + static_cast<long>(p), full.end());
    tables.push_back(0xFF);
    tables.push_back(0xD9);
}

} // namespace

// One row of the round-trip table: what is encoded and with which options, then what the decoder
// must report and how much error is allowed.
struct RoundTripCase {
    const char* name;
    TIEPixelFormat format;
    TIOJPEGColorspace space;
    TIOJPEGCromaSubsampling sub;
    bool progressive;
    bool optimal;
    TIEPixelFormat expectFormat;
    int expectComponents;
    int maxDiff; // chroma subsampling blurs colour across the hard edge
};

class JpegRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JpegRoundTrip, DecodesWhatWasEncodedWithinLoss) {
    const RoundTripCase& c = GetParam();
    // Odd sizes: partial MCUs at the right and bottom edges.
    const TIEBitmap src = SmoothPicture(77, 45, c.format);
    TIEJpegEncodeOptions opt;
    opt.quality = 95;
    opt.colorSpace = c.space;
    opt.subsampling = c.sub;
    opt.progressive = c.progressive;
    opt.optimalHuffman = c.optimal;
    const auto bytes = Encode(src, opt);

    TIEBitmap out;
    TIEJpegInfo info;
    ASSERT_TRUE(IEJpegDecode(bytes, out, info)) << info.error;
    EXPECT_EQ(out.PixelFormat(), c.expectFormat);
    EXPECT_EQ(info.components, c.expectComponents);
    EXPECT_EQ(info.progressive, c.progressive);
    EXPECT_EQ(info.warnings, 0);
    // Fatal, unlike the checks above, because the pixel comparisons below mean nothing when the
    // sizes differ.
    ASSERT_EQ(out.Width(), 77);
    ASSERT_EQ(out.Height(), 45);
    // The two limits work together. The maximum may be large where subsampled chroma crosses the
    // blue edge, while the small mean shows that such pixels are few.
    EXPECT_LT(MeanChannelDiff(src, out), 2.5);
    EXPECT_LE(MaxChannelDiff(src, out), c.maxDiff);
}

// The last argument names each instance after its table row. GoogleTest requires these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, JpegRoundTrip,
    ::testing::Values(
        RoundTripCase{"gray", ie8g, ioJPEG_GRAYLEV, ioJPEG_HIGH, false, false, ie8g, 1, 30},
        RoundTripCase{"rgb420", ie24RGB, ioJPEG_YCbCr, ioJPEG_HIGH, false, false, ie24RGB, 3, 100},
        RoundTripCase{"rgb422_progressive", ie24RGB, ioJPEG_YCbCr, ioJPEG_MEDIUM, true, false, ie24RGB, 3, 100},
        RoundTripCase{"rgb444_optimal", ie24RGB, ioJPEG_YCbCr, ioJPEG_NONE, false, true, ie24RGB, 3, 30},
        RoundTripCase{"rgb_untransformed", ie24RGB, ioJPEG_RGB, ioJPEG_NONE, false, false, ie24RGB, 3, 30},
        RoundTripCase{"cmyk", ieCMYK, ioJPEG_CMYK, ioJPEG_NONE, false, false, ieCMYK, 4, 30},
        RoundTripCase{"ycck", ieCMYK, ioJPEG_YCbCrK, ioJPEG_NONE, true, false, ieCMYK, 4, 30}),
    [](const auto& param) { return std::string(param.param.name); });

// The reference is the bitmap class's own grey conversion, so the encoder's colour to grey step
// has to agree with it within the coding loss.
TEST(Jpeg, ColourPageWrittenAsGreyKeepsLuminance) {
    const TIEBitmap src = SmoothPicture(40, 30, ie24RGB);
    TIEBitmap grey;
    grey.CopyAndConvertFormat(src, ie8g);
    TIEJpegEncodeOptions opt;
    opt.quality = 95;
    opt.colorSpace = ioJPEG_GRAYLEV;
    TIEBitmap out;
    TIEJpegInfo info;
    ASSERT_TRUE(IEJpegDecode(Encode(src, opt), out, info));
    EXPECT_EQ(out.PixelFormat(), ie8g);
    EXPECT_LT(MeanChannelDiff(grey, out), 2.0);
}

TEST(Jpeg, CmykInksSurviveWithAdobeMarker) {
    // Distinct inks per quadrant, stored the way our bitmaps keep them (255 - ink).
    TIEBitmap src(32, 32, ieCMYK);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            uint8_t* p = src.GetScanLine(y) + 4 * x;
            // Numbers the quadrants row by row: x = 5, y = 20 gives 2, the {0, 0, 220, 0} ink,
            // stored as 255, 255, 35, 255. The borders fall on multiples of 16, so coding blocks
            // stay flat and the tolerance below can be tight.
            const int q = (y / 16) * 2 + x / 16;
            const uint8_t inks[4][4] = {{200, 0, 0, 0}, {0, 180, 0, 20}, {0, 0, 220, 0}, {30, 30, 30, 160}};
            for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(255 - inks[q][k]);
        }
    TIEJpegEncodeOptions opt;
    opt.quality = 100;
    opt.colorSpace = ioJPEG_CMYK;
    auto adobe = Encode(src, opt);

    TIEBitmap out;
    TIEJpegInfo info;
    ASSERT_TRUE(IEJpegDecode(adobe, out, info));
    EXPECT_TRUE(info.adobeInverted);
    ASSERT_EQ(out.PixelFormat(), ieCMYK);
    // Compares the four stored bytes of each pixel. MaxChannelDiff would reduce them to RGB first,
    // where different ink mixtures can look alike.
    auto closeTo = [](const TIEBitmap& a, const TIEBitmap& b, bool invertB) {
        int worst = 0;
        for (int y = 0; y < a.Height(); ++y)
            for (int i = 0; i < a.Width() * 4; ++i) {
                const int vb = invertB ? 255 - b.GetScanLine(y)[i] : b.GetScanLine(y)[i];
                worst = std::max(worst, std::abs(a.GetScanLine(y)[i] - vb));
            }
        return worst;
    };
    EXPECT_LE(closeTo(src, out, false), 6);

    // Raw components give the coded samples: with the Adobe marker they already are 255 - ink.
    TIEJpegDecodeOptions raw;
    // The same limit applies as for the normal decode, because for this stream the raw samples and
    // the stored form coincide.
    raw.rawComponents = true;
    TIEBitmap rawOut;
    ASSERT_TRUE(IEJpegDecode(adobe, rawOut, info, raw));
    EXPECT_LE(closeTo(src, rawOut, false), 6);
}

TEST(Jpeg, PlainCmykWithoutAdobeMarkerIsInvertedOnRead) {
    // ImageMagick writes CMYK JPEGs with an Adobe marker and inverted inks; strip the marker by hand
    // and tell the decoder the data is CMYK: it must then treat the bytes as plain inks.
    TIEBitmap src(16, 16, ieCMYK);
    for (int y = 0; y < 16; ++y) std::memset(src.GetScanLine(y), 55, src.RowLen()); // ink 200 everywhere
    TIEJpegEncodeOptions opt;
    opt.quality = 100;
    opt.colorSpace = ioJPEG_CMYK;
    auto bytes = Encode(src, opt);
    // Remove APP14 ("Adobe").
    std::vector<uint8_t> plain = {0xFF, 0xD8};
    size_t p = 2;
    // Copies the segments before the scan except those with marker 0xEE, which is APP14. The loop
    // stops at the scan header without consuming it, so the insert after the loop takes it along
    // with the coded data.
    while (p + 4 <= bytes.size() && bytes[p] == 0xFF && bytes[p + 1] != 0xDA) {
        const size_t len = (static_cast<size_t>(bytes[p + 2]) << 8) | bytes[p + 3];
        if (bytes[p + 1] != 0xEE)
            plain.insert(plain.end(), bytes.begin() + static_cast<long>(p), bytes.begin() + static_cast<long>(p + 2 + len));
        p += 2 + len;
    }
    plain.insert(plain.end(), bytes.begin() + static_cast<long>(p), bytes.end());
    TIEJpegDecodeOptions o;
    // With the marker gone, nothing in the four-component stream names its colour space, so the
    // caller states it.
    o.codedColorSpace = TIEJpegColorSpace::jcsCMYK;
    TIEBitmap out;
    TIEJpegInfo info;
    ASSERT_TRUE(IEJpegDecode(plain, out, info, o)) << info.error;
    EXPECT_FALSE(info.adobeInverted);
    // Coded samples are 55; without the marker they mean ink 55, stored by us as 200.
    EXPECT_NEAR(out.GetScanLine(8)[0], 200, 2);
}

TEST(Jpeg, SeparateTablesDecodeLikeTheFullStream) {
    const TIEBitmap src = SmoothPicture(64, 24, ie24RGB);
    TIEJpegEncodeOptions opt;
    const auto full = Encode(src, opt);
    std::vector<uint8_t> tables, image;
    SplitTables(full, tables, image);
    // The split drops nothing but tables from the image, so a smaller size proves that at least
    // one table segment was found and moved.
    ASSERT_LT(image.size(), full.size());

    TIEBitmap a, b, c;
    TIEJpegInfo ia, ib, ic;
    ASSERT_TRUE(IEJpegDecode(full, a, ia));
    TIEJpegDecodeOptions withTables;
    withTables.tables = tables;
    ASSERT_TRUE(IEJpegDecode(image, b, ib, withTables)) << ib.error;
    // Exact equality is fair here: both calls decode the same coefficients with the same tables.
    EXPECT_TRUE(SamePixels(a, b));
    // Without its tables the abbreviated image cannot be decoded.
    EXPECT_FALSE(IEJpegDecode(image, c, ic));
    EXPECT_FALSE(ic.error.empty());
}

TEST(Jpeg, RawComponentsKeepYCbCr) {
    TIEBitmap src(16, 16, ie24RGB);
    src.Fill(TRGB::FromRGB(255, 0, 0));
    TIEJpegEncodeOptions opt;
    opt.quality = 100;
    opt.subsampling = ioJPEG_NONE;
    TIEJpegDecodeOptions raw;
    raw.rawComponents = true;
    TIEBitmap out;
    TIEJpegInfo info;
    ASSERT_TRUE(IEJpegDecode(Encode(src, opt), out, info, raw));
    // Byte 15 is the first byte of pixel 5. Raw samples stay in coded order, Y first, and are not
    // reversed like the blue, green, red of a normal bitmap.
    const uint8_t* p = out.GetScanLine(5) + 15;
    // Pure red in YCbCr (JFIF): Y 76, Cb 85, Cr 255.
    EXPECT_NEAR(p[0], 76, 2);
    EXPECT_NEAR(p[1], 85, 2);
    EXPECT_NEAR(p[2], 255, 2);
}

// A cut file counts as decoded: the call returns true with the full dimensions, and the warning
// count is the sign that data was lacking.
TEST(Jpeg, TruncatedFileKeepsTheTopAndWarns) {
    const TIEBitmap src = NoisyPicture(256, 256, ie24RGB);
    TIEJpegEncodeOptions opt;
    opt.quality = 90;
    opt.subsampling = ioJPEG_NONE;
    auto bytes = Encode(src, opt);
    // Noise costs about the same number of bytes in each row, so half the file covers roughly the
    // upper half of a sequential picture. Checking 64 of the 256 rows leaves a wide margin.
    bytes.resize(bytes.size() / 2);
    TIEBitmap out;
    TIEJpegInfo info;
    EXPECT_TRUE(IEJpegDecode(bytes, out, info)) << info.error;
    ASSERT_EQ(out.Width(), 256);
    ASSERT_EQ(out.Height(), 256);
    EXPECT_GT(info.warnings, 0);
    // The full decode is the reference: the top quarter must match it exactly.
    TIEBitmap whole;
    // Encodes the source again because bytes was cut in place; the same picture and options must
    // give the same stream for the comparison to hold.
    ASSERT_TRUE(IEJpegDecode(Encode(src, opt), whole, info));
    for (int y = 0; y < 64; ++y)
        ASSERT_EQ(std::memcmp(out.GetScanLine(y), whole.GetScanLine(y), 256 * 3), 0) << "row " << y;
}

struct BadCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

TEST(Jpeg, GarbageAndHeaderOnlyInputsFailWithoutCrashing) {
    const std::vector<BadCase> cases = {
        {"empty", {}},
        {"soi only", {0xFF, 0xD8}},
        {"not jpeg", {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3}},
        {"soi eoi", {0xFF, 0xD8, 0xFF, 0xD9}},
        // SOF0 declaring 60000 x 60000 with no data behind it.
        {"huge frame", {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0xEA, 0x60, 0xEA, 0x60, 1, 1, 0x11, 0, 0xFF, 0xD9}},
    };
    // Both parts are required: a false result and a message, so a caller has something to report.
    for (const auto& c : cases) {
        TIEBitmap out;
        TIEJpegInfo info;
        EXPECT_FALSE(IEJpegDecode(c.bytes, out, info)) << c.name;
        EXPECT_FALSE(info.error.empty()) << c.name;
    }
}

TEST(Jpeg, HugeDeclaredSizeIsRefusedBeforeAllocating) {
    // A valid small image whose frame header is patched to 40000 x 40000 (4.8 GB as RGB... capped
    // by the limit) and whose few bytes cannot describe that many blocks.
    const TIEBitmap src = SmoothPicture(16, 16, ie24RGB);
    auto bytes = Encode(src, {});
    // Looks for the baseline frame marker byte by byte. Height follows at offsets 5 and 6 and
    // width at 7 and 8, after the marker, the length and the precision. The bound keeps those
    // writes inside the buffer.
    for (size_t p = 2; p + 9 < bytes.size(); ++p)
        if (bytes[p] == 0xFF && bytes[p + 1] == 0xC0) {
            bytes[p + 5] = 0x4E;
            bytes[p + 6] = 0x20; // 20000
            bytes[p + 7] = 0x4E;
            bytes[p + 8] = 0x20;
            break;
        }
    TIEBitmap out;
    TIEJpegInfo info;
    EXPECT_FALSE(IEJpegDecode(bytes, out, info));
    // 20000 x 20000 as 24-bit would take 1.2 GB, so the bitmap must still be empty after the
    // refusal. The error text below shows that the data length was the reason.
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_NE(info.error.find("too short"), std::string::npos) << info.error;
}

TEST(Jpeg, RefusedWritesAreReported) {
    const TIEBitmap src = NoisyPicture(300, 300, ie24RGB); // more than one output buffer
    std::vector<uint8_t> none;
    // The stream spans an empty vector and has no room for output. The encoder must notice the
    // refused writes and pass them on as a false result with a message.
    TSpanStream readOnly(none);
    std::string err;
    EXPECT_FALSE(IEJpegEncode(src, readOnly, {}, &err));
    EXPECT_FALSE(err.empty());
}

TEST(Jpeg, FormatCodecFillsAndUsesTheRecord) {
    TIEBitmap src = SmoothPicture(50, 40, ie8g);
    TIOParamsVals params;
    params.DPIX = 150;
    params.DPIY = 72;
    params.JPEG_QUALITY = 90;
    params.JPEG_PROGRESSIVE = true;
    bool abort = false;
    TProgressRec prog;
    prog.Aborting = &abort;
    TMemoryStream ms;
    IEJpegWriteStream(ms, src, params, prog);
    ASSERT_FALSE(abort);
    // The writer stores the colour space it really used back into the record, so the caller's
    // parameters change during a save.
    EXPECT_EQ(params.JPEG_COLORSPACE, ioJPEG_GRAYLEV); // a grey page is written grey
    EXPECT_EQ(params.SAMPLESPERPIXEL, 1);

    TIOParamsVals readBack;
    TIEBitmap out;
    // Writing leaves the position at the end of the data, so the stream must be rewound before
    // reading. The record is a new one, so the values checked below come from the file and not
    // from the save.
    ms.SetPosition(0);
    IEJpegReadStream(ms, out, readBack, prog, false);
    ASSERT_FALSE(abort);
    EXPECT_EQ(readBack.WIDTH, 50);
    EXPECT_EQ(readBack.HEIGHT, 40);
    EXPECT_EQ(readBack.DPIX, 150);
    EXPECT_EQ(readBack.DPIY, 72);
    EXPECT_EQ(readBack.SAMPLESPERPIXEL, 1);
    EXPECT_TRUE(readBack.JPEG_PROGRESSIVE);
    EXPECT_EQ(readBack.JPEG_COLORSPACE, ioJPEG_GRAYLEV);
    EXPECT_EQ(out.PixelFormat(), ie24RGB); // not native: 24-bit

    // Same stream, now asking for the native format: the one-component file must come back as
    // 8-bit grey instead of being widened to 24-bit.
    readBack.ISNATIVEPIXELFORMAT = true;
    ms.SetPosition(0);
    IEJpegReadStream(ms, out, readBack, prog, false);
    EXPECT_EQ(out.PixelFormat(), ie8g);

    // Quality is honoured: a low quality gives a much smaller file.
    TIEBitmap noisy = SmoothPicture(200, 200, ie24RGB);
    TMemoryStream lo, hi;
    params.JPEG_QUALITY = 10;
    IEJpegWriteStream(lo, noisy, params, prog);
    params.JPEG_QUALITY = 98;
    IEJpegWriteStream(hi, noisy, params, prog);
    // The picture is the same and the test changes just the quality between the two writes, so the
    // size gap of more than three times comes from that field.
    EXPECT_LT(lo.Size() * 3, hi.Size());
}

TEST(Jpeg, CorruptDataRaisesAbort) {
    // A hundred equal bytes hold no start marker, so the reader cannot recognise a JPEG and must
    // raise the flag.
    std::vector<uint8_t> junk(100, 0x42);
    TMemoryStream ms(junk);
    TIOParamsVals params;
    TIEBitmap out;
    bool abort = false;
    TProgressRec prog;
    prog.Aborting = &abort;
    IEJpegReadStream(ms, out, params, prog, false);
    EXPECT_TRUE(abort);
}

TEST(JpegInterop, ImageMagickReadsOursAndWeReadTheirs) {
    TempDir dir;
    const TIEBitmap src = SmoothPicture(61, 37, ie24RGB);
    // Ours -> ImageMagick
    {
        TIEJpegEncodeOptions opt;
        opt.quality = 95;
        WriteBytes(dir.File("ours.jpg"), Encode(src, opt));
        TIEBitmap theirs;
        ASSERT_TRUE(MagickLoadRGB(dir.File("ours.jpg"), theirs));
        TIEBitmap mine;
        TIEJpegInfo info;
        ASSERT_TRUE(IEJpegDecode(ReadBytes(dir.File("ours.jpg")), mine, info));
        // Both bitmaps come from one file, so coding loss cancels out and the small limit covers
        // rounding differences between the decoders. Loss against the source is measured
        // separately below.
        EXPECT_LE(MaxChannelDiff(theirs, mine), 3); // same file, two decoders
        EXPECT_LT(MeanChannelDiff(theirs, src), 2.5);
    }
    // ImageMagick -> ours, colour progressive, grey and CMYK
    struct Case {
        const char* file;
        const char* options;
        bool gray;
    };
    // With no coder given, the .jpg extension selects the format. For the CMYK file our decoder
    // keeps four channels, and MaxChannelDiff converts them to RGB for the comparison.
    for (const Case& c : {Case{"im.jpg", "-quality 95 -interlace JPEG", false}, Case{"img.jpg", "-quality 95", true},
                          Case{"imk.jpg", "-quality 95 -colorspace CMYK", false}}) {
        ASSERT_TRUE(MagickSave(src, dir.File(c.file), c.options, c.gray)) << c.file;
        TIEBitmap theirs, mine;
        ASSERT_TRUE(MagickLoadRGB(dir.File(c.file), theirs));
        TIEJpegInfo info;
        ASSERT_TRUE(IEJpegDecode(ReadBytes(dir.File(c.file)), mine, info)) << c.file;
        EXPECT_LE(MaxChannelDiff(theirs, mine), 4) << c.file;
    }
}
