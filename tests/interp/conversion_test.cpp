// Real conversions through Ghostscript's library, in this process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "interp/pdfbuilder.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor {
namespace {

using test::ReadTiffFacts;
using test::TempDir;

// What each TIFF device writes: letter pages at 75 dpi are 638 x 825 pixels.
struct DeviceCase {
    // Passed to pdfInit1 as the output device, and also used as the suffix of the test name.
    const char* device;
    // Bits of one sample, not of a pixel: tiff12nc has 4 bits in each of 3 samples, 12 per pixel.
    int bits;
    int samples;
    const char* compression;
};
const DeviceCase kDevices[] = {
    {"tiffg3", 1, 1, "CCITT Group 3"}, {"tiffg4", 1, 1, "CCITT Group 4"}, {"tifflzw", 1, 1, "LZW"},
    {"tiffpack", 1, 1, "PackBits"},    {"tiffgray", 8, 1, "None"},        {"tiff12nc", 4, 3, "None"},
    {"tiff24nc", 8, 3, "None"},        {"tiff32nc", 8, 4, "None"},
};

class DeviceTest : public ::testing::TestWithParam<DeviceCase> {};

// Runs the same two pages as PostScript and as PDF through one device, then reads the facts back
// from the TIFF file, so both input kinds must give the same page count, size and format.
TEST_P(DeviceTest, ConvertsPostScriptAndPdfIntoEveryPage) {
    const DeviceCase& c = GetParam();
    TempDir dir;
    const std::string ps = dir.File("two pages.ps"), pdf = dir.File("two pages.pdf");
    test::WritePostScript(ps, 2);
    ASSERT_TRUE(test::MakePdf(ps, pdf));
    for (const std::string& input : {ps, pdf}) {
        const std::string out = dir.File(std::string("out ") + c.device + ".tif");
        // Both inputs write to the same name. Without the removal, a PDF conversion that wrote
        // nothing would pass on the file left by the PostScript one.
        std::filesystem::remove(out);
        TPDFBuilder b;
        // 8.5 x 11 inches at 75 dpi is 637.5 x 825, and the width comes out as 638.
        b.setResolution(75);
        b.pdfOpen();
        b.pdfInit1(input, out, c.device);
        b.pdfExit();
        b.pdfClose();
        const auto facts = ReadTiffFacts(out);
        EXPECT_EQ(facts.pages, 2) << input;
        EXPECT_EQ(facts.width, 638) << input;
        EXPECT_EQ(facts.height, 825) << input;
        EXPECT_EQ(facts.bitsPerSample, c.bits) << input;
        EXPECT_EQ(facts.samplesPerPixel, c.samples) << input;
        EXPECT_EQ(facts.compression, c.compression) << input;
    }
}

// GoogleTest accepts only letters, digits and underscores in these suffixes and needs them unique,
// so a device can be listed only once.
INSTANTIATE_TEST_SUITE_P(AllModes, DeviceTest, ::testing::ValuesIn(kDevices),
                         [](const auto& p) { return std::string(p.param.device); });

TEST(ConversionTest, PageCountOfPdfAndPostScript) {
    TempDir dir;
    // Parentheses delimit strings in PostScript, so these names would break a path pasted
    // unescaped into program text.
    const std::string ps = dir.File("seven (pages).ps"), pdf = dir.File("seven (pages).pdf");
    test::WritePostScript(ps, 7);
    ASSERT_TRUE(test::MakePdf(ps, pdf));
    const std::string broken = dir.File("broken.pdf"), bad = dir.File("bad.ps"), liar = dir.File("liar.ps");
    test::WriteText(broken, "%PDF-1.4\nnot really\n");
    // The page is shown before the unknown operator fails, yet the expected count is 0: a failed
    // run reports no partial count.
    test::WriteText(bad, "%!PS\nshowpage nosuchoperator\n");
    // Prints what looks like a count, then shows two pages.
    test::WriteText(liar, "%!PS\n(\\nVellumorPageCount 99\\n) print showpage showpage\n");
    // One builder makes the six counts without pdfOpen or pdfClose around them, so each count has
    // to leave it ready for the next.
    TPDFBuilder b;
    std::string seen;
    b.setOutputEvent([&seen](std::string& v, int) { seen += v; });
    EXPECT_EQ(b.pdfPageCount(pdf), 7);
    EXPECT_EQ(b.pdfPageCount(ps), 7);
    EXPECT_EQ(b.pdfPageCount(liar), 2);
    EXPECT_EQ(b.pdfPageCount(broken), 0);
    EXPECT_EQ(b.pdfPageCount(bad), 0);
    EXPECT_EQ(b.pdfPageCount(dir.File("missing.pdf")), 0);
    // The count pass is the component's own business: its handler saw none of it and is still in place.
    EXPECT_EQ(seen.find("VellumorPageCount"), std::string::npos);
    EXPECT_TRUE(static_cast<bool>(b.getOutputEvent()));
}

TEST(ConversionTest, PageRangeConvertsThoseDocumentPagesOnly) {
    TempDir dir;
    const std::string ps = dir.File("five.ps");
    test::WritePostScript(ps, 5);
    // Both ends are included and a last page of 0 means up to the end: of five pages, 2 to 3 gives
    // two, 4 to 0 gives pages 4 and 5, and 5 to 5 gives one.
    for (const auto& [first, last, pages] : std::vector<std::tuple<int, int, int>>{{2, 3, 2}, {4, 0, 2}, {5, 5, 1}}) {
        const std::string out = dir.File("range" + std::to_string(first) + ".tif");
        TPDFBuilder b;
        b.setPageRange(first, last);
        b.pdfOpen();
        b.pdfInit1(ps, out, "tiffg4");
        b.pdfExit();
        b.pdfClose();
        EXPECT_EQ(ReadTiffFacts(out).pages, pages) << first;
    }
}

TEST(ConversionTest, OutputNameWithPercentIsWrittenLiterally) {
    TempDir dir;
    const std::string ps = dir.File("a.ps");
    test::WritePostScript(ps, 2);
    TPDFBuilder b;
    b.pdfOpen();
    // Ghostscript reads %d in an output name as the page number and writes one file per page.
    // Unescaped, page 1 would go to 1001.tif; here both pages must land in the one file named
    // literally.
    b.pdfInit1(ps, dir.File("100%d.tif"), "tiffg4");
    b.pdfExit();
    b.pdfClose();
    EXPECT_EQ(ReadTiffFacts(dir.File("100%d.tif")).pages, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.File("1001.tif")));
}

