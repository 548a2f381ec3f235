/*
 * Turns page bitmaps into QImages, at full size or reduced by a box filter. At full size, rows are
 * copied as they are when Qt has a format with the same layout, and go through a 24-bit copy
 * otherwise. A thumbnail request first works out its size, then the reducer is chosen by pixel
 * format: 1-bit pages have their set bits counted, others have their samples summed per output
 * column. Input that cannot be handled gives a null image, so callers have to test for that.
 */
#include "viewer/qimage_convert.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace vellumor {

QImage IEBitmapToQImage(const TIEBitmap& bmp) {
    if (bmp.IsEmpty()) return {};
    const int w = bmp.Width(), h = bmp.Height();
    // The two classes may pad their rows differently, so only the shorter of the two row lengths
    // is copied. Going row by row through scanLine keeps each row at its own start whatever the
    // padding is.
    auto copyRows = [w, h](const TIEBitmap& from, QImage::Format fmt) {
        QImage img(w, h, fmt);
        if (img.isNull()) return img;
        const size_t n = std::min(static_cast<size_t>(img.bytesPerLine()), from.RowLen());
        for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), from.GetScanLine(y), n);
        return img;
    };
    switch (bmp.PixelFormat()) {
    case ie1g: {
        QImage img = copyRows(bmp, QImage::Format_Mono);
        img.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
        return img;
    }
    case ie8g: return copyRows(bmp, QImage::Format_Grayscale8);
    case ie16g: return copyRows(bmp, QImage::Format_Grayscale16);
    case ie8p: {
        QImage img = copyRows(bmp, QImage::Format_Indexed8);
        QList<QRgb> table(256);
        for (int i = 0; i < 256; ++i) {
            const TRGB c = bmp.PaletteEntry(i);
            table[i] = qRgb(c.r, c.g, c.b);
        }
        img.setColorTable(table);
        return img;
    }
    // Rows of this format hold blue first, hence the BGR image format despite the constant's name.
    case ie24RGB: return copyRows(bmp, QImage::Format_BGR888);
    default: {
        TIEBitmap rgb;
        // Formats without a direct counterpart pay for a second full-size bitmap here, which lives
        // until the rows have been copied out.
        if (!rgb.CopyAndConvertFormat(bmp, ie24RGB)) return {};
        return copyRows(rgb, QImage::Format_BGR888);
    }
    }
}

QImage IEBitsToGrayscale(const TIEBitmap& bmp) {
    if (bmp.IsEmpty() || bmp.PixelFormat() != ie1g) return {};
    // The eight grey bytes of every byte value, first pixel in the most significant bit.
    static const auto table = [] {
        std::array<std::array<uint8_t, 8>, 256> t{};
        // The value 0xA0, binary 10100000, becomes 255, 0, 255, 0, 0, 0, 0, 0. The table is built
        // once, on the first call that gets this far.
        for (int v = 0; v < 256; ++v)
            for (int b = 0; b < 8; ++b) t[static_cast<size_t>(v)][static_cast<size_t>(b)] = (v >> (7 - b)) & 1 ? 255 : 0;
        return t;
    }();
    const int w = bmp.Width(), h = bmp.Height();
    QImage img(w, h, QImage::Format_Grayscale8);
    if (img.isNull()) return img;
    const size_t whole = static_cast<size_t>(w) / 8, rest = static_cast<size_t>(w) % 8;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = bmp.GetScanLine(y);
        uint8_t* dst = img.scanLine(y);
        for (size_t i = 0; i < whole; ++i, dst += 8) std::memcpy(dst, table[src[i]].data(), 8);
        // A width of 2550 gives 318 whole bytes and 6 remaining pixels, taken from the front of
        // the last byte's entry. With no remainder, src[whole] would lie beyond the row's pixels,
        // so it is not read.
        if (rest) std::memcpy(dst, table[src[whole]].data(), rest);
    }
    return img;
}

