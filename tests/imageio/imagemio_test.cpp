// The page list and the multi-image I/O: the parameter records follow the pages through every change,
// documents load at the insertion point and save by extension, failures keep what was there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "imageio/imagemio.h"
#include "imageio/imagemio_progressive.h"
#include "imageio/imagemview.h"
#include "support/tempdir.h"

using namespace vellumor;

namespace {

std::string Fixture(const std::string& name) { return test::DataFile("viewer/" + name); }

// A white page, by default 4 high and 1-bit, which suits the G4 records used below. The width is
// what the tests recognise a page by.
TIEBitmap Page(int w, int h = 4, TIEPixelFormat f = ie1g) {
    TIEBitmap b(w, h, f);
    b.Fill(kWhite);
    return b;
}

// Each page is told apart by its width; its record carries the same number in TIFF_PAGENAME, so a
// record that drifted away from its page shows at once.
void AddTagged(TImageMView& v, int at, int w) {
    // The insert has to come first, because it creates the record that GetParams(at) returns;
    // without it the pointer could be null or belong to the page that stood there before. Passing
    // the page count as the place appends.
    v.InsertImageEx(at);
    v.SetImage(at, Page(w));
    v.GetImageMIO().GetParams(at)->TIFF_PAGENAME = std::to_string(w);
}

// Both counts are asserted before the loop: GetParams returns null outside its range, and a record
// list that is too short would otherwise crash the test instead of failing it.
void ExpectParallel(TImageMView& v, const std::vector<int>& widths) {
    ASSERT_EQ(v.GetImageCount(), static_cast<int>(widths.size()));
    ASSERT_EQ(v.GetImageMIO().GetParamsCount(), v.GetImageCount());
    for (int i = 0; i < v.GetImageCount(); ++i) {
        EXPECT_EQ(v.GetImageWidth(i), widths[static_cast<size_t>(i)]) << "page " << i;
        EXPECT_EQ(v.GetImageMIO().GetParams(i)->TIFF_PAGENAME, std::to_string(widths[static_cast<size_t>(i)]))
            << "record " << i;
    }
}

// True when want appears in got in order (other reports may come between: the codecs report their own
// progress through the same event).
bool InOrder(const std::vector<int>& got, const std::vector<int>& want) {
    // j is the number of wanted values found so far. Got 0, 10, 33, 50, 66, 100 against want 0,
    // 33, 66, 100 ends with j = 4, which is true. Got 0, 66, 33, 100 stops at j = 2, since 66 came
    // too early and does not come again.
    size_t j = 0;
    for (int g : got)
        if (j < want.size() && g == want[j]) ++j;
    return j == want.size();
}

std::vector<uint8_t> ReadAll(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

} // namespace

TEST(ImageMView, RecordsStayParallelThroughEveryChange) {
    struct Step {
        const char* what;
        std::function<void(TImageMView&)> op;
        std::vector<int> widths;
    };
    // The steps run one after another on the same view, so each list of widths is the state after
    // all the steps above it; a new step in the middle shifts what follows. The target of a move
    // is the page's final place: MoveImage(0, 4) takes 5 from the front and leaves it at index 4,
    // after 30. With six pages, 6 is out of range and changes nothing.
    const std::vector<Step> steps = {
        {"insert at the end", [](TImageMView& v) { AddTagged(v, 3, 40); }, {10, 20, 30, 40}},
        {"insert at 0", [](TImageMView& v) { AddTagged(v, 0, 5); }, {5, 10, 20, 30, 40}},
        {"insert in the middle", [](TImageMView& v) { AddTagged(v, 2, 15); }, {5, 10, 15, 20, 30, 40}},
        {"move forward", [](TImageMView& v) { v.MoveImage(0, 4); }, {10, 15, 20, 30, 5, 40}},
        {"move back", [](TImageMView& v) { v.MoveImage(5, 1); }, {10, 40, 15, 20, 30, 5}},
        {"move out of range", [](TImageMView& v) { v.MoveImage(2, 6); }, {10, 40, 15, 20, 30, 5}},
        {"move onto itself", [](TImageMView& v) { v.MoveImage(2, 2); }, {10, 40, 15, 20, 30, 5}},
        {"swap", [](TImageMView& v) { v.SwapImages(0, 5); }, {5, 40, 15, 20, 30, 10}},
        {"delete", [](TImageMView& v) { v.DeleteImage(1); }, {5, 15, 20, 30, 10}},
        {"delete the last", [](TImageMView& v) { v.DeleteImage(4); }, {5, 15, 20, 30}},
        {"delete out of range", [](TImageMView& v) { v.DeleteImage(4); }, {5, 15, 20, 30}},
        {"append through the list", [](TImageMView& v) {
             // The place comes from the return value, which is 4 here because four pages are left
             // at this step.
             const int i = v.AppendImage();
             v.SetImage(i, Page(50));
             v.GetImageMIO().GetParams(i)->TIFF_PAGENAME = "50";
         }, {5, 15, 20, 30, 50}},
        {"clear", [](TImageMView& v) { v.Clear(); }, {}},
    };
    TImageMView v;
    for (int w : {10, 20, 30}) AddTagged(v, v.GetImageCount(), w);
    for (const auto& s : steps) {
        // The loop checks everything in one helper, so the name of the step is what tells a reader
        // which change broke the list.
        SCOPED_TRACE(s.what);
        s.op(v);
        ExpectParallel(v, s.widths);
    }
}

TEST(ImageMView, NewRecordTakesTheCompressionOfItsNeighbour) {
    TImageMView v;
    TImageMIO& mio = v.GetImageMIO();
    v.InsertImageEx(0);
    EXPECT_EQ(mio.GetParams(0)->TIFF_COMPRESSION, ioTIFF_UNCOMPRESSED); // the first record: defaults
    // These values differ from the defaults, so finding them in a later record proves that they
    // were copied.
    mio.GetParams(0)->TIFF_COMPRESSION = ioTIFF_G4FAX;
    mio.GetParams(0)->BITSPERSAMPLE = 1;
    mio.GetParams(0)->SAMPLESPERPIXEL = 1;
    v.InsertImageEx(1); // appended: from the last record
    v.AppendImage();
    // Record 2 was made from record 1 and held G4 until now. Changing it lets the next insert show
    // which neighbour it copies: the one before the gap has G4, the one standing at the place has
    // LZW.
    mio.GetParams(2)->TIFF_COMPRESSION = ioTIFF_LZW;
    v.InsertImage(2); // inserted at 2: from the record that stood at 2
    ASSERT_EQ(mio.GetParamsCount(), 4);
    EXPECT_EQ(mio.GetParams(1)->TIFF_COMPRESSION, ioTIFF_G4FAX);
    // The bit depth travels together with the compression, since G4 can only hold one bit per
    // pixel.
    EXPECT_EQ(mio.GetParams(1)->BITSPERSAMPLE, 1);
    EXPECT_EQ(mio.GetParams(2)->TIFF_COMPRESSION, ioTIFF_LZW);
    EXPECT_EQ(mio.GetParams(3)->TIFF_COMPRESSION, ioTIFF_LZW);
    // Only compression settings travel, not the page's own data.
    mio.GetParams(0)->TIFF_PAGENAME = "first";
    // The record that stood at 0 supplies G4 but keeps its page name to itself, and moves on to
    // place 1.
    v.InsertImageEx(0);
    EXPECT_EQ(mio.GetParams(0)->TIFF_PAGENAME, "");
    EXPECT_EQ(mio.GetParams(0)->TIFF_COMPRESSION, ioTIFF_G4FAX);

    mio.GetParams(0)->TIFF_COMPRESSION = ioTIFF_PACKBITS;
    // Copies the settings of record 0 to all the others, which held a mix of G4 and LZW before
    // this call.
    mio.DuplicateCompressionInfo();
    for (int i = 0; i < mio.GetParamsCount(); ++i) EXPECT_EQ(mio.GetParams(i)->TIFF_COMPRESSION, ioTIFF_PACKBITS);
    // One below the range and one above it both give null, so a caller with an unchecked index has
    // to test the result.
    EXPECT_EQ(mio.GetParams(-1), nullptr);
    EXPECT_EQ(mio.GetParams(mio.GetParamsCount()), nullptr);
}

TEST(ImageMView, SecondComponentAttachesAndForgetsTheListWhenItGoes) {
    TImageMIO other;
    {
        TImageMView v;
        v.AppendImage();
        v.AppendImage();
        // Attaching makes one record for each page already in the list. From then on this
        // component hears of changes as the view's own one does, which the deletion below shows.
        other.SetAttachedMView(&v);
        EXPECT_EQ(other.GetParamsCount(), 2);
        v.DeleteImage(0);
        EXPECT_EQ(other.GetParamsCount(), 1);
    }
    // The view went out of scope first and cleared the pointer in the component that outlived it.
    // Without that, the save below would reach into a destroyed list.
    EXPECT_EQ(other.AttachedMView(), nullptr);
    EXPECT_EQ(other.GetParamsCount(), 1); // the records stay
    other.SaveToFile("/nonexistent-folder/never.xyz"); // no list: nothing happens, no crash
}

TEST(ImageMView, SelectionRules) {
    TImageMView v;
    EXPECT_EQ(v.SelectedImage(), -1);
    for (int i = 0; i < 3; ++i) v.AppendImage();
    EXPECT_EQ(v.SelectedImage(), 2); // appending selects the new page
    v.SetSelectedItem(7);
    EXPECT_EQ(v.SelectedImage(), 2); // out of range: nothing
    v.SetSelectedItem(1);
    // The selection is a number, not a page: it stays 1, although the page that had that number
    // now stands at 2.
    v.InsertImageEx(0); // the I/O's insert leaves the selection alone
    EXPECT_EQ(v.SelectedImage(), 1);
    v.MoveImage(1, 3);
    EXPECT_EQ(v.SelectedImage(), 1); // a move keeps the number
    // Four pages exist by now, so 3 is the last. Deleting the selected last page moves the
    // selection down to the new last one instead of leaving it out of range.
    v.SetSelectedItem(3);
    v.DeleteImage(3);
    EXPECT_EQ(v.SelectedImage(), 2);
    v.Clear();
    EXPECT_EQ(v.SelectedImage(), -1);
}

TEST(ImageMView, BorrowedBitmapIsCopiedWhileAReaderHoldsIt) {
    TImageMView v;
    v.AppendImage();
    v.SetImage(0, Page(8, 2));
    // This shared pointer plays the part of a reader, such as a painter, that is still using the
    // picture while someone edits the page.
    const auto held = v.SharedBitmap(0);
    const uint64_t stamp = v.ImageStamp(0);
    // Because a reader holds the bitmap, the view hands out a separate copy to write to. Filling
    // the shared one would change the reader's picture in the middle of its work.
    TIEBitmap* b = v.GetBitmap(0);
    b->Fill(kBlack);
    v.ReleaseBitmap(0);
    EXPECT_EQ(held->GetPixelRGB(0, 0), kWhite); // the reader's picture did not change under it
    EXPECT_EQ(v.SharedBitmap(0)->GetPixelRGB(0, 0), kBlack);
    // The stamp changes with the pixels, so code that remembers a stamp can tell that its picture
    // of the page is out of date.
    EXPECT_NE(v.ImageStamp(0), stamp);
    EXPECT_EQ(v.GetBitmap(5), nullptr);
    EXPECT_EQ(v.GetImageWidth(5), 0);
}

// ---------------------------------------------------------------- loading

TEST(ImageMIO, LoadsEveryPageWithItsRecord) {
    TImageMView v;
    TImageMIO& mio = v.GetImageMIO();
    std::vector<int> progress;
    int finished = 0;
    mio.OnProgress = [&](void*, int p) { progress.push_back(p); };
    mio.OnFinishWork = [&](void*) { ++finished; };
    const std::string file = Fixture("three_pages_g4.tif");
    mio.LoadFromFile(file);
    ASSERT_FALSE(mio.Aborting);
    ASSERT_EQ(v.GetImageCount(), 3);
    const int widths[] = {40, 50, 60};
    for (int i = 0; i < 3; ++i) {
        const TIOParamsVals* rec = mio.GetParams(i);
        EXPECT_EQ(v.GetImageWidth(i), widths[i]);
        EXPECT_EQ(v.GetImagePixelFormat(i), ie1g);
        EXPECT_EQ(v.GetImageDelayTime(i), 100);
        EXPECT_EQ(rec->IMAGEINDEX, i);
        EXPECT_EQ(rec->FILETYPE, ioTIFF);
        EXPECT_EQ(rec->FILENAME, file);
        EXPECT_EQ(rec->TIFF_COMPRESSION, ioTIFF_G4FAX);
        // No resolution in the file: the default.
        EXPECT_EQ(rec->DPIX, 300);
        EXPECT_EQ(rec->DPIY, 300);
    }
    // The TIFF codec reports progress of its own between the pages, so only the order of the four
    // page reports is checked, not the whole list as for AVI.
    EXPECT_TRUE(InOrder(progress, {0, 33, 66, 100}));
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(finished, 1);
    // The load locks painting while pages come in; a lock left behind would stop the view from
    // drawing.
    EXPECT_FALSE(v.PaintLocked());
}

TEST(ImageMIO, LoadGoesToTheInsertionPoint) {
    TImageMView v;
    AddTagged(v, 0, 10);
    AddTagged(v, 1, 20);
    v.SetSelectedItem(1);
    v.GetImageMIO().LoadFromFile(Fixture("three_pages_g4.tif"));
    ASSERT_EQ(v.GetImageCount(), 5);
    const int widths[] = {10, 40, 50, 60, 20};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v.GetImageWidth(i), widths[i]);
    // The page that stood at 1 moved to 4, and its record has to move with it.
    EXPECT_EQ(v.GetImageMIO().GetParams(4)->TIFF_PAGENAME, "20");
    // This page is the second of its file, yet its record says 2: the index counts places in the
    // list, with the user's page before it.
    EXPECT_EQ(v.GetImageMIO().GetParams(2)->IMAGEINDEX, 2);
}

