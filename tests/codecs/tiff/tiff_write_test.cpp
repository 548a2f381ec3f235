// Every combination the writer produces reads back with libtiff without a message and with the pixels
// that were written, and reads back identical through our own reader.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "codecs/image_oracle.h"
#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_oracle.h"
#include "codecs/tiff/tiff_test_util.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// Kinds of source page for the two tables. The name fixes the pixel content, not the file layout:
// a row may ask for a layout that differs from the page's own format, as bw_as_rgb does with a
// 1-bit page.
enum class Src { Bilevel, Rgb, Smooth, Gray, Gray16Levels, FewColors, FourColors, Clusters, Cmyk, Rgb48, Gray8, Gray16 };

// The generator starts from a constant seed, so a kind and size give the same page on each call,
// and a failing row fails the same way again. The kinds built from NoisyPicture or SmoothPicture
// return at once; the others fill b and share the return at the end.
TIEBitmap MakePage(Src s, int w, int h) {
    std::mt19937 rng(7);
    TIEBitmap b;
    switch (s) {
    case Src::Bilevel:
        b.Allocate(w, h, ie1g);
        // Every fifth byte of a row is random, and its place moves one byte left each nine rows:
        // bytes 0, 5, 10 on rows 0 to 8, bytes 4, 9, 14 on rows 9 to 17. The other bytes are 0x0F
        // on rows divisible by 13 and 0xFF elsewhere.
        for (int y = 0; y < h; ++y)
            for (size_t i = 0; i < b.RowLen(); ++i)
                // Long white runs, short black strokes, a few random bytes.
                b.GetScanLine(y)[i] = (y / 9 + i) % 5 == 0 ? static_cast<uint8_t>(rng()) : (y % 13 == 0 ? 0x0F : 0xFF);
        break;
    case Src::Rgb: return NoisyPicture(w, h, ie24RGB, 3);
    case Src::Smooth: return SmoothPicture(w, h, ie24RGB);
    case Src::Gray:
    case Src::Gray16Levels:
    case Src::FewColors:
    case Src::FourColors:
        b.Allocate(w, h, ie24RGB);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = b.GetScanLine(y) + 3 * x;
                const unsigned v = rng();
                // Equal channels make the page gray although its format is 24-bit colour. The
                // tables expect the writer to notice this and store gray samples, not a palette.
                if (s == Src::Gray) p[0] = p[1] = p[2] = static_cast<uint8_t>(v);
                else if (s == Src::Gray16Levels) p[0] = p[1] = p[2] = static_cast<uint8_t>((v % 16) * 17);
                else {
                    // Thirteen colours fit a 4-bit palette and four fit a 2-bit one, so those
                    // palettes lose nothing. Each k gives its own colour because k x 19 stays
                    // below 256 (at most 12 x 19 = 228).
                    const unsigned k = v % (s == Src::FewColors ? 13 : 4);
                    p[0] = static_cast<uint8_t>(k * 19);
                    p[1] = static_cast<uint8_t>(255 - k * 7);
                    p[2] = static_cast<uint8_t>(k * 40 % 256);
                }
            }
        break;
    case Src::Clusters: {
        // Sixteen colours, each pixel a few levels off its colour: a 4-bit palette holds it closely.
        std::array<std::array<int, 3>, 16> base{};
        for (auto& c : base)
            for (int& v : c) v = 20 + static_cast<int>(rng() % 216);
        b.Allocate(w, h, ie24RGB);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Tiles of 21 x 13 pixels, each diagonal of tiles sharing one base colour. At a
                // width of 333, x / 21 runs from 0 to 15, so the first row of tiles already uses
                // all sixteen.
                const auto& c = base[static_cast<size_t>((x / 21 + y / 13) % 16)];
                for (int k = 0; k < 3; ++k)
                    b.GetScanLine(y)[3 * x + k] = static_cast<uint8_t>(c[static_cast<size_t>(k)] + static_cast<int>(rng() % 9) - 4);
            }
        break;
    }
    case Src::Cmyk: return NoisyPicture(w, h, ieCMYK, 5);
    case Src::Rgb48: return NoisyPicture(w, h, ie48RGB, 6);
    case Src::Gray8: return NoisyPicture(w, h, ie8g, 8);
    case Src::Gray16: return NoisyPicture(w, h, ie16g, 9);
    }
    return b;
}

