/*
 * Keeps the ordered list of pages and holds their decoded images in a size-limited cache. A page
 * can have a decoded bitmap, a stored copy to read it from again, both or neither. Decode fills
 * the bitmap on demand, Account books its size, and Trim drops those unused longest, writing
 * memory-only pages to a temporary file first. GetBitmap lends a bitmap for editing and is to be
 * paired with ReleaseBitmap, which says whether the stored copy still holds. Image changes go
 * through Touch, which gives the page a new stamp and notifies the handlers; a page source is
 * valid while its stamp stands.
 */
#include "imageio/imagemview.h"

#include <algorithm>

#include "imageio/imagemio.h"

namespace vellumor {

TImageMView::TImageMView() : cacheLimit_(IEDefaultPageCacheBytes()), mio_(std::make_unique<TImageMIO>()) {
    mio_->SetAttachedMView(this);
}

// Works from the handle's own shared pointers, so the list may change or drop the page meanwhile.
// The decoded image does not enter the cache, and an empty handle gives null without a reason.
std::shared_ptr<const TIEBitmap> TIEPageHandle::Decode(std::string* reason) const {
    if (Bitmap) return Bitmap;
    if (!Stored) return nullptr;
    auto bmp = std::make_shared<TIEBitmap>();
    std::string why;
    if (!Stored->Read(*bmp, why)) {
        if (reason) *reason = why;
        return nullptr;
    }
    return bmp;
}

// ---------------------------------------------------------------- the page cache

void TImageMView::SetPageCacheLimit(int64_t bytes) {
    cacheLimit_ = bytes > 0 ? bytes : IEDefaultPageCacheBytes();
    Trim(-1);
}

// cacheBytes_ is the sum of bytes over the pages, so this must run before a page is erased.
// Zeroing bytes means a second call takes nothing away twice.
void TImageMView::Forget(Page& p) {
    cacheBytes_ -= p.bytes;
    p.bytes = 0;
}

void TImageMView::Unstore(Page& p) {
    p.stored.reset();
    p.lentStored.reset();
    p.failed = false;
}

// The old size is taken out before the new one is added: a page that grows from 3 MB to 5 MB adds
// 2 MB to cacheBytes_. Trim runs last and spares this page, even if it alone exceeds the limit.
void TImageMView::Account(int index) {
    Page& p = pages_[static_cast<size_t>(index)];
    Forget(p);
    p.bytes = p.bitmap ? IEPageMemory(*p.bitmap) : 0;
    cacheBytes_ += p.bytes;
    p.lastUse = ++useTick_;
    Trim(index);
}

// Drops one bitmap per round until the total fits or no page can go. With a limit of 100 and pages
// of 40, 50 and 30 last used at ticks 5, 2 and 7, the second goes and 70 remain. The images
// themselves do not change, so stamps stay and no handler is told.
void TImageMView::Trim(int keep) {
    while (cacheBytes_ > cacheLimit_) {
        // The page used longest ago goes first; a page lent out and the page just used stay.
        int victim = -1;
        uint64_t oldest = UINT64_MAX;
        for (int i = 0; i < GetImageCount(); ++i) {
            const Page& p = pages_[static_cast<size_t>(i)];
            if (!p.bitmap || p.lent || i == keep || p.bytes == 0) continue;
            if (p.lastUse < oldest) {
                oldest = p.lastUse;
                victim = i;
            }
        }
        if (victim < 0) return;
        Page& p = pages_[static_cast<size_t>(victim)];
        // The bitmap of a failed page is the substitute picture; once it is gone, the next Decode
        // tries the stored copy again.
        p.failed = false;
        if (!p.stored) {
            // Only in memory: kept in the temporary file instead.
            if (!spill_) spill_ = TIESpillFile::Create();
            auto spilled = TIESpilledPage::Write(spill_, *p.bitmap);
            if (!spilled) {
                // No room on disk either: it stays in memory, and so does everything else.
                p.lastUse = ++useTick_;
                return;
            }
            p.stored = std::move(spilled);
        }
        p.bitmap.reset();
        Forget(p);
    }
}

// False means the page has no real image to show. After a failed read the substitute picture is
// held as the bitmap, so later calls return false without reading again until that bitmap is
// dropped.
bool TImageMView::Decode(int index) {
    Page& p = pages_[static_cast<size_t>(index)];
    if (p.bitmap) {
        p.lastUse = ++useTick_;
        return !p.failed;
    }
    if (!p.stored) return false;
    auto bmp = std::make_shared<TIEBitmap>();
    std::string reason;
    const bool ok = p.stored->Read(*bmp, reason);
    if (!ok) {
        // The page stays what it is in its file; it shows the substitute picture meanwhile.
        decodeFailure_ = "page " + std::to_string(index + 1) + ": " + reason;
        *bmp = SubstitutePicture();
        p.failed = true;
    }
    p.bitmap = std::move(bmp);
    Account(index);
    return ok;
}

// The handle shares ownership, so it outlives changes to the list. It carries the decoded image if
// there is one, else the stored copy; a page with an empty bitmap gives an empty handle.
TIEPageHandle TImageMView::PageHandle(int index) const {
    if (!Valid(index)) return {};
    const Page& p = pages_[static_cast<size_t>(index)];
    TIEPageHandle h;
    if (p.bitmap && !p.bitmap->IsEmpty()) h.Bitmap = p.bitmap;
    else if (!p.bitmap) h.Stored = p.stored;
    return h;
}

// Unlike CopyToIEBitmap, this does not give out the substitute picture: a failed page is read
// again from its stored copy. A page without an image succeeds and leaves the output empty.
bool TImageMView::ReadPage(int index, TIEBitmap& out, std::string& reason) const {
    out.FreeImage();
    if (!Valid(index)) return false;
    const Page& p = pages_[static_cast<size_t>(index)];
    if (p.bitmap && !p.failed) {
        out.Assign(*p.bitmap);
        return true;
    }
    // While a page is lent, GetBitmap has moved its stored copy to lentStored.
    const std::shared_ptr<const TIEPagePixels>& stored = p.lent ? p.lentStored : p.stored;
    if (!stored) return true; // a page without image
    if (stored->Read(out, reason)) return true;
    reason = "page " + std::to_string(index + 1) + ": " + reason;
    return false;
}

bool TImageMView::HasImage(int index) const {
    if (!Valid(index)) return false;
    const Page& p = pages_[static_cast<size_t>(index)];
    return (p.bitmap && !p.bitmap->IsEmpty()) || p.stored;
}

TIEPageState TImageMView::PageState(int index) const {
    if (!Valid(index)) return iepsNone;
    const Page& p = pages_[static_cast<size_t>(index)];
    if (p.bitmap && !p.failed) {
        if (p.bitmap->IsEmpty() && !p.stored) return iepsNone;
        return p.stored || p.lentStored ? iepsCached : iepsInMemory;
    }
    if (!p.stored) return iepsNone;
    return dynamic_cast<const TIESpilledPage*>(p.stored.get()) ? iepsSpilled : iepsReference;
}

void TImageMView::SetImageStored(int index, std::shared_ptr<const TIEPagePixels> stored, TIEPageSource source) {
    if (!Valid(index)) return;
    Page& p = pages_[static_cast<size_t>(index)];
    p.bitmap.reset();
    Forget(p);
    Unstore(p);
    p.lent = false;
    p.stored = std::move(stored);
    SetPendingSize(index, 0, 0);
    Touch(index);
    // Must follow Touch: SetPageSource records the current stamp, and a source set earlier would
    // be outdated by the new one.
    if (source.File) SetPageSource(index, std::move(source));
}

// A failed source page hands over its stored copy but not the substitute picture, so this page
// makes its own attempt to read it. The source is recorded after Touch, as it is tied to the new
// stamp.
void TImageMView::SetImageFrom(int index, const TImageMView& from, int fromIndex) {
    if (!Valid(index) || !from.Valid(fromIndex)) return;
    const Page& src = from.pages_[static_cast<size_t>(fromIndex)];
    Page& p = pages_[static_cast<size_t>(index)];
    p.bitmap = src.failed ? nullptr : src.bitmap; // shared: a change to either copies it first
    p.stored = src.lent ? src.lentStored : src.stored;
    p.lentStored.reset();
    p.lent = p.failed = false;
    SetPendingSize(index, src.pendingWidth, src.pendingHeight);
    Touch(index);
    if (const TIEPageSource* origin = from.PageSource(fromIndex)) SetPageSource(index, *origin);
    Account(index);
}

// newPage[i] is the page of the new file that holds list page i, negative when there is none. With
// {0, -1, 1}, list page 2 now reads page 1 of the new file, and list page 1 keeps its old
// reference. Stamps are left alone because the pixels are the same, which keeps recorded sources
// valid.
void TImageMView::RebaseStoredPages(const std::shared_ptr<TIESourceHandle>& newFile,
                                    const std::shared_ptr<const TTIFFChainIndex>& newChain,
                                    const std::vector<int>& newPage) {
    if (!newFile) return;
    for (int i = 0; i < GetImageCount() && i < static_cast<int>(newPage.size()); ++i) {
        const int k = newPage[static_cast<size_t>(i)];
        if (k < 0) continue;
        Page& p = pages_[static_cast<size_t>(i)];
        // Copied as stored: the page's origin was valid, so the new file holds its very bytes.
        for (auto* stored : {&p.stored, &p.lentStored}) {
            const auto* page = dynamic_cast<const TIETIFFFilePage*>(stored->get());
            if (page)
                *stored = std::make_shared<TIETIFFFilePage>(newFile, newChain, k, page->Width(), page->Height(),
                                                            page->Format(), page->Native());
        }
        if (p.source.File && p.sourceStamp == p.stamp) {
            p.source.File = newFile->File();
            p.source.Page = k;
        }
    }
}

TImageMView::~TImageMView() {
    Notify(iemvDestroy);
    handlers_.clear();
}

// Stamps come from one rising counter, so a stamp identifies one state of one page wherever it
// stands in the list.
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
        // Looked up again before each call: if handler A removes handler B, B is skipped at once.
        // One added meanwhile is not in the snapshot and misses this change.
        const bool stillThere = std::any_of(handlers_.begin(), handlers_.end(),
                                            [&](const Handler& x) { return x.handle == h.handle; });
        if (stillThere) h.fn(change);
    }
}

