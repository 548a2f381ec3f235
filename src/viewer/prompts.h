// Every dialog and message of the viewer goes through this interface, so tests can answer them.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace vellumor {

// Settings of a file dialog: title, filter ("Description|patterns|Description|patterns..."), selection.
struct TFileDialogSetup {
    QString Title;
    QString Filter;
    bool MultiSelect = false;
    // Folder the dialog opens in (the current document's or the last one used); empty: the home folder.
    QString Directory = {};
};

// Answers to "save the changes?": save them, throw them away, or do not go on.
enum class TSaveChangesAnswer { Save, Discard, Cancel };

class TViewerPrompts {
public:
    virtual ~TViewerPrompts() = default;
    // The chosen files in the dialog's order; empty when the user cancelled.
    virtual QStringList OpenFiles(QWidget* parent, const TFileDialogSetup& dialog) = 0;
    // The chosen file name; empty when the user cancelled. Never asks before overwriting.
    virtual QString SaveFile(QWidget* parent, const TFileDialogSetup& dialog) = 0;
    virtual void ShowError(QWidget* parent, const QString& text) = 0;
    // The compression of a video being saved: "DIB " (uncompressed) or "MJPG"; empty when the user
    // cancelled.
    virtual QString ChooseAVICodec(QWidget* parent) = 0;
    // Shows the help page (an HTML file).
    virtual void ShowHelp(QWidget* parent, const QString& helpFile) = 0;
    // Asks whether changes to the document are to be saved, with Yes, No and Cancel; any other way of
    // closing the box is Cancel. Prompts that do not ask let the changes go, as before.
    virtual TSaveChangesAnswer AskSaveChanges(QWidget* parent, const QString& text) {
        (void)parent;
        (void)text;
        return TSaveChangesAnswer::Discard;
    }
};

// The real dialogs: Qt file dialogs, a message box and a help browser window.
class TQtViewerPrompts : public TViewerPrompts {
public:
    QStringList OpenFiles(QWidget* parent, const TFileDialogSetup& dialog) override;
    QString SaveFile(QWidget* parent, const TFileDialogSetup& dialog) override;
    void ShowError(QWidget* parent, const QString& text) override;
    QString ChooseAVICodec(QWidget* parent) override;
    void ShowHelp(QWidget* parent, const QString& helpFile) override;
    TSaveChangesAnswer AskSaveChanges(QWidget* parent, const QString& text) override;
};


} // namespace vellumor
