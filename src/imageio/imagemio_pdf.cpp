// The PDF route of TImageMIO: page 0 creates the document, every page adds one, the end writes it.
#include "codecs/pdf/pdf.h"
#include "imageio/imagemio.h"

namespace vellumor {

void TImageMIO::SaveToFilePDF(const std::string& fileName) {
    SaveFileBeside(fileName, [this](TStream& s) { SaveToStreamPDF(s); });
}

void TImageMIO::SaveToStreamPDF(TStream& stream) {
    std::unique_ptr<TIEPDFDocument> doc;
    SavePages(
        stream, false,
        [&](TStream&, int i, TIEBitmap& bmp, TIOParamsVals& rec, TProgressRec& p) {
            if (i == 0) doc = IEPDFCreate();
            IEPDFSave(*doc, bmp, rec, p);
        },
        [&](TStream& s) {
            // A document whose pages did not all go in is not written at all.
            if (!doc || Aborting) return;
            const TIOParamsVals* first = GetParams(0);
            if (!IEPDFClose(doc, s, first ? *first : TIOParamsVals())) Aborting = true;
        });
}

} // namespace vellumor