TEST(ImageMIO, ExtensionDispatch) {
    test::TempDir dir;
    struct Case {
        const char* name;
        bool loads;
    };
    // Capitals take the same route; ".xif" reads as TIFF.
    for (const Case c : {Case{"doc.TIF", true}, Case{"doc.Tiff", true}, Case{"doc.fax", true}, Case{"doc.G3N", true},
                         Case{"doc.xif", true}, Case{"doc.abc", false}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        // The same TIFF is copied under each name, so the extension is the only thing that can
        // change the result.
        std::filesystem::copy_file(Fixture("three_pages_g4.tif"), path, std::filesystem::copy_options::overwrite_existing);
        TImageMView v;
        v.GetImageMIO().LoadFromFile(path);
        EXPECT_EQ(v.GetImageCount(), c.loads ? 3 : 0);
        // Loading an unknown extension raises the flag, whereas saving to one, further down, does
        // not.
        EXPECT_EQ(v.GetImageMIO().Aborting, !c.loads);
    }
    // Saving: ".xif" and unknown extensions write nothing and report nothing.
    TImageMView v;
    // The view has pages to write, so when no file appears the reason is the extension and not an
    // empty list.
    v.GetImageMIO().LoadFromFile(Fixture("three_pages_g4.tif"));
    for (const char* name : {"out.xif", "out.xyz", "out"}) {
        v.GetImageMIO().SaveToFile(dir.File(name));
        EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << name;
        EXPECT_FALSE(v.GetImageMIO().Aborting) << name;
    }
    // Blank names raise the abort flag and touch nothing.
    for (const char* blank : {"", "   "}) {
        v.GetImageMIO().LoadFromFile(blank);
        EXPECT_TRUE(v.GetImageMIO().Aborting);
        v.GetImageMIO().SaveToFile(blank);
        EXPECT_TRUE(v.GetImageMIO().Aborting);
    }
    // None of the saves or blank names above may have added or removed a page.
    EXPECT_EQ(v.GetImageCount(), 3);
}

TEST(ImageMIO, FileThatCannotBeOpenedRaisesBeforeAnythingHappens) {
    TImageMView v;
    AddTagged(v, 0, 10);
    int finished = 0;
    v.GetImageMIO().OnFinishWork = [&](void*) { ++finished; };
    // The file is opened before the list is touched or any event is sent. That is why the one page
    // stays, no finish event comes and painting is not locked after the exception.
    EXPECT_THROW(v.GetImageMIO().LoadFromFile("/no/such/document.tif"), EFOpenError);
    EXPECT_EQ(v.GetImageCount(), 1);
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(v.PaintLocked());
}

TEST(ImageMIO, UnreadablePageEndsTheLoadKeepingThePagesBefore) {
    TImageMView v;
    int finished = 0;
    v.GetImageMIO().OnFinishWork = [&](void*) { ++finished; };
    v.GetImageMIO().LoadFromFile(Fixture("third_page_too_large.tif"));
    EXPECT_TRUE(v.GetImageMIO().Aborting);
    ASSERT_EQ(v.GetImageCount(), 2);
    EXPECT_EQ(v.GetImageMIO().GetParamsCount(), 2);
    EXPECT_EQ(v.GetImageWidth(1), 50);
    // Unlike a file that cannot be opened, this load had begun its work, so the finish event comes
    // although the third page failed.
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(v.PaintLocked());
}

TEST(ImageMIO, StreamLoadDetectsTheFormat) {
    TMemoryStream s;
    s.LoadFromFile(Fixture("two_pages_lzw.tif"));
    // The load starts at the stream's current position, so the stream is set to the beginning
    // first.
    s.SetPosition(0);
    TImageMView v;
    v.GetImageMIO().LoadFromStream(s);
    ASSERT_EQ(v.GetImageCount(), 2);
    EXPECT_EQ(v.GetImageWidth(1), 80);
    EXPECT_EQ(v.GetImagePixelFormat(0), ie24RGB);
    // Unknown content: nothing happens.
    TMemoryStream junk(std::vector<uint8_t>(64, 0x5A));
    // 64 equal bytes match no known format. The two pages loaded before must still be there,
    // without an exception.
    v.GetImageMIO().LoadFromStream(junk);
    EXPECT_EQ(v.GetImageCount(), 2);
}

// ---------------------------------------------------------------- saving

TEST(ImageMIO, PageInsertedIntoAG4DocumentIsSavedAsG4) {
    test::TempDir dir;
    TImageMView v;
    TImageMIO& mio = v.GetImageMIO();
    mio.LoadFromFile(Fixture("three_pages_g4.tif"));
    ASSERT_EQ(v.GetImageCount(), 3);
    // A colour page from another document, inserted in the middle.
    v.InsertImage(1);
    TIEBitmap colour(30, 12, ie24RGB);
    colour.Fill(kWhite);
    // Blackens the left half of the 30 x 12 page. Of the two pixels checked at the end, (3, 3)
    // falls inside and (20, 3) outside, so the picture must survive the change to one bit.
    colour.FillRect(0, 0, 14, 11, kBlack);
    // Setting the image does not reset the record's compression, which the insert copied from its
    // G4 neighbour. The save follows the record, and so turns a colour page into G4.
    v.SetImage(1, colour);
    const std::string out = dir.File("out.tif");
    mio.SaveToFile(out);
    ASSERT_FALSE(mio.Aborting);

    TImageMView back;
    back.GetImageMIO().LoadFromFile(out);
    ASSERT_EQ(back.GetImageCount(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back.GetImageMIO().GetParams(i)->TIFF_COMPRESSION, ioTIFF_G4FAX) << i;
    EXPECT_EQ(back.GetImageWidth(1), 30);
    // G4 holds black and white only, so the 24-bit page comes back with one bit per pixel.
    EXPECT_EQ(back.GetImagePixelFormat(1), ie1g);
    const auto page = back.SharedBitmap(1);
    EXPECT_EQ(page->GetPixelRGB(3, 3), kBlack);
    EXPECT_EQ(page->GetPixelRGB(20, 3), kWhite);
}

TEST(ImageMIO, SaveReportsProgressPerPageAndFinishes) {
    test::TempDir dir;
    TImageMView v;
    TImageMIO& mio = v.GetImageMIO();
    mio.LoadFromFile(Fixture("three_pages_g4.tif"));
    std::vector<int> seen;
    int finished = 0;
    // The handlers are attached after the load, so the list and the counter hold only what the
    // save reports.
    mio.OnProgress = [&](void*, int p) { seen.push_back(p); };
    mio.OnFinishWork = [&](void*) { ++finished; };
    mio.SaveToFile(dir.File("p.tif"));
    EXPECT_TRUE(InOrder(seen, {0, 33, 66, 100}));
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(finished, 1);
}

TEST(ImageMIO, EmptyListSavesAnEmptyFile) {
    test::TempDir dir;
    TImageMView v;
    int finished = 0;
    v.GetImageMIO().OnFinishWork = [&](void*) { ++finished; };
    v.GetImageMIO().SaveToFile(dir.File("empty.tif"));
    ASSERT_TRUE(std::filesystem::exists(dir.File("empty.tif")));
    // A TIFF without pages is written as a file of zero bytes. The save still runs to its end and
    // sends the finish event.
    EXPECT_EQ(std::filesystem::file_size(dir.File("empty.tif")), 0u);
    EXPECT_EQ(finished, 1);
}

TEST(ImageMIO, AbortedSaveKeepsTheOldFile) {
    test::TempDir dir;
    const std::string target = dir.File("doc.tif");
    std::filesystem::copy_file(Fixture("two_pages_lzw.tif"), target);
    const auto before = ReadAll(target);
    TImageMView v;
    TImageMIO& mio = v.GetImageMIO();
    mio.LoadFromFile(Fixture("three_pages_g4.tif"));
    mio.OnProgress = [&](void*, int p) {
        // Waits for a report above 0 so that the abort arrives when the save is already under way,
        // not before it starts.
        if (p > 0) mio.Aborting = true;
    };
    mio.SaveToFile(target);
    EXPECT_TRUE(mio.Aborting);
    EXPECT_EQ(ReadAll(target), before);
    // One entry means the unfinished output has been removed and only the old document is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(ImageMIO, RoutesNotAvailableWriteNothingAndSaySo) {
    test::TempDir dir;
    TImageMView v;
    v.AppendImage();
    v.SetImage(0, Page(8));
    for (const char* name : {"a.ico"}) {
        v.GetImageMIO().SaveToFile(dir.File(name));
        EXPECT_TRUE(v.GetImageMIO().Aborting) << name;
        EXPECT_NE(v.GetImageMIO().AbortReason.find("not supported yet"), std::string::npos) << name;
        EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << name;
    }
    // DCX documents are written.
    v.GetImageMIO().SaveToFile(dir.File("a.dcx"));
    // The .ico save above left the flag raised, so this also shows that a new save clears it.
    EXPECT_FALSE(v.GetImageMIO().Aborting);
    EXPECT_TRUE(std::filesystem::exists(dir.File("a.dcx")));
}

// ---------------------------------------------------------------- progressive loading

TEST(ImageMIO, ProgressiveLoadGivesTheSamePagesAsTheWholeLoad) {
    TImageMView whole;
    whole.GetImageMIO().LoadFromFile(Fixture("three_pages_g4.tif"));
    TImageMView v;
    int finished = 0;
    // Has to be set before the loader is built, because loading starts in its constructor.
    v.GetImageMIO().OnFinishWork = [&](void*) { ++finished; };
    TIEProgressiveLoad load(v.GetImageMIO(), Fixture("three_pages_g4.tif"));
    EXPECT_GE(v.GetImageCount(), 1); // the first page is there at once
    EXPECT_EQ(v.GetImageWidth(0), 40);
    // Returns when each page is in its place, so the comparisons below do not depend on how fast
    // the worker was.
    load.WaitAll();
    EXPECT_TRUE(load.Finished());
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(v.GetImageCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(SamePixels(*v.SharedBitmap(i), *whole.SharedBitmap(i)));
        EXPECT_EQ(v.GetImageMIO().GetParams(i)->IMAGEINDEX, i);
        EXPECT_EQ(v.GetImageMIO().GetParams(i)->TIFF_COMPRESSION, ioTIFF_G4FAX);
        EXPECT_EQ(v.GetImageMIO().GetParams(i)->DPIX, 300);
    }
}

TEST(ImageMIO, ProgressiveLoadStopsAtAnUnreadablePage) {
    TImageMView v;
    TIEProgressiveLoad load(v.GetImageMIO(), Fixture("third_page_too_large.tif"));
    load.WaitAll();
    EXPECT_TRUE(v.GetImageMIO().Aborting);
    // The place already listed for the unreadable page is taken away again, together with its
    // record.
    EXPECT_EQ(v.GetImageCount(), 2);
    EXPECT_EQ(v.GetImageMIO().GetParamsCount(), 2);
}

TEST(ImageMIO, ProgressiveLoadOfMorePagesThanItQueues) {
    // The worker stops when decoded pages pile up; waiting for the rest must still get every page.
    TImageMView v;
    TIEProgressiveLoad load(v.GetImageMIO(), Fixture("twelve_pages_g4.tif"));
    EXPECT_EQ(load.PageCount(), 12);
    load.WaitAll();
    ASSERT_EQ(v.GetImageCount(), 12);
    // Widths repeat every three pages: page 4 has 40 + 10 * (4 % 3) = 50. A page that is lost or
    // out of order breaks the pattern.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(v.GetImageWidth(i), 40 + 10 * (i % 3)) << i;
    EXPECT_EQ(v.GetImageMIO().GetParams(11)->IMAGEINDEX, 11);

    // Stopping half way keeps the pages that arrived, and their records.
    TImageMView w;
    {
        TIEProgressiveLoad partial(w.GetImageMIO(), Fixture("twelve_pages_g4.tif"));
        // The inner scope also destroys the loader before the checks, so nothing can arrive while
        // they run.
        partial.Cancel();
    }
    // How many pages got through depends on timing; only the first is certain, because the
    // constructor delivers it.
    EXPECT_GE(w.GetImageCount(), 1);
    EXPECT_EQ(w.GetImageMIO().GetParamsCount(), w.GetImageCount());
}

// Opening lists every page at once with its size; pages arrive in their places even when the user
// moved or deleted places meanwhile, and a load that stops takes away the places still empty.
TEST(ImageMIO, ProgressiveLoadListsEveryPageWithItsSizeAtOnce) {
    TImageMView whole;
    whole.GetImageMIO().LoadFromFile(Fixture("twelve_pages_g4.tif"));
    ASSERT_EQ(whole.GetImageCount(), 12);
    TImageMView v;
    v.AppendImage(); // a page of the user's before the document
    v.SetImage(0, Page(7, 5));
    // With nothing selected, the document goes after the user's page. Otherwise it would be
    // inserted at the selected page and the places below would not fit.
    v.Deselect();
    TIEProgressiveLoad load(v.GetImageMIO(), Fixture("twelve_pages_g4.tif"));
    // One page of the user's plus twelve places, there before most of the images have been
    // decoded.
    ASSERT_EQ(v.GetImageCount(), 13);
    EXPECT_EQ(v.GetImageMIO().GetParamsCount(), 13);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(v.GetImageWidth(1 + i), whole.GetImageWidth(i)) << i;
        EXPECT_EQ(v.GetImageHeight(1 + i), whole.GetImageHeight(i)) << i;
    }
    // Before the pages arrive: the last page of the document moves to the front, its page 4 is deleted.
    const uint64_t movedStamp = v.ImageStamp(12);
    // The order is now document page 11, the user's page, then pages 0 to 10. Document page 0
    // stands at place 2, so place 6 holds page 4, the one deleted next. The list in from spells
    // out what remains.
    v.MoveImage(12, 0);
    v.DeleteImage(6);
    load.WaitAll();
    ASSERT_EQ(v.GetImageCount(), 12);
    // Filling a place gives it a new stamp, so the one noted while it was still empty is found
    // nowhere.
    EXPECT_EQ(v.FindImageStamp(movedStamp, 0), -1); // the place got its image
    const int from[] = {11, -1, 0, 1, 2, 3, 5, 6, 7, 8, 9, 10}; // -1: the user's page
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        if (from[i] < 0) {
            EXPECT_EQ(v.GetImageWidth(i), 7);
            continue;
        }
        ASSERT_NE(v.SharedBitmap(i), nullptr);
        EXPECT_TRUE(SamePixels(*v.SharedBitmap(i), *whole.SharedBitmap(from[i])));
    }

    // A load cancelled at once keeps its first page and nothing of the places still empty.
    TImageMView w;
    {
        TIEProgressiveLoad partial(w.GetImageMIO(), Fixture("twelve_pages_g4.tif"));
        partial.Cancel();
    }
    // A place that never got its image has no bitmap, so a null here would mean that the cancelled
    // load left one behind.
    for (int i = 0; i < w.GetImageCount(); ++i) EXPECT_NE(w.SharedBitmap(i), nullptr) << i;
    EXPECT_EQ(w.GetImageMIO().GetParamsCount(), w.GetImageCount());
}

