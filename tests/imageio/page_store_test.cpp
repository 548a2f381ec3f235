// Pages held as references to their file, decoded into a cache bounded in bytes, and spilled to a
// temporary file when changed pages do not fit: what the page list shows and what a save writes must
// be the pages as the user made them, whatever way they are held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "imageio/imagemio_progressive.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// A colour page whose content tells it apart (seed), of 64 x 48 pixels (9 KB decoded).
TIEBitmap ColourPage(int seed, int w = 64, int h = 48) {
    TIEBitmap b(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = b.GetScanLine(y) + 3 * x;
            p[0] = static_cast<uint8_t>(x * 3 + seed * 17);
            p[1] = static_cast<uint8_t>(y * 5 + seed);
            p[2] = static_cast<uint8_t>((x ^ y) + seed * 29);
        }
    return b;
}

// Writes the pages as an LZW colour TIFF.
void WriteDocument(const std::string& path, const std::vector<TIEBitmap>& pages) {
    TImageMView v;
    for (const TIEBitmap& p : pages) {
        const int i = v.AppendImage();
        v.SetImage(i, p);
        TIOParamsVals& rec = *v.GetImageMIO().GetParams(i);
        rec.TIFF_COMPRESSION = ioTIFF_LZW;
        rec.BITSPERSAMPLE = 8;
        rec.SAMPLESPERPIXEL = 3;
    }
    v.GetImageMIO().SaveToFile(path);
    ASSERT_FALSE(v.GetImageMIO().Aborting) << v.GetImageMIO().AbortReason;
}

std::vector<TIEBitmap> Pages(int count, int seed0 = 0) {
    std::vector<TIEBitmap> pages;
    for (int k = 0; k < count; ++k) pages.push_back(ColourPage(seed0 + k));
    return pages;
}

// The list shows exactly the expected pages.
void ExpectPages(const TImageMView& v, const std::vector<TIEBitmap>& expected) {
    ASSERT_EQ(v.GetImageCount(), static_cast<int>(expected.size()));
    for (int i = 0; i < v.GetImageCount(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        EXPECT_EQ(v.GetImageWidth(i), expected[static_cast<size_t>(i)].Width());
        const auto bmp = v.SharedBitmap(i);
        ASSERT_NE(bmp, nullptr);
        EXPECT_TRUE(SamePixels(*bmp, expected[static_cast<size_t>(i)]));
    }
}

// A file holds exactly the expected pages.
void ExpectFile(const std::string& path, const std::vector<TIEBitmap>& expected) {
    TImageMView back;
    back.GetImageMIO().LoadFromFile(path);
    ASSERT_FALSE(back.GetImageMIO().Aborting) << back.GetImageMIO().AbortReason;
    ExpectPages(back, expected);
}

void Mark(TIEBitmap& b, TRGB c) { b.FillRect(2, 2, 9, 9, c); }

} // namespace

// The cache drops the page looked at longest ago: looking at a decoded page again keeps it.
TEST(PageStore, LookingAtAPageKeepsItInTheCache) {
    TempDir dir;
    const std::string src = dir.File("src.tif");
    const std::vector<TIEBitmap> model = Pages(3);
    WriteDocument(src, model);
    TImageMView v;
    v.GetImageMIO().LoadFromFile(src);
    ASSERT_FALSE(v.GetImageMIO().Aborting);
    v.SetPageCacheLimit(2 * IEPageMemory(model[0]));
    v.SharedBitmap(0);
    v.SharedBitmap(1);
    v.SharedBitmap(0); // the page on show, looked at again
    v.SharedBitmap(2);
    EXPECT_EQ(v.PageState(0), iepsCached);
    EXPECT_EQ(v.PageState(1), iepsReference);
    EXPECT_EQ(v.PageState(2), iepsCached);
    ExpectPages(v, model);
}

