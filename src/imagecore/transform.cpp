/*
 * Flips, turns and resizes bitmaps together with their alpha channel. Flips work in place, and a
 * half turn is two of them. Transposing and quarter turns describe, for each target pixel, which
 * source pixel it takes, and fill a new bitmap that replaces the old one only when image and alpha
 * are both done. Resizing also builds a new bitmap, blending neighbours for gray and colour
 * samples and copying single pixels for 1-bit and palette images.
 */
#include "imagecore/transform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace vellumor {

namespace {

// dst(dx, dy) = src(ax * dx + bx * dy + cx, ay * dx + by * dy + cy).
struct Affine {
    // Maps target to source, so every target pixel is filled exactly once. For a clockwise quarter
    // turn of an image 3 rows high the values are 0, 1, 0, -1, 0, 2: target (0, 0) takes source
    // (0, 2), the bottom left pixel.
    int ax, bx, cx, ay, by, cy;
};

// Side of the square blocks in which pixels are moved. A turned image reads a new source row for
// each target pixel, and small squares let the same cached rows be used again.
constexpr int kTile = 32;

// B is the number of bytes per pixel. Pixels are copied whole, so the order and width of their
// samples do not matter.
template <int B>
void RemapBytes(const TIEBitmap& src, TIEBitmap& dst, const Affine& m) {
    const int dw = dst.Width(), dh = dst.Height();
    // Source address of dst(dx, dy) = base + dx * stepX + dy * stepY (bytes, may be negative).
    const auto rowLen = static_cast<std::ptrdiff_t>(src.RowLen());
    // rowLen is signed because these steps can be negative. Transposing gives stepX = rowLen and
    // stepY = B, while a clockwise quarter turn gives stepX = -rowLen.
    const std::ptrdiff_t stepX = m.ax * B + m.ay * rowLen;
    const std::ptrdiff_t stepY = m.bx * B + m.by * rowLen;
    // Relies on source rows lying RowLen() bytes apart from Bits() onwards. cx and cy name the
    // source pixel of target (0, 0).
    const uint8_t* base = src.Bits() + static_cast<std::ptrdiff_t>(m.cx) * B + static_cast<std::ptrdiff_t>(m.cy) * rowLen;
    for (int ty = 0; ty < dh; ty += kTile)
        for (int tx = 0; tx < dw; tx += kTile) {
            const int ey = std::min(dh, ty + kTile), ex = std::min(dw, tx + kTile);
            for (int dy = ty; dy < ey; ++dy) {
                uint8_t* d = dst.GetScanLine(dy) + static_cast<size_t>(tx) * B;
                const uint8_t* s = base + tx * stepX + dy * stepY;
                for (int dx = tx; dx < ex; ++dx, d += B, s += stepX) std::memcpy(d, s, B);
            }
        }
}

void RemapBits(const TIEBitmap& src, TIEBitmap& dst, const Affine& m) {
    const int dw = dst.Width(), dh = dst.Height();
    // The loop below only sets bits, so every row must start out zero. This clears the padding
    // too.
    for (int y = 0; y < dh; ++y) std::memset(dst.GetScanLine(y), 0, dst.RowLen());
    for (int ty = 0; ty < dh; ty += kTile)
        for (int tx = 0; tx < dw; tx += kTile) {
            const int ey = std::min(dh, ty + kTile), ex = std::min(dw, tx + kTile);
            for (int dy = ty; dy < ey; ++dy) {
                uint8_t* d = dst.GetScanLine(dy);
                // Source position of the first pixel of this tile row, then advanced by ax and ay.
                // The leftmost pixel is the highest bit: pixel 10 is byte 1, mask 0x20.
                int sx = m.ax * tx + m.bx * dy + m.cx;
                int sy = m.ay * tx + m.by * dy + m.cy;
                for (int dx = tx; dx < ex; ++dx, sx += m.ax, sy += m.ay)
                    if (src.GetScanLine(sy)[sx >> 3] & (0x80 >> (sx & 7)))
                        d[dx >> 3] = static_cast<uint8_t>(d[dx >> 3] | (0x80 >> (dx & 7)));
            }
        }
}

// Serves the image and its alpha channel alike. The matrix must match the source's size, as no
// coordinate is checked against its bounds.
bool RemapPlane(const TIEBitmap& src, TIEBitmap& dst, const Affine& m, bool swapSize) {
    const int w = swapSize ? src.Height() : src.Width();
    const int h = swapSize ? src.Width() : src.Height();
    if (!dst.Allocate(w, h, src.PixelFormat())) return false;
    // Pixels keep their index values, so the palette must come along unchanged.
    dst.SetPalette(src.Palette().data(), 256);
    dst.SetPaletteUsed(src.PaletteUsed());
    if (dst.IsEmpty()) return true;
    switch (src.BitCount()) {
    case 1: RemapBits(src, dst, m); break;
    case 8: RemapBytes<1>(src, dst, m); break;
    case 16: RemapBytes<2>(src, dst, m); break;
    case 24: RemapBytes<3>(src, dst, m); break;
    case 32: RemapBytes<4>(src, dst, m); break;
    case 48: RemapBytes<6>(src, dst, m); break;
    default: break;
    }
    // Padding of byte formats stays zero, like the converters leave it.
    const size_t used = (static_cast<size_t>(w) * static_cast<size_t>(src.BitCount()) + 7) / 8;
    // A row of 5 pixels at 24 bits uses 15 bytes, and the rest up to RowLen() is cleared. 1-bit
    // rows were cleared beforehand.
    if (src.BitCount() != 1 && used < dst.RowLen())
        for (int y = 0; y < h; ++y) std::memset(dst.GetScanLine(y) + used, 0, dst.RowLen() - used);
    return true;
}

bool Remap(TIEBitmap& bmp, const Affine& m, bool swapSize) {
    if (bmp.IsEmpty()) {
        if (swapSize && bmp.PixelFormat() != ienull) {
            // Copied to locals because Allocate changes the bitmap they are read from. Even
            // without pixels the sides are exchanged: 0 by 7 becomes 7 by 0.
            const int w = bmp.Width(), h = bmp.Height();
            const TIEPixelFormat f = bmp.PixelFormat();
            return bmp.Allocate(h, w, f);
        }
        return true;
    }
    TIEBitmap out;
    if (!RemapPlane(bmp, out, m, swapSize)) {
        bmp.SetLastError(out.LastError());
        return false;
    }
    // Uses the image's matrix, whose offsets come from the image's width and height, so the alpha
    // channel must have the same size.
    if (const TIEBitmap* a = bmp.AlphaChannelOrNull()) {
        TIEBitmap alpha;
        if (!RemapPlane(*a, alpha, m, swapSize)) {
            bmp.SetLastError(alpha.LastError());
            return false;
        }
        *out.AlphaChannel() = std::move(alpha);
        out.SetAlphaFullOpaque(bmp.AlphaFullOpaque());
    }
    // Comes last, so a failed allocation for either plane leaves the pixels of bmp as they were,
    // with only the error text set.
    bmp = std::move(out);
    return true;
}

void FlipRowsVertically(TIEBitmap& bmp) {
    const size_t len = bmp.RowLen();
    std::vector<uint8_t> tmp(len);
    // Swaps rows from the outside inwards. With an odd height the middle row stays put.
    for (int top = 0, bottom = bmp.Height() - 1; top < bottom; ++top, --bottom) {
        std::memcpy(tmp.data(), bmp.GetScanLine(top), len);
        std::memcpy(bmp.GetScanLine(top), bmp.GetScanLine(bottom), len);
        std::memcpy(bmp.GetScanLine(bottom), tmp.data(), len);
    }
}

// Table of bytes with their bit order reversed, built at compile time: bit j moves to bit 7 - j,
// so 0x16 becomes 0x68.
constexpr std::array<uint8_t, 256> MakeReverse() {
    std::array<uint8_t, 256> r{};
    for (int v = 0; v < 256; ++v) {
        int o = 0;
        for (int j = 0; j < 8; ++j)
            if (v & (1 << j)) o |= 0x80 >> j;
        r[static_cast<size_t>(v)] = static_cast<uint8_t>(o);
    }
    return r;
}
constexpr std::array<uint8_t, 256> kReverse = MakeReverse();

// Expects at least one pixel per row, since w - 1 is used as an unsigned index below. Callers turn
// empty images away first.
void FlipRowsHorizontally(TIEBitmap& bmp) {
    const int w = bmp.Width();
    const int bits = bmp.BitCount();
    if (bits == 1) {
        const int n = (w + 7) / 8;
        // Width 13 gives 2 bytes and a shift of 3, width 16 gives a shift of 0.
        const int shift = (8 - w % 8) % 8; // unused bits at the end of the row
        // The extra zero byte is what the last byte of a row borrows from, so the padding bits
        // come out zero.
        std::vector<uint8_t> tmp(static_cast<size_t>(n) + 1, 0);
        for (int y = 0; y < bmp.Height(); ++y) {
            uint8_t* row = bmp.GetScanLine(y);
            // Reversing both the bytes and their bits mirrors the full 16 positions of a 13-pixel
            // row: pixel 0 lands at 15, and the shift by 3 brings it to 12, the last pixel.
            for (int i = 0; i < n; ++i) tmp[static_cast<size_t>(i)] = kReverse[row[n - 1 - i]];
            // Reversed, the padding bits lead the row: shift them out to the left.
            for (int i = 0; i < n; ++i)
                row[i] = static_cast<uint8_t>((tmp[static_cast<size_t>(i)] << shift) |
                                              (shift ? tmp[static_cast<size_t>(i) + 1] >> (8 - shift) : 0));
        }
        return;
    }
    const size_t B = static_cast<size_t>(bits / 8);
    // Room for one pixel, the widest being 6 bytes at 48 bits.
    uint8_t t[8];
    for (int y = 0; y < bmp.Height(); ++y) {
        uint8_t* row = bmp.GetScanLine(y);
        for (size_t l = 0, r = static_cast<size_t>(w - 1); l < r; ++l, --r) {
            std::memcpy(t, row + l * B, B);
            std::memcpy(row + l * B, row + r * B, B);
            std::memcpy(row + r * B, t, B);
        }
    }
}

} // namespace

