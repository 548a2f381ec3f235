// Documents and single pages saved as PDF through the I/O components: every page of the list in
// order with its own record, the document written beside the target, and the page-by-page form of
// the single-image component.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "imageio/imageio.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/documents.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

// The shell returns 0 only when both programs are found.
bool HavePdfTools() {
    return std::system("command -v qpdf >/dev/null 2>&1 && command -v pdfinfo >/dev/null 2>&1") == 0;
}
// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and let the test run on.
#define NEEDS_PDF_TOOLS() \
    if (!HavePdfTools()) GTEST_SKIP() << "qpdf and pdfinfo are needed"

// Prints the exit status of qpdf so it can be compared as text. Warnings also give a nonzero
// status, so a file that qpdf merely tolerates counts as a failure.
bool QpdfClean(const std::string& path) {
    return RunCommand("qpdf --check '" + path + "' >/dev/null 2>&1; echo $?") == "0\n";
}

// Asking for a page range makes pdfinfo print a size line for each page. The limit of 1000 is far
// above the page counts used here.
std::string PdfInfo(const std::string& path) { return RunCommand("pdfinfo -f 1 -l 1000 '" + path + "' 2>/dev/null"); }

// Reads in binary mode so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string ReadAll(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

TIEBitmap Page(int w, int h, TIEPixelFormat f) {
    TIEBitmap b(w, h, f);
    b.Fill(kWhite);
    b.FillRect(1, 1, w / 2, h / 2, kBlack);
    return b;
}

} // namespace

