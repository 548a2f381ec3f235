// The main window without conversions: controls, job list, options, remembered folders, skins,
// about box and the application object's handling of errors.
#include "scripted_prompt.h"

#include "app/aboutbox.h"
#include "app/application.h"
#include "app/form1.h"
#include "app/joblistmodel.h"
#include "app/skins.h"
#include "support/documents.h"
#include "support/tempdir.h"
#include "viewer/form3.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QInputDialog>
#include <QHash>
#include <cmath>
#include <QMimeData>
#include <QDropEvent>
#include <QFileInfo>
#include <QUrl>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <functional>
#include <stdexcept>

using namespace vellumor;
using vellumor::test::TPromptScope;

namespace {

// Goes through the model's data() with its default display role, so a test compares the text that
// the list shows for that cell.
QString Cell(TForm1& form, int row, int column) {
    return form.JobModel().data(form.JobModel().index(row, column)).toString();
}

// Reads one column from the top row down. Comparing the result with a list checks the texts, their
// order and the number of rows in one step.
QStringList Column(TForm1& form, int column) {
    QStringList values;
    for (int r = 0; r < form.JobModel().rowCount(); ++r) values << Cell(form, r, column);
    return values;
}

// Adds files the way a user does, by a click on the button. The answer has to be queued before the
// click, because the form asks the prompt for files while the click is being handled. An empty
// list plays the part of a cancelled dialog.
void AddFiles(TForm1& form, TPromptScope& prompt, const QStringList& files) {
    prompt->openAnswers.push_back(files);
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
}

// Relative luminance and contrast ratio of two colours (1 = none, 21 = black on white).
double Luminance(const QColor& c) {
    // Turns an 8-bit sRGB channel into linear light: a straight line near black, a power curve
    // above it. For example 128 gives x = 0.502 and a result of about 0.216, so middle grey
    // carries far less than half the light of white.
    const auto channel = [](int v) {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    // The three weights add up to 1, so black gives 0 and white gives 1. Green counts most because
    // the eye is most sensitive to it.
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}
// The order of the two colours doesn't matter, since the lighter one goes on top of the fraction.
// The 0.05 keeps the divisor above zero for black: black on white gives (1 + 0.05) / (0 + 0.05) =
// 21.
double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// How strongly the drawing of a region stands out: the most frequent colour is its background, the
// answer is the largest contrast of any pixel against it.
double StrongestContrast(const QImage& image) {
    // Counts the pixels of each colour. The alpha byte is forced to 255, so pixels that differ in
    // nothing but alpha fall under one key.
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb background = 0;
    // Starting below zero lets the first entry win against it. On a tie the hash order decides
    // which colour becomes the background; in a picture of two colours this changes nothing,
    // because contrast is the same both ways round.
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), background = it.key();
    // 1 is the contrast of a colour with itself, so a region of one plain colour, or an empty
    // image, yields 1.
    double best = 1;
    // Works through the distinct colours instead of the pixels. A single odd pixel is enough to
    // raise the answer, so this measures the strongest mark in the region and not its average
    // look.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) best = std::max(best, Contrast(QColor(it.key()), QColor(background)));
    return best;
}
// Cuts the picture of one control out of a picture of its whole window, so the control is seen on
// the background it really stands on. The part must be a descendant of the window, as mapTo()
// demands.
QImage Region(QWidget& window, QWidget* part) {
    const QImage all = window.grab().toImage();
    const qreal dpr = all.devicePixelRatio();
    // Widget positions are in logical units while QImage::copy() counts real pixels, hence the
    // scaling. At a ratio of 2, a control at (10, 20) sized 30 x 40 is copied from (20, 40) with a
    // size of 60 x 80.
    const QRect r(part->mapTo(&window, QPoint(0, 0)) * dpr, part->size() * dpr);
    return all.copy(r);
}

// Opens the store under the organisation and application names that the tests expect the program
// to use. QSettings can't be copied; returning the temporary directly works because C++17 builds
// it in place at the caller. Objects with the same names in one process see each other's changes
// at once, so a test can read back what a form has just written.
QSettings AppSettings() { return QSettings(QStringLiteral("Quorvia Software"), QStringLiteral("Vellumor")); }

// An object whose events raise an error, as a failing command does.
class TThrower : public QObject {
public:
    // User events throw, and other types go to the base class, so the object still takes part in
    // normal event delivery.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw std::runtime_error("Parser error");
        return QObject::event(e);
    }
};

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot whose name ends in
// _data fills the table for the slot of the same name, which then runs once per row and reads its
// row with QFETCH. The tests build their own form, so they share nothing but the settings store,
// emptied by init(), and the style sheet of the application.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    // Runs once, ahead of the first init(). The order matters because init() empties the settings
    // store and must not do so before the settings have been isolated.
    void initTestCase() { vellumor::test::IsolateSettings(); }
    // Runs before every test function and again before every data row, so a folder remembered by
    // one test can't become the starting folder of the next.
    void init() { AppSettings().clear(); }

    void windowFrame();
    void controls_data();
    void controls();
    void listColumns();
    void optionLists();
    void colorModeSelectsDevice_data();
    void colorModeSelectsDevice();
    void resolutionList();

    void addFilesDialog();
    void addFilesNames_data();
    void addFilesNames();
    void outputNamesAreNeverRecomputed();
    void addFilesCancelled();
    void removeSortClear();
    void deleteKeyRemovesSelectedJobs();
    void droppedAndGivenFilesAreAdded_data();
    void droppedAndGivenFilesAreAdded();
    void viewOptionOpensTheViewer();
    void windowStretches();
    void tabOrderFollowsTheLayout();

    void firstStartUsesHomeFolder();
    void targetPathSurvivesRestart();
    void typedTargetIsNotRemembered();
    void inputFolderSurvivesRestart();
    void optionsStartAfreshEachTime();

    void skinsAreDistinct();
    void skinSwitchRestylesEveryWindow();
    void skinChooserCancelled();
    void everySkinKeepsIconsAndLinksLegible_data();
    void everySkinKeepsIconsAndLinksLegible();
    void skinButtonOpensTheChooser();
    void realSkinChooser();
    void systemMenu();

    void aboutBox();
    void aboutButtonShowsAboutBox();
    void exitClosesWindow();
    void realOverwriteBox_data();
    void realOverwriteBox();
    void realErrorBox();
    void errorReachingEventLoopIsShown();
};

void TestMainWindow::windowFrame() {
    // Declared ahead of the form here and in the other tests, so it is in place while the form is
    // built and, as locals are destroyed in reverse order, is still there when the form goes away.
    TPromptScope prompt;
    TForm1 form;
    QCOMPARE(form.windowTitle(), QStringLiteral("Vellumor"));
    QCOMPARE(form.size(), QSize(555, 324));
    QCOMPARE(form.minimumSize(), QSize(555, 324)); // the starting size is the smallest
    QVERIFY(!form.windowIcon().isNull());
    // A failed QVERIFY leaves the test function at once, which protects the next line from using a
    // null pointer.
    QVERIFY(form.bsTrayIcon1);
    QVERIFY(!form.bsTrayIcon1->isVisible()); // not in the tray at start
}