namespace {

// Box-filter reduction of a 1-bit bitmap to 8-bit grey: every output pixel is the share of white
// source pixels under it.
QImage ThumbnailFromBits(const TIEBitmap& bmp, int tw, int th) {
    const int w = bmp.Width(), h = bmp.Height();
    QImage out(tw, th, QImage::Format_Grayscale8);
    std::vector<uint32_t> white(static_cast<size_t>(tw)), total(static_cast<size_t>(tw));
    // Source column ranges of the output columns.
    std::vector<int> x0(static_cast<size_t>(tw) + 1);
    // The product is taken in 64 bits because i * w can exceed an int on wide pages. For w = 10
    // and tw = 4 the edges are 0, 2, 5, 7, 10, so the columns cover 2, 3, 2 and 3 source pixels.
    for (int i = 0; i <= tw; ++i) x0[static_cast<size_t>(i)] = static_cast<int>(static_cast<int64_t>(i) * w / tw);
    // The loops below count set bits, whatever colour these stand for. When palette entry 0 is the
    // brighter one, the finished grey value is inverted instead.
    const bool whiteIsOne = bmp.PaletteEntry(1).r >= bmp.PaletteEntry(0).r;
    for (int ty = 0; ty < th; ++ty) {
        const int y0 = static_cast<int>(static_cast<int64_t>(ty) * h / th);
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(ty + 1) * h / th));
        std::fill(white.begin(), white.end(), 0u);
        for (int y = y0; y < y1 && y < h; ++y) {
            const uint8_t* row = bmp.GetScanLine(y);
            for (int tx = 0; tx < tw; ++tx) {
                // For the source range 5 to 27 (27 excluded), the first loop tests bits 5 to 7,
                // the second counts the bytes holding 8 to 15 and 16 to 23, and the last tests 24
                // to 26.
                int a = x0[static_cast<size_t>(tx)];
                const int b = std::max(a + 1, x0[static_cast<size_t>(tx) + 1]);
                uint32_t cnt = 0;
                // Leading bits up to a byte boundary, whole bytes by popcount, trailing bits.
                while (a < b && (a & 7)) {
                    cnt += (row[a >> 3] >> (7 - (a & 7))) & 1;
                    ++a;
                }
                while (a + 8 <= b) {
                    cnt += static_cast<uint32_t>(std::popcount(row[a >> 3]));
                    a += 8;
                }
                while (a < b) {
                    cnt += (row[a >> 3] >> (7 - (a & 7))) & 1;
                    ++a;
                }
                white[static_cast<size_t>(tx)] += cnt;
            }
        }
        uchar* dst = out.scanLine(ty);
        for (int tx = 0; tx < tw; ++tx) {
            const int cols = std::max(1, x0[static_cast<size_t>(tx) + 1] - x0[static_cast<size_t>(tx)]);
            const uint32_t n = static_cast<uint32_t>(cols * (std::min(y1, h) - y0));
            // The division rounds down: 3 set bits out of 6 give 765 / 6 = 127, or 128 after the
            // inversion for a palette with white first.
            uint32_t v = n ? white[static_cast<size_t>(tx)] * 255 / n : 255;
            if (!whiteIsOne) v = 255 - v;
            dst[tx] = static_cast<uchar>(v);
        }
    }
    return out;
}

// Source column boundaries of tw output columns over w source columns: output column tx averages the
// source columns [edge[tx], edge[tx + 1]), never an empty range.
std::vector<int> BoxEdges(int w, int tw) {
    std::vector<int> edge(static_cast<size_t>(tw) + 1);
    for (int i = 0; i <= tw; ++i) edge[static_cast<size_t>(i)] = static_cast<int>(static_cast<int64_t>(i) * w / tw);
    // With tw no larger than w, which IEReduceBitmap checks, each range already holds a column and
    // nothing moves. With more output than source columns the edges can run past w: w = 2 and tw =
    // 4 give 0, 1, 2, 3, 4.
    for (int i = 0; i < tw; ++i)
        edge[static_cast<size_t>(i) + 1] = std::max(edge[static_cast<size_t>(i) + 1], edge[static_cast<size_t>(i)] + 1);
    return edge;
}

