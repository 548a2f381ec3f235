/*
 * Exercises the DCX container functions and the one-pass writer on memory streams, without files.
 * Expected bytes come from three sources: hand-built containers, a single page written by the PCX
 * writer, and documents grown by repeated insertion, which are the reference for the one-pass
 * writer. Results are judged by the raw offset table, by the bytes of each page or by the decoded
 * pixels. Each call reports failure through a flag that its progress record points to, so that
 * flag has to outlive the call.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../image_oracle.h"
#include "codecs/pcx/dcx.h"
#include "codecs/pcx/pcx.h"
#include "pcx_fixtures.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

// The record points at the flag in the same object. A copy would still point at the flag of the
// original, so objects are created where they are used and not copied.
struct Progress {
    bool aborted = false;
    TProgressRec rec;
    Progress() { rec.Aborting = &aborted; }
};

// A page whose pixels tell which page it is.
TIEBitmap Page(int n, TIEPixelFormat format = ie24RGB) {
    // Page 0 is 7 x 3, page 1 is 8 x 4, page 2 is 9 x 3. Size and seed both depend on n, so a page
    // read from the wrong place cannot pass for the right one.
    TIEBitmap bmp = NoisyPicture(7 + n, 3 + n % 2, format, static_cast<uint32_t>(n + 1));
    return bmp;
}

// Gives the exact bytes a page must have inside a container. The default depth of 8 bits and 3
// samples matches pages inserted with default parameters, which lets tests compare the two
// directly.
Bytes PcxOf(const TIEBitmap& bmp, int bits = 8, int samples = 3) {
    TIOParamsVals p;
    p.SetDefaultParams();
    p.BITSPERSAMPLE = bits;
    p.SAMPLESPERPIXEL = samples;
    TMemoryStream ms;
    Progress pr;
    WritePcxStream(ms, bmp, p, pr.rec);
    return ms.TakeData();
}

// Inserts page after page at the end, the way a document was saved before the one-pass writer.
Bytes InsertedOneByOne(const std::vector<TIEBitmap>& pages, const std::vector<std::pair<int, int>>& depths) {
    TMemoryStream ms;
    for (size_t i = 0; i < pages.size(); ++i) {
        TIOParamsVals p;
        p.SetDefaultParams();
        p.BITSPERSAMPLE = depths[i].first;
        p.SAMPLESPERPIXEL = depths[i].second;
        // Index i equals the number of pages already present, so each insertion appends. The
        // stream is rewound first because the container starts at byte 0.
        p.SetImageIndex(static_cast<int>(i));
        Progress pr;
        ms.SetPosition(0);
        TIEBitmap bmp = pages[i];
        IEDCXInsertStream(ms, bmp, p, pr.rec);
        EXPECT_FALSE(pr.aborted);
    }
    return ms.TakeData();
}

// Reads one page through a stream of its own, so calls do not influence each other. The flag is
// returned in the result; abortedOut serves callers that drop the result and want only the flag.
CodecLoad ReadPage(const Bytes& file, int index, bool* abortedOut = nullptr) {
    CodecLoad l;
    TMemoryStream ms(file);
    l.params.SetImageIndex(index);
    TProgressRec rec;
    rec.Aborting = &l.aborted;
    IEDCXReadStream(ms, l.bmp, l.params, false, rec);
    if (abortedOut) *abortedOut = l.aborted;
    return l;
}

// Reads the table directly from the bytes, independently of the functions under test. It ends at
// the first 0, after 1024 entries or at the end of the data, whichever comes first.
std::vector<uint32_t> TableOf(const Bytes& file) {
    std::vector<uint32_t> t;
    for (size_t at = 4; at + 4 <= file.size() && at < 4 + 4 * 1024; at += 4) {
        const uint32_t v = Le32At(file, at);
        if (!v) break;
        t.push_back(v);
    }
    return t;
}

} // namespace

TEST(Dcx, InsertingIntoAnEmptyStreamMakesAOnePageDocument) {
    const TIEBitmap page = Page(0);
    TMemoryStream ms;
    TIOParamsVals p;
    p.SetDefaultParams();
    TIEBitmap bmp = page;
    Progress pr;
    IEDCXInsertStream(ms, bmp, p, pr.rec);
    ASSERT_FALSE(pr.aborted);
    const Bytes file = ms.TakeData();
    const Bytes pcx = PcxOf(page);
    // The 12 bytes in front are the magic, one offset and the closing 0, so the only offset is 12
    // as well.
    ASSERT_EQ(file.size(), 12 + pcx.size());
    EXPECT_EQ(Le32At(file, 0), 987654321u);
    EXPECT_EQ(Le32At(file, 4), 12u);
    EXPECT_EQ(Le32At(file, 8), 0u);
    EXPECT_EQ(Bytes(file.begin() + 12, file.end()), pcx);
}

TEST(Dcx, AMagicAndAZeroIsADocumentWithoutPages) {
    // Eight bytes in all. Such a container is recognised and counts 0 pages, but reading a page
    // from it has to fail.
    TMemoryStream ms(DcxFile({}, {}));
    EXPECT_TRUE(IEDCXTryStream(ms));
    EXPECT_EQ(IEDCXCountStream(ms), 0);
    bool aborted = false;
    ReadPage(ms.Data(), 0, &aborted);
    EXPECT_TRUE(aborted);
}

TEST(Dcx, ATableOf1024EntriesWithoutTerminatorHas1024Pages) {
    const Bytes pcx = PcxOf(Page(1));
    const uint32_t at = 4 + 1024 * 4;
    // All 1024 entries point to the same PCX at byte 4 + 1024 * 4 = 4100, directly behind the
    // table. The PCX begins with a nonzero byte, so a reader that did not stop at 1024 would take
    // its header for another offset.
    Bytes file = DcxFile(std::vector<uint32_t>(1024, at), {pcx}, false);
    // Whatever follows the table is not read as more entries.
    TMemoryStream ms(file);
    EXPECT_TRUE(IEDCXTryStream(ms));
    EXPECT_EQ(IEDCXCountStream(ms), 1024);
    CodecLoad l = ReadPage(file, 1023);
    EXPECT_FALSE(l.aborted);
    EXPECT_EQ(MaxChannelDiff(l.bmp, Page(1)), 0);
    EXPECT_EQ(l.params.IMAGECOUNT, 1024);
}

TEST(Dcx, AnIndexBeyondTheLastPageReadsTheLastPage) {
    const std::vector<TIEBitmap> pages = {Page(0), Page(1), Page(2)};
    const Bytes file = InsertedOneByOne(pages, {{8, 3}, {8, 3}, {8, 3}});
    // Reading clamps the index into the range of pages: 7 becomes 2 and, further down, -4 becomes
    // 0. Insertion, in contrast, refuses an index without a place.
    CodecLoad l = ReadPage(file, 7);
    ASSERT_FALSE(l.aborted);
    EXPECT_EQ(MaxChannelDiff(l.bmp, pages[2]), 0);
    // The index fields of all formats report the page really read, not the one asked for.
    EXPECT_EQ(l.params.DCX_IMAGEINDEX, 2);
    EXPECT_EQ(l.params.IMAGEINDEX, 2);
    EXPECT_EQ(l.params.TIFF_IMAGEINDEX, 2);
    EXPECT_EQ(l.params.GIF_IMAGEINDEX, 2);
    EXPECT_EQ(l.params.IMAGECOUNT, 3);
    EXPECT_EQ(ReadPage(file, -4).params.DCX_IMAGEINDEX, 0);
}

TEST(Dcx, PagesNeedNotBeStoredInTableOrder) {
    // Page 0 stored after page 1: each page ends where the next larger offset starts.
    const Bytes a = PcxOf(Page(0)), b = PcxOf(Page(1), 8, 1);
    const uint32_t head = 4 + 3 * 4;
    // The table takes 4 + 3 * 4 = 16 bytes. Page 1 starts at 16 and page 0 follows behind it, so
    // the first table entry is larger than the second and the table's order says nothing about
    // where a page ends.
    const Bytes file = DcxFile({head + static_cast<uint32_t>(b.size()), head}, {b, a});
    EXPECT_EQ(MaxChannelDiff(ReadPage(file, 0).bmp, Page(0)), 0);
    CodecLoad l1 = ReadPage(file, 1);
    ASSERT_FALSE(l1.aborted);
    EXPECT_EQ(MaxChannelDiff(l1.bmp, Page(1)), 0) << "the 8-bit palette is found at the end of page 1, not of the file";
}

TEST(Dcx, AnOffsetOutsideTheFileIsNoDocument) {
    const Bytes pcx = PcxOf(Page(0));
    // The first offset, 12, is good and the second lies far outside. One bad entry is enough to
    // reject the container, so even page 0 cannot be read.
    const Bytes file = DcxFile({12, 5000000}, {pcx});
    TMemoryStream ms(file);
    EXPECT_FALSE(IEDCXTryStream(ms));
    // A failed probe must leave the position where it was, so that another format can be tried
    // from the same place.
    EXPECT_EQ(ms.Position(), 0);
    bool aborted = false;
    ReadPage(file, 0, &aborted);
    EXPECT_TRUE(aborted);

    TIOParamsVals p;
    p.SetDefaultParams();
    TIEBitmap bmp = Page(3);
    Progress pr;
    IEDCXInsertStream(ms, bmp, p, pr.rec);
    EXPECT_TRUE(pr.aborted);
    EXPECT_EQ(ms.Data(), file);
    // Returning true here means that nothing went wrong, not that a page was removed.
    EXPECT_TRUE(IEDCXDeleteStream(ms, 0));
    EXPECT_EQ(ms.Data(), file) << "deleting from something that is not a DCX does nothing";
}

TEST(Dcx, InsertingKeepsTheOtherPagesByteForByte) {
    const std::vector<TIEBitmap> pages = {Page(0), Page(1), Page(2)};
    const Bytes file = InsertedOneByOne(pages, {{8, 3}, {1, 1}, {8, 1}});
    struct Case {
        int index;
        std::vector<int> order; // -1 = the new page
    };
    // Covers an insertion in front, in the middle and at the end; index 3 is the place behind the
    // last of three pages.
    for (const Case& c : {Case{0, {-1, 0, 1, 2}}, Case{1, {0, -1, 1, 2}}, Case{3, {0, 1, 2, -1}}}) {
        TMemoryStream ms(file);
        TIOParamsVals p;
        p.SetDefaultParams();
        p.SetImageIndex(c.index);
        TIEBitmap fresh = Page(9);
        Progress pr;
        IEDCXInsertStream(ms, fresh, p, pr.rec);
        ASSERT_FALSE(pr.aborted);
        const Bytes out = ms.Data();
        const std::vector<uint32_t> table = TableOf(out);
        ASSERT_EQ(table.size(), 4u);
        // 4 + 5 * 4 = 24, so the first page follows the table without a gap.
        EXPECT_EQ(table[0], 4u + 5u * 4u) << "a compact table: four offsets and a 0";
        EXPECT_EQ(Le32At(out, 4 + 4 * 4), 0u);
        const std::vector<uint32_t> old = TableOf(file);
        for (size_t k = 0; k < 4; ++k) {
            const int from = c.order[k];
            // A page reaches up to the next offset, or to the end of the data for the last one.
            // This is valid here because the insertions store the pages in table order.
            const uint32_t end = k + 1 < 4 ? table[k + 1] : static_cast<uint32_t>(out.size());
            const Bytes got(out.begin() + table[k], out.begin() + end);
            if (from < 0) {
                EXPECT_EQ(got, PcxOf(fresh)) << "index " << c.index;
            } else {
                const uint32_t oldEnd = from + 1 < 3 ? old[static_cast<size_t>(from) + 1] : static_cast<uint32_t>(file.size());
                EXPECT_EQ(got, Bytes(file.begin() + old[static_cast<size_t>(from)], file.begin() + oldEnd)) << "index " << c.index;
            }
        }
    }
}

TEST(Dcx, InsertionsThatHaveNoPlaceChangeNothing) {
    const Bytes file = InsertedOneByOne({Page(0), Page(1)}, {{8, 3}, {8, 3}});
    // With two pages, indices 0 to 2 have a place. -1 is refused rather than clamped to 0, and 3
    // is the first value that is too large.
    for (int index : {-1, 3, 100}) {
        TMemoryStream ms(file);
        TIOParamsVals p;
        p.SetDefaultParams();
        p.SetImageIndex(index);
        TIEBitmap bmp = Page(5);
        Progress pr;
        IEDCXInsertStream(ms, bmp, p, pr.rec);
        EXPECT_TRUE(pr.aborted) << index;
        EXPECT_EQ(ms.Data(), file) << index;
    }
    // A full table: a 1025th page could never be read back.
    const Bytes pcx = PcxOf(Page(1));
    // The magic, 1024 offsets and the closing 0 take 4 + 1025 * 4 = 4104 bytes, which is where
    // every entry points. Index 1024 would be an ordinary append if the table had room.
    const Bytes full = DcxFile(std::vector<uint32_t>(1024, 4 + 1025 * 4), {pcx});
    TMemoryStream ms(full);
    TIOParamsVals p;
    p.SetDefaultParams();
    p.SetImageIndex(1024);
    TIEBitmap bmp = Page(5);
    Progress pr;
    IEDCXInsertStream(ms, bmp, p, pr.rec);
    EXPECT_TRUE(pr.aborted);
    EXPECT_EQ(ms.Data(), full);
}

TEST(Dcx, DeletingAnIndexBeyondTheLastDeletesTheLast) {
    const std::vector<TIEBitmap> pages = {Page(0), Page(1), Page(2)};
    const Bytes file = InsertedOneByOne(pages, {{8, 3}, {8, 3}, {8, 3}});
    struct Case {
        int index;
        std::vector<int> kept;
    };
    // Deletion clamps at both ends as reading does: 9 removes page 2 and -3 removes page 0.
    for (const Case& c : {Case{9, {0, 1}}, Case{2, {0, 1}}, Case{0, {1, 2}}, Case{1, {0, 2}}, Case{-3, {1, 2}}}) {
        TMemoryStream ms(file);
        EXPECT_TRUE(IEDCXDeleteStream(ms, c.index));
        const Bytes out = ms.Data();
        ASSERT_EQ(IEDCXCountStream(ms), 2) << c.index;
        // The table shrinks with the page count, so the first page moves up to byte 16.
        EXPECT_EQ(TableOf(out)[0], 4u + 3u * 4u) << "two offsets and a 0";
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(MaxChannelDiff(ReadPage(out, k).bmp, pages[static_cast<size_t>(c.kept[static_cast<size_t>(k)])]), 0)
                << "delete " << c.index << " page " << k;
    }
    // Deleting from a document without pages leaves it as it is.
    TMemoryStream empty(DcxFile({}, {}));
    EXPECT_TRUE(IEDCXDeleteStream(empty, 0));
    EXPECT_EQ(empty.Data(), DcxFile({}, {}));
}

TEST(DcxWriter, WritesTheBytesOfPageByPageInsertion) {
    const std::vector<std::pair<int, int>> depths = {{8, 3}, {1, 1}, {8, 1}, {4, 1}, {8, 3}};
    std::vector<TIEBitmap> pages;
    for (int i = 0; i < 5; ++i) pages.push_back(Page(i, i == 1 ? ie1g : ie24RGB));
    // Runs over the first 1, 2 and 5 pages, because the length of the table, and with it every
    // offset, depends on the number of pages.
    for (size_t n : {size_t{1}, size_t{2}, size_t{5}}) {
        const std::vector<TIEBitmap> some(pages.begin(), pages.begin() + static_cast<long>(n));
        const Bytes want = InsertedOneByOne(some, depths);
        TMemoryStream ms;
        Progress pr;
        // The number of pages is announced before the first one is written, whereas repeated
        // insertion lets the table grow page by page.
        TDCXWriter w(ms, static_cast<int>(n), pr.rec);
        for (size_t i = 0; i < n; ++i) {
            TIOParamsVals p;
            p.SetDefaultParams();
            p.BITSPERSAMPLE = depths[i].first;
            p.SAMPLESPERPIXEL = depths[i].second;
            ASSERT_TRUE(w.AddPage(some[i], p));
        }
        ASSERT_TRUE(w.Finish());
        EXPECT_FALSE(pr.aborted);
        EXPECT_EQ(ms.Data(), want) << n << " pages";
    }
}

TEST(DcxWriter, StopsAtTheLastPageTheTableCanHold) {
    TIEBitmap tiny(1, 1, ie1g);
    tiny.Fill(kWhite);
    TMemoryStream ms;
    Progress pr;
    // Announces more pages than the table can hold. The first 1024 are accepted, the next AddPage
    // returns false and raises the flag.
    TDCXWriter w(ms, 1030, pr.rec);
    int written = 0;
    for (int i = 0; i < 1030; ++i) {
        TIOParamsVals p;
        p.SetDefaultParams();
        p.BITSPERSAMPLE = 1;
        if (!w.AddPage(tiny, p)) break;
        ++written;
    }
    EXPECT_EQ(written, 1024);
    EXPECT_TRUE(pr.aborted);
    // Finish has to be called after a failure too: it succeeds and leaves a readable document of
    // the pages accepted so far.
    EXPECT_TRUE(w.Finish());
    ms.SetPosition(0);
    EXPECT_TRUE(IEDCXTryStream(ms));
    EXPECT_EQ(IEDCXCountStream(ms), 1024);
    EXPECT_FALSE(ReadPage(ms.Data(), 1023).aborted);
}

TEST(DcxWriter, APageThatFailsIsCutOffAndTheTableKeepsTheOthers) {
    TMemoryStream ms;
    Progress pr;
    // Three pages are announced but only one gets written, so the unused places in the table must
    // not count as pages afterwards.
    TDCXWriter w(ms, 3, pr.rec);
    TIOParamsVals p;
    p.SetDefaultParams();
    ASSERT_TRUE(w.AddPage(Page(0), p));
    EXPECT_FALSE(w.AddPage(TIEBitmap(), p)) << "an empty page cannot be written";
    EXPECT_TRUE(pr.aborted);
    EXPECT_TRUE(w.Finish());
    ms.SetPosition(0);
    EXPECT_EQ(IEDCXCountStream(ms), 1);
    EXPECT_EQ(MaxChannelDiff(ReadPage(ms.Data(), 0).bmp, Page(0)), 0);
}

TEST(Dcx, TheContainerMayStartInsideALargerStream) {
    const Bytes file = InsertedOneByOne({Page(0), Page(1)}, {{8, 3}, {8, 3}});
    Bytes framed = {'x', 'y', 'z'};
    framed.insert(framed.end(), file.begin(), file.end());
    TMemoryStream ms(framed);
    // The container is copied unchanged behind three foreign bytes, so its offsets count from its
    // own start: the first one, 4 + 3 * 4 = 16, means byte 19 of this stream.
    ms.SetPosition(3);
    EXPECT_TRUE(IEDCXTryStream(ms));
    EXPECT_EQ(IEDCXCountStream(ms), 2);
    CodecLoad l;
    l.params.SetImageIndex(1);
    TProgressRec rec;
    rec.Aborting = &l.aborted;
    // The read starts where the probe and the count left the stream, so it works only if both put
    // the position back. The last check asks the same of the read itself.
    IEDCXReadStream(ms, l.bmp, l.params, false, rec);
    EXPECT_FALSE(l.aborted);
    EXPECT_EQ(MaxChannelDiff(l.bmp, Page(1)), 0);
    EXPECT_EQ(ms.Position(), 3);
}
