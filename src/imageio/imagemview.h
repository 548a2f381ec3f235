// TImageMView: the page list of a multipage document. Every page owns its bitmap in its own pixel format
// (a fax page stays 1 bit per pixel); the list reports its structural changes to the components that keep
// data parallel to the pages (the multi-image I/O keeps one parameter record per page) and to the views
// that draw it. Qt-free, so the command line edits documents with the same list as the viewer window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/stream.h"
#include "imageio/page_source.h"

namespace vellumor {

class TImageMIO;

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
    std::shared_ptr<const TIEBitmap> SharedBitmap(int index) const;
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
        std::shared_ptr<TIEBitmap> bitmap; // null: page without image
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
    std::unique_ptr<TImageMIO> mio_;
};

} // namespace vellumor
