/*
 * Shows the page list as a column of thumbnails: the model mirrors the list, the delegate paints
 * its rows and the view turns clicks into selections. Changes reach the model through a handler
 * registered with the list and leave it as Qt model signals. A thumbnail is made on the global
 * thread pool when painting first asks for it; the result returns as a queued call, enters a cache
 * keyed by image stamp and causes the row to be repainted. Worker tasks do not touch the cache or
 * the pending set themselves.
 */
#include "viewer/mview_widget.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <memory>

#include "viewer/qimage_convert.h"

namespace vellumor {

// ---------------------------------------------------------------- model

TImageMViewModel::TImageMViewModel(TImageMView& pages, QObject* parent)
    : QAbstractListModel(parent), pages_(pages), rows_(pages.GetImageCount()) {
    handle_ = pages_.AddChangeHandler([this](const TIEMViewChange& c) { OnChange(c); });
}

TImageMViewModel::~TImageMViewModel() {
    if (handle_) pages_.RemoveChangeHandler(handle_);
    WaitForThumbnails();
}

// Translates list changes into model signals. rows_ is the count Qt has been told, so it changes
// only between the begin and end calls, whatever count the list itself already has.
void TImageMViewModel::OnChange(const TIEMViewChange& c) {
    switch (c.Kind) {
    case iemvInsert:
        beginInsertRows({}, c.Index, c.Index);
        ++rows_;
        endInsertRows();
        break;
    case iemvDelete:
        beginRemoveRows({}, c.Index, c.Index);
        --rows_;
        endRemoveRows();
        break;
    case iemvMove:
    case iemvSwap: {
        // Moving page 5 to 2 also shifts the pages between them, so rows 2 to 5 are all announced.
        // Ordering the ends gives dataChanged its first row before its last.
        const int a = std::min(c.Index, c.Index2), b = std::max(c.Index, c.Index2);
        emit dataChanged(index(a), index(b));
        break;
    }
    case iemvImage: emit dataChanged(index(c.Index), index(c.Index)); break;
    case iemvSelect:
        // The row that lost the selection is not tracked here, so all rows are asked to reread
        // this role.
        if (rows_ > 0) emit dataChanged(index(0), index(rows_ - 1), {SelectedRole});
        emit selectionMoved(c.Index);
        break;
    case iemvRefresh:
        if (rows_ > 0) emit dataChanged(index(0), index(rows_ - 1));
        break;
    // With the handle at zero the destructor does not try to remove the handler from a list that
    // is gone.
    case iemvDestroy: handle_ = 0; break;
    }
}

int TImageMViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

QVariant TImageMViewModel::data(const QModelIndex& idx, int role) const {
    const int row = idx.row();
    // Checked against the list rather than rows_, because the calls below index the list.
    if (!idx.isValid() || row < 0 || row >= pages_.GetImageCount()) return {};
    switch (role) {
    case Qt::DisplayRole:
    case TopTextRole: return QString::fromStdString(pages_.GetImageTopText(row)->Caption);
    case TopBackgroundRole: {
        const TIEMText* t = pages_.GetImageTopText(row);
        if (!t->HasBackground) return {};
        return QColor(t->Background.r, t->Background.g, t->Background.b);
    }
    case InfoTextRole: return QString::fromStdString(pages_.GetImageInfoText(row)->Caption);
    case SelectedRole: return pages_.SelectedImage() == row;
    case ThumbnailRole: {
        const uint64_t stamp = pages_.ImageStamp(row);
        // A null image in the cache also counts as found, so a page that could not be decoded is
        // not requested again under the same stamp.
        if (auto it = cache_.constFind(stamp); it != cache_.constEnd()) return *it;
        RequestThumbnail(row, stamp);
        return QImage();
    }
    default: return {};
    }
}

void TImageMViewModel::RequestThumbnail(int row, uint64_t stamp) const {
    if (pending_.contains(stamp)) return;
    // A page not in memory is decoded on the worker for its thumbnail alone: looking through the
    // thumbnails does not push the pages the user looked at out of the page cache.
    TIEPageHandle page = pages_.PageHandle(row);
    if (page.Empty()) {
        cache_.insert(stamp, QImage());
        return;
    }
    // Marked before the task starts, so repeated paints do not queue the same page twice. The task
    // carries the stamp and not the row, which may change before it ends.
    pending_.insert(stamp);
    QPointer<TImageMViewModel> self(const_cast<TImageMViewModel*>(this));
    QThreadPool::globalInstance()->start([self, page = std::move(page), stamp] {
        const std::shared_ptr<const TIEBitmap> bmp = page.Decode();
        // Two pixels less than the box, leaving room for the border the delegate draws. A failed
        // decode gives a null image, which is delivered like any other result.
        const QImage img = bmp ? IEMakeThumbnail(*bmp, kThumbSize - 2, kThumbSize - 2) : QImage();
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(), [self, stamp, img] {
                if (self) self->ThumbnailReady(stamp, img);
            },
            Qt::QueuedConnection);
    });
}

