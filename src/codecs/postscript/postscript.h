// Level 2 PostScript documents of one image per page. A document is created on a stream, takes any
// number of pages and is closed (which writes the trailer). The single-image writer makes a
// one-page document.
#pragma once

#include <memory>

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

// A PostScript document being written; owns no stream (the caller keeps it open until Close).
struct TIEPostScriptDoc {
    TStream* stream = nullptr;
    int pages = 0;
    int paperWidth = 595;  // points, from PS_PAPERWIDTH / PS_PAPERHEIGHT at creation
    int paperHeight = 842;
    bool failed = false;   // a write was refused
    bool closed = false;
};

// Writes the header (PS_TITLE, paper size); null when the stream refused it.
std::unique_ptr<TIEPostScriptDoc> IEPostScriptCreate(TStream& stream, const TIOParamsVals& params);
// Adds a page holding the bitmap, placed at its resolution (DPIX/DPIY) in the middle of the paper and
// scaled down to fit when larger. PS_COMPRESSION: ioPS_G4FAX and ioPS_G3FAX2D code 1-bit pages with
// the CCITT fax codings (other pages fall back to run-length), ioPS_RLE run-length, ioPS_JPEG DCT
// (quality JPEG_QUALITY; 1-bit pages are run-length coded). Returns false when the stream refused data.
bool IEPostScriptSave(TIEPostScriptDoc& doc, const TIEBitmap& bitmap, const TIOParamsVals& params,
                      TProgressRec& progress);
// Writes the trailer; false when the stream refused it.
bool IEPostScriptClose(TIEPostScriptDoc& doc);

// Single-image writer (format id 17): a one-page document.
void IEPostScriptWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
