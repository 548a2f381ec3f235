// Start-up of the Vellumor application: the main window, the about box and the viewer are created in
// this order and live until the main window closes.
#include "app/aboutbox.h"
#include "app/application.h"
#include "app/form1.h"
#include "app/prompt.h"
#include "app/screenshots.h"
#include "viewer/form3.h"

#include <QStringList>

#include <exception>
#include <memory>

int main(int argc, char* argv[]) {
    // Qt needs the application object before any widget. It stands outside the try block so that
    // it still exists when the handler shows its message.
    vellumor::TApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vellumor"));
    QApplication::setOrganizationName(QStringLiteral("Quorvia Software"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vellumor"));
    try {
        auto form1 = std::make_unique<vellumor::TForm1>();
        auto aboutBox = std::make_unique<vellumor::TAboutBox>(form1.get());
        auto form3 = std::make_unique<vellumor::TForm3>();
        form1->SetAboutBox(aboutBox.get());
        vellumor::TForm3* viewer = form3.get();
        // The callbacks hold raw pointers. They stay valid through the event loop because the
        // owning pointers live until this block is left.
        form1->SetViewer([viewer](const QString& path) { viewer->ConvertedFiles.append(path); },
                         [viewer] { viewer->show(); });
        form3->SetAboutHandler([about = aboutBox.get()] { about->exec(); });
        const QStringList args = QApplication::arguments();
        const qsizetype shots = args.indexOf(QStringLiteral("--screenshots"));
        // Needs the option after the program name and a value behind it: with "--screenshots out",
        // shots is 1 of 3 arguments and "out" is passed on. The event loop below is then not
        // entered.
        if (shots > 0 && shots + 1 < args.size()) return vellumor::TakeScreenshots(*form1, *aboutBox, *form3, args[shots + 1]);
        QObject::connect(form1.get(), &vellumor::TForm1::Closed, &app, &QApplication::quit);
        vellumor::StartWithArguments(args, *form1, *form3);
        return app.exec();
    } catch (const std::exception& error) {
        // Unwinding has already destroyed the windows here, so the message is shown without a
        // parent.
        vellumor::Prompt().ShowException(QString::fromLocal8Bit(error.what()));
        return 1;
    }
}
