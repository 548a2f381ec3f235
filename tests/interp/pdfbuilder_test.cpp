/*
 * Checks TPDFBuilder without running a conversion: its display record, its resolution and the
 * argument vectors it builds from paths, page choices and screen depth. The page image tests then
 * feed hand-made buffers through image_create, image_size and image_copy, in that order, since the
 * copy relies on the header and row length the size call accepted. Screen depth, handler slots and
 * the record behind img() are shared beyond one test, so each test restores, clears or sets up
 * afresh what it touches.
 */
#include "interp/pdfbuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "interp/pdfimage.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor {
namespace {

// Keeps the messages in the order they arrive, so a test can check both their number and their
// text.
class TRecordingSink : public TMessageSink {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> messages;
};

TEST(PDFBuilderTest, ConstructionFillsTheDisplayRecordAndResolution) {
    TPDFBuilder b;
    EXPECT_EQ(b.Resolution(), 75);
    EXPECT_EQ(b.Instance(), nullptr);
    const TDisplayCallbacks& d = b.DisplayCallbacks;
    EXPECT_EQ(d.size, static_cast<int>(sizeof(TDisplayCallbacks)));
    if (sizeof(void*) == 8) {
        // Three 4-byte numbers padded to 16 bytes, plus ten 8-byte callback pointers, make 96. A
        // different total means the record no longer has the layout declared by version 1.0.
        EXPECT_EQ(d.size, 96);
    }
    EXPECT_EQ(d.version_major, 1);
    EXPECT_EQ(d.version_minor, 0);
    for (const void* cb : {reinterpret_cast<const void*>(d.display_open), reinterpret_cast<const void*>(d.display_preclose),
                           reinterpret_cast<const void*>(d.display_close), reinterpret_cast<const void*>(d.display_presize),
                           reinterpret_cast<const void*>(d.display_size), reinterpret_cast<const void*>(d.display_sync),
                           reinterpret_cast<const void*>(d.display_page), reinterpret_cast<const void*>(d.display_update)})
        EXPECT_NE(cb, nullptr);
    // With both memory callbacks null, the display device allocates the page image itself.
    EXPECT_EQ(d.display_memalloc, nullptr);
    EXPECT_EQ(d.display_memfree, nullptr);
}

TEST(PDFBuilderTest, SetResolutionRefusesZeroAndNegativeWithAMessage) {
    struct Case {
        int value;
        int expected;
        // A refused value leaves the default 75 in place. For {75, 75} the number alone could not
        // tell acceptance from refusal, so the message column decides.
        bool message;
    } cases[] = {{0, 75, true}, {-5, 75, true}, {75, 75, false}, {200, 200, false}, {1, 1, false}};
    for (const auto& c : cases) {
        // Declared before the builder, so it is destroyed after it and the pointer stays valid for
        // the builder's whole life.
        TRecordingSink sink;
        TPDFBuilder b(&sink);
        b.setResolution(c.value);
        EXPECT_EQ(b.Resolution(), c.expected) << c.value;
        if (c.message) {
            ASSERT_EQ(sink.messages.size(), 1u) << c.value;
            EXPECT_EQ(sink.messages[0], "The resolution cannot be negative");
        } else {
            EXPECT_TRUE(sink.messages.empty()) << c.value;
        }
    }
}

TEST(PDFBuilderTest, ConversionVectorEntryByEntry) {
    TPDFBuilder b;
    const auto args = b.ConversionArguments("/docs/my file.ps", "/out/dir with space/my file.tif", "tiffg4");
    // Each switch is one entry of its own, so paths with spaces need no quotes. Other tests index
    // into this order: 4 is the device, 5 the resolution, 6 the output, 7 the strip size and 8 the
    // input when no page range is set.
    const std::vector<std::string> expected{ProgramPath(),
                                            "-dSAFER",
                                            "-dBATCH",
                                            "-dNOPAUSE",
                                            "-sDEVICE=tiffg4",
                                            "-r75",
                                            "-sOutputFile=/out/dir with space/my file.tif",
                                            "-dMaxStripSize=8192",
                                            "/docs/my file.ps"};
    EXPECT_EQ(args, expected);
    EXPECT_FALSE(args[0].empty());
    b.setResolution(200);
    EXPECT_EQ(b.ConversionArguments("/a.ps", "/a.tif", "tiff24nc")[5], "-r200");
    EXPECT_EQ(b.ConversionArguments("/a.ps", "/a.tif", "tiff24nc")[4], "-sDEVICE=tiff24nc");
}

TEST(PDFBuilderTest, PageRangeGoesBeforeTheInput) {
    struct Case {
        int first, last;
        std::vector<std::string> range; // switches between -dMaxStripSize and the input
    };
    // A negative first page drops the last page too: {-2, 9} gives no switches at all.
    const Case cases[] = {
        {0, 0, {}},                                       // the whole document
        {3, 7, {"-dFirstPage=3", "-dLastPage=7"}},
        {5, 0, {"-dFirstPage=5"}},                        // to the end of the document
        {5, 4, {"-dFirstPage=5"}},                        // a last page before the first means the end
        {-2, 9, {}},
    };
    for (const Case& c : cases) {
        TPDFBuilder b;
        b.setPageRange(c.first, c.last);
        const auto args = b.ConversionArguments("/a.pdf", "/a.tif", "tiffg4");
        // Nine entries are fixed: eight before the range and the input after it. For {3, 7} that
        // makes 11, with the range at positions 8 and 9.
        ASSERT_EQ(args.size(), 9 + c.range.size()) << c.first;
        EXPECT_EQ(args[7], "-dMaxStripSize=8192");
        EXPECT_EQ(std::vector<std::string>(args.begin() + 8, args.end() - 1), c.range) << c.first;
        EXPECT_EQ(args.back(), "/a.pdf");
    }
}

TEST(PDFBuilderTest, PathsThatTheInterpreterWouldMisreadAreMadeSafe) {
    TPDFBuilder b;
    const std::string cwd = std::filesystem::current_path().string();
    // A "%" would start a page-number format; a leading "-" would be a switch; a leading "|" a pipe.
    const auto args = b.ConversionArguments("-dNOSAFER.ps", "|rm out%d.tif", "tiffg4");
    // Putting the working directory in front makes "/" the first character, so neither "|" nor "-"
    // leads the name. The "%" is then doubled to stand for itself. The expected text uses cwd
    // unescaped, so this holds only when the directory's own path has no "%".
    EXPECT_EQ(args[6], "-sOutputFile=" + cwd + "/|rm out%%d.tif");
    EXPECT_EQ(args[8], cwd + "/-dNOSAFER.ps");
    EXPECT_EQ(EscapeOutputFileName("/a/100%.tif"), "/a/100%%.tif");
}

TEST(PDFBuilderTest, RenderVectorsForEveryPageChoice) {
    TPDFBuilder b;
    // The depth is global and decides -dDisplayFormat, so it is fixed at 24 here and put back at
    // the end. The checks are EXPECT, which carry on after a failure, so the restoring line is
    // still reached.
    const int saved = ScreenColorDepth();
    SetScreenColorDepth(24);
    const std::vector<std::string> head{ProgramPath(), "-sDEVICE=display", "-dDisplayFormat=198660", "-r75"};
    struct Case {
        // Page 3 becomes both first and last page. The paper size is passed in every call but
        // appears only for -1, and 0 adds neither.
        int page;
        std::vector<std::string> tail;
    } cases[] = {
        {3, {"-dFirstPage=3", "-dLastPage=3", "-f", "/d/x.pdf"}},
        {-1, {"-sPAPERSIZE=a4", "-f", "/d/x.pdf"}},
        {0, {"-f", "/d/x.pdf"}},
    };
    for (const auto& c : cases) {
        auto expected = head;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(b.RenderArguments("/d/x.pdf", c.page, "a4"), expected) << c.page;
    }
    SetScreenColorDepth(saved);
}

TEST(PDFBuilderTest, DisplayFormatFollowsTheScreenDepth) {
    struct Case {
        int depth;
        unsigned code;
    } cases[] = {{32, 198660}, {24, 198660}, {16, 204801}, {15, 198660}, {8, 198657},
                 {7, 197633},  {4, 197633},  {3, 196865},  {1, 196865}};
    // These decimal codes are formats that the page image test below lists in hex: 198660 is
    // 0x30804 (24 bits), 204801 is 0x32001 (16 bits) and 198657 is 0x30801 (8 bits, 96 colours). A
    // code changed here must stay one that image_size accepts.
    for (const auto& c : cases) EXPECT_EQ(DisplayFormatForDepth(c.depth), c.code) << c.depth;
}

TEST(PDFBuilderTest, MissingInputIsReportedBeforeTheLibraryIsCalled) {
    TPDFBuilder b;
    try {
        b.pdfInit1("/no/such/a.ps", "/tmp/x.tif", "tiffg4");
        FAIL() << "no error";
    } catch (const EInterpError& e) {
        EXPECT_STREQ(e.what(), "File /no/such/a.ps does not exist.");
    }
    // The other entry point must refuse a missing file in the same way, even with page 0 and no
    // paper size.
    EXPECT_THROW(b.pdfInit("/no/such/a.ps", 0, ""), EInterpError);
}

TEST(PDFBuilderTest, HandlerSlotsAreSharedByEveryComponent) {
    TPDFBuilder a, b;
    int polls = 0;
    a.setPollEvent([&] { ++polls; });
    ASSERT_TRUE(b.getPollEvent());
    b.getPollEvent()();
    EXPECT_EQ(polls, 1);
    // The handler holds a reference to the local polls. Left in the shared slot, it would outlive
    // that variable and could be called by a later test.
    a.setPollEvent(nullptr);
    EXPECT_FALSE(b.getPollEvent());
    // The page bitmap is shared too and outlives every component but the last.
    EXPECT_EQ(a.getPage(), b.getPage());
}

// Image header choice for every display format the device may report.
TEST(PageImageTest, SizeChoosesBitsAndColoursFromTheFormat) {
    struct Case {
        uint32_t format;
        bool accepted;
        int bits;
        unsigned colours;
    } cases[] = {
        {0x30101, true, 1, 2},    {0x30401, true, 4, 16},  {0x30801, true, 8, 96},
        {0x32001, true, 16, 0},   {0x22001, true, 24, 0},  {0x30102, true, 1, 2},
        {0x30402, true, 4, 16},   {0x30802, true, 8, 256}, {0x30804, true, 24, 0},
        {0x30808, true, 24, 0},   {0x30202, false, 0, 0},  {0x30104, false, 0, 0},
    };
    for (const auto& c : cases) {
        image_create(nullptr, nullptr);
        // img() is one shared record, so the fields are zeroed for each row. A refused format must
        // leave them at 0, not at the values of the row before.
        img().header.biBitCount = 0;
        img().header.biClrUsed = 0;
        EXPECT_EQ(image_size(10, 5, 32, c.format, nullptr), c.accepted) << std::hex << c.format;
        EXPECT_EQ(img().header.biBitCount, c.bits) << std::hex << c.format;
        EXPECT_EQ(img().header.biClrUsed, c.colours) << std::hex << c.format;
        EXPECT_EQ(img().header.biClrImportant, c.colours) << std::hex << c.format;
    }
}

TEST(PageImageTest, CopyTurnsBottomUpRgbRowsTopDown) {
    // Two rows of 2 pixels, bottom row first, little-endian RGB (blue first), rows padded to 8 bytes.
    const uint8_t image[16] = {1, 2, 3, 4, 5, 6, 0, 0, /* bottom */ 10, 20, 30, 40, 50, 60, 0, 0 /* top */};
    image_create(nullptr, nullptr);
    ASSERT_TRUE(image_size(2, 2, 8, 0x30804, image));
    TIEBitmap page;
    ASSERT_TRUE(image_copy(page));
    ASSERT_EQ(page.PixelFormat(), ie24RGB);
    // Page row 0 comes from bytes 8 to 15, the second row in memory. Pixel (1, 1) is bytes 3 to 5
    // of the first, and the two padding bytes of each row are skipped.
    EXPECT_EQ(page.GetPixelRGB(0, 0), (TRGB{10, 20, 30}));
    EXPECT_EQ(page.GetPixelRGB(1, 0), (TRGB{40, 50, 60}));
    EXPECT_EQ(page.GetPixelRGB(1, 1), (TRGB{4, 5, 6}));
}

TEST(PageImageTest, RefusedFormatCopiesNothing) {
    const uint8_t image[64] = {};
    image_create(nullptr, nullptr);
    ASSERT_TRUE(image_size(2, 2, 8, 0x30804, image));
    // Grey with 2 bits per component is refused: the old 24-bit header must not be used to read the
    // new, smaller image.
    EXPECT_FALSE(image_size(64, 2, 16, 0x30202, image));
    // The 3 x 3 size differs from both images, so an unchanged width shows that the page was left
    // alone. Read as 24-bit, 64 pixels would need 192 bytes a row, more than the whole buffer
    // holds.
    TIEBitmap page(3, 3, ie8g);
    EXPECT_FALSE(image_copy(page));
    EXPECT_EQ(page.Width(), 3);
    // A row length too short for the width is refused as well.
    ASSERT_TRUE(image_size(100, 2, 8, 0x30804, image));
    // 100 pixels of 3 bytes need 300 bytes a row, but the row length is 8. image_size accepts
    // this, so the check has to happen in image_copy.
    EXPECT_FALSE(image_copy(page));
}

} // namespace
} // namespace vellumor