// Box-filter reduction of 8-bit samples (channels 1: grey, 3: blue-green-red) straight from the
// bitmap's rows: each output pixel is the rounded mean of the source pixels under it. Rows of other
// formats are turned into blue-green-red one at a time, so no full-size copy is ever made.
QImage ReduceBytes(const TIEBitmap& bmp, int tw, int th) {
    const int w = bmp.Width(), h = bmp.Height();
    const bool gray = bmp.PixelFormat() == ie8g;
    const int ch = gray ? 1 : 3;
    QImage out(tw, th, gray ? QImage::Format_Grayscale8 : QImage::Format_BGR888);
    if (out.isNull()) return out;
    const std::vector<int> xe = BoxEdges(w, tw);
    // Output column of every source column.
    std::vector<uint32_t> col(static_cast<size_t>(w), static_cast<uint32_t>(tw - 1));
    // Turning the edges into a lookup per source column lets the summing loops run straight along
    // a row without testing for range ends.
    for (int tx = 0; tx < tw; ++tx)
        for (int x = xe[static_cast<size_t>(tx)]; x < xe[static_cast<size_t>(tx) + 1]; ++x)
            col[static_cast<size_t>(x)] = static_cast<uint32_t>(tx);
    const bool direct = gray || bmp.PixelFormat() == ie24RGB;
    std::vector<uint8_t> bgr(direct ? 0 : static_cast<size_t>(w) * 3);
    // 64-bit sums: a huge page reduced to a few pixels adds up billions of samples.
    std::vector<uint64_t> sum(static_cast<size_t>(tw) * static_cast<size_t>(ch));
        for (int ty = 0; ty < th; ++ty) {
        const int y0 = static_cast<int>(static_cast<int64_t>(ty) * h / th);
        const int y1 = std::min(h, std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(ty + 1) * h / th)));
        // The sums belong to one output row, so they start again from zero for each band of source
        // rows.
        std::fill(sum.begin(), sum.end(), uint64_t{0});
        for (int y = y0; y < y1; ++y) {
            const uint8_t* row = bmp.GetScanLine(y);
            if (!direct) {
                IEBitmapRowToBGR(bmp, y, bgr.data());
                row = bgr.data();
            }
            if (ch == 1) {
                for (int x = 0; x < w; ++x) sum[col[static_cast<size_t>(x)]] += row[x];
            } else {
                for (int x = 0; x < w; ++x, row += 3) {
                    uint64_t* s = &sum[static_cast<size_t>(col[static_cast<size_t>(x)]) * 3];
                    s[0] += row[0];
                    s[1] += row[1];
                    s[2] += row[2];
                }
            }
        }
        uchar* dst = out.scanLine(ty);
        for (int tx = 0; tx < tw; ++tx) {
            const uint64_t cols = static_cast<uint64_t>(std::min(w, xe[static_cast<size_t>(tx) + 1]) - xe[static_cast<size_t>(tx)]);
            const uint64_t n = std::max<uint64_t>(1, cols * static_cast<uint64_t>(y1 - y0));
            // Adding half of n before dividing rounds to the nearest value: a sum of 5 over 2
            // pixels gives (5 + 1) / 2 = 3.
            for (int c = 0; c < ch; ++c)
                dst[tx * ch + c] = static_cast<uchar>((sum[static_cast<size_t>(tx * ch + c)] + n / 2) / n);
        }
    }
    return out;
}

} // namespace

QImage IEReduceBitmap(const TIEBitmap& bmp, int tw, int th) {
    // Enlarging is refused, not clamped. Both reducers rely on this, since it guarantees at least
    // one source row and column under every output pixel.
    if (bmp.IsEmpty() || tw <= 0 || th <= 0 || tw > bmp.Width() || th > bmp.Height()) return {};
    if (bmp.PixelFormat() == ie1g) return ThumbnailFromBits(bmp, tw, th);
    return ReduceBytes(bmp, tw, th);
}

QImage IEMakeThumbnail(const TIEBitmap& bmp, int maxW, int maxH) {
    if (bmp.IsEmpty() || maxW <= 0 || maxH <= 0) return {};
    // The 1.0 in the list keeps small pages at their own size. A 2000 x 1000 page in a 100 x 100
    // box gets the scale 0.05 and becomes 100 x 50.
    const double scale = std::min({1.0, static_cast<double>(maxW) / bmp.Width(), static_cast<double>(maxH) / bmp.Height()});
    const int tw = std::max(1, static_cast<int>(bmp.Width() * scale));
    // A long thin strip can shrink to nothing: 10000 x 20 in a 100 x 100 box has a scaled height
    // of 0.2, which is raised to 1 so that the reducer accepts it.
    const int th = std::max(1, static_cast<int>(bmp.Height() * scale));
    return IEReduceBitmap(bmp, tw, th);
}

} // namespace vellumor
