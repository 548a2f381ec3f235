#include "app/screenshots.h"

#include "app/aboutbox.h"
#include "app/form1.h"
#include "app/joblistmodel.h"
#include "app/skins.h"

#include <QApplication>
#include <QDir>
#include <QProgressBar>
#include <QTableView>
#include <QLineEdit>
#include <QPixmap>

#include <cstdio>

namespace vellumor {

namespace {
bool Save(QWidget& widget, const QString& path) {
    widget.show();
    QApplication::processEvents();
    const bool ok = widget.grab().save(path);
    if (!ok) std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(path));
    return ok;
}
} // namespace

int TakeScreenshots(TForm1& form, TAboutBox& aboutBox, const QString& folder) {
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
    return ok ? 0 : 1;
}

} // namespace vellumor
