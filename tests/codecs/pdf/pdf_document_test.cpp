// Structure of the documents the page-image writer makes: object numbering, shared resources, the
// image dictionaries of every compression, placement on the paper and the document information.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../image_oracle.h"
#include "codecs/pdf/pdf.h"
#include "pdf_test_util.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

// Fields not set here keep the defaults of TIOParamsVals, so a test states only the compression
// and paper it is about. The paper is in points, and the default 595 x 842 is A4.
TIOParamsVals Record(TIOPDFCompression comp, int paperW = 595, int paperH = 842) {
    TIOParamsVals p;
    p.PDF_COMPRESSION = comp;
    p.PDF_PAPERWIDTH = paperW;
    p.PDF_PAPERHEIGHT = paperH;
    return p;
}

// Decodes RunLengthDecode data; false on a malformed stream (no end marker, a group past the end).
bool RunLengthDecode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    // A length byte n below 128 announces n + 1 bytes to copy, one above 128 announces 257 - n
    // copies of the next byte, and 128 ends the data. Output is appended, so the caller passes an
    // empty vector.
    size_t i = 0;
    while (i < in.size()) {
        const uint8_t n = in[i++];
        // The end marker has to be the last byte: data after it makes the result false, although
        // everything before it was decoded.
        if (n == 128) return i == in.size();
        if (n < 128) {
            // i already stands past the length byte here. For {2, 1, 2, 3, 128} n is 2 and i is 1,
            // so bytes 1 to 3 are copied and i moves to 4, the end marker.
            if (i + n + 1 > in.size()) return false;
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + n + 1));
            i += n + 1;
        } else {
            if (i >= in.size()) return false;
            // With n = 254 this appends 3 copies, with n = 129 the longest run, 128 copies.
            out.insert(out.end(), 257 - n, in[i++]);
        }
    }
    // Input that runs out before a 128 is malformed, and so is input with no bytes at all.
    return false;
}

} // namespace

// The coded bytes are compared exactly, so another coding that decodes to the same data fails too.
// The round-trip test below is the one that accepts every valid coding.
TEST(PdfRunLength, CodesRunsAndLiteralGroups) {
    const struct {
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        const char* why;
    } cases[] = {
        {{}, {128}, "empty data is just the end marker"},
        {{7}, {0, 7, 128}, "one byte is a literal group of one"},
        {{5, 5}, {255, 5, 128}, "a pair is a run of two"},
        {{1, 2, 3}, {2, 1, 2, 3, 128}, "different bytes share a literal group"},
        {{1, 2, 2, 2}, {1, 1, 2, 255, 2, 128}, "a group ends after the first byte of a pair"},
        {{9, 9, 9, 4}, {254, 9, 0, 4, 128}, "a run, then a literal"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> coded;
        IEPDFRunLengthEncode(c.in, coded);
        EXPECT_EQ(coded, c.out) << c.why;
    }
    // Long runs and literals split at 128 bytes.
    std::vector<uint8_t> run(300, 0xAA), coded;
    IEPDFRunLengthEncode(run, coded);
    // 300 bytes are split into 128 + 128 + 44, and the length bytes are 257 - 128 = 129 twice and
    // 257 - 44 = 213.
    EXPECT_EQ(coded, (std::vector<uint8_t>{129, 0xAA, 129, 0xAA, 213, 0xAA, 128}));
}

TEST(PdfRunLength, RoundTripsMixedData) {
    // The fixed seed makes the same data in each run, so a failure can be repeated.
    std::mt19937 rng(4);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<uint8_t> data;
        while (data.size() < 2000) {
            const uint8_t v = static_cast<uint8_t>(rng() % 3);
            // About one step in four adds 0 to 399 equal bytes, enough to cross the 128-byte
            // limit; the others add a single byte. With only three values, neighbouring single
            // bytes are often equal, which also gives short runs between the literals.
            const size_t len = rng() % 4 == 0 ? rng() % 400 : 1;
            data.insert(data.end(), len, v);
        }
        std::vector<uint8_t> coded, decoded;
        IEPDFRunLengthEncode(data, coded);
        ASSERT_TRUE(RunLengthDecode(coded, decoded));
        EXPECT_EQ(decoded, data);
    }
}

