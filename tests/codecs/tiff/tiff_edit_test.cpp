// Page editing without decoding: deleted, extracted and inserted pages come out identical to their
// source pages, in the source's byte order, with every offset they hold pointing at their own data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/image_oracle.h"
#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_builder.h"
#include "codecs/tiff/tiff_edit.h"
#include "codecs/tiff/tiff_tags.h"
#include "codecs/tiff/tiff_test_util.h"
#include "support/tempdir.h"

#ifdef VELLUMOR_HAVE_LIBTIFF
#include <tiffio.h>

#include "codecs/tiff/tiff_oracle.h"
#endif

namespace vellumor::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A page told apart from every other by its pixels: what a reader makes of it.
struct TPageSeen {
    // The pixel format is not recorded: pages of the same size whose rows hold the same bytes
    // compare equal.
    int width = 0, height = 0;
    Bytes pixels;
    bool operator==(const TPageSeen&) const = default;
};

// Decodes the page with the project's own reader, so comparing two results shows whether a copied
// page still reads like its source, not whether the files match byte for byte.
TPageSeen SeePage(const Bytes& doc, int page) {
    TLoaded l = LoadTIFFBytes(doc, page);
    TPageSeen s{l.bmp.Width(), l.bmp.Height(), {}};
    // The pixels of each row, without the padding at its end.
    const size_t bits = static_cast<size_t>(l.bmp.Width()) * static_cast<size_t>(IEBitsPerPixel(l.bmp.PixelFormat()));
    for (int y = 0; y < l.bmp.Height(); ++y) {
        const uint8_t* row = l.bmp.GetScanLine(y);
        s.pixels.insert(s.pixels.end(), row, row + bits / 8);
        // For a row that ends inside a byte, the mask keeps the leading bits that belong to
        // pixels. With 21 one-bit pixels, 0xFF00 >> 5 is 0x07F8, and its low byte F8 keeps the
        // last five.
        if (bits % 8) s.pixels.push_back(static_cast<uint8_t>(row[bits / 8] & (0xFF00 >> (bits % 8))));
    }
    return s;
}

int PageCount(const Bytes& doc) {
    TMemoryStream ms(doc.data(), doc.size());
    return _EnumTIFFImStream(ms);
}

// Appends a page of `bmp` written with `compression` to the document in `ms`.
void AddPage(TMemoryStream& ms, const TIEBitmap& bmp, TIOTIFFCompression compression, int bits, int samples) {
    TIOParamsVals p = TIFFWriteParams(bits, samples, compression, samples == 1 && bits == 1 ? ioTIFF_WHITEISZERO : ioTIFF_RGB);
    // 1000 lies beyond any page number used here, so the new page goes after the last one; an
    // empty stream starts with page 0.
    p.TIFF_IMAGEINDEX = static_cast<int>(ms.Size() == 0 ? 0 : 1000);
    bool aborting = false;
    TProgressRec rec;
    rec.Aborting = &aborting;
    ms.SetPosition(0);
    // The second argument tells the writer whether the stream already holds a document. A failed
    // ASSERT leaves only this helper and the caller goes on, so a missing page also shows up in
    // the page counts the tests check.
    ASSERT_GT(TIFFWriteStream(ms, ms.Size() != 0, &bmp, p, rec), 0);
    ASSERT_FALSE(aborting);
}

// Each byte is 0x0F where the sum divides by 5 and 0xFF elsewhere: with seed 1, byte 3 of row 0
// gives 39 + 1 = 40 and so 0x0F. Only the seed modulo 5 matters. Seeds 1 and 6 make the same
// pattern, and it is their sizes that tell those pages apart.
TIEBitmap Bilevel(int w, int h, int seed) {
    TIEBitmap b(w, h, ie1g);
    for (int y = 0; y < h; ++y)
        for (size_t i = 0; i < b.RowLen(); ++i) b.GetScanLine(y)[i] = static_cast<uint8_t>((y * 7 + static_cast<int>(i) * 13 + seed) % 5 ? 0xFF : 0x0F);
    return b;
}

