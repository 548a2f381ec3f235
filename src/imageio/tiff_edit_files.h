// Page editing of TIFF files: the result is written beside the target and replaces it only when it is
// complete, so a failure never costs the document.
#pragma once

#include <span>
#include <string>

#include "imagecore/params.h"
#include "imagecore/stream.h"

namespace vellumor {

// Delete one page or the listed pages (ascending) of the file. Return the pages kept; 0 (file
// untouched) when it is not a TIFF or could not be written. Open errors throw EFOpenError.
int DeleteTIFFIm(const std::string& fileName, int index);
int DeleteTIFFImGroup(const std::string& fileName, std::span<const int> indexes);
// Writes page `index` of the file as a one-page document (a document without pages when the index is
// beyond the last page). False when the source is not a TIFF or the output could not be written.
bool ExtractTIFFImageFile(const std::string& fileName, const std::string& outName, int index);
// Writes the pages of the file with all pages of `insertName` placed before page `index`. Returns the
// page count written; 0 when either is not a TIFF, their byte orders differ or the output failed.
// The output may be one of the sources.
int InsertTIFFImageFile(const std::string& fileName, const std::string& insertName, const std::string& outName, int index);

// Replaces the EXIF of page `index` (the EXIF fields of its directory, its EXIF and GPS sub-directories)
// by what `params` give and writes the document, every page copied as stored. The input is the stream
// (from its position) or, when null, the file inName; the output is the stream or, when null, the file
// outName, written beside and replaced only when complete (it may be the input file). Returns the
// page count written; 0 when the input is not a TIFF, has no such page or the output failed (an
// output file is then untouched). Open errors throw EFOpenError / EFCreateError.
int IEInjectTIFFEXIF(TStream* input, TStream* output, const std::string& inName, const std::string& outName, int index,
                     const TIOParamsVals& params);

} // namespace vellumor
