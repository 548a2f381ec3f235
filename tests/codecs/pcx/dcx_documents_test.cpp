// PCX and DCX through the I/O components: whole documents loaded and saved by the multi-image
// component, single pages, the "PCX2" stream frame, and the file edits that write beside the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../image_oracle.h"
#include "codecs/pcx/dcx.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

// Pages told apart by size and content; page 1 is a 1-bit page.
TIEBitmap DocPage(int i) {
    // Sizes grow with i: page 0 is 20 x 10, page 1 is 23 x 11, page 3 is 29 x 13. The picture
    // depends on i alone, so a test can call this again and compare a loaded page with a fresh one
    // instead of keeping the originals.
    return NoisyPicture(20 + i * 3, 10 + i, i == 1 ? ie1g : ie24RGB, static_cast<uint32_t>(i + 7));
}

// Besides the pixels, each page's own record gets its depth, because saving takes the depth from
// the record: page 1 is to be written with 1 bit and 1 sample, the others with 3 samples of 8
// bits.
void Fill(TImageMView& v, int pages) {
    for (int i = 0; i < pages; ++i) {
        v.InsertImageEx(i);
        v.SetImage(i, DocPage(i));
        TIOParamsVals* rec = v.GetImageMIO().GetParams(i);
        rec->BITSPERSAMPLE = i == 1 ? 1 : 8;
        rec->SAMPLESPERPIXEL = i == 1 ? 1 : 3;
    }
}

// Tells whether a path still names the same file. The structure starts zeroed, so a path that
// cannot be examined gives 0.
ino_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

} // namespace

// Saves four pages in one go and builds the same document by repeated insertion. The two must
// agree byte for byte, and the saved file must then load back page by page.
TEST(DcxDocument, SavingWritesWhatPageByPageInsertionWrites) {
    TempDir dir;
    TImageMView v;
    Fill(v, 4);
    int finished = 0;
    // Counts the calls, to show that the event comes once for the whole document and not once for
    // each of the four pages.
    v.GetImageMIO().OnFinishWork = [&](void*) { ++finished; };
    const std::string name = dir.File("doc.DCX");
    v.GetImageMIO().SaveToFile(name);
    ASSERT_FALSE(v.GetImageMIO().Aborting);
    EXPECT_EQ(finished, 1);

    // The same pages inserted one after the other into an empty stream.
    TMemoryStream ms;
    for (int i = 0; i < 4; ++i) {
        // Each page with the record the document saved it with.
        TIOParamsVals p(*v.GetImageMIO().GetParams(i));
        // At this moment the stream holds i pages, so index i is the place just behind the last
        // one and the page is appended.
        p.SetImageIndex(i);
        TIEBitmap bmp = DocPage(i);
        bool aborted = false;
        TProgressRec rec;
        rec.Aborting = &aborted;
        // Each insertion starts at byte 0, where the container begins, and not wherever the
        // previous insertion left the position.
        ms.SetPosition(0);
        IEDCXInsertStream(ms, bmp, p, rec);
        ASSERT_FALSE(aborted);
    }
    EXPECT_EQ(ReadBytes(name), ms.Data());

    TImageMView back;
    back.GetImageMIO().LoadFromFile(name);
    ASSERT_FALSE(back.GetImageMIO().Aborting);
    ASSERT_EQ(back.GetImageCount(), 4);
    for (int i = 0; i < 4; ++i) {
        TIEBitmap page;
        back.CopyToIEBitmap(i, page);
        EXPECT_EQ(MaxChannelDiff(page, DocPage(i)), 0) << i;
        const TIOParamsVals* rec = back.GetImageMIO().GetParams(i);
        // Loading fills a record for each page: the format, the page's own number in both index
        // fields, and the file it came from.
        EXPECT_EQ(rec->FILETYPE, ioDCX);
        EXPECT_EQ(rec->IMAGEINDEX, i);
        EXPECT_EQ(rec->DCX_IMAGEINDEX, i);
        EXPECT_EQ(rec->FILENAME, name);
    }
    // Equal colours alone would not show that the 1-bit page kept its pixel format, so this is
    // checked separately.
    TIEBitmap one;
    back.CopyToIEBitmap(1, one);
    EXPECT_EQ(one.PixelFormat(), ie1g);
}