TEST(ImageMIO, PostScriptDocumentHasOnePagePerPage) {
    test::TempDir dir;
    TImageMView v;
    for (int w : {80, 120, 160}) {
        const int i = v.AppendImage();
        TIEBitmap page = Page(w, 60);
        // The black square gives each page something to mark; a blank page would have an empty
        // bounding box.
        page.FillRect(5, 5, 30, 30, kBlack);
        v.SetImage(i, page);
    }
    const std::string out = dir.File("doc.PS");
    v.GetImageMIO().SaveToFile(out);
    ASSERT_FALSE(v.GetImageMIO().Aborting);
    // Ghostscript's bounding-box device prints one box per page it renders.
    const std::string boxes = dir.File("boxes.txt");
    // The bbox device prints to the error stream, hence the redirection of 2. The test needs gs on
    // the path, and the ASSERT stops it when the command fails, before an unwritten result is
    // counted.
    ASSERT_EQ(std::system(("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=bbox '" + out + "' 2>'" + boxes + "'").c_str()), 0);
    std::ifstream f(boxes);
    int pages = 0;
    for (std::string line; std::getline(f, line);)
        if (line.rfind("%%BoundingBox:", 0) == 0) ++pages;
    // Only lines that start with "%%BoundingBox:" were counted. The device also prints a
    // "%%HiResBoundingBox:" line for each page, and a looser search would count 6.
    EXPECT_EQ(pages, 3);

    // An empty list leaves an empty document file.
    TImageMView empty;
    empty.GetImageMIO().SaveToFile(dir.File("empty.eps"));
    ASSERT_TRUE(std::filesystem::exists(dir.File("empty.eps")));
    EXPECT_EQ(std::filesystem::file_size(dir.File("empty.eps")), 0u);
}

