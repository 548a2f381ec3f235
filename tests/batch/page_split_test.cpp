// Cutting documents into page ranges and merging the range files: real range conversions by
// Ghostscript, checked with libtiff's tools against the conversion of the whole document.
#include "batch/page_split.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "interp/pdfbuilder.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(PageSplitTest, RangesAreContiguousEvenAndOpenAtTheEnd) {
    struct Case {
        int pages;
        unsigned parts;
        std::vector<TPageRange> ranges;
    };
    const Case cases[] = {
        {348, 8, {{1, 44}, {45, 88}, {89, 132}, {133, 176}, {177, 219}, {220, 262}, {263, 305}, {306, 0}}},
        {10, 3, {{1, 5}, {6, 0}}},   // no range shorter than four pages
        {8, 8, {{1, 4}, {5, 0}}},
        {7, 8, {}},                  // too short to gain anything
        {100, 1, {}},
        {0, 8, {}},                  // the count is unknown
        {-5, 8, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitPages(c.pages, c.parts), c.ranges) << c.pages << " / " << c.parts;
}

// Workers that take the next range as they finish: half the pages in one range a worker, the rest in
// ranges that shrink as the pages left do, so that the workers finish close together; a short document
// in one wave.
TEST(PageSplitTest, RangesInTwoWavesForLongDocuments) {
    struct Case {
        int pages;
        unsigned workers;
        std::vector<TPageRange> ranges; // empty: only the shape is checked
    };
    const Case cases[] = {
        {70, 2, {{1, 18}, {19, 35}, {36, 44}, {45, 51}, {52, 56}, {57, 60}, {61, 63}, {64, 66}, {67, 69}, {70, 0}}},
        {12, 2, {{1, 3}, {4, 6}, {7, 9}, {10, 0}}}, // the late ranges just long enough
        {11, 2, {{1, 6}, {7, 0}}},                   // not: one wave
        {24, 8, {{1, 4}, {5, 8}, {9, 12}, {13, 16}, {17, 20}, {21, 0}}},
        {348, 8, {}},
        {2000, 8, {}},
        {100000, 3, {}},
        {1000, 1, {}},
        {0, 8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pages) + " pages over " + std::to_string(c.workers) + " workers");
        const std::vector<TPageRange> plan = PlanRanges(c.pages, c.workers);
        if (!c.ranges.empty() || c.workers < 2 || c.pages == 0) {
            EXPECT_EQ(plan, c.ranges);
            continue;
        }
        // Contiguous from page 1, open at the end; the first wave one range a worker over half the
        // pages; then ranges that never grow, none longer than the longest nor (but the last) shorter
        // than the shortest.
        ASSERT_GT(plan.size(), c.workers);
        int next = 1, firstWave = 0;
        for (size_t k = 0; k < plan.size(); ++k) {
            EXPECT_EQ(plan[k].first, next) << k;
            const int last = k + 1 == plan.size() ? c.pages : plan[k].last;
            const int size = last - plan[k].first + 1;
            if (k < c.workers) {
                firstWave += size;
            } else {
                EXPECT_LE(size, kLongestLateRange) << k;
                if (k + 1 < plan.size()) {
                    EXPECT_GE(size, kMinPagesPerLateRange) << k;
                }
                const int before = plan[k - 1].last - plan[k - 1].first + 1;
                if (k > c.workers) {
                    EXPECT_LE(size, before) << k;
                }
            }
            next = last + 1;
        }
        EXPECT_EQ(plan.back().last, 0);
        EXPECT_EQ(next, c.pages + 1);
        EXPECT_EQ(firstWave, c.pages - c.pages / 2);
    }
}

