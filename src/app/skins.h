// The skins of the application: five style sheets compiled into the program. One TSkinData object
// (the main window's bsSkinData1) decides the look of every window: switching the skin restyles the
// whole application at once. The chosen skin is not remembered; every start begins with the first.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <iterator>

namespace vellumor {

struct TSkinEntry {
    const char* description; // shown in the skin chooser
    const char* fileName;    // the skin's name inside the program's resources
};

// The skins in the order the chooser lists them.
inline constexpr TSkinEntry kSkins[] = {
    {"Mercury", "Charm.skn"},     {"ColorExpert", "ColorExpert.skn"}, {"UltraFX", "UltraFX2.skn"},
    {"Chrome", "Chrome2.skn"},    {"iMetal", "iMetal2.skn"},
};
inline constexpr int kSkinCount = static_cast<int>(std::size(kSkins));

// Names of the skins, in order.
QStringList SkinNames();
// The style sheet of a skin; empty for an index out of range.
QString SkinStyleSheet(int index);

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
