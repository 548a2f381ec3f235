// The TIFF and PostScript routes of TImageMIO.
#include "imageio/imagemio.h"

#include "codecs/postscript/postscript.h"
#include "imageio/imagemview.h"

#include "codecs/tiff/tiff.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>

#include "codecs/tiff/tiff_edit.h"
#include "imagecore/finally.h"

namespace vellumor {


bool TImageMIO::LoadTIFFReferences(TStream& stream) {
    if (!view_ || currentFileName_.empty() || stream.Position() != 0 || AutoAdjustDPI) return false;
    std::shared_ptr<TIESourceHandle> file = TIESourceHandle::Open(currentFileName_);
    if (!file) return false;
    auto chain = std::make_shared<TTIFFChainIndex>();
    TBlockReadStream s(file->Descriptor(), currentFileName_);
    if (!TIFFIndexChain(s, false, *chain) || chain->Directories.empty()) return false;
    // Every page is listed with its record; its image is read from the file when it is wanted.
    TImageMView& view = *view_;
    TLoadScope scope(*this);
    Aborting = false;
    AbortReason.clear();
    int pos = InsertionPoint();
    int pageCount = 1;
    const int64_t limit = ReferenceLoadLimit();
    int64_t size = 0;
    for (int k = 0; k < pageCount; ++k, ++pos) {
        view.InsertImageEx(pos);
        TIOParamsVals& rec = *GetParams(pos);
        int numi = 0;
        std::string reason;
        TIEPixelFormat format = ienull;
        const bool ok = IEReadTIFFPageRecord(s, *chain, k, NativePixelFormat, rec, numi, reason, &format);
        if (k == 0) pageCount = numi;
        CheckDPI(rec);
        rec.SetImageIndex(pos);
        rec.FILETYPE = ioTIFF;
        rec.FILENAME = currentFileName_;
        if (!ok || pageCount == 0 || k >= static_cast<int>(chain->Directories.size())) {
            view.DeleteImage(pos);
            Aborting = !ok || k < pageCount;
            if (Aborting && !reason.empty()) AbortReason = k > 0 ? "page " + std::to_string(k + 1) + ": " + reason : reason;
            break;
        }
        size += IEDecodedBytes(rec.WIDTH, rec.HEIGHT, format);
        if (limit > 0 && size > limit) {
            view.DeleteImage(pos);
            Aborting = true;
            AbortReason = IEMemoryLimitReason(k, pageCount, limit);
            break;
        }
        auto page = std::make_shared<TIETIFFFilePage>(file, chain, k, rec.WIDTH, rec.HEIGHT, format, NativePixelFormat);
        view.SetImageStored(pos, std::move(page), TIEPageSource{file->File(), k, IEStoredPageParams(rec)});
        view.SetImageDelayTime(pos, 100);
        if (OnProgress) OnProgress(this, static_cast<int>(std::trunc(k * (100.0 / pageCount))));
        if (Aborting) break;
    }
    return true;
}

void TImageMIO::LoadFromStreamTIFF(TStream& stream) {
    if (LoadTIFFReferences(stream)) return;
    // Pages of a file read whole (not resampled) can later be saved from their stored bytes.
    std::shared_ptr<const TIESourceFile> source;
    if (!currentFileName_.empty() && stream.Position() == 0 && !AutoAdjustDPI) source = TIESourceFile::Identify(currentFileName_);
    // The directory chain is walked once, on the first page; later pages are found through its index.
    auto chain = std::make_shared<std::optional<TTIFFChainIndex>>();
    std::function<void(int, int)> loaded;
    if (source) loaded = [this, source](int pos, int k) { RecordSource(pos, source, k); };
    LoadPages(stream, ioTIFF, [chain](TStream& s, TIEBitmap& bmp, TIOParamsVals& rec, TProgressRec& p) {
        if (!*chain) {
            const int64_t at = s.Position();
            TTIFFChainIndex index;
            if (TIFFIndexChain(s, false, index)) *chain = std::move(index);
            s.SetPosition(at);
        }
        int numi = 0;
        std::unique_ptr<TIEMask> mask;
        TIFFReadStream(&bmp, s, numi, &rec, p, false, mask, false, false, false, *chain ? &**chain : nullptr);
        if (mask) bmp.SetAlphaFromMask(*mask);
        return numi;
    }, loaded);
}

bool TImageMIO::SaveStoredTIFF(TStream& stream) {
    if (!view_ || view_->GetImageCount() == 0) return false;
    const int count = view_->GetImageCount();
    TIEStoredDocuments sources;
    std::vector<const TTIFFDocument*> stored(static_cast<size_t>(count), nullptr);
    bool anyIntel = false, anyMotorola = false;
    for (int i = 0; i < count && LosslessSave; ++i) {
        const TIEPageSource* src = UnchangedSource(i);
        const TTIFFDocument* doc = src ? sources.Document(*src) : nullptr;
        stored[static_cast<size_t>(i)] = doc;
        if (!doc) continue;
        (doc->IntelOrder() ? anyIntel : anyMotorola) = true;
    }
    sources.Drop(); // the directories read to find the pages
    storedAt_.assign(static_cast<size_t>(count), -1);
    Finally done{[this] { DoFinishWork(); }};
    Aborting = false;
    if (!AllPagesHavePixels()) return true;
    // Every page goes through one appender, which keeps where the last page's link is: appending
    // with the writer itself would walk the whole chain again for every page.
    // One byte order per file: the stored pages' when every page is stored in that one, else the
    // writer's (little-endian), and pages of the other order are encoded again.
    const bool allStored = std::find(stored.begin(), stored.end(), nullptr) == stored.end();
    const bool intel = !(allStored && anyMotorola && !anyIntel);
    TProgressRec progress = MakeProgress();
    // Page after page: a stored page is copied, another encoded alone and copied; nothing of a page is
    // held once it is written.
    TTIFFPageAppender out(stream, intel);
    const double step = 100.0 / count;
    TIEBitmap work;
    for (int i = 0; i < count && !Aborting && !out.Failed(); ++i) {
        TIOParamsVals& rec = *GetParams(i);
        const TTIFFDocument* doc = stored[static_cast<size_t>(i)];
        if (doc && doc->IntelOrder() == intel) {
            // The page tag says where the page stands now, as the writer would put it.
            const bool numbered = rec.TIFF_PAGENUMBER >= 0 || rec.TIFF_PAGECOUNT >= 0;
            if (!out.Append(*doc, UnchangedSource(i)->Page, {}, numbered ? std::max(rec.TIFF_PAGENUMBER, 0) : -1,
                            numbered ? std::max(rec.TIFF_PAGECOUNT, 0) : 0))
                break;
            storedAt_[static_cast<size_t>(i)] = out.Pages() - 1;
            if (i % 16 == 15) sources.Drop();
        } else {
            TMemoryStream page;
            if (!ReadPageForSave(i, work)) break;
            rec.SetImageIndex(i);
            TIFFWriteStream(page, false, &work, rec, progress);
            work.FreeImage();
            if (Aborting) break;
            TTIFFDocument d;
            if (!d.Borrow(std::span<const uint8_t>(page.Memory(), static_cast<size_t>(page.Size()))) || d.PageCount() != 1 ||
                !out.Append(d, 0))
                break;
        }
        if (OnProgress) OnProgress(this, static_cast<int>(std::trunc(i * step)));
    }
    if (!Aborting && (out.Failed() || out.Pages() != count)) {
        Aborting = true;
        if (AbortReason.empty()) AbortReason = "the document could not be written";
    }
    return true;
}

void TImageMIO::SaveToStreamTIFF(TStream& stream) {
    if (SaveStoredTIFF(stream)) return;
    SavePages(stream, true, [](TStream& s, int i, TIEBitmap& bmp, TIOParamsVals& rec, TProgressRec& p) {
        rec.SetImageIndex(i);
        TIFFWriteStream(s, i > 0, &bmp, rec, p);
    });
}

void TImageMIO::SaveToStreamPS(TStream& stream) {
    std::unique_ptr<TIEPostScriptDoc> doc;
    SavePages(
        stream, false,
        [&](TStream& s, int i, TIEBitmap& bmp, TIOParamsVals& rec, TProgressRec& p) {
            if (i == 0) doc = IEPostScriptCreate(s, rec);
            if (!doc || !IEPostScriptSave(*doc, bmp, rec, p)) p.Abort();
        },
        [&](TStream&) {
            // Pages written before an abort still get the trailer, so the document is well-formed.
            if (doc && !IEPostScriptClose(*doc)) Aborting = true;
        });
}

} // namespace vellumor
