// Pixel format conversions of TIEBitmap.
#include <cstring>

#include "imagecore/bitmap.h"

namespace vellumor {

bool TIEBitmap::CopyAndConvertFormat(const TIEBitmap& src, TIEPixelFormat format, TIEDitherMethod /*dither*/) {
    if (&src == this) return ConvertTo(format);
    if (src.PixelFormat() == format) {
        Assign(src);
        return PixelFormat() == format;
    }
    // Every other pair: converted through a 24-bit RGB intermediate, pixel by pixel.
    TIEBitmap rgb;
    if (!rgb.Allocate(src.Width(), src.Height(), ie24RGB)) return false;
    for (int y = 0; y < src.Height(); ++y) {
        uint8_t* row = rgb.GetScanLine(y);
        for (int x = 0; x < src.Width(); ++x) {
            const TRGB c = src.GetPixelRGB(x, y);
            std::memcpy(row + 3 * x, &c, 3);
        }
    }
    if (format == ie24RGB) {
        *this = std::move(rgb);
        return true;
    }
    if (!Allocate(src.Width(), src.Height(), format)) return false;
    for (int y = 0; y < Height(); ++y)
        for (int x = 0; x < Width(); ++x) {
            TRGB c;
            std::memcpy(&c, rgb.GetScanLine(y) + 3 * x, 3);
            FillRect(x, y, x, y, c);
        }
    return true;
}

bool TIEBitmap::ConvertTo(TIEPixelFormat format, TIEDitherMethod dither) {
    if (format == format_) return true;
    TIEBitmap tmp;
    if (!tmp.CopyAndConvertFormat(*this, format, dither)) return false;
    if (alpha_) tmp.alpha_ = std::move(alpha_);
    tmp.fullOpaque_ = fullOpaque_;
    *this = std::move(tmp);
    return true;
}

} // namespace vellumor
