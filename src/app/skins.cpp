/*
 * Looks up skins in kSkins by index and applies them. TSkinData loads the sheet, stores the index,
 * restyles the application and only then emits SkinChanged, so receivers already find the new look
 * in place.
 */
#include "app/skins.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QPixmap>

// The style sheets live in a resource file of a static library: make sure the linker keeps them.
static void InitSkinResources() { Q_INIT_RESOURCE(skins); }

namespace vellumor {

QStringList SkinNames() {
    QStringList names;
    for (const TSkinEntry& skin : kSkins) names << QString::fromLatin1(skin.description);
    return names;
}

QString SkinStyleSheet(int index) {
    if (index < 0 || index >= kSkinCount) return {};
    // Needed before the ":/" path is opened. Qt wants Q_INIT_RESOURCE outside any namespace, hence
    // the helper at the top.
    InitSkinResources();
    QFile file(QStringLiteral(":/skins/") + QString::fromLatin1(kSkins[index].fileName));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QIcon SkinIcon(int index, const QIcon& icon, const QSize& size) {
    if (index < 0 || index >= kSkinCount || !kSkins[index].iconColor) return icon;
    QPixmap pixmap = icon.pixmap(size);
    QPainter painter(&pixmap);
    // SourceIn keeps the transparency of the picture and replaces its colours, so the shape
    // survives in one flat colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), QColor(QLatin1String(kSkins[index].iconColor)));
    painter.end();
    return QIcon(pixmap);
}

TSkinData::TSkinData(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("bsSkinData1"));
    // Emits SkinChanged too, but nobody can be connected yet.
    SetSkinIndex(0);
}

void TSkinData::SetSkinIndex(int index) {
    if (index < 0 || index >= kSkinCount) return;
    const QString sheet = SkinStyleSheet(index);
    index_ = index;
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet(sheet);
    emit SkinChanged(index);
}

} // namespace vellumor
