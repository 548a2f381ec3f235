// The TIFF rows of the codec table: the single-image reader and writer entries.
#include "codecs/tiff/tiff.h"

namespace vellumor {

void IETIFFReadEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool preview) {
    std::unique_ptr<TIEMask> mask;
    int numi = 0;
    // Offsets count from where the TIFF data begins in the stream.
    TIFFReadStream(&bitmap, stream, numi, &params, progress, preview, mask, true, false, false);
    if (mask && !preview && !bitmap.IsEmpty() && mask->Width() == bitmap.Width() && mask->Height() == bitmap.Height())
        bitmap.SetAlphaFromMask(*mask);
    params.FILETYPE = ioTIFF;
}

void IETIFFWriteEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    TIFFWriteStream(stream, false, &bitmap, params, progress);
    if (!progress.Aborted()) params.FILETYPE = ioTIFF;
}

} // namespace vellumor