// The catalog is object 1 and the shared resources are object 2. Page i then takes three numbers:
// image 3i, content 3i + 1 and page 3i + 2. Three pages end at 11, so the page tree is 12 and the
// information dictionary 13.
TEST(PdfDocument, ObjectNumbersResourcesAndPageTree) {
    std::vector<TIEBitmap> pages;
    std::vector<TIOParamsVals> recs;
    for (int i = 0; i < 3; ++i) {
        // The middle page is in colour and each page has its own width and noise, so the numbering
        // is checked across mixed pages.
        pages.push_back(NoisyPicture(40 + i, 30, i == 1 ? ie24RGB : ie1g, static_cast<uint32_t>(i + 1)));
        recs.push_back(Record(ioPDF_G4FAX));
    }
    bool ok = false;
    const std::string file = WritePdf(pages, recs, &ok);
    ASSERT_TRUE(ok);
    // The catalog comes first in the file but names the page tree, whose number depends on how
    // many pages were added.
    EXPECT_EQ(PdfObject(file, 1), "<< /Type /Catalog\n/Pages 12 0 R\n>>");
    // One dictionary serves all the pages. The number in each /lm name is the page's place,
    // counted from 1, and the content stream of that page has to use the same name.
    EXPECT_EQ(PdfObject(file, 2), "<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm1 3 0 R\n/lm2 6 0 R\n/lm3 9 0 R\n>>\n>>");
    for (int i = 1; i <= 3; ++i) {
        const std::string image = PdfObject(file, 3 * i);
        // rfind with start position 0 can match only at the beginning, so this is a test for a
        // prefix.
        EXPECT_EQ(image.rfind("<< /Type /XObject\n/Subtype /Image\n/Length ", 0), 0u) << image.substr(0, 80);
        EXPECT_EQ(PdfObject(file, 3 * i + 2),
                  "<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents " + std::to_string(3 * i + 1) +
                      " 0 R\n/Parent 12 0 R\n>>");
        EXPECT_NE(PdfObject(file, 3 * i + 1).find("/lm" + std::to_string(i) + " Do\nQ\nendstream"), std::string::npos);
    }
    EXPECT_EQ(PdfObject(file, 12), "<< /Type /Pages\n/Kids [5 0 R 8 0 R 11 0 R ]\n/Count 3\n>>");
    EXPECT_EQ(PdfObject(file, 13).rfind("<< /CreationDate (D:", 0), 0u);
    // Size is the highest object number plus one, because the table also counts object 0.
    EXPECT_NE(file.find("trailer\n<< /Size 14\n/Root 1 0 R\n/Info 13 0 R\n>>"), std::string::npos);
    // The writer reports through the caller's records: after the call they describe each page as
    // it was stored, 8 bits and 3 samples for colour, 1 and 1 for two-level.
    EXPECT_EQ(recs[1].BITSPERSAMPLE, 8);
    EXPECT_EQ(recs[1].SAMPLESPERPIXEL, 3);
    EXPECT_EQ(recs[0].BITSPERSAMPLE, 1);
    EXPECT_EQ(recs[0].SAMPLESPERPIXEL, 1);
}

TEST(PdfDocument, ImageDictionariesOfEveryCompression) {
    // In the fax parameters a K of -1 means Group 4 and a positive K means Group 3 with
    // two-dimensional coding. Columns and Rows have to agree with the 21 x 9 picture made in the
    // loop below.
    const std::string fax = "/Filter /CCITTFaxDecode\n/DecodeParms << /K %K\n/BlackIs1 false\n/Columns 21\n/Rows 9\n"
                            "/EndOfLine false\n/Uncompressed true\n/EncodedByteAlign false\n/EndOfBlock false\n>>\n";
    // Each call works on its own copy of the template, so the placeholder is still there for the
    // next case.
    auto withK = [&](const char* k) {
        std::string s = fax;
        s.replace(s.find("%K"), 2, k);
        return s;
    };
    const struct {
        TIEPixelFormat format;
        TIOPDFCompression comp;
        std::string entries; // between Length and Width
        TIOPDFCompression stored;
    } cases[] = {
        {ie1g, ioPDF_UNCOMPRESSED, "/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", ioPDF_UNCOMPRESSED},
        {ie1g, ioPDF_RLE, "/Filter [/RunLengthDecode ]\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", ioPDF_RLE},
        {ie1g, ioPDF_G4FAX, withK("-1") + "/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", ioPDF_G4FAX},
        {ie1g, ioPDF_G3FAX2D, withK("1") + "/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", ioPDF_G3FAX2D},
        // Two-level pages take no JPEG: Group 3 2-D instead, and the record says so.
        {ie1g, ioPDF_JPEG, withK("1") + "/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", ioPDF_G3FAX2D},
        {ie1g, ioPDF_LZW, "/Filter /LZWDecode\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", ioPDF_LZW},
        // Colour pages: the fax codings and RunLength store the rows as they are.
        {ie24RGB, ioPDF_UNCOMPRESSED, "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", ioPDF_UNCOMPRESSED},
        {ie24RGB, ioPDF_RLE, "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", ioPDF_RLE},
        {ie24RGB, ioPDF_G4FAX, "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", ioPDF_G4FAX},
        {ie24RGB, ioPDF_G3FAX2D, "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", ioPDF_G3FAX2D},
        {ie24RGB, ioPDF_JPEG, "/Filter /DCTDecode\n/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", ioPDF_JPEG},
        {ie24RGB, ioPDF_LZW, "/Filter /LZWDecode\n/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", ioPDF_LZW},
        // Grey and palette pages are colour pages.
        {ie8g, ioPDF_G4FAX, "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", ioPDF_G4FAX},
        {ie8p, ioPDF_UNCOMPRESSED, "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", ioPDF_UNCOMPRESSED},
    };
    // Each case gets a document of its own with one page, which is why the image is always object
    // 3.
    for (const auto& c : cases) {
        std::vector<TIEBitmap> pages{NoisyPicture(21, 9, c.format, 3)};
        std::vector<TIOParamsVals> recs{Record(c.comp)};
        bool ok = false;
        const std::string file = WritePdf(pages, recs, &ok);
        const std::string what = std::to_string(static_cast<int>(c.format)) + "/" + std::to_string(static_cast<int>(c.comp));
        ASSERT_TRUE(ok) << what;
        const std::string image = PdfObject(file, 3);
        // The slice from the end of the Length line to the start of Width holds every entry
        // between them. Comparing it whole also catches an entry that should not be there, which a
        // search for single entries would miss.
        const size_t afterLength = image.find('\n', image.find("/Length ")) + 1;
        const size_t width = image.find("/Width 21\n/Height 9\n>>\nstream\n");
        ASSERT_NE(width, std::string::npos) << what;
        EXPECT_EQ(image.substr(afterLength, width - afterLength), c.entries) << what;
        // The record changes only for JPEG on a two-level page. A colour page asked for as fax
        // keeps the fax value, although its rows are stored without a filter.
        EXPECT_EQ(recs[0].PDF_COMPRESSION, c.stored) << what;
        if (c.format == ie24RGB && c.entries.find("Filter") == std::string::npos) {
            // The length also shows that rows are packed: 21 pixels take 63 bytes, and padding
            // each row to a multiple of four would give 64 x 9 = 576.
            EXPECT_NE(image.find("/Length 567\n"), std::string::npos) << what; // 21 x 9 x 3 bytes
        }
    }
}

