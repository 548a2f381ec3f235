// Every dialog and message box of the main window and the about box goes through TPrompt, so that
// the windows never talk to the user directly: the program installs TQtPrompt (real dialogs), tests
// install an object that answers from a script and records what was asked.
#pragma once

#include "batch/run.h"
#include "viewer/file_filters.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QWidget;

namespace vellumor {

// An open dialog for several existing files.
struct TOpenFilesRequest {
    QString title;       // window title
    QString initialDir;  // folder the dialog opens in; empty lets the dialog choose
    QString filter;      // "Description|patterns|Description|patterns..." (patterns separated by ";")
    int filterIndex = 0; // entry chosen when the dialog opens
};

class TPrompt {
public:
    virtual ~TPrompt() = default;

    // The files chosen, in the order the dialog lists them; empty when the user cancelled.
    virtual QStringList OpenFiles(QWidget* parent, const TOpenFilesRequest& request) = 0;
    // The folder chosen; nullopt when the user cancelled.
    virtual std::optional<QString> SelectFolder(QWidget* parent, const QString& title, const QString& startDir) = 0;
    // A plain message box with an OK button only.
    virtual void Error(QWidget* parent, const QString& caption, const QString& text) = 0;
    // The confirmation with Yes, No, Cancel and Yes to All; closing it any other way is Cancel.
    virtual TOverwriteAnswer AskOverwrite(QWidget* parent, const QString& text) = 0;
    // A confirmation with Yes and No; true on Yes.
    virtual bool AskYesNo(QWidget* parent, const QString& text) = 0;
    // A message with an OK button (used for messages of the interpreter component).
    virtual void Message(QWidget* parent, const QString& text) = 0;
    // The skin chooser: the index chosen, nullopt when the user cancelled.
    virtual std::optional<int> SelectSkin(QWidget* parent, const QString& title, const QStringList& skins,
                                          int current) = 0;
    // An error that reached the event loop, shown with its message.
    virtual void ShowException(const QString& message) = 0;
    // Opens a web page or starts a mail (link labels of the about box).
    virtual void OpenUrl(const QString& url) = 0;
};

// The prompt every window uses. Never null: a TQtPrompt until someone installs another.
TPrompt& Prompt();
// Installs a prompt and returns the one it replaces.
std::unique_ptr<TPrompt> SetPrompt(std::unique_ptr<TPrompt> prompt);


// The real dialogs and message boxes.
class TQtPrompt : public TPrompt {
public:
    QStringList OpenFiles(QWidget* parent, const TOpenFilesRequest& request) override;
    std::optional<QString> SelectFolder(QWidget* parent, const QString& title, const QString& startDir) override;
    void Error(QWidget* parent, const QString& caption, const QString& text) override;
    TOverwriteAnswer AskOverwrite(QWidget* parent, const QString& text) override;
    bool AskYesNo(QWidget* parent, const QString& text) override;
    void Message(QWidget* parent, const QString& text) override;
    std::optional<int> SelectSkin(QWidget* parent, const QString& title, const QStringList& skins,
                                  int current) override;
    void ShowException(const QString& message) override;
    void OpenUrl(const QString& url) override;
};

} // namespace vellumor
