// TIEBitmap: the page image of the image pack, and TIEMask, an 8-bit transparency mask.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "imagecore/types.h"

namespace vellumor {

class TIEMask;

// Rows are top-down (row 0 at the top); a row is ((width * bits + 31) / 32) * 4 bytes long.
class TIEBitmap {
public:
    TIEBitmap() = default;
    TIEBitmap(int width, int height, TIEPixelFormat format) { Allocate(width, height, format); }
    TIEBitmap(const TIEBitmap& other) { Assign(other); }
    TIEBitmap& operator=(const TIEBitmap& other) {
        if (this != &other) Assign(other);
        return *this;
    }
    TIEBitmap(TIEBitmap&&) noexcept = default;
    TIEBitmap& operator=(TIEBitmap&&) noexcept = default;
    ~TIEBitmap();

    // Largest pixel buffer one bitmap may hold; default 2 GiB. Process-wide.
    static void SetMaxAllocation(uint64_t bytes);
    static uint64_t MaxAllocation();
    // Row length in bytes for a width and format, 0 when it would overflow.
    static uint64_t RowLengthFor(int width, TIEPixelFormat format);

    // (Re)allocates the pixels, uninitialised. Returns false (and leaves an empty bitmap, with
    // LastError() saying why) for unsupported formats, negative sizes, byte counts that overflow
    // or exceed MaxAllocation(), or when memory runs out. Width or height 0 gives an empty bitmap.
    bool Allocate(int width, int height, TIEPixelFormat format);
    // Releases pixels, palette use and alpha channel.
    void FreeImage();

    int Width() const { return width_; }
    int Height() const { return height_; }
    TIEPixelFormat PixelFormat() const { return format_; }
    int BitCount() const { return IEBitsPerPixel(format_); }
    size_t RowLen() const { return rowLen_; }
    bool IsEmpty() const { return width_ == 0 || height_ == 0; }
    const std::string& LastError() const { return lastError_; }

    uint8_t* GetScanLine(int row) { return pixels_.get() + static_cast<size_t>(row) * rowLen_; }
    const uint8_t* GetScanLine(int row) const { return pixels_.get() + static_cast<size_t>(row) * rowLen_; }
    uint8_t* Bits() { return pixels_.get(); }
    const uint8_t* Bits() const { return pixels_.get(); }
    size_t ByteSize() const { return rowLen_ * static_cast<size_t>(height_); }

    // Palette of ie8p (and the two colours of ie1g, black and white by default).
    const std::array<TRGB, 256>& Palette() const { return palette_; }
    TRGB PaletteEntry(int i) const { return palette_[static_cast<size_t>(i & 255)]; }
    void SetPalette(const TRGB* colors, int count);
    void SetPaletteEntry(int i, TRGB c) { palette_[static_cast<size_t>(i & 255)] = c; }
    int PaletteUsed() const { return paletteUsed_; }
    void SetPaletteUsed(int n) { paletteUsed_ = n < 0 ? 0 : n > 256 ? 256 : n; }

    // Colour of a pixel whatever the format (slow; for tests and small jobs).
    TRGB GetPixelRGB(int x, int y) const;
    // Fills every pixel with a colour, converted to the bitmap's format (ie1g: threshold at 128 of the
    // luminance; ie8p: the nearest palette entry).
    void Fill(TRGB color);
    void FillRect(int x1, int y1, int x2, int y2, TRGB color); // inclusive corners, clipped

    // Deep copy: pixels, palette, alpha channel.
    void Assign(const TIEBitmap& src);
    // Makes this bitmap a copy of src in the given format. Returns false when the format is not
    // supported or the allocation is refused.
    bool CopyAndConvertFormat(const TIEBitmap& src, TIEPixelFormat format,
                              TIEDitherMethod dither = ieThreshold);
    // Converts in place.
    bool ConvertTo(TIEPixelFormat format, TIEDitherMethod dither = ieThreshold);

    // The optional alpha channel: an ie8g bitmap of the same size, 255 = opaque.
    bool HasAlphaChannel() const { return alpha_ != nullptr; }
    TIEBitmap* AlphaChannel(); // created fully opaque on first use
    const TIEBitmap* AlphaChannelOrNull() const { return alpha_.get(); }
    void RemoveAlphaChannel() { alpha_.reset(); fullOpaque_ = true; }
    bool AlphaFullOpaque() const { return fullOpaque_; }
    void SetAlphaFullOpaque(bool v) { fullOpaque_ = v; }
    // Copies a mask into the alpha channel (creating it); the full-opaque flag follows the mask.
    void SetAlphaFromMask(const TIEMask& mask);

    friend bool SamePixels(const TIEBitmap& a, const TIEBitmap& b);

private:
    int width_ = 0;
    int height_ = 0;
    TIEPixelFormat format_ = ienull;
    size_t rowLen_ = 0;
    std::unique_ptr<uint8_t[]> pixels_;
    std::array<TRGB, 256> palette_{};
    int paletteUsed_ = 0;
    std::unique_ptr<TIEBitmap> alpha_;
    bool fullOpaque_ = true;
    std::string lastError_;
};

// Same size, format and pixel bytes (the padding at the end of rows ignored; palettes compared for ie8p).
bool SamePixels(const TIEBitmap& a, const TIEBitmap& b);

// An 8-bit transparency mask (255 = opaque).
class TIEMask {
public:
    bool Allocate(int width, int height);
    void Fill(uint8_t value);
    int Width() const { return bmp_.Width(); }
    int Height() const { return bmp_.Height(); }
    uint8_t* GetScanLine(int row) { return bmp_.GetScanLine(row); }
    const uint8_t* GetScanLine(int row) const { return bmp_.GetScanLine(row); }
    void SetPixel(int x, int y, uint8_t value);
    uint8_t GetPixel(int x, int y) const;
    // Decides whether the mask is entirely opaque; the answer is kept in Full().
    bool SyncFull();
    bool Full() const { return full_; }
    const TIEBitmap& AsBitmap() const { return bmp_; }

private:
    TIEBitmap bmp_;
    bool full_ = true;
};

} // namespace vellumor