// One row of the main table: what is asked of the writer, then what the file must contain. The two
// halves differ where the writer replaces a request, such as palette_16_becomes_8, which asks for
// 16 bits and expects 8.
struct TWriteCase {
    const char* name;
    Src src;
    int bits, samples;
    TIOTIFFCompression compression;
    TIOTIFFPhotometInterpret photometric;
    // What the file must say.
    int fileCompression, filePhotometric, fileBits, fileSamples;
    bool exact; // pixels identical to the source (lossless coding, nothing reduced)
};
// GoogleTest finds this overload by argument lookup and prints the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const TWriteCase& c, std::ostream* os) { *os << c.name; }

class WriterCombinations : public ::testing::TestWithParam<TWriteCase> {};

// Three versions of the page are compared: the source, libtiff's decoding and our reader's.
// Comparing with libtiff as well as the source catches an error that our writer and reader share
// and that would cancel out in a plain round trip.
TEST_P(WriterCombinations, LibtiffReadsWhatWasWritten) {
    const TWriteCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("out.tif");
    // An odd width and a height over one strip of some layouts.
    const TIEBitmap page = MakePage(c.src, 333, 97);
    TIOParamsVals params = TIFFWriteParams(c.bits, c.samples, c.compression, c.photometric);
    // The two resolutions differ so that swapped axes show up in the DPIX and DPIY checks below.
    params.SetDpiX(200);
    params.SetDpiY(100);
    // The params record is checked again after this call: the bit depth and sample count in it
    // must be those of the file, not those requested, where the two differ.
    ASSERT_TRUE(SaveTIFFFile(path, page, params));
    TLibtiffPage ref;
    ASSERT_TRUE(LibtiffRead(path, 0, ref));
    EXPECT_EQ(ref.messages, "");
    EXPECT_EQ(ref.compression, c.fileCompression);
    EXPECT_EQ(ref.photometric, c.filePhotometric);
    EXPECT_EQ(ref.bits, c.fileBits);
    EXPECT_EQ(ref.samples, c.fileSamples);
    // The record keeps what was written.
    EXPECT_EQ(params.BITSPERSAMPLE, c.fileBits);
    EXPECT_EQ(params.SAMPLESPERPIXEL, c.fileSamples);
    // Rows that are not exact get a tolerance check further down, except rgb48: it is marked
    // inexact because the RGBA comparison does not suit 16-bit colour, and its samples are
    // compared byte for byte instead.
    if (c.exact) {
        EXPECT_EQ(CompareRGBA(ref, page), "");
    }
    TLoaded ours = LoadTIFFFile(path);
    EXPECT_FALSE(ours.aborted);
    // Only three-sample 16-bit files take this branch. Gray 16-bit files go through the RGBA
    // comparison in the else branch.
    if (c.fileBits == 16 && c.fileSamples == 3) {
        // libtiff's RGBA rounds 16-bit samples while pages keep their high byte: compare the samples.
        TLoaded native = LoadTIFFFile(path, 0, true);
        // The last load argument is what asks for the native samples here; the memcmp below needs
        // a page in 48-bit format, so a different format has to stop the test first.
        ASSERT_EQ(native.bmp.PixelFormat(), ie48RGB);
        // Checked before the loop because the row pointers are computed from it: 97 rows of
        // ref.scanline bytes each must really be in the buffer.
        ASSERT_EQ(ref.raw.size(), ref.scanline * 97);
        for (int y = 0; y < 97; ++y) {
            ASSERT_EQ(std::memcmp(native.bmp.GetScanLine(y), ref.raw.data() + ref.scanline * y, ref.scanline), 0);
            // The source page is compared as well as the reloaded one, so this is the check that
            // rgb48 lost nothing.
            ASSERT_EQ(std::memcmp(page.GetScanLine(y), ref.raw.data() + ref.scanline * y, ref.scanline), 0);
        }
    } else {
        // This runs for lossy rows too. Both readers decode the same file, so they must agree with
        // each other even where neither matches the source page.
        EXPECT_EQ(CompareRGBA(ref, ours.bmp), "");
    }
    EXPECT_EQ(ours.params.DPIX, 200);
    EXPECT_EQ(ours.params.DPIY, 100);
    // Compression 7 is JPEG in TIFF. The mean difference is limited rather than the largest one,
    // since single pixels may move further.
    if (!c.exact && c.fileCompression == 7) {
        EXPECT_LT(MeanChannelDiff(ours.bmp, page), 6.0);
    }
    // Photometric 3 is a palette. Two rows get here: palette_clusters with the limit of 6 and
    // palette_reduced, whose noisy page has to be squeezed into 256 entries, with the limit of 12.
    if (!c.exact && c.filePhotometric == 3) {
        // A reduced palette stays close to the page; sixteen clusters get a colour each (a plain median
        // cut over coarse cells splits some and merges others: about 10 levels off on average).
        EXPECT_LT(MeanChannelDiff(ours.bmp, page), c.src == Src::Clusters ? 6.0 : 12.0);
    }
}

