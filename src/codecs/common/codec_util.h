// Small helpers shared by the single-image codecs: whole-stream reading, bounds-checked byte access
// and the final pixel format choice of a reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

// Restores a stream's position when it goes out of scope.
class PositionGuard {
public:
    explicit PositionGuard(TStream& s) : s_(s), pos_(s.Position()) {}
    ~PositionGuard() { s_.SetPosition(pos_); }
    PositionGuard(const PositionGuard&) = delete;
    PositionGuard& operator=(const PositionGuard&) = delete;
    int64_t Start() const { return pos_; }

private:
    TStream& s_;
    int64_t pos_;
};

// The bytes from the stream's position to its end (the stream is left at its end).
std::vector<uint8_t> IEReadRest(TStream& stream);

// Unless the record asks for the native pixel format, readers hand over 1-bit pages as they are and
// every other format as 24-bit RGB.
void IEApplyNativePixelFormat(TIEBitmap& bitmap, const TIOParamsVals& params);

// A read cursor over a byte span: reads past the end give zeros and set `overrun`.
class TByteReader {
public:
    explicit TByteReader(std::span<const uint8_t> data, size_t pos = 0) : data_(data), pos_(pos) {}

    size_t Pos() const { return pos_; }
    size_t Size() const { return data_.size(); }
    size_t Left() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
    bool Overrun() const { return overrun_; }
    void Seek(size_t pos) { pos_ = pos; }
    void Skip(size_t n) {
        if (n > Left()) overrun_ = true;
        pos_ = n > Left() ? data_.size() : pos_ + n;
    }
    bool Has(size_t n) const { return n <= Left(); }

    uint8_t U8() {
        if (!Has(1)) {
            overrun_ = true;
            return 0;
        }
        return data_[pos_++];
    }
    uint16_t U16LE() { const uint16_t a = U8(); return static_cast<uint16_t>(a | (U8() << 8)); }
    uint16_t U16BE() { const uint16_t a = U8(); return static_cast<uint16_t>((a << 8) | U8()); }
    uint32_t U32LE() { const uint32_t a = U16LE(); return a | (static_cast<uint32_t>(U16LE()) << 16); }
    uint32_t U32BE() { const uint32_t a = U16BE(); return (a << 16) | U16BE(); }
    int32_t S32LE() { return static_cast<int32_t>(U32LE()); }
    int16_t S16BE() { return static_cast<int16_t>(U16BE()); }
    // The next n bytes, or an empty span (and overrun) when fewer are left.
    std::span<const uint8_t> Bytes(size_t n) {
        if (!Has(n)) {
            overrun_ = true;
            pos_ = data_.size();
            return {};
        }
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

// Little helpers for writers building headers in memory.
inline void PutU8(std::vector<uint8_t>& v, uint32_t x) { v.push_back(static_cast<uint8_t>(x)); }
inline void PutU16LE(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void PutU32LE(std::vector<uint8_t>& v, uint32_t x) {
    PutU16LE(v, x & 0xFFFF);
    PutU16LE(v, x >> 16);
}
inline void PutU16BE(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
inline void PutU32BE(std::vector<uint8_t>& v, uint32_t x) {
    PutU16BE(v, x >> 16);
    PutU16BE(v, x & 0xFFFF);
}

// Pixel size in bytes of the bitmap's rows that a reader fills, checked against an allocation limit
// before a reader commits to a size taken from a file.
inline bool IESizeFits(int width, int height, TIEPixelFormat format) {
    if (width <= 0 || height <= 0) return false;
    const uint64_t row = TIEBitmap::RowLengthFor(width, format);
    return row != 0 && row * static_cast<uint64_t>(height) <= TIEBitmap::MaxAllocation();
}

} // namespace vellumor

namespace vellumor {

// A two-entry palette of pure black and white (in either order): 1-bit pages keep the ie1g format.
// `inverted` tells that entry 0 is white, so the bits must be flipped.
bool IEIsBlackWhitePalette(const TRGB* palette, int count, bool& inverted);

// Stores a palette in the record's COLORMAP / COLORMAPCOUNT (empty when count is 0).
void IESetColorMap(TIOParamsVals& params, const TRGB* palette, int count);

// Reader's allocation guard: a bitmap of `bitmapBytes` is allocated when the data could fill it
// (`dataBytes >= minDataBytes`) or when it is small enough that a truncated file may still show
// what it has. Keeps a few bytes of header from asking for gigabytes.
bool IEAllocationPlausible(uint64_t bitmapBytes, uint64_t dataBytes, uint64_t minDataBytes);

// Pixels per metre <-> dots per inch.
inline int IEDpiFromPpm(int64_t ppm) { return ppm <= 0 ? 0 : static_cast<int>((ppm * 254 + 5000) / 10000); }
inline uint32_t IEPpmFromDpi(int dpi) { return dpi <= 0 ? 0 : static_cast<uint32_t>((dpi * 10000LL + 127) / 254); }

} // namespace vellumor