// Document A: four pages of four codings (G4, LZW RGB, old-style JPEG with its interchange stream,
// PackBits); document B: two G3 pages.
Bytes DocumentA() {
    TMemoryStream ms;
    AddPage(ms, Bilevel(40, 30, 1), ioTIFF_G4FAX, 1, 1);
    AddPage(ms, NoisyPicture(21, 17, ie24RGB, 2), ioTIFF_LZW, 8, 3);
    // JPEG is lossy, so the tests compare this page with what it decodes to in the unedited
    // document, not with the picture it was made from.
    AddPage(ms, SmoothPicture(32, 24, ie24RGB), ioTIFF_OLDJPEG, 8, 3);
    AddPage(ms, Bilevel(56, 20, 4), ioTIFF_PACKBITS, 1, 1);
    return ms.Data();
}

Bytes DocumentB() {
    TMemoryStream ms;
    AddPage(ms, Bilevel(64, 12, 5), ioTIFF_G3FAX2D, 1, 1);
    AddPage(ms, Bilevel(72, 14, 6), ioTIFF_G3FAX1D, 1, 1);
    return ms.Data();
}

TEST(TIFFEdit, PagesComeOutAsTheirSources) {
    const Bytes A = DocumentA(), B = DocumentB();
    ASSERT_EQ(PageCount(A), 4);
    ASSERT_EQ(PageCount(B), 2);
    // The source pages as they decode before any edit. The expected results below are put together
    // from these.
    std::vector<TPageSeen> a, b;
    for (int k = 0; k < 4; ++k) a.push_back(SeePage(A, k));
    for (int k = 0; k < 2; ++k) b.push_back(SeePage(B, k));
    ASSERT_EQ(a[2].width, 32); // the JPEG page decodes before any edit

    struct TCase {
        const char* what;
        std::function<int(Bytes&)> edit; // returns the routine's result; leaves the new document
        int result;
        std::vector<TPageSeen> pages;
    };
    // The list is captured by value because the returned lambda outlives this call, while A lives
    // as long as the test. The result is the number of pages left: deleting one of four gives 3.
    auto deleting = [&](std::vector<int> list) {
        return [&A, list](Bytes& out) {
            TMemoryStream ms(A.data(), A.size());
            const int n = _DeleteTIFFImStreamGroup(ms, list);
            out = ms.Data();
            return n;
        };
    };
    // The result is the page total of the new document, 4 + 2 = 6 when B goes in. An index beyond
    // the end still writes A's four pages and returns 4.
    auto inserting = [&](int index) {
        return [&A, &B, index](Bytes& out) {
            TMemoryStream sa(A.data(), A.size()), sb(B.data(), B.size()), o;
            const int n = _InsertTIFFImStream(sa, sb, index, o);
            out = o.Data();
            return n;
        };
    };
    // The result here is the page count of the output, so a page that does not exist shows as 0.
    auto extracting = [&](int index) {
        return [&A, index](Bytes& out) {
            TMemoryStream sa(A.data(), A.size()), o;
            _ExtractTIFFImStream(sa, index, o);
            out = o.Data();
            return PageCount(out);
        };
    };
    // Pages are listed in their expected order, so a swapped page fails as surely as a lost one.
    // Index 4 equals A's page count and appends, while 5 is already too far. With {2, 0} only page
    // 2 goes, which leaves three pages.
    const std::vector<TCase> cases = {
        {"delete 0 and 2", deleting({0, 2}), 2, {a[1], a[3]}},
        {"delete the last page", deleting({3}), 3, {a[0], a[1], a[2]}},
        {"delete the first page (the JPEG page moves)", deleting({0}), 3, {a[1], a[2], a[3]}},
        {"an index met out of order is kept", deleting({2, 0}), 3, {a[0], a[1], a[3]}},
        {"insert at 1", inserting(1), 6, {a[0], b[0], b[1], a[1], a[2], a[3]}},
        {"insert at the end", inserting(4), 6, {a[0], a[1], a[2], a[3], b[0], b[1]}},
        {"insert beyond the end inserts nothing", inserting(5), 4, {a[0], a[1], a[2], a[3]}},
        {"extract 2", extracting(2), 1, {a[2]}},
        {"extract beyond the last page", extracting(9), 0, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        EXPECT_EQ(c.edit(out), c.result);
        // The loop below reads `out` by page number, so a wrong count ends the test here instead
        // of causing a string of failed reads.
        ASSERT_EQ(PageCount(out), static_cast<int>(c.pages.size()));
        for (size_t k = 0; k < c.pages.size(); ++k) {
            const TPageSeen seen = SeePage(out, static_cast<int>(k));
            EXPECT_EQ(seen.width, c.pages[k].width) << "page " << k;
            EXPECT_TRUE(seen == c.pages[k]) << "page " << k << " differs from its source";
        }
    }
}

TEST(TIFFEdit, DeletingTheOnlyPageLeavesADocumentWithoutPages) {
    TMemoryStream ms;
    AddPage(ms, Bilevel(16, 4, 1), ioTIFF_G4FAX, 1, 1);
    const int64_t before = ms.Size();
    // Deletion takes the document to start at the stream position, and writing the page has moved
    // it.
    ms.SetPosition(0);
    EXPECT_EQ(_DeleteTIFFImStream(ms, 0), 0);
    // Only the 8-byte header is left: the byte order mark, 42 and a first-directory offset of 0,
    // which means that there are no pages. The stream has to be cut as well as rewritten for its
    // size to come down to 8.
    ASSERT_EQ(ms.Size(), 8);
    EXPECT_LT(ms.Size(), before);
    const Bytes& d = ms.Data();
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 8), (Bytes{'I', 'I', 42, 0, 0, 0, 0, 0}));
}