// One row per control, with the positions that hold at the starting size of 555 x 324. The row
// name and the object name are the same, so a failure names the control. The blank at the start of
// the button captions is part of the expected text.
void TestMainWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("BitBtn1") << "BitBtn1" << " Add Files" << QRect(8, 8, 89, 25);
    QTest::newRow("BitBtn4") << "BitBtn4" << " Remove" << QRect(120, 8, 89, 25);
    QTest::newRow("BitBtn10") << "BitBtn10" << " Sort List" << QRect(232, 8, 89, 25);
    QTest::newRow("BitBtn5") << "BitBtn5" << " Clear List" << QRect(344, 8, 89, 25);
    QTest::newRow("BitBtn7") << "BitBtn7" << " About" << QRect(456, 8, 89, 25);
    // The caption is left empty for the list, the path field, the combo boxes and the gauge. They
    // are neither push buttons nor labels, so controls() doesn't compare it.
    QTest::newRow("ListView_Files") << "ListView_Files" << "" << QRect(8, 44, 537, 153);
    QTest::newRow("BitBtn8") << "BitBtn8" << " Target Path" << QRect(8, 208, 89, 25);
    QTest::newRow("ComboBox_Dir_Target") << "ComboBox_Dir_Target" << "" << QRect(120, 210, 425, 18);
    QTest::newRow("bsSkinStdLabel2") << "bsSkinStdLabel2" << "Target color mode:" << QRect(8, 250, 110, 16);
    QTest::newRow("ComboBox1") << "ComboBox1" << "" << QRect(120, 248, 120, 20);
    QTest::newRow("bsSkinStdLabel1") << "bsSkinStdLabel1" << "Target resolution (dpi):" << QRect(296, 250, 126, 16);
    QTest::newRow("ComboBox2") << "ComboBox2" << "" << QRect(424, 248, 120, 20);
    QTest::newRow("BitBtn2") << "BitBtn2" << " Run" << QRect(8, 288, 89, 25);
    QTest::newRow("BitBtn3") << "BitBtn3" << " Stop" << QRect(120, 288, 89, 25);
    QTest::newRow("CGauge11") << "CGauge11" << "" << QRect(232, 290, 201, 18);
    QTest::newRow("BitBtn9") << "BitBtn9" << " Exit" << QRect(456, 288, 89, 25);
}

void TestMainWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QRect, geometry);
    TPromptScope prompt;
    TForm1 form;
    // Looks the control up by object name at any depth below the form. A renamed control therefore
    // fails here even though the form's member pointer would still work.
    auto* control = form.findChild<QWidget*>(name);
    QVERIFY2(control, qPrintable(name));
    QCOMPARE(control->geometry(), geometry);
    QVERIFY(control->isEnabled());
    // The cast gives null for other kinds of widget, so this line and the next one pick the text
    // check that suits the control and skip the rest.
    if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), caption);
    if (auto* label = qobject_cast<QLabel*>(control)) QCOMPARE(label->text(), caption);
    // The gauge has no caption, so its range, starting value and tool tip are checked in its
    // place.
    if (name == QLatin1String("CGauge11")) {
        auto* gauge = qobject_cast<QProgressBar*>(control);
        QCOMPARE(gauge->minimum(), 0);
        QCOMPARE(gauge->maximum(), 100);
        QCOMPARE(gauge->value(), 0);
        QCOMPARE(gauge->toolTip(), QStringLiteral("Progress"));
    }
}

// Checks the list through the model that the view itself uses, so the headers are the ones on
// screen.
void TestMainWindow::listColumns() {
    TPromptScope prompt;
    TForm1 form;
    QTableView* list = form.ListView_Files;
    const QAbstractItemModel* model = list->model();
    QCOMPARE(model->columnCount(), 4);
    const QStringList headers{"File", "Directory", "Output Name", "Done"};
    // Three widths for four columns: the last column is stretched, so its width depends on the
    // window.
    const int widths[] = {100, 263, 120};
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), headers[c]);
        const auto align = model->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>();
        // Headers are centred except for the first column, where the flag must be absent. Without
        // an alignment value of its own a column would yield no flags and count as not centred.
        QCOMPARE(bool(align & Qt::AlignHCenter), c != 0);
        if (c < 3) QCOMPARE(list->columnWidth(c), widths[c]);
    }
    QVERIFY(list->horizontalHeader()->stretchLastSection()); // "Done" fills the rest
    QVERIFY(list->showGrid());
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
}

void TestMainWindow::optionLists() {
    TPromptScope prompt;
    TForm1 form;
    QStringList modes;
    for (int i = 0; i < form.ComboBox1->count(); ++i) modes << form.ComboBox1->itemText(i);
    // The order is compared too, since it is the order in which the user sees the entries.
    QCOMPARE(modes, (QStringList{"1-bit G3 fax", "1-bit G4 fax", "1-bit LZW", "1-bit PackBits", "8-bit gray",
                                 "12-bit RGB", "24-bit RGB", "32-bit CMYK"}));
    QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("1-bit G4 fax"));
    QVERIFY(!form.ComboBox1->isEditable());
    QStringList dpis;
    for (int i = 0; i < form.ComboBox2->count(); ++i) dpis << form.ComboBox2->itemText(i);
    QCOMPARE(dpis, (QStringList{"75", "100", "150", "200", "250", "300"}));
    QCOMPARE(form.ComboBox2->currentText(), QStringLiteral("300"));
    QVERIFY(!form.ComboBox2->isEditable());
    // Nobody has touched the combo boxes yet, so this shows that the form's own fields agree with
    // the preselected entries from the start. If they didn't, a run without any choice would use
    // something other than what is displayed.
    QCOMPARE(form.DeviceName, QStringLiteral("tiffg4"));
    QCOMPARE(form.ResolutionText, QStringLiteral("300"));
    QVERIFY(!form.StopRequested);
}

// Pairs each entry of the colour mode list with the Ghostscript device that it must select.
void TestMainWindow::colorModeSelectsDevice_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("device");
    QTest::newRow("G3") << "1-bit G3 fax" << "tiffg3";
    QTest::newRow("G4") << "1-bit G4 fax" << "tiffg4";
    QTest::newRow("LZW") << "1-bit LZW" << "tifflzw";
    QTest::newRow("PackBits") << "1-bit PackBits" << "tiffpack";
    QTest::newRow("gray") << "8-bit gray" << "tiffgray";
    QTest::newRow("12-bit") << "12-bit RGB" << "tiff12nc";
    QTest::newRow("24-bit") << "24-bit RGB" << "tiff24nc";
    QTest::newRow("CMYK") << "32-bit CMYK" << "tiff32nc";
}

void TestMainWindow::colorModeSelectsDevice() {
    QFETCH(QString, mode);
    QFETCH(QString, device);
    TPromptScope prompt;
    TForm1 form;
    // Start from a mode other than the one chosen, so that every row is a real change.
    form.ComboBox1->setCurrentText(mode == QLatin1String("1-bit LZW") ? "8-bit gray" : "1-bit LZW");
    // The box isn't editable, so this selects the entry with that text. A text that is not in the
    // list would leave the selection as it was, and the comparison below would then fail.
    form.ComboBox1->setCurrentText(mode);
    QCOMPARE(form.DeviceName, device);
}