// The numbers after the photometric request are the TIFF tag values expected in the file. Several
// rows pin down a substitution: JPEG on bilevel or gray pages and G4 on colour pages become
// uncompressed (1), ZIP and DEFLATE both give 32946, and the fax codings give photometric 0
// although 1 was asked for. In the rows asking for one sample with ioTIFF_RGB, the page content
// decides between gray (1) and palette (3). A new row needs a unique name made of letters, digits
// and underscores, because the name becomes part of the test name.
INSTANTIATE_TEST_SUITE_P(
    Writer, WriterCombinations,
    ::testing::Values(
        TWriteCase{"bw_none", Src::Bilevel, 1, 1, ioTIFF_UNCOMPRESSED, ioTIFF_BLACKISZERO, 1, 1, 1, 1, true},
        TWriteCase{"bw_mh", Src::Bilevel, 1, 1, ioTIFF_CCITT1D, ioTIFF_BLACKISZERO, 2, 0, 1, 1, true},
        TWriteCase{"bw_g3", Src::Bilevel, 1, 1, ioTIFF_G3FAX1D, ioTIFF_BLACKISZERO, 3, 0, 1, 1, true},
        TWriteCase{"bw_g3_2d", Src::Bilevel, 1, 1, ioTIFF_G3FAX2D, ioTIFF_BLACKISZERO, 3, 0, 1, 1, true},
        TWriteCase{"bw_g4", Src::Bilevel, 1, 1, ioTIFF_G4FAX, ioTIFF_BLACKISZERO, 4, 0, 1, 1, true},
        TWriteCase{"bw_lzw", Src::Bilevel, 1, 1, ioTIFF_LZW, ioTIFF_BLACKISZERO, 5, 1, 1, 1, true},
        TWriteCase{"bw_packbits", Src::Bilevel, 1, 1, ioTIFF_PACKBITS, ioTIFF_BLACKISZERO, 32773, 1, 1, 1, true},
        TWriteCase{"bw_zip", Src::Bilevel, 1, 1, ioTIFF_ZIP, ioTIFF_BLACKISZERO, 32946, 1, 1, 1, true},
        TWriteCase{"bw_jpeg", Src::Bilevel, 1, 1, ioTIFF_JPEG, ioTIFF_BLACKISZERO, 1, 1, 1, 1, true},
        TWriteCase{"rgb_none", Src::Rgb, 8, 3, ioTIFF_UNCOMPRESSED, ioTIFF_RGB, 1, 2, 8, 3, true},
        TWriteCase{"rgb_lzw", Src::Rgb, 8, 3, ioTIFF_LZW, ioTIFF_RGB, 5, 2, 8, 3, true},
        TWriteCase{"rgb_packbits", Src::Rgb, 8, 3, ioTIFF_PACKBITS, ioTIFF_RGB, 32773, 2, 8, 3, true},
        TWriteCase{"rgb_zip", Src::Rgb, 8, 3, ioTIFF_ZIP, ioTIFF_RGB, 32946, 2, 8, 3, true},
        TWriteCase{"rgb_deflate", Src::Rgb, 8, 3, ioTIFF_DEFLATE, ioTIFF_RGB, 32946, 2, 8, 3, true},
        TWriteCase{"rgb_g4_falls_back", Src::Rgb, 8, 3, ioTIFF_G4FAX, ioTIFF_RGB, 1, 2, 8, 3, true},
        TWriteCase{"rgb_jpeg", Src::Smooth, 8, 3, ioTIFF_JPEG, ioTIFF_RGB, 7, 6, 8, 3, false},
        TWriteCase{"bw_as_rgb", Src::Bilevel, 8, 3, ioTIFF_LZW, ioTIFF_RGB, 5, 2, 8, 3, true},
        TWriteCase{"gray_8", Src::Gray, 8, 1, ioTIFF_LZW, ioTIFF_RGB, 5, 1, 8, 1, true},
        TWriteCase{"gray_jpeg_uncompressed", Src::Gray, 8, 1, ioTIFF_JPEG, ioTIFF_RGB, 1, 1, 8, 1, true},
        TWriteCase{"gray_4", Src::Gray16Levels, 4, 1, ioTIFF_PACKBITS, ioTIFF_RGB, 32773, 1, 4, 1, true},
        TWriteCase{"gray_16", Src::Gray, 16, 1, ioTIFF_ZIP, ioTIFF_RGB, 32946, 1, 16, 1, true},
        TWriteCase{"palette_8", Src::FewColors, 8, 1, ioTIFF_LZW, ioTIFF_RGB, 5, 3, 8, 1, true},
        TWriteCase{"palette_4", Src::FewColors, 4, 1, ioTIFF_UNCOMPRESSED, ioTIFF_RGB, 1, 3, 4, 1, true},
        TWriteCase{"palette_2", Src::FourColors, 2, 1, ioTIFF_ZIP, ioTIFF_RGB, 32946, 3, 2, 1, true},
        TWriteCase{"palette_16_becomes_8", Src::FewColors, 16, 1, ioTIFF_LZW, ioTIFF_RGB, 5, 3, 8, 1, true},
        TWriteCase{"palette_reduced", Src::Rgb, 8, 1, ioTIFF_LZW, ioTIFF_RGB, 5, 3, 8, 1, false},
        TWriteCase{"palette_clusters", Src::Clusters, 4, 1, ioTIFF_PACKBITS, ioTIFF_RGB, 32773, 3, 4, 1, false},
        TWriteCase{"cmyk_page", Src::Cmyk, 8, 4, ioTIFF_LZW, ioTIFF_CMYK, 5, 5, 8, 4, true},
        TWriteCase{"rgb_as_cmyk", Src::Rgb, 8, 4, ioTIFF_PACKBITS, ioTIFF_CMYK, 32773, 5, 8, 4, true},
        TWriteCase{"rgb48", Src::Rgb48, 16, 3, ioTIFF_ZIP, ioTIFF_RGB, 32946, 2, 16, 3, false},
        TWriteCase{"gray8_native", Src::Gray8, 8, 1, ioTIFF_LZW, ioTIFF_BLACKISZERO, 5, 1, 8, 1, true},
        TWriteCase{"gray16_native", Src::Gray16, 16, 1, ioTIFF_UNCOMPRESSED, ioTIFF_BLACKISZERO, 1, 1, 16, 1, true}),
    [](const ::testing::TestParamInfo<TWriteCase>& i) { return std::string(i.param.name); });