TEST(TIFFEdit, DeletionStartsAtTheStreamPosition) {
    // A TIFF after 5 bytes of something else: the prefix stays, the offsets count from the TIFF.
    const Bytes A = DocumentA();
    Bytes framed = {'x', 'y', 'z', 'w', 'v'};
    framed.insert(framed.end(), A.begin(), A.end());
    TMemoryStream ms(framed.data(), framed.size());
    // Without this the routine would look for the TIFF header at the "xyzwv" prefix.
    ms.SetPosition(5);
    EXPECT_EQ(_DeleteTIFFImStream(ms, 1), 3);
    const Bytes& d = ms.Data();
    EXPECT_EQ(std::string(d.begin(), d.begin() + 5), "xyzwv");
    const Bytes inner(d.begin() + 5, d.end());
    // With page 1 gone, the former page 2 is at index 1. It is the old-style JPEG page, so its
    // interchange stream has to be found again after the move too.
    EXPECT_TRUE(SeePage(inner, 1) == SeePage(A, 2));
}

// Two 8-bit gray pages, uncompressed, in either byte order, strip offsets of the given type.
Bytes GrayDocument(bool big, uint16_t offsetType, const std::string& description) {
    TTiffBuilder b(big);
    for (int page = 0; page < 2; ++page) {
        b.NewPage();
        b.Long(256, 6);
        b.Long(257, 2);
        b.Short(258, 8);
        b.Short(262, 1);
        // No terminating NUL is added, so "abcd" has a count of 4 and fits inside the entry, while
        // the nine characters of "truncated" are stored out of line.
        b.Add(270, 2, std::vector<uint32_t>(description.begin(), description.end()));
        Bytes strip(12);
        // Page 0 holds 0, 9, up to 99 and page 1 holds 100, 109, up to 199, so the two pages have
        // no value in common and cannot be mistaken for each other.
        for (size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<uint8_t>(page * 100 + i * 9);
        b.Blocks(273, 279, {strip}, offsetType);
        b.Long(278, 2);
    }
    return b.Build();
}

TEST(TIFFEdit, CopiesKeepByteOrderOffsetWidthAndInlineValues) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const Bytes src = GrayDocument(big, 3, "abcd");
        // Page 1 is extracted rather than page 0, so its data lies at different offsets in the new
        // file and the copied offsets have to be rewritten.
        TMemoryStream in(src.data(), src.size()), out;
        _ExtractTIFFImStream(in, 1, out);
        const Bytes& d = out.Data();
        ASSERT_GE(d.size(), 8u);
        EXPECT_EQ(d[0], big ? 'M' : 'I');
        EXPECT_EQ(d[1], big ? 'M' : 'I');
        ASSERT_EQ(PageCount(d), 1);
        EXPECT_TRUE(SeePage(d, 0) == SeePage(src, 1));
        // The directory as copied: SHORT strip offsets, the 4-character description inline.
        TMemoryStream again(d.data(), d.size());
        TTIFFEnv env;
        int numi = 0;
        ASSERT_TRUE(TIFFLoadTags(again, numi, 0, env));
        const TTIFFTAG& offsets = env.Entries[static_cast<size_t>(TIFFFindTAG(tagStripOffsets, env))];
        // The copied offset has a new value but keeps its two-byte type; a file this small stays
        // well within the range of a SHORT.
        EXPECT_EQ(offsets.DataType, ftShort);
        EXPECT_EQ(TIFFReadString(env, tagImageDescription), "abcd");
        // Still 4, so the copy added no terminator and the description still fits inside its
        // entry.
        EXPECT_EQ(TIFFGetDataLength(env, tagImageDescription), 4);
    }
}

