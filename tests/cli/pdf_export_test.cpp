// vellumor-cli export to PDF: compression, paper and the information fields from the command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/tiff/tiff_edit.h"
#include "imageio/imageio.h"
#include "support/cli_run.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

std::string TwoLevelTiff(const TempDir& dir) {
    const std::string path = dir.File("in.tif");
    TIEBitmap bw(80, 60, ie1g);
    bw.Fill(kWhite);
    bw.FillRect(5, 5, 40, 20, kBlack);
    TImageIO io(&bw);
    io.Params().BITSPERSAMPLE = 1;
    io.Params().SAMPLESPERPIXEL = 1;
    io.Params().TIFF_COMPRESSION = ioTIFF_G4FAX;
    io.SaveToFileTIFF(path);
    // The same TImageIO is used again with only the index changed, so the second page is a copy of
    // the first in picture and parameters.
    io.Params().TIFF_IMAGEINDEX = 1;
    io.InsertToFileTIFF(path);
    return path;
}

bool HavePdfInfo() { return std::system("command -v pdfinfo >/dev/null 2>&1") == 0; }

// Stops at the first tool the shell can't find; command -v returns a status other than 0 for it.
bool HaveTools(std::initializer_list<const char*> tools) {
    for (const char* t : tools)
        if (std::system((std::string("command -v ") + t + " >/dev/null 2>&1").c_str()) != 0) return false;
    return true;
}

// Reads the file unchanged into memory; a file that can't be opened gives an empty vector.
std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fax page with text-like strokes and a ragged edge (many run lengths and vertical modes).
TIEBitmap StrokesPage(int w, int h) {
    TIEBitmap bw(w, h, ie1g);
    bw.Fill(kWhite);
    // Bands of strokes start 9 rows apart, and start, step and width vary with x and y. At y = 4
    // the first stroke begins at x = 7 and spans 2 + 11 % 4 = 5 pixels, and the next begins 7 + 28
    // % 5 = 10 further on. The loop limits keep the strokes inside the page.
    for (int y = 4; y + 6 < h; y += 9)
        for (int x = 3 + y % 5; x + 4 < w; x += 7 + (x * y) % 5) bw.FillRect(x, y, x + 2 + (x + y) % 4, y + 5, kBlack);
    // The black right margin starts between w - 10 and w - 4 and shifts on each row: the offsets
    // run 0, 3, 6, 2 and so on, so the edge moves left as well as right.
    for (int y = 0; y < h; ++y) bw.FillRect(w - 10 + (y * 3) % 7, y, w, y + 1, kBlack);
    return bw;
}

// A grey PGM file (P5, 8 bits) as rows of 0/1: 1 for white (grey 128 or more).
std::vector<std::vector<int>> ReadPgmTwoLevel(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxv = 0;
    in >> magic;
    // Comment lines may follow the magic number (Ghostscript writes one).
    for (in >> std::ws; in.peek() == '#'; in >> std::ws) in.ignore(1 << 20, '\n');
    in >> w >> h >> maxv;
    // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace with
    // >> here could swallow pixel bytes that happen to have the value of a space or newline.
    in.get();
    std::vector<std::vector<int>> rows;
    // A file that is missing or of another kind gives no rows, which Difference then reports as a
    // wrong size.
    if (magic != "P5" || w <= 0 || h <= 0) return rows;
    std::vector<char> row(static_cast<size_t>(w));
    // A short read ends the loop, so a truncated file yields fewer rows instead of made-up ones.
    for (int y = 0; y < h && in.read(row.data(), w); ++y) {
        std::vector<int> r;
        // char may be signed, so without the cast a grey of 200 would read as -56 and count as
        // black.
        for (char c : row) r.push_back(static_cast<uint8_t>(c) >= 128 ? 1 : 0);
        rows.push_back(std::move(r));
    }
    return rows;
}

// "" when the two renderings are the same, else where they first differ and how many pixels do.
std::string Difference(const std::vector<std::vector<int>>& got, const std::vector<std::vector<int>>& want) {
    // The heights are compared first, so want[0] is touched only when both sides have rows. This
    // check also keeps the loops below within range for rows of equal width.
    if (got.size() != want.size() || (!got.empty() && got[0].size() != want[0].size()))
        return "size " + std::to_string(got.empty() ? 0 : got[0].size()) + " x " + std::to_string(got.size()) + ", expected " +
               std::to_string(want.empty() ? 0 : want[0].size()) + " x " + std::to_string(want.size());
    std::string first;
    int count = 0;
    for (size_t y = 0; y < got.size(); ++y)
        for (size_t x = 0; x < got[y].size(); ++x)
            if (got[y][x] != want[y][x] && count++ == 0) first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
    // Returning text instead of a bool lets EXPECT_EQ with "" print the size or the first
    // differing pixel when a test fails.
    return count ? std::to_string(count) + " pixels differ, the first at " + first : "";
}

