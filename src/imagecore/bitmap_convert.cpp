// Pixel format conversions of TIEBitmap, row by row.
//
// Every conversion goes through at most one intermediate row: 8-bit gray for the gray targets (ie1g,
// ie8g, ie16g) and blue-green-red for the colour targets (ie24RGB, ieCMYK, ie48RGB). ie16g <-> ie48RGB
// are direct so that no 16-bit precision is lost; ie8p targets go through TIEQuantizer.
#include <array>
#include <cstring>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/colorconv.h"
#include "imagecore/quantizer.h"

namespace vellumor {

namespace {

// Each byte of ie1g data spread to 8 gray bytes (0 or 255), first pixel first.
struct BitSpread {
    // For a byte v, gray[v] holds ready-made gray pixels and index[v] palette indices. The top bit
    // is the leftmost pixel, so v = 0xA0 gives 255, 0, 255 and then five zeros in gray, and 1, 0,
    // 1 and then five zeros in index.
    std::array<std::array<uint8_t, 8>, 256> gray{};
    std::array<std::array<uint8_t, 8>, 256> index{};
    constexpr BitSpread() {
        for (int v = 0; v < 256; ++v)
            for (int j = 0; j < 8; ++j) {
                const bool set = (v >> (7 - j)) & 1;
                gray[static_cast<size_t>(v)][static_cast<size_t>(j)] = set ? 255 : 0;
                index[static_cast<size_t>(v)][static_cast<size_t>(j)] = set ? 1 : 0;
            }
    }
};
constexpr BitSpread kBitSpread{};

// Whole source bytes turn into 8-byte copies from the table. The last partial byte copies just the
// pixels that exist, so nothing is written past out + width and bits[full] is read only when it
// holds pixels. A width of 10 gives one full copy and a rest of 2.
void SpreadBits(const uint8_t* bits, uint8_t* out, int width, const std::array<std::array<uint8_t, 8>, 256>& table) {
    const int full = width / 8;
    for (int i = 0; i < full; ++i) std::memcpy(out + 8 * i, table[bits[i]].data(), 8);
    const int rest = width - 8 * full;
    if (rest) std::memcpy(out + 8 * full, table[bits[full]].data(), static_cast<size_t>(rest));
}

// Ordered-dither thresholds: a pixel is white when gray >= kDither[y & 7][x & 7]. From the 8x8 Bayer
// matrix b: ceil((2b + 1) * 255 / 128), so 255 is always white and 0 always black.
struct DitherTable {
    std::array<std::array<uint8_t, 8>, 8> t{};
    constexpr DitherTable() {
        int m[8][8] = {};
        m[0][0] = 0;
        // Each round doubles the filled corner of the matrix, from 1x1 to 8x8. The first round
        // turns the single 0 into the rows 0, 2 and 3, 1; the last leaves the values 0 to 63, each
        // once.
        for (int size = 1; size < 8; size *= 2)
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    // Read the old value before the next line overwrites it, as all four quadrants
                    // derive from it.
                    const int v = 4 * m[y][x];
                    m[y][x] = v;
                    m[y][x + size] = v + 2;
                    m[y + size][x] = v + 3;
                    m[y + size][x + size] = v + 1;
                }
        // Adding 127 before the division by 128 rounds up. The smallest matrix value, 0, gives
        // (255 + 127) / 128 = 2 and the largest, 63, gives (32385 + 127) / 128 = 254.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                t[static_cast<size_t>(y)][static_cast<size_t>(x)] =
                    static_cast<uint8_t>(((2 * m[y][x] + 1) * 255 + 127) / 128);
    }
};
constexpr DitherTable kDither{};

// Packs one gray row to bits, leftmost pixel in the top bit. The row number y matters for
// ieOrdered alone, where it picks the threshold row; any other dither value falls through to a
// fixed cut at 128.
void GrayToBits(const uint8_t* gray, uint8_t* bits, int width, int y, TIEDitherMethod dither) {
    const int full = width / 8;
    if (dither == ieOrdered) {
        const auto& thr = kDither.t[static_cast<size_t>(y & 7)];
        for (int i = 0; i < full; ++i, gray += 8) {
            unsigned v = 0;
            // Every output byte starts at a multiple of 8 pixels, so j equals x & 7 and can index
            // the threshold row directly.
            for (int j = 0; j < 8; ++j) v = (v << 1) | (gray[j] >= thr[static_cast<size_t>(j)] ? 1u : 0u);
            bits[i] = static_cast<uint8_t>(v);
        }
        const int rest = width - 8 * full;
        if (rest) {
            unsigned v = 0;
            // Pixels of the partial byte are placed from the top bit down, which leaves the unused
            // low bits zero.
            for (int j = 0; j < rest; ++j) v |= (gray[j] >= thr[static_cast<size_t>(j)] ? 0x80u : 0u) >> j;
            bits[full] = static_cast<uint8_t>(v);
        }
        return;
    }
    for (int i = 0; i < full; ++i, gray += 8) {
        unsigned v = 0;
        // The top bit of the gray value is the decision: 127 gives 0 and 128 gives 1.
        for (int j = 0; j < 8; ++j) v = (v << 1) | (gray[j] >> 7);
        bits[i] = static_cast<uint8_t>(v);
    }
    const int rest = width - 8 * full;
    if (rest) {
        unsigned v = 0;
        for (int j = 0; j < rest; ++j) v |= static_cast<unsigned>(gray[j] >> 7) << (7 - j);
        bits[full] = static_cast<uint8_t>(v);
    }
}

// Samples are read in the byte order of the machine, and the row must be aligned for uint16_t.
inline const uint16_t* Row16(const uint8_t* row) { return reinterpret_cast<const uint16_t*>(row); }
inline uint16_t* Row16(uint8_t* row) { return reinterpret_cast<uint16_t*>(row); }

// Bytes of a row that hold pixels; the rest up to RowLen() is padding, kept zero by the converters.
size_t UsedBytes(int width, TIEPixelFormat f) {
    // The bit count is rounded up to whole bytes: 10 pixels of 1 bit need (10 + 7) / 8 = 2. The
    // product is taken in 64 bits so that a wide row can't overflow an int.
    return static_cast<size_t>((static_cast<uint64_t>(width) * static_cast<uint64_t>(IEBitsPerPixel(f)) + 7) / 8);
}

// Clears whole bytes after the pixels only. Spare bits inside the last pixel byte of an ie1g row
// are the job of the code that writes that row.
void ZeroPadding(TIEBitmap& dst, int y) {
    const size_t used = UsedBytes(dst.Width(), dst.PixelFormat());
    if (used < dst.RowLen()) std::memset(dst.GetScanLine(y) + used, 0, dst.RowLen() - used);
}

} // namespace

