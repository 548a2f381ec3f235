// What the PDF writer makes, checked by independent readers: qpdf's structural check, pdfinfo's report,
// and pages rendered back by poppler and Ghostscript.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../image_oracle.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/pdf/pdf.h"
#include "pdf_test_util.h"
#include "support/documents.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

bool HaveOracles() { return HaveTool("qpdf") && HaveTool("pdftoppm") && HaveTool("pdfinfo") && HaveTool("gs"); }

#define REQUIRE_ORACLES()                                                                                  \
    if (!HaveOracles()) GTEST_SKIP() << "qpdf, poppler-utils (pdftoppm, pdfinfo) and gs are needed"

// The paper of the image's size in points: rendered at 72 dpi, one image pixel is one device pixel.
TIOParamsVals PixelPaper(const TIEBitmap& bmp, TIOPDFCompression comp) {
    TIOParamsVals p;
    p.PDF_COMPRESSION = comp;
    p.PDF_PAPERWIDTH = bmp.Width();
    p.PDF_PAPERHEIGHT = bmp.Height();
    p.JPEG_QUALITY = 95;
    return p;
}

// A two-level page with text-like content: long white runs, black strokes and single pixels.
TIEBitmap FaxLikePage(int w, int h) {
    TIEBitmap b(w, h, ie1g);
    b.Fill(TRGB{255, 255, 255});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool ink = ((x / 7 + y / 5) % 9 == 0) || (x * 31 + y * 17) % 101 == 0 || (y % 40 == 3 && x > 20);
            if (ink) b.GetScanLine(y)[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
        }
    return b;
}

const char* CompName(TIOPDFCompression c) {
    static const char* const names[] = {"uncompressed", "rle", "g4", "g3-2d", "jpeg", "lzw"};
    return names[c];
}

} // namespace

TEST(PdfInterop, TwoLevelPagesRenderBackPixelIdenticalInEveryCompression) {
    REQUIRE_ORACLES();
    TempDir dir;
    // Odd widths end rows inside a byte; the noisy page is the hardest case for the fax coders.
    const std::vector<TIEBitmap> sources = {NoisyPicture(101, 37, ie1g, 9), FaxLikePage(333, 120)};
    for (size_t k = 0; k < sources.size(); ++k) {
        for (TIOPDFCompression comp : {ioPDF_UNCOMPRESSED, ioPDF_RLE, ioPDF_G4FAX, ioPDF_G3FAX2D, ioPDF_JPEG, ioPDF_LZW}) {
            std::vector<TIEBitmap> pages{sources[k]};
            std::vector<TIOParamsVals> recs{PixelPaper(pages[0], comp)};
            bool ok = false;
            const std::string path = dir.File("bw" + std::to_string(k) + CompName(comp) + ".pdf");
            WriteBytes(path, [&] {
                const std::string f = WritePdf(pages, recs, &ok);
                return std::vector<uint8_t>(f.begin(), f.end());
            }());
            ASSERT_TRUE(ok);
            const std::string what = std::string(CompName(comp)) + " page " + std::to_string(k);
            EXPECT_EQ(QpdfProblems(path), "") << what;
            const TIEBitmap poppler = RenderPoppler(path, 1, false, dir);
            const TIEBitmap gs = RenderGhostscript(path, 1, false, dir);
            EXPECT_EQ(MaxChannelDiff(poppler, sources[k]), 0) << what << " (pdftoppm)";
            EXPECT_EQ(MaxChannelDiff(gs, sources[k]), 0) << what << " (gs)";
        }
    }
}

