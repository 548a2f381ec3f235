// TImageIO with the codecs of this build: the dispatch reaches them by extension, by content and by id.
#include <gtest/gtest.h>

#include <filesystem>

#include "imageio/imageio.h"
#include "support/tempdir.h"

using namespace vellumor;

namespace {

// Makes a 5 x 3 image in which no two pixels are equal: the first byte grows by 40 per column, the
// second by 80 per row, and the third falls with both. At x = 4, y = 2 the bytes are 160, 160,
// 120, so a swapped row, column or channel shows when pixels are compared.
TIEBitmap Sample() {
    TIEBitmap b(5, 3, ie24RGB);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            uint8_t* p = b.GetScanLine(y) + x * 3;
            p[0] = static_cast<uint8_t>(40 * x);
            p[1] = static_cast<uint8_t>(80 * y);
            p[2] = static_cast<uint8_t>(200 - 10 * x - 20 * y);
        }
    return b;
}

TEST(RealCodecs, ContentWinsOverAMisleadingExtension) {
    test::TempDir dir;
    TIEBitmap src = Sample();
    TImageIO writer(&src);
    const std::string png = dir.File("page.png");
    writer.SaveToFile(png);
    ASSERT_FALSE(writer.Aborting) << writer.LastError();
    EXPECT_EQ(writer.Params().FILETYPE, ioPNG);

    const std::string misnamed = dir.File("page.bmp");
    std::filesystem::copy_file(png, misnamed);
    EXPECT_EQ(FindFileFormat(misnamed, false), ioPNG);
    // With true the same file gives 0 instead of ioPNG, so a caller passing true has to cope with
    // a result that names no format.
    EXPECT_EQ(FindFileFormat(misnamed, true), 0);

    TIEBitmap back;
    TImageIO reader(&back);
    reader.LoadFromFile(misnamed); // by extension: the BMP reader refuses PNG data
    EXPECT_TRUE(reader.Aborting);
    EXPECT_FALSE(reader.LastError().empty());

    // The reader is reused after its failed load, so this load also has to clear Aborting.
    reader.LoadFromFileAuto(misnamed); // by content
    ASSERT_FALSE(reader.Aborting) << reader.LastError();
    EXPECT_EQ(reader.Params().FILETYPE, ioPNG);
    EXPECT_EQ(reader.Params().FILENAME, misnamed);
    ASSERT_EQ(back.Width(), 5);
    ASSERT_EQ(back.Height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(back.GetPixelRGB(x, y), src.GetPixelRGB(x, y)) << x << "," << y;
}

TEST(RealCodecs, JpegStreamWithHeaderIsRecognisedAndLoads) {
    TIEBitmap src = Sample();
    TImageIO writer(&src);
    writer.StreamHeaders = true;
    TMemoryStream s;
    writer.SaveToStreamFormat(s, ioJPEG);
    ASSERT_FALSE(writer.Aborting) << writer.LastError();
    // Detection and loading share this one rewind, so FindStreamFormat has to leave the position
    // where the data starts.
    s.SetPosition(0);
    EXPECT_EQ(FindStreamFormat(s), ioJPEG);

    TIEBitmap back;
    TImageIO reader(&back);
    reader.StreamHeaders = true;
    reader.LoadFromStream(s);
    ASSERT_FALSE(reader.Aborting) << reader.LastError();
    // JPEG is lossy, so only the size is compared.
    EXPECT_EQ(back.Width(), 5);
    EXPECT_EQ(back.Height(), 3);
    EXPECT_EQ(s.Position(), s.Size());
}

} // namespace
