// The DCX routes of TImageMIO: a document is read with one pass over its page table and saved in
// one pass, page after page behind a table sized for all of them.
#include <algorithm>
#include <memory>
#include <string>

#include "codecs/pcx/dcx.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

namespace vellumor {

void TImageMIO::LoadFromStreamDCX(TStream& stream) {
    if (!view_) return;
    const int64_t start = stream.Position();
    TDCXPageTable table;
    const bool isDcx = IEDCXReadTable(stream, table);
    const int count = static_cast<int>(table.offsets.size());
    // A page that starts outside the file stops the load there: the pages before it stay.
    LoadPages(stream, ioDCX, [&, start](TStream& s, TIEBitmap& bmp, TIOParamsVals& rec, TProgressRec& p) {
        if (!isDcx || count == 0) {
            p.Abort();
            return 0;
        }
        s.SetPosition(start);
        const int k = std::clamp(rec.DCX_IMAGEINDEX, 0, count - 1);
        rec.SetImageIndex(k);
        IEDCXReadPage(s, table, k, bmp, rec, false, p);
        rec.SetImageCount(count);
        return count;
    });
}

void TImageMIO::SaveToStreamDCX(TStream& stream) {
    const int count = view_ ? view_->GetImageCount() : 0;
    std::unique_ptr<TDCXWriter> writer;
    SavePages(
        stream, false,
        [&](TStream& s, int i, TIEBitmap& bmp, TIOParamsVals& rec, TProgressRec& p) {
            rec.SetImageIndex(i);
            if (i == 0) writer = std::make_unique<TDCXWriter>(s, count, p);
            if (i >= kDCXMaxPages) AbortReason = "a DCX document holds at most " + std::to_string(kDCXMaxPages) + " pages";
            if (!writer->AddPage(bmp, rec)) p.Abort();
        },
        [&](TStream&) {
            if (writer && !writer->Finish()) Aborting = true;
        });
}

void TImageMIO::SaveToFileDCX(const std::string& fileName) {
    SaveFileBeside(fileName, [this](TStream& s) { SaveToStreamDCX(s); });
}

} // namespace vellumor
