/*
 * Takes the documentation pictures from the program's live windows. It puts example rows and marks
 * into the main window, then steps through the skins and grabs the windows into PNG files. The
 * skin is switched through the main window's skin data, which restyles the whole application, so
 * the about box and the viewer follow without a call of their own. The viewer needs a real
 * document, so a small fax TIFF is generated in the target folder and deleted at the end. A
 * picture that cannot be written is reported on stderr and turns the exit status to 1, but the
 * remaining ones are still tried.
 */
#include "app/screenshots.h"

#include "app/aboutbox.h"
#include "app/form1.h"
#include "app/joblistmodel.h"
#include "app/skins.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "viewer/form3.h"
#include "viewer/mview_widget.h"

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QTableView>
#include <QLineEdit>
#include <QPixmap>

#include <cstdio>
#include <cstring>

namespace vellumor {

namespace {
// Shows the window and runs the pending events first, so that layout and style sheet have taken
// effect before grab() renders it.
bool Save(QWidget& widget, const QString& path) {
    widget.show();
    QApplication::processEvents();
    const bool ok = widget.grab().save(path);
    if (!ok) std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(path));
    return ok;
}
// A letter-sized page of text at 100 dpi as a fax page (1 bit per pixel).
TIEBitmap TextPage(int number) {
    // The rows are copied unchanged into the ie24RGB page below, so the picture must have the same
    // three bytes per pixel.
    QImage picture(850, 1100, QImage::Format_BGR888);
    picture.fill(Qt::white);
    QPainter p(&picture);
    p.setPen(Qt::black);
    QFont heading(QStringLiteral("DejaVu Serif"), 22, QFont::Bold);
    p.setFont(heading);
    p.drawText(QRect(80, 80, 690, 50), Qt::AlignLeft, QStringLiteral("Annual report, part %1").arg(number));
    p.setFont(QFont(QStringLiteral("DejaVu Serif"), 11));
    const QString text = QStringLiteral(
        "The figures of this year show steady growth in every region. Orders rose by a tenth, while the cost of "
        "delivery fell for the third year in a row. The new warehouse opened in spring and now ships most of "
        "the orders of the north on the day they arrive. ");
    for (int block = 0; block < 5; ++block)
        p.drawText(QRect(80, 160 + block * 170, 690, 160), Qt::TextWordWrap, text + text);
    p.end();
    TIEBitmap page(picture.width(), picture.height(), ie24RGB);
    // Copied row by row because the two images may pad their rows differently: 850 pixels are 2550
    // bytes, while QImage aligns a row to 2552.
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(page.GetScanLine(y), picture.constScanLine(y), static_cast<size_t>(picture.width()) * 3);
    // Group 4 fax compression, set in SaveViewer, only takes pages of 1 bit per pixel.
    page.ConvertTo(ie1g);
    return page;
}

// The window as the desktop shows it: a title bar with the window's title above its contents.
bool SaveWithTitle(QWidget& widget, const QString& path) {
    widget.show();
    QApplication::processEvents();
    const QPixmap body = widget.grab();
    const int bar = 26;
    // grab() gives the contents without the window frame, so the picture is made 26 pixels taller
    // and the body is drawn below the bar.
    QImage shot(body.width(), body.height() + bar, QImage::Format_RGB32);
    shot.fill(QColor(0x3c, 0x3f, 0x44));
    QPainter p(&shot);
    p.setPen(Qt::white);
    QFont font = QApplication::font();
    font.setBold(true);
    p.setFont(font);
    QString title = widget.windowTitle();
    // windowTitle() returns Qt's "[*]" placeholder as it was set. A real title bar shows "*" in
    // its place for a modified window and nothing otherwise.
    title.replace(QStringLiteral("[*]"), widget.isWindowModified() ? QStringLiteral("*") : QString());
    p.drawText(QRect(10, 0, body.width() - 20, bar), Qt::AlignVCenter | Qt::AlignLeft, title);
    p.drawPixmap(0, bar, body);
    p.end();
    const bool ok = shot.save(path);
    if (!ok) std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(path));
    return ok;
}

