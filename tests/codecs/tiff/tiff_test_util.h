// Small helpers shared by the TIFF tests.
#pragma once

#include <memory>
#include <string>

#include "codecs/tiff/tiff.h"
#include "imagecore/bitmap.h"
#include "imagecore/params.h"

namespace vellumor::test {

struct TLoaded {
    TIEBitmap bmp;
    TIOParamsVals params;
    std::unique_ptr<TIEMask> mask;
    bool aborted = false;
    std::string reason; // why the reader stopped, when it said
    int pages = 0;
};

// Page `page` of a TIFF file or of bytes in memory, through TIFFReadStream.
TLoaded LoadTIFFFile(const std::string& path, int page = 0, bool native = false);
TLoaded LoadTIFFBytes(const std::vector<uint8_t>& bytes, int page = 0, bool native = false);

// Default parameters with the layout a writer test asks for.
TIOParamsVals TIFFWriteParams(int bits, int samples, TIOTIFFCompression compression, TIOTIFFPhotometInterpret photometric);
// Writes `page` as a new one-page file through TIFFWriteStream; true when it returned one page and did
// not abort.
bool SaveTIFFFile(const std::string& path, const TIEBitmap& page, TIOParamsVals& params);

} // namespace vellumor::test