TEST(ConversionTest, ConsoleOutputIsRelayedAndInputAlwaysEmpty) {
    TempDir dir;
    const std::string ps = dir.File("talk.ps");
    // Prints a greeting, then how many bytes it could read from the console.
    test::WriteText(ps, "%!PS\n(greeting from the document) print flush\n"
                        "(%stdin) (r) file 100 string readstring pop length (read:) print == flush\n");
    TPDFBuilder b;
    std::string output;
    int inputRequests = 0;
    b.setOutputEvent([&](std::string& value, int len) {
        EXPECT_EQ(static_cast<int>(value.size()), len);
        output += value;
    });
    b.setInputEvent([&](std::string& value, int) {
        ++inputRequests;
        value = "typed by the handler\n"; // discarded
    });
    b.pdfOpen();
    b.pdfInit1(ps, dir.File("talk.tif"), "tiffg4");
    b.pdfExit();
    b.pdfClose();
    // The handlers refer to output and inputRequests, which are destroyed before b because they
    // are declared after it, so they are taken off while those still exist.
    b.setOutputEvent(nullptr);
    b.setInputEvent(nullptr);
    EXPECT_NE(output.find("greeting from the document"), std::string::npos) << output;
    // The document read zero bytes although the input handler supplied text, which shows that the
    // handler is asked but its answer is dropped.
    EXPECT_NE(output.find("read:0"), std::string::npos) << output;
    EXPECT_GE(inputRequests, 1);
}

TEST(ConversionTest, InterpreterFailureIsParserError) {
    TempDir dir;
    const std::string ps = dir.File("bad.ps");
    test::WriteText(ps, "%!PS\nthis_is_not_an_operator\n");
    TPDFBuilder b;
    b.setErrorEvent([](std::string&, int) {});
    b.setOutputEvent([](std::string&, int) {});
    b.pdfOpen();
    try {
        b.pdfInit1(ps, dir.File("bad.tif"), "tiffg4");
        FAIL() << "no error";
    } catch (const EInterpError& e) {
        EXPECT_STREQ(e.what(), "Parser error");
    }
    // pdfInit1 threw after pdfOpen had succeeded, so the exit and close are still due before the
    // builder can be opened again below.
    b.pdfExit();
    b.pdfClose();
    b.setErrorEvent(nullptr);
    b.setOutputEvent(nullptr);
    // The component can be opened again after a failure.
    test::WritePostScript(ps, 1);
    b.pdfOpen();
    b.pdfInit1(ps, dir.File("good.tif"), "tiffg4");
    b.pdfExit();
    b.pdfClose();
    EXPECT_EQ(ReadTiffFacts(dir.File("good.tif")).pages, 1);
}

