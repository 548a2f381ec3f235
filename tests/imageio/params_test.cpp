/*
 * Checks the parameter record TIOParamsVals, both through its fields and through text keys passed
 * to SetProperty and GetProperty. The tests build a fresh record, change it by field, setter or
 * key, and read it back by another route, so that a value shared by several names is seen to reach
 * each name tested. Unusable text leads to a fallback, unknown keys to a fixed "INVALID PROPERTY"
 * reading, and read-only keys drop the write. Later tests cover copying between records and
 * partial reset. One test changes the process-wide locale and relies on a scope guard to put it
 * back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>
#include <string>

#include "imageio/imageio.h"
#include "imagecore/params.h"
#include "support/tempdir.h"

using namespace vellumor;

namespace {

// Pins the starting values field by field, so changing a default in the record means changing this
// list too. Other tests lean on these values, for example quality 80, the G4FAX setting for PDF
// and PS, and gamma 2.2.
TEST(ParamsDefaults, RecordWithoutOwnerStartsWithTheDocumentedValues) {
    TIOParamsVals p;
    // Without an owner, size and resolution stay 0 (the multi-image loaders replace them later).
    EXPECT_EQ(p.DPIX, 0);
    EXPECT_EQ(p.DPIY, 0);
    EXPECT_EQ(p.WIDTH, 0);
    EXPECT_EQ(p.BITSPERSAMPLE, 8);
    EXPECT_EQ(p.SAMPLESPERPIXEL, 3);
    EXPECT_EQ(p.TIFF_SUBINDEX, -1);
    EXPECT_EQ(p.TIFF_GETTILE, -1);
    EXPECT_EQ(p.TIFF_PAGENUMBER, -1);
    EXPECT_EQ(p.TIFF_PAGECOUNT, -1);
    EXPECT_EQ(p.TIFF_PHOTOMETINTEPRET, ioTIFF_RGB);
    EXPECT_EQ(p.TIFF_JPEGCOLORSPACE, ioJPEG_YCbCr);
    EXPECT_EQ(p.TIFF_BYTEORDER, ioLittleEndian);
    EXPECT_EQ(p.GIF_VERSION, "GIF89a");
    EXPECT_EQ(p.GIF_ACTION, ioGIF_DrawBackground);
    EXPECT_EQ(p.PCX_VERSION, 5);
    EXPECT_EQ(p.PCX_COMPRESSION, ioPCX_RLE);
    EXPECT_EQ(p.PDF_PAPERWIDTH, 595);
    EXPECT_EQ(p.PDF_PAPERHEIGHT, 842);
    EXPECT_EQ(p.PDF_COMPRESSION, ioPDF_G4FAX);
    EXPECT_EQ(p.PS_COMPRESSION, ioPS_G4FAX);
    EXPECT_EQ(p.PS_TITLE, "No Title");
    EXPECT_EQ(p.JPEG_QUALITY, 80);
    EXPECT_EQ(p.JPEG_CROMASUBSAMPLING, ioJPEG_HIGH);
    EXPECT_EQ(p.JPEG_SCALE, ioJPEG_FULLSIZE);
    EXPECT_EQ(p.BMP_VERSION, ioBMP_BM3);
    EXPECT_EQ(p.BMPRAW_ROWALIGN, 8);
    EXPECT_EQ(p.ICO_BACKGROUND, kWhite);
    EXPECT_EQ(p.PNG_COMPRESSION, 5);
    EXPECT_TRUE(p.PSD_REPLACELAYERS);
    EXPECT_TRUE(p.TGA_COMPRESSED);
    EXPECT_DOUBLE_EQ(p.TGA_GAMMA, 2.2);
    EXPECT_DOUBLE_EQ(p.HDP_IMAGEQUALITY, 0.9);
    EXPECT_DOUBLE_EQ(p.RAW_GAMMA, 0.6);
    EXPECT_TRUE(p.RAW_QUICKINTERPOLATE);
    // ASSERT rather than EXPECT, because the next two lines index element 0 and must not run on an
    // empty list.
    ASSERT_FALSE(p.ICO_SIZES.empty());
    EXPECT_EQ(p.ICO_SIZES[0].width, 64);
    EXPECT_EQ(p.ICO_SIZES[0].bits, 8);
    // The orientation setter runs before the EXIF group is cleared.
    EXPECT_EQ(p.TIFF_ORIENTATION, 1);
    EXPECT_EQ(p.EXIF_ORIENTATION, 0);
    EXPECT_DOUBLE_EQ(p.EXIF_XRESOLUTION, 0.0);
}

// With a component around it, the record takes its size from the bitmap, 7 by 5, and shows a
// resolution of 300, where the ownerless record above has 0 for all four fields.
TEST(ParamsDefaults, RecordOfTheSingleImageComponentFollowsItsBitmap) {
    TIEBitmap bmp(7, 5, ie24RGB);
    TImageIO io(&bmp);
    EXPECT_EQ(io.Params().WIDTH, 7);
    EXPECT_EQ(io.Params().HEIGHT, 5);
    EXPECT_EQ(io.Params().DPIX, 300);
    EXPECT_EQ(io.Params().DPIY, 300);
}

// One value is kept under several names. The test writes through one name and reads through
// others, so a setter that updates just its own field fails here.
TEST(ParamsSetters, IndexCountAndOrientationReachEveryAlias) {
    TIOParamsVals p;
    p.SetImageIndex(3);
    for (const char* key : {"IMAGEINDEX", "GIF_IMAGEINDEX", "TIFF_IMAGEINDEX", "DCX_IMAGEINDEX", "ICO_IMAGEINDEX",
                            "CUR_IMAGEINDEX"})
        EXPECT_EQ(p.GetProperty(key), "3") << key;
    // Writes through one alias, in lower case, and then reads two different fields, so the sharing
    // is seen to work from an alias as well as from the setter.
    p.SetProperty("gif_imageindex", "4");
    EXPECT_EQ(p.TIFF_IMAGEINDEX, 4);
    EXPECT_EQ(p.DCX_IMAGEINDEX, 4);
    // The counts are read as fields because the keys TIFF_IMAGECOUNT and GIF_IMAGECOUNT ignore
    // writes and AVI_FRAMECOUNT has no key. IMAGECOUNT is the text route that reaches them.
    p.SetProperty("IMAGECOUNT", "9");
    EXPECT_EQ(p.TIFF_IMAGECOUNT, 9);
    EXPECT_EQ(p.GIF_IMAGECOUNT, 9);
    EXPECT_EQ(p.AVI_FRAMECOUNT, 9);
    EXPECT_EQ(p.MEDIAFILE_FRAMECOUNT, 9);
    // Setting the integer resolution by key also updates the EXIF real, so 150 must come back as
    // 150.0. Orientation is mirrored into its EXIF field in the same way below.
    p.SetProperty("DPIX", "150");
    EXPECT_DOUBLE_EQ(p.EXIF_XRESOLUTION, 150.0);
    p.SetProperty("TIFF_ORIENTATION", "6");
    EXPECT_EQ(p.EXIF_ORIENTATION, 6);
    p.SetProperty("ENABLEADJUSTORIENTATION", "1");
    EXPECT_TRUE(p.TIFF_ENABLEADJUSTORIENTATION);
    EXPECT_TRUE(p.JPEG_ENABLEADJUSTORIENTATION);
}

// Text access of every kind of key, both directions.
TEST(ParamsText, EveryKindOfKeyTravelsAsText) {
    struct Case {
        const char* key;
        const char* set;
        const char* read; // expected reading after setting
    };
    const Case cases[] = {
        {"JPEG_QUALITY", "55", "55"},                   // integer
        {"TIFF_COMPRESSION", "4", "4"},                 // enumeration
        {"GIF_INTERLACED", "1", "1"},                   // boolean
        {"GIF_INTERLACED", "0", "0"},
        {"GIF_BACKGROUND", "10,20,30", "10,20,30"},     // colour, red first
        {"J2000_RATE", "0.25", "0.25"},                 // real
        {"TGA_GAMMA", "1.8", "1.8"},
        {"PDF_TITLE", "Quarterly, report", "Quarterly, report"}, // string as it is
        {"EXIF_MAKE", "Acme", "Acme"},                  // EXIF string
        {"EXIF_FNUMBER", "2.8", "2.8"},                 // EXIF real
        {"EXIF_ISOSPEEDRATINGS0", "200", "200"},        // EXIF integer
        {"JPEG_ORIGINALWIDTH", "640", "640"},           // alias of ORIGINALWIDTH
        {"TGA_DATE", "2024-02-29 13:14:15", "2024-02-29 13:14:15"},
        {"MEDIAFILE_FRAMEDELAYTIME", "40", "40"},
        {"XMP_INFO", "<x/>", "<x/>"},
    };
    // Each row gets a new record, so two rows with the same key, such as GIF_INTERLACED, cannot
    // influence each other.
    for (const auto& c : cases) {
        TIOParamsVals p;
        p.SetProperty(c.key, c.set);
        EXPECT_EQ(p.GetProperty(c.key), c.read) << c.key;
    }
    // A text round trip alone would still pass if reading and writing swapped red and blue in the
    // same way. Comparing the field with FromRGB(10, 20, 30) fixes the order of the channels.
    TIOParamsVals p;
    p.SetProperty("GIF_BACKGROUND", "10,20,30");
    EXPECT_EQ(p.GIF_BACKGROUND, TRGB::FromRGB(10, 20, 30));
    p.SetProperty("JPEG_ORIGINALHEIGHT", "480");
    EXPECT_EQ(p.GetProperty("ORIGINALHEIGHT"), "480");
}

// Every parameter of the lists has a key that reads back what was set (the read-only ones excepted).
TEST(ParamsText, EveryListedParameterRoundTrips) {
    struct Case {
        const char* key;
        const char* text;
    };
    // The rows are generated from the parameter lists themselves. Each macro turns a list entry
    // into a key and a sample text, #N making the key from the name, so an integer entry called X
    // becomes {"X", "7"}. The macros have to be defined before each include, and a new entry in a
    // list is tested without touching this file. The sample must read back unchanged for its kind:
    // 0.5 is exact in binary, and 1 has to be a valid value of every listed enumeration.
    const std::vector<Case> cases = {
#define IEP_INT(N, D, F) {#N, "7"},
#define IEP_BOOL(N, D) {#N, "1"},
#define IEP_REAL(N, D) {#N, "0.5"},
#define IEP_STR(N, D) {#N, "some text"},
#define IEP_RGB(N, D) {#N, "1,2,3"},
#define IEP_ENUM(N, T, D, F) {#N, "1"},
#include "imagecore/params_list.inc"
#undef IEP_INT
#undef IEP_BOOL
#undef IEP_REAL
#undef IEP_STR
#undef IEP_RGB
#undef IEP_ENUM
#define IEX_INT(N) {#N, "7"},
#define IEX_REAL(N) {#N, "0.5"},
#define IEX_STR(N) {#N, "some text"},
#define IEX_BOOL(N) {#N, "1"},
#include "imagecore/exif_list.inc"
#undef IEX_INT
#undef IEX_REAL
#undef IEX_STR
#undef IEX_BOOL
    };
    // Keys that read but ignore writes. A listed parameter that is made read-only must be added
    // here, or the loop will expect its sample text back.
    const std::set<std::string> readOnly = {"TIFF_IMAGECOUNT", "GIF_IMAGECOUNT", "PSD_HASPREMULTIPLIEDALPHA"};
    // With an empty table the loop below would pass without testing anything.
    ASSERT_GT(cases.size(), 200u); // both lists were included
    for (const auto& c : cases) {
        TIOParamsVals p;
        // Taken before the write, so a read-only key can be compared with its own earlier reading
        // and its default need not be repeated here.
        const std::string before = p.GetProperty(c.key);
        EXPECT_NE(before, "INVALID PROPERTY") << c.key;
        p.SetProperty(c.key, c.text);
        if (readOnly.count(c.key))
            EXPECT_EQ(p.GetProperty(c.key), before) << c.key;
        else
            EXPECT_EQ(p.GetProperty(c.key), c.text) << c.key;
    }
}

// Tabs and line ends around a key are ignored both when reading and when writing, and letter case
// does not matter. The jpeg key, for instance, still finds the default quality of 80.
TEST(ParamsText, KeysAreCaseBlindAndIgnoreControlCharacters) {
    TIOParamsVals p;
    EXPECT_EQ(p.GetProperty("gif_transparent"), "0");
    EXPECT_EQ(p.GetProperty("GIF_BACKGROUND"), "0,0,0");
    EXPECT_EQ(p.GetProperty("\tJpeg_Quality\r\n"), "80");
    p.SetProperty("pcx_version\n", "3");
    EXPECT_EQ(p.PCX_VERSION, 3);
}

// The fallback for text that is not a number is a separate value from the default. SAMPLESPERPIXEL
// starts at 3 but falls back to 8, JPEG_QUALITY goes from 80 to 0, and PNG_COMPRESSION from 5 to
// 1.
TEST(ParamsText, NonNumbersGiveTheFallbacks) {
    struct Case {
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"BITSPERSAMPLE", "8"},   {"SAMPLESPERPIXEL", "8"},   {"WIDTH", "1"},           {"HEIGHT", "1"},
        {"DPIX", "1"},            {"DPIY", "1"},              {"TIFF_FILLORDER", "1"},  {"TIFF_ORIENTATION", "1"},
        {"TIFF_BYTEORDER", "1"},  {"JPEG_CROMASUBSAMPLING", "1"}, {"PNG_COMPRESSION", "1"}, {"BMPRAW_ROWALIGN", "8"},
        {"PDF_PAPERWIDTH", "595"}, {"PDF_PAPERHEIGHT", "842"}, {"PS_PAPERWIDTH", "595"}, {"PS_PAPERHEIGHT", "842"},
        {"JPEG_QUALITY", "0"},    {"TIFF_SUBINDEX", "0"},     {"TIFF_COMPRESSION", "0"}, {"J2000_RATE", "0"},
        {"TIFF_GETTILE", "-1"},   {"IMAGEINDEX", "0"},
    };
    for (const auto& c : cases) {
        TIOParamsVals p;
        p.SetProperty(c.key, "abc");
        EXPECT_EQ(p.GetProperty(c.key), c.expected) << c.key;
        // A number followed by other characters is rejected as a whole. Stopping at the first bad
        // character would store 12 here.
        p.SetProperty(c.key, "12x");
        EXPECT_EQ(p.GetProperty(c.key), c.expected) << c.key << " with trailing junk";
    }
}

// Tests both sides of the upper limit: 11 is still accepted and gives ioTIFF_UNKNOWN, while 12
// drops to ioTIFF_UNCOMPRESSED. Negative numbers fall back too, and the value chosen depends on
// the key.
TEST(ParamsText, EnumerationsOutsideTheirRangeGiveTheFallback) {
    TIOParamsVals p;
    p.SetProperty("TIFF_COMPRESSION", "11");
    EXPECT_EQ(p.TIFF_COMPRESSION, ioTIFF_UNKNOWN);
    p.SetProperty("TIFF_COMPRESSION", "12");
    EXPECT_EQ(p.TIFF_COMPRESSION, ioTIFF_UNCOMPRESSED);
    p.SetProperty("JPEG_CROMASUBSAMPLING", "-1");
    EXPECT_EQ(p.JPEG_CROMASUBSAMPLING, ioJPEG_HIGH);
    p.SetProperty("PDF_COMPRESSION", "300");
    EXPECT_EQ(p.PDF_COMPRESSION, ioPDF_UNCOMPRESSED);
}

// The values are placed directly in the fields because their keys cannot set them. The colour
// count and the two image counts hold 2, 4 and 5, so a "1" that got through would show.
TEST(ParamsText, ReadOnlyKeysIgnoreSetting) {
    TIOParamsVals p;
    p.FILENAME = "/tmp/a.tif";
    p.FILETYPE = ioTIFF;
    p.COLORMAP.assign(2, kWhite);
    p.COLORMAPCOUNT = 2;
    p.TIFF_IMAGECOUNT = 4;
    p.GIF_IMAGECOUNT = 5;
    for (const char* key : {"FILENAME", "FILETYPE", "FILETYPESTR", "COLORMAPCOUNT", "TIFF_IMAGECOUNT",
                            "GIF_IMAGECOUNT", "PSD_HASPREMULTIPLIEDALPHA"})
        p.SetProperty(key, "1");
    EXPECT_EQ(p.GetProperty("FILENAME"), "/tmp/a.tif");
    EXPECT_EQ(p.GetProperty("FILETYPE"), "1");
    EXPECT_EQ(p.GetProperty("COLORMAPCOUNT"), "2");
    EXPECT_EQ(p.GetProperty("TIFF_IMAGECOUNT"), "4");
    EXPECT_EQ(p.GetProperty("GIF_IMAGECOUNT"), "5");
    EXPECT_EQ(p.GetProperty("PSD_HASPREMULTIPLIEDALPHA"), "0");
    // This reading is composed from other fields. FILETYPE supplies the format name, and the
    // untouched default of TIFF_COMPRESSION supplies the last word.
    EXPECT_EQ(p.GetProperty("FILETYPESTR"), "TIFF Bitmap (TIF) Uncompressed");
}

// Having a field does not give a parameter a key: GIF_ACTION, GIF_COMMENTS, COLORMAP and
// AVI_FRAMECOUNT exist in the record but cannot be reached under these names. Writing to such a
// name is silently dropped, which the two field checks after the loop confirm.
TEST(ParamsText, UnknownAndKeylessNamesAreInvalid) {
    TIOParamsVals p;
    for (const char* key : {"NO_SUCH_KEY", "COLORMAP", "GIF_ACTION", "GIF_COMMENTS", "TIFF_LZWDECOMPFUNC",
                            "AVI_FRAMECOUNT", "IMAGINGANNOT", ""}) {
        EXPECT_EQ(p.GetProperty(key), "INVALID PROPERTY") << key;
        p.SetProperty(key, "1");
    }
    EXPECT_EQ(p.AVI_FRAMECOUNT, 0);
    EXPECT_EQ(p.GIF_ACTION, ioGIF_DrawBackground);
}

// The number after COLORMAPITEM is a zero-based index into COLORMAP. Access by key does not grow
// the map: with three entries, 0 to 2 are valid, while 3, -1 and X read as invalid, and writing to
// 3 leaves the size at 3.
TEST(ParamsText, ColorMapItemsReadAndWriteExistingEntriesOnly) {
    TIOParamsVals p;
    EXPECT_EQ(p.GetProperty("COLORMAPITEM0"), "INVALID PROPERTY");
    p.SetProperty("COLORMAPITEM0", "1,2,3"); // nothing to write into
    EXPECT_TRUE(p.COLORMAP.empty());
    p.COLORMAP = {kBlack, TRGB::FromRGB(200, 100, 50), kWhite};
    p.COLORMAPCOUNT = 3;
    EXPECT_EQ(p.GetProperty("colormapitem1"), "200,100,50");
    p.SetProperty("COLORMAPITEM2", "9,8,7");
    EXPECT_EQ(p.COLORMAP[2], TRGB::FromRGB(9, 8, 7));
    p.SetProperty("COLORMAPITEM3", "9,8,7");
    EXPECT_EQ(p.COLORMAP.size(), 3u);
    EXPECT_EQ(p.GetProperty("COLORMAPITEM3"), "INVALID PROPERTY");
    EXPECT_EQ(p.GetProperty("COLORMAPITEM-1"), "INVALID PROPERTY");
    EXPECT_EQ(p.GetProperty("COLORMAPITEMX"), "INVALID PROPERTY");
}

// Switches the process to a locale whose decimal separator is a comma, building one with localedef
// into a temporary folder when none is installed. Restores the C locale when it goes away.
class CommaLocale {
public:
    // Installed locales are tried first, since building one takes an external tool. When neither
    // way works active_ stays false, and the test is expected to ask Active() before relying on
    // the comma.
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"})
            if (std::setlocale(LC_ALL, name)) {
                active_ = true;
                return;
            }
        // The file name has to match the name given to setlocale below, because the C library
        // looks for a folder of that name under LOCPATH.
        const std::string target = dir_.File("de_DE.utf8");
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
        // localedef can return a nonzero status for mere warnings although it wrote the locale, so
        // failure is assumed only when the output is absent as well.
        if (std::system(cmd.c_str()) != 0 && !std::filesystem::exists(target)) return;
        ::setenv("LOCPATH", dir_.Path().c_str(), 1);
        // LOCPATH must already be set at this point, as setlocale searches it during the call.
        active_ = std::setlocale(LC_ALL, "de_DE.utf8") != nullptr;
    }
    // The locale is switched back first, while the generated files still exist: dir_ is destroyed
    // after this body has run.
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
    // Also asks the C library for the separator now in force, as a successful setlocale alone does
    // not prove that it is a comma.
    bool Active() const { return active_ && std::localeconv()->decimal_point[0] == ','; }

private:
    test::TempDir dir_;
    bool active_ = false;
};

// Reals use a point whatever the process locale says.
TEST(ParamsText, RealsIgnoreTheLocale) {
    // Lives to the end of the test, so the C locale returns on every way out, including the skip
    // on the next line, which leaves the function.
    CommaLocale locale;
    if (!locale.Active()) GTEST_SKIP() << "no locale with a decimal comma available";
    TIOParamsVals p;
    p.SetProperty("TGA_ASPECTRATIO", "1.5");
    EXPECT_DOUBLE_EQ(p.TGA_ASPECTRATIO, 1.5);
    EXPECT_EQ(p.GetProperty("TGA_ASPECTRATIO"), "1.5");
    p.SetProperty("EXIF_EXPOSURETIME", "0.004");
    EXPECT_EQ(p.GetProperty("EXIF_EXPOSURETIME"), "0.004");
    // A comma is not a decimal separator in the text form, whatever the locale.
    p.SetProperty("TGA_GAMMA", "2,5");
    // The text is refused as a whole and gives 0. It yields neither 2.5, nor 2 from the part
    // before the comma, nor the default 2.2.
    EXPECT_DOUBLE_EQ(p.TGA_GAMMA, 0.0);
}

TEST(ParamsFileTypeStr, NamesTheFormatAndItsDetail) {
    struct Case {
        int type;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*prepare)(TIOParamsVals&);
        const char* expected;
    };
    // Only some formats add a detail. GIF names interlacing when it is on, PCX names its
    // compression only when there is none, and an unknown TIFF compression leaves the bare format
    // name. AVI and type 0 give an empty text.
    const Case cases[] = {
        {ioTIFF, [](TIOParamsVals& p) { p.TIFF_COMPRESSION = ioTIFF_G4FAX; }, "TIFF Bitmap (TIF) Group 4 Fax"},
        {ioTIFF, [](TIOParamsVals& p) { p.TIFF_COMPRESSION = ioTIFF_OLDJPEG; }, "TIFF Bitmap (TIF) Jpeg v.5"},
        {ioTIFF, [](TIOParamsVals& p) { p.TIFF_COMPRESSION = ioTIFF_DEFLATE; }, "TIFF Bitmap (TIF) Deflate"},
        {ioTIFF, [](TIOParamsVals& p) { p.TIFF_COMPRESSION = ioTIFF_UNKNOWN; }, "TIFF Bitmap (TIF)"},
        {ioGIF, [](TIOParamsVals& p) { p.GIF_INTERLACED = true; }, "CompuServe Bitmap (GIF) Interlaced"},
        {ioGIF, [](TIOParamsVals&) {}, "CompuServe Bitmap (GIF)"},
        {ioPCX, [](TIOParamsVals& p) { p.PCX_COMPRESSION = ioPCX_UNCOMPRESSED; }, "PaintBrush (PCX) Uncompressed"},
        {ioPCX, [](TIOParamsVals&) {}, "PaintBrush (PCX)"},
        {ioJPEG, [](TIOParamsVals&) {}, "JPEG Bitmap (JPG)"},
        {ioAVI, [](TIOParamsVals&) {}, ""},
        {0, [](TIOParamsVals&) {}, ""},
    };
    for (const auto& c : cases) {
        TIOParamsVals p;
        p.FILETYPE = c.type;
        c.prepare(p);
        EXPECT_EQ(p.GetFileTypeStr(), c.expected);
    }
}

// Fills the source with lists, a bitmap held by pointer and plain values, then alters the source
// after the copy. Shared storage would let those changes show up in the destination.
TEST(ParamsCopy, AssignCopiesOwnedDataDeeply) {
    TIOParamsVals src;
    src.FILENAME = "/x/page.tif";
    src.COLORMAP = {kWhite, kBlack};
    src.COLORMAPCOUNT = 2;
    src.GIF_COMMENTS = {"hello"};
    src.EXIF_THUMBNAIL = std::make_unique<TIEBitmap>(2, 2, ie8g);
    src.IPTC_INFO.push_back({2, 5, {1, 2, 3}});
    src.SetDpiX(72);
    src.SetTIFF_Orientation(3);
    src.JPEG_QUALITY = 33;
    src.EXIF_MAKE = "Acme";
    TIOParamsVals dst;
    dst.Assign(src);
    EXPECT_EQ(dst.FILENAME, "/x/page.tif");
    EXPECT_EQ(dst.DPIX, 72);
    EXPECT_EQ(dst.TIFF_ORIENTATION, 3);
    EXPECT_EQ(dst.JPEG_QUALITY, 33);
    EXPECT_EQ(dst.EXIF_MAKE, "Acme");
    // The null check is needed, since a missing thumbnail would also differ from the source
    // pointer and pass the next line.
    ASSERT_NE(dst.EXIF_THUMBNAIL, nullptr);
    EXPECT_NE(dst.EXIF_THUMBNAIL.get(), src.EXIF_THUMBNAIL.get());
    // Changing the source afterwards leaves the copy alone.
    src.COLORMAP[0] = kBlack;
    src.GIF_COMMENTS[0] = "changed";
    src.IPTC_INFO[0].data[0] = 99;
    EXPECT_EQ(dst.COLORMAP[0], kWhite);
    EXPECT_EQ(dst.GIF_COMMENTS[0], "hello");
    EXPECT_EQ(dst.IPTC_INFO[0].data[0], 1);
}

// The source differs from the defaults in each field it sets, so a copied field can be told from
// an untouched one. TIFF, JPEG, PNG and TGA settings and the orientation travel; PDF and PS
// compression, GIF transparency, size and resolution stay as the destination had them.
TEST(ParamsCopy, AssignCompressionInfoCopiesOnlyCompressionSettings) {
    TIOParamsVals src;
    src.TIFF_COMPRESSION = ioTIFF_G4FAX;
    src.PDF_COMPRESSION = ioPDF_JPEG;
    src.PS_COMPRESSION = ioPS_JPEG;
    src.GIF_TRANSPARENT = true;
    src.JPEG_QUALITY = 20;
    src.PNG_FILTER = 3;
    src.TGA_GRAYLEVEL = true;
    src.SetTIFF_Orientation(8);
    src.WIDTH = 99;
    src.SetDpi(72);
    TIOParamsVals dst;
    // Different from both the source's JPEG and the default G4FAX, so the later check proves that
    // the destination's own value survived.
    dst.PDF_COMPRESSION = ioPDF_LZW;
    dst.AssignCompressionInfo(src);
    EXPECT_EQ(dst.TIFF_COMPRESSION, ioTIFF_G4FAX);
    EXPECT_EQ(dst.JPEG_QUALITY, 20);
    EXPECT_EQ(dst.PNG_FILTER, 3);
    EXPECT_TRUE(dst.TGA_GRAYLEVEL);
    EXPECT_EQ(dst.TIFF_ORIENTATION, 8);
    EXPECT_EQ(dst.EXIF_ORIENTATION, 8); // through the setter
    EXPECT_EQ(dst.PDF_COMPRESSION, ioPDF_LZW);
    EXPECT_EQ(dst.PS_COMPRESSION, ioPS_G4FAX);
    EXPECT_FALSE(dst.GIF_TRANSPARENT);
    EXPECT_EQ(dst.WIDTH, 0);
    EXPECT_EQ(dst.DPIX, 0);
}

// Sets one group of values that must survive and one that must go. Descriptive data such as names,
// comments, EXIF, XMP, markers and the input profile is emptied, while compression, index and
// resolution stay.
TEST(ParamsReset, ResetInfoKeepsCompressionIndexesAndResolution) {
    TIOParamsVals p;
    p.TIFF_COMPRESSION = ioTIFF_LZW;
    p.SetImageIndex(2);
    p.SetDpi(150);
    p.TIFF_DOCUMENTNAME = "doc";
    p.GIF_COMMENTS = {"c"};
    p.EXIF_MAKE = "Acme";
    p.XMP_INFO = "<x/>";
    p.JPEG_MARKERS.push_back({0xE1, {1}});
    p.InputICCProfile = {1, 2};
    p.ResetInfo();
    EXPECT_EQ(p.TIFF_COMPRESSION, ioTIFF_LZW);
    EXPECT_EQ(p.IMAGEINDEX, 2);
    EXPECT_EQ(p.DPIX, 150);
    EXPECT_TRUE(p.TIFF_DOCUMENTNAME.empty());
    EXPECT_TRUE(p.GIF_COMMENTS.empty());
    EXPECT_TRUE(p.EXIF_MAKE.empty());
    EXPECT_TRUE(p.XMP_INFO.empty());
    EXPECT_TRUE(p.JPEG_MARKERS.empty());
    EXPECT_TRUE(p.InputICCProfile.empty());
}

} // namespace
