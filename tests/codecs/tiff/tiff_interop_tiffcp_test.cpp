// Files that libtiff's own tools write load exactly as libtiff decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tiffio.h>

#include "codecs/image_oracle.h"
#include "codecs/tiff/tiff_oracle.h"
#include "codecs/tiff/tiff_test_util.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// Renders one small PostScript page with Ghostscript as a bilevel, a gray and an RGB TIFF, lets
// tiffcp rewrite these in many codings and layouts, and compares what our loader gives for each
// page with what libtiff decodes. The three sources are made once for the suite and shared through
// a static directory. The second half builds a 16-bit RGB image from a formula through libtiff
// itself, may pass it through tiffcp, and checks the loaded samples one by one, at 16 bits and
// then as the 24-bit page.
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

// The name is both the test's name and the output file's name, so it must be unique and hold
// nothing but letters, digits and underscores.
struct TVariant {
    const char* name;
    const char* source; // bw, gray or rgb
    // Handed to tiffcp as they stand, except that a text containing "multi" is no option but asks
    // for the multipage file.
    const char* options;
};
void PrintTo(const TVariant& v, std::ostream* os) { *os << v.name; }

class TiffcpVariants : public ::testing::TestWithParam<TVariant> {
protected:
    // GoogleTest runs this once before the suite's first test, so Ghostscript starts three times
    // and not three times per variant.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        WriteBytes(dir_->File("doc.ps"), std::vector<uint8_t>(kDocument, kDocument + std::strlen(kDocument)));
        // At 50 dpi a point is 50/72 of a pixel: the 120-point square comes out about 83 pixels
        // wide, which keeps the pages small.
        const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -r50 ";
        // The first failing run stops the others. The outcome is kept in ok_ for each test to
        // assert, so a missing source fails there and not in tiffcp.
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
    // For "multi" the inputs are bw, rgb, bw, so the output has three pages of two kinds, and the
    // marker is replaced by a real option.
    const std::string opts = std::strstr(v.options, "multi") ? "-c lzw" : v.options;
    ASSERT_TRUE(test::Run("tiffcp " + opts + " " + inputs + " " + out + " 2>/dev/null"));
    const int pages = LibtiffPageCount(out);
    // With a count of 0 the loop below would compare nothing and the test would pass.
    ASSERT_GE(pages, 1);
    for (int page = 0; page < pages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        TLibtiffPage ref;
        ASSERT_TRUE(LibtiffRead(out, page, ref));
        TLoaded ours = LoadTIFFFile(out, page);
        EXPECT_FALSE(ours.aborted);
        // The count must be that of the whole file, whichever page was asked for.
        EXPECT_EQ(ours.pages, pages);
        EXPECT_EQ(CompareRGBA(ref, ours.bmp), "");
    }
}

// Options of tiffcp: -c is the coding, where :2 adds the horizontal predictor; -r gives the rows
// per strip; -t, -w and -l ask for tiles and their size; -p separate stores one plane per sample;
// -B writes big-endian and -f lsb2msb reverses the bit order within bytes. The lambda makes the
// variant's name the last part of the test's name.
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
                      TVariant{"rgb_tiled_planar", "rgb", "-c none -t -w 48 -l 32 -p separate"},
                      TVariant{"rgb_tiled_planar_big", "rgb", "-c none -t -w 32 -l 64 -p separate -B"},
                      TVariant{"rgb_tiled_planar_lzw2_big", "rgb", "-c lzw:2 -t -w 64 -l 48 -p separate -B"},
                      TVariant{"rgb_tiled_planar_zip", "rgb", "-c zip -t -w 32 -l 32 -p separate"},
                      TVariant{"rgb_tiled_planar_packbits", "rgb", "-c packbits -t -p separate"},
                      TVariant{"rgb_strips", "rgb", "-c packbits -r 5"}, TVariant{"multipage", "bw", "multi"}),
    [](const ::testing::TestParamInfo<TVariant>& i) { return std::string(i.param.name); });

// Sixteen-bit RGB written by libtiff (strips or tiles, chunky or one plane per sample, samples whose
// high and low bytes both vary), then compressed or byte-swapped by tiffcp: every layout loads to
// exactly the samples libtiff decodes from it (and, where tiffcp only changed the coding, to the samples
// written).
constexpr int kW16 = 75, kH16 = 41; // no multiple of the tile sizes below: edge tiles are partly outside

