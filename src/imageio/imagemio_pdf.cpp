// The PDF route of TImageMIO: page 0 creates the document, every page adds one, the end writes it.
#include "codecs/pdf/pdf.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

#include "codecs/tiff/bit_reverse.h"
#include "codecs/tiff/tiff_edit.h"

namespace vellumor {

void TImageMIO::SaveToFilePDF(const std::string& fileName) {
    SaveFileBeside(fileName, [this](TStream& s) { SaveToStreamPDF(s); });
}

bool TImageMIO::SaveStoredG4(TIEPDFDocument& doc, TIEStoredDocuments& sources, int index, TIOParamsVals& rec,
                             TProgressRec& progress) {
    if (!LosslessSave || rec.PDF_COMPRESSION != ioPDF_G4FAX) return false;
    const TIEPageSource* src = UnchangedSource(index);
    // Unchanged since it was read: the page's size and pixel format are those of its stored page.
    if (!src || view_->GetImagePixelFormat(index) != ie1g) return false;
    const TTIFFDocument* file = sources.Document(*src);
    TTIFFStoredG4 g4;
    if (!file || !TIFFStoredG4Page(*file, src->Page, g4) || g4.width != view_->GetImageWidth(index) ||
        g4.height != view_->GetImageHeight(index))
        return false;
    std::vector<uint8_t> reversed;
    TIEPDFCodedG4 coded{g4.data, g4.width, g4.height, g4.blackIs1};
    if (g4.lsbFirst) {
        // Fill order 2: the first bit of a byte is its least significant one.
        reversed.assign(g4.data.begin(), g4.data.end());
        TIFFReverseBits(reversed.data(), reversed.size());
        coded.data = reversed;
    }
    IEPDFSaveCodedG4(doc, coded, rec, progress);
    return true;
}

void TImageMIO::SaveToStreamPDF(TStream& stream) {
    std::unique_ptr<TIEPDFDocument> doc;
    TIEStoredDocuments sources;
    SavePages(
        stream, false,
        [&](TStream& s, int, TIEBitmap& bmp, TIOParamsVals& rec, TProgressRec& p) {
            // Written as it grows: the pages' images do not wait in memory for the close.
            if (!doc) doc = IEPDFCreate(s);
            IEPDFSave(*doc, bmp, rec, p);
        },
        [&](TStream& s) {
            // A document whose pages did not all go in is not written at all.
            if (!doc || Aborting) return;
            const TIOParamsVals* first = GetParams(0);
            if (!IEPDFClose(doc, s, first ? *first : TIOParamsVals())) Aborting = true;
        },
        [&](TStream& s, int i, TIOParamsVals& rec, TProgressRec& p) {
            if (!doc) doc = IEPDFCreate(s);
            // Group 4 pages unchanged since they were read go in as they are stored, without decoding.
            const bool stored = SaveStoredG4(*doc, sources, i, rec, p);
            if (stored && i % 16 == 15) sources.Drop();
            return stored;
        });
}

} // namespace vellumor