TEST(TIFFEdit, ByteOrdersAreNotMixed) {
    const Bytes little = GrayDocument(false, 4, "page"), big = GrayDocument(true, 4, "page");
    TMemoryStream a(little.data(), little.size()), b(big.data(), big.size()), out;
    // The refusal comes before anything is written: the output is empty, without even a copy of
    // the first document.
    EXPECT_EQ(_InsertTIFFImStream(a, b, 0, out), 0);
    EXPECT_EQ(out.Size(), 0);
}

TEST(TIFFEdit, AppenderWritesPagesAsTheyComeWithTheirEdits) {
    const Bytes A = DocumentA(), B = DocumentB();
    const Bytes gray = GrayDocument(false, 3, "abcd"), bigGray = GrayDocument(true, 3, "abcd");
    TTIFFDocument a, b, g, bg;
    ASSERT_TRUE(a.Borrow(A));
    ASSERT_TRUE(b.Borrow(B));
    ASSERT_TRUE(g.Borrow(gray));
    ASSERT_TRUE(bg.Borrow(bigGray));
    // Seven bytes are one short of the TIFF header, so there is no first-directory offset to read.
    EXPECT_FALSE(TTIFFDocument().Borrow(std::span<const uint8_t>(A.data(), 7)));
    // Written after 3 bytes of something else: offsets count from where the document starts.
    TMemoryStream out;
    out.WriteString("xyz");
    TTIFFPageAppender app(out, true);
    // The edit overwrites the value bytes in place, so the replacement must have the length of the
    // original, hence the check for a count of 4. `intel` tells the byte order of those bytes,
    // little-endian for the documents used here.
    const TTIFFEntryEdit describe = [](uint16_t tag, uint16_t type, uint32_t count, uint8_t* value, bool intel) {
        EXPECT_TRUE(intel);
        if (tag == tagImageDescription && type == ftAscii && count == 4) std::memcpy(value, "wxyz", 4);
    };
    // Pages from three documents, out of their source order. The edited gray page comes third,
    // which is why its description is looked up on page 2 below.
    const std::vector<std::pair<const Bytes*, int>> from = {{&B, 1}, {&A, 0}, {&gray, 1}, {&A, 3}, {&A, 2}};
    for (const auto& [doc, page] : from) {
        // Documents are told apart by the address of their bytes; what is neither A nor B is the
        // gray one.
        const TTIFFDocument& d = doc == &A ? a : doc == &B ? b : g;
        ASSERT_TRUE(app.Append(d, page, doc == &gray ? describe : TTIFFEntryEdit{}));
    }
    EXPECT_EQ(app.Pages(), 5);
    // The other byte order is refused and ends the appending; what was written stays a sound document.
    EXPECT_FALSE(app.Append(bg, 0));
    // Page 1 of A exists and has the right byte order. It is refused only because the failure
    // before it has already ended the appending.
    EXPECT_FALSE(app.Append(a, 1));
    EXPECT_FALSE(app.Append(a, 4));
    EXPECT_TRUE(app.Failed());
    // Drops the "xyz" prefix. The pages can be read from the rest only if the offsets count from
    // the start of the document.
    const Bytes doc(out.Data().begin() + 3, out.Data().end());
    ASSERT_EQ(PageCount(doc), 5);
    for (size_t k = 0; k < from.size(); ++k)
        EXPECT_TRUE(SeePage(doc, static_cast<int>(k)) == SeePage(*from[k].first, from[k].second)) << "page " << k;
    TMemoryStream again(doc.data(), doc.size());
    TTIFFEnv env;
    int numi = 2;
    ASSERT_TRUE(TIFFLoadTags(again, numi, 2, env));
    EXPECT_EQ(TIFFReadString(env, tagImageDescription), "wxyz");
#ifdef VELLUMOR_HAVE_LIBTIFF
    TempDir dir;
    const std::string path = dir.File("appended.tif");
    TMemoryStream(doc.data(), doc.size()).SaveToFile(path);
    EXPECT_EQ(LibtiffPageCount(path), 5);
    TLibtiffPage page;
    // Page 3 is the PackBits page from A. The old-style JPEG page after it would not do here, as
    // libtiff warns about that coding.
    ASSERT_TRUE(LibtiffRead(path, 3, page));
    EXPECT_EQ(page.messages, "");
#endif
}

