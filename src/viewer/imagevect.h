// TImageVect: the page view of the viewer. Shows its bitmap (PageBitmap) fitted to the window or at a
// zoom chosen with the mouse wheel, with scroll bars when the page is larger than the window; its
// single-image I/O saves the page it holds.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>

#include "imagecore/bitmap.h"
#include "imageio/imageio.h"

namespace vellumor {

class TImageVect : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TImageVect(QWidget* parent = nullptr);
    ~TImageVect() override;

    // The bitmap shown; change it, then call Update().
    TIEBitmap& IEBitmap() { return bitmap_; }
    TImageIO& GetImageIO() { return io_; }
    // Redraws after the bitmap changed.
    void Update();

    // Zoom in percent; FitToWindow follows the window size until the zoom is set.
    double Zoom() const { return zoom_; }
    void SetZoom(double percent);
    void FitToWindow();
    bool IsFitToWindow() const { return fit_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void Relayout();
    QSize ScaledSize() const;

    TIEBitmap bitmap_;
    TImageIO io_;
    QImage image_;
    QImage scaled_; // the page at the current zoom, made once per zoom
    double zoom_ = 100.0;
    bool fit_ = true;
};

} // namespace vellumor
