// The TIFF and PostScript routes of TImageMIO.
#include "imageio/imagemio.h"

#include "codecs/postscript/postscript.h"
#include "imageio/imagemview.h"

#include "codecs/tiff/tiff.h"

namespace vellumor {


void TImageMIO::LoadFromStreamTIFF(TStream& stream) {
    LoadPages(stream, ioTIFF, [](TStream& s, TIEBitmap& bmp, TIOParamsVals& rec, TProgressRec& p) {
        int numi = 0;
        std::unique_ptr<TIEMask> mask;
        TIFFReadStream(&bmp, s, numi, &rec, p, false, mask, false, false, false);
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
