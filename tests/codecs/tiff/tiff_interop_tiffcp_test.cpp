// Files that libtiff's own tools write load exactly as libtiff decodes them.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/image_oracle.h"
#include "codecs/tiff/tiff_oracle.h"
#include "codecs/tiff/tiff_test_util.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

const char* kDocument = R"(%!PS
/Helvetica findfont 30 scalefont setfont
0 0 0 setrgbcolor 30 700 moveto (tiffcp variants) show
0.3 setlinewidth 0 5 150 { dup 30 add 560 moveto 250 0 rlineto stroke pop } for
1 0 0 setrgbcolor 50 300 120 120 rectfill
0 0.7 0.3 setrgbcolor 220 300 moveto 90 0 rlineto -45 120 rlineto closepath fill
0.2 0.1 0.9 setrgbcolor 420 380 60 0 360 arc fill
0 1 63 { dup 64 div setgray 30 exch 7 mul add 80 7 160 rectfill } for
showpage
)";

struct TVariant {
    const char* name;
    const char* source; // bw, gray or rgb
    const char* options;
};
void PrintTo(const TVariant& v, std::ostream* os) { *os << v.name; }

class TiffcpVariants : public ::testing::TestWithParam<TVariant> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        WriteBytes(dir_->File("doc.ps"), std::vector<uint8_t>(kDocument, kDocument + std::strlen(kDocument)));
        const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -r50 ";
        ok_ = test::Run(gs + "-sDEVICE=tiffg4 -sOutputFile=" + dir_->File("bw.tif") + " " + dir_->File("doc.ps")) &&
              test::Run(gs + "-sDEVICE=tiffgray -sOutputFile=" + dir_->File("gray.tif") + " " + dir_->File("doc.ps")) &&
              test::Run(gs + "-sDEVICE=tiff24nc -sOutputFile=" + dir_->File("rgb.tif") + " " + dir_->File("doc.ps"));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
    static bool ok_;
};
TempDir* TiffcpVariants::dir_ = nullptr;
bool TiffcpVariants::ok_ = false;

TEST_P(TiffcpVariants, LoadsAsLibtiffDecodes) {
    ASSERT_TRUE(ok_);
    const TVariant& v = GetParam();
    const std::string src = dir_->File(std::string(v.source) + ".tif");
    const std::string out = dir_->File(std::string(v.name) + ".tif");
    // A multipage variant copies the source twice.
    const std::string inputs = std::strstr(v.options, "multi") ? src + " " + dir_->File("rgb.tif") + " " + src : src;
    const std::string opts = std::strstr(v.options, "multi") ? "-c lzw" : v.options;
    ASSERT_TRUE(test::Run("tiffcp " + opts + " " + inputs + " " + out + " 2>/dev/null"));
    const int pages = LibtiffPageCount(out);
    ASSERT_GE(pages, 1);
    for (int page = 0; page < pages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        TLibtiffPage ref;
        ASSERT_TRUE(LibtiffRead(out, page, ref));
        TLoaded ours = LoadTIFFFile(out, page);
        EXPECT_FALSE(ours.aborted);
        EXPECT_EQ(ours.pages, pages);
        EXPECT_EQ(CompareRGBA(ref, ours.bmp), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tiffcp, TiffcpVariants,
    ::testing::Values(TVariant{"bw_none", "bw", "-c none"}, TVariant{"bw_g3", "bw", "-c g3"},
                      TVariant{"bw_g3_2d", "bw", "-c g3:2d"}, TVariant{"bw_g3_2d_fill", "bw", "-c g3:2d:fill"},
                      TVariant{"bw_g4", "bw", "-c g4"}, TVariant{"bw_lzw", "bw", "-c lzw"},
                      TVariant{"bw_packbits", "bw", "-c packbits"}, TVariant{"bw_zip", "bw", "-c zip"},
                      TVariant{"bw_none_lsb", "bw", "-c none -f lsb2msb"}, TVariant{"bw_g3_lsb", "bw", "-c g3 -f lsb2msb"},
                      TVariant{"bw_g4_lsb", "bw", "-c g4 -f lsb2msb"}, TVariant{"bw_lzw_lsb", "bw", "-c lzw -f lsb2msb"},
                      TVariant{"bw_packbits_lsb", "bw", "-c packbits -f lsb2msb"},
                      TVariant{"bw_g4_big", "bw", "-c g4 -B"}, TVariant{"bw_tiled", "bw", "-c none -t -w 64 -l 64"},
                      TVariant{"bw_g4_rows", "bw", "-c g4 -r 7"},
                      TVariant{"gray_none", "gray", "-c none"}, TVariant{"gray_lzw2", "gray", "-c lzw:2"},
                      TVariant{"gray_zip2", "gray", "-c zip:2"}, TVariant{"gray_jpeg", "gray", "-c jpeg -r 16"},
                      TVariant{"gray_big", "gray", "-c lzw -B"}, TVariant{"gray_tiled", "gray", "-c zip -t -w 32 -l 48"},
                      TVariant{"rgb_none", "rgb", "-c none"}, TVariant{"rgb_lzw", "rgb", "-c lzw"},
                      TVariant{"rgb_lzw2", "rgb", "-c lzw:2"}, TVariant{"rgb_zip", "rgb", "-c zip"},
                      TVariant{"rgb_zip2", "rgb", "-c zip:2"}, TVariant{"rgb_packbits", "rgb", "-c packbits"},
                      TVariant{"rgb_jpeg", "rgb", "-c jpeg -r 16"}, TVariant{"rgb_jpeg_rgb", "rgb", "-c jpeg:r -r 32"},
                      TVariant{"rgb_big", "rgb", "-c lzw:2 -B"}, TVariant{"rgb_planar", "rgb", "-c none -p separate"},
                      TVariant{"rgb_planar_lzw", "rgb", "-c lzw:2 -p separate"},
                      TVariant{"rgb_tiled", "rgb", "-c lzw -t -w 48 -l 32"},
                      TVariant{"rgb_tiled_jpeg", "rgb", "-c jpeg -t -w 64 -l 64"},
                      TVariant{"rgb_strips", "rgb", "-c packbits -r 5"}, TVariant{"multipage", "bw", "multi"}),
    [](const ::testing::TestParamInfo<TVariant>& i) { return std::string(i.param.name); });

} // namespace
} // namespace vellumor::test