TEST(PdfInterop, ColourPagesRenderBackExactlyWhenLosslessAndCloseForJpeg) {
    REQUIRE_ORACLES();
    TempDir dir;
    const TIEBitmap noisy = NoisyPicture(67, 45, ie24RGB, 5);
    const TIEBitmap smooth = SmoothPicture(96, 64, ie24RGB);
    for (TIOPDFCompression comp : {ioPDF_UNCOMPRESSED, ioPDF_RLE, ioPDF_G4FAX, ioPDF_LZW, ioPDF_JPEG}) {
        const TIEBitmap& src = comp == ioPDF_JPEG ? smooth : noisy;
        std::vector<TIEBitmap> pages{src};
        std::vector<TIOParamsVals> recs{PixelPaper(src, comp)};
        const std::string path = dir.File(std::string("c") + CompName(comp) + ".pdf");
        const std::string f = WritePdf(pages, recs);
        WriteBytes(path, std::vector<uint8_t>(f.begin(), f.end()));
        EXPECT_EQ(QpdfProblems(path), "") << CompName(comp);
        // JPEG pages are compared with the page's own JPEG data as our decoder reads it.
        TIEBitmap expected = src;
        if (comp == ioPDF_JPEG) {
            const std::string image = PdfObject(f, 3);
            const size_t b = image.find("\nstream\n") + 8, e = image.rfind("\nendstream");
            ASSERT_LT(b, e);
            TIEJpegInfo info;
            ASSERT_TRUE(IEJpegDecode(std::span(reinterpret_cast<const uint8_t*>(image.data()) + b, e - b), expected, info));
            EXPECT_LT(MeanChannelDiff(expected, src), 3.0); // and that data is close to the page
        }
        const char* renderer[] = {"pdftoppm", "gs"};
        int r = 0;
        for (const TIEBitmap& back : {RenderPoppler(path, 1, true, dir), RenderGhostscript(path, 1, true, dir)}) {
            // Two JPEG decoders may round differently by a few levels.
            EXPECT_LE(MaxChannelDiff(back, expected), comp == ioPDF_JPEG ? 6 : 0) << CompName(comp) << " " << renderer[r++];
        }
    }
}

TEST(PdfInterop, PagesOfDifferentSizesAndTheInformationFields) {
    REQUIRE_ORACLES();
    TempDir dir;
    std::vector<TIEBitmap> pages{FaxLikePage(200, 100), NoisyPicture(50, 80, ie24RGB), FaxLikePage(64, 64)};
    std::vector<TIOParamsVals> recs(3);
    const int papers[3][2] = {{595, 842}, {612, 792}, {64, 64}};
    for (int i = 0; i < 3; ++i) {
        recs[i].PDF_PAPERWIDTH = papers[i][0];
        recs[i].PDF_PAPERHEIGHT = papers[i][1];
        recs[i].PDF_COMPRESSION = i == 1 ? ioPDF_LZW : ioPDF_G4FAX;
    }
    recs[0].PDF_TITLE = "Quarterly (draft) \\ notes";
    recs[0].PDF_AUTHOR = "Zo\xC3\xAB M\xC3\xBCller";
    recs[0].PDF_SUBJECT = "\xE6\x97\xA5\xE6\x9C\xAC"; // beyond Latin-1
    recs[0].PDF_KEYWORDS = "fax, scan";
    recs[0].PDF_CREATOR = "Scanner";
    recs[0].PDF_PRODUCER = "Vellumor";
    const std::string path = dir.File("mixed.pdf");
    const std::string f = WritePdf(pages, recs);
    WriteBytes(path, std::vector<uint8_t>(f.begin(), f.end()));
    EXPECT_EQ(QpdfProblems(path), "");
    EXPECT_EQ(PdfInfoField(path, "Pages"), "3");
    EXPECT_EQ(PdfInfoField(path, "Page    1 size", true).rfind("595 x 842 pts", 0), 0u);
    EXPECT_EQ(PdfInfoField(path, "Page    2 size", true).rfind("612 x 792 pts", 0), 0u);
    EXPECT_EQ(PdfInfoField(path, "Page    3 size", true), "64 x 64 pts");
    EXPECT_EQ(PdfInfoField(path, "Title"), recs[0].PDF_TITLE);
    EXPECT_EQ(PdfInfoField(path, "Author"), recs[0].PDF_AUTHOR);
    EXPECT_EQ(PdfInfoField(path, "Subject"), recs[0].PDF_SUBJECT);
    EXPECT_EQ(PdfInfoField(path, "Keywords"), "fax, scan");
    EXPECT_EQ(PdfInfoField(path, "Creator"), "Scanner");
    EXPECT_EQ(PdfInfoField(path, "Producer"), "Vellumor");
    EXPECT_FALSE(PdfInfoField(path, "CreationDate").empty());
    // The last page fills its paper exactly: pixel for pixel.
    EXPECT_EQ(MaxChannelDiff(RenderPoppler(path, 3, false, dir), pages[2]), 0);
}

