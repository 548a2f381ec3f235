/*
 * Puts the viewer's questions to the user through Qt widgets. The file dialogs, message boxes and
 * codec list block until they are answered, and where there is a result it comes back as a plain
 * value, in which an empty string or list means that the user backed out. The help page is
 * different: its window is shown and left open while the caller goes on. Nothing is kept here
 * between calls.
 */
#include "viewer/prompts.h"

#include "viewer/file_filters.h"

#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QShortcut>
#include <QTextBrowser>
#include <QUrl>

namespace vellumor {

namespace {
// A folder that has since been removed falls back to the home folder just as an empty one does.
// The empty test is needed as well, because a QDir made from an empty string stands for the
// current directory, which does exist.
QString StartFolder(const TFileDialogSetup& d) {
    return !d.Directory.isEmpty() && QDir(d.Directory).exists() ? d.Directory : QDir::homePath();
}
} // namespace

QStringList TQtViewerPrompts::OpenFiles(QWidget* parent, const TFileDialogSetup& d) {
    QFileDialog dlg(parent, d.Title, StartFolder(d), QtNameFilters(d.Filter, true).join(";;"));
    dlg.setFileMode(d.MultiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    if (dlg.exec() != QDialog::Accepted) return {};
    return dlg.selectedFiles();
}

QString TQtViewerPrompts::SaveFile(QWidget* parent, const TFileDialogSetup& d) {
    QFileDialog dlg(parent, d.Title, StartFolder(d), QtNameFilters(d.Filter).join(";;"));
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    // In save mode Qt would ask about an existing file by itself, which the interface rules out.
    dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
    return dlg.selectedFiles().first();
}

void TQtViewerPrompts::ShowError(QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, "Vellumor", text);
}

TSaveChangesAnswer TQtViewerPrompts::AskSaveChanges(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, "Vellumor", text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                    parent);
    box.setObjectName("SaveChangesBox");
    // Escape and the title bar's close button both count as Cancel this way, and so end in the
    // default branch below.
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
    case QMessageBox::Yes: return TSaveChangesAnswer::Save;
    case QMessageBox::No: return TSaveChangesAnswer::Discard;
    default: return TSaveChangesAnswer::Cancel;
    }
}

QString TQtViewerPrompts::ChooseAVICodec(QWidget* parent) {
    const QStringList choices = {"Uncompressed (DIB)", "Motion JPEG (MJPG)"};
    bool ok = false;
    const QString pick =
        QInputDialog::getItem(parent, "Video compression", "Compression of the video frames:", choices, 0, false, &ok);
    if (!ok) return {};
    // Both codes are four characters long, so the blank at the end of "DIB " belongs to the value.
    return pick == choices[1] ? QStringLiteral("MJPG") : QStringLiteral("DIB ");
}

void TQtViewerPrompts::ShowHelp(QWidget* parent, const QString& helpFile) {
    auto* browser = new QTextBrowser(parent);
    browser->setObjectName("HelpBrowser");
    // A widget with a parent would otherwise be drawn inside that parent instead of getting a
    // window of its own.
    browser->setWindowFlag(Qt::Window);
    // Each call makes a new browser. Without this the closed ones would pile up until the parent
    // is destroyed.
    browser->setAttribute(Qt::WA_DeleteOnClose);
    browser->setWindowTitle("Vellumor Help");
    browser->setOpenExternalLinks(true);
    browser->setSource(QUrl::fromLocalFile(helpFile));
    browser->resize(640, 520);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), browser);
    QObject::connect(escape, &QShortcut::activated, browser, &QWidget::close);
    browser->show();
}

} // namespace vellumor