// The new stamp outdates the page's recorded source, and FindImageStamp no longer finds the page
// by the old one.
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
        // Taken from the back, so each notification carries the position the page had and the
        // pages before it keep theirs.
        const int last = GetImageCount() - 1;
        Forget(pages_.back());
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
    // Clamped here too, since SetSelectedItem ignores an index outside the list.
    index = std::clamp(index, 0, GetImageCount());
    InsertImageEx(index);
    SetSelectedItem(index);
}

void TImageMView::DeleteImage(int index) {
    if (!Valid(index)) return;
    Forget(pages_[static_cast<size_t>(index)]);
    pages_.erase(pages_.begin() + index);
    Notify(iemvDelete, index);
    const int count = GetImageCount();
    // Deleting the last of 3 pages while it is selected moves the selection from 2 to 1; deleting
    // a sole selected page gives -1.
    if (selected_ >= count) {
        selected_ = count - 1;
        Notify(iemvSelect, selected_);
    }
}

void TImageMView::MoveImage(int i, int j) {
    if (!Valid(i) || !Valid(j) || i == j) return;
    Page p = std::move(pages_[static_cast<size_t>(i)]);
    pages_.erase(pages_.begin() + i);
    // j is the final position, counted after the removal: in A B C D, moving 0 to 2 gives B C A D.
    // The stamp travels with the page, so its source stays valid.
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
    Page& p = pages_[static_cast<size_t>(index)];
    // A new bitmap object rather than a write into the old one, which a reader or another list may
    // still hold.
    p.bitmap = std::make_shared<TIEBitmap>(bmp);
    Unstore(p);
    p.lent = false;
    SetPendingSize(index, 0, 0);
    Touch(index);
    Account(index);
}