// Pages of one 8-bit gray row, page k (4 + k) pixels wide.
void AddOneRowPages(TTiffBuilder& b, int pages) {
    for (int page = 0; page < pages; ++page) {
        b.NewPage();
        b.Long(256, static_cast<uint32_t>(4 + page));
        b.Long(257, 1);
        b.Short(258, 8);
        b.Short(262, 1);
        // Page k is filled with k * 70, so three pages hold 0, 70 and 140 and differ in value as
        // well as in width.
        b.Strip(Bytes(static_cast<size_t>(4 + page), static_cast<uint8_t>(page * 70)), 1);
    }
}

TEST(TIFFEdit, ChainsThatLoopOrLeaveTheFileEndQuietly) {
    TTiffBuilder b;
    AddOneRowPages(b, 3);
    b.LinkBack(2, 0); // page 2 links back to page 0
    Bytes loop = b.Build();
    TTIFFDocument doc;
    ASSERT_TRUE(doc.Load(loop));
    // Following the links would go round for ever; the walk has to stop at a directory it has
    // already visited, which leaves three pages.
    EXPECT_EQ(doc.PageCount(), 3);
    TMemoryStream in(loop.data(), loop.size());
    EXPECT_EQ(_DeleteTIFFImStream(in, 1), 2);
    EXPECT_EQ(PageCount(in.Data()), 2);
    // After page 1 is deleted, the former page 2 follows page 0, although its own link led back to
    // the start.
    EXPECT_TRUE(SeePage(in.Data(), 1) == SeePage(loop, 2));

    // A strip said to run past the end of the file: what is there is copied, the page holds.
    Bytes cut = GrayDocument(false, 4, "truncated");
    TTIFFDocument whole;
    ASSERT_TRUE(whole.Load(cut));
    const uint32_t dir = whole.DirectoryOffset(1);
    // The document is little-endian, so the entry count is put together low byte first. Entries of
    // 12 bytes follow it, with the tag in bytes 0 and 1 and the value in bytes 8 to 11.
    const uint16_t entries = static_cast<uint16_t>(cut[dir] | cut[dir + 1] << 8);
    for (uint16_t i = 0; i < entries; ++i) {
        uint8_t* e = &cut[dir + 2 + 12u * i];
        // Byte 11 stays 0, so the strip length goes from 12 to 0x007F7F7F, which is 8355711.
        if ((e[0] | e[1] << 8) == tagStripByteCounts) e[8] = e[9] = e[10] = 0x7F; // about 8 MB
    }
    TMemoryStream c(cut.data(), cut.size()), o;
    _ExtractTIFFImStream(c, 1, o);
    EXPECT_EQ(PageCount(o.Data()), 1);
    // A copy that trusted the stated length would be megabytes long. The 64 bytes leave room for
    // small differences in layout.
    EXPECT_LT(o.Size(), static_cast<int64_t>(cut.size()) + 64);
}

