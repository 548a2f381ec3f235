// libtiff as the independent reader and writer of the TIFF tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagecore/bitmap.h"

namespace vellumor::test {

// A page as libtiff decodes it.
struct TLibtiffPage {
    int width = 0, height = 0;
    int bits = 0, samples = 0, photometric = 0, compression = 0, planar = 1;
    std::vector<uint32_t> rgba;  // TIFFReadRGBAImageOriented, top-left, ABGR words (empty when libtiff cannot)
    std::vector<uint8_t> raw;    // decoded scanlines, contiguous (empty for tiled and planar pages)
    size_t scanline = 0;         // bytes per row of raw
    std::string messages;        // warnings and errors libtiff reported
};

// Reads page `page` of a file. False when libtiff cannot open the file or the page.
bool LibtiffRead(const std::string& path, int page, TLibtiffPage& out);
// Number of directories libtiff sees.
int LibtiffPageCount(const std::string& path);

// libtiff's RGBA decode against a bitmap as RGB (alpha ignored): empty when identical, else a description
// of the first difference.
std::string CompareRGBA(const TLibtiffPage& ref, const TIEBitmap& bmp);

} // namespace vellumor::test