// Writes exactly Width() * 3 bytes without padding, so bgr may be a plain buffer or a row of an
// ie24RGB bitmap.
void IEBitmapRowToBGR(const TIEBitmap& bmp, int y, uint8_t* bgr) {
    const int w = bmp.Width();
    const uint8_t* row = bmp.GetScanLine(y);
    switch (bmp.PixelFormat()) {
    case ie1g: {
        const int full = w / 8;
        for (int i = 0; i < full; ++i) {
            const auto& g = kBitSpread.gray[row[i]];
            for (int j = 0; j < 8; ++j, bgr += 3) bgr[0] = bgr[1] = bgr[2] = g[static_cast<size_t>(j)];
        }
        for (int x = 8 * full; x < w; ++x, bgr += 3)
            bgr[0] = bgr[1] = bgr[2] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        break;
    }
    case ie8p: {
        const auto& pal = bmp.Palette();
        // Copying three bytes relies on TRGB starting with blue, green, red. The index is a full
        // byte, so the palette must have 256 entries however few are in use.
        for (int x = 0; x < w; ++x, bgr += 3) std::memcpy(bgr, &pal[row[x]], 3);
        break;
    }
    case ie8g: IEGrayToBGRRow(row, bgr, w); break;
    case ie16g: {
        const uint16_t* p = Row16(row);
        // Keeping the high byte truncates: 0x80FF becomes 0x80. It also undoes the widening by 257
        // in ConvertRows exactly.
        for (int x = 0; x < w; ++x, bgr += 3) bgr[0] = bgr[1] = bgr[2] = static_cast<uint8_t>(p[x] >> 8);
        break;
    }
    case ie24RGB: std::memcpy(bgr, row, static_cast<size_t>(w) * 3); break;
    case ieCMYK: IECMYKToBGRRow(row, bgr, w); break;
    case ie48RGB: IERGB48ToBGRRow(Row16(row), bgr, w); break;
    // A format without a case yields black, so the caller's buffer is never left unset.
    default: std::memset(bgr, 0, static_cast<size_t>(w) * 3); break;
    }
}