void TestMainWindow::resolutionList() {
    TPromptScope prompt;
    TForm1 form;
    // 300 is the preselected value, so it comes third: by then the box stands at 150 and choosing
    // 300 is a real change. The last step, from 300 to 100, goes downwards again.
    for (const char* dpi : {"75", "150", "300", "100"}) {
        form.ComboBox2->setCurrentText(QLatin1String(dpi));
        QCOMPARE(form.ResolutionText, QLatin1String(dpi));
    }
}

void TestMainWindow::addFilesDialog() {
    TPromptScope prompt;
    TForm1 form;
    // Set directly, so the folder in the request can be told apart from the home folder that a
    // fresh form starts with.
    form.InputPath = QStringLiteral("/data/in/");
    // Cancelling is enough here, because the request is recorded whether or not files come back.
    AddFiles(form, prompt, {});
    QCOMPARE(prompt->openRequests.size(), size_t(1));
    const TOpenFilesRequest& request = prompt->openRequests.front();
    QCOMPARE(request.title, QStringLiteral("Open file"));
    QCOMPARE(request.initialDir, QStringLiteral("/data/in/"));
    QCOMPARE(request.filterIndex, 0);
    // The filter is a row of description and pattern pairs separated by "|", with ";" between the
    // patterns of one entry. These are seven pairs. The AI and PRN patterns end in ";", which
    // leaves an empty pattern to be dropped further down.
    QCOMPARE(request.filter, QStringLiteral("All PostScript files (PS, EPS, PDF, AI, PRN)|*.ps;*.eps;*.pdf;*.ai;*.prn|"
                                           "PostScript (PS)|*.ps|Encapsulated PostScript (EPS)|*.eps|"
                                           "Portable document format (PDF)|*.pdf|Adobe Illustrator (AI)|*.ai;|"
                                           "Printer files (PRN)|*.prn;|All Files (*.*)|*.*"));
    // What the real dialog is given: the patterns of every entry, the empty ones after ";" dropped;
    // "All Files" shows its pattern once and matches names without an extension too.
    QCOMPARE(QtNameFilters(request.filter),
             (QStringList{"All PostScript files (PS, EPS, PDF, AI, PRN) (*.ps *.eps *.pdf *.ai *.prn)",
                          "PostScript (PS) (*.ps)", "Encapsulated PostScript (EPS) (*.eps)",
                          "Portable document format (PDF) (*.pdf)", "Adobe Illustrator (AI) (*.ai)",
                          "Printer files (PRN) (*.prn)", "All Files (*)"}));
    // Image dialogs start on every supported pattern at once.
    QCOMPARE(QtNameFilters(QStringLiteral("TIFF (TIF)|*.tif;*.tiff|PNG|*.png|Also TIFF|*.tif"), true),
             (QStringList{"All supported images (*.tif *.tiff *.png)", "TIFF (TIF) (*.tif *.tiff)", "PNG (*.png)",
                          "Also TIFF (*.tif)"}));
    // With a single entry the combined one would say the same thing twice, so none is added. In
    // the case above it is added, and *.tif appears in it once although two entries name it.
    QCOMPARE(QtNameFilters(QStringLiteral("TIFF|*.tif"), true), QStringList{"TIFF (*.tif)"});
}

void TestMainWindow::addFilesNames_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QStringList>("outputs");
    // The number is shared between folders because the results all go to one target folder: the
    // third file is a.eps in /y/, yet it meets a.tif and a_1.tif and becomes a_2.tif.
    QTest::newRow("same base name, two folders")
        << QStringList{"/x/a.ps", "/x/a.pdf", "/y/a.eps"} << QStringList{"a.ps", "a.pdf", "a.eps"}
        << QStringList{"/x/", "/x/", "/y/"} << QStringList{"a.tif", "a_1.tif", "a_2.tif"};
    // The base name is "report", not "report.final", so a later report.ps would compete with this
    // job for the same output name.
    QTest::newRow("base name ends at the first dot")
        << QStringList{"/x/report.final.ps"} << QStringList{"report.final.ps"} << QStringList{"/x/"}
        << QStringList{"report.tif"};
    // Without a dot nothing counts as the base name, and the output is the bare extension.
    QTest::newRow("no dot: empty base name")
        << QStringList{"/x/README"} << QStringList{"README"} << QStringList{"/x/"} << QStringList{".tif"};
    // Identity goes by the full path: the second a.ps from /x/ is dropped without a numbered name
    // being used up.
    QTest::newRow("same file twice is one job")
        << QStringList{"/x/a.ps", "/x/a.ps"} << QStringList{"a.ps"} << QStringList{"/x/"} << QStringList{"a.tif"};
    // The counterpart of the row above. The file names are equal but the paths differ, so both
    // jobs stay and the second one takes a number.
    QTest::newRow("same name in two folders is two jobs")
        << QStringList{"/x/a.ps", "/y/a.ps"} << QStringList{"a.ps", "a.ps"} << QStringList{"/x/", "/y/"}
        << QStringList{"a.tif", "a_1.tif"};
    // Names that differ in case are different both as files and as output names, so neither gets a
    // number.
    QTest::newRow("case matters")
        << QStringList{"/x/Report.ps", "/x/report.ps"} << QStringList{"Report.ps", "report.ps"}
        << QStringList{"/x/", "/x/"} << QStringList{"Report.tif", "report.tif"};
    // Spaces and tabs at either end go before the path is split. Otherwise the folder would begin
    // with blanks and the file caption would end with them.
    QTest::newRow("blanks around the path are trimmed")
        << QStringList{"  /x/b.ps \t"} << QStringList{"b.ps"} << QStringList{"/x/"} << QStringList{"b.tif"};
}

void TestMainWindow::addFilesNames() {
    QFETCH(QStringList, files);
    QFETCH(QStringList, captions);
    QFETCH(QStringList, folders);
    QFETCH(QStringList, outputs);
    TPromptScope prompt;
    TForm1 form;
    // One dialog per file, as a user adding them one at a time, and all at once: the same rows.
    for (const QString& file : files) AddFiles(form, prompt, {file});
    QCOMPARE(Column(form, TJobListModel::ColFile), captions);
    QCOMPARE(Column(form, TJobListModel::ColDirectory), folders);
    QCOMPARE(Column(form, TJobListModel::ColOutputName), outputs);
    // The view's model is counted as well, so the list on screen can't show more or fewer rows
    // than the expected jobs.
    QCOMPARE(form.ListView_Files->model()->rowCount(), captions.size());
    // A second form starts with an empty list, even while the first is still open. Duplicates and
    // numbers must come out the same when one call brings in the whole batch, so entries accepted
    // earlier in that batch have to be taken into account.
    TForm1 once;
    AddFiles(once, prompt, files);
    QCOMPARE(Column(once, TJobListModel::ColFile), captions);
    QCOMPARE(Column(once, TJobListModel::ColOutputName), outputs);
}

