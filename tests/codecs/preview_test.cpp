// Readers asked for a preview give the parameters of an image without decoding it (what `info` needs):
// the same parameters as a full read, and no pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "image_oracle.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/png.h"
#include "imagecore/stream.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

using TRead = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&, bool);
using TWrite = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&);

struct PreviewCase {
    const char* name;
    TRead read;
    TWrite write;
    TIEPixelFormat format;
};

std::vector<uint8_t> Encode(const PreviewCase& c, int w, int h) {
    TIEBitmap bmp = SmoothPicture(w, h, c.format);
    TIOParamsVals params;
    params.DPIX = 150;
    params.DPIY = 75;
    TMemoryStream ms;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    c.write(ms, bmp, params, progress);
    EXPECT_FALSE(aborting) << c.name;
    return ms.TakeData();
}

struct ReadResult {
    TIEBitmap bitmap;
    TIOParamsVals params;
    bool aborted = false;
};

ReadResult Read(TRead read, const std::vector<uint8_t>& bytes, bool preview) {
    ReadResult r;
    TMemoryStream ms(bytes.data(), bytes.size());
    TProgressRec progress;
    progress.Aborting = &r.aborted;
    read(ms, r.bitmap, r.params, progress, preview);
    return r;
}

// A PNG chunk with its length and CRC.
void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    const auto n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    const uLong crc = crc32(0, body.data(), static_cast<uInt>(body.size()));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
}

} // namespace

TEST(Preview, GivesTheParametersOfAFullReadWithoutPixels) {
    const PreviewCase cases[] = {
        {"png grey", IEPngReadStream, IEPngWriteStream, ie8g},
        {"png rgb", IEPngReadStream, IEPngWriteStream, ie24RGB},
        {"png 16-bit grey", IEPngReadStream, IEPngWriteStream, ie16g},
        {"png palette", IEPngReadStream, IEPngWriteStream, ie8p},
        {"png bilevel", IEPngReadStream, IEPngWriteStream, ie1g},
        {"jpeg grey", IEJpegReadStream, IEJpegWriteStream, ie8g},
        {"jpeg rgb", IEJpegReadStream, IEJpegWriteStream, ie24RGB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = Encode(c, 37, 21);
        const ReadResult full = Read(c.read, bytes, false);
        ASSERT_FALSE(full.aborted);
        ASSERT_FALSE(full.bitmap.IsEmpty());
        const ReadResult preview = Read(c.read, bytes, true);
        EXPECT_FALSE(preview.aborted);
        EXPECT_TRUE(preview.bitmap.IsEmpty());
        EXPECT_EQ(preview.params.WIDTH, 37);
        EXPECT_EQ(preview.params.HEIGHT, 21);
        EXPECT_EQ(preview.params.WIDTH, full.params.WIDTH);
        EXPECT_EQ(preview.params.HEIGHT, full.params.HEIGHT);
        EXPECT_EQ(preview.params.BITSPERSAMPLE, full.params.BITSPERSAMPLE);
        EXPECT_EQ(preview.params.SAMPLESPERPIXEL, full.params.SAMPLESPERPIXEL);
        EXPECT_EQ(preview.params.DPIX, full.params.DPIX);
        EXPECT_EQ(preview.params.DPIY, full.params.DPIY);
        EXPECT_EQ(preview.params.COLORMAPCOUNT, full.params.COLORMAPCOUNT);
    }
}

TEST(Preview, HugeDeclaredPngIsDescribedWithoutTakingItsMemory) {
    // 16000 x 16000 RGB declared over a few bytes of image data: a full read refuses it before
    // allocating; a preview describes it and allocates nothing.
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Chunk(png, "IHDR", {0, 0, 0x3E, 0x80, 0, 0, 0x3E, 0x80, 8, 2, 0, 0, 0});
    Chunk(png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    Chunk(png, "IEND", {});
    const ReadResult preview = Read(IEPngReadStream, png, true);
    EXPECT_FALSE(preview.aborted);
    EXPECT_TRUE(preview.bitmap.IsEmpty());
    EXPECT_EQ(preview.params.WIDTH, 16000);
    EXPECT_EQ(preview.params.HEIGHT, 16000);
    EXPECT_EQ(preview.params.SAMPLESPERPIXEL, 3);
    const ReadResult full = Read(IEPngReadStream, png, false);
    EXPECT_TRUE(full.aborted);
    EXPECT_TRUE(full.bitmap.IsEmpty());
}