// Steps of 6139 (877 * 7) along a row move both bytes: at y = 0 and c = 0, x = 1 gives 0x17FB and
// x = 2 gives 0x2FF6. For the sizes used here the product stays far below the int limit, and the
// remainder fits 16 bits.
uint16_t Sample16(int x, int y, int c) { return static_cast<uint16_t>((x * 877 + y * 3181 + c * 20011) * 7 % 65536); }

// A tileWidth of 0 selects one strip per plane and leaves tileLength unused. Returns false when
// the file can't be opened or a write fails.
bool WriteRGB16(const std::string& path, bool separate, int tileWidth, int tileLength) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW16);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH16);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // Planes times samples per pixel is 3 either way, and p + c below is the sample's colour:
    // chunky has p = 0 and c = 0..2, separate has p = 0..2 and c = 0.
    const int planes = separate ? 3 : 1, perPixel = separate ? 1 : 3;
    bool ok = true;
    if (tileWidth > 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileWidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tileLength);
        std::vector<uint16_t> tile(static_cast<size_t>(tileWidth * tileLength * perPixel));
        for (int p = 0; p < planes && ok; ++p)
            for (int y0 = 0; y0 < kH16 && ok; y0 += tileLength)
                for (int x0 = 0; x0 < kW16 && ok; x0 += tileWidth) {
                    // The tile is filled to its full size, past the image's edge too: with
                    // 32-pixel tiles the last column covers x = 64..95, though the image ends at
                    // 74.
                    for (int y = 0; y < tileLength; ++y)
                        for (int x = 0; x < tileWidth; ++x)
                            for (int c = 0; c < perPixel; ++c)
                                tile[static_cast<size_t>((y * tileWidth + x) * perPixel + c)] = Sample16(x0 + x, y0 + y, p + c);
                    ok = TIFFWriteTile(tif, tile.data(), static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), 0,
                                       static_cast<uint16_t>(p)) >= 0;
                }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kH16);
        std::vector<uint16_t> row(kW16 * 3);
        for (int p = 0; p < planes && ok; ++p)
            for (int y = 0; y < kH16 && ok; ++y) {
                for (int x = 0; x < kW16; ++x)
                    for (int c = 0; c < perPixel; ++c) row[static_cast<size_t>(x * perPixel + c)] = Sample16(x, y, p + c);
                ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(p)) >= 0;
            }
    }
    TIFFClose(tif);
    return ok;
}

// The samples of a 16-bit RGB page as libtiff decodes them, chunky, whatever the page's layout.
std::vector<uint16_t> LibtiffSamples16(const std::string& path) {
    // An empty result means failure; the caller's check of the size catches it.
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return {};
    uint32_t w = 0, h = 0, tw = 0, tl = 0;
    uint16_t planar = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const bool tiled = TIFFIsTiled(tif);
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
    } else {
        // A strip file is walked as if its tiles were one row high and as wide as the image, so
        // the loops below serve both layouts.
        tw = w;
        tl = 1;
    }
    const int planes = planar == 2 ? 3 : 1, perPixel = planar == 2 ? 1 : 3;
    std::vector<uint16_t> out(static_cast<size_t>(w) * h * 3), buf(static_cast<size_t>(tw) * tl * perPixel);
    bool ok = true;
    for (int p = 0; p < planes && ok; ++p)
        for (uint32_t y0 = 0; y0 < h && ok; y0 += tl)
            for (uint32_t x0 = 0; x0 < w && ok; x0 += tw) {
                // libtiff returns samples in the machine's byte order, so a big-endian file gives
                // the same numbers.
                ok = tiled ? TIFFReadTile(tif, buf.data(), x0, y0, 0, static_cast<uint16_t>(p)) >= 0
                           : TIFFReadScanline(tif, buf.data(), y0, static_cast<uint16_t>(p)) >= 0;
                // Clips edge tiles: for x0 = 64 and a width of 32 the columns stop at 75, so 11 of
                // 32 are copied, while the tile's rows still step by tw. What is copied after a
                // failed read is thrown away below.
                for (uint32_t y = y0; y < std::min(h, y0 + tl); ++y)
                    for (uint32_t x = x0; x < std::min(w, x0 + tw); ++x)
                        for (int c = 0; c < perPixel; ++c)
                            out[(static_cast<size_t>(y) * w + x) * 3 + static_cast<size_t>(p + c)] =
                                buf[((y - y0) * tw + (x - x0)) * static_cast<size_t>(perPixel) + static_cast<size_t>(c)];
            }
    TIFFClose(tif);
    if (!ok) out.clear();
    return out;
}

