// Drives the viewer window: documents of the conversion runs, page navigation, every editing command
// with the selection it leaves, saving and help.
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>
#include <deque>
#include <filesystem>

#include "codecs/avi/avi.h"
#include "codecs/tiff/tiff_tags.h"
#include "imageio/imageio.h"
#include "imageio/imagemio.h"
#include "support/tempdir.h"
#include "support/tiff_patch.h"
#include "viewer/form3.h"
#include "viewer/imagevect.h"
#include "viewer/mview_widget.h"
#include "viewer/qimage_convert.h"

using namespace vellumor;

namespace {

// Answers the viewer's dialogs from queues and records what it asked.
class FakePrompts : public TViewerPrompts {
public:
    // Each dialog method takes the front of its own queue, so a test has to queue its answers
    // before it triggers the command. An empty queue returns an empty list or string, which stands
    // for a dialog the user cancelled.
    std::deque<QStringList> openAnswers;
    std::deque<QString> saveAnswers;
    // The setup is recorded before the queue is looked at, so a cancelled dialog still leaves its
    // title, filter and folder to be checked with back().
    std::vector<TFileDialogSetup> openAsked, saveAsked;
    QStringList errors;
    QStringList helpShown;
    std::deque<TSaveChangesAnswer> saveChangesAnswers; // empty: Cancel
    QStringList saveChangesAsked;

    QStringList OpenFiles(QWidget*, const TFileDialogSetup& d) override {
        openAsked.push_back(d);
        if (openAnswers.empty()) return {};
        QStringList a = openAnswers.front();
        openAnswers.pop_front();
        return a;
    }
    QString SaveFile(QWidget*, const TFileDialogSetup& d) override {
        saveAsked.push_back(d);
        if (saveAnswers.empty()) return {};
        QString a = saveAnswers.front();
        saveAnswers.pop_front();
        return a;
    }
    void ShowError(QWidget*, const QString& text) override { errors << text; }
    std::deque<QString> codecAnswers; // empty queue: the user cancels
    // Counts the cancelled questions too, so the number tells how often the viewer asked and not
    // how often it got a codec.
    int codecAsked = 0;
    QString ChooseAVICodec(QWidget*) override {
        ++codecAsked;
        if (codecAnswers.empty()) return {};
        QString a = codecAnswers.front();
        codecAnswers.pop_front();
        return a;
    }
    void ShowHelp(QWidget*, const QString& file) override { helpShown << file; }
    TSaveChangesAnswer AskSaveChanges(QWidget*, const QString& text) override {
        saveChangesAsked << text;
        // A question no test prepared for is answered with Cancel, the answer that keeps the edits
        // and the document in place.
        if (saveChangesAnswers.empty()) return TSaveChangesAnswer::Cancel;
        const TSaveChangesAnswer a = saveChangesAnswers.front();
        saveChangesAnswers.pop_front();
        return a;
    }
};

// A file of the given bytes in a folder.
QString WriteFile(const test::TempDir& dir, const char* name, const QByteArray& bytes) {
    const QString path = QString::fromStdString(dir.File(name));
    QFile f(path);
    // f is closed by its destructor on return, so the bytes have left its buffer before a caller
    // opens the path.
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
    return path;
}

QString Fixture(const char* name) { return QString::fromStdString(test::DataFile(std::string("viewer/") + name)); }

// A page told apart by its width, in the pixel format of a fax page.
TIEBitmap PageOfWidth(int w, int h = 8) {
    // Black sets these pages apart from the white blank pages that the viewer itself adds.
    TIEBitmap b(w, h, ie1g);
    b.Fill(kBlack);
    return b;
}

} // namespace

