// What the writer lays out: strips, inline and out-of-line values, the chain when pages are inserted.
#include <gtest/gtest.h>

#include "codecs/image_oracle.h"
#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_oracle.h"
#include "codecs/tiff/tiff_tags.h"
#include "codecs/tiff/tiff_test_util.h"
#include "imageio/imageio.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// Passes false for the append argument, so the bytes returned are a whole new file. params is a
// non-const reference because the writer changes it: a test can read back the compression and
// photometric value that were really used.
std::vector<uint8_t> Write(const TIEBitmap& page, TIOParamsVals& params, bool* abortedOut = nullptr) {
    TMemoryStream s;
    bool aborted = false;
    TProgressRec rec;
    rec.Aborting = &aborted;
    TIFFWriteStream(s, false, &page, params, rec);
    if (abortedOut) *abortedOut = aborted;
    return s.TakeData();
}

// The writer's parameters with the default photometric interpretation.
TIOParamsVals Params(int bits, int samples, TIOTIFFCompression c) { return TIFFWriteParams(bits, samples, c, ioTIFF_RGB); }

// Rewinds first, so it works wherever the stream was left. A failed load is recorded by
// EXPECT_TRUE but does not end the test, and the environment is returned either way.
TTIFFEnv Directory(TMemoryStream& s, int index = 0) {
    TTIFFEnv env;
    int n = 0;
    s.SetPosition(0);
    EXPECT_TRUE(TIFFLoadTags(s, n, index, env));
    return env;
}

// The limit applies to unpacked rows. A 1-bit row of 2550 pixels takes 319 bytes, so 1650 rows are
// 526350 bytes and 3300 rows make 2 strips. An RGB row takes 7650 bytes, so 68 rows are 520200
// bytes; 48 full strips cover 3264 rows and a 49th holds the last 36.
TEST(TIFFWriteLayout, StripsOfAboutHalfAMegabyte) {
    struct {
        TIEPixelFormat format;
        int bits, samples;
        uint32_t rowsPerStrip;
        int strips;
    } cases[] = {{ie1g, 1, 1, 1650, 2}, {ie24RGB, 8, 3, 68, 49}};
    for (const auto& c : cases) {
        TIEBitmap page(2550, 3300, c.format);
        page.Fill(kWhite);
        TIOParamsVals p = Params(c.bits, c.samples, ioTIFF_PACKBITS);
        TMemoryStream s(Write(page, p));
        TTIFFEnv env = Directory(s);
        // Tag 278 is RowsPerStrip and 273 is StripOffsets, which has one value per strip, so its
        // length is the strip count.
        EXPECT_EQ(TIFFReadSingleValDef(env, 278, 0), c.rowsPerStrip);
        EXPECT_EQ(TIFFGetDataLength(env, 273), c.strips);
        std::vector<uint32_t> offsets;
        TIFFReadArrayIntegers(env, offsets, 273);
        for (uint32_t o : offsets) EXPECT_EQ(o % 2, 0u); // strips start at even offsets
    }
}

TEST(TIFFWriteLayout, ShortTextsInlineLongerOnesOutOfLine) {
    TIEBitmap page(4, 4, ie1g);
    page.Fill(kWhite);
    for (const std::string text : {"abcd", "abcde"}) {
        TIOParamsVals p = Params(1, 1, ioTIFF_G4FAX);
        p.TIFF_IMAGEDESCRIPTION = text;
        TMemoryStream s(Write(page, p));
        TTIFFEnv env = Directory(s);
        const TTIFFTAG& e = env.Entries[static_cast<size_t>(TIFFFindTAG(270, env))];
        // Four characters fill the entry's four-byte value field exactly and are stored without a
        // terminator, giving a count of 4. Five characters plus the terminating zero give 6, which
        // no longer fits, so the text moves out of line and DataPos is a file offset.
        EXPECT_EQ(e.DataNum, text.size() == 4 ? 4u : 6u);
        if (text.size() > 4) {
            EXPECT_EQ(e.DataPos % 2, 0u);
        }
        EXPECT_EQ(TIFFReadString(env, 270), text);
    }
}