struct T16BitVariant {
    const char* name;
    bool separate;
    int tileWidth, tileLength; // 0: one strip
    const char* options;       // of tiffcp; empty: the file as libtiff wrote it
};
void PrintTo(const T16BitVariant& v, std::ostream* os) { *os << v.name; }

class Tiffcp16Bit : public ::testing::TestWithParam<T16BitVariant> {};

TEST_P(Tiffcp16Bit, LoadsTheSamplesLibtiffDecodes) {
    const T16BitVariant& v = GetParam();
    TempDir dir;
    const std::string src = dir.File("rgb16.tif");
    ASSERT_TRUE(WriteRGB16(src, v.separate, v.tileWidth, v.tileLength));
    std::string file = src;
    if (*v.options) {
        file = dir.File("out.tif");
        ASSERT_TRUE(test::Run(std::string("tiffcp ") + v.options + " " + src + " " + file));
    }
    TLibtiffPage ref;
    ASSERT_TRUE(LibtiffRead(file, 0, ref));
    // tiffcp without -p keeps the source's layout; if depth or layout changed, the variant would
    // no longer test what its name says.
    ASSERT_EQ(ref.bits, 16);
    ASSERT_EQ(ref.planar, v.separate ? 2 : 1);
    const std::vector<uint16_t> samples = LibtiffSamples16(file);
    ASSERT_EQ(samples.size(), size_t{kW16} * kH16 * 3);
    // Ties the reference to the formula, so that the comparison below rests on known numbers and
    // not just on two decoders agreeing.
    if (!*v.options) {
        // What libtiff wrote, libtiff reads back.
        for (int y = 0; y < kH16; ++y)
            for (int x = 0; x < kW16; ++x)
                for (int c = 0; c < 3; ++c) ASSERT_EQ(samples[static_cast<size_t>((y * kW16 + x) * 3 + c)], Sample16(x, y, c));
    }
    TLoaded ours = LoadTIFFFile(file, 0, true);
    ASSERT_FALSE(ours.aborted);
    ASSERT_EQ(ours.bmp.PixelFormat(), ie48RGB);
    ASSERT_EQ(ours.bmp.Width(), kW16);
    ASSERT_EQ(ours.bmp.Height(), kH16);
    for (int y = 0; y < kH16; ++y) {
        const auto* p = reinterpret_cast<const uint16_t*>(ours.bmp.GetScanLine(y));
        for (int x = 0; x < kW16; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(p[x * 3 + c], samples[static_cast<size_t>((y * kW16 + x) * 3 + c)])
                    << "pixel (" << x << "," << y << ") sample " << c;
    }
    // The default 24-bit page: the high byte of each sample.
    TLoaded rgb = LoadTIFFFile(file, 0, false);
    ASSERT_FALSE(rgb.aborted);
    for (int y = 0; y < kH16; ++y)
        for (int x = 0; x < kW16; ++x) {
            // The low byte is cut off, not rounded: 0x17FB must give 0x17, where scaling to the
            // nearest would give 0x18.
            const uint16_t* s = samples.data() + (y * kW16 + x) * 3;
            ASSERT_EQ(rgb.bmp.GetPixelRGB(x, y), TRGB::FromRGB(static_cast<uint8_t>(s[0] >> 8), static_cast<uint8_t>(s[1] >> 8),
                                                               static_cast<uint8_t>(s[2] >> 8)));
        }
}

// The 75 by 41 image takes 3 by 3 tiles of 32 by 16, so planar_tiles holds 27 of them over its
// three planes.
INSTANTIATE_TEST_SUITE_P(
    Libtiff, Tiffcp16Bit,
    ::testing::Values(T16BitVariant{"strips", false, 0, 0, ""}, T16BitVariant{"strips_big", false, 0, 0, "-c none -B"},
                      T16BitVariant{"tiles", false, 32, 16, ""},
                      T16BitVariant{"planar_strips", true, 0, 0, ""},
                      T16BitVariant{"planar_strips_zip2_big", true, 0, 0, "-c zip:2 -B"},
                      T16BitVariant{"planar_tiles", true, 32, 16, ""},
                      T16BitVariant{"planar_tiles_big", true, 16, 32, "-c none -B"},
                      T16BitVariant{"planar_tiles_lzw2", true, 32, 32, "-c lzw:2"},
                      T16BitVariant{"planar_tiles_zip_big", true, 48, 16, "-c zip -B"},
                      T16BitVariant{"planar_tiles_packbits", true, 16, 16, "-c packbits"}),
    [](const ::testing::TestParamInfo<T16BitVariant>& i) { return std::string(i.param.name); });

} // namespace
} // namespace vellumor::test
