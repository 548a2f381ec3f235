// The page image the display device hands over, and its copy into a page bitmap.
#pragma once

#include <cstdint>

#include "imagecore/bitmap.h"

namespace vellumor {

// Bitmap information header of the page image (bits per pixel and colour counts chosen from the format).
struct TPageImageHeader {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};

// The page-image record: one for the process, filled by the display callbacks.
struct TPageImage {
    void* handle = nullptr;       // caller handle of the display open callback
    void* device = nullptr;       // the library's device handle
    int32_t raster = 0;           // bytes per row as the library reports them
    uint32_t format = 0;          // display format code
    const uint8_t* image = nullptr; // first byte of the page image, owned by the library
    TPageImageHeader header;
    bool accepted = false;        // the last size callback's format was accepted
};

// Display format fields.
constexpr uint32_t kDisplayColorsMask = 0xF;
constexpr uint32_t kDisplayColorsNative = 1, kDisplayColorsGray = 2, kDisplayColorsRGB = 4, kDisplayColorsCMYK = 8;
constexpr uint32_t kDisplayDepthMask = 0xFF00;
constexpr uint32_t kDisplayDepth1 = 0x100, kDisplayDepth4 = 0x400, kDisplayDepth8 = 0x800, kDisplayDepth16 = 0x2000;
constexpr uint32_t kDisplayLittleEndian = 0x10000;
constexpr uint32_t kDisplayBottomFirst = 0x20000;
constexpr uint32_t kDisplay565 = 0x40000;

TPageImage& img();

// Records both handles, zeroes row length, format and image address, header size 40, width and height 0.
void image_create(void* handle, void* device);
// Fills the record from the library's size callback; false when the format is refused.
bool image_size(int width, int height, int raster, uint32_t format, const uint8_t* image);
// Copies the page image into bitmap (row 0 at the top). False when nothing could be copied.
bool image_copy(TIEBitmap& bitmap);

} // namespace vellumor