void IEBitmapRowToGray(const TIEBitmap& bmp, int y, uint8_t* gray) {
    const int w = bmp.Width();
    const uint8_t* row = bmp.GetScanLine(y);
    switch (bmp.PixelFormat()) {
    case ie1g: SpreadBits(row, gray, w, kBitSpread.gray); break;
    case ie8p: {
        // The palette is reduced to gray before the pixel loop, so each pixel costs one lookup
        // instead of a weighted sum.
        std::array<uint8_t, 256> lut;
        const auto& pal = bmp.Palette();
        for (size_t i = 0; i < 256; ++i) lut[i] = IEGray(pal[i]);
        for (int x = 0; x < w; ++x) gray[x] = lut[row[x]];
        break;
    }
    case ie8g: std::memcpy(gray, row, static_cast<size_t>(w)); break;
    case ie16g: {
        const uint16_t* p = Row16(row);
        for (int x = 0; x < w; ++x) gray[x] = static_cast<uint8_t>(p[x] >> 8);
        break;
    }
    case ie24RGB: IEBGRToGrayRow(row, gray, w); break;
    case ieCMYK:
        for (int x = 0; x < w; ++x, row += 4) gray[x] = IEGray(IECMYKToRGB(row));
        break;
    case ie48RGB: {
        const uint16_t* p = Row16(row);
        // Samples are stored red, green, blue, the argument order of IEGray. They are cut to 8
        // bits before weighting; ConvertRows has its own 16-bit path for ie16g targets.
        for (int x = 0; x < w; ++x, p += 3)
            gray[x] = IEGray(static_cast<uint8_t>(p[0] >> 8), static_cast<uint8_t>(p[1] >> 8),
                             static_cast<uint8_t>(p[2] >> 8));
        break;
    }
    default: std::memset(gray, 0, static_cast<size_t>(w)); break;
    }
}

namespace {

// Fills dst (allocated in its format, same size as src) from src. dst is neither ie8p nor src's format.
void ConvertRows(const TIEBitmap& src, TIEBitmap& dst, TIEDitherMethod dither) {
    const int w = src.Width(), h = src.Height();
    const TIEPixelFormat sf = src.PixelFormat(), df = dst.PixelFormat();
    // Three bytes a pixel are enough for either kind of intermediate row, so one buffer serves
    // every row and target.
    std::vector<uint8_t> buf(static_cast<size_t>(w) * 3 + 8);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.GetScanLine(y);
        uint8_t* d = dst.GetScanLine(y);
        switch (df) {
        case ie1g:
        case ie8g: {
            // An ie8g source is already the gray row needed, so it is used in place without a
            // copy.
            const uint8_t* gray = s;
            if (sf != ie8g) {
                IEBitmapRowToGray(src, y, buf.data());
                gray = buf.data();
            }
            if (df == ie1g) GrayToBits(gray, d, w, y, dither);
            else std::memcpy(d, gray, static_cast<size_t>(w));
            break;
        }
        case ie16g: {
            uint16_t* o = Row16(d);
            if (sf == ie48RGB) {
                const uint16_t* p = Row16(s);
                // The weights add up to 256, so equal samples keep their value: 65535 in all three
                // gives 65535 again. The 128 rounds, and the sum stays well inside 32 bits.
                for (int x = 0; x < w; ++x, p += 3)
                    o[x] = static_cast<uint16_t>((p[0] * 77u + p[1] * 150u + p[2] * 29u + 128u) >> 8);
            } else {
                IEBitmapRowToGray(src, y, buf.data());
                // Multiplying by 257 repeats the byte, so 0x80 becomes 0x8080 and 255 reaches the
                // full 65535.
                for (int x = 0; x < w; ++x) o[x] = static_cast<uint16_t>(buf[static_cast<size_t>(x)] * 257u);
            }
            break;
        }
        case ie24RGB: IEBitmapRowToBGR(src, y, d); break;
        case ieCMYK:
            IEBitmapRowToBGR(src, y, buf.data());
            IEBGRToCMYKRow(buf.data(), d, w);
            break;
        case ie48RGB: {
            uint16_t* o = Row16(d);
            if (sf == ie16g) {
                const uint16_t* p = Row16(s);
                for (int x = 0; x < w; ++x, o += 3) o[0] = o[1] = o[2] = p[x];
            } else {
                IEBitmapRowToBGR(src, y, buf.data());
                IEBGRToRGB48Row(buf.data(), o, w);
            }
            break;
        }
        default: break;
        }
        // Runs after the pixels of every format, since none of the cases above touches the bytes
        // beyond them.
        ZeroPadding(dst, y);
    }
}

