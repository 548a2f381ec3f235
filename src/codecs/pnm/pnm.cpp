/*
 * Reads and writes the six portable bitmap, greymap and pixmap kinds. The reader loads the rest of
 * the stream, parses the header with Tokens, fills params and, unless only a preview is wanted,
 * checks the size and allocates the bitmap before decoding. ASCII rasters go on through a second
 * Tokens started where the header ended; binary ones are addressed by row length. The writer picks
 * the kind from the pixel format, converts the page if needed and sends header and rows straight
 * to the stream. Both sides swap red and blue and invert 1-bit data, since the bitmap keeps blue
 * first and 1 as white.
 */
#include "codecs/pnm/pnm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/common/codec_util.h"

namespace vellumor {

namespace {

// Header and ASCII raster tokenizer: numbers separated by whitespace, '#' comments to the end of line.
class Tokens {
public:
    // Holds a view, not a copy, so the bytes must outlive the tokenizer.
    explicit Tokens(std::span<const uint8_t> d, size_t pos) : d_(d), p_(pos) {}
    size_t Pos() const { return p_; }
    void SkipSpace() {
        while (p_ < d_.size()) {
            const uint8_t c = d_[p_];
            // Stops on the line end without taking it; the next turn of the loop skips it as white
            // space.
            if (c == '#') {
                while (p_ < d_.size() && d_[p_] != '\n' && d_[p_] != '\r') ++p_;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++p_;
            } else {
                break;
            }
        }
    }
    // Reads a decimal number; false at the end of data or on a non-digit. Values are capped so that
    // they cannot overflow.
    bool Number(uint32_t& v) {
        SkipSpace();
        // On failure v keeps its old value, and a minus sign counts as a failure because only
        // digits are accepted.
        if (p_ >= d_.size() || d_[p_] < '0' || d_[p_] > '9') return false;
        uint64_t x = 0;
        while (p_ < d_.size() && d_[p_] >= '0' && d_[p_] <= '9') {
            // x never exceeds 0xFFFFFFFF, so x * 10 + 9 fits in 64 bits. A width of 4294967296
            // becomes 4294967295, which the reader then refuses as too large instead of seeing it
            // wrap to 0.
            x = std::min<uint64_t>(x * 10 + (d_[p_] - '0'), 0xFFFFFFFFull);
            ++p_;
        }
        v = static_cast<uint32_t>(x);
        return true;
    }
    // P1 rasters may run their digits together: one '0' or '1'.
    bool Bit(uint8_t& b) {
        SkipSpace();
        if (p_ >= d_.size() || (d_[p_] != '0' && d_[p_] != '1')) return false;
        b = d_[p_++] == '1';
        return true;
    }

private:
    std::span<const uint8_t> d_;
    size_t p_;
};

// Maps 0..maxval onto 0..255, rounding to nearest by adding half of maxval before the division.
// With maxval 1023, 512 gives (130560 + 511) / 1023 = 128. Samples above maxval are clamped first,
// so the result fits a byte. maxval must not be 0, which the reader checks.
uint8_t Scale(uint32_t v, uint32_t maxval) {
    if (maxval == 255) return static_cast<uint8_t>(std::min<uint32_t>(v, 255));
    v = std::min(v, maxval);
    return static_cast<uint8_t>((static_cast<uint64_t>(v) * 255 + maxval / 2) / maxval);
}

} // namespace

void IEPnmReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview) {
    const std::vector<uint8_t> bytes = IEReadRest(stream);
    const std::span<const uint8_t> data(bytes);
    if (data.size() < 3 || data[0] != 'P' || data[1] < '1' || data[1] > '6') {
        progress.Abort();
        return;
    }
    // Kinds 1 to 3 are the ASCII forms and 4 to 6 the binary forms of bitmap, greymap and pixmap,
    // in the same order.
    const int kind = data[1] - '0';
    const bool bitmapKind = kind == 1 || kind == 4;
    const int channels = (kind == 3 || kind == 6) ? 3 : 1;
    const bool ascii = kind <= 3;
    Tokens t(data, 2);
    uint32_t w = 0, h = 0, maxval = 1;
    // The numbers must be read in file order: width, height, then maxval. Bitmaps have no maxval
    // in the file, so it is not read for them and stays 1. Sizes above 0x7FFFFFFF are refused
    // because they are cast to int below.
    if (!t.Number(w) || !t.Number(h) || (!bitmapKind && !t.Number(maxval)) || w == 0 || h == 0 || maxval == 0 ||
        maxval > 65535 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) {
        progress.Abort();
        return;
    }
    // Binary data starts after exactly one whitespace byte.
    size_t pos = t.Pos();
    if (!ascii) {
        if (pos >= data.size()) {
            progress.Abort();
            return;
        }
        ++pos;
    }
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    params.WIDTH = iw;
    params.HEIGHT = ih;
    // Describes the file, not the bitmap: a 16-bit greymap reports 16 here although its rows are
    // stored as ie8g.
    params.BITSPERSAMPLE = bitmapKind ? 1 : (maxval > 255 ? 16 : 8);
    params.SAMPLESPERPIXEL = channels;
    params.COLORMAP.clear();
    params.COLORMAPCOUNT = 0;
    if (preview) return; // the header says it all

    const TIEPixelFormat format = bitmapKind ? ie1g : channels == 3 ? ie24RGB : ie8g;
    const int sampleBytes = maxval > 255 ? 2 : 1;
    const uint64_t binRow = bitmapKind ? (static_cast<uint64_t>(w) + 7) / 8
                                       : static_cast<uint64_t>(w) * static_cast<uint64_t>(channels * sampleBytes);
    // ASCII rasters need at least one character per sample (two for numbers, with a separator).
    const uint64_t minData = ascii ? static_cast<uint64_t>(w) * h * static_cast<uint64_t>(channels) * (kind == 1 ? 1 : 2)
                                   : binRow * h;
    const uint64_t avail = data.size() > pos ? data.size() - pos : 0;
    if (!IEAllocationPlausible(TIEBitmap::RowLengthFor(iw, format) * h, avail, minData) ||
        !bitmap.Allocate(iw, ih, format)) {
        bitmap.FreeImage();
        progress.Abort();
        return;
    }
    // Missing rows stay white for bitmaps, black otherwise.
    for (int y = 0; y < ih; ++y) std::memset(bitmap.GetScanLine(y), bitmapKind ? 0xFF : 0, bitmap.RowLen());

    bool truncated = false;
    // At least 1, so that images under 50 rows do not divide by zero in y % step; 1000 rows report
    // every 20th.
    const int step = std::max(1, ih / 50);
    if (ascii) {
        Tokens r(data, pos);
        for (int y = 0; y < ih && !truncated; ++y) {
            uint8_t* row = bitmap.GetScanLine(y);
            for (int x = 0; x < iw && !truncated; ++x) {
                if (bitmapKind) {
                    uint8_t b = 0;
                    if (!r.Bit(b)) {
                        truncated = true;
                        break;
                    }
                    // Only black pixels are written, so white ones rely on the 0xFF fill above.
                    // Pixel 10 clears 0x80 >> 2 = 0x20 in byte 1.
                    if (b) row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7))); // 1 is black
                } else {
                    for (int c = 0; c < channels; ++c) {
                        uint32_t v = 0;
                        if (!r.Number(v)) {
                            // The break leaves only the channel loop; the flag in the conditions
                            // of the two outer loops ends the rest. Samples already stored for
                            // this pixel stay.
                            truncated = true;
                            break;
                        }
                        // pixmap samples arrive red first; rows are stored blue first
                        row[channels == 3 ? 3 * x + (2 - c) : x] = Scale(v, maxval);
                    }
                }
            }
            if (y % step == 0) progress.Report(100 * (y + 1) / ih);
        }
    } else {
        // Only whole rows count. With 30-byte rows and 95 bytes left, three rows are decoded and
        // the last 5 bytes are ignored. binRow is at least 1 because a zero width was refused.
        const uint64_t rows = std::min<uint64_t>(avail / binRow, h);
        truncated = rows < h;
        for (int y = 0; y < static_cast<int>(rows); ++y) {
            const uint8_t* src = data.data() + pos + static_cast<size_t>(y) * binRow;
            uint8_t* row = bitmap.GetScanLine(y);
            if (bitmapKind) {
                for (size_t i = 0; i < binRow; ++i) row[i] = static_cast<uint8_t>(~src[i]);
            } else if (channels == 1) {
                for (int x = 0; x < iw; ++x)
                    row[x] = sampleBytes == 2 ? Scale(static_cast<uint32_t>((src[2 * x] << 8) | src[2 * x + 1]), maxval)
                                              : Scale(src[x], maxval);
            } else {
                for (int x = 0; x < iw; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const size_t i = static_cast<size_t>(3 * x + c);
                        // Two-byte samples are stored high byte first.
                        const uint32_t v = sampleBytes == 2 ? static_cast<uint32_t>((src[2 * i] << 8) | src[2 * i + 1]) : src[i];
                        row[3 * x + (2 - c)] = Scale(v, maxval);
                    }
            }
        }
    }
    IEApplyNativePixelFormat(bitmap, params);
    progress.Report(100);
    // Raised last, after the bitmap is complete, so the caller keeps the rows decoded before the
    // data ran out.
    if (truncated) progress.Abort();
}

void IEPnmWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    if (bitmap.IsEmpty()) {
        progress.Abort();
        return;
    }
    const TIEPixelFormat f = bitmap.PixelFormat();
    // src points at the caller's bitmap or at converted, which is declared at this level so that
    // it lives until the last row is written.
    const TIEBitmap* src = &bitmap;
    TIEBitmap converted;
    int kind = 6;
    if (f == ie1g) {
        kind = 4;
    } else if (f == ie8g || f == ie16g) {
        // Both grey depths end up as P5 with maxval 255, ie16g after conversion to ie8g.
        kind = 5;
    }
    const TIEPixelFormat need = kind == 4 ? ie1g : kind == 5 ? ie8g : ie24RGB;
    if (f != need) {
        if (!converted.CopyAndConvertFormat(bitmap, need)) {
            progress.Abort();
            return;
        }
        src = &converted;
    }
    const int w = src->Width(), h = src->Height();
    char text[64];
    // P4 takes no maxval line. The longest header, with two 10-digit sizes, is 29 characters, so
    // 64 are enough.
    const int len = std::snprintf(text, sizeof text, kind != 4 ? "P%d\n%d %d\n255\n" : "P%d\n%d %d\n", kind, w, h);
    const std::string header(text, static_cast<size_t>(len));
    if (!stream.WriteString(header)) {
        progress.Abort();
        return;
    }
    const size_t rowBytes = kind == 4 ? (static_cast<size_t>(w) + 7) / 8 : static_cast<size_t>(w) * (kind == 5 ? 1 : 3);
    std::vector<uint8_t> row(rowBytes);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = src->GetScanLine(y);
        if (kind == 4) {
            for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~s[i]);
            // Clears the unused low bits of the last byte, which the inversion may have set. For a
            // width of 10, 10 % 8 = 2 and the mask is 0xC0, keeping two pixels. Widths that are a
            // multiple of 8 have no spare bits.
            if (w % 8) row[rowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - w % 8));
        } else if (kind == 5) {
            std::memcpy(row.data(), s, rowBytes);
        } else {
            for (int x = 0; x < w; ++x) {
                row[static_cast<size_t>(3 * x)] = s[3 * x + 2];
                row[static_cast<size_t>(3 * x + 1)] = s[3 * x + 1];
                row[static_cast<size_t>(3 * x + 2)] = s[3 * x];
            }
        }
        // Rows go out one at a time, so a refusal here leaves the header and the earlier rows in
        // the stream.
        if (!stream.WriteBytes(row)) {
            progress.Abort();
            return;
        }
    }
    // Reached only after every row was accepted; a failed write leaves params as they were.
    params.WIDTH = w;
    params.HEIGHT = h;
    params.BITSPERSAMPLE = kind == 4 ? 1 : 8;
    params.SAMPLESPERPIXEL = kind == 6 ? 3 : 1;
    progress.Report(100);
}

} // namespace vellumor
