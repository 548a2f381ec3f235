// TImageMView: the page list of a multipage document. Every page has its image in its own pixel format
// (a fax page stays 1 bit per pixel); the list reports its structural changes to the components that keep
// data parallel to the pages (the multi-image I/O keeps one parameter record per page) and to the views
// that draw it. Qt-free, so the command line edits documents with the same list as the viewer window.
//
// A page read from a TIFF file and not changed since is held as a reference to its page in the file and
// decoded when its pixels are wanted, into a cache of decoded pages bounded in bytes (least recently used
// pages dropped first). Changed and new pages are held decoded; beyond the cache they are written to a
// private temporary file and read back when wanted. None of this shows in what the list reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/stream.h"
#include "imageio/page_source.h"
#include "imageio/page_store.h"

namespace vellumor {

class TImageMIO;

// How a page's image is held.
enum TIEPageState : int {
    iepsNone = 0,      // the page has no image
    iepsInMemory = 1,  // decoded in memory, and nowhere else (a changed or new page)
    iepsCached = 2,    // decoded in memory, and also in its file (droppable)
    iepsReference = 3, // only in the file it was read from: decoded when it is wanted
    iepsSpilled = 4,   // only in the page list's temporary file
};

// A page's image as it is now, for another thread: immutable, and unaffected by what happens to the
// page later. Decode() gives the pixels (read from the file when they are not in memory; such a decode
// is the caller's alone and is not kept).
struct TIEPageHandle {
    std::shared_ptr<const TIEBitmap> Bitmap;
    std::shared_ptr<const TIEPagePixels> Stored;
    bool Empty() const { return !Bitmap && !Stored; }
    // Null when the page has no image or cannot be read (reason filled when given).
    std::shared_ptr<const TIEBitmap> Decode(std::string* reason = nullptr) const;
};

// What the last operation of the page list was. The four structural kinds carry the numbers the
// multi-image I/O relies on; the others tell drawing views what to refresh.
enum TIEMViewChangeKind : int {
    iemvInsert = 1,  // a page was inserted at Index
    iemvDelete = 2,  // the page at Index was removed
    iemvMove = 3,    // the page at Index now stands at Index2
    iemvSwap = 4,    // the pages at Index and Index2 changed places
    iemvImage = 5,   // the bitmap or the texts of page Index changed
    iemvSelect = 6,  // the selected index changed (Index = new selection, -1 for none)
    iemvRefresh = 7, // Update() was called with painting unlocked
    iemvDestroy = 8, // the list is being destroyed; forget it
};

struct TIEMViewChange {
    TIEMViewChangeKind Kind;
    int Index = -1;
    int Index2 = -1;
};

// A text drawn with a thumbnail (above it or on it).
struct TIEMText {
    std::string Caption; // UTF-8
    TRGB Background = kWhite;
    bool HasBackground = false;
    void SetCaption(std::string text) { Caption = std::move(text); }
    void SetBackground(TRGB c) {
        Background = c;
        HasBackground = true;
    }
};

class TImageMView {
public:
    using TChangeHandler = std::function<void(const TIEMViewChange&)>;

    TImageMView();
    ~TImageMView();
    TImageMView(const TImageMView&) = delete;
    TImageMView& operator=(const TImageMView&) = delete;

    // The multi-image I/O component of this list (attached to it for the list's whole life).
    TImageMIO& GetImageMIO() { return *mio_; }