TEST(PdfDocument, GreyJpegPagesAreDeviceGray) {
    std::vector<TIEBitmap> pages{SmoothPicture(32, 16, ie24RGB)};
    std::vector<TIOParamsVals> recs{Record(ioPDF_JPEG)};
    // The bitmap stays 24-bit colour. The colour space entry has to follow the JPEG setting, since
    // it must agree with the number of components in the coded data.
    recs[0].JPEG_COLORSPACE = ioJPEG_GRAYLEV;
    const std::string file = WritePdf(pages, recs);
    EXPECT_NE(PdfObject(file, 3).find("/Filter /DCTDecode\n/ColorSpace /DeviceGray\n"), std::string::npos);
}

// The scale is the smaller of paper width / image width and paper height / image height, and
// fractions of a point are dropped. For 1728 x 2200 on A4 the width gives 595 / 1728, so the
// height is 757.5, cut to 757. PDF counts y from the bottom edge, so the image is raised by 842 -
// 757 = 85 to touch the top.
TEST(PdfDocument, ImageIsFittedToThePaperAtTheTopLeft) {
    const struct {
        int w, h, paperW, paperH;
        const char* matrix;
    } cases[] = {
        {1728, 2200, 595, 842, "595 0 0 757 0 85 cm"}, // a fax page on A4: width limits
        {2200, 1728, 595, 842, "595 0 0 467 0 375 cm"},
        {100, 50, 100, 50, "100 0 0 50 0 0 cm"},       // paper of the image's size
        {10, 20, 612, 792, "396 0 0 792 0 0 cm"},      // scaled up: height limits
        {5000, 1, 100, 100, "100 0 0 1 0 99 cm"},      // a drawn side never falls below 1
    };
    for (const auto& c : cases) {
        std::vector<TIEBitmap> pages{TIEBitmap(c.w, c.h, ie1g)};
        pages[0].Fill(TRGB{255, 255, 255});
        std::vector<TIOParamsVals> recs{Record(ioPDF_G4FAX, c.paperW, c.paperH)};
        const std::string file = WritePdf(pages, recs);
        // q and Q save and restore the graphics state around the matrix. With one page, object 4
        // is the content and object 5 the page.
        EXPECT_NE(PdfObject(file, 4).find(std::string("q\n") + c.matrix + "\n/lm1 Do\nQ"), std::string::npos)
            << c.w << "x" << c.h << ": " << PdfObject(file, 4);
        EXPECT_NE(PdfObject(file, 5).find("/MediaBox [0 0 " + std::to_string(c.paperW) + " " + std::to_string(c.paperH) + " ]"),
                  std::string::npos);
    }
}

