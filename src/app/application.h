// The application object: shows an error that reaches the event loop in a message box with its
// message and carries on, instead of ending the program.
#pragma once

#include <QApplication>
#include <QStringList>

namespace vellumor {

class TForm1;
class TForm3;

// The program's arguments (the first is the program): "FILE..." puts the files into the main window's
// job list (shown first); "--view FILE..." opens the viewer on the documents instead and returns true
// (the main window stays hidden). "--" ends the options.
bool StartWithArguments(const QStringList& args, TForm1& form1, TForm3& viewer);

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace vellumor