// Writer outputs outside the table above: fill order 2, alpha as a fourth sample, CIELab, the JPEG colour
// spaces and a document grown page by page. libtiff reads each without a message, with the layout
// written, and (lossless ones) with the pixels written.
struct TExtraCase {
    const char* name;
    Src src;
    // As in the main table, these are the request. With alpha set, samples stays 3 while the file
    // is expected to have 4.
    int bits, samples;
    TIOTIFFCompression compression;
    TIOTIFFPhotometInterpret photometric;
    // 2 stores the pixels of each byte from the lowest bit up, 1 from the highest bit down.
    int fillOrder;
    // Matters for the JPEG rows; the other rows carry ioJPEG_YCbCr as a filler.
    TIOJPEGColorspace jpegSpace;
    bool alpha;
    int fileCompression, filePhotometric, fileSamples;
    // Not consulted when alpha is set, because that branch is tested first and compares every
    // sample itself.
    bool exact;
};
void PrintTo(const TExtraCase& c, std::ostream* os) { *os << c.name; }

class WriterExtras : public ::testing::TestWithParam<TExtraCase> {};

TEST_P(WriterExtras, LibtiffReadsThemWithoutAMessage) {
    const TExtraCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("out.tif");
    TIEBitmap page = MakePage(c.src, 333, 97);
    if (c.alpha) {
        TIEBitmap* a = page.AlphaChannel();
        // The mask is a ramp that grows by 3 per pixel and 1 per row and wraps at 256: x = 85, y =
        // 1 gives 256, stored as 0. A mask shifted by a pixel or a row would therefore not match.
        for (int y = 0; y < a->Height(); ++y)
            for (int x = 0; x < a->Width(); ++x) a->GetScanLine(y)[x] = static_cast<uint8_t>((x * 3 + y) % 256);
        // The mask now holds values below 255, so the page must no longer count as fully opaque.
        page.SetAlphaFullOpaque(false);
    }
    TIOParamsVals params = TIFFWriteParams(c.bits, c.samples, c.compression, c.photometric);
    // Fill order changes only how bits lie in the file. Both readers undo it, so the pixel checks
    // are the same as for order 1.
    params.TIFF_FILLORDER = c.fillOrder;
    params.TIFF_JPEGCOLORSPACE = c.jpegSpace;
    ASSERT_TRUE(SaveTIFFFile(path, page, params));
    TLibtiffPage ref;
    ASSERT_TRUE(LibtiffRead(path, 0, ref));
    EXPECT_EQ(ref.messages, "");
    EXPECT_EQ(ref.compression, c.fileCompression);
    EXPECT_EQ(ref.photometric, c.filePhotometric);
    EXPECT_EQ(ref.samples, c.fileSamples);
    TLoaded ours = LoadTIFFFile(path);
    EXPECT_FALSE(ours.aborted);
    if (c.alpha) {
        // libtiff's RGBA premultiplies unassociated alpha: its decoded samples are compared instead. The
        // fourth is the alpha written; ours comes back as the mask.
        ASSERT_EQ(ref.raw.size(), ref.scanline * 97);
        // The mask is dereferenced for each pixel below, so its absence has to end the test here.
        ASSERT_TRUE(ours.mask);
        for (int y = 0; y < 97; ++y)
            for (int x = 0; x < 333; ++x) {
                // Four 8-bit samples per pixel, in the order red, green, blue, alpha. Pixel x = 10
                // starts 40 bytes into its row.
                const uint8_t* s4 = ref.raw.data() + ref.scanline * static_cast<size_t>(y) + 4 * static_cast<size_t>(x);
                const TRGB want = page.GetPixelRGB(x, y);
                ASSERT_EQ(TRGB::FromRGB(s4[0], s4[1], s4[2]), want) << x << "," << y;
                ASSERT_EQ(ours.bmp.GetPixelRGB(x, y), want) << x << "," << y;
                const uint8_t alpha = page.AlphaChannel()->GetScanLine(y)[x];
                ASSERT_EQ(s4[3], alpha) << x << "," << y;
                ASSERT_EQ(ours.mask->GetPixel(x, y), alpha) << x << "," << y;
            }
    } else if (c.exact) {
        EXPECT_EQ(CompareRGBA(ref, page), "");
        EXPECT_EQ(CompareRGBA(ref, ours.bmp), "");
    } else {
        // Lossy: close to the page (in gray when the JPEG data is gray).
        TIEBitmap want;
        // The page is first brought to the file's own colour model. Without this, jpeg_gray_space
        // would be charged for the colour it drops on purpose and not just for the coding loss.
        ASSERT_TRUE(want.CopyAndConvertFormat(page, c.fileSamples == 1 ? ie8g : ie24RGB));
        EXPECT_LT(MeanChannelDiff(ours.bmp, want), 6.0);
    }
}