TEST(TIFFWriteLayout, FaxPageIsInvertedWithPhotometricZero) {
    TIEBitmap page(64, 3, ie1g);
    page.Fill(kWhite);
    // The bar starts at x = 3, off a byte boundary, and lies in one row only, so swapped colours
    // or a reversed bit order would show up in the round trip.
    page.FillRect(3, 1, 40, 1, kBlack);
    TIOParamsVals p = Params(1, 1, ioTIFF_G4FAX);
    p.TIFF_FILLORDER = 2;
    TMemoryStream s(Write(page, p));
    TTIFFEnv env = Directory(s);
    // The fallback 9 differs from each expected value, so a missing tag cannot pass as a written
    // zero. 262 is the photometric interpretation, 266 the fill order and 293 the T6 options.
    EXPECT_EQ(TIFFReadSingleValDef(env, 262, 9), 0u);
    EXPECT_EQ(TIFFReadSingleValDef(env, 266, 9), 2u);
    EXPECT_EQ(TIFFReadSingleValDef(env, 293, 9), 0u);
    TLoaded back = LoadTIFFBytes(s.Data());
    EXPECT_TRUE(SamePixels(back.bmp, page));
}

TEST(TIFFWriteLayout, GrayRGBPageAsEightBitGrayIsUncompressedWhenJPEGWasAsked) {
    TIEBitmap page(16, 4, ie24RGB);
    // Equal channels make the page gray although its format is RGB; the parameters ask for one
    // 8-bit sample.
    page.Fill(TRGB{90, 90, 90});
    TIOParamsVals p = Params(8, 1, ioTIFF_JPEG);
    TMemoryStream s(Write(page, p));
    // These read p after the write: the writer has replaced both the JPEG request and the RGB
    // photometric value. The directory must then agree, with 1 in tag 259 for no compression and 1
    // in tag 262 for black is zero.
    EXPECT_EQ(p.TIFF_COMPRESSION, ioTIFF_UNCOMPRESSED);
    EXPECT_EQ(p.TIFF_PHOTOMETINTEPRET, ioTIFF_BLACKISZERO);
    EXPECT_EQ(p.BITSPERSAMPLE, 8);
    TTIFFEnv env = Directory(s);
    EXPECT_EQ(TIFFReadSingleValDef(env, 259, 0), 1u);
    EXPECT_EQ(TIFFReadSingleValDef(env, 262, 9), 1u);
}

TEST(TIFFWriteLayout, PartlyTransparentRGBKeepsItsAlpha) {
    TIEBitmap page(10, 3, ie24RGB);
    page.Fill(TRGB::FromRGB(10, 200, 30));
    TIEBitmap* a = page.AlphaChannel();
    a->Fill(TRGB{255, 255, 255});
    // One byte in row 1, column 4 differs from the opaque rest, so the mask checks below also
    // catch shifted or flipped alpha.
    a->GetScanLine(1)[4] = 17;
    page.SetAlphaFullOpaque(false);
    TIOParamsVals p = Params(8, 3, ioTIFF_LZW);
    TMemoryStream s(Write(page, p));
    TTIFFEnv env = Directory(s);
    // Three samples were asked for, but the alpha adds a fourth. The value 2 in tag 338 marks it
    // as unassociated, so the colour under alpha 17 must come back unscaled.
    EXPECT_EQ(TIFFReadSingleValDef(env, 277, 0), 4u);
    EXPECT_EQ(TIFFReadSingleValDef(env, 338, 0), 2u);
    TLoaded back = LoadTIFFBytes(s.Data());
    ASSERT_TRUE(back.mask);
    EXPECT_EQ(back.mask->GetPixel(4, 1), 17);
    EXPECT_EQ(back.mask->GetPixel(5, 1), 255);
    EXPECT_EQ(back.bmp.GetPixelRGB(4, 1), TRGB::FromRGB(10, 200, 30));
}

// Pages are told apart by their width.
TEST(TIFFWriteLayout, InsertAtAnIndexLinksThePageThere) {
    // widths is the page order expected once a page of width 9 is inserted at index into pages of
    // widths 1, 2 and 3. Index 1 gives 1, 9, 2, 3, while 3, 7 and -1 all put the page at the end.
    struct {
        int index;
        std::vector<int> widths;
    } cases[] = {{0, {9, 1, 2, 3}}, {1, {1, 9, 2, 3}}, {3, {1, 2, 3, 9}}, {7, {1, 2, 3, 9}}, {-1, {1, 2, 3, 9}}};
    for (const auto& c : cases) {
        TMemoryStream s;
        for (int w = 1; w <= 3; ++w) {
            TIEBitmap page(w, 2, ie1g);
            page.Fill(kWhite);
            TIOParamsVals p = Params(1, 1, ioTIFF_G4FAX);
            p.TIFF_IMAGEINDEX = w - 1;
            bool aborted = false;
            TProgressRec rec;
            rec.Aborting = &aborted;
            s.SetPosition(0);
            // The first pass starts the file and the later ones append to it. The result is the
            // total page count, which equals w here.
            EXPECT_EQ(TIFFWriteStream(s, w > 1, &page, p, rec), w);
        }
        TIEBitmap page(9, 2, ie24RGB);
        page.Fill(TRGB{1, 2, 3});
        TIOParamsVals p = Params(8, 3, ioTIFF_LZW);
        p.TIFF_IMAGEINDEX = c.index;
        bool aborted = false;
        TProgressRec rec;
        rec.Aborting = &aborted;
        s.SetPosition(0);
        EXPECT_EQ(TIFFWriteStream(s, true, &page, p, rec), 4) << c.index;
        for (int i = 0; i < 4; ++i) {
            TLoaded r = LoadTIFFBytes(s.Data(), i);
            EXPECT_EQ(r.pages, 4);
            EXPECT_EQ(r.bmp.Width(), c.widths[static_cast<size_t>(i)]) << "index " << c.index << " page " << i;
        }
    }
}