void TImageMView::SetImageMove(int index, TIEBitmap&& bmp) {
    if (!Valid(index)) return;
    Page& p = pages_[static_cast<size_t>(index)];
    p.bitmap = std::make_shared<TIEBitmap>(std::move(bmp));
    Unstore(p);
    p.lent = false;
    SetPendingSize(index, 0, 0);
    Touch(index);
    Account(index);
}

void TImageMView::CopyToIEBitmap(int index, TIEBitmap& dest) const {
    if (!Valid(index)) {
        dest.FreeImage();
        return;
    }
    const Page& p = pages_[static_cast<size_t>(index)];
    if (p.bitmap) {
        dest.Assign(*p.bitmap);
        return;
    }
    // Read for the caller alone: a copy does not fill the cache.
    std::string reason;
    if (!ReadPage(index, dest, reason)) {
        const_cast<TImageMView*>(this)->decodeFailure_ = reason;
        dest = SubstitutePicture();
    }
}

// The pointer stays owned by the page. A lent page is exempt from Trim until ReleaseBitmap, and a
// page with no image gets an empty bitmap for the borrower to fill.
TIEBitmap* TImageMView::GetBitmap(int index) {
    if (!Valid(index)) return nullptr;
    Page& p = pages_[static_cast<size_t>(index)];
    if (!p.bitmap && p.stored) Decode(index);
    auto& bmp = p.bitmap;
    if (!bmp)
        bmp = std::make_shared<TIEBitmap>();
    else if (bmp.use_count() > 1)
        // Someone (a thumbnail worker) still reads the old image: the borrower gets its own copy.
        bmp = std::make_shared<TIEBitmap>(*bmp);
    // Whoever borrows it may change it: the copy in the file stands only if it comes back unchanged.
    if (!p.lent) {
        // Done on the first loan alone: a second one before the release would overwrite lentStored
        // with the now empty stored.
        p.lent = true;
        p.lentStored = std::move(p.stored);
        p.stored.reset();
    }
    p.lastUse = ++useTick_;
    return bmp.get();
}