// Every way a page is held, through the edit commands and a save: the states follow the pages, and
// the pixels are always the user's.
TEST(PageStore, PageStatesThroughEditsAndSaves) {
    TempDir dir;
    const std::string src = dir.File("src.tif");
    std::vector<TIEBitmap> model = Pages(5);
    WriteDocument(src, model);
    TImageMView v;
    v.GetImageMIO().LoadFromFile(src);
    ASSERT_FALSE(v.GetImageMIO().Aborting);
    const TRGB red = TRGB::FromRGB(255, 0, 0), blue = TRGB::FromRGB(0, 0, 255);
    using S = TIEPageState;
    const S R = iepsReference, C = iepsCached, M = iepsInMemory, P = iepsSpilled;
    struct Step {
        const char* what;
        std::function<void()> op;
        std::vector<S> states;
    };
    const int64_t page = IEPageMemory(model[0]);
    const Step steps[] = {
        {"opened", [] {}, {R, R, R, R, R}},
        {"page 2 looked at", [&] { v.SharedBitmap(1); }, {R, C, R, R, R}},
        {"page 1 lent and given back unchanged", [&] {
             v.GetBitmap(0);
             v.ReleaseBitmap(0, false);
         }, {C, C, R, R, R}},
        {"page 3 changed", [&] {
             Mark(*v.GetBitmap(2), red);
             v.ReleaseBitmap(2);
             Mark(model[2], red);
         }, {C, C, M, R, R}},
        {"a new page before page 1", [&] {
             v.InsertImage(0);
             v.SetImage(0, ColourPage(40));
             model.insert(model.begin(), ColourPage(40));
         }, {M, C, C, M, R, R}},
        {"moved", [&] {
             v.MoveImage(5, 0);
             std::rotate(model.begin(), model.begin() + 5, model.end());
         }, {R, M, C, C, M, R}},
        {"swapped", [&] {
             v.SwapImages(0, 4);
             std::swap(model[0], model[4]);
         }, {M, M, C, C, R, R}},
        {"deleted", [&] {
             v.DeleteImage(2);
             model.erase(model.begin() + 2);
         }, {M, M, C, R, R}},
        // No room: the pages only in memory go to the temporary file, the others are dropped.
        {"cache smaller than a page", [&] { v.SetPageCacheLimit(page / 2); }, {P, P, R, R, R}},
        {"a spilled page changed", [&] {
             Mark(*v.GetBitmap(1), blue);
             v.ReleaseBitmap(1);
             Mark(model[1], blue);
         }, {P, M, R, R, R}},
        {"room again", [&] { v.SetPageCacheLimit(int64_t{64} << 20); }, {P, M, R, R, R}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.op();
        ASSERT_EQ(v.GetImageCount(), static_cast<int>(s.states.size()));
        for (int i = 0; i < v.GetImageCount(); ++i) EXPECT_EQ(v.PageState(i), s.states[static_cast<size_t>(i)]) << "page " << i;
        EXPECT_LE(v.PageCacheBytes(), std::max(v.PageCacheLimit(), 2 * page));
        EXPECT_EQ(v.GetImageMIO().GetParamsCount(), v.GetImageCount());
    }
    // Every format the document is saved in gets the pages as they are now.
    for (const char* name : {"out.tif", "out.dcx"}) {
        SCOPED_TRACE(name);
        v.GetImageMIO().SaveToFile(dir.File(name));
        ASSERT_FALSE(v.GetImageMIO().Aborting) << v.GetImageMIO().AbortReason;
        ExpectFile(dir.File(name), model);
    }
    ExpectPages(v, model);
}

// The source written to while the document is open: its pages are not read from it any more; the user
// is told which file changed, and a save writes nothing rather than stale or mixed pages.
TEST(PageStore, SourceChangedOnDiskUnderAnOpenDocument) {
    TempDir dir;
    const std::string src = dir.File("src.tif");
    WriteDocument(src, Pages(3));
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "opened page by page" : "opened whole");
        TImageMView v;
        if (progressive) {
            TIEProgressiveLoad load(v.GetImageMIO(), src);
            load.WaitAll();
        } else {
            v.GetImageMIO().LoadFromFile(src);
        }
        ASSERT_EQ(v.GetImageCount(), 3);
        const auto first = v.SharedBitmap(0); // looked at before the change: stays as it was
        ASSERT_TRUE(SamePixels(*first, ColourPage(0)));
        WriteDocument(dir.File("other.tif"), Pages(3, 10));
        std::filesystem::copy_file(dir.File("other.tif"), src, std::filesystem::copy_options::overwrite_existing);

        v.ClearDecodeFailure();
        const auto second = v.SharedBitmap(1);
        ASSERT_NE(second, nullptr);
        EXPECT_FALSE(SamePixels(*second, ColourPage(11))) << "a page of the new file was shown";
        EXPECT_TRUE(SamePixels(*second, TImageMView::SubstitutePicture()));
        EXPECT_NE(v.DecodeFailure().find(src + " was changed on disk"), std::string::npos) << v.DecodeFailure();
        // The page is still the one of the document (its size), not the picture.
        EXPECT_EQ(v.GetImageWidth(1), 64);

        const std::string out = dir.File("out.tif");
        v.GetImageMIO().SaveToFile(out);
        EXPECT_TRUE(v.GetImageMIO().Aborting);
        EXPECT_NE(v.GetImageMIO().AbortReason.find("page 2: " + src + " was changed on disk"), std::string::npos)
            << v.GetImageMIO().AbortReason;
        EXPECT_FALSE(std::filesystem::exists(out));
        WriteDocument(src, Pages(3)); // back for the next round (another file again)
    }
}