TEST(TIFFWriteLayout, AppendingToABigEndianFileWritesNothing) {
    TempDir dir;
    const std::string path = dir.File("big.tif");
    // Needs gs and tiffcp on the machine. Ghostscript renders a blank page as a G4 TIFF, then
    // tiffcp -B rewrites it in big-endian order. The doubled percent sign is for printf, which
    // prints one.
    ASSERT_TRUE(test::Run("printf '%%!PS\\nshowpage\\n' > " + dir.File("a.ps") + " && gs -q -dSAFER -dBATCH -dNOPAUSE -r20 -sDEVICE=tiffg4 -sOutputFile=" +
                          dir.File("le.tif") + " " + dir.File("a.ps") + " && tiffcp -B " + dir.File("le.tif") + " " + path));
    std::vector<uint8_t> before = ReadBytes(path);
    TIEBitmap page(5, 5, ie1g);
    page.Fill(kWhite);
    TImageIO io(&page);
    // Refusal shows in three ways: a page count of 0, the Aborting flag, and file bytes identical
    // to those read before the call.
    EXPECT_EQ(io.InsertToFileTIFF(path), 0);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(ReadBytes(path), before);
}

TEST(TIFFImageIO, SaveLoadAndInsertThroughTheComponent) {
    TempDir dir;
    const std::string path = dir.File("doc.tif");
    TIEBitmap a(30, 20, ie24RGB);
    a.Fill(TRGB::FromRGB(200, 10, 10));
    TImageIO io(&a);
    io.Params().BITSPERSAMPLE = 8;
    io.Params().SAMPLESPERPIXEL = 3;
    io.Params().TIFF_COMPRESSION = ioTIFF_ZIP;
    io.SaveToFileTIFF(path);
    ASSERT_FALSE(io.Aborting) << io.LastError();
    TIEBitmap b(7, 7, ie1g);
    b.Fill(kBlack);
    TImageIO io2(&b);
    io2.Params().BITSPERSAMPLE = 1;
    io2.Params().SAMPLESPERPIXEL = 1;
    io2.Params().TIFF_COMPRESSION = ioTIFF_G4FAX;
    // Indexes count from zero, so 1 places the page after the only one in the file.
    io2.Params().TIFF_IMAGEINDEX = 1;
    EXPECT_EQ(io2.InsertToFileTIFF(path), 2);
    EXPECT_EQ(EnumTIFFIm(path), 2);
    EXPECT_EQ(LibtiffPageCount(path), 2);

    TIEBitmap loaded;
    TImageIO reader(&loaded);
    reader.Params().TIFF_IMAGEINDEX = 1;
    reader.LoadFromFileTIFF(path);
    ASSERT_FALSE(reader.Aborting) << reader.LastError();
    EXPECT_TRUE(SamePixels(loaded, b));
    EXPECT_EQ(reader.Params().FILETYPE, ioTIFF);
    EXPECT_EQ(reader.Params().IMAGECOUNT, 2);

    // A stream with the header frame.
    TMemoryStream framed;
    // io is still attached to a, so the framed stream holds that single RGB page and not b.
    io.StreamHeaders = true;
    io.SaveToStreamTIFF(framed);
    ASSERT_FALSE(io.Aborting);
    // Stops the test before the next check reads four bytes from a buffer that might be too short.
    ASSERT_GT(framed.Size(), 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(framed.Memory()), 4), "TIFF");
    framed.SetPosition(0);
    reader.StreamHeaders = true;
    // The reader keeps its parameters between loads, and the index is still 1 from the file above.
    // The framed stream has one page, so it must go back to 0.
    reader.Params().TIFF_IMAGEINDEX = 0;
    reader.LoadFromStreamTIFF(framed);
    ASSERT_FALSE(reader.Aborting) << reader.LastError();
    EXPECT_TRUE(SamePixels(loaded, a));
}

} // namespace
} // namespace vellumor::test