    // ---- pages
    int GetImageCount() const { return static_cast<int>(pages_.size()); }
    // Removes every page; no page is selected afterwards.
    void Clear();
    // Adds a page without image at the end, selects it and returns its index.
    int AppendImage();
    // Adds a page at the end, selects it and fills it with image 0 of the file (format found from the
    // content). A file that cannot be read leaves the substitute picture in the page; nothing is raised.
    int AppendImage(const std::string& fileName);
    // Inserts a page without image at index (0..count; clamped) and selects it.
    void InsertImage(int index);
    // Inserts a page without image at index without touching the selection.
    void InsertImageEx(int index);
    void DeleteImage(int index);
    // Moves the page at i to j (pages between shift by one). Nothing when i or j is out of range or
    // equal. The selected index keeps its number.
    void MoveImage(int i, int j);
    void SwapImages(int i, int j);
    // Replaces the image of a page by a copy of bmp.
    void SetImage(int index, const TIEBitmap& bmp);
    // Takes the bitmap over without copying.
    void SetImageMove(int index, TIEBitmap&& bmp);
    // Copies the image of a page into dest (an empty bitmap for a page without image).
    void CopyToIEBitmap(int index, TIEBitmap& dest) const;
    // Lends the bitmap of a page for reading or changing (null when out of range; a page without
    // image gets an empty bitmap). Give it back with ReleaseBitmap, which tells the views it changed.
    TIEBitmap* GetBitmap(int index);
    void ReleaseBitmap(int index, bool changed = true);
    // A read-only reference to the page's bitmap that stays valid whatever happens to the page later
    // (for work on other threads, such as thumbnails). Null for an empty page or an index out of range.
    // A page not in memory is decoded into the page cache.
    std::shared_ptr<const TIEBitmap> SharedBitmap(int index) const;
    // The page's image for a worker thread without decoding it here (see TIEPageHandle).
    TIEPageHandle PageHandle(int index) const;
    // The page's pixels for a save: a copy of what is in memory, else a decode of its own that does
    // not enter the page cache. False (reason given) when a page kept in a file cannot be read.
    bool ReadPage(int index, TIEBitmap& out, std::string& reason) const;
    // True when the page has an image (in memory or in a file).
    bool HasImage(int index) const;
    // Gives page `index` the image of page `fromIndex` of another list, as that one holds it (a page
    // held as a reference stays one, and keeps its origin), without decoding anything.
    void SetImageFrom(int index, const TImageMView& from, int fromIndex);
    // Makes the page a reference to pixels kept in a file (a page of the document being opened),
    // with the origin given (see SetPageSource).
    void SetImageStored(int index, std::shared_ptr<const TIEPagePixels> stored, TIEPageSource source);
    // After a save that copied pages as they were stored: page i of the list is page newPage[i] of
    // `newFile` (-1: it was encoded, and keeps what it holds). Such pages held as references read from
    // the new file from now on, and their origin is there.
    void RebaseStoredPages(const std::shared_ptr<TIESourceHandle>& newFile,
                           const std::shared_ptr<const TTIFFChainIndex>& newChain, const std::vector<int>& newPage);
    TIEPageState PageState(int index) const;
    // Why the last decode of a page kept in a file failed (empty when it did not): the page then
    // shows the substitute picture and stays what it was in its file.
    const std::string& DecodeFailure() const { return decodeFailure_; }
    void ClearDecodeFailure() { decodeFailure_.clear(); }

    // ---- the page cache: decoded pages held in memory, bounded in bytes. Pages read from a file are
    // dropped from it when it is full (least recently used first); changed pages go to a temporary file.
    // 0 sets the default (IEDefaultPageCacheBytes()).
    void SetPageCacheLimit(int64_t bytes);
    int64_t PageCacheLimit() const { return cacheLimit_; }
    // The bytes of decoded pages held now (a page lent through GetBitmap counts too).
    int64_t PageCacheBytes() const { return cacheBytes_; }
    // Identity of a page's current image: changes when the page's image changes.
    uint64_t ImageStamp(int index) const;
    // Declares the size of a page whose image is still being read (a long document opening): the
    // page reports that size until it gets an image.
    void SetPendingSize(int index, int width, int height);
    // The page whose image has the stamp, looked for at `hint` first; -1 when no page has it.
    int FindImageStamp(uint64_t stamp, int hint) const;

    // Records where the page's current image was read from. The record goes with the page when it
    // moves and lapses when the image changes.
    void SetPageSource(int index, TIEPageSource source);
    // The page's origin while its image is the one read from there; null otherwise.
    const TIEPageSource* PageSource(int index) const;

