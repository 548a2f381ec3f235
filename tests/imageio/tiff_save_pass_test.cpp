// Multipage TIFF saves write every page once: nothing already written is read back or rewritten but
// the 4-byte link that chains the next page on, however long the document.
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/counting_stream.h"

#include <gtest/gtest.h>

namespace vellumor::test {
namespace {

struct TSaveCase {
    const char* name;
    TIOTIFFCompression compression;
    int bits;
    bool lossless;
};

class TIFFSavePass : public ::testing::TestWithParam<TSaveCase> {};

TEST_P(TIFFSavePass, EncodedPagesAreWrittenInOnePass) {
    const TSaveCase& c = GetParam();
    constexpr int kPages = 600;
    TImageMView view;
    TImageMIO& mio = view.GetImageMIO();
    mio.LosslessSave = c.lossless;
    for (int i = 0; i < kPages; ++i) {
        const int at = view.AppendImage();
        TIEBitmap b(40, 16, c.bits == 1 ? ie1g : ie24RGB);
        b.Fill(kWhite);
        b.FillRect(i % 30, 2, i % 30 + 3, 12, kBlack);
        view.SetImageMove(at, std::move(b));
        TIOParamsVals& rec = *mio.GetParams(at);
        rec.BITSPERSAMPLE = c.bits == 1 ? 1 : 8;
        rec.SAMPLESPERPIXEL = c.bits == 1 ? 1 : 3;
        rec.TIFF_COMPRESSION = c.compression;
    }
    CountingStream out;
    mio.SaveToStreamTIFF(out);
    ASSERT_FALSE(mio.Aborting) << mio.AbortReason;
    const int64_t size = out.inner.Size();
    // The writer walking the chain to append reads the directories of all pages before each one.
    EXPECT_EQ(out.read, 0);
    EXPECT_LE(out.written, size + 4 * kPages + 16);

    out.inner.SetPosition(0);
    TImageMView back;
    back.GetImageMIO().LoadFromStreamTIFF(out.inner);
    ASSERT_EQ(back.GetImageCount(), kPages);
    for (const int k : {0, kPages / 2, kPages - 1}) {
        TIEBitmap page;
        back.CopyToIEBitmap(k, page);
        ASSERT_EQ(page.Width(), 40) << k;
        EXPECT_EQ(page.GetPixelRGB(k % 30 + 1, 5), kBlack) << k;
        EXPECT_EQ(page.GetPixelRGB((k % 30 + 10) % 40, 5), kWhite) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TIFFSavePass,
                         ::testing::Values(TSaveCase{"G4", ioTIFF_G4FAX, 1, true},
                                           TSaveCase{"LZWColour", ioTIFF_LZW, 24, true},
                                           TSaveCase{"PackbitsNotLossless", ioTIFF_PACKBITS, 1, false},
                                           TSaveCase{"UncompressedNotLossless", ioTIFF_UNCOMPRESSED, 24, false}),
                         [](const ::testing::TestParamInfo<TSaveCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace vellumor::test