void TestMainWindow::outputNamesAreNeverRecomputed() {
    TPromptScope prompt;
    TForm1 form;
    AddFiles(form, prompt, {"/x/a.ps", "/x/a.pdf", "/y/a.eps"});
    form.ListView_Files->selectRow(1); // a_1.tif
    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    // Removing the middle job leaves the others alone: a_2.tif keeps its name although a_1.tif is
    // free again.
    QCOMPARE(Column(form, TJobListModel::ColOutputName), (QStringList{"a.tif", "a_2.tif"}));
    AddFiles(form, prompt, {"/x/a.ai"});
    // Two rows above with the same base name, and a_2.tif is the a.eps job's: the next free name, so
    // neither job writes over the other's file.
    QCOMPARE(Column(form, TJobListModel::ColOutputName), (QStringList{"a.tif", "a_2.tif", "a_3.tif"}));
}

void TestMainWindow::addFilesCancelled() {
    TPromptScope prompt;
    TForm1 form;
    AddFiles(form, prompt, {"/x/a.ps"});
    // Changes the store behind the form's back. The form still holds /x/, so if cancelling wrote
    // the folder out again, /elsewhere/ would be replaced and the check below would notice.
    AppSettings().setValue("Options/InputPath", "/elsewhere/");
    AddFiles(form, prompt, {}); // cancelled
    QCOMPARE(Column(form, TJobListModel::ColFile), QStringList{"a.ps"});
    QCOMPARE(AppSettings().value("Options/InputPath").toString(), QStringLiteral("/elsewhere/"));
    // The form doesn't read the store again either; it keeps the folder of the last files added.
    QCOMPARE(form.InputPath, QStringLiteral("/x/"));
}

