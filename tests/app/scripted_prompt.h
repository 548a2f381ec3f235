// A prompt that answers from a script and records every question, for driving the windows in tests.
#pragma once

#include "app/prompt.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <optional>
#include <vector>

namespace vellumor::test {

class TScriptedPrompt : public TPrompt {
public:
    struct TErrorBox {
        QString caption, text;
    };

    // Answers, consumed in order; an empty queue answers "cancel" (or No).
    std::deque<QStringList> openAnswers;
    std::deque<QString> folderAnswers; // a null string cancels
    std::deque<TOverwriteAnswer> overwriteAnswers;
    std::deque<bool> yesNoAnswers;
    std::deque<std::optional<int>> skinAnswers;

    // What was asked.
    std::vector<TOpenFilesRequest> openRequests;
    QStringList folderTitles, folderStarts;
    std::vector<TErrorBox> errors;
    QStringList overwriteQuestions;
    QStringList yesNoQuestions;
    QStringList messages;
    QStringList skinTitles;
    std::vector<QStringList> skinLists;
    std::vector<int> skinCurrents;
    QStringList exceptions;
    QStringList exceptionDetails; // the details of each entry of exceptions (empty for plain ones)
    QStringList urls;

    QStringList OpenFiles(QWidget* parent, const TOpenFilesRequest& request) override;
    std::optional<QString> SelectFolder(QWidget* parent, const QString& title, const QString& startDir) override;
    void Error(QWidget* parent, const QString& caption, const QString& text) override;
    TOverwriteAnswer AskOverwrite(QWidget* parent, const QString& text) override;
    bool AskYesNo(QWidget* parent, const QString& text) override;
    void Message(QWidget* parent, const QString& text) override;
    std::optional<int> SelectSkin(QWidget* parent, const QString& title, const QStringList& skins,
                                  int current) override;
    void ShowException(const QString& message) override;
    void ShowDetailedError(QWidget* parent, const QString& text, const QString& details) override;
    void OpenUrl(const QString& url) override;
};

// Installs a fresh scripted prompt for the lifetime of the object and puts the previous one back after.
class TPromptScope {
public:
    TPromptScope();
    ~TPromptScope();
    TPromptScope(const TPromptScope&) = delete;
    TPromptScope& operator=(const TPromptScope&) = delete;
    TScriptedPrompt& operator*() { return *prompt_; }
    TScriptedPrompt* operator->() { return prompt_; }

private:
    TScriptedPrompt* prompt_;
    std::unique_ptr<TPrompt> previous_;
};

// Points the application's settings at a fresh temporary folder (call once, before any window).
// Returns the folder.
QString IsolateSettings();

} // namespace vellumor::test
