// TImageVect: the page view of the viewer. Shows its bitmap (PageBitmap) fitted to the window or at a
// zoom chosen with the mouse wheel, with scroll bars when the page is larger than the window; its
// single-image I/O saves the page it holds.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <memory>

#include "imagecore/bitmap.h"
#include "imageio/imageio.h"

namespace vellumor {

class TImageVect : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TImageVect(QWidget* parent = nullptr);
    ~TImageVect() override;

    // The bitmap shown, for changing it: a page shown shared is copied first (copy on write). Change
    // it, then call Update().
    TIEBitmap& IEBitmap();
    // The bitmap shown, shared or own, without copying it.
    const TIEBitmap& Shown() const { return shared_ ? *shared_ : bitmap_; }
    // Shows a page of the document without copying it; the view keeps it alive while it shows it.
    // Null shows nothing. Call Update() afterwards.
    void ShowShared(std::shared_ptr<const TIEBitmap> page);
    // The single-image I/O of the page (its saves need the page as its own bitmap: copied if shared).
    TImageIO& GetImageIO();
    // The parameters the page is saved with; no copy of the page is made.
    TIOParamsVals& PageParams() { return io_.Params(); }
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
    // The page at full size, made on first need; for grey and colour pages a picture over the bitmap's
    // own rows, not a copy.
    const QImage& FullImage();

    std::shared_ptr<const TIEBitmap> shared_;
    TIEBitmap bitmap_;
    TImageIO io_;
    QImage image_;
    QImage scaled_; // the page at the current zoom, made once per zoom
    double zoom_ = 100.0;
    bool fit_ = true;
};

} // namespace vellumor
