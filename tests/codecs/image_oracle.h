// Shared helpers of the single-image codec tests: generated pictures, pixel comparison, and
// ImageMagick's command-line tools as an independent reader and writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagecore/bitmap.h"
#include "imageio/format_table.h"

namespace vellumor::test {

// A smooth picture (gradients, a few hard edges) that lossy coders keep well.
TIEBitmap SmoothPicture(int width, int height, TIEPixelFormat format);
// Every pixel different from its neighbours (for lossless round trips).
TIEBitmap NoisyPicture(int width, int height, TIEPixelFormat format, uint32_t seed = 1);

// Largest difference of one colour channel between two same-sized bitmaps (as RGB). Bitmaps of different
// sizes differ by more than anything: INT_MAX (and infinity below), so no bound lets them pass.
int MaxChannelDiff(const TIEBitmap& a, const TIEBitmap& b);
// Mean absolute channel difference.
double MeanChannelDiff(const TIEBitmap& a, const TIEBitmap& b);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Runs a shell command line; true when it exited with 0.
bool Run(const std::string& commandLine);
// ImageMagick's `convert`: false when it failed.
bool Magick(const std::string& args);

// The pixels of a file as ImageMagick reads them (turned to the orientation the file declares), as
// an ie24RGB bitmap (alpha dropped).
bool MagickLoadRGB(const std::string& path, TIEBitmap& out);
// Alpha of a file as ImageMagick reads it (255 = opaque), row by row, width*height bytes.
bool MagickLoadAlpha(const std::string& path, int width, int height, std::vector<uint8_t>& alpha);
// Writes a bitmap (as RGB, or grey when `gray`) to `path` through ImageMagick; extra options go
// before the output name (for example "-quality 90" or "-compress RLE"); `coder` forces an output
// coder ("BMP3", "PGM"...) instead of the one the extension names.
bool MagickSave(const TIEBitmap& bmp, const std::string& path, const std::string& options = "", bool gray = false,
                const std::string& coder = "");

// Runs a codec's reader over bytes (ISNATIVEPIXELFORMAT as given) and keeps what it produced.
struct CodecLoad {
    TIEBitmap bmp;
    TIOParamsVals params;
    bool aborted = false;
};
CodecLoad LoadWith(TIECodecRead read, const std::vector<uint8_t>& bytes, bool native = true);
// Runs a codec's writer into memory.
std::vector<uint8_t> SaveWith(TIECodecWrite write, TIEBitmap& bmp, TIOParamsVals& params, bool* aborted = nullptr);

} // namespace vellumor::test
