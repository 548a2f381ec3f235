// The TIFF and PostScript routes of TImageMIO.
#include "imageio/imagemio.h"

#include "codecs/postscript/postscript.h"
#include "imageio/imagemview.h"

#include "codecs/tiff/tiff.h"

#include <memory>
#include <optional>

namespace vellumor {


void TImageMIO::LoadFromStreamTIFF(TStream& stream) {
    // The directory chain is walked once, on the first page; later pages are found through its index.
    auto chain = std::make_shared<std::optional<TTIFFChainIndex>>();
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
    });
}

void TImageMIO::SaveToStreamTIFF(TStream& stream) {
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