void TestMainWindow::removeSortClear() {
    TPromptScope prompt;
    TForm1 form;
    // Remove and Sort List on an empty list do nothing.
    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    QTest::mouseClick(form.BitBtn10, Qt::LeftButton);
    QCOMPARE(form.JobModel().rowCount(), 0);

    // The names are out of order and hold both B.ps and b.ps, which the sort further down needs.
    AddFiles(form, prompt, {"/x/c.ps", "/x/B.ps", "/x/a.ps", "/x/b.ps", "/x/d.ps"});
    QTest::mouseClick(form.BitBtn4, Qt::LeftButton); // no selection: nothing removed
    QCOMPARE(form.JobModel().rowCount(), 5);

    // Two rows selected, not next to each other.
    auto* selection = form.ListView_Files->selectionModel();
    // The Rows flag widens the single index to its whole row, as a user's click would. Select adds
    // to the selection, so the second call keeps row 0 selected.
    selection->select(form.JobModel().index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection->select(form.JobModel().index(4, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Removes rows 0 and 4, c.ps and d.ps. The first removal shifts the rows below it, so d.ps
    // would then be at row 3; a removal that went on using the old numbers would miss it.
    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    QCOMPARE(Column(form, TJobListModel::ColFile), (QStringList{"B.ps", "a.ps", "b.ps"}));

    // Sorting moves the output names with their rows; case-sensitive collation, lower case first.
    QTest::mouseClick(form.BitBtn10, Qt::LeftButton);
    // Plain character codes would put B.ps first, because capitals come before small letters
    // there. The expected order goes by letter first and uses case to settle the tie between b and
    // B.
    QCOMPARE(Column(form, TJobListModel::ColFile), (QStringList{"a.ps", "b.ps", "B.ps"}));
    QCOMPARE(Column(form, TJobListModel::ColOutputName), (QStringList{"a.tif", "b.tif", "B.tif"}));

    QTest::mouseClick(form.BitBtn5, Qt::LeftButton);
    QCOMPARE(form.JobModel().rowCount(), 0);
    // Both the job model and the model that the view shows must be empty.
    QCOMPARE(form.ListView_Files->model()->rowCount(), 0);
}

void TestMainWindow::deleteKeyRemovesSelectedJobs() {
    TPromptScope prompt;
    TForm1 form;
    // The key press needs a window that is really on screen, so that the list can take the focus.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    AddFiles(form, prompt, {"/x/a.ps", "/x/b.ps", "/x/c.ps"});
    form.ListView_Files->setFocus();
    // Selected through the selection model, without a click, so the key press is the one thing
    // that can start the removal.
    form.ListView_Files->selectionModel()->select(form.JobModel().index(1, 0),
                                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QTest::keyClick(form.ListView_Files, Qt::Key_Delete);
    QCOMPARE(Column(form, TJobListModel::ColFile), (QStringList{"a.ps", "c.ps"}));
}

// Files dropped on the list and files named on the command line follow the rules of Add Files; the
// ones that cannot be converted are named in one message.
void TestMainWindow::droppedAndGivenFilesAreAdded_data() {
    QTest::addColumn<bool>("drop");
    QTest::newRow("dropped") << true;
    QTest::newRow("command line") << false;
}

void TestMainWindow::droppedAndGivenFilesAreAdded() {
    QFETCH(bool, drop);
    TPromptScope prompt;
    vellumor::test::TempDir dir;
    QStringList files;
    // The files exist on disk with some content. B.PDF shows that the extension is accepted in
    // capitals, and photo.png is a file that exists but is of a kind that can't be converted.
    for (const char* name : {"a.ps", "B.PDF", "c.eps", "photo.png", "d.ps"}) {
        files << QString::fromStdString(dir.File(name));
        vellumor::test::WriteText(files.back().toStdString(), "%!PS\n");
    }
    // This path is not created, so it stands for a file that has gone.
    const QString missing = QString::fromStdString(dir.File("gone.ps"));
    // The folder gets the name sub.ps on purpose: a check of the extension alone would take it for
    // a PostScript file.
    const QString folder = QString::fromStdString(dir.File("sub.ps"));
    QDir().mkpath(folder);
    // a.ps comes once more at the end. A duplicate is skipped silently: it adds no row, and it
    // isn't listed among the files that were refused.
    const QStringList given = files + QStringList{missing, folder, files[0]};
    TForm1 form;
    TForm3 viewer;
    if (drop) {
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QList<QUrl> urls;
        for (const QString& f : given) urls << QUrl::fromLocalFile(f);
        QMimeData data;
        data.setUrls(urls);
        // In a scroll area such as QTableView the drag events arrive at the viewport, the inner
        // widget that shows the rows, so they are sent there.
        QWidget* target = form.ListView_Files->viewport();
        const QPoint at = target->rect().center();
        // A drop follows an accepted drag enter event. Checking the acceptance separately shows
        // whether a failure lies in the offer or in the drop itself.
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent dropEvent(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &dropEvent);
    } else {
        // The first argument is the program's own name and is not a file. The false result means
        // that the main window was started and not the viewer, as the next two checks confirm.
        QVERIFY(!StartWithArguments(QStringList{"vellumor"} + given, form, viewer));
        QVERIFY(form.isVisible());
        QVERIFY(!viewer.isVisible());
    }
    // The accepted files keep the order in which they were given, and the refused ones leave no
    // gap: d.ps directly follows c.eps.
    QCOMPARE(Column(form, TJobListModel::ColFile), (QStringList{"a.ps", "B.PDF", "c.eps", "d.ps"}));
    QCOMPARE(Column(form, TJobListModel::ColOutputName), (QStringList{"a.tif", "B.tif", "c.tif", "d.tif"}));
    // One message covers all three refusals, whatever the number of files.
    QCOMPARE(prompt->messages.size(), qsizetype(1));
    for (const QString& refused : {files[3], missing, folder}) QVERIFY2(prompt->messages[0].contains(refused), qPrintable(prompt->messages[0]));
    // An accepted file must not be named as refused, not even one that was given twice.
    QVERIFY(!prompt->messages[0].contains(files[0]));
    // The remembered folder ends in a slash, as it does after Add Files.
    QCOMPARE(form.InputPath, QString::fromStdString(dir.Path().string()) + QLatin1Char('/'));
}

void TestMainWindow::viewOptionOpensTheViewer() {
    TPromptScope prompt;
    TForm1 form;
    TForm3 viewer;
    const QString doc = QString::fromStdString(vellumor::test::DataFile("viewer/three_pages_g4.tif"));
    // A relative name is taken from the current folder.
    const QString cwd = QDir::currentPath();
    // The command line below names its files without a folder, so the current folder must be the
    // one that holds them.
    QDir::setCurrent(QFileInfo(doc).absolutePath());
    const bool viewed = StartWithArguments({"vellumor", "--view", "three_pages_g4.tif", "two_pages_lzw.tif"}, form, viewer);
    // Put back before the first check. A failed QVERIFY returns at once and would leave the later
    // tests in the wrong folder.
    QDir::setCurrent(cwd);
    QVERIFY(viewed);
    QVERIFY(viewer.isVisible());
    QVERIFY(!form.isVisible());
    // The page count and the file name are read after this wait, because the document may not be
    // loaded when StartWithArguments() returns.
    viewer.WaitForDocument();
    // Both names have become absolute, so they stay valid now that the current folder has changed
    // back.
    QCOMPARE(viewer.ConvertedFiles, (QStringList{doc, QFileInfo(doc).absolutePath() + "/two_pages_lzw.tif"}));
    // Both files are in the list, but the first one is open: three pages, from the three-page
    // file.
    QCOMPARE(viewer.Pages().GetImageCount(), 3);
    QCOMPARE(viewer.DocumentFileName(), doc);
    // Files given for viewing don't become conversion jobs.
    QCOMPARE(form.JobModel().rowCount(), 0);
}

void TestMainWindow::windowStretches() {
    TPromptScope prompt;
    TForm1 form;
    form.show();
    // 300 wider and 200 taller than the start, round numbers that are easy to follow in the
    // positions below.
    form.resize(855, 524);
    QCOMPARE(form.size(), QSize(855, 524));
    // The list takes the growth; the rows under it keep their distance from the bottom edge and the
    // controls at the right edge keep theirs from it.
    QCOMPARE(form.ListView_Files->geometry(), QRect(8, 44, 837, 353));
    // Bottom right corner: x = 456 + 300 and y = 288 + 200. The About button in the next line sits
    // at the top right, so its x moves and its y stays at 8.
    QCOMPARE(form.BitBtn9->geometry(), QRect(756, 488, 89, 25));
    QCOMPARE(form.BitBtn7->geometry(), QRect(756, 8, 89, 25));
    QCOMPARE(form.BitBtn2->geometry(), QRect(8, 488, 89, 25));
    // The path field is tied to both sides: it moves down by 200 and grows by 300 in width, from
    // 425 to 725.
    QCOMPARE(form.ComboBox_Dir_Target->geometry(), QRect(120, 410, 725, 18));
    // The resolution box moves with the right edge without growing, so its 120 pixels of width
    // stay.
    QCOMPARE(form.ComboBox2->geometry(), QRect(724, 448, 120, 20));
    // No control overlaps another.
    const QList<QWidget*> controls{form.BitBtn1, form.BitBtn4, form.BitBtn10, form.BitBtn5, form.BitBtn7,
                                   form.ListView_Files, form.BitBtn8, form.ComboBox_Dir_Target,
                                   form.bsSkinStdLabel2, form.ComboBox1, form.bsSkinStdLabel1, form.ComboBox2,
                                   form.RunStatus, form.SkinButton, form.BitBtn2, form.BitBtn3, form.CGauge11, form.BitBtn9};
    for (QWidget* a : controls)
        for (QWidget* b : controls)
            if (a != b) QVERIFY2(!a->geometry().intersects(b->geometry()), qPrintable(a->objectName() + " " + b->objectName()));
    // Going back to the starting size must give the starting position again, so the layout can't
    // build up an error over repeated resizing.
    form.resize(555, 324);
    QCOMPARE(form.ListView_Files->geometry(), QRect(8, 44, 537, 153));
}

void TestMainWindow::tabOrderFollowsTheLayout() {
    TPromptScope prompt;
    TForm1 form;
    QStringList order;
    QWidget* w = form.BitBtn1;
    // Qt links the widgets of a window in a ring, so following it from the first button ends there
    // again. The limit of 40 recorded names ends the walk if the ring should not come back to that
    // button.
    do {
        // The ring also holds widgets that the Tab key skips, such as labels, so those without tab
        // focus and disabled ones are left out.
        if (w->focusPolicy() & Qt::TabFocus && w->isEnabled()) order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != form.BitBtn1 && order.size() < 40);
    QCOMPARE(order, (QStringList{"BitBtn1", "BitBtn4", "BitBtn10", "BitBtn5", "BitBtn7", "ListView_Files", "BitBtn8",
                                 "ComboBox_Dir_Target", "ComboBox1", "ComboBox2", "SkinButton", "BitBtn2", "BitBtn3",
                                 "BitBtn9"}));
}

void TestMainWindow::firstStartUsesHomeFolder() {
    TPromptScope prompt;
    TForm1 form;
    // The folder is expected with a slash at its end, in the form that the window shows and the
    // file dialog receives.
    const QString home = QDir::homePath() + QLatin1Char('/');
    QCOMPARE(form.ComboBox_Dir_Target->text(), home);
    QCOMPARE(form.OutputPath, home);
    AddFiles(form, prompt, {});
    // With nothing remembered, the input folder falls back to the home folder as well, not just
    // the target.
    QCOMPARE(prompt->openRequests.front().initialDir, home);
    QVERIFY(!AppSettings().contains("Options/InputPath")); // nothing written before a folder is chosen
}

void TestMainWindow::targetPathSurvivesRestart() {
    TPromptScope prompt;
    {
        TForm1 form;
        prompt->folderAnswers.push_back(QStringLiteral("/srv/tiff"));
        QTest::mouseClick(form.BitBtn8, Qt::LeftButton);
        QCOMPARE(prompt->folderTitles, QStringList{"Select folder"});
        // The dialog opens on the current target, which on a first start is the home folder.
        QCOMPARE(prompt->folderStarts, QStringList{QDir::homePath() + QLatin1Char('/')});
        QCOMPARE(form.ComboBox_Dir_Target->text(), QStringLiteral("/srv/tiff"));
        // The chosen folder is taken as the dialog returned it, without a slash at the end. Code
        // that joins a file name to OutputPath must cope with both forms.
        QCOMPARE(form.OutputPath, QStringLiteral("/srv/tiff"));
        // Cancelling the dialog changes nothing.
        QTest::mouseClick(form.BitBtn8, Qt::LeftButton);
        QCOMPARE(form.ComboBox_Dir_Target->text(), QStringLiteral("/srv/tiff"));
    }
    // Built from the settings alone, because the first form no longer exists.
    TForm1 restarted;
    QCOMPARE(restarted.ComboBox_Dir_Target->text(), QStringLiteral("/srv/tiff"));
    QCOMPARE(AppSettings().value("Options/OutputPath").toString(), QStringLiteral("/srv/tiff"));
    // Both values are written together.
    QCOMPARE(AppSettings().value("Options/InputPath").toString(), QDir::homePath() + QLatin1Char('/'));
}

void TestMainWindow::typedTargetIsNotRemembered() {
    TPromptScope prompt;
    {
        TForm1 form;
        prompt->folderAnswers.push_back(QStringLiteral("/srv/chosen"));
        QTest::mouseClick(form.BitBtn8, Qt::LeftButton);
        // The field is cleared first, since keyClicks() adds characters to what is already there.
        form.ComboBox_Dir_Target->clear();
        QTest::keyClicks(form.ComboBox_Dir_Target, QStringLiteral("/srv/typed"));
        // Typing changes the text of the field but not OutputPath, which still holds the folder
        // picked in the dialog.
        QCOMPARE(form.OutputPath, QStringLiteral("/srv/chosen"));
    }
    TForm1 restarted;
    QCOMPARE(restarted.ComboBox_Dir_Target->text(), QStringLiteral("/srv/chosen"));
}

void TestMainWindow::inputFolderSurvivesRestart() {
    TPromptScope prompt;
    {
        TForm1 form;
        // Two files from one folder, so the folder to remember is the same whichever of them it is
        // taken from.
        AddFiles(form, prompt, {"/docs/in/a.ps", "/docs/in/b.ps"});
        QCOMPARE(form.InputPath, QStringLiteral("/docs/in/"));
    }
    TForm1 restarted;
    QCOMPARE(restarted.InputPath, QStringLiteral("/docs/in/"));
    AddFiles(restarted, prompt, {});
    // The last request is the one made by the restarted form; the first request belongs to the
    // form before it.
    QCOMPARE(prompt->openRequests.back().initialDir, QStringLiteral("/docs/in/"));
}

void TestMainWindow::optionsStartAfreshEachTime() {
    TPromptScope prompt;
    {
        TForm1 form;
        form.ComboBox1->setCurrentText(QStringLiteral("8-bit gray"));
        form.ComboBox2->setCurrentText(QStringLiteral("75"));
        QCOMPARE(form.DeviceName, QStringLiteral("tiffgray"));
        // Choosing a folder makes the form write its settings while both options differ from their
        // defaults. If they were saved along with it, the restarted form would show 8-bit gray and
        // 75.
        prompt->folderAnswers.push_back(QStringLiteral("/srv/out")); // something is saved
        QTest::mouseClick(form.BitBtn8, Qt::LeftButton);
    }
    TForm1 restarted;
    QCOMPARE(restarted.ComboBox1->currentText(), QStringLiteral("1-bit G4 fax"));
    // The fields are checked beside the texts, so the defaults hold for a conversion as well as
    // for the display.
    QCOMPARE(restarted.DeviceName, QStringLiteral("tiffg4"));
    QCOMPARE(restarted.ComboBox2->currentText(), QStringLiteral("300"));
    QCOMPARE(restarted.ResolutionText, QStringLiteral("300"));
}

void TestMainWindow::skinsAreDistinct() {
    TPromptScope prompt;
    TForm1 form;
    form.show();
    QCOMPARE(SkinNames(), (QStringList{"Mercury", "ColorExpert", "UltraFX", "Chrome", "iMetal"}));
    // Keeps the picture of each skin so that the later ones can be compared with it.
    std::vector<QImage> looks;
    for (int i = 0; i < kSkinCount; ++i) {
        QVERIFY(!SkinStyleSheet(i).isEmpty());
        form.SkinData().SetSkinIndex(i);
        looks.push_back(form.grab().toImage());
        // Compares with every earlier skin and not just the one before, so two equal skins are
        // found wherever they stand in the list. The message names the later one of the pair.
        for (int j = 0; j < i; ++j) QVERIFY2(looks[size_t(j)] != looks[size_t(i)], qPrintable(SkinNames()[i]));
    }
    // The style sheet belongs to the application and outlives the form, so the tests that change
    // the skin by index put the first one back.
    form.SkinData().SetSkinIndex(0);
}

void TestMainWindow::skinSwitchRestylesEveryWindow() {
    TPromptScope prompt;
    TForm1 form;
    // One window belongs to the form and the next has no parent at all, so the test shows that the
    // skin reaches windows the form knows nothing about.
    TAboutBox about(&form);
    QWidget other; // any other window of the application
    form.show();
    about.show();
    other.resize(40, 40);
    other.show();
    QCOMPARE(form.SkinData().SkinIndex(), 0);
    QCOMPARE(qApp->styleSheet(), SkinStyleSheet(0));
    const QImage formBefore = form.grab().toImage();
    const QImage aboutBefore = about.grab().toImage();
    const QImage otherBefore = other.grab().toImage();

    // The answer is an index into SkinNames(), counted from 0.
    prompt->skinAnswers.push_back(2); // UltraFX
    form.LoadSkin1->trigger();
    QCOMPARE(prompt->skinTitles, QStringList{"Select skin"});
    QCOMPARE(prompt->skinLists.front(), SkinNames());
    // The chooser is told which skin is in use, so it can start on that entry.
    QCOMPARE(prompt->skinCurrents.front(), 0);
    QCOMPARE(form.SkinData().SkinIndex(), 2);
    QCOMPARE(qApp->styleSheet(), SkinStyleSheet(2));
    // Equal style sheet text would not prove that anything was repainted, so the three windows are
    // also compared with their earlier pictures.
    QVERIFY(form.grab().toImage() != formBefore);
    QVERIFY(about.grab().toImage() != aboutBefore);
    QVERIFY(other.grab().toImage() != otherBefore);

    // The next start begins with Mercury again.
    TForm1 restarted;
    QCOMPARE(restarted.SkinData().SkinIndex(), 0);
    QCOMPARE(qApp->styleSheet(), SkinStyleSheet(0));
}

void TestMainWindow::everySkinKeepsIconsAndLinksLegible_data() {
    QTest::addColumn<int>("skin");
    // The rows come from the skin table itself, so a skin added there is tested without a change
    // here.
    for (int i = 0; i < kSkinCount; ++i) QTest::newRow(kSkins[i].description) << i;
}

void TestMainWindow::everySkinKeepsIconsAndLinksLegible() {
    QFETCH(int, skin);
    TPromptScope prompt;
    TForm1 form;
    TAboutBox about(&form);
    TForm3 viewer;
    // The skin is set before the windows are shown and pictured, so the measurements see its
    // colours.
    form.SkinData().SetSkinIndex(skin);
    about.show();
    viewer.showNormal();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    for (const char* name : {"bsSkinLinkLabel1", "bsSkinLinkLabel2"}) {
        auto* link = about.findChild<QLabel*>(QLatin1String(name));
        QVERIFY(link);
        const double c = StrongestContrast(Region(about, link));
        // 4.5 is the minimum contrast that WCAG asks for in normal text; the icons below are held
        // to 3, its value for graphical parts. The message gives the measured ratio.
        QVERIFY2(c >= 4.5, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name)).arg(c)));
    }
    for (const char* name : {"SpeedButton7", "SpeedButton8", "SpeedButton9", "SpeedButton10"}) {
        auto* button = viewer.findChild<QWidget*>(QLatin1String(name));
        QVERIFY(button);
        const double c = StrongestContrast(Region(viewer, button));
        QVERIFY2(c >= 3, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name)).arg(c)));
    }
    // Disabled controls look different from enabled ones.
    form.show();
    // Taken with the same skin and at the same position as the second picture, so the enabled
    // state is the one thing that differs.
    const QImage enabled = Region(form, form.ComboBox1);
    form.ComboBox1->setEnabled(false);
    QVERIFY(Region(form, form.ComboBox1) != enabled);
    form.SkinData().SetSkinIndex(0);
}