// Without pages not even the magic is written: the file exists with 0 bytes, and the finish event
// still comes once.
TEST(DcxDocument, AnEmptyViewSavesAnEmptyFile) {
    TempDir dir;
    TImageMView v;
    int finished = 0;
    v.GetImageMIO().OnFinishWork = [&](void*) { ++finished; };
    v.GetImageMIO().SaveToFile(dir.File("empty.dcx"));
    EXPECT_EQ(finished, 1);
    ASSERT_TRUE(std::filesystem::exists(dir.File("empty.dcx")));
    EXPECT_EQ(std::filesystem::file_size(dir.File("empty.dcx")), 0u);
}

TEST(DcxDocument, AFailedSaveLeavesTheOldFile) {
    TempDir dir;
    const std::string name = dir.File("keep.dcx");
    // Three bytes that no DCX could consist of, so anything written to the file would show in the
    // comparison below.
    WriteBytes(name, {1, 2, 3});
    TImageMView v;
    Fill(v, 2);
    // Raises the abort flag from inside the progress callback, so the save is interrupted while it
    // is running.
    v.GetImageMIO().OnProgress = [&](void*, int) { v.GetImageMIO().Aborting = true; };
    v.GetImageMIO().SaveToFile(name);
    EXPECT_TRUE(v.GetImageMIO().Aborting);
    EXPECT_EQ(ReadBytes(name), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1)
        << "no temporary file left behind";
}

// Saves one good document of three pages, then damages a fresh copy of its bytes for each case.
// Loading must report the failure and still deliver the pages in front of the damaged one,
// unchanged.
TEST(DcxDocument, HostilePageTablesKeepThePagesBeforeTheDamage) {
    TempDir dir;
    TImageMView v;
    Fill(v, 3);
    const std::string good = dir.File("good.dcx");
    v.GetImageMIO().SaveToFile(good);
    const std::vector<uint8_t> bytes = ReadBytes(good);

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        int pagesKept;
    };
    // The magic takes bytes 0 to 3 and table entry i starts at byte 4 + 4 * i. Page 1's offset is
    // therefore at bytes 8 to 11 and page 2's at bytes 12 to 15; the first case sets the latter to
    // 0x7FFFFFFF.
    const Case cases[] = {
        {"page 2 beyond the end", [](std::vector<uint8_t>& b) { b[12] = 0xFF; b[13] = 0xFF; b[14] = 0xFF; b[15] = 0x7F; }, 2},
        {"page 1 not a PCX", [](std::vector<uint8_t>& b) { b[b[8] | (b[9] << 8)] = 0x42; }, 1},
        {"page 1 declares 65535 x 65535 pixels",
         [](std::vector<uint8_t>& b) {
             // The low two bytes of the offset are enough, as page 0 in front of it has only 20 x
             // 10 pixels. In the PCX header bytes 8 to 11 hold xmax and ymax, and bytes 66 and 67
             // the bytes per row of a plane, here 0x8000 = 32768. At 1 bit per pixel even 65535
             // pixels need only 8192 bytes, so the row length does not contradict the width.
             const size_t at = b[8] | (b[9] << 8);
             b[at + 8] = b[at + 9] = b[at + 10] = b[at + 11] = 0xFE;
             b[at + 66] = 0x00;
             b[at + 67] = 0x80; // room for the row
         },
         1},
        {"no magic", [](std::vector<uint8_t>& b) { b[0] = 0; }, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged = bytes;
        c.damage(damaged);
        const std::string name = dir.File("bad.dcx");
        WriteBytes(name, damaged);
        TImageMView back;
        back.GetImageMIO().LoadFromFile(name);
        // The flag is set even where pages were kept, so a caller has to look at the page count to
        // learn what arrived.
        EXPECT_TRUE(back.GetImageMIO().Aborting) << c.name;
        ASSERT_EQ(back.GetImageCount(), c.pagesKept) << c.name;
        // Records and images must stay in step: a page that failed may not leave a record behind.
        EXPECT_EQ(back.GetImageMIO().GetParamsCount(), c.pagesKept) << c.name;
        for (int i = 0; i < c.pagesKept; ++i) {
            TIEBitmap page;
            back.CopyToIEBitmap(i, page);
            EXPECT_EQ(MaxChannelDiff(page, DocPage(i)), 0) << c.name << " page " << i;
        }
    }
}