TEST(TIFFChainIndex, PagesFoundThroughTheIndexAreThePagesOfTheWalk) {
    // Page 2 links back to page 0: three distinct pages.
    TTiffBuilder b(true);
    AddOneRowPages(b, 3);
    b.LinkBack(2, 0);
    const Bytes doc = b.Build();
    TMemoryStream ms(doc.data(), doc.size());
    TTIFFChainIndex chain;
    ASSERT_TRUE(TIFFIndexChain(ms, false, chain));
    EXPECT_FALSE(chain.IntelOrder);
    ASSERT_EQ(chain.Directories.size(), 3u);
    EXPECT_EQ(PageCount(doc), 3);
    // Runs to 3, one past the last page, so the two ways of reading are also compared on a page
    // that does not exist.
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        TIOParamsVals walked, indexed;
        walked.SetDefaultParams();
        indexed.SetDefaultParams();
        walked.TIFF_IMAGEINDEX = indexed.TIFF_IMAGEINDEX = k;
        bool a1 = false, a2 = false;
        TProgressRec r1, r2;
        r1.Aborting = &a1;
        r2.Aborting = &a2;
        std::unique_ptr<TIEMask> m1, m2;
        TIEBitmap b1, b2;
        int n1 = 0, n2 = 0;
        // Both reads start from the same position, so the chain index is the only thing that
        // differs between them.
        ms.SetPosition(0);
        TIFFReadStream(&b1, ms, n1, &walked, r1, false, m1, false, false, false);
        ms.SetPosition(0);
        TIFFReadStream(&b2, ms, n2, &indexed, r2, false, m2, false, false, false, &chain);
        // The page count is reported even when the requested page is not there: k = 3 also gives
        // 3.
        EXPECT_EQ(n1, 3);
        EXPECT_EQ(n2, 3);
        EXPECT_EQ(b1.Width(), b2.Width());
        EXPECT_EQ(b1.Width(), k < 3 ? 4 + k : 0); // beyond the last page nothing is loaded
        EXPECT_EQ(a1, a2);
    }
}

// Pages copied with a page number get it in their PageNumber entry, replaced or added in tag order.
TEST(TIFFEdit, CopiedPagesTellTheirNewPageNumber) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        TTiffBuilder b(big);
        AddOneRowPages(b, 2);
        // Entries go to the page added last, so this numbers page 1 and leaves page 0 without a
        // PageNumber.
        b.Add(297, 3, {7, 9}); // page 1 had a number; page 0 none
        const Bytes src = b.Build();
        TTIFFDocument doc;
        ASSERT_TRUE(doc.Load(std::span<const uint8_t>(src)));
        // A reference names the document, the source page, the new page number and the total. The
        // third one leaves out the last two, and its page keeps the 7 and 9 it came with.
        const TTIFFPageRef refs[] = {{&doc, 1, 0, 2}, {&doc, 0, 1, 2}, {&doc, 1}};
        TMemoryStream out;
        bool aborting = false;
        TProgressRec rec;
        rec.Aborting = &aborting;
        ASSERT_EQ(TIFFWritePages(out, refs, rec), 3);
        const Bytes& d = out.Data();
        const uint32_t expected[][2] = {{0, 2}, {1, 2}, {7, 9}}; // the last one copied as it was
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            TMemoryStream again(d.data(), d.size());
            TTIFFEnv env;
            int numi = 0;
            ASSERT_TRUE(TIFFLoadTags(again, numi, k, env));
            // The second output page comes from source page 0, which had no such entry, so there
            // it must have been added.
            ASSERT_GE(TIFFFindTAG(tagPageNumber, env), 0);
            // 99 is the fallback for a value that is absent. It matches none of the expected
            // numbers, so a missing value cannot pass.
            EXPECT_EQ(TIFFReadIndexValN(env, tagPageNumber, 0, 99), expected[k][0]);
            EXPECT_EQ(TIFFReadIndexValN(env, tagPageNumber, 1, 99), expected[k][1]);
            // Strictly ascending tags show that a new entry went to its sorted place and that a
            // replaced one was not written twice.
            for (size_t i = 1; i < env.Entries.size(); ++i) EXPECT_LT(env.Entries[i - 1].IdTag, env.Entries[i].IdTag);
            EXPECT_TRUE(SeePage(d, k) == SeePage(src, k == 1 ? 0 : 1));
        }
    }
}