void TestMainWindow::skinButtonOpensTheChooser() {
    TPromptScope prompt;
    TForm1 form;
    form.show();
    QVERIFY(form.SkinButton && form.SkinButton->isVisible());
    // Index 4 is the last skin in the list, and differs from the 0 that a new form starts with.
    prompt->skinAnswers.push_back(4);
    QTest::mouseClick(form.SkinButton, Qt::LeftButton);
    QCOMPARE(prompt->skinTitles, QStringList{"Select skin"});
    QCOMPARE(form.SkinData().SkinIndex(), 4);
    form.SkinData().SetSkinIndex(0);
}

void TestMainWindow::skinChooserCancelled() {
    TPromptScope prompt;
    TForm1 form;
    // Moves away from the default skin first. If the cancelled chooser then fell back to index 0,
    // the difference would show.
    prompt->skinAnswers.push_back(3);
    form.LoadSkin1->trigger();
    QCOMPARE(form.SkinData().SkinIndex(), 3);
    // An empty optional means that the chooser was cancelled, which is not the same as index 0, a
    // valid choice.
    prompt->skinAnswers.push_back(std::nullopt);
    form.LoadSkin1->trigger();
    // The second chooser was offered skin 3 as the current one, so the earlier choice reached it.
    QCOMPARE(prompt->skinCurrents.back(), 3);
    QCOMPARE(form.SkinData().SkinIndex(), 3);
    QCOMPARE(qApp->styleSheet(), SkinStyleSheet(3));
    form.SkinData().SetSkinIndex(0);
}

