// `vellumor-cli edit` on TIFF documents saved as TIFF by page operations alone: pages are copied as
// they are stored, and the documents it writes read cleanly in libtiff's tools and exiftool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codecs/tiff/tiff_tags.h"
#include "imagecore/stream.h"
#include "support/cli_run.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// Quotes an argument for the shell, so paths with spaces stay one word; the string must not itself
// contain a single quote.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// The stored bytes of every strip of each page, and each page's width.
struct TStoredPage {
    uint32_t width = 0;
    // The strips joined in file order without their boundaries, so equality compares the bytes and
    // not how they are divided into strips.
    std::vector<uint8_t> strips;
    bool operator==(const TStoredPage&) const = default;
};

// Reads each page's tags and raw strip bytes straight from the file, with no decoding, so a page
// that was decoded and encoded again would show up as different bytes. An unreadable chain gives
// an empty list, and a directory that fails to load ends the list early; callers therefore check
// the page count first.
std::vector<TStoredPage> StoredPages(const std::string& file) {
    TFileStream fs(file, TFileMode::fmOpenRead);
    TTIFFChainIndex chain;
    std::vector<TStoredPage> pages;
    if (!TIFFIndexChain(fs, false, chain)) return pages;
    for (int64_t dir : chain.Directories) {
        // Each directory gets a fresh environment, but the byte order comes from the chain because
        // it holds for the whole file.
        TTIFFEnv env;
        env.Stream = &fs;
        env.IntelOrder = chain.IntelOrder;
        if (!TIFFLoadDirectory(dir, env)) break;
        TStoredPage p;
        p.width = TIFFReadSingleVal(env, tagImageWidth);
        std::vector<uint32_t> offsets, counts;
        TIFFReadArrayIntegers(env, offsets, tagStripOffsets);
        TIFFReadArrayIntegers(env, counts, tagStripByteCounts);
        // Offsets and counts are parallel arrays; the shorter one bounds the loop so neither is
        // read past its end.
        for (size_t k = 0; k < offsets.size() && k < counts.size(); ++k) {
            std::vector<uint8_t> b(counts[k]);
            fs.SetPosition(offsets[k]);
            fs.ReadExact(b.data(), static_cast<int64_t>(b.size()));
            p.strips.insert(p.strips.end(), b.begin(), b.end());
        }
        pages.push_back(std::move(p));
    }
    return pages;
}