// The viewer on a document of four pages, the second one shown.
bool SaveViewer(TForm3& viewer, const QString& folder, const QString& path) {
    const QString document = QDir(folder).filePath(QStringLiteral("annual-report.tif"));
    {
        // The inner block destroys the page images before the viewer turns to the file.
        TImageMView pages;
        for (int n = 1; n <= 4; ++n) pages.SetImage(pages.AppendImage(), TextPage(n));
        for (int n = 0; n < 4; ++n) pages.GetImageMIO().GetParams(n)->TIFF_COMPRESSION = ioTIFF_G4FAX;
        pages.GetImageMIO().SaveToFile(document.toStdString());
        if (pages.GetImageMIO().Aborting) return false;
    }
    // This runs once per skin and once more at the end, always with the same path, so the viewer
    // is asked to open the document only while it is not in its list.
    if (!viewer.ConvertedFiles.contains(document)) viewer.ViewFiles({document});
    viewer.WaitForDocument();
    viewer.showNormal();
    viewer.resize(900, 640);
    viewer.SpeedButton7Click();
    viewer.SpeedButton9Click();
    QApplication::processEvents();
    viewer.ImageMView1()->Model().WaitForThumbnails();
    // Another round of events after the wait, so that finished thumbnails can be painted before
    // the grab.
    QApplication::processEvents();
    return SaveWithTitle(viewer, path);
}
} // namespace

int TakeScreenshots(TForm1& form, TAboutBox& aboutBox, TForm3& viewer, const QString& folder) {
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", qPrintable(folder));
        return 1;
    }
    const QDir dir(folder);
    form.ComboBox_Dir_Target->setText(QStringLiteral("/home/ada/Converted/"));
    form.Jobs().AddFiles({"/home/ada/Documents/annual-report.pdf", "/home/ada/Documents/annual-report.ps",
                          "/home/ada/Drawings/logo.eps", "/home/ada/Drawings/poster.ai", "/home/ada/Print/invoice.prn",
                          "/home/ada/Print/label sheet.ps"});
    form.Jobs().SetDone(0, true);
    form.Jobs().SetDone(1, true);
    // The rows were changed directly in the list, behind the model's back. The model has to catch
    // up before a row can be selected in the table.
    form.JobModel().Refresh();
    form.ListView_Files->selectRow(2);
    // Two of the six rows are marked done, which is 33 percent; the selected row 2 is the first
    // one not done.
    form.CGauge11->setValue(33);
    bool ok = true;
    for (int i = 0; i < kSkinCount; ++i) {
        form.SkinData().SetSkinIndex(i);
        // "&=" still calls Save after an earlier failure, where "&&" would skip it.
        ok &= Save(form, dir.filePath(QStringLiteral("main-window-%1.png").arg(SkinNames()[i])));
    }
    for (int i = 0; i < kSkinCount; ++i) {
        form.SkinData().SetSkinIndex(i);
        ok &= Save(aboutBox, dir.filePath(QStringLiteral("about-box-%1.png").arg(SkinNames()[i])));
        ok &= SaveViewer(viewer, folder, dir.filePath(QStringLiteral("viewer-%1.png").arg(SkinNames()[i])));
    }
    form.SkinData().SetSkinIndex(0);
    ok &= Save(form, dir.filePath(QStringLiteral("main-window.png")));
    ok &= Save(aboutBox, dir.filePath(QStringLiteral("about-box.png")));
    ok &= SaveViewer(viewer, folder, dir.filePath(QStringLiteral("viewer.png")));
    QFile::remove(dir.filePath(QStringLiteral("annual-report.tif")));
    return ok ? 0 : 1;
}

} // namespace vellumor
