#include "viewer/form3.h"

#include <QShowEvent>

namespace vellumor {

TForm3::TForm3(QWidget* parent) : QMainWindow(parent) {
    setObjectName("Form3");
    setWindowTitle("View / Edit multipage file");
    resize(436, 353);
}

TForm3::~TForm3() = default;

void TForm3::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!event->spontaneous()) {
        setWindowState(windowState() | Qt::WindowMaximized);
        CurrentDocument = 0;
    }
}

} // namespace vellumor
