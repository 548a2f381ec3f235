// Saving a page list read from TIFF files: the pages unchanged since they were read keep their stored
// bytes (directory entries and coded data) in the saved TIFF; changed, new or no longer available pages
// are encoded from their pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_tags.h"
#include "imageio/imageio.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// A two-level page of the given width with a pattern told apart by `seed`.
TIEBitmap FaxPage(int width, int seed) {
    TIEBitmap b(width, 24, ie1g);
    b.Fill(kWhite);
    b.FillRect(seed % 7, 2 + seed % 5, 10 + seed * 3, 12 + seed % 9, kBlack);
    return b;
}

// A colour page with smooth content (for JPEG).
TIEBitmap ColourPage(int seed) {
    TIEBitmap b(48, 32, ie24RGB);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x) {
            uint8_t* p = b.GetScanLine(y) + 3 * x;
            p[0] = static_cast<uint8_t>(x * 5 + seed);
            p[1] = static_cast<uint8_t>(y * 7);
            p[2] = static_cast<uint8_t>(128 + seed);
        }
    return b;
}

void AppendPage(const std::string& path, int index, TIEBitmap page, TIOTIFFCompression compression) {
    TImageIO io(&page);
    const bool bilevel = page.PixelFormat() == ie1g;
    io.Params().BITSPERSAMPLE = bilevel ? 1 : 8;
    io.Params().SAMPLESPERPIXEL = bilevel ? 1 : 3;
    io.Params().TIFF_COMPRESSION = compression;
    io.Params().TIFF_IMAGEINDEX = index;
    if (index == 0) io.SaveToFileTIFF(path);
    else io.InsertToFileTIFF(path);
    ASSERT_FALSE(io.Aborting);
}

bool HaveTiffcp() { return std::system("command -v tiffcp >/dev/null 2>&1") == 0; }

// Pages 0..2 Group 4 fax pages of widths 40, 50, 60; page 3 a JPEG colour page. libtiff stores them
// in strips of 16 rows (our writer makes one strip of such small pages), so a page encoded again
// is told from a copy by its strips.
std::string MixedDocument(const TempDir& dir, const std::string& name = "src.tif", int seed = 0) {
    const std::string ours = dir.File("ours-" + name), path = dir.File(name);
    for (int k = 0; k < 3; ++k) AppendPage(ours, k, FaxPage(40 + 10 * k, k + seed), ioTIFF_G4FAX);
    AppendPage(ours, 3, ColourPage(seed), ioTIFF_JPEG);
    EXPECT_EQ(std::system(("tiffcp -r 16 '" + ours + "' '" + path + "'").c_str()), 0);
    return path;
}

// The stored strips of every page of a file, and the tags of its directories.
struct TStoredPage {
    std::vector<std::vector<uint8_t>> strips;
    int pageNumber = -1, pageCount = -1;
};
std::vector<TStoredPage> StoredPages(const std::string& path, bool* intel = nullptr) {
    std::vector<TStoredPage> pages;
    TFileStream fs(path, TFileMode::fmOpenRead);
    TTIFFChainIndex chain;
    if (!TIFFIndexChain(fs, false, chain)) return pages;
    if (intel) *intel = chain.IntelOrder;
    for (int64_t dir : chain.Directories) {
        TTIFFEnv env;
        env.Stream = &fs;
        env.IntelOrder = chain.IntelOrder;
        if (!TIFFLoadDirectory(dir, env)) break;
        TStoredPage p;
        const int n = TIFFGetDataLength(env, tagStripOffsets);
        for (int k = 0; k < n; ++k) {
            const uint32_t at = TIFFReadIndexValN(env, tagStripOffsets, k, 0);
            const uint32_t len = TIFFReadIndexValN(env, tagStripByteCounts, k, 0);
            std::vector<uint8_t> strip(len);
            fs.SetPosition(at);
            fs.ReadExact(strip.data(), len);
            p.strips.push_back(std::move(strip));
        }
        if (TIFFFindTAG(tagPageNumber, env) >= 0) {
            p.pageNumber = static_cast<int>(TIFFReadIndexValN(env, tagPageNumber, 0, 0));
            p.pageCount = static_cast<int>(TIFFReadIndexValN(env, tagPageNumber, 1, 0));
        }
        pages.push_back(std::move(p));
    }
    return pages;
}

