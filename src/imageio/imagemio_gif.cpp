// The GIF routes of TImageMIO: animations load as composed full-size pages and documents save as
// animated GIFs, both in one pass over the document.
#include "codecs/gif/gif.h"
#include "imageio/format_table.h"
#include "imageio/formats.h"
#include "imageio/gif_status.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

#include <cmath>
#include <optional>

namespace vellumor {

namespace {

// A page whose alpha channel is entirely opaque is saved without a transparent colour.
void DropOpaqueAlpha(TIEBitmap& bmp) {
    const TIEBitmap* a = bmp.AlphaChannelOrNull();
    if (!a) return;
    for (int y = 0; y < a->Height(); ++y) {
        const uint8_t* row = a->GetScanLine(y);
        for (int x = 0; x < a->Width(); ++x)
            if (row[x] != 255) return;
    }
    bmp.RemoveAlphaChannel();
}

} // namespace

void IEUpdateGIFStatus() {
    // The registry hands out its entries read-only; the GIF entry's abilities follow the coders.
    auto* e = const_cast<TIEFileFormatInfo*>(IEFileFormatGetInfo(ioGIF));
    const TIEFormatRow* row = IEFormatRowOf(ioGIF);
    if (!e || !row) return;
    const bool reads = DefGIF_LZWDECOMPFUNC != nullptr;
    const bool writes = DefGIF_LZWCOMPFUNC != nullptr;
    e->canRead_ = reads;
    e->canWrite_ = writes;
    e->ReadEntry = reads ? row->read : nullptr;
    e->WriteEntry = writes ? row->write : nullptr;
}

void TImageMIO::LoadFromStreamGIF(TStream& stream) {
    if (!view_) return;
    TImageMView& view = *view_;
    TLoadScope scope(*this);
    Aborting = false;
    TProgressRec progress = MakeProgress();
    // The reader's own percentages are per frame; the page loop reports per document.
    TProgressRec frameProgress = progress;
    frameProgress.fOnProgress = nullptr;
    int pos = InsertionPoint();
    view.InsertImageEx(pos);
    TIOParamsVals file;
    file.ISNATIVEPIXELFORMAT = NativePixelFormat;
    TGIFReader reader;
    const bool opened = reader.Open(stream, file, frameProgress);
    const int count = reader.FrameCount();
    if (!opened || count == 0) {
        view.DeleteImage(pos);
        return;
    }
    TGIFCanvas canvas(reader.DataBytes());
    int delay = 100;
    for (int k = 0; k < count; ++k, ++pos) {
        if (k > 0) view.InsertImageEx(pos);
        TIOParamsVals& rec = *GetParams(pos);
        // What the block walk found is the same for every frame of the file.
        rec.GIF_VERSION = file.GIF_VERSION;
        rec.GIF_WINWIDTH = file.GIF_WINWIDTH;
        rec.GIF_WINHEIGHT = file.GIF_WINHEIGHT;
        rec.GIF_RATIO = file.GIF_RATIO;
        rec.GIF_BACKGROUND = file.GIF_BACKGROUND;
        rec.GIF_COMMENTS = file.GIF_COMMENTS;
        rec.SetDpiX(file.DPIX);
        rec.SetDpiY(file.DPIY);
        rec.SAMPLESPERPIXEL = 1;
        rec.SetImageCount(count);
        rec.SetImageIndex(k);
        rec.ISNATIVEPIXELFORMAT = NativePixelFormat;

        TIEBitmap frame;
        std::unique_ptr<TIEMask> mask;
        const bool read = reader.ReadFrame(k, frame, rec, frameProgress, false, mask, false);
        TIEBitmap page;
        if (!read || frame.IsEmpty()) {
            Aborting = true;
        } else {
            if (mask) frame.SetAlphaFromMask(*mask);
            if (count == 1)
                page = std::move(frame);
            else if (!canvas.AddFrame(frame, rec, page))
                Aborting = true;
        }
        CheckDPI(rec);
        if (AutoAdjustDPI && !Aborting) AdjustDPI(page, rec);
        rec.SetImageIndex(pos);
        rec.FILETYPE = ioGIF;
        rec.FILENAME = currentFileName_;
        if (Aborting) {
            view.DeleteImage(pos);
            break;
        }
        if (rec.GIF_DELAYTIME > 0) delay = rec.GIF_DELAYTIME * 10;
        view.SetImageMove(pos, std::move(page));
        view.SetImageDelayTime(pos, delay);
        view.SetImageBackground(pos, rec.GIF_BACKGROUND);
        if (OnProgress) OnProgress(this, static_cast<int>(std::trunc(k * (100.0 / count))));
    }
}

void TImageMIO::SaveGIFPages(TStream& stream, bool endlessLoop) {
    std::optional<TGIFDocumentWriter> writer;
    SavePages(
        stream, false,
        [&](TStream& s, int i, TIEBitmap& bmp, TIOParamsVals& rec, TProgressRec& p) {
            if (i == 0) writer.emplace(s, endlessLoop);
            DropOpaqueAlpha(bmp);
            rec.SetImageIndex(i);
            writer->AddPage(i, bmp, rec, p);
        },
        [&](TStream&) {
            if (writer && !Aborting) {
                TProgressRec p = MakeProgress();
                writer->Finish(p);
            }
        });
}

void TImageMIO::SaveToStreamGIF(TStream& stream) { SaveGIFPages(stream, false); }

void TImageMIO::SaveToFileGIF(const std::string& fileName) {
    // The file carries the looping extension as well: an animation that plays endlessly.
    SaveFileBeside(fileName, [this](TStream& stream) { SaveGIFPages(stream, true); });
}

} // namespace vellumor