void TestMainWindow::systemMenu() {
    TPromptScope prompt;
    TForm1 form;
    const QList<QAction*> actions = form.bsSkinPopupMenu2->actions();
    QCOMPARE(actions.size(), 3);
    // The one command stands between two separators, so the indexes used here count the separators
    // as well.
    QVERIFY(actions[0]->isSeparator());
    QCOMPARE(actions[1]->text(), QStringLiteral("Load skin..."));
    QCOMPARE(actions[1]->objectName(), QStringLiteral("LoadSkin1"));
    QVERIFY(actions[2]->isSeparator());
    // With this policy Qt sends a signal for a right click and opens no menu by itself, so the
    // form decides when and where the menu appears.
    QCOMPARE(form.contextMenuPolicy(), Qt::CustomContextMenu);
}

void TestMainWindow::aboutBox() {
    TPromptScope prompt;
    TAboutBox about;
    QCOMPARE(about.windowTitle(), QStringLiteral("About"));
    QCOMPARE(about.size(), QSize(250, 171));
    // Equal limits mean that the box can't be resized.
    QCOMPARE(about.minimumSize(), about.maximumSize());
    const auto text = [&](const char* name) { return about.findChild<QLabel*>(QLatin1String(name))->text(); };
    QCOMPARE(text("bsSkinStdLabel1"), QStringLiteral("Product Name :  Vellumor"));
    QCOMPARE(text("bsSkinStdLabel2"), QStringLiteral("Version: 2.0"));
    // The blanks are compared exactly: this label ends in one, the Support label doesn't.
    QCOMPARE(text("bsSkinStdLabel3"), QStringLiteral("Home Page : "));
    QCOMPARE(text("bsSkinStdLabel4"), QStringLiteral("Support :"));

    auto* home = about.findChild<TLinkLabel*>(QStringLiteral("bsSkinLinkLabel1"));
    auto* support = about.findChild<TLinkLabel*>(QStringLiteral("bsSkinLinkLabel2"));
    QVERIFY(home && support);
    // The scripted prompt records the address of a clicked link, so the test can read it without a
    // browser or a mail program.
    QTest::mouseClick(home, Qt::LeftButton);
    QTest::mouseClick(support, Qt::LeftButton);
    // The addresses come in the order of the clicks. The mailto: prefix is added for the support
    // link alone, and its visible text stays the bare address.
    QCOMPARE(prompt->urls, (QStringList{HomePageAddress(), QStringLiteral("mailto:") + SupportAddress()}));
    QCOMPARE(support->text(), SupportAddress());

    // The addresses are settings.
    AppSettings().setValue("About/HomePage", "https://example.org/v");
    AppSettings().setValue("About/Support", "help@example.org");
    // A new box is built after the settings have changed, and it must show the new addresses.
    TAboutBox changed;
    QTest::mouseClick(changed.findChild<TLinkLabel*>(QStringLiteral("bsSkinLinkLabel2")), Qt::LeftButton);
    QCOMPARE(prompt->urls.back(), QStringLiteral("mailto:help@example.org"));
    QCOMPARE(changed.findChild<TLinkLabel*>(QStringLiteral("bsSkinLinkLabel1"))->Url(),
             QStringLiteral("https://example.org/v"));

    auto* ok = about.findChild<QPushButton*>(QStringLiteral("bsSkinButton1"));
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    about.show();
    QTest::mouseClick(ok, Qt::LeftButton);
    // OK closes the box with the Accepted result, and hiding it is checked separately.
    QCOMPARE(about.result(), int(QDialog::Accepted));
    QVERIFY(!about.isVisible());
}

void TestMainWindow::aboutButtonShowsAboutBox() {
    TPromptScope prompt;
    TForm1 form;
    TAboutBox about(&form);
    form.SetAboutBox(&about);
    bool wasModal = false;
    // Has to be set up before the click, because the click doesn't return while the box is open.
    // The timer fires in the event loop of the box, notes its state and presses OK, which lets the
    // click return.
    QTimer::singleShot(0, &about, [&] {
        wasModal = about.isVisible() && about.isModal();
        about.findChild<QPushButton*>(QStringLiteral("bsSkinButton1"))->click();
    });
    QTest::mouseClick(form.BitBtn7, Qt::LeftButton); // returns when the box is closed
    // wasModal starts as false, so this also fails if the box didn't open and the timer ran at
    // some other moment.
    QVERIFY(wasModal);
    QVERIFY(!about.isVisible());
}