bool IEFlipVertical(TIEBitmap& bmp) {
    if (bmp.IsEmpty()) return true;
    FlipRowsVertically(bmp);
    if (bmp.HasAlphaChannel()) FlipRowsVertically(*bmp.AlphaChannel());
    return true;
}

bool IEFlipHorizontal(TIEBitmap& bmp) {
    // A format without bits has no pixel size to swap by. The vertical flip needs no such test, as
    // it moves whole rows.
    if (bmp.IsEmpty() || bmp.BitCount() == 0) return true;
    FlipRowsHorizontally(bmp);
    if (bmp.HasAlphaChannel()) FlipRowsHorizontally(*bmp.AlphaChannel());
    return true;
}

// Target (x, y) takes source (y, x), which mirrors the image about the diagonal from top left to
// bottom right.
bool IETranspose(TIEBitmap& bmp) { return Remap(bmp, Affine{0, 1, 0, 1, 0, 0}, true); }

bool IETransverse(TIEBitmap& bmp) {
    const int w = bmp.Width(), h = bmp.Height();
    // Mirrors about the other diagonal: for 4 by 3 pixels, target (0, 0) takes source (3, 2). w
    // and h are the sizes before the exchange.
    return Remap(bmp, Affine{0, -1, w - 1, -1, 0, h - 1}, true);
}

