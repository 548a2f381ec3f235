/*
 * Builds the fixed-size about dialog and the link labels in it. The two addresses are read from
 * the settings while the dialog is being constructed, so a changed setting shows in the next
 * dialog made. A click on a link goes from the mouse release through the clicked signal to the
 * prompt object, which opens the address.
 */
#include "app/aboutbox.h"

#include "app/prompt.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>

namespace vellumor {

namespace {
constexpr const char* kDefaultHomePage = "https://www.quorvia.example";
constexpr const char* kDefaultSupport = "support@quorvia.example";

// A value that is missing, empty or made of blanks gives the fallback, so clearing a setting
// brings the built-in address back.
QString AboutSetting(const char* key, const char* fallback) {
    QSettings settings(QStringLiteral("Quorvia Software"), QStringLiteral("Vellumor"));
    const QString value = settings.value(QStringLiteral("About/") + QLatin1String(key)).toString().trimmed();
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

QLabel* AddLabel(QWidget* parent, const char* name, const QString& text, int x, int y, int w) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(x, y, w, 16);
    return label;
}
} // namespace

QString HomePageAddress() { return AboutSetting("HomePage", kDefaultHomePage); }
QString SupportAddress() { return AboutSetting("Support", kDefaultSupport); }

TLinkLabel::TLinkLabel(const QString& text, const QString& url, QWidget* parent)
    : QLabel(text, parent), url_(url) {
    setCursor(Qt::PointingHandCursor);
    setToolTip(url);
    // Each skin gives links a colour that reads on its background; the underline marks them as clickable.
    setProperty("link", true);
    setStyleSheet(QStringLiteral("text-decoration: underline; background: transparent;"));
    // The label connects to its own signal, so other code can listen to clicked as well without
    // replacing the opening of the address.
    connect(this, &TLinkLabel::clicked, this, [this] { Prompt().OpenUrl(url_); });
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    // The release counts just when the pointer is still over the label, so pressing and then
    // dragging away cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
    QLabel::mouseReleaseEvent(event);
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    setModal(true);
    setFixedSize(250, 171);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    AddLabel(this, "bsSkinStdLabel1", QStringLiteral("Product Name :  Vellumor"), 16, 16, 218);
    AddLabel(this, "bsSkinStdLabel2", QStringLiteral("Version: 2.0"), 16, 40, 218);
    AddLabel(this, "bsSkinStdLabel3", QStringLiteral("Home Page : "), 16, 64, 72);
    const QString home = HomePageAddress();
    QString shown = home;
    shown.remove(QRegularExpression(QStringLiteral("^[a-z]+://")));
    // The label shows the address without its lower-case scheme, while the link and its tooltip
    // keep the full one.
    auto* homeLink = new TLinkLabel(shown, home, this);
    homeLink->setObjectName(QStringLiteral("bsSkinLinkLabel1"));
    homeLink->setGeometry(88, 64, 156, 16);
    AddLabel(this, "bsSkinStdLabel4", QStringLiteral("Support :"), 16, 88, 72);
    const QString support = SupportAddress();
    auto* supportLink = new TLinkLabel(support, QStringLiteral("mailto:") + support, this);
    supportLink->setObjectName(QStringLiteral("bsSkinLinkLabel2"));
    supportLink->setGeometry(88, 88, 156, 16);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("bsSkinButton1"));
    ok->setGeometry(85, 128, 80, 25);
    // The default button answers Enter, so the box can be closed from the keyboard.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    // Subtracting the dialog's own centre turns the screen's centre into a top left corner.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

} // namespace vellumor
