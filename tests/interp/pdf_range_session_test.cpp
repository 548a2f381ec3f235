// Page ranges of one PDF converted in a single interpreter session, checked page for page against the
// same ranges converted by fresh instances (libtiff's tools compare the files).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "interp/pdf_range_session.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor {
namespace {

namespace fs = std::filesystem;
using test::ReadTiffFacts;
using test::RunCommand;
using test::TempDir;

bool HaveTiffTools() {
    return RunCommand("for t in tiffcmp tiffinfo; do command -v $t; done | wc -l").find('2') != std::string::npos;
}

// What a fresh instance writes for pages first..last.
std::string FreshConversion(const std::string& pdf, int first, int last, const std::string& device, const std::string& out) {
    TPDFBuilder b;
    b.setResolution(40);
    b.setPageRange(first, last);
    b.pdfOpen();
    b.pdfInit1(pdf, out, device);
    b.pdfExit();
    b.pdfClose();
    return out;
}

// The tags of a file but the time it was written and where its pages lie; page numbers go too, as the
// merge of the ranges writes them anew.
std::string TagsOf(const std::string& path) {
    return std::regex_replace(RunCommand("tiffinfo '" + path + "' 2>&1"),
                              std::regex("(  DateTime: |TIFF Directory at offset |  Page Number: )[^\n]*\n"), "");
}

struct TRun {
    std::vector<TPdfRangeSession::TRange> given;
    std::vector<int> pagesSeenComplete; // pages of each earlier range's file when the next was asked for
    std::string out, err;
};

TRun RunSession(const std::string& pdf, const std::string& device, const std::string& folder,
                const std::vector<TPdfRangeSession::TRange>& ranges) {
    TPDFBuilder builder;
    builder.setResolution(40);
    TPdfRangeSession session(builder, device, pdf, folder);
    TRun run;
    size_t next = 0;
    session.Run(
        [&](TPdfRangeSession::TRange& r) {
            if (next > 0) {
                const std::string& previous = ranges[next - 1].output;
                run.pagesSeenComplete.push_back(fs::exists(previous) ? ReadTiffFacts(previous).pages : 0);
            }
            if (next == ranges.size()) return false;
            r = ranges[next++];
            run.given.push_back(r);
            return true;
        },
        [&](const char* t, size_t n) { run.out.append(t, n); }, [&](const char* t, size_t n) { run.err.append(t, n); });
    return run;
}

// Several ranges in one session, in every device: each range file holds the pages a fresh instance
// writes for that range, and is complete by the time the next range is asked for.
TEST(PdfRangeSessionTest, RangesMatchFreshConversionsInEveryDevice) {
    if (!HaveTiffTools()) GTEST_SKIP() << "libtiff's tools (tiffcmp, tiffinfo) are not installed";
    TempDir dir;
    const std::string ps = dir.File("doc.ps"), pdf = dir.File("doc.pdf");
    test::WritePostScript(ps, 9);
    ASSERT_TRUE(test::MakePdf(ps, pdf));
    struct Range {
        int first, last, pages;
    };
    // Out of order as workers take them; 0 and a last page past the end run to the end; a range past
    // the end writes no file.
    const Range ranges[] = {{4, 6, 3}, {1, 3, 3}, {7, 0, 3}, {9, 30, 1}, {12, 14, 0}, {2, 2, 1}};
    for (const char* device : {"tiffg3", "tiffg4", "tifflzw", "tiffpack", "tiffgray", "tiff12nc", "tiff24nc", "tiff32nc"}) {
        SCOPED_TRACE(device);
        const std::string folder = dir.File(std::string("session-") + device);
        fs::create_directories(folder);
        std::vector<TPdfRangeSession::TRange> given;
        for (const Range& r : ranges)
            given.push_back({r.first, r.last, folder + "/range " + std::to_string(given.size() + 1) + " %d.tif"});
        const TRun run = RunSession(pdf, device, folder, given);
        ASSERT_EQ(run.given.size(), std::size(ranges));
        ASSERT_EQ(run.pagesSeenComplete.size(), std::size(ranges));
        EXPECT_EQ(run.out.find("**** Error"), std::string::npos) << run.out;
        for (size_t k = 0; k < std::size(ranges); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(run.pagesSeenComplete[k], ranges[k].pages);
            if (ranges[k].pages == 0) {
                EXPECT_FALSE(fs::exists(given[k].output));
                continue;
            }
            const std::string fresh =
                FreshConversion(pdf, ranges[k].first, ranges[k].last, device, dir.File(std::string("fresh-") + device + ".tif"));
            EXPECT_EQ(RunCommand("tiffcmp '" + fresh + "' '" + given[k].output + "' >/dev/null 2>&1; echo $?"), "0\n");
            EXPECT_EQ(TagsOf(given[k].output), TagsOf(fresh));
        }
        // Nothing else was written: the idle output between ranges never opens its file.
        size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
        EXPECT_EQ(files, std::size(ranges) - 1);
    }
}

// The interpreter may write only in the session's folder (and its own temporary folder), whatever a
// range names.
TEST(PdfRangeSessionTest, WritesOnlyInItsFolder) {
    TempDir dir;
    fs::create_directories(dir.File("tmp"));
    test::TScopedTmpdir tmp{dir.File("tmp")};
    const std::string ps = dir.File("doc.ps"), pdf = dir.File("doc.pdf"), folder = dir.File("ranges");
    test::WritePostScript(ps, 2);
    ASSERT_TRUE(test::MakePdf(ps, pdf));
    fs::create_directories(folder);
    const std::string outside = dir.File("outside.tif");
    const TRun run = RunSession(pdf, "tiffg4", folder, {{1, 2, outside}});
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_NE(run.err.find("Could not open the file " + outside), std::string::npos) << run.err;
}

TEST(PdfRangeSessionTest, MissingDocumentIsNamed) {
    TempDir dir;
    TPDFBuilder builder;
    TPdfRangeSession session(builder, "tiffg4", dir.File("gone.pdf"), dir.Path().string());
    try {
        session.Run([](TPdfRangeSession::TRange&) { return false; }, nullptr, nullptr);
        FAIL() << "no error";
    } catch (const EInterpError& e) {
        EXPECT_EQ(std::string(e.what()), "File " + dir.File("gone.pdf") + " does not exist.");
    }
}

} // namespace
} // namespace vellumor