// Which pages hand their Group 4 data over as one block that a fax decoder reads from the top.
TEST(TIFFEdit, StoredGroup4Pages) {
    const Bytes strip = {0x26, 0xA0, 0x00, 0x10, 0x01};
    // Tag 259 is Compression, where 4 means Group 4, 262 is PhotometricInterpretation, 266
    // FillOrder, 274 Orientation and 258 BitsPerSample, whose default of 1 applies where it is
    // left out. Each case that must be refused differs from "plain" in one respect only.
    const struct {
        const char* what;
        std::vector<std::pair<uint16_t, uint32_t>> shorts; // entries besides width, height, strips
        int strips;
        bool pastEnd;
        bool found, blackIs1, lsbFirst;
    } cases[] = {
        {"plain", {{259, 4}, {262, 0}}, 1, false, true, false, false},
        {"black is zero", {{259, 4}, {262, 1}}, 1, false, true, true, false},
        {"fill order 2", {{259, 4}, {262, 0}, {266, 2}}, 1, false, true, false, true},
        {"two strips", {{259, 4}, {262, 0}}, 2, false, false, false, false},
        {"strip past the end", {{259, 4}, {262, 0}}, 1, true, false, false, false},
        {"Group 3", {{259, 3}, {262, 0}}, 1, false, false, false, false},
        {"rotated", {{259, 4}, {262, 0}, {274, 3}}, 1, false, false, false, false},
        {"two bits", {{258, 2}, {259, 4}, {262, 0}}, 1, false, false, false, false},
        {"palette", {{259, 4}, {262, 3}}, 1, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TTiffBuilder b;
        b.NewPage();
        b.Long(256, 20);
        b.Long(257, 4);
        for (const auto& [tag, v] : c.shorts) b.Short(tag, v);
        if (c.pastEnd) {
            // Offset 1048576 lies far beyond the end of this tiny file. The entries are added by
            // hand because Strip would have its offset replaced by a real one in Build.
            b.Long(273, 1u << 20);
            b.Long(278, 4);
            b.Long(279, static_cast<uint32_t>(strip.size()));
        } else if (c.strips == 1) {
            b.Strip(strip, 4);
        } else {
            // Two strips of two rows each make up the height of 4. The data is then in two blocks,
            // each coded from its own top, and cannot be handed over as one.
            b.Blocks(273, 279, {strip, strip});
            b.Long(278, 2);
        }
        const Bytes file = b.Build();
        TTIFFDocument doc;
        ASSERT_TRUE(doc.Load(std::span<const uint8_t>(file)));
        TTIFFStoredG4 g4;
        ASSERT_EQ(TIFFStoredG4Page(doc, 0, g4), c.found);
        // The fields of g4 are checked only for a page that was found.
        if (!c.found) continue;
        // The data has to come out exactly as stored. Bit order and polarity are reported in the
        // flags and not applied to the bytes.
        EXPECT_EQ(Bytes(g4.data.begin(), g4.data.end()), strip);
        EXPECT_EQ(g4.width, 20);
        EXPECT_EQ(g4.height, 4);
        EXPECT_EQ(g4.blackIs1, c.blackIs1);
        EXPECT_EQ(g4.lsbFirst, c.lsbFirst);
    }
}

TEST(TIFFEdit, NotATiffIsLeftAlone) {
    // Twelve bytes are more than a TIFF header needs, so it is the signature that gets this
    // refused and not its length.
    const Bytes junk = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0};
    TMemoryStream in(junk.data(), junk.size()), out;
    EXPECT_EQ(_DeleteTIFFImStream(in, 0), 0);
    EXPECT_EQ(in.Data(), junk);
    _ExtractTIFFImStream(in, 0, out);
    EXPECT_EQ(out.Size(), 0);
}

#ifdef VELLUMOR_HAVE_LIBTIFF

