#include "viewer/imagevect.h"

#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "viewer/qimage_convert.h"

namespace vellumor {

TImageVect::TImageVect(QWidget* parent) : QAbstractScrollArea(parent), io_(&bitmap_) {
    setObjectName("ImageVect1");
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(true);
    setToolTip("Mouse wheel: zoom; double click: fit to window");
}

TImageVect::~TImageVect() = default;

void TImageVect::Update() {
    // Two-level pages are drawn from grey, made straight from their bits.
    image_ = bitmap_.PixelFormat() == ie1g ? IEBitsToGrayscale(bitmap_) : IEBitmapToQImage(bitmap_);
    if (image_.format() == QImage::Format_Mono || image_.format() == QImage::Format_Indexed8)
        image_ = image_.convertToFormat(image_.format() == QImage::Format_Mono ? QImage::Format_Grayscale8
                                                                                : QImage::Format_RGB32);
    scaled_ = QImage();
    Relayout();
    viewport()->update();
}

QSize TImageVect::ScaledSize() const {
    if (image_.isNull()) return {0, 0};
    return {std::max(1, static_cast<int>(std::lround(image_.width() * zoom_ / 100.0))),
            std::max(1, static_cast<int>(std::lround(image_.height() * zoom_ / 100.0)))};
}

void TImageVect::SetZoom(double percent) {
    fit_ = false;
    zoom_ = std::clamp(percent, 1.0, 3200.0);
    scaled_ = QImage();
    Relayout();
    viewport()->update();
}

void TImageVect::FitToWindow() {
    fit_ = true;
    scaled_ = QImage();
    Relayout();
    viewport()->update();
}

void TImageVect::Relayout() {
    const QSize vp = viewport()->size();
    if (fit_ && !image_.isNull() && vp.width() > 0 && vp.height() > 0) {
        const double z = std::min(100.0, 100.0 * std::min(static_cast<double>(vp.width()) / image_.width(),
                                                          static_cast<double>(vp.height()) / image_.height()));
        if (std::abs(z - zoom_) > 1e-9) scaled_ = QImage();
        zoom_ = z;
    }
    const QSize s = ScaledSize();
    horizontalScrollBar()->setRange(0, std::max(0, s.width() - vp.width()));
    verticalScrollBar()->setRange(0, std::max(0, s.height() - vp.height()));
    horizontalScrollBar()->setPageStep(vp.width());
    verticalScrollBar()->setPageStep(vp.height());
}

void TImageVect::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    Relayout();
}

void TImageVect::scrollContentsBy(int, int) { viewport()->update(); }

void TImageVect::wheelEvent(QWheelEvent* event) {
    if (image_.isNull()) return;
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0) return;
    // Zoom about the mouse position: the image point under the cursor stays there.
    const QPointF pos = event->position();
    const double old = zoom_;
    const double imgX = (pos.x() + horizontalScrollBar()->value()) / (old / 100.0);
    const double imgY = (pos.y() + verticalScrollBar()->value()) / (old / 100.0);
    SetZoom(old * std::pow(1.25, steps));
    horizontalScrollBar()->setValue(static_cast<int>(imgX * zoom_ / 100.0 - pos.x()));
    verticalScrollBar()->setValue(static_cast<int>(imgY * zoom_ / 100.0 - pos.y()));
    event->accept();
}

void TImageVect::mouseDoubleClickEvent(QMouseEvent*) {
    if (fit_)
        SetZoom(100.0);
    else
        FitToWindow();
}

void TImageVect::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    if (image_.isNull()) return;
    const QSize s = ScaledSize();
    if (scaled_.isNull() || scaled_.size() != s)
        scaled_ = s == image_.size() ? image_ : image_.scaled(s, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Not centred: the page starts at the top left corner.
    p.drawImage(QPoint(-horizontalScrollBar()->value(), -verticalScrollBar()->value()), scaled_);
}

} // namespace vellumor