void TestMainWindow::exitClosesWindow() {
    TPromptScope prompt;
    TForm1 form;
    form.show();
    bool closed = false;
    // The signal is watched as well as the visibility, because a window that is merely hidden
    // would pass the second check alone.
    connect(&form, &TForm1::Closed, this, [&] { closed = true; });
    QTest::mouseClick(form.BitBtn9, Qt::LeftButton);
    QVERIFY(closed);
    QVERIFY(!form.isVisible());
}

void TestMainWindow::errorReachingEventLoopIsShown() {
    TPromptScope prompt;
    TThrower thrower;
    QEvent event(QEvent::User);
    // Even a direct sendEvent() passes through notify() of the application object, which is where
    // an error from an event handler can be caught before it reaches Qt. Without that the
    // exception would leave this call and fail the test.
    QCoreApplication::sendEvent(&thrower, &event);
    QCOMPARE(prompt->exceptions, QStringList{"Parser error"});
    // The application carries on: events are still delivered.
    bool delivered = false;
    QTimer::singleShot(0, this, [&] { delivered = true; });
    // Runs the event loop until the timer has fired or a time limit has passed.
    QTRY_VERIFY(delivered);
    // This time the error arises inside the event loop. A posted event has to be on the heap,
    // because Qt takes it over and deletes it after delivery.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    // Two messages in all: one from the event that was sent and one from the event that was
    // posted.
    QTRY_COMPARE(prompt->exceptions.size(), qsizetype(2));
}

namespace {
// Presses a button of the message box that is about to open, once the event loop runs it.
void AnswerNextBox(std::function<void(QMessageBox&)> answer, QMessageBox** seen = nullptr) {
    // The timer must be started before the call that opens the box, since that call blocks until
    // the box closes. The function is moved into the lambda because AnswerNextBox() has returned
    // by the time the timer fires.
    QTimer::singleShot(0, [answer = std::move(answer), seen] {
        // Gives null if no modal window is open or if it isn't a message box; then no button is
        // pressed, and the caller learns of it through seen, if it passed that.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (seen) *seen = box;
        if (box) answer(*box);
    });
}
} // namespace

void TestMainWindow::realOverwriteBox_data() {
    QTest::addColumn<int>("button"); // QMessageBox::StandardButton, or 0 for the Escape key
    QTest::addColumn<int>("answer");
    // The real message box answers with Qt's button values and the program uses its own type, so
    // both are stored as int and the rows fix how one maps to the other.
    QTest::newRow("Yes") << int(QMessageBox::Yes) << int(TOverwriteAnswer::Yes);
    QTest::newRow("No") << int(QMessageBox::No) << int(TOverwriteAnswer::No);
    QTest::newRow("Cancel") << int(QMessageBox::Cancel) << int(TOverwriteAnswer::Cancel);
    QTest::newRow("Yes to All") << int(QMessageBox::YesToAll) << int(TOverwriteAnswer::YesToAll);
    // Closing the box without a choice must count as Cancel and not as No: the user hasn't
    // answered for this file.
    QTest::newRow("closed with Escape") << 0 << int(TOverwriteAnswer::Cancel);
}

void TestMainWindow::realOverwriteBox() {
    QFETCH(int, button);
    QFETCH(int, answer);
    // The real prompt instead of the scripted one, so an actual message box opens and has to be
    // answered from within.
    TQtPrompt prompt;
    QStringList buttons;
    // Capturing locals by reference works because AskOverwrite() doesn't return until the box is
    // closed, so they are still alive when this runs.
    AnswerNextBox([&](QMessageBox& box) {
        for (QAbstractButton* b : box.buttons()) buttons << QString::number(int(box.standardButton(b)));
        if (button == 0)
            QTest::keyClick(&box, Qt::Key_Escape);
        else
            box.button(QMessageBox::StandardButton(button))->click();
    });
    const QString text = QStringLiteral("File /x/a.tif already exists! \r\n Are you sure you want to overwrite it?");
    QCOMPARE(int(prompt.AskOverwrite(nullptr, text)), answer);
    // The table covers four buttons, and the box must offer that many, so a button added later
    // fails here until it gets a row.
    QCOMPARE(buttons.size(), qsizetype(4));
}

void TestMainWindow::realSkinChooser() {
    TQtPrompt prompt;
    const QString title = QStringLiteral("Select skin");
    bool roomy = false;
    // Queued first because SelectSkin() blocks while its dialog is open, as with the message
    // boxes.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        // Lets pending layout and resize events run, so the widths measured below are the final
        // ones.
        QApplication::processEvents();
        int buttons = 0;
        for (QPushButton* b : dialog->findChildren<QPushButton*>()) buttons += b->sizeHint().width();
        // The title needs its own width plus 60 pixels to spare for the window frame and its
        // buttons, and the dialog must be wider than its push buttons side by side.
        roomy = dialog->width() >= dialog->fontMetrics().horizontalAdvance(title) + 60 && dialog->width() > buttons;
        // Each button must also have a caption and be wide enough to show it in full.
        for (QPushButton* b : dialog->findChildren<QPushButton*>()) roomy = roomy && !b->text().isEmpty() && b->width() >= b->fontMetrics().horizontalAdvance(b->text());
        // Chooses by text, as the list does; the prompt has to turn the name back into its place
        // in SkinNames(), and Chrome is at index 3.
        dialog->setTextValue(QStringLiteral("Chrome"));
        dialog->accept();
    });
    QCOMPARE(prompt.SelectSkin(nullptr, title, SkinNames(), 0), std::optional<int>(3));
    // Checked after the dialog has closed. The result starts as false, so measurements that were
    // not taken count as a failure.
    QVERIFY(roomy);
}

void TestMainWindow::realErrorBox() {
    TQtPrompt prompt;
    QString caption, text;
    qsizetype buttons = 0;
    // Copies the texts out while the box exists, since it may be gone by the time Error() returns,
    // and then presses OK so that the call can end.
    AnswerNextBox([&](QMessageBox& box) {
        caption = box.windowTitle();
        text = box.text();
        buttons = box.buttons().size();
        box.button(QMessageBox::Ok)->click();
    });
    prompt.Error(nullptr, QStringLiteral("Error"), QStringLiteral("Target Path doesn't exist. Process stopped."));
    QCOMPARE(caption, QStringLiteral("Error"));
    QCOMPARE(text, QStringLiteral("Target Path doesn't exist. Process stopped."));
    // An error leaves nothing to decide, so OK must be the single button.
    QCOMPARE(buttons, qsizetype(1));
}

int main(int argc, char** argv) {
    // The program's own application class instead of a plain QApplication, because its error
    // handling is under test. It has to exist before the first widget is created and before
    // qExec() runs the tests.
    TApplication app(argc, argv);
    TestMainWindow test;
    // The result is 0 when everything passed and otherwise reflects the failures, so it serves as
    // the exit code of the test program.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