// The count a PDF's page tree gives is read only where it is certain to be the one the interpreter sees.
TEST(PageSplitTest, PdfPageCountHintOnlyWhenInPlainSight) {
    TempDir dir;
    const std::string ps = dir.File("doc.ps"), pdf = dir.File("doc.pdf");
    test::WritePostScript(ps, 7);
    ASSERT_TRUE(test::MakePdf(ps, pdf));
    std::ifstream f(pdf, std::ios::binary);
    const std::string made((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string tree = "1 0 obj\n<< /Type /Pages /Kids [2 0 R 3 0 R 4 0 R] /Count 3 >>\nendobj\n";
    const std::string page = "2 0 obj\n<< /Type /Page /Parent 1 0 R >>\nendobj\n";
    const std::string tail = "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Root 9 0 R >>\nstartxref\n9\n%%EOF\n";
    struct Case {
        const char* what;
        std::string text;
        int pages;
    };
    const Case cases[] = {
        {"made by the interpreter", made, 7},
        {"written by hand", "%PDF-1.4\n" + tree + page + tail, 3},
        {"no delimiter after the name", "%PDF-1.4\n1 0 obj\n<</Type/Pages/Count 12/Kids[]>>\nendobj\n" + tail, 12},
        {"an incremental update", "%PDF-1.4\n" + tree + tail + "1 0 obj\n<< /Type /Pages /Count 4 >>\nendobj\n" + tail, 0},
        {"two roots", "%PDF-1.4\n" + tree + "5 0 obj\n<< /Type /Pages /Count 9 >>\nendobj\n" + tail, 0},
        {"object streams", "%PDF-1.5\n" + tree + "6 0 obj\n<< /Type /ObjStm /N 1 >>\nendobj\n" + tail, 0},
        {"no count", "%PDF-1.4\n1 0 obj\n<< /Type /Pages /Kids [] >>\nendobj\n" + tail, 0},
        {"a count that is no number", "%PDF-1.4\n1 0 obj\n<< /Type /Pages /Count 3 0 R >>\nendobj\n" + tail, 0},
        {"only kids", "%PDF-1.4\n" + page + tail, 0},
        {"no PDF", "%!PS\n" + tree + tail, 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        test::WriteText(dir.File("hint.pdf"), c.text);
        EXPECT_EQ(PdfPageCountHint(dir.File("hint.pdf")), c.pages) << c.what;
    }
    EXPECT_EQ(PdfPageCountHint(dir.File("missing.pdf")), 0);
}

TEST(PageSplitTest, DeclaredPageCountFromHeaderOrTrailer) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        int pages;
    };
    const std::string body = "%%Page: 1 1\nshowpage\n%%Page: 2 2\n%%Pages: 99\nshowpage\n";
    const Case cases[] = {
        {"header", "%!PS-Adobe-3.0\n%%Creator: x\n%%Pages: 12\n%%EndComments\n" + body, 12},
        {"header with CR LF", "%!PS-Adobe-3.0\r\n%%Pages:\t7\r\n%%EndComments\r\n", 7},
        {"at the end", "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n" + body + "%%Trailer\n%%Pages: 5\n%%EOF\n", 5},
        {"at the end, never given", "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\nshowpage\n", 0},
        {"only inside the body (an embedded document)", "%!PS-Adobe-3.0\n%%EndComments\n" + body, 0},
        {"no comments at all", "%!PS\nshowpage\n%%Pages: 3\n", 0},
        {"zero", "%!PS-Adobe-3.0\n%%Pages: 0\n", 0},
        {"not a number", "%!PS-Adobe-3.0\n%%Pages: many\n", 0},
    };
    for (const Case& c : cases) {
        const std::string path = dir.File("doc.ps");
        test::WriteText(path, c.text);
        EXPECT_EQ(DeclaredPageCount(path), c.pages) << c.what;
    }
    EXPECT_EQ(DeclaredPageCount(dir.File("missing.ps")), 0);
}

void Convert(const std::string& input, const std::string& output, const std::string& device, TPageRange range) {
    TPDFBuilder b;
    b.setResolution(60);
    b.setPageRange(range.first, range.last);
    b.pdfOpen();
    b.pdfInit1(input, output, device);
    b.pdfExit();
    b.pdfClose();
}

// tiffinfo's account of a file without what differs from one conversion to the next (the time).
std::string TagsOf(const std::string& path) {
    const std::string info = test::RunCommand("tiffinfo '" + path + "' 2>&1");
    return std::regex_replace(info, std::regex("(  DateTime: |TIFF Directory at offset )[^\n]*\n"), "");
}

std::vector<std::string> PageNumbers(const std::string& path) {
    const std::string dump = test::RunCommand("tiffdump '" + path + "' 2>&1");
    std::vector<std::string> numbers;
    const std::regex re(R"(PageNumber \(297\) SHORT \(3\) 2<(\d+ \d+)>)");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), re); it != std::sregex_iterator(); ++it)
        numbers.push_back((*it)[1]);
    return numbers;
}

