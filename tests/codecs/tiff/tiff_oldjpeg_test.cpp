// Old-style JPEG pages (compression 6): a JPEG stream made by libjpeg-turbo, wrapped in the layouts such
// files use, loads with exactly the pixels of the stream decoded on its own; the writer's own layout
// reads back through our reader and through libtiff.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/image_oracle.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_builder.h"
#include "codecs/tiff/tiff_oracle.h"
#include "codecs/tiff/tiff_test_util.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

constexpr int kW = 93, kH = 61; // partial blocks at the right and bottom edges

std::vector<uint8_t> MakeJpeg(TIOJPEGColorspace space) {
    const TIEBitmap src = SmoothPicture(kW, kH, space == ioJPEG_GRAYLEV ? ie8g : ie24RGB);
    TIEJpegEncodeOptions opt;
    opt.colorSpace = space;
    opt.quality = 85;
    TMemoryStream ms;
    EXPECT_TRUE(IEJpegEncode(src, ms, opt));
    return ms.TakeData();
}

// The stream decoded on its own, as a 24-bit page.
TIEBitmap DecodeAlone(const std::vector<uint8_t>& jpeg) {
    TIEBitmap bmp;
    TIEJpegInfo info;
    EXPECT_TRUE(IEJpegDecode(jpeg, bmp, info));
    if (bmp.PixelFormat() != ie24RGB) {
        EXPECT_TRUE(bmp.ConvertTo(ie24RGB));
    }
    return bmp;
}

// Offset of the start-of-scan marker.
size_t ScanStart(const std::vector<uint8_t>& jpeg) {
    size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF && jpeg[p + 1] != 0xDA) p += 2 + ((size_t{jpeg[p + 2]} << 8) | jpeg[p + 3]);
    return p;
}

enum class Layout {
    InterchangeAndScanStrip, // 513/514 cover the header (SOI up to the scan), the strip holds the scan
    InterchangeWhole,        // 513/514 cover the whole stream, no strips
    StripWhole,              // one strip holds the whole stream, no 513/514
};

struct TOldJpegCase {
    const char* name;
    Layout layout;
    TIOJPEGColorspace space;
    int photometric;
};
void PrintTo(const TOldJpegCase& c, std::ostream* os) { *os << c.name; }

class OldStyleJpeg : public ::testing::TestWithParam<TOldJpegCase> {};

TEST_P(OldStyleJpeg, LoadsThePixelsOfTheStreamItWraps) {
    const TOldJpegCase& c = GetParam();
    const std::vector<uint8_t> jpeg = MakeJpeg(c.space);
    ASSERT_GT(jpeg.size(), 100u);
    const size_t sos = ScanStart(jpeg);
    ASSERT_LT(sos, jpeg.size());
    const std::vector<uint8_t> header(jpeg.begin(), jpeg.begin() + static_cast<long>(sos));
    const std::vector<uint8_t> scan(jpeg.begin() + static_cast<long>(sos), jpeg.end());

    TTiffBuilder b;
    b.Long(256, kW);
    b.Long(257, kH);
    b.Add(258, 3, std::vector<uint32_t>(c.space == ioJPEG_GRAYLEV ? 1 : 3, 8));
    b.Short(259, 6);
    b.Short(262, static_cast<uint32_t>(c.photometric));
    b.Short(277, c.space == ioJPEG_GRAYLEV ? 1 : 3);
    b.Short(512, 1);
    // Block data is stored after the directory; 513/514 take the offset and length of theirs.
    switch (c.layout) {
    case Layout::InterchangeAndScanStrip:
        b.Blocks(273, 279, {scan});
        b.Blocks(513, 514, {header});
        b.Long(278, kH);
        break;
    case Layout::InterchangeWhole: b.Blocks(513, 514, {jpeg}); break;
    case Layout::StripWhole:
        b.Blocks(273, 279, {jpeg});
        b.Long(278, kH);
        break;
    }
    TLoaded r = LoadTIFFBytes(b.Build());
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.params.TIFF_COMPRESSION, ioTIFF_OLDJPEG);
    const TIEBitmap want = DecodeAlone(jpeg);
    ASSERT_EQ(r.bmp.Width(), kW);
    ASSERT_EQ(r.bmp.Height(), kH);
    ASSERT_EQ(r.bmp.PixelFormat(), ie24RGB);
    EXPECT_EQ(MaxChannelDiff(r.bmp, want), 0);
    // And the picture is the one encoded, not some blank page.
    EXPECT_LT(MeanChannelDiff(r.bmp, SmoothPicture(kW, kH, c.space == ioJPEG_GRAYLEV ? ie8g : ie24RGB)), 4.0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, OldStyleJpeg,
    ::testing::Values(TOldJpegCase{"header_and_scan_ycbcr", Layout::InterchangeAndScanStrip, ioJPEG_YCbCr, 6},
                      TOldJpegCase{"header_and_scan_gray", Layout::InterchangeAndScanStrip, ioJPEG_GRAYLEV, 1},
                      TOldJpegCase{"whole_interchange", Layout::InterchangeWhole, ioJPEG_YCbCr, 6},
                      TOldJpegCase{"whole_strip_rgb_photometric", Layout::StripWhole, ioJPEG_YCbCr, 2}),
    [](const ::testing::TestParamInfo<TOldJpegCase>& i) { return std::string(i.param.name); });

TEST(OldStyleJpegWriter, LayoutReadsBackHereAndInLibtiff) {
    TempDir dir;
    const std::string path = dir.File("old.tif");
    const TIEBitmap page = SmoothPicture(kW, kH, ie24RGB);
    TIOParamsVals params = TIFFWriteParams(8, 3, ioTIFF_OLDJPEG, ioTIFF_YCBCR);
    ASSERT_TRUE(SaveTIFFFile(path, page, params));
    TLoaded ours = LoadTIFFFile(path);
    EXPECT_FALSE(ours.aborted);
    EXPECT_EQ(ours.params.TIFF_COMPRESSION, ioTIFF_OLDJPEG);
    ASSERT_EQ(ours.bmp.Width(), kW);
    EXPECT_LT(MeanChannelDiff(ours.bmp, page), 4.0);

    TLibtiffPage ref;
    ASSERT_TRUE(LibtiffRead(path, 0, ref));
    EXPECT_EQ(ref.compression, 6);
    ASSERT_FALSE(ref.rgba.empty());
    {
        // libtiff's own decoder of this layout: the same picture within the loss of a different upsampler.
        TIEBitmap theirs;
        ASSERT_TRUE(theirs.Allocate(ref.width, ref.height, ie24RGB));
        for (int y = 0; y < ref.height; ++y)
            for (int x = 0; x < ref.width; ++x) {
                const uint32_t p = ref.rgba[static_cast<size_t>(y) * static_cast<size_t>(ref.width) + static_cast<size_t>(x)];
                uint8_t* d = theirs.GetScanLine(y) + 3 * x;
                d[0] = static_cast<uint8_t>(p >> 16);
                d[1] = static_cast<uint8_t>(p >> 8);
                d[2] = static_cast<uint8_t>(p);
            }
        EXPECT_LT(MeanChannelDiff(ours.bmp, theirs), 2.0);
    }
    // libtiff decodes the layout; the one message it gives is its notice that compression 6 is deprecated.
    EXPECT_EQ(ref.messages.find("rror"), std::string::npos) << ref.messages;
}

} // namespace
} // namespace vellumor::test
