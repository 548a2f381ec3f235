// Pages written by Ghostscript's TIFF devices load exactly as libtiff decodes them.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/tiff/tiff_oracle.h"
#include "codecs/tiff/tiff_test_util.h"
#include "codecs/image_oracle.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// Two pages: text, thin lines, filled shapes in several colours and a gray ramp, so that every device
// has runs of all lengths, colours and grays to code.
const char* kDocument = R"(%!PS
/Helvetica findfont 28 scalefont setfont
/page {
  /n exch def
  0 0 0 setrgbcolor 40 720 moveto (Vellumor test page ) show n 3 string cvs show
  0.2 setlinewidth 0 4 200 { dup 40 add 600 moveto 300 0 rlineto stroke pop } for
  1 0 0 setrgbcolor 60 360 150 150 rectfill
  0 0.6 0.2 setrgbcolor 260 360 moveto 100 0 rlineto -50 140 rlineto closepath fill
  0.1 0.2 0.9 setrgbcolor 480 440 70 0 360 arc fill
  0 1 63 { dup 64 div setgray 40 exch 8 mul add 100 8 200 rectfill } for
  0.5 0.5 0 0 setcmykcolor 300 80 200 100 rectfill
  showpage
} def
1 page 2 page
)";

// The PostScript document is written once for the suite and shared by all devices. Each device
// writes to a file of its own name in the same directory, so the outputs do not collide.
class GhostscriptTIFF : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        WriteBytes(dir_->File("doc.ps"), std::vector<uint8_t>(kDocument, kDocument + std::strlen(kDocument)));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
// A static data member that is not inline needs this definition outside the class.
TempDir* GhostscriptTIFF::dir_ = nullptr;

TEST_P(GhostscriptTIFF, EveryPageMatchesLibtiff) {
    const std::string device = GetParam();
    const std::string out = dir_->File(device + ".tif");
    // A strip limit of 8192 bytes splits these pages into several strips, so the joins between
    // strips are tested too. A failing gs command fails the test and does not skip it.
    ASSERT_TRUE(test::Run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=" + device + " -r60 -dMaxStripSize=8192 -sOutputFile=" +
                    out + " " + dir_->File("doc.ps") + " >/dev/null 2>&1"));
    ASSERT_EQ(LibtiffPageCount(out), 2);
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        TLoaded ours = LoadTIFFFile(out, page);
        ASSERT_FALSE(ours.aborted);
        // The reader reports the total for the document whichever page it was asked to load.
        EXPECT_EQ(ours.pages, 2);
        TLibtiffPage ref;
        ASSERT_TRUE(LibtiffRead(out, page, ref));
        if (device == "tiff12nc") {
            // libtiff has no RGBA path for 4-bit samples: its decoded samples, each times 17.
            ASSERT_EQ(ours.bmp.PixelFormat(), ie24RGB);
            ASSERT_FALSE(ref.raw.empty());
            for (int y = 0; y < ref.height; ++y) {
                const uint8_t* row = ref.raw.data() + ref.scanline * static_cast<size_t>(y);
                const uint8_t* p = ours.bmp.GetScanLine(y);
                for (int x = 0; x < ref.width; ++x) {
                    for (int c = 0; c < 3; ++c) {
                        // Samples are packed two to a byte, high half first. For x = 1 and c = 0
                        // the index is 3, which is the low half of byte 1.
                        const size_t nib = static_cast<size_t>(x) * 3 + static_cast<size_t>(c);
                        // A factor of 17 spreads 0 to 15 evenly over 0 to 255, as 15 * 17 = 255.
                        const int v = ((row[nib / 2] >> (nib % 2 ? 0 : 4)) & 15) * 17;
                        // The bitmap stores blue first, so red, sample 0, is found at byte 2 of
                        // the pixel.
                        ASSERT_EQ(p[3 * x + 2 - c], v) << "pixel " << x << "," << y << " sample " << c;
                    }
                }
            }
            continue;
        }
        EXPECT_EQ(CompareRGBA(ref, ours.bmp), "");
        // The RGBA comparison would also pass for a page widened to more bits, so the one-bit
        // format is checked separately.
        if (ref.bits == 1) {
            EXPECT_EQ(ours.bmp.PixelFormat(), ie1g);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, GhostscriptTIFF,
                         ::testing::Values("tiffg3", "tiffg4", "tifflzw", "tiffpack", "tiffgray", "tiff12nc", "tiff24nc",
                                           "tiff32nc"));

} // namespace
} // namespace vellumor::test