void ConvertToPalette(const TIEBitmap& src, TIEBitmap& dst) {
    const int w = src.Width(), h = src.Height();
    if (src.PixelFormat() == ie1g) {
        // The order has to match kBitSpread.index, where a clear bit becomes index 0 and a set bit
        // index 1. Two colours need no quantizer.
        const TRGB bw[2] = {kBlack, kWhite};
        dst.SetPalette(bw, 2);
        for (int y = 0; y < h; ++y) {
            SpreadBits(src.GetScanLine(y), dst.GetScanLine(y), w, kBitSpread.index);
            ZeroPadding(dst, y);
        }
        return;
    }
    // The quantizer is built from the whole image before any row is mapped. Its palette goes into
    // dst because the indices written by MapRow refer to it.
    const TIEQuantizer q(src, 256);
    dst.SetPalette(q.Palette().data(), q.ColorCount());
    std::vector<uint8_t> buf(static_cast<size_t>(w) * 3);
    for (int y = 0; y < h; ++y) {
        const uint8_t* bgr = src.GetScanLine(y);
        if (src.PixelFormat() != ie24RGB) {
            IEBitmapRowToBGR(src, y, buf.data());
            bgr = buf.data();
        }
        q.MapRow(bgr, dst.GetScanLine(y), w);
        ZeroPadding(dst, y);
    }
}

} // namespace

// Shared core of the two public conversions. Failures return false, with the reasons found here
// stored in dst.lastError_, from where the callers copy it to their own object.
bool TIEBitmap::ConvertInto(const TIEBitmap& src, TIEBitmap& dst, TIEPixelFormat format, TIEDitherMethod dither,
                            bool copyAlpha) {
    if (IEBitsPerPixel(format) == 0) {
        dst.lastError_ = "unsupported pixel format";
        return false;
    }
    // An ienull source is let through although it has no pixel size; it stands for a bitmap
    // without a format yet.
    if (src.format_ != ienull && IEBitsPerPixel(src.format_) == 0) {
        dst.lastError_ = "unsupported source pixel format";
        return false;
    }
    if (src.format_ == format) {
        if (copyAlpha) {
            dst.Assign(src);
        } else {
            // Assign would bring the alpha channel along, so pixels and palette are copied by
            // hand. The block copy works because both bitmaps have the same size and format.
            TIEBitmap plain;
            if (!plain.Allocate(src.width_, src.height_, format)) {
                dst.lastError_ = plain.lastError_;
                return false;
            }
            if (plain.ByteSize()) std::memcpy(plain.Bits(), src.Bits(), plain.ByteSize());
            plain.palette_ = src.palette_;
            plain.paletteUsed_ = src.paletteUsed_;
            dst = std::move(plain);
        }
        return dst.format_ == format;
    }
    if (!dst.Allocate(src.width_, src.height_, format)) return false;
    if (!dst.IsEmpty()) {
        if (format == ie8p) ConvertToPalette(src, dst);
        else ConvertRows(src, dst, dither);
    } else if (format == ie8p) {
        dst.paletteUsed_ = 0;
    }
    // The alpha bitmap is duplicated, so src and dst each own one and can change it independently.
    if (copyAlpha && src.alpha_) dst.alpha_ = std::make_unique<TIEBitmap>(*src.alpha_);
    dst.fullOpaque_ = src.fullOpaque_;
    return true;
}