void TImageMViewModel::ThumbnailReady(uint64_t stamp, const QImage& img) {
    pending_.remove(stamp);
    cache_.insert(stamp, img);
    // Stamps of pages that are gone are dropped when the cache grows past the page count.
    if (cache_.size() > 2 * rows_ + 64) {
        // With 10 pages the limit is 84, so the 85th entry starts this sweep. Only stamps no
        // longer in the list are removed.
        QSet<uint64_t> live;
        for (int i = 0; i < pages_.GetImageCount(); ++i) live.insert(pages_.ImageStamp(i));
        for (auto it = cache_.begin(); it != cache_.end();) it = live.contains(it.key()) ? std::next(it) : cache_.erase(it);
    }
    // The row is looked up by stamp now, since pages may have moved since the request. If the page
    // was deleted meanwhile, nothing is announced.
    for (int i = 0; i < pages_.GetImageCount(); ++i)
        if (pages_.ImageStamp(i) == stamp) {
            emit dataChanged(index(i), index(i), {ThumbnailRole});
            break;
        }
}

void TImageMViewModel::ReleaseThumbnails() {
    // Waiting first keeps a late result from refilling the cache after it is cleared.
    WaitForThumbnails();
    cache_.clear();
    cache_.squeeze();
}

void TImageMViewModel::WaitForThumbnails() {
    // Waits for every task in the global pool, including those of other users. The queued results
    // are then delivered at once instead of at the next turn of the event loop.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents(this);
}

// ---------------------------------------------------------------- delegate

QSize TImageMViewDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The height must match the layout in paint: gap, top text, frame, thumbnail, frame, gap.
    return {std::max(option.rect.width(), TImageMViewModel::kThumbSize + 2 * kFrame),
            kGap + kTextHeight + TImageMViewModel::kThumbSize + 2 * kFrame + kGap};
}

void TImageMViewDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    p->save();
    const int ts = TImageMViewModel::kThumbSize;
    const QRect r = option.rect;
    const int left = r.left() + (r.width() - ts) / 2;
    const QRect textRect(left, r.top() + kGap, ts, kTextHeight);
    // QRect::bottom() is the last row inside the rectangle, hence the extra 1.
    const QRect box(left, textRect.bottom() + 1 + kFrame, ts, ts);

    // Top text, on its background colour when it has one.
    const QVariant bg = index.data(TImageMViewModel::TopBackgroundRole);
    const QString top = index.data(TImageMViewModel::TopTextRole).toString();
    if (bg.isValid() && !top.isEmpty()) p->fillRect(textRect, bg.value<QColor>());
    p->setPen(Qt::black);
    p->drawText(textRect, Qt::AlignCenter, top);

    // The thumbnail, centred in its box, with a black border.
    p->fillRect(box, option.palette.base());
    // This query starts the worker when the thumbnail is missing; the box stays blank until the
    // result repaints the row.
    const QImage thumb = index.data(TImageMViewModel::ThumbnailRole).value<QImage>();
    if (!thumb.isNull()) {
        const QRect at(box.left() + (ts - thumb.width()) / 2, box.top() + (ts - thumb.height()) / 2, thumb.width(),
                       thumb.height());
        p->drawImage(at, thumb);
    }
    p->setPen(QPen(Qt::black, 1));
    // A one-pixel pen outlines one pixel beyond the given width and height, so both are reduced to
    // stay in the box.
    p->drawRect(box.adjusted(0, 0, -1, -1));

    // Info text on the lower edge of the thumbnail.
    const QString info = index.data(TImageMViewModel::InfoTextRole).toString();
    if (!info.isEmpty()) {
        // Ends one row above the bottom border and leaves the side borders free.
        const QRect infoRect(box.left() + 1, box.bottom() - kTextHeight, ts - 2, kTextHeight);
        p->fillRect(infoRect, QColor(255, 255, 255, 190));
        p->drawText(infoRect, Qt::AlignCenter, info);
    }

    if (index.data(TImageMViewModel::SelectedRole).toBool()) {
        QPen pen(Qt::red, kFrame);
        pen.setJoinStyle(Qt::MiterJoin);
        p->setPen(pen);
        p->setBrush(Qt::NoBrush);
        // Pushed outwards by half the pen width and one pixel, so the red frame surrounds the
        // thumbnail instead of covering it.
        p->drawRect(box.adjusted(-kFrame / 2 - 1, -kFrame / 2 - 1, kFrame / 2 + 1, kFrame / 2 + 1));
    }
    p->restore();
}

// ---------------------------------------------------------------- widget

TImageMViewWidget::TImageMViewWidget(TImageMView& pages, QWidget* parent)
    : QListView(parent), pages_(pages), model_(new TImageMViewModel(pages, this)) {
    setObjectName("ImageMView1");
    setModel(model_);
    setItemDelegate(new TImageMViewDelegate(this));
    // Qt's own selection is off: the page list holds the selected page, and the delegate reads it
    // through SelectedRole.
    setSelectionMode(QAbstractItemView::NoSelection);
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(this, &QListView::clicked, this, [this](const QModelIndex& i) {
        if (!i.isValid()) return;
        // Set before the signal, so slots of imageClicked find the new page already selected.
        pages_.SetSelectedItem(i.row());
        emit imageClicked(i.row());
    });
    connect(model_, &TImageMViewModel::selectionMoved, this, [this](int i) {
        // An index outside the rows, such as a negative one, does not scroll.
        if (i >= 0 && i < model_->rowCount()) scrollTo(model_->index(i));
    });
}

QRect TImageMViewWidget::ItemRect(int page) const { return visualRect(model_->index(page)); }

} // namespace vellumor