TEST(ConversionTest, DocumentEndingInQuitIsNotAFailure) {
    // The run entry answers "quit" with its quit code, which is negative but no error.
    TempDir dir;
    const std::string ps = dir.File("quit.ps");
    test::WriteText(ps, "%!PS\n0 0 0 setrgbcolor 72 72 72 72 rectfill showpage quit\n");
    TPDFBuilder b;
    b.pdfOpen();
    EXPECT_NO_THROW(b.pdfInit1(ps, dir.File("quit.tif"), "tiffg4"));
    b.pdfExit();
    b.pdfClose();
    EXPECT_EQ(ReadTiffFacts(dir.File("quit.tif")).pages, 1);
}

TEST(RenderTest, PagesArriveInThePageBitmapTopDown) {
    TempDir dir;
    const std::string ps = dir.File("render.ps");
    test::WritePostScript(ps, 2);
    // The depth is set by a free function and not on the builder. The ie24RGB format expected in
    // the page handler depends on it.
    SetScreenColorDepth(24);
    TPDFBuilder b;
    b.setOutputEvent([](std::string&, int) {});
    int pages = 0;
    // A failed ASSERT in this lambda leaves only the lambda, and the conversion goes on. The count
    // checked at the end catches pages that never arrive.
    b.setPageEvent([&] {
        ++pages;
        ASSERT_EQ(b.PageWidth(), 638);
        ASSERT_EQ(b.PageHeight(), 825);
        const TIEBitmap* page = b.getPage();
        ASSERT_EQ(page->PixelFormat(), ie24RGB);
        // The black square is 1 inch from the left and from the bottom: rows 675..749 from the top.
        EXPECT_EQ(page->GetPixelRGB(110, 825 - 110), kBlack);
        // The mirror position of the black pixel: a bitmap stored bottom up would be black here.
        EXPECT_EQ(page->GetPixelRGB(110, 110), kWhite);
        // Same row as the black pixel, but column 30 lies left of the square, which starts at
        // column 75.
        EXPECT_EQ(page->GetPixelRGB(30, 825 - 110), kWhite);
    });
    b.pdfOpen();
    b.pdfInit(ps, 0, "");
    b.pdfExit();
    b.pdfClose();
    b.setPageEvent(nullptr);
    b.setOutputEvent(nullptr);
    EXPECT_EQ(pages, 2);
}

// Every screen depth: the page bitmap shows white paper, a black square and a red square.
TEST(RenderTest, EveryScreenDepthGivesTheRightColours) {
    TempDir dir;
    const std::string ps = dir.File("colours.ps");
    // The page is 2 x 2 inches in four equal quarters. PostScript counts from the lower left
    // corner, so black fills the lower left quarter and red the upper right, while bitmap rows
    // count from the top.
    test::WriteText(ps, "%!PS\n<< /PageSize [144 144] >> setpagedevice\n"
                        "0 0 0 setrgbcolor 0 0 72 72 rectfill\n1 0 0 setrgbcolor 72 72 72 72 rectfill\nshowpage\n");
    struct Case {
        int depth;
        // False only for depth 1, where two colours cannot hold red beside black and white; the
        // red pixel is then not checked.
        bool colour; // red survives
    } cases[] = {{1, false}, {4, true}, {8, true}, {16, true}, {24, true}, {32, true}};
    const TRGB red = TRGB::FromRGB(255, 0, 0);
    for (const auto& c : cases) {
        SetScreenColorDepth(c.depth);
        TPDFBuilder b;
        b.setOutputEvent([](std::string&, int) {});
        int pages = 0;
        b.setPageEvent([&] {
            ++pages;
            const TIEBitmap* page = b.getPage();
            ASSERT_EQ(page->Width(), 150) << c.depth; // 2 inches at 75 dpi
            EXPECT_EQ(page->GetPixelRGB(30, 120), kBlack) << c.depth;  // lower left
            EXPECT_EQ(page->GetPixelRGB(30, 30), kWhite) << c.depth;   // upper left
            EXPECT_EQ(page->GetPixelRGB(120, 120), kWhite) << c.depth; // lower right
            if (c.colour) {
                EXPECT_EQ(page->GetPixelRGB(120, 30), red) << c.depth;
            }
        });
        b.pdfOpen();
        b.pdfInit(ps, 1, "");
        b.pdfExit();
        b.pdfClose();
        b.setPageEvent(nullptr);
        b.setOutputEvent(nullptr);
        EXPECT_EQ(pages, 1) << c.depth;
    }
    // The depth outlives the builders and the loop ends at 32, so 24 is put back for tests that
    // run later in this process.
    SetScreenColorDepth(24);
}

} // namespace
} // namespace vellumor
