// Pages of TImageMView read from image files through the single-image I/O.
#include "imageio/imagemview.h"

#include "imageio/imageio.h"
#include "imageio/imagemio.h"

namespace vellumor {

namespace {
// The load fills a local bitmap, and the page gets its new image in a single SetImageMove, so a
// half-read image never reaches the list. An image that is still empty counts as failed even when
// Aborting is not set. The callers check index beforehand.
template <class Load> bool LoadInto(TImageMView& view, int index, int imageIndex, Load&& load) {
    TIEBitmap bmp;
    TImageIO io(&bmp);
    io.Params().SetImageIndex(imageIndex);
    load(io);
    if (io.Aborting || bmp.IsEmpty()) {
        view.SetImageMove(index, TImageMView::SubstitutePicture());
        return false;
    }
    view.SetImageMove(index, std::move(bmp));
    // Reached only after a successful read, so the parameters of a failed one are never copied
    // into the page's record.
    if (TIOParamsVals* rec = view.GetImageMIO().GetParams(index)) rec->Assign(io.Params());
    return true;
}
} // namespace

int TImageMView::AppendImage(const std::string& fileName) {
    const int index = AppendImage();
    LoadImageFromFile(index, fileName, 0);
    return index;
}

bool TImageMView::LoadImageFromFile(int index, const std::string& fileName, int imageIndex) {
    if (index < 0 || index >= GetImageCount()) return false;
    // EStreamError is turned into false here, so AppendImage can ignore the result and still
    // return a valid index.
    try {
        return LoadInto(*this, index, imageIndex, [&](TImageIO& io) { io.LoadFromFileAuto(fileName); });
    } catch (const EStreamError&) {
        // A file that cannot be opened is an unreadable image like any other.
        SetImageMove(index, SubstitutePicture());
        return false;
    }
}

bool TImageMView::LoadImageFromStream(int index, TStream& stream, int formatId, int imageIndex) {
    if (index < 0 || index >= GetImageCount()) return false;
    return LoadInto(*this, index, imageIndex, [&](TImageIO& io) { io.LoadFromStreamFormat(stream, formatId); });
}

} // namespace vellumor