TEST(PageSplitTest, MergedRangesAreTheWholeDocumentPageForPage) {
    if (test::RunCommand("for t in tiffcmp tiffinfo tiffdump; do command -v $t; done | wc -l").find('3') == std::string::npos)
        GTEST_SKIP() << "libtiff's tools (tiffcmp, tiffinfo, tiffdump) are not installed";
    TempDir dir;
    const std::string ps = dir.File("nine.ps"), pdf = dir.File("nine.pdf");
    test::WritePostScript(ps, 9);
    ASSERT_TRUE(test::MakePdf(ps, pdf));
    // Uncompressed colour pages and fax pages; both kinds of document.
    for (const char* device : {"tiffg4", "tiff24nc"}) {
        for (const std::string& input : {ps, pdf}) {
            SCOPED_TRACE(std::string(device) + " " + input);
            const std::string whole = dir.File("whole.tif"), merged = dir.File("merged.tif");
            Convert(input, whole, device, {0, 0});
            const std::vector<TPageRange> ranges = {{1, 4}, {5, 5}, {6, 0}};
            std::vector<std::string> files;
            for (size_t k = 0; k < ranges.size(); ++k) {
                files.push_back(dir.File("range" + std::to_string(k) + ".tif"));
                Convert(input, files.back(), device, ranges[k]);
            }
            int pages = 0;
            ASSERT_EQ(MergeRangeFiles(files, merged, pages), "");
            EXPECT_EQ(pages, 9);
            // Pixels of every page (tiffcmp -t compares the image data, directory by directory) and
            // every tag but the time of the conversion are those of the whole document.
            EXPECT_EQ(test::RunCommand("tiffcmp -t '" + whole + "' '" + merged + "' >/dev/null 2>&1; echo status $?"), "status 0\n");
            EXPECT_EQ(TagsOf(merged), TagsOf(whole));
            EXPECT_EQ(PageNumbers(merged),
                      (std::vector<std::string>{"0 0", "1 0", "2 0", "3 0", "4 0", "5 0", "6 0", "7 0", "8 0"}));
            // The pages' compressed data is copied, not coded anew: the file is the size of the whole one.
            const auto a = fs::file_size(whole), b = fs::file_size(merged);
            EXPECT_LT(b > a ? b - a : a - b, a / 50 + 256) << a << " " << b;
        }
    }
}

TEST(PageSplitTest, EmptyRangesOnlyAfterThePagesAndBadFilesFail) {
    TempDir dir;
    const std::string ps = dir.File("five.ps");
    test::WritePostScript(ps, 5);
    const std::string a = dir.File("a.tif"), b = dir.File("b.tif"), missing = dir.File("missing.tif"),
                      empty = dir.File("empty.tif"), junk = dir.File("junk.tif"), out = dir.File("out.tif");
    Convert(ps, a, "tiffg4", {1, 2});
    Convert(ps, b, "tiffg4", {3, 0});
    test::WriteText(empty, "");
    test::WriteText(junk, "GIF89a not a TIFF at all");
    struct Case {
        const char* what;
        std::vector<std::string> files;
        bool ok;
        int pages;
    };
    const Case cases[] = {
        {"the document ended before the last ranges", {a, b, missing, empty}, true, 5},
        {"a range without pages before one with pages", {a, missing, b}, false, 0},
        {"no range wrote a page", {missing, empty}, true, 0},
        {"a range file that is no TIFF", {a, junk}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(out);
        int pages = -1;
        const std::string why = MergeRangeFiles(c.files, out, pages);
        EXPECT_EQ(why.empty(), c.ok) << why;
        EXPECT_EQ(pages, c.pages);
        EXPECT_EQ(fs::exists(out), c.pages > 0) << "a failed or empty merge leaves no output";
    }
    // A merge that cannot write says so.
    int pages = 0;
    EXPECT_NE(MergeRangeFiles({a, b}, dir.File("no/such/folder/out.tif"), pages), "");
}

} // namespace
} // namespace vellumor
