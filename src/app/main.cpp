// Start-up of the Vellumor application.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Vellumor");
    QApplication::setOrganizationName("Quorvia Software");
    QMainWindow window;
    window.setWindowTitle("Vellumor");
    window.setCentralWidget(new QLabel("Vellumor", &window));
    window.resize(555, 324);
    window.show();
    return app.exec();
}
