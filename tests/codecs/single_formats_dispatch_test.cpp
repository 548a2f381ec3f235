// The single-image formats through TImageIO: saved by extension, recognised by content, loaded back.
#include <gtest/gtest.h>

#include "image_oracle.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

struct DispatchCase {
    const char* file;
    int formatId;      // what the content says
    TIEPixelFormat format;
    // True demands identical channels on a noisy picture; false uses a smooth picture and allows a
    // mean difference below 4, as JPEG needs.
    bool lossless;
};

class SingleFormatDispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(SingleFormatDispatch, SaveByExtensionRecogniseAndLoadBack) {
    const DispatchCase& c = GetParam();
    TempDir dir;
    const std::string name = dir.File(c.file);
    TIEBitmap src = c.lossless ? NoisyPicture(41, 23, c.format, 3) : SmoothPicture(41, 23, c.format);
    {
        // The inner scope destroys the saving object before the file is examined, so the load
        // below starts from the file with a fresh object and bitmap.
        TImageIO io(&src);
        io.Params().DPIX = io.Params().DPIY = 150;
        io.SaveToFile(name);
        ASSERT_FALSE(io.Aborting) << io.LastError();
    }
    // For a.wbmp the expected answer is 0, no format found by content, yet LoadFromFileAuto must
    // still load that file, so it cannot depend on this result alone.
    EXPECT_EQ(FindFileFormat(name, true), c.formatId);
    TIEBitmap out;
    TImageIO io(&out);
    io.NativePixelFormat = true;
    io.Params().ISNATIVEPIXELFORMAT = true;
    io.LoadFromFileAuto(name);
    ASSERT_FALSE(io.Aborting) << io.LastError();
    ASSERT_EQ(out.Width(), 41);
    ASSERT_EQ(out.Height(), 23);
    if (c.lossless) {
        EXPECT_EQ(MaxChannelDiff(out, src), 0);
    } else {
        EXPECT_LT(MeanChannelDiff(out, src), 4.0); // default quality 80, 4:2:0
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SingleFormatDispatch,
    ::testing::Values(DispatchCase{"a.jpg", ioJPEG, ie24RGB, false}, DispatchCase{"a.bmp", ioBMP, ie24RGB, true},
                      DispatchCase{"b.bmp", ioBMP, ie1g, true}, DispatchCase{"a.png", ioPNG, ie8p, true},
                      DispatchCase{"a.tga", ioTGA, ie24RGB, true}, DispatchCase{"a.ppm", ioPXM, ie24RGB, true},
                      DispatchCase{"a.pgm", ioPXM, ie8g, true}, DispatchCase{"a.ico", ioICO, ie24RGB, true},
                      DispatchCase{"a.wbmp", 0, ie1g, true}, DispatchCase{"a.jp2", ioJP2, ie24RGB, true},
                      DispatchCase{"a.j2k", ioJ2K, ie24RGB, true}, DispatchCase{"a.psd", ioPSD, ie24RGB, true}),
    [](const auto& p) {
        // GoogleTest accepts only letters, digits and underscores here and needs unique names:
        // a.bmp becomes a_bmp, and the second BMP case is called b.bmp to stay distinct.
        std::string n = p.param.file;
        for (char& ch : n)
            if (ch == '.') ch = '_';
        return n;
    });

// A plain TEST can share the suite name because the parameterised tests are registered under the
// prefix Formats/. Saving must succeed, while loading the same file must end with Aborting set.
TEST(SingleFormatDispatch, PostScriptIsWrittenAndNotRead) {
    TempDir dir;
    TIEBitmap src = NoisyPicture(16, 16, ie1g);
    TImageIO io(&src);
    io.SaveToFile(dir.File("p.ps"));
    ASSERT_FALSE(io.Aborting) << io.LastError();
    const auto bytes = ReadBytes(dir.File("p.ps"));
    // Stops the test before the next line builds a string from the first 11 bytes, which would run
    // past the end of a shorter file.
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 11), "%!PS-Adobe-");
    TIEBitmap out;
    TImageIO reader(&out);
    reader.LoadFromFile(dir.File("p.ps"));
    EXPECT_TRUE(reader.Aborting);
}
