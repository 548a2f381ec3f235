// TIEBitmap: the page image of the image pack, and TIEMask, an 8-bit transparency mask.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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
    // Maps in the memory of a large pixel buffer at once, for a caller about to write every row: one
    // call instead of a page fault per memory page on first write. Pixel values are left undefined.
    void PrefaultPixels();
    // Releases pixels, palette use and alpha channel.
    void FreeImage();

    int Width() const { return width_; }
    int Height() const { return height_; }
    TIEPixelFormat PixelFormat() const { return format_; }
    int BitCount() const { return IEBitsPerPixel(format_); }
    size_t RowLen() const { return rowLen_; }
    bool IsEmpty() const { return width_ == 0 || height_ == 0; }
    const std::string& LastError() const { return lastError_; }
    void SetLastError(std::string text) { lastError_ = std::move(text); }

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
    // Makes this bitmap a copy of src in the given format, alpha channel included. Rules:
    //  - to ie1g: luminance >= 128 is white (ieThreshold) or an 8x8 ordered dither (ieOrdered);
    //  - to ie8p: ie1g gives a two-entry black/white palette; any other image goes through TIEQuantizer
    //    with 256 colours (exact when it has at most 256 colours, a gray ramp when it is gray);
    //  - 16-bit to 8-bit takes the high byte, 8-bit to 16-bit multiplies by 257;
    //  - colour to gray uses IEGray; ie16g <-> ie48RGB keep all 16 bits;
    //  - ieCMYK uses the conversions of colorconv.h (ie24RGB -> ieCMYK -> ie24RGB is lossless).
    // Returns false when the format is not supported or the allocation is refused; this bitmap is then
    // left as it was and LastError() says why.
    bool CopyAndConvertFormat(const TIEBitmap& src, TIEPixelFormat format,
                              TIEDitherMethod dither = ieThreshold);
    // Converts in place (same rules); on failure the bitmap is unchanged.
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
    static bool ConvertInto(const TIEBitmap& src, TIEBitmap& dst, TIEPixelFormat format, TIEDitherMethod dither,
                            bool copyAlpha);

    // Pixel buffers come from malloc (large fresh ones advised huge pages) and go back with free.
    struct FreePixels {
        void operator()(uint8_t* p) const noexcept;
    };

    int width_ = 0;
    int height_ = 0;
    TIEPixelFormat format_ = ienull;
    size_t rowLen_ = 0;
    std::unique_ptr<uint8_t[], FreePixels> pixels_;
    std::array<TRGB, 256> palette_{};
    int paletteUsed_ = 0;
    std::unique_ptr<TIEBitmap> alpha_;
    bool fullOpaque_ = true;
    std::string lastError_;
};

// One row of any supported format as blue-green-red bytes (width x 3 bytes at bgr). ie1g is black and
// white, ie8p goes through the palette, 16-bit values give their high byte, ieCMYK uses IECMYKToRGB.
void IEBitmapRowToBGR(const TIEBitmap& bmp, int row, uint8_t* bgr);
// One row as 8-bit gray (width bytes), IEGray of the colour for colour formats.
void IEBitmapRowToGray(const TIEBitmap& bmp, int row, uint8_t* gray);

// Exact two-colour reduction: when src has at most two distinct colours, makes dst an ie1g bitmap in
// which the lighter colour (higher IEGray; a single colour: when its gray is >= 128) is the set bit
// (white) and the darker one the clear bit, returns the lighter colour in backColor and the darker in
// foreColor (the same colour twice for a one-colour image) and returns true. Declines (false, dst
// untouched) for more than two colours, an empty or unsupported source, or a refused allocation.
// The alpha channel is copied.
bool _ConvertTo1bitEx(const TIEBitmap& src, TIEBitmap& dst, TRGB& backColor, TRGB& foreColor);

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