// A two-page document written by libtiff; exiftool then gives its first page EXIF and GPS
// sub-directories with values stored out of line. Empty when exiftool is not there.
std::string WriteExifDocument(const TempDir& dir) {
    const std::string path = dir.File("exif.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return {};
    for (int page = 0; page < 2; ++page) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
        uint8_t row[16];
        // One strip of two rows, 8 * 2 = 16 bytes. Page 0 runs from 0 to 105 and page 1 from 90 to
        // 195.
        for (int i = 0; i < 16; ++i) row[i] = static_cast<uint8_t>(page * 90 + i * 7);
        TIFFWriteEncodedStrip(t, 0, row, 16);
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    // The tags go into the file in place, without a backup copy. The quotes keep a path with
    // spaces in one piece.
    const std::string cmd = "exiftool -q -overwrite_original -DateTimeOriginal='2024:05:06 07:08:09' -GPSMapDatum=WGS-84 '" + path +
                            "' >/dev/null 2>&1";
    // A failed command gives an empty path, and the caller then skips its test.
    return std::system(cmd.c_str()) == 0 ? path : std::string{};
}

TEST(TIFFEdit, ExifAndGpsTravelWithTheirPage) {
    TempDir dir;
    const std::string src = WriteExifDocument(dir);
    if (src.empty()) GTEST_SKIP() << "exiftool is not installed";
    const std::string out = dir.File("out.tif");
    {
        // The page with the sub-directories goes second.
        TFileStream in(src, TFileMode::fmOpenRead);
        TTIFFDocument doc;
        ASSERT_TRUE(doc.Load(in));
        const std::vector<TTIFFPageRef> reversed = {{&doc, 1}, {&doc, 0}};
        // Both streams close at the end of this block, so the output is complete before libtiff
        // opens it.
        TFileStream o(out, TFileMode::fmCreate);
        bool aborting = false;
        TProgressRec rec;
        rec.Aborting = &aborting;
        ASSERT_EQ(TIFFWritePages(o, reversed, rec), 2);
    }
    TIFF* t = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(TIFFSetDirectory(t, 1));
    // Both offsets are fetched while the page's directory is current; reading the EXIF directory
    // makes that one current instead, and the GPS pointer could no longer be looked up.
    toff_t exif = 0, gps = 0;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exif));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_GPSIFD, &gps));
    ASSERT_TRUE(TIFFReadEXIFDirectory(t, exif));
    // The string belongs to libtiff and lasts only while its directory is loaded, so it is
    // compared before the GPS directory is read.
    char* when = nullptr;
    ASSERT_TRUE(TIFFGetField(t, EXIFTAG_DATETIMEORIGINAL, &when));
    EXPECT_STREQ(when, "2024:05:06 07:08:09");
    ASSERT_TRUE(TIFFReadGPSDirectory(t, gps));
    char* datum = nullptr;
    ASSERT_TRUE(TIFFGetField(t, GPSTAG_MAPDATUM, &datum));
    EXPECT_STREQ(datum, "WGS-84");
    TIFFClose(t);
}

TEST(TIFFEdit, LibtiffReadsEditedDocumentsWithoutComplaint) {
    TempDir dir;
    const Bytes A = DocumentA(), B = DocumentB();
    TMemoryStream sa(A.data(), A.size()), sb(B.data(), B.size()), o;
    ASSERT_EQ(_InsertTIFFImStream(sa, sb, 2, o), 6);
    const std::string path = dir.File("edited.tif");
    o.SaveToFile(path);
    ASSERT_EQ(LibtiffPageCount(path), 6);
    // Where each page of the result came from: B's two pages went in at index 2, between A's pages
    // 1 and 2.
    const std::vector<std::pair<const Bytes*, int>> from = {{&A, 0}, {&A, 1}, {&B, 0}, {&B, 1}, {&A, 2}, {&A, 3}};
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE("page " + std::to_string(k));
        TLibtiffPage page;
        ASSERT_TRUE(LibtiffRead(path, k, page));
        // libtiff warns about every old-style JPEG page and decodes it its own way: that page is left
        // to our reader (the cases above).
        if (page.compression == COMPRESSION_OJPEG) continue;
        EXPECT_EQ(page.messages, "");
        // The reference is the page in its source document, read by the project's reader, while
        // libtiff reads the edited file. Agreement therefore covers the copying as well as the
        // decoding.
        const TLoaded ours = LoadTIFFBytes(*from[static_cast<size_t>(k)].first, from[static_cast<size_t>(k)].second);
        EXPECT_EQ(CompareRGBA(page, ours.bmp), "");
    }
}

#endif

} // namespace
} // namespace vellumor::test
