// The thumbnail column of the viewer: a list view over a TImageMView page list. Thumbnails are made on
// worker threads when a page first comes into sight and kept until the page's image changes.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QSet>
#include <QStyledItemDelegate>

#include "imageio/imagemview.h"

namespace vellumor {

class TImageMViewModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { TopTextRole = Qt::UserRole + 1, TopBackgroundRole, InfoTextRole, ThumbnailRole, SelectedRole };
    static constexpr int kThumbSize = 115;

    explicit TImageMViewModel(TImageMView& pages, QObject* parent = nullptr);
    ~TImageMViewModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Waits until every thumbnail asked for so far is made (tests and shutdown).
    void WaitForThumbnails();
    int PendingThumbnails() const { return static_cast<int>(pending_.size()); }
    // Forgets every thumbnail made so far (the document was closed).
    void ReleaseThumbnails();
    int CachedThumbnails() const { return static_cast<int>(cache_.size()); }

signals:
    void selectionMoved(int index);

private:
    void OnChange(const TIEMViewChange& c);
    void RequestThumbnail(int row, uint64_t stamp) const;
    void ThumbnailReady(uint64_t stamp, const QImage& img);

    TImageMView& pages_;
    int handle_ = 0;
    int rows_ = 0;
    mutable QHash<uint64_t, QImage> cache_; // by image stamp
    mutable QSet<uint64_t> pending_;
};

class TImageMViewDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    static constexpr int kGap = 3;       // above and below each thumbnail
    static constexpr int kTextHeight = 16; // the top text line
    static constexpr int kFrame = 3;     // width of the red selection frame
};

// The list view "ImageMView1": clicking a thumbnail selects its page and reports the click.
class TImageMViewWidget : public QListView {
    Q_OBJECT
public:
    explicit TImageMViewWidget(TImageMView& pages, QWidget* parent = nullptr);
    TImageMViewModel& Model() { return *model_; }
    // Rectangle of a page's thumbnail item in viewport coordinates (for tests that click it).
    QRect ItemRect(int page) const;

signals:
    void imageClicked(int index);

private:
    TImageMView& pages_;
    TImageMViewModel* model_;
};

} // namespace vellumor