// The saved file read back holds the pages of the list, pixel for pixel.
void ExpectPagesOfList(const std::string& path, TImageMView& list) {
    TImageMView back;
    back.GetImageMIO().LoadFromFile(path);
    ASSERT_FALSE(back.GetImageMIO().Aborting);
    ASSERT_EQ(back.GetImageCount(), list.GetImageCount());
    for (int i = 0; i < list.GetImageCount(); ++i) {
        const TIEBitmap& mine = *list.SharedBitmap(i);
        if (mine.PixelFormat() == ie24RGB) continue; // JPEG pages: compared by their stored bytes
        EXPECT_TRUE(SamePixels(*back.SharedBitmap(i), mine)) << "page " << i;
    }
}

void Load(TImageMView& list, const std::string& path) {
    list.GetImageMIO().LoadFromFile(path);
    ASSERT_FALSE(list.GetImageMIO().Aborting);
}

void Save(TImageMView& list, const std::string& path) {
    TImageMIO& mio = list.GetImageMIO();
    mio.DescribeOwnPages();
    mio.SaveToFile(path);
    ASSERT_FALSE(mio.Aborting) << mio.AbortReason;
}

} // namespace

TEST(LosslessSave, ReorderedPagesKeepTheirStoredBytesAndGetTheirNewPageNumbers) {
    if (!HaveTiffcp()) GTEST_SKIP() << "tiffcp is needed";
    TempDir dir;
    const std::string src = MixedDocument(dir);
    const std::vector<TStoredPage> before = StoredPages(src);
    ASSERT_EQ(before.size(), 4u);
    TImageMView list;
    Load(list, src);
    for (int k = 3; k >= 1; --k) list.MoveImage(0, k); // reversed: 3 2 1 0
    list.DeleteImage(2);                                // 3 2 0
    const std::string out = dir.File("out.tif");
    Save(list, out);
    const std::vector<TStoredPage> after = StoredPages(out);
    ASSERT_EQ(after.size(), 3u);
    const int from[] = {3, 2, 0};
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(after[j].strips, before[from[j]].strips) << "page " << j;
        EXPECT_EQ(after[j].pageNumber, j);
        EXPECT_EQ(after[j].pageCount, 3);
    }
    ExpectPagesOfList(out, list);
}

TEST(LosslessSave, ChangedAndNewPagesAreEncodedFromTheirPixels) {
    const struct {
        const char* what;
        void (*change)(TImageMView&);
        bool page1Stored; // page 1 (the one changed) keeps its stored bytes
        int pages;
    } cases[] = {
        {"untouched", [](TImageMView&) {}, true, 4},
        {"pixels changed", [](TImageMView& l) {
             TIEBitmap* b = l.GetBitmap(1);
             b->FillRect(0, 0, 8, 8, kBlack);
             l.ReleaseBitmap(1);
         }, false, 4},
        {"image replaced", [](TImageMView& l) { l.SetImage(1, FaxPage(50, 9)); }, false, 4},
        {"compression changed", [](TImageMView& l) { l.GetImageMIO().GetParams(1)->TIFF_COMPRESSION = ioTIFF_LZW; }, false, 4},
        {"resolution changed", [](TImageMView& l) { l.GetImageMIO().GetParams(1)->SetDpiX(123); }, false, 4},
        {"PDF setting changed", [](TImageMView& l) { l.GetImageMIO().GetParams(1)->PDF_COMPRESSION = ioPDF_LZW; }, true, 4},
        {"new page before", [](TImageMView& l) {
             l.InsertImage(0);
             l.SetImage(0, FaxPage(30, 4));
         }, true, 5},
        {"lossless saving off", [](TImageMView& l) { l.GetImageMIO().LosslessSave = false; }, false, 4},
    };
    if (!HaveTiffcp()) GTEST_SKIP() << "tiffcp is needed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = MixedDocument(dir);
        const std::vector<TStoredPage> before = StoredPages(src);
        TImageMView list;
        Load(list, src);
        c.change(list);
        const std::string out = dir.File("out.tif");
        Save(list, out);
        const std::vector<TStoredPage> after = StoredPages(out);
        ASSERT_EQ(static_cast<int>(after.size()), c.pages);
        const int shift = c.pages - 4;
        EXPECT_EQ(after[1 + shift].strips == before[1].strips, c.page1Stored);
        // The pages no case touches keep their bytes unless saving from stored bytes is off.
        const bool othersStored = list.GetImageMIO().LosslessSave;
        EXPECT_EQ(after[0 + shift].strips == before[0].strips, othersStored);
        EXPECT_EQ(after[2 + shift].strips == before[2].strips, othersStored);
        EXPECT_EQ(after[3 + shift].strips == before[3].strips, othersStored); // the JPEG page, bit for bit
        for (int j = 0; j < c.pages; ++j) EXPECT_EQ(after[j].pageNumber, j);
        ExpectPagesOfList(out, list);
    }
}