// Saving over the file the pages come from: written beside it from the old file, then put in its
// place; the pages stay right afterwards, and a second save (over it again) too.
TEST(PageStore, SaveOverTheSourceThenLookAndSaveAgain) {
    TempDir dir;
    const std::string src = dir.File("src.tif");
    std::vector<TIEBitmap> model = Pages(4);
    WriteDocument(src, model);
    TImageMView v;
    v.GetImageMIO().LoadFromFile(src);
    v.SwapImages(0, 3);
    std::swap(model[0], model[3]);
    Mark(*v.GetBitmap(1), kBlack);
    v.ReleaseBitmap(1);
    Mark(model[1], kBlack);

    v.GetImageMIO().SaveToFile(src);
    ASSERT_FALSE(v.GetImageMIO().Aborting) << v.GetImageMIO().AbortReason;
    ExpectFile(src, model);
    // The pages not looked at are still references, and read right.
    EXPECT_EQ(v.PageState(2), iepsReference);
    EXPECT_EQ(v.PageState(3), iepsReference);
    // The pages copied as they were stored now come from the new file (so the next save copies them
    // again); the changed page has no origin.
    const auto saved = TIESourceFile::Identify(src);
    ASSERT_NE(saved, nullptr);
    for (int i : {0, 2, 3}) {
        const TIEPageSource* origin = v.GetImageMIO().UnchangedSource(i);
        ASSERT_NE(origin, nullptr) << i;
        EXPECT_TRUE(origin->File->SameAs(*saved)) << i;
        EXPECT_EQ(origin->Page, i);
    }
    EXPECT_EQ(v.GetImageMIO().UnchangedSource(1), nullptr);
    ExpectPages(v, model);

    v.MoveImage(0, 3);
    std::rotate(model.begin(), model.begin() + 1, model.end());
    v.SetPageCacheLimit(1); // nothing held: every page read again from wherever it is kept
    ExpectPages(v, model);
    v.GetImageMIO().SaveToFile(src);
    ASSERT_FALSE(v.GetImageMIO().Aborting) << v.GetImageMIO().AbortReason;
    ExpectFile(src, model);
    ExpectPages(v, model);
    // And to another format from there.
    v.GetImageMIO().SaveToFile(dir.File("out.dcx"));
    ASSERT_FALSE(v.GetImageMIO().Aborting) << v.GetImageMIO().AbortReason;
    ExpectFile(dir.File("out.dcx"), model);
}