TEST(PdfDocument, InformationDictionary) {
    std::vector<TIEBitmap> none;
    std::vector<TIOParamsVals> recs;
    TIOParamsVals empty;
    const std::string bare = WritePdf(none, recs, nullptr, &empty);
    // Without pages the page tree is object 3, so the information dictionary is object 4.
    const std::string info = PdfObject(bare, 4);
    EXPECT_EQ(info.rfind("<< /CreationDate (D:", 0), 0u) << info;
    // The time of writing changes from run to run, so only the length is compared: it proves 14
    // digits and no further entry.
    EXPECT_EQ(info.size(), std::string("<< /CreationDate (D:20261217052700)\n>>").size()) << info;

    TIOParamsVals full;
    full.PDF_TITLE = "Report (draft)";
    full.PDF_AUTHOR = "A\\B";
    full.PDF_SUBJECT = "S";
    full.PDF_KEYWORDS = "k1 k2";
    full.PDF_CREATOR = "C";
    full.PDF_PRODUCER = "P";
    const std::string file = WritePdf(none, recs, nullptr, &full);
    // Fields come in this fixed order with the creation time last, so the check can stop where the
    // clock value starts. Parentheses and backslashes in the values have to arrive escaped.
    EXPECT_EQ(PdfObject(file, 4).rfind("<< /Title (Report \\(draft\\))\n/Author (A\\\\B)\n/Subject (S)\n"
                                       "/Keywords (k1 k2)\n/Creator (C)\n/Producer (P)\n/CreationDate (D:",
                                       0),
              0u)
        << PdfObject(file, 4);
}

TEST(PdfDocument, NoPageIsStillADocument) {
    std::vector<TIEBitmap> none;
    std::vector<TIOParamsVals> recs;
    bool ok = false;
    const std::string file = WritePdf(none, recs, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(PdfObject(file, 3), "<< /Type /Pages\n/Kids []\n/Count 0\n>>");
    EXPECT_EQ(PdfObject(file, 1), "<< /Type /Catalog\n/Pages 3 0 R\n>>");
}

TEST(PdfDocument, PagesThatCannotBeWrittenAbortAndAddNothing) {
    TIOParamsVals noLzw = Record(ioPDF_LZW);
    // The coder is removed from the record here and from the global default in the loop, so
    // neither place can supply one.
    noLzw.TIFF_LZWCOMPFUNC = nullptr;
    const TTIFFLZWCompFunc saved = DefTIFF_LZWCOMPFUNC;
    TIOParamsVals noPaper = Record(ioPDF_G4FAX, 0, 842);
    const struct {
        TIEBitmap bmp;
        TIOParamsVals* rec;
        const char* why;
    } cases[] = {
        {TIEBitmap(), nullptr, "an empty bitmap"},
        {TIEBitmap(10, 10, ie1g), &noPaper, "paper of width 0"},
        {TIEBitmap(10, 10, ie1g), &noLzw, "no LZW coder"},
    };
    for (const auto& c : cases) {
        // The global is shared by all tests in the process. The checks below are EXPECT and not
        // ASSERT: an ASSERT would leave the function on failure and skip the line that restores
        // it.
        DefTIFF_LZWCOMPFUNC = nullptr;
        // Working on a copy keeps noPaper and noLzw as they were set up, whatever the save writes
        // into its record.
        TIOParamsVals rec = c.rec ? *c.rec : Record(ioPDF_G4FAX);
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        auto doc = IEPDFCreate();
        EXPECT_FALSE(IEPDFSave(*doc, c.bmp, rec, progress)) << c.why;
        EXPECT_TRUE(aborting) << c.why;
        // A refused page must leave neither a page nor an image name behind, or the page tree and
        // resources would refer to something that was not stored.
        EXPECT_TRUE(doc->pages.empty()) << c.why;
        EXPECT_TRUE(doc->xobjects->Items.empty()) << c.why;
        DefTIFF_LZWCOMPFUNC = saved;
    }
}

TEST(PdfDocument, CloseOfANullHandleDoesNothing) {
    std::unique_ptr<TIEPDFDocument> doc;
    TMemoryStream s;
    // Closing nothing counts as success, and not even a header reaches the stream.
    EXPECT_TRUE(IEPDFClose(doc, s, TIOParamsVals()));
    EXPECT_EQ(s.Size(), 0);
}

TEST(PdfDocument, OneStepWriterReportsAStreamThatRefusesBytes) {
    TIEBitmap page = NoisyPicture(64, 64, ie24RGB);
    TIOParamsVals rec = Record(ioPDF_UNCOMPRESSED);
    std::vector<uint8_t> room(1000);
    TSpanStream readOnly(room); // takes no bytes
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    // The outcome is read from the abort flag alone. It starts false, so a true value can only
    // come from this call.
    IEPDFSaveOneStep(readOnly, page, rec, progress);
    EXPECT_TRUE(aborting);
}