// Three pages of different pixel format and width (60, 70 and 80) go into one document. Title,
// paper and compression are set on single records to show which settings belong to the document
// and which to the page.
TEST(PdfSave, DocumentOfEveryPageWithItsOwnRecord) {
    NEEDS_PDF_TOOLS();
    TempDir dir;
    TImageMView view;
    const TIEPixelFormat formats[] = {ie1g, ie24RGB, ie8g};
    for (int i = 0; i < 3; ++i) {
        view.InsertImageEx(i);
        view.SetImage(i, Page(60 + 10 * i, 40, formats[i]));
    }
    TImageMIO& mio = view.GetImageMIO();
    mio.GetParams(0)->PDF_TITLE = "From page (0)";
    mio.GetParams(1)->PDF_TITLE = "ignored: the document's information comes from the first page";
    mio.GetParams(1)->PDF_COMPRESSION = ioPDF_LZW;
    mio.GetParams(1)->PDF_PAPERWIDTH = 612;
    mio.GetParams(1)->PDF_PAPERHEIGHT = 792;
    int finished = 0;
    // Counts calls, since the event must come once for the whole document and not once per page.
    mio.OnFinishWork = [&](void*) { ++finished; };
    const std::string path = dir.File("doc.pdf");
    mio.SaveToFile(path);
    ASSERT_FALSE(mio.Aborting) << mio.AbortReason;
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(QpdfClean(path));
    const std::string info = PdfInfo(path);
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    EXPECT_NE(info.find("Title:           From page (0)"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    2 size:  612 x 792 pts (letter)"), std::string::npos) << info;
    // The third record keeps the default paper, which shows that the 612 by 792 of the second page
    // does not carry over.
    EXPECT_NE(info.find("Page    3 size:  595 x 842 pts (A4)"), std::string::npos) << info;
    // What each page took is stored back in its record.
    EXPECT_EQ(mio.GetParams(0)->BITSPERSAMPLE, 1);
    EXPECT_EQ(mio.GetParams(2)->SAMPLESPERPIXEL, 3);
    const std::string file = ReadAll(path);
    // Searches the raw bytes for the filter names. LZW was set on the second record alone, and the
    // fax filter comes from the default G4FAX setting.
    EXPECT_NE(file.find("/Filter /LZWDecode"), std::string::npos);
    EXPECT_NE(file.find("/Filter /CCITTFaxDecode"), std::string::npos);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
}

// The first page is valid and the second is not, so the save fails on a document that is partly
// good. The old file must survive, with nothing else left in the folder.
TEST(PdfSave, FailedDocumentLeavesTheOldFileAndEmptyListWritesNothing) {
    TempDir dir;
    const std::string path = dir.File("keep.pdf");
    WriteText(path, "old contents");
    TImageMView view;
    view.InsertImageEx(0);
    view.SetImage(0, Page(20, 20, ie1g));
    view.InsertImageEx(1);
    view.SetImage(1, Page(20, 20, ie1g));
    view.GetImageMIO().GetParams(1)->PDF_PAPERWIDTH = 0; // a page that cannot be placed
    view.GetImageMIO().SaveToFile(path);
    EXPECT_TRUE(view.GetImageMIO().Aborting);
    EXPECT_EQ(ReadAll(path), "old contents");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);

    // An empty list is not treated as an error: the stream stays at 0 bytes and Aborting stays
    // false.
    TImageMView empty;
    TMemoryStream s;
    empty.GetImageMIO().SaveToStreamPDF(s);
    EXPECT_FALSE(empty.GetImageMIO().Aborting);
    EXPECT_EQ(s.Size(), 0);
}

TEST(PdfSave, SinglePageAndPageByPage) {
    NEEDS_PDF_TOOLS();
    TempDir dir;
    TIEBitmap bmp = Page(30, 20, ie8p);
    TImageIO io(&bmp);
    io.Params().PDF_COMPRESSION = ioPDF_RLE;
    const std::string one = dir.File("one.pdf");
    io.SaveToFile(one);
    ASSERT_FALSE(io.Aborting) << io.LastError();
    // Saving also records the format and the target name in the component's parameters.
    EXPECT_EQ(io.Params().FILETYPE, ioPDF);
    EXPECT_EQ(io.Params().FILENAME, one);
    EXPECT_TRUE(QpdfClean(one));
    EXPECT_NE(PdfInfo(one).find("Pages:           1"), std::string::npos);

    const std::string many = dir.File("many.pdf");
    // Gives the target some old contents, so the moment of replacement can be observed below.
    WriteText(many, "before");
    {
        TImageIO pages(&bmp);
        pages.Params().PDF_AUTHOR = "Page by page";
        pages.CreatePDFFile(many);
        for (int i = 0; i < 4; ++i) {
            // The component was given the address of bmp, so assigning a new picture to the same
            // variable is enough to change what the next SaveToPDF writes. Odd pages are 24-bit,
            // even ones 1-bit, and the width runs from 30 to 33.
            bmp = Page(30 + i, 20, i % 2 ? ie24RGB : ie1g);
            pages.SaveToPDF();
            ASSERT_FALSE(pages.Aborting) << pages.LastError();
        }
        EXPECT_EQ(ReadAll(many), "before"); // nothing replaces the file before the close
        pages.ClosePDFFile();
        ASSERT_FALSE(pages.Aborting) << pages.LastError();
    }
    EXPECT_TRUE(QpdfClean(many));
    const std::string info = PdfInfo(many);
    EXPECT_NE(info.find("Pages:           4"), std::string::npos) << info;
    EXPECT_NE(info.find("Author:          Page by page"), std::string::npos) << info;

    // A document still open when the component goes away is written then.
    const std::string dropped = dir.File("dropped.pdf");
    {
        // Ends its scope without ClosePDFFile, so the check after the block depends on the
        // destructor finishing the file.
        TImageIO pages(&bmp);
        pages.CreatePDFFile(dropped);
        pages.SaveToPDF();
    }
    EXPECT_TRUE(QpdfClean(dropped));

    // SaveToPDF needs a preceding CreatePDFFile; without one it reports the failure through
    // Aborting.
    TImageIO closed(&bmp);
    closed.SaveToPDF(); // no document open
    EXPECT_TRUE(closed.Aborting);
}
