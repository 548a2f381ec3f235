/*
 * Draws one page in a scroll area, either a shared read-only page or the view's own bitmap. Two
 * pictures are derived on demand: image_ at full size, which may point into the bitmap's rows, and
 * scaled_ at the current zoom. A change of page or zoom drops the pictures it outdates, Relayout
 * turns zoom and viewport size into scroll ranges, and paintEvent rebuilds what is missing.
 * IEBitmap and ShowShared do not recompute the fitted zoom or ask for a repaint, so Update must
 * follow them.
 */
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

TIEBitmap& TImageVect::IEBitmap() {
    if (shared_) {
        bitmap_.Assign(*shared_);
        shared_.reset();
    }
    // The caller may change the bitmap: no picture over its old rows is drawn any more.
    image_ = QImage();
    scaled_ = QImage();
    return bitmap_;
}

void TImageVect::ShowShared(std::shared_ptr<const TIEBitmap> page) {
    // Dropped first: image_ may point into rows that the next steps release.
    image_ = QImage();
    scaled_ = QImage();
    bitmap_.FreeImage();
    shared_ = std::move(page);
}

TImageIO& TImageVect::GetImageIO() {
    // Called for its side effect: io_ is bound to bitmap_, so a page shown shared must be copied
    // there before io_ can work on it.
    IEBitmap();
    return io_;
}

void TImageVect::Update() {
    image_ = QImage();
    scaled_ = QImage();
    Relayout();
    viewport()->update();
}

const QImage& TImageVect::FullImage() {
    const TIEBitmap& bmp = Shown();
    if (!image_.isNull() || bmp.IsEmpty()) return image_;
    const auto stride = static_cast<qsizetype>(bmp.RowLen());
    switch (bmp.PixelFormat()) {
    // Two-level pages are drawn from grey, made straight from their bits.
    case ie1g: image_ = IEBitsToGrayscale(bmp); break;
    // Read-only pictures over the bitmap's rows (kept alive by shared_ or bitmap_ until reset).
    case ie24RGB: image_ = QImage(bmp.Bits(), bmp.Width(), bmp.Height(), stride, QImage::Format_BGR888); break;
    case ie8g: image_ = QImage(bmp.Bits(), bmp.Width(), bmp.Height(), stride, QImage::Format_Grayscale8); break;
    default:
        image_ = IEBitmapToQImage(bmp);
        if (image_.format() == QImage::Format_Mono || image_.format() == QImage::Format_Indexed8)
            image_ = image_.convertToFormat(image_.format() == QImage::Format_Mono ? QImage::Format_Grayscale8
                                                                                    : QImage::Format_RGB32);
        break;
    }
    return image_;
}

QSize TImageVect::ScaledSize() const {
    const TIEBitmap& bmp = Shown();
    if (bmp.IsEmpty()) return {0, 0};
    // At 25 percent a page of 2480 x 3508 becomes 620 x 877. The minimum of 1 keeps a page 40
    // pixels wide from vanishing at 1 percent, where 0.4 rounds to 0.
    return {std::max(1, static_cast<int>(std::lround(bmp.Width() * zoom_ / 100.0))),
            std::max(1, static_cast<int>(std::lround(bmp.Height() * zoom_ / 100.0)))};
}

void TImageVect::SetZoom(double percent) {
    // Cleared before Relayout, which would otherwise replace the new zoom with the fitted one.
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
    const TIEBitmap& bmp = Shown();
    if (fit_ && !bmp.IsEmpty() && vp.width() > 0 && vp.height() > 0) {
        // The tighter direction decides, and the cap of 100 keeps small pages from being enlarged.
        // A page of 1600 x 2400 in a viewport of 800 x 600 gives ratios 0.5 and 0.25, so 25
        // percent.
        const double z = std::min(100.0, 100.0 * std::min(static_cast<double>(vp.width()) / bmp.Width(),
                                                          static_cast<double>(vp.height()) / bmp.Height()));
        // A resize that leaves the fitted zoom as it was keeps the scaled picture.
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
    if (Shown().IsEmpty()) return;
    // One wheel notch is 120 units; the integer division ignores smaller movements.
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0) return;
    // Zoom about the mouse position: the image point under the cursor stays there.
    const QPointF pos = event->position();
    const double old = zoom_;
    // Taken before SetZoom changes the zoom and the scroll ranges. With the cursor at 200, scroll
    // value 100 and zoom 100, the image point is 300; one step to 125 percent puts it at 375, so
    // the new scroll value is 175.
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
    const TIEBitmap& bmp = Shown();
    if (bmp.IsEmpty()) return;
    const QSize s = ScaledSize();
    // Scrolling changes only the drawing offset, so the scaled picture is reused until the target
    // size differs.
    if (scaled_.isNull() || scaled_.size() != s) {
        // Smaller than the page: averaged straight from the bitmap, without a full-size picture first
        // (two-level pages: their grey picture is made fast enough, and Qt reduces it faster).
        if (bmp.PixelFormat() != ie1g && s.width() <= bmp.Width() && s.height() <= bmp.Height() && s != QSize(bmp.Width(), bmp.Height()))
            scaled_ = IEReduceBitmap(bmp, s.width(), s.height());
        if (scaled_.isNull() || scaled_.size() != s) {
            const QImage& full = FullImage();
            if (full.isNull()) return;
            scaled_ = s == full.size() ? full : full.scaled(s, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
    }
    // Not centred: the page starts at the top left corner.
    p.drawImage(QPoint(-horizontalScrollBar()->value(), -verticalScrollBar()->value()), scaled_);
}

} // namespace vellumor