bool IERotate(TIEBitmap& bmp, int degreesClockwise) {
    // Other angles are refused with the image untouched and no error text set.
    if (degreesClockwise % 90 != 0) return false;
    // The remainder keeps its sign in C++, so 4 is added: -90 gives -1, then 3, the same as 270.
    // 450 gives 1.
    const int quarter = ((degreesClockwise / 90) % 4 + 4) % 4;
    const int w = bmp.Width(), h = bmp.Height();
    switch (quarter) {
    case 0: return true;
    case 1: return Remap(bmp, Affine{0, 1, 0, -1, 0, h - 1}, true);
    // Both flips work in place, so a half turn needs no second bitmap.
    case 2: return IEFlipVertical(bmp) && IEFlipHorizontal(bmp);
    default: return Remap(bmp, Affine{0, -1, w - 1, 1, 0, 0}, true);
    }
}

// Applies the change that makes a picture stored with this EXIF orientation upright. With 6 the
// first stored row is the right-hand side of the view, where a clockwise quarter turn puts it. 1
// and values outside the range change nothing and count as success.
bool IEAdjustEXIFOrientation(TIEBitmap& bmp, int orientation) {
    switch (orientation) {
    case 2: return IEFlipHorizontal(bmp);
    case 3: return IERotate(bmp, 180);
    case 4: return IEFlipVertical(bmp);
    case 5: return IETranspose(bmp);
    case 6: return IERotate(bmp, 90);
    case 7: return IETransverse(bmp);
    case 8: return IERotate(bmp, 270);
    default: return true;
    }
}