TEST(ImageMIO, EveryImageOfAnIconFileBecomesAPage) {
    TImageMView v;
    int finished = 0;
    v.GetImageMIO().OnFinishWork = [&](void*) { ++finished; };
    const std::string file = Fixture("three_sizes.ico");
    v.GetImageMIO().LoadFromFile(file);
    ASSERT_FALSE(v.GetImageMIO().Aborting);
    ASSERT_EQ(v.GetImageCount(), 3);
    // The order is that of the images in the file, not sorted by size.
    const int sizes[] = {16, 8, 24};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v.GetImageWidth(i), sizes[i]);
        EXPECT_EQ(v.GetImageMIO().GetParams(i)->FILETYPE, ioICO);
        EXPECT_EQ(v.GetImageMIO().GetParams(i)->IMAGEINDEX, i);
        EXPECT_EQ(v.GetImageMIO().GetParams(i)->FILENAME, file);
        EXPECT_EQ(v.GetImageDelayTime(i), 100);
    }
    EXPECT_EQ(finished, 1);
}

// ---------------------------------------------------------------- the memory a load may take

// A document whose pages together need more than the load's limit ends with the pages that fit, the
// abort flag and a message that says how far it got; both the whole load and the page-by-page load
// of the viewer keep to it.
TEST(ImageMIO, LoadEndsAtTheMemoryLimitKeepingThePagesThatFit) {
    const std::string file = Fixture("twelve_pages_g4.tif");
    TImageMView whole;
    whole.GetImageMIO().LoadFromFile(file);
    ASSERT_EQ(whole.GetImageCount(), 12);
    std::vector<int64_t> upTo{0}; // memory of the first n pages
    // Builds a running total, so upTo[5] is the memory of pages 0 to 4 together. The limits below
    // are derived from it and stay right if the fixture's page sizes change.
    for (int i = 0; i < 12; ++i) upTo.push_back(upTo.back() + IEPageMemory(*whole.SharedBitmap(i)));
    ASSERT_GT(upTo[1], 0);

    // A limit equal to the need of five pages lets all five in, and one byte more is still too
    // little for the sixth. One byte less than the first page needs gives no pages at all, and the
    // exact total loads all twelve without an abort.
    struct Case {
        int64_t limit;
        int pages;
    } cases[] = {{upTo[5], 5}, {upTo[5] + 1, 5}, {upTo[1] - 1, 0}, {upTo[12], 12}};
    for (const auto& c : cases) {
        for (const bool progressive : {false, true}) {
            SCOPED_TRACE("limit " + std::to_string(c.limit) + (progressive ? ", page by page" : ", whole"));
            TImageMView v;
            TImageMIO& mio = v.GetImageMIO();
            // Set before either kind of load begins, since the progressive loader starts work in
            // its constructor.
            mio.LoadMemoryLimit = c.limit;
            if (progressive) {
                TIEProgressiveLoad load(mio, file);
                load.WaitAll();
            } else {
                mio.LoadFromFile(file);
            }
            ASSERT_EQ(v.GetImageCount(), c.pages);
            EXPECT_EQ(mio.GetParamsCount(), c.pages);
            for (int i = 0; i < c.pages; ++i) EXPECT_TRUE(SamePixels(*v.SharedBitmap(i), *whole.SharedBitmap(i))) << i;
            // Stopping early counts as an abort even when the pages that fit are good; only the
            // full twelve leave the flag down and the reason empty.
            EXPECT_EQ(mio.Aborting, c.pages < 12);
            if (c.pages < 12) {
                EXPECT_NE(mio.AbortReason.find(std::to_string(c.pages) + " of its 12 pages were loaded"), std::string::npos)
                    << mio.AbortReason;
            } else {
                EXPECT_EQ(mio.AbortReason, "");
            }
        }
    }
}