void TImageMView::ReleaseBitmap(int index, bool changed) {
    if (!Valid(index)) return;
    Page& p = pages_[static_cast<size_t>(index)];
    if (p.lent) {
        p.lent = false;
        // A change discards the stored copy, so Trim must spill the page before dropping it.
        // Unchanged, the copy returns to its place and the bitmap can be dropped without writing
        // anything.
        if (changed) {
            p.failed = false;
            p.lentStored.reset();
        } else {
            p.stored = std::move(p.lentStored);
            p.lentStored.reset();
        }
    }
    if (changed) Touch(index);
    // Runs either way, because the borrower may have resized the bitmap or filled an empty one.
    Account(index);
}

void TImageMView::SetPageSource(int index, TIEPageSource source) {
    if (!Valid(index)) return;
    Page& p = pages_[static_cast<size_t>(index)];
    p.source = std::move(source);
    // Ties the source to the present stamp, so a later Touch makes PageSource return null.
    p.sourceStamp = p.stamp;
}

const TIEPageSource* TImageMView::PageSource(int index) const {
    if (!Valid(index)) return nullptr;
    const Page& p = pages_[static_cast<size_t>(index)];
    return p.source.File && p.sourceStamp == p.stamp ? &p.source : nullptr;
}

// Gives null for a page without an image and the substitute picture for one that cannot be read.
// The caller's share keeps the bitmap alive if the cache drops it.
std::shared_ptr<const TIEBitmap> TImageMView::SharedBitmap(int index) const {
    if (!Valid(index)) return nullptr;
    // Decoding fills the cache, which is not part of what the list shows; a page already decoded counts
    // as just used, so the page on show is not the first the cache drops.
    const_cast<TImageMView*>(this)->Decode(index);
    const auto& bmp = pages_[static_cast<size_t>(index)].bitmap;
    if (!bmp || bmp->IsEmpty()) return nullptr;
    return bmp;
}

