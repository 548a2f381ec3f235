#include "app/application.h"

#include "app/prompt.h"

#include <exception>

namespace vellumor {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        Prompt().ShowException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        Prompt().ShowException(QStringLiteral("Unknown error"));
    }
    return false;
}

} // namespace vellumor
