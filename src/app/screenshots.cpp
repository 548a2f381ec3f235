#include "app/screenshots.h"

#include "app/aboutbox.h"
#include "app/form1.h"
#include "app/joblistmodel.h"
#include "app/skins.h"
#include "imageio/imagemview.h"
#include "viewer/form3.h"
#include "viewer/mview_widget.h"

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QDir>
#include <QProgressBar>
#include <QTableView>
#include <QLineEdit>
#include <QPixmap>

#include <cstdio>
#include <cstring>

namespace vellumor {

namespace {
bool Save(QWidget& widget, const QString& path) {
    widget.show();
    QApplication::processEvents();
    const bool ok = widget.grab().save(path);
    if (!ok) std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(path));
    return ok;
}
// A letter-sized page of text at 100 dpi as a fax page (1 bit per pixel).
TIEBitmap TextPage(int number) {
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
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(page.GetScanLine(y), picture.constScanLine(y), static_cast<size_t>(picture.width()) * 3);
    page.ConvertTo(ie1g);
    return page;
}

bool SaveViewer(TForm3& viewer, const QString& path) {
    viewer.show();
    TImageMView& pages = viewer.Pages();
    pages.Clear();
    for (int n = 1; n <= 4; ++n) pages.SetImage(pages.AppendImage(), TextPage(n));
    viewer.RefreshPageCaptions();
    pages.SetSelectedItem(1);
    viewer.ImageMView1Click();
    viewer.showNormal();
    viewer.resize(900, 640);
    QApplication::processEvents();
    viewer.ImageMView1()->Model().WaitForThumbnails();
    return Save(viewer, path);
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
    form.JobModel().Refresh();
    form.ListView_Files->selectRow(2);
    form.CGauge11->setValue(33);
    bool ok = true;
    for (int i = 0; i < kSkinCount; ++i) {
        form.SkinData().SetSkinIndex(i);
        ok &= Save(form, dir.filePath(QStringLiteral("main-window-%1.png").arg(SkinNames()[i])));
    }
    form.SkinData().SetSkinIndex(0);
    ok &= Save(form, dir.filePath(QStringLiteral("main-window.png")));
    ok &= Save(aboutBox, dir.filePath(QStringLiteral("about-box.png")));
    ok &= SaveViewer(viewer, dir.filePath(QStringLiteral("viewer.png")));
    return ok ? 0 : 1;
}

} // namespace vellumor