// A document much larger than the cache opens, is looked through, edited and saved with the cache's
// bytes within its limit all along.
TEST(PageStore, DocumentLargerThanTheCache) {
    TempDir dir;
    const std::string src = dir.File("big.tif");
    constexpr int kPages = 60;
    std::vector<TIEBitmap> model;
    for (int k = 0; k < kPages; ++k) model.push_back(ColourPage(k, 200, 150)); // 90 KB each
    WriteDocument(src, model);
    const int64_t page = IEPageMemory(model[0]);
    const int64_t limit = 4 * page;
    for (const bool changeAll : {false, true}) {
        SCOPED_TRACE(changeAll ? "every page changed" : "every third page changed");
        TImageMView v;
        v.SetPageCacheLimit(limit);
        v.GetImageMIO().LoadFromFile(src);
        ASSERT_EQ(v.GetImageCount(), kPages);
        EXPECT_EQ(v.PageCacheBytes(), 0);
        int64_t peak = 0;
        std::vector<TIEBitmap> expected = model;
        for (int i = 0; i < kPages; ++i) {
            ASSERT_TRUE(SamePixels(*v.SharedBitmap(i), model[static_cast<size_t>(i)])) << i;
            peak = std::max(peak, v.PageCacheBytes());
            if (changeAll || i % 3 == 0) {
                Mark(*v.GetBitmap(i), kBlack);
                v.ReleaseBitmap(i);
                Mark(expected[static_cast<size_t>(i)], kBlack);
            }
            peak = std::max(peak, v.PageCacheBytes());
        }
        EXPECT_LE(peak, limit);
        const std::string out = dir.File(changeAll ? "all.tif" : "third.tif");
        v.GetImageMIO().SaveToFile(out);
        ASSERT_FALSE(v.GetImageMIO().Aborting) << v.GetImageMIO().AbortReason;
        EXPECT_LE(v.PageCacheBytes(), limit); // the save read pages for itself alone
        ExpectFile(out, expected);
        ExpectPages(v, expected);
    }
    // A document of another format (decoded at load) is held in the temporary file beyond the cache.
    {
        TImageMView whole;
        whole.GetImageMIO().LoadFromFile(src);
        whole.GetImageMIO().SaveToFile(dir.File("big.dcx"));
        ASSERT_FALSE(whole.GetImageMIO().Aborting);
        TImageMView v;
        v.SetPageCacheLimit(limit);
        v.GetImageMIO().LoadFromFile(dir.File("big.dcx"));
        ASSERT_EQ(v.GetImageCount(), kPages);
        EXPECT_LE(v.PageCacheBytes(), limit);
        EXPECT_EQ(v.PageState(0), iepsSpilled);
        ExpectPages(v, model);
        EXPECT_LE(v.PageCacheBytes(), limit);
    }
}

// Thumbnail workers decode pages on their own threads while the list changes under them.
TEST(PageStore, PageHandlesDecodeOnOtherThreads) {
    TempDir dir;
    const std::string src = dir.File("src.tif");
    const std::vector<TIEBitmap> model = Pages(8);
    WriteDocument(src, model);
    TImageMView v;
    v.SetPageCacheLimit(2 * IEPageMemory(model[0]));
    v.GetImageMIO().LoadFromFile(src);
    std::vector<TIEPageHandle> handles;
    for (int i = 0; i < v.GetImageCount(); ++i) handles.push_back(v.PageHandle(i));
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (int round = 0; round < 3; ++round)
                for (size_t i = 0; i < handles.size(); ++i) {
                    const auto bmp = handles[i].Decode();
                    if (!bmp || !SamePixels(*bmp, model[i])) ++wrong;
                }
        });
    // Meanwhile the list is looked at, changed and emptied.
    for (int i = 0; i < v.GetImageCount(); ++i) v.SharedBitmap(i);
    Mark(*v.GetBitmap(3), kBlack);
    v.ReleaseBitmap(3);
    v.MoveImage(0, 7);
    v.Clear();
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
    // No page in memory: a handle is not a decode kept by the list.
    EXPECT_EQ(v.PageCacheBytes(), 0);
}

TEST(PageStore, CacheSizeIsASettingAndAShareOfTheMachine) {
    const char* old = std::getenv("VELLUMOR_PAGE_CACHE_MB");
    const std::string saved = old ? old : "";
    ::unsetenv("VELLUMOR_PAGE_CACHE_MB");
    const int64_t share = IEDefaultPageCacheBytes();
    const int64_t physical = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGE_SIZE);
    EXPECT_EQ(share, physical / 8);
    ::setenv("VELLUMOR_PAGE_CACHE_MB", "5", 1);
    EXPECT_EQ(IEDefaultPageCacheBytes(), int64_t{5} << 20);
    TImageMView v;
    EXPECT_EQ(v.PageCacheLimit(), int64_t{5} << 20);
    v.SetPageCacheLimit(12345);
    EXPECT_EQ(v.PageCacheLimit(), 12345);
    v.SetPageCacheLimit(0);
    EXPECT_EQ(v.PageCacheLimit(), int64_t{5} << 20);
    for (const char* bad : {"", "x", "-5", "0", "12MB"}) {
        ::setenv("VELLUMOR_PAGE_CACHE_MB", bad, 1);
        EXPECT_EQ(IEDefaultPageCacheBytes(), share) << bad;
    }
    if (old)
        ::setenv("VELLUMOR_PAGE_CACHE_MB", saved.c_str(), 1);
    else
        ::unsetenv("VELLUMOR_PAGE_CACHE_MB");
}

} // namespace vellumor::test
