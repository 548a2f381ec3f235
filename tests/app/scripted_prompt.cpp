/*
 * Plays the user's part in window tests. Each call first records what it was given; questions then
 * take the front entry of their answer queue, or a refusal when the queue is empty, so an
 * unexpected question never blocks a test. A scope object swaps this prompt in and out, and a
 * separate helper moves the settings away from the user's own.
 */
#include "scripted_prompt.h"

#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace vellumor::test {

namespace {
// Each answer serves one question only. T is deduced from both arguments, so the fallback must
// have exactly the queue's element type.
template <typename T>
T Take(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T value = queue.front();
    queue.pop_front();
    return value;
}
} // namespace

QStringList TScriptedPrompt::OpenFiles(QWidget*, const TOpenFilesRequest& request) {
    openRequests.push_back(request);
    return Take(openAnswers, QStringList{});
}

std::optional<QString> TScriptedPrompt::SelectFolder(QWidget*, const QString& title, const QString& startDir) {
    folderTitles << title;
    folderStarts << startDir;
    const QString answer = Take(folderAnswers, QString());
    // Only a null string cancels. An empty but non-null one is handed on as the chosen folder.
    if (answer.isNull()) return std::nullopt;
    return answer;
}

void TScriptedPrompt::Error(QWidget*, const QString& caption, const QString& text) { errors.push_back({caption, text}); }

TOverwriteAnswer TScriptedPrompt::AskOverwrite(QWidget*, const QString& text) {
    overwriteQuestions << text;
    return Take(overwriteAnswers, TOverwriteAnswer::Cancel);
}

bool TScriptedPrompt::AskYesNo(QWidget*, const QString& text) {
    yesNoQuestions << text;
    return Take(yesNoAnswers, false);
}

void TScriptedPrompt::Message(QWidget*, const QString& text) { messages << text; }

std::optional<int> TScriptedPrompt::SelectSkin(QWidget*, const QString& title, const QStringList& skins, int current) {
    skinTitles << title;
    skinLists.push_back(skins);
    skinCurrents.push_back(current);
    return Take(skinAnswers, std::optional<int>{});
}

void TScriptedPrompt::ShowException(const QString& message) {
    exceptions << message;
    // An empty entry keeps both lists the same length, so one index finds a message and its
    // details.
    exceptionDetails << QString();
}

void TScriptedPrompt::ShowDetailedError(QWidget*, const QString& text, const QString& details) {
    exceptions << text;
    exceptionDetails << details;
}

void TScriptedPrompt::OpenUrl(const QString& url) { urls << url; }

TPromptScope::TPromptScope() {
    auto prompt = std::make_unique<TScriptedPrompt>();
    // The plain pointer is taken before ownership moves into SetPrompt, and is good only while
    // this prompt stays installed.
    prompt_ = prompt.get();
    previous_ = SetPrompt(std::move(prompt));
}

TPromptScope::~TPromptScope() { SetPrompt(std::move(previous_)); }

QString IsolateSettings() {
    // Being static, the folder lasts until the process ends, and repeated calls return the same
    // one.
    static QTemporaryDir dir;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
    return dir.path();
}

} // namespace vellumor::test
