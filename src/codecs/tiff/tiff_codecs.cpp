#include "codecs/tiff/tiff_codecs.h"

#include <cstring>

namespace vellumor {

size_t TIFFDecodeMHRow(uint8_t*, const uint8_t*, size_t, int, int) { return 0; }
int64_t TIFFDecode1DRow(uint8_t*, const uint8_t*, size_t, int, int64_t bitPos, int) { return bitPos; }
int64_t TIFFDecode2DRow(uint8_t*, const uint8_t*, size_t, int, uint8_t*, int64_t bitPos, int, bool) { return bitPos; }
size_t TIFFPackBitsDecodeRow(uint8_t*, size_t, const uint8_t*, size_t inLen) { return inLen; }

bool TIFFDecodeJPEGBlock(const TTIFFVars&, const uint8_t*, size_t, TIEBitmap&, int, int, TProgressRec&) { return false; }
void TIFFDecodeOldJPEG(const TTIFFVars&, TStream&, int64_t, TIEBitmap&, TProgressRec&) {}

void TIFFAdjustOrientation(TIEBitmap& bmp, int o) {
    if (o < 2 || o > 8 || bmp.IsEmpty()) return;
    const int W = bmp.Width(), H = bmp.Height();
    const bool swap = o >= 5;
    TIEBitmap out;
    if (!out.Allocate(swap ? H : W, swap ? W : H, bmp.PixelFormat())) return;
    out.SetPalette(bmp.Palette().data(), bmp.PaletteUsed());
    const int bpp = bmp.BitCount();
    for (int y = 0; y < H; ++y) {
        const uint8_t* src = bmp.GetScanLine(y);
        for (int x = 0; x < W; ++x) {
            int dx = x, dy = y;
            switch (o) {
            case 2: dx = W - 1 - x; break;
            case 3: dx = W - 1 - x; dy = H - 1 - y; break;
            case 4: dy = H - 1 - y; break;
            case 5: dx = y; dy = x; break;
            case 6: dx = H - 1 - y; dy = x; break;
            case 7: dx = H - 1 - y; dy = W - 1 - x; break;
            case 8: dx = y; dy = W - 1 - x; break;
            default: break;
            }
            uint8_t* dst = out.GetScanLine(dy);
            if (bpp == 1) {
                const int bit = (src[x >> 3] >> (7 - (x & 7))) & 1;
                const uint8_t m = static_cast<uint8_t>(0x80 >> (dx & 7));
                dst[dx >> 3] = static_cast<uint8_t>(bit ? (dst[dx >> 3] | m) : (dst[dx >> 3] & ~m));
            } else {
                const size_t b = static_cast<size_t>(bpp / 8);
                std::memcpy(dst + static_cast<size_t>(dx) * b, src + static_cast<size_t>(x) * b, b);
            }
        }
    }
    bmp = std::move(out);
}

} // namespace vellumor
