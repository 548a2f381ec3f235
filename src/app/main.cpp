// Start-up of the Vellumor application: the main window, the about box and the viewer are created in
// this order and live until the main window closes.
#include "app/aboutbox.h"
#include "app/application.h"
#include "app/form1.h"
#include "app/prompt.h"
#include "app/screenshots.h"

#include <QStringList>

#include <exception>
#include <memory>

int main(int argc, char* argv[]) {
    vellumor::TApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vellumor"));
    QApplication::setOrganizationName(QStringLiteral("Quorvia Software"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vellumor"));
    try {
        auto form1 = std::make_unique<vellumor::TForm1>();
        auto aboutBox = std::make_unique<vellumor::TAboutBox>(form1.get());
        // Viewer placeholder: collects the converted files until the viewer window is part of the program.
        auto convertedFiles = std::make_shared<QStringList>();
        form1->SetAboutBox(aboutBox.get());
        form1->SetViewer([convertedFiles](const QString& path) { convertedFiles->append(path); }, [] {});
        const QStringList args = QApplication::arguments();
        const qsizetype shots = args.indexOf(QStringLiteral("--screenshots"));
        if (shots > 0 && shots + 1 < args.size()) return vellumor::TakeScreenshots(*form1, *aboutBox, args[shots + 1]);
        form1->show();
        return app.exec();
    } catch (const std::exception& error) {
        vellumor::Prompt().ShowException(QString::fromLocal8Bit(error.what()));
        return 1;
    }
}