// The cielab_zip row is inexact although ZIP is lossless, because the conversion to 8-bit Lab and
// back rounds. The JPEG rows show that the colour space chosen for the JPEG data sets the
// photometric tag: RGB gives 2, gray 1 with a single sample, CMYK 5.
INSTANTIATE_TEST_SUITE_P(
    Writer, WriterExtras,
    ::testing::Values(
        TExtraCase{"bw_none_fill2", Src::Bilevel, 1, 1, ioTIFF_UNCOMPRESSED, ioTIFF_BLACKISZERO, 2, ioJPEG_YCbCr, false, 1, 1, 1, true},
        TExtraCase{"bw_mh_fill2", Src::Bilevel, 1, 1, ioTIFF_CCITT1D, ioTIFF_BLACKISZERO, 2, ioJPEG_YCbCr, false, 2, 0, 1, true},
        TExtraCase{"bw_g3_fill2", Src::Bilevel, 1, 1, ioTIFF_G3FAX1D, ioTIFF_BLACKISZERO, 2, ioJPEG_YCbCr, false, 3, 0, 1, true},
        TExtraCase{"bw_g3_2d_fill2", Src::Bilevel, 1, 1, ioTIFF_G3FAX2D, ioTIFF_BLACKISZERO, 2, ioJPEG_YCbCr, false, 3, 0, 1, true},
        TExtraCase{"bw_g4_fill2", Src::Bilevel, 1, 1, ioTIFF_G4FAX, ioTIFF_BLACKISZERO, 2, ioJPEG_YCbCr, false, 4, 0, 1, true},
        TExtraCase{"bw_packbits_fill2", Src::Bilevel, 1, 1, ioTIFF_PACKBITS, ioTIFF_BLACKISZERO, 2, ioJPEG_YCbCr, false, 32773, 1, 1, true},
        TExtraCase{"rgba_lzw", Src::Rgb, 8, 3, ioTIFF_LZW, ioTIFF_RGB, 1, ioJPEG_YCbCr, true, 5, 2, 4, true},
        TExtraCase{"rgba_none", Src::Rgb, 8, 3, ioTIFF_UNCOMPRESSED, ioTIFF_RGB, 1, ioJPEG_YCbCr, true, 1, 2, 4, true},
        TExtraCase{"cielab_zip", Src::Smooth, 8, 3, ioTIFF_ZIP, ioTIFF_CIELAB, 1, ioJPEG_YCbCr, false, 32946, 8, 3, false},
        TExtraCase{"jpeg_rgb_space", Src::Smooth, 8, 3, ioTIFF_JPEG, ioTIFF_RGB, 1, ioJPEG_RGB, false, 7, 2, 3, false},
        TExtraCase{"jpeg_gray_space", Src::Smooth, 8, 3, ioTIFF_JPEG, ioTIFF_RGB, 1, ioJPEG_GRAYLEV, false, 7, 1, 1, false},
        TExtraCase{"jpeg_cmyk_space", Src::Smooth, 8, 4, ioTIFF_JPEG, ioTIFF_CMYK, 1, ioJPEG_CMYK, false, 7, 5, 4, false}),
    [](const ::testing::TestParamInfo<TExtraCase>& i) { return std::string(i.param.name); });

