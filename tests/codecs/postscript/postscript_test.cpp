/*
 * Checks the PostScript writer by having Ghostscript draw its output and comparing the pixels.
 * Paper sizes are in points and Ghostscript runs at 72 dpi, so an image marked 72 dpi lands one
 * pixel to one device pixel. Single pages go through the stream writer, while the multi-page test
 * goes through create, save per page and close, in that order. Render loads the resulting pixmaps,
 * and Crop cuts out the area where the image should lie.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../image_oracle.h"
#include "codecs/pnm/pnm.h"
#include "codecs/postscript/postscript.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

// Ghostscript renders every page of a PostScript file at 72 dpi (one point = one device pixel) into
// grey or colour pixmaps; returns them as loaded by our PNM reader.
std::vector<TIEBitmap> Render(const std::string& ps, bool colour, const TempDir& dir) {
    // Ghostscript replaces %d with the page number, counting from 1. Documents rendered in turn
    // into the same directory reuse these names, so a later one needs at least as many pages as
    // those before it, or leftover pages would be returned too.
    const std::string out = dir.File("page%d.pnm");
    std::vector<TIEBitmap> pages;
    // A failed run returns an empty list, which the callers' checks of the page count turn into a
    // test failure.
    if (!Run(std::string("gs -q -dSAFER -dBATCH -dNOPAUSE -r72 -sDEVICE=") + (colour ? "ppmraw" : "pgmraw") +
             " -o '" + out + "' '" + ps + "'"))
        return pages;
    for (int i = 1;; ++i) {
        const auto bytes = ReadBytes(dir.File("page" + std::to_string(i) + ".pnm"));
        // A missing file reads as empty, and that is what ends the loop after the last page.
        if (bytes.empty()) break;
        CodecLoad l = LoadWith(IEPnmReadStream, bytes, false);
        pages.push_back(std::move(l.bmp));
    }
    return pages;
}

// The rectangle must lie inside `b`, as nothing is clipped. Copying three bytes works because TRGB
// has the same channel order as an ie24RGB scan line.
TIEBitmap Crop(const TIEBitmap& b, int x0, int y0, int w, int h) {
    TIEBitmap out(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const TRGB c = b.GetPixelRGB(x0 + x, y0 + y);
            std::memcpy(out.GetScanLine(y) + 3 * x, &c, 3);
        }
    return out;
}

} // namespace

TEST(PostScript, BilevelPagesRenderExactlyInEveryCoding) {
    TempDir dir;
    TIEBitmap page = NoisyPicture(101, 37, ie1g, 9); // odd width: rows end inside a byte
    for (TIOPSCompression comp : {ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D}) {
        TIOParamsVals p;
        p.PS_COMPRESSION = comp;
        p.PS_PAPERWIDTH = 101; // paper the size of the image at 72 dpi: pixel for pixel
        p.PS_PAPERHEIGHT = 37;
        p.DPIX = p.DPIY = 72;
        const std::string name = dir.File("bw" + std::to_string(static_cast<int>(comp)) + ".ps");
        bool ab = false;
        WriteBytes(name, SaveWith(IEPostScriptWriteStream, page, p, &ab));
        ASSERT_FALSE(ab);
        // Rendered to grey, which is enough for black and white and still reveals any blending at
        // pixel edges.
        const auto pages = Render(name, false, dir);
        ASSERT_EQ(pages.size(), 1u) << comp;
        EXPECT_EQ(MaxChannelDiff(pages[0], page), 0) << "coding " << static_cast<int>(comp);
    }
}

TEST(PostScript, ColourPagesRenderWithinJpegLossAndAreCentred) {
    TempDir dir;
    TIEBitmap page = SmoothPicture(80, 50, ie24RGB);
    for (TIOPSCompression comp : {ioPS_RLE, ioPS_JPEG, ioPS_G4FAX /* falls back to run-length */}) {
        TIOParamsVals p;
        p.PS_COMPRESSION = comp;
        p.PS_PAPERWIDTH = 100;
        p.PS_PAPERHEIGHT = 70;
        p.DPIX = p.DPIY = 72;
        p.JPEG_QUALITY = 95;
        const std::string name = dir.File("c" + std::to_string(static_cast<int>(comp)) + ".ps");
        WriteBytes(name, SaveWith(IEPostScriptWriteStream, page, p));
        const auto pages = Render(name, true, dir);
        ASSERT_EQ(pages.size(), 1u);
        ASSERT_EQ(pages[0].Width(), 100);
        ASSERT_EQ(pages[0].Height(), 70);
        // The image is centred on the paper: (100 - 80) / 2 = 10 and (70 - 50) / 2 = 10 points of
        // margin.
        const TIEBitmap inner = Crop(pages[0], 10, 10, 80, 50);
        if (comp == ioPS_JPEG) {
            // JPEG may miss single pixels by more, so the mean is bounded; the lossless codings
            // must match exactly.
            EXPECT_LT(MeanChannelDiff(inner, page), 3.0);
        } else {
            EXPECT_EQ(MaxChannelDiff(inner, page), 0) << static_cast<int>(comp);
        }
        EXPECT_EQ(pages[0].GetPixelRGB(3, 3), kWhite); // margin left blank
    }
}

