// Helpers of the GIF tests: files built byte by byte, and giflib as the reference decoder.
#pragma once

#include "imagecore/bitmap.h"
#include "imagecore/types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vellumor::test {

// Builds a GIF block by block. Colours are given red-green-blue, as the file stores them.
struct GifBuilder {
    std::vector<uint8_t> d;

    // Header and logical screen; an empty table writes no global table (its size field says `bits`).
    GifBuilder(int width, int height, const std::vector<TRGB>& global, int background = 0, int bits = 1,
               const char* version = "GIF89a");
    void Control(int disposal, int delay, bool transparent, int transparentIndex);
    // A comment extension with the given sub-blocks (each at most 255 bytes).
    void Comment(const std::vector<std::string>& subBlocks);
    // An image descriptor and its pixels, encoded with our encoder at `bits` per pixel.
    void Frame(int x, int y, int w, int h, const std::vector<uint8_t>& index, int bits,
               bool interlaced = false, const std::vector<TRGB>& local = {});
    // An image descriptor followed by raw pixel data (minimum code size byte and sub-blocks as given).
    void FrameRaw(int x, int y, int w, int h, const std::vector<uint8_t>& data, bool interlaced = false);
    void Trailer() { d.push_back(0x3B); }
};

// Packs LZW codes of growing width as a GIF decoder reads them, into sub-blocks after the minimum code size.
struct CodeWriter {
    explicit CodeWriter(int minCodeSize) : s(minCodeSize) {}
    void Put(unsigned code, int width);
    // Minimum code size byte, sub-blocks of 255 bytes, terminator.
    std::vector<uint8_t> Data() const;

    int s;
    std::vector<uint8_t> bytes;
    uint64_t acc = 0;
    int nbits = 0;
};

// One frame as giflib decodes it.
struct GiflibFrame {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<uint8_t> index; // width * height, display order
    std::vector<TRGB> colors;   // the frame's table (local, else global)
    int transparent = -1;
    int disposal = 0;
    int delay = 0;
};
struct GiflibFile {
    int width = 0, height = 0;
    std::vector<GiflibFrame> frames;
};
// Decodes with giflib's DGifSlurp; false (with giflib's error) when giflib refuses the file.
bool GiflibDecode(const std::vector<uint8_t>& bytes, GiflibFile& out, std::string* error = nullptr);

// Colour of pixel (x, y) of a bitmap whatever its format.
TRGB PixelOf(const TIEBitmap& bmp, int x, int y);

} // namespace vellumor::test
