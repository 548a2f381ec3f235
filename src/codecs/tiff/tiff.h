// TIFF reading and writing: the entry points used by the single-image and multi-image components.
#pragma once

#include <memory>
#include <string>

#include "codecs/tiff/tiff_tags.h"
#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

// Loads page params->TIFF_IMAGEINDEX of the TIFF at the stream into `bitmap` and fills `params`.
// `numi` receives the number of directories of the main chain. With null params nothing is selected and
// only the page count is produced; with a null bitmap (or paramsOnly) only the parameters are read.
// `alphaMask` receives the page's transparency (created here when the page carries alpha, unless
// ignoreAlpha). translateBase makes file offsets relative to the stream position at the call.
// Failures raise progress' abort flag; the rows decoded before a failure stay. Never throws for bad data.
// `chain` (when given) is the index of the stream's directories built by TIFFIndexChain with the same
// translateBase: the page is then found without walking the chain.
void TIFFReadStream(TIEBitmap* bitmap, TStream& stream, int& numi, TIOParamsVals* params, TProgressRec& progress,
                    bool paramsOnly, std::unique_ptr<TIEMask>& alphaMask, bool translateBase, bool ignoreAlpha,
                    bool isExifThumbnail, const TTIFFChainIndex* chain = nullptr);

// Looks at page params.TIFF_IMAGEINDEX as TIFFReadStream would before decoding it, fills params and
// refuses (abort flag, reason) what the reader refuses before decoding any data: an unknown compression,
// data that cannot hold the page, a size beyond the bitmap allocation limit. Nothing is decoded; true
// with the pixel format a decode gives.
bool TIFFCheckPage(TStream& stream, int& numi, TIOParamsVals& params, TProgressRec& progress,
                   const TTIFFChainIndex* chain, TIEPixelFormat& format);

// Writes one page. append = false: a new single-page file at the stream position. append = true: the
// page is linked into the little-endian TIFF at the stream position as page params.TIFF_IMAGEINDEX.
// Returns the page count of the stream after the call (0 when appending to something that is not a
// little-endian TIFF). The params keep the adjusted BITSPERSAMPLE, SAMPLESPERPIXEL, photometric,
// compression and JPEG colour space.
int TIFFWriteStream(TStream& stream, bool append, const TIEBitmap* bitmap, TIOParamsVals& params,
                    TProgressRec& progress);

// Number of pages of the TIFF at the stream position (0 when it is not a TIFF).
int _EnumTIFFImStream(TStream& stream);
int EnumTIFFStream(TStream& stream);
// Same for a file (opened for reading, others may read). Throws EFOpenError when it cannot be opened.
int EnumTIFFIm(const std::string& fileName);

// Reader and writer rows of the codec table.
void IETIFFReadEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool preview);
void IETIFFWriteEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