TEST(CliEditStored, PagesKeepTheirStoredBytes) {
    TempDir dir;
    const std::string in = DataFile("viewer/three_pages_g4.tif"); // widths 40 50 60
    const std::string other = DataFile("viewer/twelve_pages_g4.tif");
    const std::vector<TStoredPage> a = StoredPages(in), b = StoredPages(other);
    // The expected lists below index into a and b, so both sizes must be certain before the cases
    // are built.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 12u);
    struct TCase {
        const char* what;
        std::string ops;
        std::vector<TStoredPage> pages;
    };
    // The insert case traced: twelve pages go in at position 1, giving a0, b0 to b11, a1, a2.
    // Deleting 2 to 12 then removes b1 to b11 and leaves a0, b0, a1, a2. In the append case the
    // deletion touches only the pages present at that moment, so the appended copy of the input
    // still has all three.
    const std::vector<TCase> cases = {
        {"reverse", "--reverse", {a[2], a[1], a[0]}},
        {"delete a list", "--delete 0,2", {a[1]}},
        {"delete one", "--delete 1", {a[0], a[2]}},
        {"extract", "--extract 2", {a[2]}},
        {"move", "--move 0:2", {a[1], a[2], a[0]}},
        {"insert every page of a document", "--insert " + Q(other) + "@1 --delete 2,3,4,5,6,7,8,9,10,11,12",
         {a[0], b[0], a[1], a[2]}},
        {"append", "--delete 1 --append " + Q(in), {a[0], a[2], a[0], a[1], a[2]}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.File("out.tif");
        // The cases share one output name; removing the last result keeps it from being taken for
        // this one's.
        std::filesystem::remove(out);
        const TCliRun r = Cli("edit " + Q(in) + " -o " + Q(out) + " " + c.ops, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<TStoredPage> got = StoredPages(out);
        // Must stop the test on a mismatch, since the loop indexes c.pages by the pages found.
        ASSERT_EQ(got.size(), c.pages.size());
        for (size_t k = 0; k < got.size(); ++k) {
            // The width is also part of the comparison below; checked alone, it prints both
            // numbers and shows which page landed here.
            EXPECT_EQ(got[k].width, c.pages[k].width) << "page " << k;
            EXPECT_TRUE(got[k] == c.pages[k]) << "page " << k << " is not stored as its source";
        }
        // libtiff's tools read it without a word and copy every page; the page numbers are the
        // pages' places in the new document.
        const std::string info = RunCommand("tiffinfo " + Q(out) + " 2>&1 >/dev/null");
        // The redirections apply from left to right: stderr goes to the captured pipe first, then
        // stdout is dropped, so this string holds only warnings and errors.
        EXPECT_EQ(info, "");
        const std::string tags = RunCommand("tiffinfo " + Q(out) + " 2>/dev/null");
        // The number is zero-based and followed by the total, so a three-page result must show
        // 0-3, 1-3 and 2-3.
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_NE(tags.find("Page Number: " + std::to_string(k) + "-" + std::to_string(got.size())), std::string::npos)
                << "page " << k << "\n" << tags;
        const std::string copy = dir.File("copy.tif");
        // The echoed status joins the captured output, so one comparison proves both that tiffcp
        // printed nothing and that it succeeded.
        EXPECT_EQ(RunCommand("tiffcp " + Q(out) + " " + Q(copy) + " 2>&1; echo rc=$?"), "rc=0\n");
        EXPECT_EQ(ReadTiffFacts(copy).pages, static_cast<int>(c.pages.size()));
    }
}

TEST(CliEditStored, BadListsFailWithoutWriting) {
    TempDir dir;
    const std::string in = DataFile("viewer/three_pages_g4.tif");
    const std::string out = dir.File("out.tif");
    // Valid indices are 0 to 2. The first two entries would leave no page, the second only once
    // its second option runs. Then come an index past the end, a list ending in a comma, an
    // extract past the end, and an extract given a list where it takes one index.
    for (const std::string ops : {"--delete 0,1,2", "--delete 2 --delete 0,1", "--delete 1,3", "--delete 1,", "--extract 3", "--extract 0,1"}) {
        SCOPED_TRACE(ops);
        const TCliRun r = Cli("edit " + Q(in) + " -o " + Q(out) + " " + ops, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(CliEditStored, ExifWrittenByExiftoolStaysWithItsPage) {
    // The shell's command -v prints nothing for a program it cannot find.
    if (RunCommand("command -v exiftool").empty()) GTEST_SKIP() << "exiftool is not installed";
    TempDir dir;
    const std::string src = dir.File("src.tif");
    // exiftool edits the file in place, so it works on a copy and the shared test data stays
    // unchanged.
    std::filesystem::copy_file(DataFile("viewer/three_pages_g4.tif"), src);
    // exiftool writes an EXIF directory for page 0 (IFD0).
    RunCommand("exiftool -q -overwrite_original -DateTimeOriginal='2021:02:03 04:05:06' -Artist='Ann Author' " + Q(src));
    // Confirms that the source really carries the date; otherwise the checks after the move would
    // prove nothing.
    ASSERT_EQ(RunCommand("exiftool -s3 -DateTimeOriginal " + Q(src)), "2021:02:03 04:05:06\n");
    // The page moves behind the others: its EXIF data must move with it.
    const std::string out = dir.File("out.tif");
    const TCliRun r = Cli("edit " + Q(src) + " -o " + Q(out) + " --move 0:2", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // After the move from 0 to 2 the page is the third directory, which exiftool calls IFD2.
    EXPECT_EQ(RunCommand("exiftool -s3 -IFD2:Artist " + Q(out)), "Ann Author\n");
    EXPECT_EQ(RunCommand("exiftool -m -s3 -ExifIFD:DateTimeOriginal " + Q(out)), "2021:02:03 04:05:06\n");
    // exiftool finds nothing in the edited document that it did not find in the source.
    EXPECT_EQ(RunCommand("exiftool -validate -warning -a -s3 " + Q(out)), RunCommand("exiftool -validate -warning -a -s3 " + Q(src)));
}

TEST(CliInfo, ListsEachPageTagsAndSideData) {
    TempDir dir;
    const std::string src = dir.File("src.tif");
    std::filesystem::copy_file(DataFile("viewer/three_pages_g4.tif"), src);
    // Without exiftool the copy has no added EXIF data, so this flag also serves as the value
    // expected for page 0 below.
    const bool exif = !RunCommand("command -v exiftool").empty();
    if (exif) RunCommand("exiftool -q -overwrite_original -DateTimeOriginal='2021:02:03 04:05:06' " + Q(src));
    const TCliRun r = Cli("info --json " + Q(src), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["pages"], 3);
    const auto& p0 = j["pageInfo"][0];
    const auto tags = p0["tags"].get<std::vector<nlohmann::json>>();
    EXPECT_NE(std::find(tags.begin(), tags.end(), nlohmann::json("ImageWidth")), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), nlohmann::json("StripOffsets")), tags.end());
    EXPECT_EQ(p0["metadata"]["exif"], exif);
    // The EXIF data was written to page 0 only, so a flag reported for the whole document would
    // fail here.
    EXPECT_EQ(j["pageInfo"][1]["metadata"]["exif"], false);
    EXPECT_EQ(p0["metadata"]["icc"], false);
}

} // namespace
} // namespace vellumor::test
