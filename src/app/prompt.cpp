/*
 * Puts the program's questions and messages behind one replaceable object. Prompt() hands out the
 * current one, which is the Qt implementation unless SetPrompt has put another in its place. The
 * Qt methods that open a dialog block until the user answers, and a cancelled choice comes back as
 * an empty list, an empty optional or a Cancel value.
 */
#include "app/prompt.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>

namespace vellumor {

namespace {
// Created on first use. The owning pointer itself is returned by reference so that SetPrompt can
// exchange it.
std::unique_ptr<TPrompt>& Current() {
    static std::unique_ptr<TPrompt> prompt = std::make_unique<TQtPrompt>();
    return prompt;
}

QString Caption() {
    const QString name = QApplication::applicationDisplayName();
    return name.isEmpty() ? QStringLiteral("Vellumor") : name;
}
} // namespace

// The reference follows no later exchange: after SetPrompt it still means the former object, which
// then belongs to SetPrompt's caller.
TPrompt& Prompt() { return *Current(); }

std::unique_ptr<TPrompt> SetPrompt(std::unique_ptr<TPrompt> prompt) {
    // Null brings back the Qt dialogs, so the current pointer is never null and Prompt() can
    // dereference it unchecked.
    if (!prompt) prompt = std::make_unique<TQtPrompt>();
    // After the swap the local holds the former prompt; the caller can keep it and pass it back
    // later to restore it.
    Current().swap(prompt);
    return prompt;
}

QStringList TQtPrompt::OpenFiles(QWidget* parent, const TOpenFilesRequest& request) {
    QFileDialog dialog(parent, request.title, request.initialDir);
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    const QStringList filters = QtNameFilters(request.filter);
    dialog.setNameFilters(filters);
    // The index counts from 0; one outside the list leaves the dialog's own initial filter.
    if (request.filterIndex >= 0 && request.filterIndex < filters.size())
        dialog.selectNameFilter(filters[request.filterIndex]);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

std::optional<QString> TQtPrompt::SelectFolder(QWidget* parent, const QString& title, const QString& startDir) {
    QFileDialog dialog(parent, title, startDir);
    dialog.setObjectName(QStringLiteral("bsSkinSelectDirectoryDialog1"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // The emptiness test guards the front() call below.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front();
}

// Takes its caption from the caller, unlike the other boxes, which use the program name.
void TQtPrompt::Error(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

TOverwriteAnswer TQtPrompt::AskOverwrite(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, Caption(), text,
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel | QMessageBox::YesToAll, parent);
    box.setObjectName(QStringLiteral("bsSkinMessage1"));
    // Escape or closing the window counts as Cancel, so dismissing the question never permits an
    // overwrite.
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
    case QMessageBox::Yes: return TOverwriteAnswer::Yes;
    case QMessageBox::No: return TOverwriteAnswer::No;
    case QMessageBox::YesToAll: return TOverwriteAnswer::YesToAll;
    default: return TOverwriteAnswer::Cancel;
    }
}

bool TQtPrompt::AskYesNo(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, Caption(), text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("bsSkinMessage1"));
    // No is the only button with a rejecting role, so Qt also uses it for Escape.
    return box.exec() == QMessageBox::Yes;
}

void TQtPrompt::Message(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, Caption(), text, QMessageBox::Ok, parent);
    box.exec();
}

std::optional<int> TQtPrompt::SelectSkin(QWidget* parent, const QString& title, const QStringList& skins,
                                         int current) {
    bool ok = false;
    // The false argument makes the list read-only, so the user can pick a name but not type one.
    const QString chosen = QInputDialog::getItem(parent, title, QStringLiteral("Skin:"), skins, current, false, &ok);
    if (!ok) return std::nullopt;
    // The dialog returns text, which is looked up again for its position; the names have to be
    // distinct for the index to identify one skin.
    const int index = static_cast<int>(skins.indexOf(chosen));
    if (index < 0) return std::nullopt;
    return index;
}

void TQtPrompt::ShowException(const QString& message) {
    QMessageBox box(QMessageBox::Critical, Caption(), message, QMessageBox::Ok);
    box.exec();
}

void TQtPrompt::OpenUrl(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

} // namespace vellumor