uint64_t TImageMView::ImageStamp(int index) const {
    return Valid(index) ? pages_[static_cast<size_t>(index)].stamp : 0;
}

// The decoded image decides first, then the stored copy, then the pending size set before either
// exists. A failed page thus reports the size of its stored copy, not the 32 x 32 of the
// substitute picture.
int TImageMView::GetImageWidth(int index) const {
    if (!Valid(index)) return 0;
    const Page& p = pages_[static_cast<size_t>(index)];
    if (p.bitmap && !p.bitmap->IsEmpty() && !p.failed) return p.bitmap->Width();
    if (const auto& s = p.lent ? p.lentStored : p.stored) return s->Width();
    return p.bitmap && !p.bitmap->IsEmpty() ? p.bitmap->Width() : p.pendingWidth;
}

int TImageMView::GetImageHeight(int index) const {
    if (!Valid(index)) return 0;
    const Page& p = pages_[static_cast<size_t>(index)];
    if (p.bitmap && !p.bitmap->IsEmpty() && !p.failed) return p.bitmap->Height();
    if (const auto& s = p.lent ? p.lentStored : p.stored) return s->Height();
    return p.bitmap && !p.bitmap->IsEmpty() ? p.bitmap->Height() : p.pendingHeight;
}

void TImageMView::SetPendingSize(int index, int width, int height) {
    if (!Valid(index)) return;
    pages_[static_cast<size_t>(index)].pendingWidth = std::max(width, 0);
    pages_[static_cast<size_t>(index)].pendingHeight = std::max(height, 0);
}

// The hint is tried first, so a page that has not moved is found without a scan.
int TImageMView::FindImageStamp(uint64_t stamp, int hint) const {
    if (Valid(hint) && pages_[static_cast<size_t>(hint)].stamp == stamp) return hint;
    for (int i = 0; i < GetImageCount(); ++i)
        if (pages_[static_cast<size_t>(i)].stamp == stamp) return i;
    return -1;
}

TIEPixelFormat TImageMView::GetImagePixelFormat(int index) const {
    if (!Valid(index)) return ienull;
    const Page& p = pages_[static_cast<size_t>(index)];
    if (!p.bitmap && p.stored) {
        // The page is decoded just when its stored copy does not name a format.
        if (p.stored->Format() != ienull) return p.stored->Format();
        const_cast<TImageMView*>(this)->Decode(index);
    }
    if (!p.bitmap) return ienull;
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

// The pointer leads into pages_, so inserting or deleting pages can invalidate it. After an edit,
// TextsChanged tells the handlers.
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
    // No new stamp, unlike Touch: the image is the same and its source stays valid.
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

// Gives an empty bitmap when the model is missing, has no image or the new page cannot be
// allocated. The model is decoded first because its size, format and palette are taken over.
TIEBitmap TImageMView::BlankPageLike(int model) const {
    TIEBitmap blank;
    if (Valid(model) && !pages_[static_cast<size_t>(model)].bitmap) const_cast<TImageMView*>(this)->Decode(model);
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
        // Row 5 sets columns 5 and 26, one on each diagonal; a pixel's three bytes are stored
        // blue, green, red.
        for (int x : {i, 31 - i}) {
            row[x * 3] = red.b;
            row[x * 3 + 1] = red.g;
            row[x * 3 + 2] = red.r;
        }
    }
    return bmp;
}

} // namespace vellumor
