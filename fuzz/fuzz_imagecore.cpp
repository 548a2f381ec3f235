// Drives the bitmap conversions, the quantizer, the transforms and the resampler with images of any
// size, format and content. Input: width, height, format selector, then a few operation bytes; the
// rest of the input fills the pixels (repeated as needed), palettes included.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "imagecore/bitmap.h"
#include "imagecore/quantizer.h"
#include "imagecore/transform.h"

using namespace vellumor;

namespace {
constexpr TIEPixelFormat kFormats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ieCMYK, ie48RGB};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first eight bytes are read without further tests, so shorter inputs end here.
    if (size < 8) return 0;
    // Sizes run from 0 to 69: empty images are covered too, and a row fits the 70 indexes of idx
    // below.
    const int w = data[0] % 70, h = data[1] % 70;
    const TIEPixelFormat f = kFormats[data[2] % 7];
    // The byte plus one gives 1 to 256 colours, so zero is never asked for.
    const int colors = data[3] + 1;
    const int orientation = data[4] % 10;
    const int rw = data[5] % 90, rh = data[6] % 90;
    const bool withAlpha = data[7] & 1;
    const uint8_t* fill = data + 8;
    const size_t fillLen = size - 8;

    TIEBitmap src;
    if (!src.Allocate(w, h, f)) return 0;
    size_t k = 0;
    // Wraps around the fill bytes, and gives zeros when the input ends after its eight selector
    // bytes.
    auto next = [&] { return fillLen ? fill[k++ % fillLen] : uint8_t{0}; };
    for (int y = 0; y < h; ++y) {
        uint8_t* row = src.GetScanLine(y);
        for (size_t i = 0; i < src.RowLen(); ++i) row[i] = next();
    }
    if (f == ie8p) {
        TRGB pal[256];
        for (TRGB& c : pal) c = TRGB{next(), next(), next()};
        // The addition is done in int, so a byte of 255 gives 256 entries, the full size of pal.
        src.SetPalette(pal, next() + 1);
    }
    if (withAlpha && !src.IsEmpty()) {
        TIEBitmap* a = src.AlphaChannel();
        // One pixel per row gets an alpha value. The test for an empty image above keeps the
        // modulo from dividing by zero.
        for (int y = 0; y < h; ++y) a->GetScanLine(y)[next() % w] = next();
        src.SetAlphaFullOpaque(false);
    }

    for (TIEPixelFormat to : kFormats) {
        TIEBitmap dst;
        // The low bit of the byte that set the colour count also picks the dithering.
        if (!dst.CopyAndConvertFormat(src, to, (data[3] & 1) ? ieOrdered : ieThreshold)) std::abort();
        if (dst.Width() != w || dst.Height() != h || dst.PixelFormat() != to) std::abort();
    }
    // RGB -> CMYK -> RGB is exact.
    TIEBitmap rgb, cmyk, back;
    if (!rgb.CopyAndConvertFormat(src, ie24RGB) || !cmyk.CopyAndConvertFormat(rgb, ieCMYK) ||
        !back.CopyAndConvertFormat(cmyk, ie24RGB) || !SamePixels(rgb, back))
        std::abort();

    TIEBitmap bw;
    TRGB b1, b2;
    _ConvertTo1bitEx(src, bw, b1, b2);

    const TIEQuantizer q(src, colors);
    if (q.ColorCount() < 1 || q.ColorCount() > colors) std::abort();
    if (!rgb.IsEmpty()) {
        uint8_t idx[70];
        // Just the first row is mapped; its indexes must lie below ColorCount.
        q.MapRow(rgb.GetScanLine(0), idx, w);
        for (int x = 0; x < w; ++x)
            if (idx[x] >= q.ColorCount()) std::abort();
    }

    TIEBitmap turned = src;
    IEAdjustEXIFOrientation(turned, orientation);
    TIEBitmap scaled;
    IEResample(src, rw, rh, scaled);
    return 0;
}