bool TIEBitmap::CopyAndConvertFormat(const TIEBitmap& src, TIEPixelFormat format, TIEDitherMethod dither) {
    // Converting a bitmap from itself goes to ConvertTo, which can move the alpha channel instead
    // of copying it.
    if (&src == this) return ConvertTo(format, dither);
    // The result is built aside, so on failure this object keeps its pixels and only lastError_
    // changes.
    TIEBitmap tmp;
    if (!ConvertInto(src, tmp, format, dither, true)) {
        lastError_ = tmp.lastError_;
        return false;
    }
    *this = std::move(tmp);
    return true;
}

bool TIEBitmap::ConvertTo(TIEPixelFormat format, TIEDitherMethod dither) {
    // The second test lets an unsupported format go on to ConvertInto, which rejects it with a
    // message, even if it equals the current one.
    if (format == format_ && IEBitsPerPixel(format) != 0) return true;
    TIEBitmap tmp;
    if (!ConvertInto(*this, tmp, format, dither, false)) {
        lastError_ = tmp.lastError_;
        return false;
    }
    // Alpha is taken over only once the conversion has succeeded, and before the assignment below
    // replaces this object's members.
    tmp.alpha_ = std::move(alpha_);
    tmp.fullOpaque_ = fullOpaque_;
    *this = std::move(tmp);
    return true;
}

// ---------------------------------------------------------------- exact two-colour reduction

bool _ConvertTo1bitEx(const TIEBitmap& src, TIEBitmap& dst, TRGB& backColor, TRGB& foreColor) {
    // Works in two passes: the first collects the colours, the second sets the bits. The result is
    // built in a separate bitmap and the output arguments are written last, so a false return
    // leaves them untouched.
    const int w = src.Width(), h = src.Height();
    if (src.IsEmpty() || src.BitCount() == 0) return false;
    // Find the colours, stopping at the third.
    std::vector<uint8_t> buf(static_cast<size_t>(w) * 3);
    TRGB colors[2];
    int n = 0;
    for (int y = 0; y < h; ++y) {
        IEBitmapRowToBGR(src, y, buf.data());
        const uint8_t* p = buf.data();
        for (int x = 0; x < w; ++x, p += 3) {
            const TRGB c{p[0], p[1], p[2]};
            // The tests on n keep unset entries of colors out of the comparison. A pixel that gets
            // past both while n is 2 is a third colour.
            if (n > 0 && c == colors[0]) continue;
            if (n > 1 && c == colors[1]) continue;
            if (n == 2) return false;
            colors[n++] = c;
        }
    }
    // The colour with the higher gray value gets the set bits; on a tie it is the one found first.
    int light = 0;
    if (n == 2 && IEGray(colors[1]) > IEGray(colors[0])) light = 1;
    const TRGB lightColor = colors[light];
    const TRGB darkColor = n == 2 ? colors[1 - light] : colors[0];
    const bool singleIsWhite = n == 1 && IEGray(colors[0]) >= 128;

    TIEBitmap out;
    if (!out.Allocate(w, h, ie1g)) return false;
    const size_t used = UsedBytes(w, ie1g);
    for (int y = 0; y < h; ++y) {
        uint8_t* d = out.GetScanLine(y);
        if (n == 1) {
            std::memset(d, singleIsWhite ? 0xFF : 0x00, used);
            // Clears the bits after the last pixel. For a width of 10 the mask is 0xFF << 6, whose
            // low byte 0xC0 keeps two pixels.
            if (w % 8) d[used - 1] = static_cast<uint8_t>(d[used - 1] & (0xFF << (8 - w % 8)));
        } else {
            IEBitmapRowToBGR(src, y, buf.data());
            const uint8_t* p = buf.data();
            std::memset(d, 0, used);
            for (int x = 0; x < w; ++x, p += 3)
                if (TRGB{p[0], p[1], p[2]} == lightColor) d[x >> 3] = static_cast<uint8_t>(d[x >> 3] | (0x80 >> (x & 7)));
        }
        ZeroPadding(out, y);
    }
    if (const TIEBitmap* a = src.AlphaChannelOrNull()) {
        *out.AlphaChannel() = *a;
        out.SetAlphaFullOpaque(src.AlphaFullOpaque());
    }
    dst = std::move(out);
    // backColor belongs to set bits and foreColor to clear bits. An image of one colour returns
    // that colour in both.
    backColor = lightColor;
    foreColor = darkColor;
    return true;
}

} // namespace vellumor