std::vector<std::vector<int>> TwoLevelRows(const TIEBitmap& b) {
    std::vector<std::vector<int>> rows;
    for (int y = 0; y < b.Height(); ++y) {
        std::vector<int> r;
        // Pixels are packed with the leftmost in the highest bit: x = 10 is in byte 1 under the
        // mask 0x80 >> 2 = 0x20. A set bit is white, which matches the 1 that ReadPgmTwoLevel
        // gives for white.
        for (int x = 0; x < b.Width(); ++x) r.push_back(b.GetScanLine(y)[x >> 3] & (0x80 >> (x & 7)) ? 1 : 0);
        rows.push_back(std::move(r));
    }
    return rows;
}

} // namespace

TEST(CliExportPdf, OptionsReachTheDocument) {
    if (!HavePdfInfo()) GTEST_SKIP() << "pdfinfo is needed";
    TempDir dir;
    const std::string in = TwoLevelTiff(dir);
    const struct {
        // An empty string checks the defaults, which are A4 paper and a CCITT filter for these
        // two-level pages.
        std::string options;
        // The page size in points as pdfinfo prints it; Letter, for example, is 8.5 x 72 = 612 by
        // 11 x 72 = 792.
        std::string size;
        std::string filter;
    } cases[] = {
        {"", "595 x 842", "/CCITTFaxDecode"},
        {"--paper Letter --pdf-compression lzw", "612 x 792", "/LZWDecode"},
        {"--paper a4 --pdf-compression rle", "595 x 842", "/RunLengthDecode"},
        {"--paper 300x200 --pdf-compression g3-2d", "300 x 200", "/CCITTFaxDecode"},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string out = dir.File("out" + std::to_string(k++) + ".pdf");
        // Parentheses delimit strings in PDF, so a title that contains a pair checks that the text
        // is written in a form that reads back unchanged. The single quotes protect it from the
        // shell.
        TCliRun r = Cli("export " + c.options +
                            " --title 'A (title)' --author Me --subject S --keywords 'k1 k2' --creator C --producer P '" +
                            in + "' '" + out + "'",
                        dir);
        ASSERT_EQ(r.status, 0) << c.options << ": " << r.err;
        const std::string info = RunCommand("pdfinfo '" + out + "'");
        // The searched strings include the column padding of pdfinfo, so their spaces must stay
        // exactly as they are.
        EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
        EXPECT_NE(info.find("Page size:       " + c.size), std::string::npos) << c.options << "\n" << info;
        EXPECT_NE(info.find("Title:           A (title)"), std::string::npos) << info;
        EXPECT_NE(info.find("Author:          Me"), std::string::npos) << info;
        EXPECT_NE(info.find("Keywords:        k1 k2"), std::string::npos) << info;
        EXPECT_NE(info.find("Producer:        P"), std::string::npos) << info;
        // With -a grep treats the PDF as text, and -c prints the number of matching lines, so
        // "0\n" means the filter name does not occur in the file.
        EXPECT_NE(RunCommand("grep -c -a '" + c.filter + "' '" + out + "'"), "0\n") << c.options;
    }
    // One page alone goes through the single-image writer.
    const std::string page = dir.File("page.pdf");
    TCliRun r = Cli("export --page 1 --paper 100x100 --title One '" + in + "' '" + page + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = RunCommand("pdfinfo '" + page + "'");
    EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
    EXPECT_NE(info.find("Page size:       100 x 100"), std::string::npos) << info;
}

TEST(CliExportPdf, BadPaperAndCompressionAreRefused) {
    TempDir dir;
    const std::string in = TwoLevelTiff(dir);
    // The cases are an unknown paper name, a side of zero, a missing height, a side that is too
    // large, and an unknown compression.
    for (const char* bad : {"--paper A5", "--paper 0x100", "--paper 100x", "--paper 20000x100", "--pdf-compression zip"}) {
        TCliRun r = Cli(std::string("export ") + bad + " '" + in + "' '" + dir.File("bad.pdf") + "'", dir);
        EXPECT_NE(r.status, 0) << bad;
    }
}

// A Group 4 document exported to PDF with Group 4: pages stored as one strip go in with their coded
// bytes as they are; every page renders exactly as the TIFF page decodes, whatever its fill order,
// photometric or strip layout.
TEST(CliExportPdf, StoredGroup4PagesRenderAsTheirTiffPages) {
    if (!HaveTools({"pdftoppm", "gs", "tiffcp", "tiffset"})) GTEST_SKIP() << "pdftoppm, gs, tiffcp and tiffset are needed";
    TempDir dir;
    // 203 is not a multiple of 8, so each row ends in a byte with 3 pixels and 5 padding bits, and
    // a mistake at the row end becomes visible.
    constexpr int W = 203, H = 61;
    TIEBitmap page = StrokesPage(W, H);
    const auto write = [&](const std::string& name, int fillOrder) {
        // Each file is written from its own copy, so page stays untouched as the reference for the
        // comparisons below.
        TIEBitmap b = page;
        TImageIO io(&b);
        io.Params().BITSPERSAMPLE = 1;
        io.Params().SAMPLESPERPIXEL = 1;
        io.Params().TIFF_COMPRESSION = ioTIFF_G4FAX;
        io.Params().TIFF_FILLORDER = fillOrder;
        io.SaveToFileTIFF(dir.File(name));
        EXPECT_FALSE(io.Aborting) << name;
        return dir.File(name);
    };
    const std::string plain = write("plain.tif", 1);
    const std::string strips = dir.File("strips.tif");
    // Eight rows per strip cut the 61 rows into eight strips, the last with 5 rows, so the page's
    // coded data is no longer one piece.
    ASSERT_EQ(std::system(("tiffcp -c g4 -r 8 '" + plain + "' '" + strips + "'").c_str()), 0);
    const std::string lsb = dir.File("lsb.tif");
    ASSERT_EQ(std::system(("tiffcp -c g4 -f lsb2msb '" + plain + "' '" + lsb + "'").c_str()), 0);
    // The same coded data declared black-is-zero: the page's pixels are the inverse.
    const std::string blackIsZero = dir.File("blackiszero.tif");
    std::filesystem::copy_file(plain, blackIsZero);
    // Tag 262 is the photometric interpretation. Only its value changes and the coded strip stays
    // the same, which is why this file can still be expected to go into the PDF byte for byte.
    ASSERT_EQ(std::system(("tiffset -s 262 1 '" + blackIsZero + "'").c_str()), 0);
    // Whole bytes are inverted, padding bits included; that does no harm because TwoLevelRows
    // reads no further than the page width.
    TIEBitmap inverse = page;
    for (int y = 0; y < H; ++y)
        for (size_t i = 0; i < inverse.RowLen(); ++i) inverse.GetScanLine(y)[i] = static_cast<uint8_t>(~inverse.GetScanLine(y)[i]);
    const struct {
        std::string file;
        bool stored; // its strip goes into the PDF byte for byte
        // The picture the file must decode to; it points at page or inverse, which both outlive
        // the table.
        const TIEBitmap* looks;
    } cases[] = {
        {plain, true, &page},
        {write("fill2.tif", 2), false, &page},
        {lsb, false, &page},
        {blackIsZero, true, &inverse},
        {strips, false, &page},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TIEBitmap tiffPage;
        TImageIO io(&tiffPage);
        io.LoadFromFileTIFF(c.file);
        ASSERT_FALSE(io.Aborting);
        const std::vector<std::vector<int>> expected = TwoLevelRows(*c.looks);
        // The TIFF reader is checked against the drawn page first, so a difference found later
        // comes from the export or the rendering.
        ASSERT_EQ(Difference(TwoLevelRows(tiffPage), expected), "");
        const std::string out = dir.File("out" + std::to_string(k++) + ".pdf");
        // The paper has as many points as the page has pixels, so one pixel covers one point and
        // the renderings can be compared without scaling.
        TCliRun r = Cli("export --pdf-compression g4 --paper " + std::to_string(W) + "x" + std::to_string(H) + " '" +
                            c.file + "' '" + out + "'",
                        dir);
        ASSERT_EQ(r.status, 0) << r.err;
        // Cases marked false skip just this byte search; their rendering is checked below like the
        // others.
        if (c.stored) {
            TTIFFDocument doc;
            const std::vector<uint8_t> tif = FileBytes(c.file);
            ASSERT_TRUE(doc.Load(std::span<const uint8_t>(tif)));
            TTIFFStoredG4 g4;
            ASSERT_TRUE(TIFFStoredG4Page(doc, 0, g4));
            const std::vector<uint8_t> pdf = FileBytes(out);
            // The strip has to appear in the PDF as one unbroken run of bytes, which shows that it
            // was copied and not coded again.
            EXPECT_NE(std::search(pdf.begin(), pdf.end(), g4.data.begin(), g4.data.end()), pdf.end());
        }
        // Poppler moves image pixels drawn at one device pixel each: 4 x 72 dpi, the centre of every 4 x 4 block.
        const std::string ppm = dir.File("poppler");
        // With -singlefile the output name gets no page number, just the .pgm ending that is added
        // when the file is read.
        ASSERT_EQ(std::system(("pdftoppm -r 288 -gray -singlefile '" + out + "' '" + ppm + "'").c_str()), 0);
        const std::vector<std::vector<int>> big = ReadPgmTwoLevel(ppm + ".pgm");
        std::vector<std::vector<int>> poppler;
        // At 288 dpi each page pixel becomes a 4 x 4 block. Taking rows and columns 2, 6, 10 and
        // so on picks one sample inside each block, so 244 rows shrink back to 61 and 812 columns
        // to 203.
        for (size_t y = 2; y < big.size(); y += 4) {
            std::vector<int> row;
            for (size_t x = 2; x < big[y].size(); x += 4) row.push_back(big[y][x]);
            poppler.push_back(std::move(row));
        }
        EXPECT_EQ(Difference(poppler, expected), "") << "pdftoppm";
        const std::string gsOut = dir.File("gs.pgm");
        // At 72 dpi Ghostscript draws one device pixel per point, so its output already has the
        // size of the page and is compared without sampling.
        ASSERT_EQ(std::system(("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r72 -sOutputFile='" + gsOut + "' '" + out +
                               "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
        EXPECT_EQ(Difference(ReadPgmTwoLevel(gsOut), expected), "") << "Ghostscript";
    }
}

} // namespace vellumor::test