// Each test works the window through its named actions and buttons, then compares three things:
// the page list (pages()), the page view (ShownWidth()) and what the prompts recorded. Qt Test
// runs every private slot as a test, with init() before and cleanup() after each data row; a slot
// ending in _data only supplies the rows for the slot it is named after.
class ViewerWindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TForm3> form;
    FakePrompts prompts;

    TImageMView& pages() { return form->Pages(); }
    // Pages are recognised by their widths, so one comparison of this list shows order, additions
    // and removals together. Fixtures follow the same idea: three_pages_g4.tif reads as 40 50 60
    // and two_pages_lzw.tif as 70 80.
    std::vector<int> Widths() {
        std::vector<int> w;
        for (int i = 0; i < pages().GetImageCount(); ++i) w.push_back(pages().GetImageWidth(i));
        return w;
    }
    // Taken from the page view and not from the page list, because the two can differ: after
    // Delete1 the view still holds the page that has left the list.
    int ShownWidth() { return form->ImageVect1()->Shown().Width(); }
    void Trigger(const char* action) {
        auto* a = form->findChild<QAction*>(action);
        // The object name doubles as the failure message, so an action that was renamed in the
        // window is named in the test log.
        QVERIFY2(a, action);
        a->trigger();
    }
    void Click(const char* button) {
        auto* b = form->findChild<QToolButton*>(button);
        QVERIFY2(b, button);
        // A press and a release go through the button's own event handling, as they would for a
        // user, instead of calling the handler directly.
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // A document of pages of the given widths, page `selected` selected and shown.
    void MakeDocument(std::vector<int> widths, int selected) {
        // The document is put together in the page list itself, without a file or a dialog, so
        // edit commands can be tested apart from loading. Clearing first lets a test call this
        // several times, as reverseSmallDocuments does.
        pages().Clear();
        for (int w : widths) {
            const int i = pages().AppendImage();
            // The height is half the width, rounded down, so width 10 gives a page of 10 x 5. The
            // blank page test relies on that height.
            pages().SetImage(i, PageOfWidth(w, w / 2));
        }
        // The pages were added directly and not by a command, so the captions are brought up to
        // date by hand.
        form->RefreshPageCaptions();
        if (selected >= 0) {
            pages().SetSelectedItem(selected);
            // The click handler is called directly to bring the selected page into the page view,
            // as a click on its thumbnail would.
            form->ImageMView1Click();
        } else {
            // The page view is not touched here. On a fresh form it is empty, which is where the
            // shown width 0 of the row "move down without selection" comes from.
            pages().Deselect();
        }
    }
    std::vector<std::string> TopTexts() {
        std::vector<std::string> t;
        for (int i = 0; i < pages().GetImageCount(); ++i) t.push_back(pages().GetImageTopText(i)->Caption);
        return t;
    }

private slots:
    void init() {
        // Drops the answers a test left in the queues, such as the file queued for Open1 in
        // changedDocumentAsksBeforeLeaving when another action was tried. Otherwise the next test
        // would be given them.
        prompts = FakePrompts();
        form = std::make_unique<TForm3>();
        form->SetPrompts(&prompts);
    }
    // The form was handed a pointer to prompts, and members are destroyed in reverse order,
    // prompts first. Dropping the form here means that it goes while prompts still exists.
    void cleanup() { form.reset(); }

    void windowLayout() {
        QCOMPARE(form->windowTitle(), QString("View / Edit multipage file"));
        // The object names are what this whole suite holds on to: Trigger, Click and findChild
        // reach the window through them, so renaming one there breaks the tests that use it.
        const std::vector<std::pair<const char*, const char*>> hints = {
            {"SpeedButton7", "First page"},     {"SpeedButton8", "Previous page"}, {"SpeedButton9", "Next page"},
            {"SpeedButton10", "Last page"},     {"SpeedButton11", "Move page up"}, {"SpeedButton12", "Move page down"}};
        for (auto [name, hint] : hints) {
            auto* b = form->findChild<QToolButton*>(name);
            QVERIFY2(b, name);
            QCOMPARE(b->toolTip(), QString(hint));
            QCOMPARE(b->size(), QSize(25, 25));
        }
        // Menus in order with their captions and hints.
        QStringList menus;
        for (QAction* a : form->menuBar()->actions()) menus << a->text();
        // text() returns a caption with its mnemonic marks, so putting an ampersand into a menu
        // caption would make this comparison fail.
        QCOMPARE(menus, QStringList({"File", "View", "Edit", "Help"}));
        QCOMPARE(form->findChild<QMenu*>("View1")->menuAction()->statusTip(), QString("Navigate"));
        QCOMPARE(form->findChild<QMenu*>("Edit1")->menuAction()->statusTip(), QString("MultiPage operations"));
        QCOMPARE(form->findChild<QMenu*>("Append1")->menuAction()->statusTip(), QString("Append a page"));
        QCOMPARE(form->findChild<QAction*>("SaveMultiPagerasterimageas1")->statusTip(),
                 QString("Save MultiPage raster image as..."));
        QCOMPARE(form->findChild<QAction*>("Contents1")->shortcut(), QKeySequence(Qt::Key_F1));
        QStringList file;
        for (QAction* a : form->findChild<QMenu*>("File1")->actions())
            file << (a->isSeparator() ? QString("-") : a->text());
        QCOMPARE(file, QStringList({"Previous", "Next", "-", "Open", "Save MultiPage...", "Save current page...", "-",
                                    "Exit"}));
        QVERIFY(form->findChild<QWidget*>("ImageMView1"));
        QVERIFY(form->findChild<QWidget*>("ImageVect1"));
        QCOMPARE(form->findChild<QWidget*>("Panel1")->width(), 150);
    }

    void showOpensFirstConvertedDocument() {
        form->ConvertedFiles << Fixture("three_pages_g4.tif") << Fixture("two_pages_lzw.tif");
        // Set to the second document on purpose, so that the 0 expected after show() cannot be
        // just the value that was there before.
        form->CurrentDocument = 1;
        form->show();
        QVERIFY(form->isMaximized());
        QCOMPARE(form->CurrentDocument, 0);
        // Converted documents are loaded in the background. Page counts, captions and the shown
        // page may be compared only after this wait, while CurrentDocument is already back at 0
        // before it.
        form->WaitForDocument();
        QCOMPARE(Widths(), (std::vector<int>{40, 50, 60}));
        QCOMPARE(TopTexts(), (std::vector<std::string>{"Frame 1", "Frame 2", "Frame 3"}));
        QCOMPARE(pages().GetImageInfoText(1)->Caption, std::string("50 x 20"));
        // "Frame n" is drawn on pale yellow: red 255, green 255, blue 232.
        const QModelIndex first = form->ImageMView1()->Model().index(0);
        QCOMPARE(first.data(TImageMViewModel::TopBackgroundRole).value<QColor>(), QColor(255, 255, 232));
        QCOMPARE(pages().SelectedImage(), 0);
        QCOMPARE(ShownWidth(), 40);
        // Fax pages stay 1 bit per pixel.
        QCOMPARE(pages().GetImagePixelFormat(0), ie1g);
    }

    void pageOfAFileChangedOnDiskIsNotShownFromTheNewContent() {
        // Pages are read from the document's file when they are looked at: a write into the file after
        // it was opened is noticed, and the user told which file it was.
        test::TempDir dir;
        const QString file = QString::fromStdString(dir.File("doc.tif"));
        QVERIFY(QFile::copy(Fixture("three_pages_g4.tif"), file));
        form->ConvertedFiles << file;
        form->show();
        form->WaitForDocument();
        QCOMPARE(Widths(), (std::vector<int>{40, 50, 60}));
        QCOMPARE(ShownWidth(), 40);
        // Shows that pages really were held in memory. Without it the 0 bytes expected after
        // close() would prove nothing.
        QVERIFY(pages().PageCacheBytes() > 0);
        {
            // The block ends the life of both files, so the new content is written out before the
            // viewer is asked for another page.
            QFile other(Fixture("two_pages_lzw.tif")), doc(file);
            QVERIFY(other.open(QIODevice::ReadOnly) && doc.open(QIODevice::WriteOnly | QIODevice::Truncate));
            doc.write(other.readAll());
        }
        // Page 1 is asked for after the file was overwritten. The selection still moves to it, but
        // the viewer has to report the change, in one message that gives the file's name, instead
        // of showing what the file holds now.
        Click("SpeedButton9");
        QCOMPARE(pages().SelectedImage(), 1);
        QCOMPARE(prompts.errors.size(), 1);
        QVERIFY2(prompts.errors[0].contains(file) && prompts.errors[0].contains("changed on disk"), qPrintable(prompts.errors[0]));
        QVERIFY(ShownWidth() != 70); // not page 1 of the file now there
        // The page list goes on describing the document as it was opened: page 1 is 50 wide,
        // although the pages now in the file are 70 and 80 wide.
        QCOMPARE(pages().GetImageWidth(1), 50);
        // Closing the viewer lets go of every page it held.
        form->close();
        QCOMPARE(pages().GetImageCount(), 0);
        QCOMPARE(pages().PageCacheBytes(), int64_t{0});
    }
    void pageNavigationStopsAtBothEnds() {
        form->ConvertedFiles << Fixture("three_pages_g4.tif");
        form->show();
        form->WaitForDocument();
        Click("SpeedButton8"); // previous on page 0: nothing
        QCOMPARE(pages().SelectedImage(), 0);
        Click("SpeedButton9");
        QCOMPARE(pages().SelectedImage(), 1);
        QCOMPARE(ShownWidth(), 50);
        Click("SpeedButton10");
        QCOMPARE(pages().SelectedImage(), 2);
        QCOMPARE(ShownWidth(), 60);
        Click("SpeedButton9"); // next on the last page: nothing
        QCOMPARE(pages().SelectedImage(), 2);
        Trigger("Firstpage1");
        QCOMPARE(pages().SelectedImage(), 0);
        QCOMPARE(ShownWidth(), 40);
        // A click on a thumbnail shows its page.
        auto* list = form->ImageMView1();
        // ItemRect gives a rectangle within the viewport, so the click is sent to the viewport and
        // not to the list widget around it.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->ItemRect(2).center());
        QCOMPARE(pages().SelectedImage(), 2);
        QCOMPARE(ShownWidth(), 60);
    }

    void documentsOfTwoRunsInRunOrder() {
        // Run 1 produced one document, run 2 another; Next stops at the last, Previous at the first.
        form->ConvertedFiles << Fixture("three_pages_g4.tif");
        form->ConvertedFiles << Fixture("two_pages_lzw.tif");
        form->show();
        form->WaitForDocument();
        QCOMPARE(pages().GetImageCount(), 3);
        // SpeedButton12 steps to the next document and SpeedButton11 to the previous one, the same
        // steps as the actions Next1 and Previous1.
        Click("SpeedButton12");
        form->WaitForDocument();
        QCOMPARE(form->CurrentDocument, 1);
        QCOMPARE(Widths(), (std::vector<int>{70, 80}));
        QCOMPARE(ShownWidth(), 70);
        Trigger("Next1");
        // Next1 on the last document should start no load. Waiting all the same gives a load
        // started by mistake the time to finish and show up in the comparisons below.
        form->WaitForDocument();
        QCOMPARE(form->CurrentDocument, 1);
        QCOMPARE(Widths(), (std::vector<int>{70, 80}));
        Click("SpeedButton11");
        form->WaitForDocument();
        QCOMPARE(form->CurrentDocument, 0);
        Trigger("Previous1");
        form->WaitForDocument();
        QCOMPARE(form->CurrentDocument, 0);
        QCOMPARE(Widths(), (std::vector<int>{40, 50, 60}));
        // Showing the window again starts at the first document.
        Trigger("Next1");
        // Next1 has left document 0, so the 0 expected below must come from showing the window
        // again. There is no wait before hide(), so the load of the second document may still be
        // running at that moment.
        form->hide();
        form->show();
        form->WaitForDocument();
        QCOMPARE(form->CurrentDocument, 0);
    }

    void emptyConvertedFilesLeavesViewsEmpty() {
        form->show();
        QCOMPARE(pages().GetImageCount(), 0);
        Trigger("Next1");
        Trigger("Previous1");
        QCOMPARE(form->CurrentDocument, 0);
        QCOMPARE(pages().GetImageCount(), 0);
        // Stepping through an empty list is not an error: no message appears and CurrentDocument
        // stays 0.
        QVERIFY(prompts.errors.isEmpty());
    }

    // Open1 replaces the page list and stops there. It selects no page, writes no "Frame n"
    // captions and leaves the page view alone, so after opening a file of widths 40 50 60 the
    // selection is -1 and the old page, 20 wide, is still on view. The checks below hold the
    // viewer to exactly this.
    void openIsDeliberatelyPartial() {
        form->show();
        MakeDocument({10, 20}, 1);
        prompts.openAnswers.push_back({Fixture("three_pages_g4.tif")});
        Trigger("Open1");
        QCOMPARE(prompts.openAsked.back().Filter, TForm3::kOpenFilter);
        QCOMPARE(prompts.openAsked.back().Title, QString("Open file"));
        QCOMPARE(Widths(), (std::vector<int>{40, 50, 60}));
        QCOMPARE(pages().SelectedImage(), -1);
        QCOMPARE(pages().GetImageTopText(0)->Caption, std::string());
        QCOMPARE(ShownWidth(), 20); // the page view keeps its old page
        auto* list = form->ImageMView1();
        // The click on a thumbnail is what brings the opened document into the page view: item 1
        // is the page 50 wide.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->ItemRect(1).center());
        QCOMPARE(ShownWidth(), 50);
        // A cancelled dialog changes nothing.
        Trigger("Open1");
        // The one queued answer was used by the first Open1, so FakePrompts cancelled this second
        // dialog.
        QCOMPARE(pages().GetImageCount(), 3);
    }

    void editCommands_data() {
        QTest::addColumn<QString>("action");
        // -1 stands for no selection, both here and in selectedAfter.
        QTest::addColumn<int>("selected");
        QTest::addColumn<std::vector<int>>("widths");
        QTest::addColumn<int>("selectedAfter");
        QTest::addColumn<int>("shownAfter"); // width in the page view afterwards
        // The document is 10 20 30 40; the selected page is shown before the command.
        QTest::newRow("move down") << "Movedown1" << 1 << std::vector<int>{10, 30, 20, 40} << 2 << 20;
        QTest::newRow("move down on the last page") << "Movedown1" << 3 << std::vector<int>{10, 20, 30, 40} << 3 << 40;
        QTest::newRow("move down without selection") << "Movedown1" << -1 << std::vector<int>{10, 20, 30, 40} << -1 << 0;
        // The selection follows the moved page: page 30 goes from number 2 to number 1 and stays
        // in the view. At either end of the document a move changes nothing.
        QTest::newRow("move up") << "Moveup1" << 2 << std::vector<int>{10, 30, 20, 40} << 1 << 30;
        QTest::newRow("move up on page 0") << "Moveup1" << 0 << std::vector<int>{10, 20, 30, 40} << 0 << 10;
        // Number 1 stays selected although page 30 now stands there, and the page view is not
        // refreshed, so it still shows page 20.
        QTest::newRow("reverse keeps the selected number") << "Reverse1" << 1 << std::vector<int>{40, 30, 20, 10} << 1 << 20;
        // A blank page copies the size of page 0, so the additional 10 in this row and the next
        // ones is the new page. It becomes the selected and the shown one.
        QTest::newRow("append blank page") << "Appendblankpage1" << 1 << std::vector<int>{10, 20, 30, 40, 10} << 4 << 10;
        QTest::newRow("insert blank page") << "Insertblankpage1" << 2 << std::vector<int>{10, 20, 10, 30, 40} << 2 << 10;
        QTest::newRow("insert blank page at 0") << "Insertblankpage1" << 0 << std::vector<int>{10, 10, 20, 30, 40} << 0 << 10;
        // Without a selection there is no place to insert at, so the page goes to the end, number
        // 4, and not to the front.
        QTest::newRow("insert blank page without selection appends")
            << "Insertblankpage1" << -1 << std::vector<int>{10, 20, 30, 40, 10} << 4 << 10;
        // Delete leaves the deleted page in the page view.
        QTest::newRow("delete") << "Delete1" << 1 << std::vector<int>{10, 30, 40} << 1 << 20;
        // Number 3 no longer exists after the delete, so the selection falls back to 2, the new
        // last page. A delete in the middle keeps the number and thereby selects the page that
        // followed.
        QTest::newRow("delete the last page") << "Delete1" << 3 << std::vector<int>{10, 20, 30} << 2 << 40;
    }

    void editCommands() {
        QFETCH(QString, action);
        QFETCH(int, selected);
        QFETCH(std::vector<int>, widths);
        QFETCH(int, selectedAfter);
        QFETCH(int, shownAfter);
        form->show();
        MakeDocument({10, 20, 30, 40}, selected);
        // The temporary made by toLatin1() lives until the end of this statement, so the pointer
        // into it stays valid throughout Trigger.
        Trigger(action.toLatin1().constData());
        QCOMPARE(Widths(), widths);
        QCOMPARE(pages().SelectedImage(), selectedAfter);
        QCOMPARE(ShownWidth(), shownAfter);
        // Captions renumbered after every command.
        for (int i = 0; i < pages().GetImageCount(); ++i) {
            // Both texts have to agree with the place and the page after a move. With page 30
            // moved to number 1, its texts read "Frame 2" and "30 x 15".
            QCOMPARE(pages().GetImageTopText(i)->Caption, "Frame " + std::to_string(i + 1));
            QCOMPARE(pages().GetImageInfoText(i)->Caption, std::to_string(pages().GetImageWidth(i)) + " x " +
                                                               std::to_string(pages().GetImageHeight(i)));
        }
    }

    void blankPagesAreWhiteWithTheSizeOfPageZero() {
        form->show();
        // The selected page is 20 x 10 and page 0 is 10 x 5, so the result tells which of the two
        // gave the blank page its size.
        MakeDocument({10, 20}, 1);
        Trigger("Appendblankpage1");
        const int last = pages().GetImageCount() - 1;
        QCOMPARE(pages().GetImageWidth(last), 10);
        QCOMPARE(pages().GetImageHeight(last), 5);
        QCOMPARE(pages().GetImagePixelFormat(last), ie1g);
        auto bmp = pages().SharedBitmap(last);
        for (int y = 0; y < bmp->Height(); ++y)
            for (int x = 0; x < bmp->Width(); ++x) QCOMPARE(bmp->GetPixelRGB(x, y), kWhite);
        // Into a document without pages: a page of 0 x 0.
        pages().Clear();
        Trigger("Appendblankpage1");
        // The page without any pixels still counts as a page and gets its caption. Saving it is
        // refused, which emptyPageIsNeverWritten checks.
        QCOMPARE(pages().GetImageCount(), 1);
        QCOMPARE(pages().GetImageWidth(0), 0);
        QCOMPARE(pages().GetImageHeight(0), 0);
        QCOMPARE(TopTexts(), std::vector<std::string>{"Frame 1"});
    }

    // Covers the small cases of a reversal: a single page that stays where it is, two pages
    // without a middle one, and a document with no pages and no selection.
    void reverseSmallDocuments() {
        form->show();
        MakeDocument({10}, 0);
        Trigger("Reverse1");
        QCOMPARE(Widths(), std::vector<int>{10});
        MakeDocument({10, 20}, 0);
        Trigger("Reverse1");
        QCOMPARE(Widths(), (std::vector<int>{20, 10}));
        MakeDocument({}, -1);
        Trigger("Reverse1");
        QCOMPARE(pages().GetImageCount(), 0);
    }

    void appendAndInsertFromFiles_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<std::vector<int>>("widths");
        QTest::addColumn<int>("selectedAfter");
        QTest::addColumn<int>("shownAfter");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("multi");
        // The names carry the page widths, 24, 32 and 48, by which each file can be followed
        // through the rows below.
        const QString f1 = Fixture("page_w24.tif"), f2 = Fixture("page_w32.tif"), f3 = Fixture("page_w48.tif");
        // An appended page is selected and shown: number 4, 24 wide. The command's dialog takes
        // one file, hence false for multi.
        QTest::newRow("append from file") << "Appendfromfile1" << 1 << QStringList{f1}
                                          << std::vector<int>{10, 20, 30, 40, 24} << 4 << 24
                                          << "Select file to append" << false;
        // Only the first page of a multipage file.
        QTest::newRow("append a multipage file") << "Appendfromfile1" << 0 << QStringList{Fixture("three_pages_g4.tif")}
                                                 << std::vector<int>{10, 20, 30, 40, 40} << 4 << 40
                                                 << "Select file to append" << false;
        // The files are added at the end in dialog order and the last of them ends up selected: 48
        // at number 6.
        QTest::newRow("append from files") << "Appendfromfiles1" << 0 << QStringList{f1, f2, f3}
                                           << std::vector<int>{10, 20, 30, 40, 24, 32, 48} << 6 << 48
                                           << "Select file to append" << true;
        // The inserted page goes to s; the selection stays at n, now the page that was last.
        QTest::newRow("insert from file") << "Insertfromfile1" << 1 << QStringList{f1}
                                          << std::vector<int>{10, 24, 20, 30, 40} << 4 << 40
                                          << "Select file to insert" << false;
        // Without a selection the insert works as an append. Number 4 is then the inserted page
        // itself, so the view shows 24 and not the former last page as in the row above.
        QTest::newRow("insert from file without selection")
            << "Insertfromfile1" << -1 << QStringList{f1} << std::vector<int>{10, 20, 30, 40, 24} << 4 << 24
            << "Select file to insert" << false;
        // Each file lands at s in front of the ones before it: reverse dialog order.
        QTest::newRow("insert from files") << "Insertfromfiles1" << 2 << QStringList{f1, f2, f3}
                                           << std::vector<int>{10, 20, 48, 32, 24, 30, 40} << 6 << 40
                                           << "Select file to insert" << true;
    }

    void appendAndInsertFromFiles() {
        QFETCH(QString, action);
        QFETCH(int, selected);
        QFETCH(QStringList, files);
        QFETCH(std::vector<int>, widths);
        QFETCH(int, selectedAfter);
        QFETCH(int, shownAfter);
        QFETCH(QString, title);
        QFETCH(bool, multi);
        form->show();
        MakeDocument({10, 20, 30, 40}, selected);
        // The whole list is a single answer, because the command opens one dialog however many
        // files are chosen in it.
        prompts.openAnswers.push_back(files);
        Trigger(action.toLatin1().constData());
        QCOMPARE(prompts.openAsked.back().Title, title);
        QCOMPARE(prompts.openAsked.back().MultiSelect, multi);
        QCOMPARE(prompts.openAsked.back().Filter, TForm3::kImageFilter);
        QCOMPARE(Widths(), widths);
        QCOMPARE(pages().SelectedImage(), selectedAfter);
        QCOMPARE(ShownWidth(), shownAfter);
        QVERIFY(prompts.errors.isEmpty());
        // The dialog keeps its settings for the next command (Open changes only the filter).
        prompts.openAnswers.clear();
        // With the queue cleared Open1 is cancelled and just its setup counts: title and
        // multi-selection are still those of the command before it.
        Trigger("Open1");
        QCOMPARE(prompts.openAsked.back().Title, title);
        QCOMPARE(prompts.openAsked.back().MultiSelect, multi);
    }

    void imageFilterHasSixteenEntries() {
        const QStringList parts = TForm3::kImageFilter.split('|');
        // The filter alternates descriptions and patterns, so sixteen entries split into 32 parts
        // and part 31 is the last pattern. The 10 parts of the multipage filter likewise make five
        // entries.
        QCOMPARE(parts.size(), 32);
        QCOMPARE(parts[0], QString("TIFF Bitmap (TIF;TIFF;FAX;G3N;G3F)"));
        QCOMPARE(parts[31], QString("*.psd"));
        QCOMPARE(TForm3::kMultiPageSaveFilter.split('|').size(), 10);
    }

    void saveDocumentAndReadItBackPageByPage() {
        test::TempDir dir;
        form->ConvertedFiles << Fixture("three_pages_g4.tif");
        form->show();
        form->WaitForDocument();
        Trigger("Movedown1"); // 50 40 60
        Trigger("Appendblankpage1"); // 50 40 60 50(blank)
        // The extension in capitals checks that the file format is found whatever the case of its
        // letters.
        const QString out = QString::fromStdString(dir.File("edited.TIF"));
        prompts.saveAnswers.push_back(out);
        Trigger("SaveMultiPagerasterimageas1");
        QCOMPARE(prompts.saveAsked.back().Title, QString("Save file"));
        QCOMPARE(prompts.saveAsked.back().Filter, TForm3::kMultiPageSaveFilter);
        QVERIFY2(prompts.errors.isEmpty(), qPrintable(prompts.errors.join("\n")));

        // A second view with nothing in common with the form reads the file, so the comparison is
        // between what reached the disk and what the form holds.
        TImageMView back;
        back.GetImageMIO().LoadFromFile(out.toStdString());
        QVERIFY(!back.GetImageMIO().Aborting);
        QCOMPARE(back.GetImageCount(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(back.GetImageWidth(i), pages().GetImageWidth(i));
            QCOMPARE(back.GetImageHeight(i), pages().GetImageHeight(i));
            QVERIFY2(SamePixels(*back.SharedBitmap(i), *pages().SharedBitmap(i)), qPrintable(QString::number(i)));
            // Every page, also the blank one added in the viewer, is written as G4.
            QCOMPARE(back.GetImageMIO().GetParams(i)->TIFF_COMPRESSION, ioTIFF_G4FAX);
        }
        // No temporary file left beside it.
        int files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++files;
        QCOMPARE(files, 1);
    }

    // Reversing a document and saving it copies its pages as they are stored (here in strips of 8
    // rows, which the writer would not make) and numbers them as they now stand.
    void savedDocumentKeepsItsStoredPages() {
        // tiffcp belongs to the libtiff tools. Where it is not installed the test is skipped and
        // does not count as a failure.
        if (QStandardPaths::findExecutable("tiffcp").isEmpty()) QSKIP("tiffcp is needed");
        test::TempDir dir;
        const QString src = QString::fromStdString(dir.File("strips.tif"));
        // execute() waits for the program and returns its exit code, so after a 0 the source file
        // is complete.
        QCOMPARE(QProcess::execute("tiffcp", {"-r", "8", Fixture("twelve_pages_g4.tif"), src}), 0);
        form->ConvertedFiles << src;
        form->show();
        // No wait stands between show() and this command, so it can meet a document that is still
        // being loaded. The checks below nevertheless expect all twelve pages in reverse order.
        Trigger("Reverse1");
        const QString out = QString::fromStdString(dir.File("reversed.tif"));
        prompts.saveAnswers.push_back(out);
        Trigger("SaveMultiPagerasterimageas1");
        QVERIFY2(prompts.errors.isEmpty(), qPrintable(prompts.errors.join("\n")));
        // Returns the stored bytes of each strip of a page, still compressed, by reading at the
        // offsets and lengths given in the page's directory. No decoding takes place, so equal
        // results mean that the data was copied and not encoded again. If the chain, the page or
        // its directory cannot be read, the list is empty and number keeps its old value.
        const auto strips = [](const QString& file, int page, int* number = nullptr) {
            std::vector<std::vector<uint8_t>> all;
            TFileStream fs(file.toStdString(), TFileMode::fmOpenRead);
            TTIFFChainIndex chain;
            if (!TIFFIndexChain(fs, false, chain) || page >= static_cast<int>(chain.Directories.size())) return all;
            TTIFFEnv env;
            env.Stream = &fs;
            // The byte order was found while the chain was indexed. It is passed on before the
            // directory is loaded, so that both read the file the same way.
            env.IntelOrder = chain.IntelOrder;
            if (!TIFFLoadDirectory(chain.Directories[static_cast<size_t>(page)], env)) return all;
            for (int k = 0; k < TIFFGetDataLength(env, tagStripOffsets); ++k) {
                std::vector<uint8_t> b(TIFFReadIndexValN(env, tagStripByteCounts, k, 0));
                fs.SetPosition(TIFFReadIndexValN(env, tagStripOffsets, k, 0));
                fs.ReadExact(b.data(), static_cast<int64_t>(b.size()));
                all.push_back(std::move(b));
            }
            if (number) *number = static_cast<int>(TIFFReadIndexValN(env, tagPageNumber, 0, 999));
            return all;
        };
        for (int i = 0; i < 12; ++i) {
            int number = -1;
            const auto saved = strips(out, i, &number);
            // An empty result from strips() would fail here, so two unreadable pages cannot pass
            // as equal. More than one strip per page also shows that the 8-row division has
            // survived the save.
            QVERIFY(saved.size() > 1);
            // Page i of the reversed file is page 11 - i of the source: saved page 0 is compared
            // with source page 11. The page number, by contrast, must be the new place i.
            QVERIFY2(saved == strips(src, 11 - i), qPrintable(QString::number(i)));
            QCOMPARE(number, i);
        }
    }

    // Fax pages drawn from grey made straight from their bits: the same picture as Qt's own conversion,
    // for widths that end anywhere in a byte.
    void bitsToGrayscaleMatchesQt() {
        // The widths lie on both sides of the byte limits: 7 and 8 pixels fit in one byte, 9 need
        // two, and 61 leave three unused bits in the eighth byte.
        for (int w : {1, 7, 8, 9, 15, 16, 17, 61}) {
            TIEBitmap b(w, 5, ie1g);
            // Whole bytes are written, so the unused bits behind the last pixel are filled as well
            // and must not show in the picture. The cast keeps the low eight bits: i = 3, y = 2
            // and w = 61 add up to 374, which is stored as 118.
            for (int y = 0; y < 5; ++y)
                for (size_t i = 0; i < b.RowLen(); ++i) b.GetScanLine(y)[i] = static_cast<uint8_t>(i * 37 + y * 101 + w);
            const QImage ours = IEBitsToGrayscale(b);
            const QImage qt = IEBitmapToQImage(b).convertToFormat(QImage::Format_Grayscale8);
            QCOMPARE(ours.format(), QImage::Format_Grayscale8);
            QCOMPARE(ours.size(), qt.size());
            // qGray returns the value itself where red, green and blue are equal, so grey pixels
            // are compared exactly, with no tolerance.
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < w; ++x) QCOMPARE(qGray(ours.pixel(x, y)), qGray(qt.pixel(x, y)));
        }
    }

    // Thumbnails averaged straight from the page: a colour page of four quadrants and fine stripes gives
    // the quadrants' colours inside them and Qt's area-averaged picture (within rounding and the edges'
    // half pixels) everywhere, in every page format and for ratios that do not divide the size.
    void thumbnailsAverageLikeQt() {
        const TRGB quad[4] = {TRGB::FromRGB(200, 30, 10), TRGB::FromRGB(20, 180, 60), TRGB::FromRGB(10, 40, 220),
                              TRGB::FromRGB(250, 250, 240)};
        // Neither side is a multiple of the smaller thumbnail sizes, so a thumbnail pixel covers
        // parts of page pixels and the averaging has to weigh them.
        TIEBitmap colour(603, 401, ie24RGB);
        for (int y = 0; y < colour.Height(); ++y)
            for (int x = 0; x < colour.Width(); ++x) {
                // The lower half adds 2 and the right half adds 1 to the index: x = 450, y = 300
                // picks quad[3], and x = 150, y = 50 picks quad[0].
                TRGB c = quad[(y < 200 ? 0 : 2) + (x < 300 ? 0 : 1)];
                if (y >= 100 && y < 140 && x % 2) c = TRGB::FromRGB(0, 0, 0); // stripes that average to half
                // A row of this format has three bytes per pixel in the order blue, green, red.
                uint8_t* p = colour.GetScanLine(y) + 3 * x;
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
            }
        for (TIEPixelFormat pf : {ie24RGB, ie8g, ie8p, ie1g, ieCMYK}) {
            TIEBitmap page;
            QVERIFY(page.CopyAndConvertFormat(colour, pf));
            // The full-size picture has the page's colours too (CMYK pages were shown as raw inks).
            const TRGB c0 = page.GetPixelRGB(450, 300);
            // The expected colour is read from the converted page and not from quad. What is lost
            // in the conversion to grey, a palette, single bits or inks is therefore not counted
            // against the picture.
            QCOMPARE(QColor(IEBitmapToQImage(page).pixel(450, 300)), QColor(c0.r, c0.g, c0.b));
            for (auto [mw, mh] : {std::pair{100, 100}, std::pair{37, 53}, std::pair{603, 401}}) {
                const QImage ours = IEMakeThumbnail(page, mw, mh);
                // The page is fitted into the box with its proportions kept, and 1.0 stops it from
                // being enlarged. For the box of 100 x 100 the width decides: 100 / 603 is about
                // 0.166, and the 401 rows come to 66.5, cut to 66.
                const double scale = std::min({1.0, double(mw) / page.Width(), double(mh) / page.Height()});
                const QSize want(int(page.Width() * scale), int(page.Height() * scale));
                const QString what = QString("format %1, %2 x %3").arg(pf).arg(mw).arg(mh);
                QVERIFY2(ours.size() == want, qPrintable(what));
                // A page of single bits goes to Qt as a grey picture, so that the smooth scaling
                // can mix black and white into shades.
                const QImage qt = (pf == ie1g ? IEBitsToGrayscale(page) : IEBitmapToQImage(page))
                                      .scaled(want, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                double diff = 0;
                for (int y = 0; y < want.height(); ++y)
                    for (int x = 0; x < want.width(); ++x) {
                        const QRgb a = ours.pixel(x, y), b = qt.pixel(x, y);
                        diff += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
                    }
                // Makes a mean difference per pixel and colour channel out of the sum, on the
                // scale of 0 to 255. Pages of single bits are allowed 6 of these steps, the other
                // formats 3.
                diff /= 3.0 * want.width() * want.height();
                QVERIFY2(diff < (pf == ie1g ? 6.0 : 3.0), qPrintable(what + QString(": mean difference %1").arg(diff)));
                // The middle of each quadrant (away from the stripes) is that quadrant's colour.
                for (int q = 0; q < 4; ++q) {
                    // The points are chosen on the page and then scaled: with 0.166, (450, 300)
                    // becomes (74, 49). Rows 50 and 300 lie well away from the stripes, which run
                    // from row 100 to row 139.
                    const int x = int((q % 2 ? 450 : 150) * scale), y = int((q / 2 ? 300 : 50) * scale);
                    const TRGB c = page.GetPixelRGB(q % 2 ? 450 : 150, q / 2 ? 300 : 50);
                    const QRgb got = ours.pixel(x, y);
                    QVERIFY2(std::abs(qRed(got) - c.r) <= 1 && std::abs(qGreen(got) - c.g) <= 1 && std::abs(qBlue(got) - c.b) <= 1,
                             qPrintable(what + QString(", quadrant %1").arg(q)));
                }
            }
        }
    }

    // The page view shows the document's page itself, not a copy; changing the view's page copies it
    // first and leaves the document's page as it was. Drawn fitted, it shows the page's colour.
    void pageViewSharesThePageUntilChanged() {
        pages().Clear();
        TIEBitmap colour(900, 600, ie24RGB);
        colour.Fill(TRGB::FromRGB(30, 140, 220));
        pages().SetImage(pages().AppendImage(), colour);
        pages().SetSelectedItem(0);
        form->ImageMView1Click();
        // Holding the page here keeps its pixels available for comparison after the view has gone
        // over to a copy.
        const auto page = pages().SharedBitmap(0);
        QVERIFY(page);
        TImageVect* view = form->ImageVect1();
        // The addresses of the pixels are compared and not their colours, since a copy would have
        // equal colours too.
        QCOMPARE(view->Shown().Bits(), page->Bits());

        view->resize(300, 300);
        view->FitToWindow();
        const QImage drawn = view->viewport()->grab().toImage();
        QCOMPARE(QColor(drawn.pixel(10, 10)), QColor(30, 140, 220));

        // Asking for the bitmap through IEBitmap() is what separates the view from the document.
        // The addresses differ as soon as it returns, before Fill writes anything, whereas Shown()
        // above still gave the shared page.
        TIEBitmap& own = view->IEBitmap();
        QVERIFY(own.Bits() != page->Bits());
        own.Fill(TRGB::FromRGB(1, 2, 3));
        // The pixels were written past the view, so it is told to take them up before it is drawn
        // again.
        view->Update();
        QVERIFY(page->GetPixelRGB(5, 5) == TRGB::FromRGB(30, 140, 220));
        QVERIFY(view->Shown().GetPixelRGB(5, 5) == TRGB::FromRGB(1, 2, 3));
        QCOMPARE(QColor(view->viewport()->grab().toImage().pixel(10, 10)), QColor(1, 2, 3));
    }

    void failingSaveLeavesTheOldFileIntact() {
        test::TempDir dir;
        const std::string target = dir.File("old.tif");
        {
            QFile f(QString::fromStdString(target));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("the user's old document");
        }
        form->ConvertedFiles << Fixture("three_pages_g4.tif");
        form->show();
        form->WaitForDocument();
        // The save is stopped after its first page.
        pages().GetImageMIO().OnProgress = [this](void*, int) { pages().GetImageMIO().Aborting = true; };
        prompts.saveAnswers.push_back(QString::fromStdString(target));
        Trigger("SaveMultiPagerasterimageas1");
        // A save that was stopped counts as a failed one: a single message, the old bytes
        // unchanged and still one file in the folder, so the pages already written have left
        // nothing behind.
        QCOMPARE(prompts.errors.size(), 1);
        QFile f(QString::fromStdString(target));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("the user's old document"));
        int files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++files;
        QCOMPARE(files, 1);

        // A folder that does not exist: an error message, nothing written.
        pages().GetImageMIO().OnProgress = nullptr;
        // The progress hook is off by now, so the second message comes from the folder that is not
        // there. The viewer must not create that folder either.
        prompts.saveAnswers.push_back(QString::fromStdString(dir.File("missing/new.tif")));
        Trigger("SaveMultiPagerasterimageas1");
        QCOMPARE(prompts.errors.size(), 2);
        QVERIFY(!std::filesystem::exists(dir.File("missing")));
    }

    void saveWritesEveryDocumentFormat() {
        test::TempDir dir;
        form->show();
        MakeDocument({10, 20}, 0);
        for (const char* name : {"doc.pdf", "doc.dcx", "doc.gif"}) {
            prompts.saveAnswers.push_back(QString::fromStdString(dir.File(name)));
            // The three names differ in their extension alone, which therefore decides the format
            // that is written.
            Trigger("SaveMultiPagerasterimageas1");
            QVERIFY2(std::filesystem::exists(dir.File(name)), name);
        }
        QVERIFY2(prompts.errors.isEmpty(), qPrintable(prompts.errors.join("\n")));
        // Cancelling saves nothing.
        const auto before = std::distance(std::filesystem::directory_iterator(dir.Path()), {});
        // The loop has used up the queued names, so this save is cancelled and the number of
        // entries in the folder has to stay the same.
        Trigger("SaveMultiPagerasterimageas1");
        QCOMPARE(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), before);
        QVERIFY(prompts.errors.isEmpty());
    }

    void saveAsAnimatedGif() {
        test::TempDir dir;
        form->show();
        MakeDocument({10, 20}, 0);
        prompts.saveAnswers.push_back(QString::fromStdString(dir.File("doc.gif")));
        Trigger("SaveMultiPagerasterimageas1");
        QVERIFY2(prompts.errors.isEmpty(), qPrintable(prompts.errors.join("\n")));
        TImageMView back;
        back.GetImageMIO().LoadFromFile(dir.File("doc.gif"));
        // Both pages come back from the file, so the GIF holds an image for each page and not just
        // the first one.
        QCOMPARE(back.GetImageCount(), 2);
    }

    void saveAsVideoAsksForTheCompression() {
        test::TempDir dir;
        form->show();
        MakeDocument({10, 20}, 0);
        const std::string target = dir.File("doc.avi");
        // Cancelled: nothing written, nothing reported.
        prompts.saveAnswers.push_back(QString::fromStdString(target));
        // A file name was queued but no codec, so the question about the compression is the one
        // that is cancelled, and it has to stop the save before the file is created.
        Trigger("SaveMultiPagerasterimageas1");
        QCOMPARE(prompts.codecAsked, 1);
        QVERIFY(!std::filesystem::exists(target));
        QVERIFY2(prompts.errors.isEmpty(), qPrintable(prompts.errors.join("\n")));
        // Motion JPEG chosen: every page a frame of page 0's size.
        prompts.saveAnswers.push_back(QString::fromStdString(target));
        prompts.codecAnswers.push_back("MJPG");
        Trigger("SaveMultiPagerasterimageas1");
        QCOMPARE(prompts.codecAsked, 2);
        QVERIFY2(prompts.errors.isEmpty(), qPrintable(prompts.errors.join("\n")));
        // The file is first examined with the AVI reader directly, for its compression, frame
        // count and width, and afterwards through the viewer's own Open1.
        TFileStream fs(target, TFileMode::fmOpenRead);
        TIEAVIReader reader;
        QVERIFY(reader.Open(fs));
        QCOMPARE(reader.Info().compression, IEFourCC("MJPG"));
        QCOMPARE(reader.FrameCount(), 2);
        QCOMPARE(reader.Info().width, 10);
        // Opened again: a page per frame, all of page 0's size.
        prompts.openAnswers.push_back({QString::fromStdString(target)});
        Trigger("Open1");
        // The second page was 20 wide and comes back as 10, because all the frames of the video
        // have the size of page 0.
        QCOMPARE(Widths(), (std::vector<int>{10, 10}));
        // A video stream has one frame rate, so the pages made from its frames share one delay.
        QCOMPARE(pages().GetImageDelayTime(1), pages().GetImageDelayTime(0));
    }

    void saveCurrentPageSavesThePageViewsPage() {
        test::TempDir dir;
        form->show();
        MakeDocument({10, 20, 30}, 1);
        Trigger("Delete1"); // the page view still holds the deleted page (20 wide)
        const QString out = QString::fromStdString(dir.File("page.tif"));
        prompts.saveAnswers.push_back(out);
        Trigger("Savecurrentpage1");
        QCOMPARE(prompts.saveAsked.back().Filter, TForm3::kImageFilter);
        QVERIFY2(prompts.errors.isEmpty(), qPrintable(prompts.errors.join("\n")));
        TImageMView back;
        back.GetImageMIO().LoadFromFile(out.toStdString());
        QCOMPARE(back.GetImageCount(), 1);
        // After the delete the selected page is the one 30 wide. A result of 20 shows that the
        // file was made from the page view and not from the selection.
        QCOMPARE(back.GetImageWidth(0), 20);
    }

    // Every load that fails names the file and the reason and adds nothing to the document.
    void loadFailuresAreShownAndAddNothing_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("kind");
        // Five commands with four kinds of bad file give twenty rows. newRow copies its name, so
        // the temporary string may go at the end of the statement.
        for (const char* action : {"Open1", "Appendfromfile1", "Appendfromfiles1", "Insertfromfile1", "Insertfromfiles1"})
            for (const char* kind : {"missing", "damaged gif", "text", "truncated tiff"})
                QTest::newRow((std::string(action) + " " + kind).c_str()) << action << kind;
    }
    void loadFailuresAreShownAndAddNothing() {
        QFETCH(QString, action);
        QFETCH(QString, kind);
        test::TempDir dir;
        QString file;
        if (kind == "missing") file = QString::fromStdString(dir.File("gone.png"));
        // The length is passed because the data ends in a zero byte, at which a plain string would
        // stop. The file breaks off after the width field of the GIF header.
        if (kind == "damaged gif") file = WriteFile(dir, "anim.gif", QByteArray("GIF89a\x10\x00", 8));
        if (kind == "text") file = WriteFile(dir, "notes.txt", "just some words\n");
        if (kind == "truncated tiff") {
            QFile whole(Fixture("three_pages_g4.tif"));
            QVERIFY(whole.open(QIODevice::ReadOnly));
            // The first 40 bytes keep the TIFF signature, so the file still looks like a TIFF but
            // does not have its pages.
            file = WriteFile(dir, "cut.tif", whole.read(40));
        }
        form->show();
        MakeDocument({10, 20, 30, 40}, 1);
        prompts.openAnswers.push_back({file});
        Trigger(action.toLatin1().constData());
        QCOMPARE(Widths(), (std::vector<int>{10, 20, 30, 40}));
        QCOMPARE(prompts.errors.size(), 1);
        QVERIFY2(prompts.errors[0].contains(file), qPrintable(prompts.errors[0]));
        // A reason follows the name.
        QVERIFY2(prompts.errors[0].size() > file.size() + 12, qPrintable(prompts.errors[0]));
        // The failed command also leaves the page view as it was, with the selected page 20 wide.
        QCOMPARE(ShownWidth(), 20);
    }

    void unreadableFilesAmongOthersAreNamedTogether() {
        test::TempDir dir;
        const QString bad1 = WriteFile(dir, "a.png", "not a png");
        const QString bad2 = QString::fromStdString(dir.File("gone.tif"));
        form->show();
        MakeDocument({10, 20}, 0);
        // Good and bad files alternate, so a failure may neither end the run before the files
        // behind it nor undo the ones before it. Both bad files have to appear in one message, and
        // the good ones not in it.
        prompts.openAnswers.push_back({Fixture("page_w24.tif"), bad1, Fixture("page_w32.tif"), bad2});
        Trigger("Appendfromfiles1");
        QCOMPARE(Widths(), (std::vector<int>{10, 20, 24, 32}));
        QCOMPARE(prompts.errors.size(), 1);
        QVERIFY(prompts.errors[0].contains(bad1));
        QVERIFY(prompts.errors[0].contains(bad2));
        QVERIFY(!prompts.errors[0].contains("page_w24"));
        QCOMPARE(ShownWidth(), 32);
    }

    // A page in a compression no reader here decodes is named with the compression, in a converted
    // document (loaded in the background) and in one the user opens; the pages before it stay.
    void unsupportedCompressionIsNamed() {
        test::TempDir dir;
        // With badPage 0 nothing can be loaded, with badPage 1 one page comes before the bad one.
        // Each is tried as an opened and as a converted file, which makes four rounds.
        for (int badPage : {0, 1}) {
            for (bool opened : {false, true}) {
                const QString file = QString::fromStdString(dir.File("doc" + std::to_string(badPage) + (opened ? "o" : "c") + ".tif"));
                QVERIFY(QFile::copy(Fixture("three_pages_g4.tif"), file));
                // Tag 259 is the compression tag of TIFF. It is changed in the directory of
                // badPage alone, and the data of all pages stays as it was, so the other pages
                // could still be decoded.
                QVERIFY(test::SetTiffShortTag(file.toStdString(), badPage, 259, 65535));
                // init() runs once for the whole test and not for each round, so every round makes
                // its own prompts and form. Messages of the round before would otherwise be
                // counted again.
                prompts = FakePrompts();
                form = std::make_unique<TForm3>();
                form->SetPrompts(&prompts);
                if (opened) {
                    form->show();
                    prompts.openAnswers.push_back({file});
                    Trigger("Open1");
                } else {
                    form->ConvertedFiles << file;
                    form->show();
                    form->WaitForDocument();
                }
                // The number of pages equals the number of the bad page, 0 or 1: loading ends
                // there, and the intact pages after it are not added.
                QCOMPARE(pages().GetImageCount(), badPage);
                QCOMPARE(prompts.errors.size(), 1);
                QVERIFY2(prompts.errors[0].contains(file), qPrintable(prompts.errors[0]));
                QVERIFY2(prompts.errors[0].contains("compression 65535 is not supported"), qPrintable(prompts.errors[0]));
            }
        }
    }

    void unreadableConvertedDocumentIsReported() {
        test::TempDir dir;
        const QString bad = WriteFile(dir, "broken.tif", "II*\0garbage");
        form->ConvertedFiles << bad << Fixture("two_pages_lzw.tif");
        form->show();
        form->WaitForDocument();
        QCOMPARE(pages().GetImageCount(), 0);
        QCOMPARE(prompts.errors.size(), 1);
        QVERIFY2(prompts.errors[0].contains(bad), qPrintable(prompts.errors[0]));
        // The document that could not be read keeps its place in the list and can be stepped over.
        // The number of messages stays 1 while the next one loads.
        Trigger("Next1");
        form->WaitForDocument();
        QCOMPARE(Widths(), (std::vector<int>{70, 80}));
        QCOMPARE(prompts.errors.size(), 1);
    }

    // A page saved alone keeps its own bits, compression and resolution.
    void savedPageKeepsItsParameters() {
        test::TempDir dir;
        form->ConvertedFiles << Fixture("three_pages_g4.tif");
        form->show();
        form->WaitForDocument();
        Click("SpeedButton9");
        const QString out = QString::fromStdString(dir.File("page.tif"));
        prompts.saveAnswers.push_back(out);
        Trigger("Savecurrentpage1");
        QVERIFY2(prompts.errors.isEmpty(), qPrintable(prompts.errors.join("\n")));
        TIEBitmap back;
        // io works on the bitmap it is given, so the load fills back with the pixels and Params()
        // with the values found in the file.
        TImageIO io(&back);
        io.LoadFromFile(out.toStdString());
        QVERIFY(!io.Aborting);
        QCOMPARE(back.Width(), 50);
        QCOMPARE(io.Params().TIFF_COMPRESSION, ioTIFF_G4FAX);
        QCOMPARE(io.Params().BITSPERSAMPLE, 1);
        QCOMPARE(io.Params().SAMPLESPERPIXEL, 1);
        QCOMPARE(io.Params().DPIX, 300);
        // This page has 50 x 20 pixels, which as uncompressed 24-bit colour would need 3000 bytes.
        // A file below 1000 bytes rules out that the page was blown up to colour on its way.
        QVERIFY2(QFileInfo(out).size() < 1000, qPrintable(QString::number(QFileInfo(out).size())));
        QVERIFY(SamePixels(back, *pages().SharedBitmap(1)));
    }

    // After edits the saved tags describe the saved document: page n of total, and a resolution for
    // every page (the neighbours' for pages added in the viewer).
    void savedDocumentDescribesItsOwnPages() {
        test::TempDir dir;
        form->show();
        MakeDocument({10, 20, 30}, 0);
        for (int i = 0; i < 3; ++i) {
            // The two resolutions differ, so a mix-up of the horizontal and the vertical one
            // cannot go unnoticed.
            pages().GetImageMIO().GetParams(i)->SetDpiX(200);
            pages().GetImageMIO().GetParams(i)->SetDpiY(100);
            // Gives the pages the numbers 0, 1, 2 of 3, as if they came from a file. After
            // Reverse1 they carry 2, 1, 0, so the right numbers in the saved file show that the
            // pages were numbered anew.
            pages().GetImageMIO().GetParams(i)->TIFF_PAGENUMBER = i;
            pages().GetImageMIO().GetParams(i)->TIFF_PAGECOUNT = 3;
        }
        Trigger("Reverse1");
        Trigger("Insertblankpage1"); // at 0
        Trigger("Appendblankpage1");
        const QString out = QString::fromStdString(dir.File("doc.tif"));
        prompts.saveAnswers.push_back(out);
        Trigger("SaveMultiPagerasterimageas1");
        QVERIFY2(prompts.errors.isEmpty(), qPrintable(prompts.errors.join("\n")));
        TImageMView back;
        back.GetImageMIO().LoadFromFile(out.toStdString());
        // Three pages, one inserted at the front and one appended make five. The blank ones are
        // pages 0 and 4, and the loop expects the resolution 200 x 100 for them as well.
        QCOMPARE(back.GetImageCount(), 5);
        for (int i = 0; i < 5; ++i) {
            const TIOParamsVals& p = *back.GetImageMIO().GetParams(i);
            QCOMPARE(p.TIFF_PAGENUMBER, i);
            QCOMPARE(p.TIFF_PAGECOUNT, 5);
            QCOMPARE(p.DPIX, 200);
            QCOMPARE(p.DPIY, 100);
        }
        // libtiff reads the same page numbers.
        if (QFile::exists("/usr/bin/tiffinfo")) {
            QProcess info;
            info.start("tiffinfo", {out});
            QVERIFY(info.waitForFinished(10000));
            const QString text = QString::fromUtf8(info.readAllStandardOutput());
            // The tool counts pages from 0 and adds the total, so the lines looked for run from
            // "Page Number: 0-5" to "Page Number: 4-5".
            for (int i = 0; i < 5; ++i) QVERIFY2(text.contains(QString("Page Number: %1-5").arg(i)), qPrintable(text));
            QVERIFY2(text.contains("Resolution: 200, 100"), qPrintable(text));
        }
    }

    void emptyPageIsNeverWritten() {
        test::TempDir dir;
        form->show();
        Trigger("Appendblankpage1"); // into an empty viewer: 0 x 0
        const QString doc = QString::fromStdString(dir.File("doc.tif"));
        prompts.saveAnswers.push_back(doc);
        Trigger("SaveMultiPagerasterimageas1");
        QCOMPARE(prompts.errors.size(), 1);
        QVERIFY2(prompts.errors[0].contains(doc) && prompts.errors[0].contains("empty"), qPrintable(prompts.errors[0]));
        QVERIFY(!QFile::exists(doc));
        const QString page = QString::fromStdString(dir.File("page.tif"));
        prompts.saveAnswers.push_back(page);
        // Saving a single page is a command of its own, so it has to refuse the empty page as
        // well. The second message brings the count to 2.
        Trigger("Savecurrentpage1");
        QCOMPARE(prompts.errors.size(), 2);
        QVERIFY(!QFile::exists(page));
        int files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++files;
        // Counts every entry of the folder, so a temporary file left over from either attempt
        // would be noticed too.
        QCOMPARE(files, 0);
    }

    void saveFailuresSayWhy_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("name");
        // Each row has one cause of failure, either an extension that stands for no format or a
        // folder that is not there, and both causes are tried for a page and for a document.
        QTest::newRow("page, unknown extension") << "Savecurrentpage1" << "page.xyz";
        QTest::newRow("page, missing folder") << "Savecurrentpage1" << "missing/page.png";
        QTest::newRow("document, unknown extension") << "SaveMultiPagerasterimageas1" << "doc.xyz";
        QTest::newRow("document, missing folder") << "SaveMultiPagerasterimageas1" << "missing/doc.tif";
    }
    void saveFailuresSayWhy() {
        QFETCH(QString, action);
        QFETCH(QString, name);
        test::TempDir dir;
        form->show();
        MakeDocument({10, 20}, 0);
        const QString target = QString::fromStdString(dir.File(name.toStdString()));
        prompts.saveAnswers.push_back(target);
        Trigger(action.toLatin1().constData());
        QCOMPARE(prompts.errors.size(), 1);
        const QString& e = prompts.errors[0];
        // The name has to be found first, because the search for ": " below begins right behind
        // it. A colon within the path itself then does not pass for a reason.
        QVERIFY2(e.contains(target), qPrintable(e));
        // Something after the name says why.
        QVERIFY2(e.indexOf(": ", e.indexOf(target) + target.size()) > 0, qPrintable(e));
        QVERIFY(!QFile::exists(target));
    }

    // Edits are not thrown away without a question: Cancel keeps them, No lets them go, Yes saves first.
    void changedDocumentAsksBeforeLeaving_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("leaves");
        // Five ways to leave with three answers each give fifteen rows. "close" is not an action
        // of the window; the test turns it into a call of close().
        for (const char* action : {"Next1", "Previous1", "Open1", "Exit1", "close"}) {
            const std::string a = action;
            QTest::newRow((a + " cancel").c_str()) << action << int(TSaveChangesAnswer::Cancel) << false;
            QTest::newRow((a + " discard").c_str()) << action << int(TSaveChangesAnswer::Discard) << true;
            QTest::newRow((a + " save").c_str()) << action << int(TSaveChangesAnswer::Save) << true;
        }
    }
    void changedDocumentAsksBeforeLeaving() {
        QFETCH(QString, action);
        QFETCH(int, answer);
        QFETCH(bool, leaves);
        test::TempDir dir;
        int exits = 0;
        // The handler counts the calls, so the test can tell an exit that was carried out (1) from
        // one that was cancelled (0).
        form->SetExitHandler([&] { ++exits; });
        form->ConvertedFiles << Fixture("three_pages_g4.tif") << Fixture("two_pages_lzw.tif");
        form->show();
        form->WaitForDocument();
        // Nothing changed yet: no question.
        Trigger("Next1");
        form->WaitForDocument();
        // This step also prepares the rest: the form is now at the second document, whose name the
        // title and the question have to give, and Previous1 has a document to go back to.
        QVERIFY(prompts.saveChangesAsked.isEmpty());
        // Takes the page 70 wide out of the document, which leaves the single width 80 that is
        // looked for below in the form and in the saved file.
        Trigger("Delete1");
        QVERIFY(form->DocumentModified());
        QVERIFY(form->windowTitle().contains("two_pages_lzw.tif"));
        prompts.saveChangesAnswers.push_back(TSaveChangesAnswer(answer));
        const QString saved = QString::fromStdString(dir.File("kept.tif"));
        // Save leads on to the file dialog, so a name is queued for that answer. With the queue
        // empty the dialog would count as cancelled.
        if (TSaveChangesAnswer(answer) == TSaveChangesAnswer::Save) prompts.saveAnswers.push_back(saved);
        prompts.openAnswers.push_back({Fixture("page_w24.tif")});
        if (action == "close")
            form->close();
        else
            Trigger(action.toLatin1().constData());
        form->WaitForDocument();
        // One question for each departure: neither the wait nor the closing of the window may
        // bring up a second one.
        QCOMPARE(prompts.saveChangesAsked.size(), 1);
        QVERIFY2(prompts.saveChangesAsked[0].contains("two_pages_lzw.tif"), qPrintable(prompts.saveChangesAsked[0]));
        if (!leaves) {
            QCOMPARE(Widths(), std::vector<int>{80});
            QVERIFY(form->DocumentModified());
            QCOMPARE(exits, 0);
            QVERIFY(form->isVisible());
            return;
        }
        // For Next1 this is the check that applies to every answer that leaves: the second
        // document is the last, so there is no further one whose widths could be compared.
        QVERIFY(!form->DocumentModified());
        if (action == "Exit1") QCOMPARE(exits, 1);
        if (action == "close") QVERIFY(!form->isVisible());
        if (action == "Open1") QCOMPARE(Widths(), std::vector<int>{24});
        if (action == "Previous1") QCOMPARE(Widths(), (std::vector<int>{40, 50, 60}));
        if (TSaveChangesAnswer(answer) == TSaveChangesAnswer::Save) {
            TImageMView back;
            back.GetImageMIO().LoadFromFile(saved.toStdString());
            QCOMPARE(back.GetImageCount(), 1);
            QCOMPARE(back.GetImageWidth(0), 80);
        }
    }

    // Closing the viewer lets its pages go; showing it again loads the document anew.
    void closingFreesThePages() {
        form->ConvertedFiles << Fixture("twelve_pages_g4.tif");
        form->show();
        form->WaitForDocument();
        // Lets the window handle its pending events, such as painting, before the thumbnails are
        // waited for. The caches then have had their chance to fill, and finding them empty after
        // close() means something.
        QApplication::processEvents();
        form->ImageMView1()->Model().WaitForThumbnails();
        QVERIFY(pages().GetImageCount() > 0);
        QVERIFY(form->close());
        QCOMPARE(pages().GetImageCount(), 0);
        QCOMPARE(pages().GetImageMIO().GetParamsCount(), 0);
        QVERIFY(form->ImageVect1()->IEBitmap().IsEmpty());
        QCOMPARE(form->ImageMView1()->Model().CachedThumbnails(), 0);
        form->show();
        form->WaitForDocument();
        QCOMPARE(pages().GetImageCount(), 12);
    }

    void titleAndStatusNameTheDocumentAndPage() {
        form->ConvertedFiles << Fixture("three_pages_g4.tif") << Fixture("two_pages_lzw.tif");
        form->show();
        form->WaitForDocument();
        // "[*]" is Qt's placeholder for the mark of a changed document. windowTitle() returns it
        // as it stands, whether the mark is shown or not, so the mark is checked with
        // isWindowModified() instead.
        QCOMPARE(form->windowTitle(), QString("three_pages_g4.tif[*] - View / Edit multipage file"));
        auto status = [this](const char* name) { return form->findChild<QLabel*>(name)->text(); };
        QCOMPARE(status("PageStatus"), QString("page 1 of 3"));
        QCOMPARE(status("DocumentStatus"), QString("document 1 of 2"));
        Click("SpeedButton10");
        QCOMPARE(status("PageStatus"), QString("page 3 of 3"));
        Trigger("Delete1");
        QVERIFY(form->isWindowModified());
        // The last of three pages was deleted, so the selection fell back to the new last one,
        // page 2 of 2.
        QCOMPARE(status("PageStatus"), QString("page 2 of 2"));
        // The delete changed the document, so Next1 asks first. Without this answer FakePrompts
        // would say Cancel and the form would stay at the first document.
        prompts.saveChangesAnswers.push_back(TSaveChangesAnswer::Discard);
        Trigger("Next1");
        form->WaitForDocument();
        QCOMPARE(form->windowTitle(), QString("two_pages_lzw.tif[*] - View / Edit multipage file"));
        QVERIFY(!form->isWindowModified());
        QCOMPARE(status("PageStatus"), QString("page 1 of 2"));
        QCOMPARE(status("DocumentStatus"), QString("document 2 of 2"));
        // An opened file is named; it is not one of the converted documents.
        prompts.openAnswers.push_back({Fixture("three_pages_g4.tif")});
        Trigger("Open1");
        QCOMPARE(form->windowTitle(), QString("three_pages_g4.tif[*] - View / Edit multipage file"));
        QCOMPARE(status("DocumentStatus"), QString());
        // Open1 selects no page, so the status gives the number of pages and no current one.
        QCOMPARE(status("PageStatus"), QString("3 pages"));
    }

    void keyboardStepsPagesAndZooms() {
        form->ConvertedFiles << Fixture("twelve_pages_g4.tif");
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // Shortcuts act in the active window, so the form is shown and activated before any key is
        // sent.
        form->activateWindow();
        form->WaitForDocument();
        struct Step {
            QKeyCombination key;
            int selected;
        };
        // The steps build on one another, starting from page 0, so their order matters. The second
        // Key_Up on page 0 and the PageDown on page 11 check that the keys stop at both ends
        // instead of going round.
        const std::vector<Step> steps = {{Qt::Key_PageDown, 1}, {Qt::Key_Right, 2}, {Qt::Key_Down, 3},
                                         {Qt::Key_PageUp, 2},   {Qt::Key_Left, 1},  {Qt::Key_Up, 0},
                                         {Qt::Key_Up, 0},       {Qt::Key_End, 11},  {Qt::Key_PageDown, 11},
                                         {Qt::Key_Home, 0}};
        for (const Step& st : steps) {
            QTest::keyClick(form.get(), st.key.key(), st.key.keyboardModifiers());
            QCOMPARE(pages().SelectedImage(), st.selected);
        }
        QCOMPARE(ShownWidth(), pages().GetImageWidth(0));
        QVERIFY(form->ImageVect1()->IsFitToWindow());
        QTest::keyClick(form.get(), Qt::Key_Plus, Qt::ControlModifier);
        QVERIFY(!form->ImageVect1()->IsFitToWindow());
        // Just the direction of the zoom is compared, so the size of a zoom step may change
        // without breaking the test. Ctrl+0 has to return to the fitted view.
        const double zoomed = form->ImageVect1()->Zoom();
        QTest::keyClick(form.get(), Qt::Key_Minus, Qt::ControlModifier);
        QVERIFY(form->ImageVect1()->Zoom() < zoomed);
        QTest::keyClick(form.get(), Qt::Key_0, Qt::ControlModifier);
        QVERIFY(form->ImageVect1()->IsFitToWindow());
        // Compared with Qt's standard keys and not with fixed letters, so the bindings of the
        // platform in use are the expected ones.
        QCOMPARE(form->findChild<QAction*>("Open1")->shortcut(), QKeySequence(QKeySequence::Open));
        QCOMPARE(form->findChild<QAction*>("SaveMultiPagerasterimageas1")->shortcut(), QKeySequence(QKeySequence::Save));
    }

    // Dialogs open in the folder of the document shown, then in the last one used.
    void dialogsStartInTheDocumentsFolder() {
        test::TempDir dir;
        form->ConvertedFiles << Fixture("three_pages_g4.tif");
        form->show();
        form->WaitForDocument();
        const QString fixtures = QFileInfo(Fixture("three_pages_g4.tif")).absolutePath();
        // Nothing is queued, so the dialog is cancelled, but its starting folder has been recorded
        // by then.
        Trigger("Appendfromfile1");
        QCOMPARE(prompts.openAsked.back().Directory, fixtures);
        // The page is saved into another folder than the document's. That makes it the last folder
        // used, and the Open1 below has to start there even though the document shown still comes
        // from the fixtures.
        prompts.saveAnswers.push_back(QString::fromStdString(dir.File("p.tif")));
        Trigger("Savecurrentpage1");
        QCOMPARE(prompts.saveAsked.back().Directory, fixtures);
        Trigger("Open1");
        QCOMPARE(prompts.openAsked.back().Directory, QString::fromStdString(dir.Path().string()));
    }

    void escapeClosesTheHelpWindow() {
        form->show();
        // The real prompts are needed here, since the fake ones record the help file without
        // opening a window.
        TQtViewerPrompts real;
        real.ShowHelp(form.get(), TForm3::HelpFileName());
        auto* help = form->findChild<QWidget*>("HelpBrowser");
        QVERIFY(help);
        QVERIFY(QTest::qWaitForWindowExposed(help));
        help->activateWindow();
        QVERIFY(help->isVisible());
        QTest::keyClick(help, Qt::Key_Escape);
        // The window may be deleted a little later by the event loop, so the check is repeated
        // until the browser is gone or the time runs out.
        QTRY_VERIFY(!form->findChild<QWidget*>("HelpBrowser"));
    }

    void helpAndAbout() {
        int about = 0;
        form->SetAboutHandler([&] { ++about; });
        Trigger("Contents1");
        QCOMPARE(prompts.helpShown.size(), 1);
        QVERIFY(prompts.helpShown[0].endsWith("html/Description.htm"));
        // Looks for the file on disk, so the test also fails when the help pages are not where the
        // viewer expects them.
        QVERIFY2(QFile::exists(prompts.helpShown[0]), qPrintable(prompts.helpShown[0]));
        Trigger("About1");
        QCOMPARE(about, 1);
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(ViewerWindowTest)
#include "test_viewer_window.moc"