TEST(DcxDocument, MoreThan1024PagesAreRefused) {
    TempDir dir;
    TImageMView v;
    TIEBitmap tiny(2, 2, ie1g);
    tiny.Fill(kBlack);
    // One page more than the 1024 entries a page table can hold.
    for (int i = 0; i < 1025; ++i) {
        v.InsertImageEx(i);
        v.SetImage(i, tiny);
    }
    const std::string name = dir.File("big.dcx");
    v.GetImageMIO().SaveToFile(name);
    EXPECT_TRUE(v.GetImageMIO().Aborting);
    // The reason given to the user must name the limit, and the refused save must not leave a
    // partial file.
    EXPECT_NE(v.GetImageMIO().AbortReason.find("1024"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(DcxSinglePage, LoadsTheRequestedPageAndSavesOnePageDocuments) {
    TempDir dir;
    TImageMView v;
    Fill(v, 3);
    const std::string doc = dir.File("doc.dcx");
    v.GetImageMIO().SaveToFile(doc);
    EXPECT_EQ(FindFileFormat(doc, false), ioDCX);
    EXPECT_EQ(EnumDCXIm(doc), 3);

    TIEBitmap bmp;
    TImageIO io(&bmp);
    io.Params().SetImageIndex(2);
    io.LoadFromFile(doc);
    ASSERT_FALSE(io.Aborting) << io.LastError();
    EXPECT_EQ(MaxChannelDiff(bmp, DocPage(2)), 0);
    EXPECT_EQ(io.Params().FILETYPE, ioDCX);
    // The count is that of the document, though only one page was loaded.
    EXPECT_EQ(io.Params().IMAGECOUNT, 3);

    // Saving page 2 alone writes a one-page document, not an empty one.
    const std::string single = dir.File("single.dcx");
    // The parameters still carry image index 2 from the load. The save must not take it for a
    // position in the new document, where the page becomes the first and only one.
    io.SaveToFile(single);
    ASSERT_FALSE(io.Aborting) << io.LastError();
    EXPECT_EQ(EnumDCXIm(single), 1);
    TIEBitmap again;
    TImageIO io2(&again);
    io2.LoadFromFileDCX(single);
    EXPECT_EQ(MaxChannelDiff(again, DocPage(2)), 0);

    // A PCX named .bmp still loads as PCX: the content decides.
    const std::string pcx = dir.File("page.pcx");
    io.SaveToFile(pcx);
    ASSERT_FALSE(io.Aborting);
    std::filesystem::copy_file(pcx, dir.File("page.bmp"));
    EXPECT_EQ(FindFileFormat(dir.File("page.bmp"), false), ioPCX);
    TIEBitmap fromPcx;
    TImageIO io3(&fromPcx);
    io3.LoadFromFileAuto(dir.File("page.bmp"));
    ASSERT_FALSE(io3.Aborting);
    EXPECT_EQ(MaxChannelDiff(fromPcx, DocPage(2)), 0);
    EXPECT_EQ(io3.Params().FILETYPE, ioPCX);
}

TEST(DcxSinglePage, InsertAndDeleteWriteBesideTheFile) {
    TempDir dir;
    TImageMView v;
    Fill(v, 2);
    const std::string doc = dir.File("doc.dcx");
    v.GetImageMIO().SaveToFile(doc);
    const std::vector<uint8_t> before = ReadBytes(doc);

    TIEBitmap bmp = DocPage(5);
    TImageIO io(&bmp);
    // Index 1 puts the new page between the two old ones, so the order becomes old page 0, new
    // page, old page 1. The two reads below check positions 1 and 2.
    io.Params().SetImageIndex(1);
    const ino_t oldInode = Inode(doc);
    io.InsertToFileDCX(doc);
    ASSERT_FALSE(io.Aborting) << io.LastError();
    EXPECT_NE(Inode(doc), oldInode) << "a new file replaced the old one";
    ASSERT_EQ(EnumDCXIm(doc), 3);
    TIEBitmap page;
    TImageIO reader(&page);
    reader.Params().SetImageIndex(1);
    reader.LoadFromFile(doc);
    EXPECT_EQ(MaxChannelDiff(page, DocPage(5)), 0);
    reader.Params().SetImageIndex(2);
    reader.LoadFromFile(doc);
    EXPECT_EQ(MaxChannelDiff(page, DocPage(1)), 0);

    // An insertion with no place for the page leaves the file untouched.
    const std::vector<uint8_t> three = ReadBytes(doc);
    // With three pages in the file, 3 is the last index an insertion could use.
    io.Params().SetImageIndex(9);
    io.InsertToFileDCX(doc);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(ReadBytes(doc), three);

    EXPECT_TRUE(DeleteDCXIm(doc, 1));
    // This holds only because insertion and deletion both copy the other pages unchanged and write
    // a table without spare entries.
    EXPECT_EQ(ReadBytes(doc), before) << "deleting the inserted page gives the first document back";

    // Neither touches a file that is not a DCX.
    const std::string other = dir.File("other.dcx");
    WriteBytes(other, {1, 2, 3, 4, 5});
    // On a file the deletion reports false, whereas IEDCXDeleteStream returns true for a stream
    // that is no DCX.
    EXPECT_FALSE(DeleteDCXIm(other, 0));
    io.Params().SetImageIndex(0);
    io.InsertToFileDCX(other);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(ReadBytes(other), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // The two entries are doc.dcx and other.dcx, so neither the successful edits nor the refused
    // ones left a temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 2);
    // A file that cannot be opened throws, unlike the refusals above, which only set Aborting.
    EXPECT_THROW(io.InsertToFileDCX(dir.File("missing.dcx")), EFOpenError);
}

// The frame is 12 bytes: the tag, four zero bytes and the length of the PCX data in little-endian
// order. The length leaves out the frame itself.
TEST(PcxStreams, TheStreamFrameCarriesTheLength) {
    TIEBitmap bmp = DocPage(0);
    TImageIO io(&bmp);
    io.StreamHeaders = true;
    TMemoryStream ms;
    io.SaveToStreamPCX(ms);
    ASSERT_FALSE(io.Aborting);
    const std::vector<uint8_t>& b = ms.Data();
    ASSERT_GT(b.size(), 12u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "PCX2");
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.begin() + 8), std::vector<uint8_t>(4, 0));
    // The top byte is widened to unsigned first, since shifting an int by 24 could reach its sign
    // bit.
    const uint32_t len = b[8] | (b[9] << 8) | (b[10] << 16) | (static_cast<uint32_t>(b[11]) << 24);
    EXPECT_EQ(len, b.size() - 12);
    // Something after the frame stays unread.
    ms.SetPosition(ms.Size());
    ms.Write("tail", 4);
    ms.SetPosition(0);
    TIEBitmap back;
    TImageIO reader(&back);
    // Both sides must agree on this setting, because the reader expects the 12 bytes only when it
    // is on.
    reader.StreamHeaders = true;
    reader.LoadFromStreamPCX(ms);
    ASSERT_FALSE(reader.Aborting) << reader.LastError();
    EXPECT_EQ(MaxChannelDiff(back, DocPage(0)), 0);
}