TEST(PdfInterop, EmptyAndLargeDocuments) {
    REQUIRE_ORACLES();
    TempDir dir;
    {
        std::vector<TIEBitmap> none;
        std::vector<TIOParamsVals> recs;
        TIOParamsVals info;
        const std::string path = dir.File("empty.pdf");
        const std::string f = WritePdf(none, recs, nullptr, &info);
        WriteBytes(path, std::vector<uint8_t>(f.begin(), f.end()));
        EXPECT_EQ(QpdfProblems(path), "");
        // (poppler refuses a page tree without pages; qpdf counts them)
        EXPECT_EQ(RunCommand("qpdf --show-npages '" + path + "'"), "0\n");
    }
    {
        std::vector<TIEBitmap> pages;
        std::vector<TIOParamsVals> recs;
        for (int i = 0; i < 1000; ++i) {
            pages.push_back(FaxLikePage(40 + i % 13, 30));
            TIOParamsVals p;
            p.PDF_COMPRESSION = static_cast<TIOPDFCompression>(i % 6);
            recs.push_back(std::move(p));
        }
        bool ok = false;
        const std::string path = dir.File("thousand.pdf");
        const std::string f = WritePdf(pages, recs, &ok);
        ASSERT_TRUE(ok);
        WriteBytes(path, std::vector<uint8_t>(f.begin(), f.end()));
        EXPECT_EQ(QpdfProblems(path), "");
        EXPECT_EQ(PdfInfoField(path, "Pages"), "1000");
        EXPECT_NE(f.find("/lm1000 3000 0 R"), std::string::npos);
    }
}

// A document created on a stream is written as it grows: a page's image is in the stream before the
// next page is added, and the finished file is as sound and renders as the document written at the
// close.
TEST(PdfInterop, DocumentWrittenAsItGrowsIsWholeAndRendersBack) {
    REQUIRE_ORACLES();
    TempDir dir;
    const std::vector<TIEBitmap> sources = {FaxLikePage(333, 120), NoisyPicture(64, 48, ie24RGB, 3),
                                            FaxLikePage(101, 200)};
    const TIOPDFCompression comps[] = {ioPDF_G4FAX, ioPDF_LZW, ioPDF_RLE};
    TMemoryStream out;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    auto doc = IEPDFCreate(out);
    int64_t before = out.Size();
    for (size_t k = 0; k < sources.size(); ++k) {
        TIOParamsVals rec = PixelPaper(sources[k], comps[k]);
        ASSERT_TRUE(IEPDFSave(*doc, sources[k], rec, progress));
        // Uncompressed the colour page is 9 KB: its LZW stream alone makes the file grow by hundreds of bytes.
        EXPECT_GT(out.Size(), before + 100) << "page " << k << " was not written when it was added";
        before = out.Size();
    }
    TIOParamsVals info;
    info.PDF_TITLE = "Written (as it grows)";
    ASSERT_TRUE(IEPDFClose(doc, out, info));
    const std::string path = dir.File("grown.pdf");
    WriteBytes(path, out.Data());
    EXPECT_EQ(QpdfProblems(path), "");
    EXPECT_EQ(PdfInfoField(path, "Pages"), "3");
    EXPECT_EQ(PdfInfoField(path, "Title"), "Written (as it grows)");
    for (size_t k = 0; k < sources.size(); ++k) {
        const bool colour = sources[k].PixelFormat() != ie1g;
        EXPECT_EQ(MaxChannelDiff(RenderPoppler(path, static_cast<int>(k) + 1, colour, dir), sources[k]), 0) << k;
    }
}