// ---------------------------------------------------------------- resampling

namespace {

// The two source positions blended for one target position along one axis. f runs from 0 to 256
// inclusive, and i0 gets 256 - f.
struct Tap {
    int i0, i1;
    unsigned f; // weight of i1 in 1/256
};

// Pixel centres aligned: source coordinate of destination pixel d is (d + 0.5) * src / dst - 0.5.
std::vector<Tap> Taps(int srcLen, int dstLen) {
    std::vector<Tap> taps(static_cast<size_t>(dstLen));
    for (int d = 0; d < dstLen; ++d) {
        // Shrinking 4 to 2, d = 0 gives 0.5: pixels 0 and 1 at weight 128 each. Enlarging 2 to 4,
        // d = 1 gives 0.25, so f is 64.
        const double s = (d + 0.5) * double(srcLen) / double(dstLen) - 0.5;
        // Targets near the border can fall outside the source centres, as -0.25 does for d = 0
        // when enlarging 2 to 4. They take the edge pixel, and truncation below then equals
        // rounding down.
        const double c = std::clamp(s, 0.0, double(srcLen - 1));
        const int i0 = static_cast<int>(c);
        // At the last pixel both taps name the same one, so no read goes past the row or the last
        // line.
        const int i1 = std::min(i0 + 1, srcLen - 1);
        const auto f = static_cast<unsigned>((c - i0) * 256.0 + 0.5);
        taps[static_cast<size_t>(d)] = Tap{i0, i1, std::min(f, 256u)};
    }
    return taps;
}

// T is the sample type and C the number of samples per pixel. Taps are worked out once per axis
// and shared by all rows and columns.
template <typename T, int C>
void Bilinear(const TIEBitmap& src, TIEBitmap& dst) {
    const auto xs = Taps(src.Width(), dst.Width());
    const auto ys = Taps(src.Height(), dst.Height());
    for (int y = 0; y < dst.Height(); ++y) {
        const Tap& ty = ys[static_cast<size_t>(y)];
        const T* r0 = reinterpret_cast<const T*>(src.GetScanLine(ty.i0));
        const T* r1 = reinterpret_cast<const T*>(src.GetScanLine(ty.i1));
        T* out = reinterpret_cast<T*>(dst.GetScanLine(y));
        const uint64_t wy1 = ty.f, wy0 = 256 - ty.f;
        for (int x = 0; x < dst.Width(); ++x, out += C) {
            const Tap& tx = xs[static_cast<size_t>(x)];
            const uint64_t wx1 = tx.f, wx0 = 256 - tx.f;
            const T* a = r0 + static_cast<size_t>(tx.i0) * C;
            const T* b = r0 + static_cast<size_t>(tx.i1) * C;
            const T* c = r1 + static_cast<size_t>(tx.i0) * C;
            const T* d = r1 + static_cast<size_t>(tx.i1) * C;
            for (int k = 0; k < C; ++k) {
                // The four weights add up to 65536, so adding 32768 and shifting by 16 rounds to
                // nearest and cannot exceed the largest sample. Samples 100 and 200 with wx1 = 64
                // in both rows give 125.
                const uint64_t v = (a[k] * wx0 + b[k] * wx1) * wy0 + (c[k] * wx0 + d[k] * wx1) * wy1;
                out[k] = static_cast<T>((v + 32768) >> 16);
            }
        }
        const size_t used = static_cast<size_t>(dst.Width()) * C * sizeof(T);
        if (used < dst.RowLen()) std::memset(dst.GetScanLine(y) + used, 0, dst.RowLen() - used);
    }
}

// Copies one source pixel for each target pixel, because a blend of two palette indices would name
// an unrelated colour and a 1-bit pixel has no middle values.
void Nearest(const TIEBitmap& src, TIEBitmap& dst) {
    const int sw = src.Width(), sh = src.Height(), dw = dst.Width(), dh = dst.Height();
    // Source columns nearest each target centre, shared by all rows. Going from 10 to 4 columns
    // picks 1, 3, 6 and 8.
    std::vector<int> xs(static_cast<size_t>(dw));
    for (int x = 0; x < dw; ++x)
        xs[static_cast<size_t>(x)] = static_cast<int>(std::min<int64_t>(sw - 1, (int64_t(2 * x + 1) * sw) / (2 * int64_t(dw))));
    for (int y = 0; y < dh; ++y) {
        const int sy = static_cast<int>(std::min<int64_t>(sh - 1, (int64_t(2 * y + 1) * sh) / (2 * int64_t(dh))));
        const uint8_t* s = src.GetScanLine(sy);
        uint8_t* d = dst.GetScanLine(y);
        // Needed before bits are set one by one, and it leaves the padding zero.
        std::memset(d, 0, dst.RowLen());
        if (src.PixelFormat() == ie1g) {
            for (int x = 0; x < dw; ++x) {
                const int sx = xs[static_cast<size_t>(x)];
                if (s[sx >> 3] & (0x80 >> (sx & 7))) d[x >> 3] = static_cast<uint8_t>(d[x >> 3] | (0x80 >> (x & 7)));
            }
        } else {
            for (int x = 0; x < dw; ++x) d[x] = s[xs[static_cast<size_t>(x)]];
        }
    }
}

bool ResamplePlane(const TIEBitmap& src, int w, int h, TIEBitmap& dst) {
    if (!dst.Allocate(w, h, src.PixelFormat())) return false;
    dst.SetPalette(src.Palette().data(), 256);
    dst.SetPaletteUsed(src.PaletteUsed());
    // A new width or height of 0 is accepted and gives an empty image.
    if (dst.IsEmpty()) return true;
    switch (src.PixelFormat()) {
    case ie1g:
    case ie8p: Nearest(src, dst); break;
    case ie8g: Bilinear<uint8_t, 1>(src, dst); break;
    case ie16g: Bilinear<uint16_t, 1>(src, dst); break;
    case ie24RGB: Bilinear<uint8_t, 3>(src, dst); break;
    case ieCMYK: Bilinear<uint8_t, 4>(src, dst); break;
    case ie48RGB: Bilinear<uint16_t, 3>(src, dst); break;
    default: break;
    }
    return true;
}

} // namespace

// dst may be the same object as src, since src is read for the last time before dst is replaced.
// On failure dst keeps its pixels and receives only the error text.
bool IEResample(const TIEBitmap& src, int newWidth, int newHeight, TIEBitmap& dst) {
    if (src.IsEmpty() || src.BitCount() == 0) {
        dst.SetLastError("nothing to resample");
        return false;
    }
    if (newWidth < 0 || newHeight < 0) {
        dst.SetLastError("negative image size");
        return false;
    }
    TIEBitmap out;
    if (!ResamplePlane(src, newWidth, newHeight, out)) {
        dst.SetLastError(out.LastError());
        return false;
    }
    if (const TIEBitmap* a = src.AlphaChannelOrNull()) {
        TIEBitmap alpha;
        // The alpha channel is resized by the method its own format calls for, with taps taken
        // from its own size.
        if (!ResamplePlane(*a, newWidth, newHeight, alpha)) {
            dst.SetLastError(alpha.LastError());
            return false;
        }
        *out.AlphaChannel() = std::move(alpha);
        out.SetAlphaFullOpaque(src.AlphaFullOpaque());
    }
    dst = std::move(out);
    return true;
}

} // namespace vellumor