// Builds one file in four separate openings, each adding a page with another layout and
// compression, then reads all pages back. Adding a page must leave the earlier ones readable,
// which is why checking starts only after the last write.
TEST(WriterDocument, PagesAppendedOneByOneReadInLibtiff) {
    TempDir dir;
    const std::string path = dir.File("doc.tif");
    // The four arrays run in parallel: entry i of each describes page i.
    const Src kinds[] = {Src::Bilevel, Src::Rgb, Src::FewColors, Src::Gray8};
    const TIOTIFFCompression comps[] = {ioTIFF_G4FAX, ioTIFF_LZW, ioTIFF_PACKBITS, ioTIFF_ZIP};
    const int bits[] = {1, 8, 8, 8}, samples[] = {1, 3, 1, 1};
    std::vector<TIEBitmap> pages;
    for (int i = 0; i < 4; ++i) {
        // Each page has its own size (100 x 50, 101 x 51 and so on), so pages returned in the
        // wrong order are noticed.
        pages.push_back(MakePage(kinds[i], 100 + i, 50 + i));
        TIOParamsVals params = TIFFWriteParams(bits[i], samples[i], comps[i], ioTIFF_RGB);
        params.TIFF_IMAGEINDEX = i;
        bool aborted = false;
        TProgressRec rec;
        rec.Aborting = &aborted;
        // The first pass creates the file and later ones reopen it for reading and writing, since
        // the new page has to be linked to those already there. The stream ends with each pass,
        // before the next opening.
        TFileStream fs(path, i == 0 ? TFileMode::fmCreate : TFileMode::fmOpenReadWrite);
        // The result is the number of pages the document has after the write, so the pass with
        // index 2 must return 3.
        EXPECT_EQ(TIFFWriteStream(fs, i > 0, &pages.back(), params, rec), i + 1);
        ASSERT_FALSE(aborted) << i;
    }
    ASSERT_EQ(LibtiffPageCount(path), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        TLibtiffPage ref;
        ASSERT_TRUE(LibtiffRead(path, i, ref));
        EXPECT_EQ(ref.messages, "");
        EXPECT_EQ(ref.width, 100 + i);
        EXPECT_EQ(CompareRGBA(ref, pages[static_cast<size_t>(i)]), "");
        TLoaded ours = LoadTIFFFile(path, i);
        // This is the count for the whole document, whichever page was loaded.
        EXPECT_EQ(ours.pages, 4);
        EXPECT_EQ(CompareRGBA(ref, ours.bmp), "");
    }
}

} // namespace
} // namespace vellumor::test
