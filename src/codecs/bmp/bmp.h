// Windows Bitmap reader and writer (also the device-independent bitmaps inside icons and cursors).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

enum class TIEDibStatus { Ok, Truncated, Invalid };

struct TIEDibOptions {
    // Icon and cursor entries: the header height counts the colour image and the AND mask below it.
    bool iconEntry = false;
    // 32-bit pixels without an alpha mask in the header: take the fourth byte as alpha (when it is
    // not zero everywhere).
    bool handleTransparency = false;
    // Stop once the record holds the header's parameters: nothing is allocated or decoded.
    bool paramsOnly = false;
};

// Decodes a device-independent bitmap: the info header at dib[0], the colour table after it and
// the pixels at pixelOffset (0: right after the colour table). Fills bmp in its natural format
// (ie1g, ie8p, ie24RGB), the alpha mask (allocated only when the image carries transparency: 32-bit
// alpha, or an icon's AND mask) and the record's size, resolution, bits, colour map and BMP_*
// fields. Truncated data keeps the rows decoded (the rest is palette entry 0 / black).
TIEDibStatus IEBmpDecodeDIB(std::span<const uint8_t> dib, size_t pixelOffset, TIEBitmap& bmp, TIEMask& alpha,
                            bool& hasAlpha, TIOParamsVals& params, const TIEDibOptions& options);

// Encodes bmp as a DIB (info header, colour table, pixels); for icon entries the AND mask is appended
// and the header height doubled. `bits` is 1, 4, 8, 24 or 32 (32 carries the alpha channel).
// Returns the offset of the pixels within the returned bytes through pixelOffset.
std::vector<uint8_t> IEBmpEncodeDIB(const TIEBitmap& bmp, int bits, bool iconEntry, int dpiX, int dpiY,
                                    size_t& pixelOffset);

void IEBmpReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);
void IEBmpWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