TEST(PostScript, MultiPageDocumentAndLargeImagesShrinkToFit) {
    TempDir dir;
    const std::string name = dir.File("doc.ps");
    {
        // The inner block destroys the file stream before the file is read back and rendered, so
        // buffered output cannot be missing.
        TFileStream fs(name, TFileMode::fmCreate);
        TIOParamsVals p;
        p.PS_PAPERWIDTH = 60;
        p.PS_PAPERHEIGHT = 60;
        // Parentheses delimit strings in PostScript, so the title has to come out with both
        // escaped, as checked below.
        p.PS_TITLE = "Three (pages)";
        p.PS_COMPRESSION = ioPS_RLE;
        auto doc = IEPostScriptCreate(fs, p);
        ASSERT_TRUE(doc);
        bool ab = false;
        TProgressRec prog;
        prog.Aborting = &ab;
        // Set after the document was created, so the resolution reaches the writer with each save
        // rather than at creation.
        p.DPIX = p.DPIY = 72;
        for (TRGB c : {TRGB::FromRGB(255, 0, 0), TRGB::FromRGB(0, 255, 0)}) {
            TIEBitmap b(60, 60, ie24RGB);
            b.Fill(c);
            ASSERT_TRUE(IEPostScriptSave(*doc, b, p, prog));
        }
        // The scale is the smaller of 60 / 600 and 60 / 300, that is 0.1. The 30 rows left are
        // centred, with 15 blank rows above and 15 below, so rows 5 and 55 are paper and row 30 is
        // image.
        TIEBitmap wide(600, 300, ie8g); // 600 points wide at 72 dpi: shrunk to 60 x 30
        wide.Fill(kBlack);
        ASSERT_TRUE(IEPostScriptSave(*doc, wide, p, prog));
        ASSERT_TRUE(IEPostScriptClose(*doc));
        EXPECT_EQ(doc->pages, 3);
    }
    const auto bytes = ReadBytes(name);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("%%Title: Three \\(pages\\)"), std::string::npos);
    // The total is known only once the pages have been saved, so this also checks what closing
    // writes.
    EXPECT_NE(text.find("%%Pages: 3"), std::string::npos);
    const auto pages = Render(name, true, dir);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].GetPixelRGB(30, 30), TRGB::FromRGB(255, 0, 0));
    EXPECT_EQ(pages[1].GetPixelRGB(30, 30), TRGB::FromRGB(0, 255, 0));
    EXPECT_EQ(pages[2].GetPixelRGB(30, 30), kBlack);
    EXPECT_EQ(pages[2].GetPixelRGB(30, 5), kWhite); // above the shrunk image
    EXPECT_EQ(pages[2].GetPixelRGB(30, 55), kWhite);
}

TEST(PostScript, RefusedWritesRaiseAbort) {
    std::vector<uint8_t> none;
    // A stream over an empty span has no room for output. The writer has to report that through
    // the abort flag, the one result this test looks at.
    TSpanStream readOnly(none);
    TIEBitmap b(8, 8, ie24RGB);
    b.Fill(kWhite);
    TIOParamsVals p;
    bool ab = false;
    TProgressRec prog;
    prog.Aborting = &ab;
    IEPostScriptWriteStream(readOnly, b, p, prog);
    EXPECT_TRUE(ab);
}
