// The skins of the application: five style sheets compiled into the program. One TSkinData object
// (the main window's bsSkinData1) decides the look of every window: switching the skin restyles the
// whole application at once. The chosen skin is not remembered; every start begins with the first.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QStringList>

#include <iterator>

namespace vellumor {

struct TSkinEntry {
    const char* description; // shown in the skin chooser
    const char* fileName;    // the skin's name inside the program's resources
    const char* iconColor;   // button pictures are drawn in this colour; null keeps their own colours
};

// The skins in the order the chooser lists them.
inline constexpr TSkinEntry kSkins[] = {
    {"Mercury", "Charm.skn", nullptr},      {"ColorExpert", "ColorExpert.skn", "#ffffff"},
    {"UltraFX", "UltraFX2.skn", "#00d8ff"}, {"Chrome", "Chrome2.skn", nullptr},
    {"iMetal", "iMetal2.skn", "#f5c26b"},
};
inline constexpr int kSkinCount = static_cast<int>(std::size(kSkins));

// Names of the skins, in order.
QStringList SkinNames();
// The style sheet of a skin; empty for an index out of range.
QString SkinStyleSheet(int index);
// A button picture as a skin shows it: in the skin's picture colour, or unchanged.
QIcon SkinIcon(int index, const QIcon& icon, const QSize& size);

class TSkinData : public QObject {
    Q_OBJECT
public:
    explicit TSkinData(QObject* parent = nullptr);

    int SkinIndex() const { return index_; }
    // Switches every window of the application to the skin; an index out of range changes nothing.
    void SetSkinIndex(int index);

signals:
    void SkinChanged(int index);

private:
    int index_ = -1;
};

} // namespace vellumor
