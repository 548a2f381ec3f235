#include "app/screenshots.h"

#include "app/aboutbox.h"
#include "app/form1.h"
#include "app/skins.h"

#include <QApplication>
#include <QDir>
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