TEST(ImageMIO, DefaultMemoryLimitIsASettingAndAShareOfTheMachine) {
    const char* old = std::getenv("VELLUMOR_LOAD_MEMORY_MB");
    // Copied at once, because the pointer from getenv may no longer be valid after the variable is
    // changed below.
    const std::string saved = old ? old : "";
    ::unsetenv("VELLUMOR_LOAD_MEMORY_MB");
    // Without the variable the limit is a share of the machine's memory. The exact share is not
    // pinned down, only that it lies above zero and below the physical memory computed next.
    const int64_t share = IEDefaultLoadMemoryLimit();
    const int64_t physical = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGE_SIZE);
    EXPECT_GT(share, 0);
    EXPECT_LT(share, physical);
    ::setenv("VELLUMOR_LOAD_MEMORY_MB", "3", 1);
    // The variable counts in megabytes: 3 << 20 is 3145728 bytes.
    EXPECT_EQ(IEDefaultLoadMemoryLimit(), int64_t{3} << 20);
    TImageMIO mio;
    EXPECT_EQ(mio.EffectiveLoadMemoryLimit(), int64_t{3} << 20);
    mio.LoadMemoryLimit = 1000;
    // A limit set on the component wins over the variable, and it is in bytes, not megabytes.
    EXPECT_EQ(mio.EffectiveLoadMemoryLimit(), 1000);
    // A value that is not a whole positive number is ignored as a whole and the machine's share
    // applies. "12MB" must not be read as 12.
    for (const char* bad : {"", "x", "-5", "0", "12MB"}) {
        ::setenv("VELLUMOR_LOAD_MEMORY_MB", bad, 1);
        EXPECT_EQ(IEDefaultLoadMemoryLimit(), share) << bad;
    }
    // Puts the environment back for the tests that follow in the same process, and tells a
    // variable that was not set from one that was set but empty. The checks above are EXPECT, so a
    // failure there does not skip this step.
    if (old)
        ::setenv("VELLUMOR_LOAD_MEMORY_MB", saved.c_str(), 1);
    else
        ::unsetenv("VELLUMOR_LOAD_MEMORY_MB");
}
