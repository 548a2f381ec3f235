/*
 * Guards event delivery against exceptions and turns the command line into either a job list or a
 * viewer session.
 */
#include "app/application.h"

#include "app/form1.h"
#include "app/prompt.h"
#include "viewer/form3.h"

#include <QFileInfo>
#include <QStringList>

#include <exception>

namespace vellumor {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        // Events are delivered through here, so this one try block covers the slots and handlers
        // they run.
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        Prompt().ShowException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        Prompt().ShowException(QStringLiteral("Unknown error"));
    }
    return false;
}

bool StartWithArguments(const QStringList& args, TForm1& form1, TForm3& viewer) {
    QStringList files = args.mid(1);
    const bool view = !files.isEmpty() && files.front() == QStringLiteral("--view");
    if (view) files.removeFirst();
    // Removed after the test for "--view", so a "--view" that follows "--" is taken as a file
    // name.
    if (!files.isEmpty() && files.front() == QStringLiteral("--")) files.removeFirst();
    if (!view) {
        form1.show();
        form1.AddInputFiles(files);
        return false;
    }
    QStringList absolute;
    for (const QString& file : files) absolute << QFileInfo(file).absoluteFilePath();
    if (absolute.isEmpty())
        viewer.show();
    else
        viewer.ViewFiles(absolute);
    return true;
}

} // namespace vellumor
