// The application object: shows an error that reaches the event loop in a message box with its
// message and carries on, instead of ending the program.
#pragma once

#include <QApplication>

namespace vellumor {

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace vellumor
