#include "imageio/imagemview.h"

#include <algorithm>

#include "imageio/imagemio.h"

namespace vellumor {

TImageMView::TImageMView() : mio_(std::make_unique<TImageMIO>()) { mio_->SetAttachedMView(this); }

TImageMView::~TImageMView() {
    Notify(iemvDestroy);
    handlers_.clear();
}

TImageMView::Page TImageMView::NewPage() {
    Page p;
    p.stamp = nextStamp_++;
    return p;
}

void TImageMView::Notify(TIEMViewChangeKind kind, int index, int index2) {
    if (handlers_.empty()) return;
    // A handler may unregister itself (or others) while it runs.
    const std::vector<Handler> snapshot = handlers_;
    const TIEMViewChange change{kind, index, index2};
    for (const auto& h : snapshot) {
        const bool stillThere = std::any_of(handlers_.begin(), handlers_.end(),
                                            [&](const Handler& x) { return x.handle == h.handle; });
        if (stillThere) h.fn(change);
    }
}

void TImageMView::Touch(int index) {
    pages_[static_cast<size_t>(index)].stamp = nextStamp_++;
    Notify(iemvImage, index);
}

int TImageMView::AddChangeHandler(TChangeHandler handler) {
    const int h = nextHandle_++;
    handlers_.push_back({h, std::move(handler)});
    return h;
}

void TImageMView::RemoveChangeHandler(int handle) {
    std::erase_if(handlers_, [&](const Handler& x) { return x.handle == handle; });
}

void TImageMView::Clear() {
    while (!pages_.empty()) {
        const int last = GetImageCount() - 1;
        pages_.pop_back();
        Notify(iemvDelete, last);
    }
    if (selected_ != -1) {
        selected_ = -1;
        Notify(iemvSelect, -1);
    }
}

int TImageMView::AppendImage() {
    const int index = GetImageCount();
    InsertImage(index);
    return index;
}

void TImageMView::InsertImageEx(int index) {
    index = std::clamp(index, 0, GetImageCount());
    pages_.insert(pages_.begin() + index, NewPage());
    Notify(iemvInsert, index);
}

void TImageMView::InsertImage(int index) {
    index = std::clamp(index, 0, GetImageCount());
    InsertImageEx(index);
    SetSelectedItem(index);
}

void TImageMView::DeleteImage(int index) {
    if (!Valid(index)) return;
    pages_.erase(pages_.begin() + index);
    Notify(iemvDelete, index);
    const int count = GetImageCount();
    if (selected_ >= count) {
        selected_ = count - 1;
        Notify(iemvSelect, selected_);
    }
}

void TImageMView::MoveImage(int i, int j) {
    if (!Valid(i) || !Valid(j) || i == j) return;
    Page p = std::move(pages_[static_cast<size_t>(i)]);
    pages_.erase(pages_.begin() + i);
    pages_.insert(pages_.begin() + j, std::move(p));
    Notify(iemvMove, i, j);
}

void TImageMView::SwapImages(int i, int j) {
    if (!Valid(i) || !Valid(j) || i == j) return;
    std::swap(pages_[static_cast<size_t>(i)], pages_[static_cast<size_t>(j)]);
    Notify(iemvSwap, i, j);
}

void TImageMView::SetImage(int index, const TIEBitmap& bmp) {
    if (!Valid(index)) return;
    pages_[static_cast<size_t>(index)].bitmap = std::make_shared<TIEBitmap>(bmp);
    SetPendingSize(index, 0, 0);
    Touch(index);
}

void TImageMView::SetImageMove(int index, TIEBitmap&& bmp) {
    if (!Valid(index)) return;
    pages_[static_cast<size_t>(index)].bitmap = std::make_shared<TIEBitmap>(std::move(bmp));
    SetPendingSize(index, 0, 0);
    Touch(index);
}

void TImageMView::CopyToIEBitmap(int index, TIEBitmap& dest) const {
    if (Valid(index) && pages_[static_cast<size_t>(index)].bitmap)
        dest.Assign(*pages_[static_cast<size_t>(index)].bitmap);
    else
        dest.FreeImage();
}

TIEBitmap* TImageMView::GetBitmap(int index) {
    if (!Valid(index)) return nullptr;
    auto& bmp = pages_[static_cast<size_t>(index)].bitmap;
    if (!bmp)
        bmp = std::make_shared<TIEBitmap>();
    else if (bmp.use_count() > 1)
        // Someone (a thumbnail worker) still reads the old image: the borrower gets its own copy.
        bmp = std::make_shared<TIEBitmap>(*bmp);
    return bmp.get();
}

void TImageMView::ReleaseBitmap(int index, bool changed) {
    if (Valid(index) && changed) Touch(index);
}

void TImageMView::SetPageSource(int index, TIEPageSource source) {
    if (!Valid(index)) return;
    Page& p = pages_[static_cast<size_t>(index)];
    p.source = std::move(source);
    p.sourceStamp = p.stamp;
}

const TIEPageSource* TImageMView::PageSource(int index) const {
    if (!Valid(index)) return nullptr;
    const Page& p = pages_[static_cast<size_t>(index)];
    return p.source.File && p.sourceStamp == p.stamp ? &p.source : nullptr;
}

std::shared_ptr<const TIEBitmap> TImageMView::SharedBitmap(int index) const {
    if (!Valid(index)) return nullptr;
    const auto& bmp = pages_[static_cast<size_t>(index)].bitmap;
    if (!bmp || bmp->IsEmpty()) return nullptr;
    return bmp;
}

uint64_t TImageMView::ImageStamp(int index) const {
    return Valid(index) ? pages_[static_cast<size_t>(index)].stamp : 0;
}

int TImageMView::GetImageWidth(int index) const {
    if (!Valid(index)) return 0;
    const Page& p = pages_[static_cast<size_t>(index)];
    return p.bitmap && !p.bitmap->IsEmpty() ? p.bitmap->Width() : p.pendingWidth;
}

int TImageMView::GetImageHeight(int index) const {
    if (!Valid(index)) return 0;
    const Page& p = pages_[static_cast<size_t>(index)];
    return p.bitmap && !p.bitmap->IsEmpty() ? p.bitmap->Height() : p.pendingHeight;
}

void TImageMView::SetPendingSize(int index, int width, int height) {
    if (!Valid(index)) return;
    pages_[static_cast<size_t>(index)].pendingWidth = std::max(width, 0);
    pages_[static_cast<size_t>(index)].pendingHeight = std::max(height, 0);
}

int TImageMView::FindImageStamp(uint64_t stamp, int hint) const {
    if (Valid(hint) && pages_[static_cast<size_t>(hint)].stamp == stamp) return hint;
    for (int i = 0; i < GetImageCount(); ++i)
        if (pages_[static_cast<size_t>(i)].stamp == stamp) return i;
    return -1;
}

TIEPixelFormat TImageMView::GetImagePixelFormat(int index) const {
    if (!Valid(index) || !pages_[static_cast<size_t>(index)].bitmap) return ienull;
    return pages_[static_cast<size_t>(index)].bitmap->PixelFormat();
}

int TImageMView::GetImageDelayTime(int index) const {
    return Valid(index) ? pages_[static_cast<size_t>(index)].delay : 0;
}

void TImageMView::SetImageDelayTime(int index, int ms) {
    if (Valid(index)) pages_[static_cast<size_t>(index)].delay = ms;
}

TRGB TImageMView::GetImageBackground(int index) const {
    return Valid(index) ? pages_[static_cast<size_t>(index)].background : kWhite;
}

void TImageMView::SetImageBackground(int index, TRGB color) {
    if (Valid(index)) pages_[static_cast<size_t>(index)].background = color;
}

void TImageMView::ReserveSpace(int count) {
    if (count > 0) pages_.reserve(pages_.size() + static_cast<size_t>(count));
}

TIEMText* TImageMView::GetImageTopText(int index) {
    return Valid(index) ? &pages_[static_cast<size_t>(index)].top : nullptr;
}
TIEMText* TImageMView::GetImageInfoText(int index) {
    return Valid(index) ? &pages_[static_cast<size_t>(index)].info : nullptr;
}
const TIEMText* TImageMView::GetImageTopText(int index) const {
    return Valid(index) ? &pages_[static_cast<size_t>(index)].top : nullptr;
}
const TIEMText* TImageMView::GetImageInfoText(int index) const {
    return Valid(index) ? &pages_[static_cast<size_t>(index)].info : nullptr;
}

void TImageMView::TextsChanged(int index) {
    if (Valid(index)) Notify(iemvImage, index);
}

void TImageMView::SetSelectedItem(int index) {
    if (!Valid(index)) return;
    selected_ = index;
    Notify(iemvSelect, index);
}

void TImageMView::Deselect() {
    selected_ = -1;
    Notify(iemvSelect, -1);
}

void TImageMView::Update() {
    if (!PaintLocked()) Notify(iemvRefresh);
}

TIEBitmap TImageMView::BlankPageLike(int model) const {
    TIEBitmap blank;
    if (!Valid(model) || !pages_[static_cast<size_t>(model)].bitmap) return blank;
    const TIEBitmap& src = *pages_[static_cast<size_t>(model)].bitmap;
    if (src.IsEmpty()) return blank;
    // A fax document gets a 1-bit page, which is also what its writer expects.
    const TIEPixelFormat fmt = src.PixelFormat() == ienull ? ie24RGB : src.PixelFormat();
    if (!blank.Allocate(src.Width(), src.Height(), fmt)) return blank;
    blank.SetPalette(src.Palette().data(), 256);
    blank.SetPaletteUsed(src.PaletteUsed());
    blank.Fill(kWhite);
    return blank;
}

TIEBitmap TImageMView::SubstitutePicture() {
    // A white 32 x 32 square crossed out in red.
    TIEBitmap bmp(32, 32, ie24RGB);
    bmp.Fill(kWhite);
    const TRGB red = TRGB::FromRGB(255, 0, 0);
    for (int i = 0; i < 32; ++i) {
        uint8_t* row = bmp.GetScanLine(i);
        for (int x : {i, 31 - i}) {
            row[x * 3] = red.b;
            row[x * 3 + 1] = red.g;
            row[x * 3 + 2] = red.r;
        }
    }
    return bmp;
}

} // namespace vellumor