    int GetImageWidth(int index) const;
    int GetImageHeight(int index) const;
    TIEPixelFormat GetImagePixelFormat(int index) const;
    int GetImageDelayTime(int index) const;
    void SetImageDelayTime(int index, int ms);
    TRGB GetImageBackground(int index) const;
    void SetImageBackground(int index, TRGB color);
    // Prepares room for count more pages (a hint; pages are still allocated one by one).
    void ReserveSpace(int count);

    // Loads image imageIndex of a file (format from the content) into page index, and gives the page's
    // parameter record a full copy of the parameters the load produced. False when the read failed;
    // the page then holds the substitute picture.
    bool LoadImageFromFile(int index, const std::string& fileName, int imageIndex);
    // The same from a stream at its position with a known format id.
    bool LoadImageFromStream(int index, TStream& stream, int formatId, int imageIndex);

    // ---- texts drawn with the thumbnails
    TIEMText* GetImageTopText(int index);
    TIEMText* GetImageInfoText(int index);
    const TIEMText* GetImageTopText(int index) const;
    const TIEMText* GetImageInfoText(int index) const;
    // Tells the views that the texts of a page changed (after SetCaption on the text objects).
    void TextsChanged(int index);

    // ---- selection (single)
    int SelectedImage() const { return selected_; }
    // Selects page index; nothing when index is outside 0..count-1.
    void SetSelectedItem(int index);
    // Selects nothing.
    void Deselect();

    // ---- painting
    void LockPaint() { ++paintLock_; }
    void UnlockPaint() {
        if (paintLock_ > 0) --paintLock_;
    }
    bool PaintLocked() const { return paintLock_ > 0; }
    // Asks the views to redraw (nothing while painting is locked).
    void Update();

    // ---- change notification
    int AddChangeHandler(TChangeHandler handler);
    void RemoveChangeHandler(int handle);

    // The picture put into a page whose image could not be read.
    static TIEBitmap SubstitutePicture();
    // A white page with the size and pixel format of page `model` (palette too); an empty bitmap when
    // that page has no image (so a blank page added to an empty document is 0 x 0).
    TIEBitmap BlankPageLike(int model) const;

private:
    struct Page {
        std::shared_ptr<TIEBitmap> bitmap; // the pixels in memory (null: not in memory)
        std::shared_ptr<const TIEPagePixels> stored; // the same image kept in a file (null: none)
        std::shared_ptr<const TIEPagePixels> lentStored; // `stored` while the bitmap is lent out
        int64_t bytes = 0;      // the memory of `bitmap` counted in the cache
        uint64_t lastUse = 0;   // for the cache's order of dropping
        bool lent = false;      // GetBitmap handed the bitmap out: it stays in memory until given back
        bool failed = false;    // `bitmap` is the substitute picture of a decode that failed
        uint64_t stamp = 0;
        TIEPageSource source;
        uint64_t sourceStamp = 0; // the image the source describes
        int pendingWidth = 0, pendingHeight = 0; // the size of an image still being read
        int delay = 0;
        TRGB background = kWhite;
        TIEMText top, info;
    };
    bool Valid(int index) const { return index >= 0 && index < GetImageCount(); }
    Page NewPage();
    void Notify(TIEMViewChangeKind kind, int index = -1, int index2 = -1);
    void Touch(int index);
    // Keeps the cache's count of page `index`'s memory right after its bitmap changed, marks it used and
    // makes room by dropping or spilling other pages.
    void Account(int index);
    void Forget(Page& p);
    void Trim(int keep);
    // Puts the pixels of a page kept in a file into memory (the cache); false when they could not be read.
    bool Decode(int index);
    // Drops the pixels kept in a file (the image changed in memory).
    void Unstore(Page& p);

    std::vector<Page> pages_;
    int selected_ = -1;
    int paintLock_ = 0;
    uint64_t nextStamp_ = 1;
    struct Handler {
        int handle;
        TChangeHandler fn;
    };
    std::vector<Handler> handlers_;
    int nextHandle_ = 1;
    int64_t cacheLimit_ = 0;
    int64_t cacheBytes_ = 0;
    uint64_t useTick_ = 0;
    std::shared_ptr<TIESpillFile> spill_;
    std::string decodeFailure_;
    std::unique_ptr<TImageMIO> mio_;
};

} // namespace vellumor