// Pages are read from the source as it was opened: a file put in its place or the name removed leaves
// them readable (encoded again, same pixels), but a write into the file itself stops the save with a
// message naming it, and nothing is written - no stale or mixed pages.
TEST(LosslessSave, ASourceChangedOnDiskIsNotCopied) {
    const struct {
        const char* what;
        void (*change)(const TempDir&, const std::string&);
        bool readable;
    } cases[] = {
        {"rewritten with other pages", [](const TempDir& d, const std::string& src) {
             const std::string other = MixedDocument(d, "other.tif", 3);
             std::filesystem::copy_file(other, src, std::filesystem::copy_options::overwrite_existing);
         }, false},
        {"replaced by another file", [](const TempDir& d, const std::string& src) {
             const std::string other = MixedDocument(d, "other.tif", 5);
             std::filesystem::rename(other, src);
         }, true},
        {"deleted", [](const TempDir&, const std::string& src) { std::filesystem::remove(src); }, true},
        {"cut short", [](const TempDir&, const std::string& src) { std::filesystem::resize_file(src, 200); }, false},
    };
    if (!HaveTiffcp()) GTEST_SKIP() << "tiffcp is needed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = MixedDocument(dir);
        TImageMView list;
        Load(list, src);
        list.MoveImage(0, 2);
        TImageMView expected; // what the pages were
        expected.GetImageMIO().LoadFromFile(src);
        expected.MoveImage(0, 2);
        for (int i = 0; i < expected.GetImageCount(); ++i) ASSERT_NE(expected.SharedBitmap(i), nullptr);
        c.change(dir, src);
        const std::string out = dir.File("out.tif");
        if (c.readable) {
            Save(list, out);
            ExpectPagesOfList(out, expected);
            continue;
        }
        list.GetImageMIO().SaveToFile(out);
        EXPECT_TRUE(list.GetImageMIO().Aborting);
        EXPECT_NE(list.GetImageMIO().AbortReason.find(src + " was changed on disk"), std::string::npos)
            << list.GetImageMIO().AbortReason;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(LosslessSave, SavingOverTheSourceItself) {
    if (!HaveTiffcp()) GTEST_SKIP() << "tiffcp is needed";
    TempDir dir;
    const std::string src = MixedDocument(dir);
    const std::vector<TStoredPage> before = StoredPages(src);
    TImageMView list;
    Load(list, src);
    list.SwapImages(0, 3);
    Save(list, src);
    const std::vector<TStoredPage> after = StoredPages(src);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].strips, before[3].strips);
    EXPECT_EQ(after[3].strips, before[0].strips);
    ExpectPagesOfList(src, list);
    // The file the pages came from is now another one: a second save encodes them, same pixels.
    list.SwapImages(1, 2);
    Save(list, src);
    ExpectPagesOfList(src, list);
}

TEST(LosslessSave, ByteOrderOfTheSource) {
    if (std::system("command -v tiffcp >/dev/null 2>&1") != 0) GTEST_SKIP() << "tiffcp is needed";
    TempDir dir;
    const std::string little = MixedDocument(dir);
    const std::string big = dir.File("big.tif");
    // Big-endian copy of the fax pages (tiffcp keeps their Group 4 data as it is coded).
    ASSERT_EQ(std::system(("tiffcp -B -c g4 '" + little + ",0,1,2' '" + big + "'").c_str()), 0);
    const std::vector<TStoredPage> before = StoredPages(big);
    ASSERT_EQ(before.size(), 3u);
    {
        // Every page stored: the document stays big-endian, bytes copied.
        TImageMView list;
        Load(list, big);
        list.MoveImage(2, 0);
        const std::string out = dir.File("out_big.tif");
        Save(list, out);
        bool intel = true;
        const std::vector<TStoredPage> after = StoredPages(out, &intel);
        EXPECT_FALSE(intel);
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after[0].strips, before[2].strips);
        ExpectPagesOfList(out, list);
    }
    {
        // With a page of a little-endian source the document is written little-endian; the big-endian
        // pages are encoded again.
        TImageMView list;
        Load(list, big);
        Load(list, little);
        const std::string out = dir.File("out_mixed.tif");
        Save(list, out);
        bool intel = false;
        const std::vector<TStoredPage> after = StoredPages(out, &intel);
        EXPECT_TRUE(intel);
        ASSERT_EQ(after.size(), 7u);
        ExpectPagesOfList(out, list);
        if (std::system("command -v tiffinfo >/dev/null 2>&1") == 0) {
            const std::string report = RunCommand("tiffinfo -D '" + out + "' 2>&1 >/dev/null");
            EXPECT_EQ(report, "") << report;
        }
    }
}

} // namespace vellumor::test
