/*
 * Decodes TIFF pages with libtiff and compares them with our own bitmaps, so the tests have an
 * independent result to hold pixels and tags against. A read routes libtiff's warnings and errors
 * into a string while a TCollector lives, then fills one TLibtiffPage with the tags, an RGBA image
 * and, where the layout allows, the raw rows. CompareRGBA later works from that page alone,
 * without touching the file. The message sink is one global pointer, so two collectors must not
 * overlap in time.
 */
#include "codecs/tiff/tiff_oracle.h"

#include <cstdarg>
#include <cstdio>
#include <tiffio.h>

namespace vellumor::test {

namespace {
std::string* gMessages = nullptr;

void Collect(const char* module, const char* fmt, va_list ap) {
    if (!gMessages) return;
    char buf[1024];
    // Longer messages are cut to 1023 characters, since vsnprintf never writes past the buffer.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *gMessages += std::string(module ? module : "") + ": " + buf + "\n";
}

struct TCollector {
    TIFFErrorHandler oldW, oldE;
    explicit TCollector(std::string& sink) {
        gMessages = &sink;
        // Each setter returns the handler it replaces; the destructor puts those back, so other
        // libtiff users in the process keep theirs.
        oldW = TIFFSetWarningHandler(Collect);
        oldE = TIFFSetErrorHandler(Collect);
    }
    ~TCollector() {
        TIFFSetWarningHandler(oldW);
        TIFFSetErrorHandler(oldE);
        gMessages = nullptr;
    }
};
} // namespace

bool LibtiffRead(const std::string& path, int page, TLibtiffPage& out) {
    // The reset comes before the collector takes a reference to out.messages, so messages from a
    // failed open are kept.
    out = TLibtiffPage{};
    TCollector collect(out.messages);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    if (!TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
        TIFFClose(tif);
        return false;
    }
    uint32_t w = 0, h = 0;
    uint16_t bits = 1, samples = 1, photo = 0, comp = 1, planar = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // The Defaulted calls supply the TIFF default when a tag is absent, while a missing
    // photometric tag leaves the 0 set above.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &comp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.bits = bits;
    out.samples = samples;
    out.photometric = photo;
    out.compression = comp;
    out.planar = planar;
    char emsg[1024] = {};
    if (TIFFRGBAImageOK(tif, emsg)) {
        out.rgba.resize(static_cast<size_t>(w) * h);
        // The last argument 0 lets libtiff carry on past decoding errors; if the call still fails,
        // rgba ends up empty.
        if (!TIFFReadRGBAImageOriented(tif, w, h, out.rgba.data(), ORIENTATION_TOPLEFT, 0)) out.rgba.clear();
    }
    // Scanlines through a handle of their own: the RGBA read leaves the strip state behind.
    TIFFClose(tif);
    tif = TIFFOpen(path.c_str(), "r");
    if (!tif || !TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
        if (tif) TIFFClose(tif);
        return false;
    }
    if (!TIFFIsTiled(tif) && planar == 1 && comp != COMPRESSION_JPEG && comp != COMPRESSION_OJPEG) {
        out.scanline = static_cast<size_t>(TIFFScanlineSize(tif));
        out.raw.resize(out.scanline * h);
        for (uint32_t y = 0; y < h; ++y)
            if (TIFFReadScanline(tif, out.raw.data() + out.scanline * y, y, 0) < 0) {
                // One failed row drops them all, so raw is either complete or empty; the function
                // still returns true.
                out.raw.clear();
                break;
            }
    }
    TIFFClose(tif);
    return true;
}

int LibtiffPageCount(const std::string& path) {
    std::string ignored;
    TCollector collect(ignored);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return 0;
    const int n = TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
    return n;
}

std::string CompareRGBA(const TLibtiffPage& ref, const TIEBitmap& bmp) {
    if (ref.rgba.empty()) return "libtiff gave no RGBA image";
    if (bmp.Width() != ref.width || bmp.Height() != ref.height)
        return "size " + std::to_string(bmp.Width()) + "x" + std::to_string(bmp.Height()) + " vs " +
               std::to_string(ref.width) + "x" + std::to_string(ref.height);
    TIEBitmap rgb;
    if (!rgb.CopyAndConvertFormat(bmp, ie24RGB)) return "conversion to RGB failed";
    for (int y = 0; y < ref.height; ++y) {
        const uint8_t* p = rgb.GetScanLine(y);
        for (int x = 0; x < ref.width; ++x) {
            const uint32_t v = ref.rgba[static_cast<size_t>(y) * ref.width + x];
            const int r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v);
            // Our 24-bit rows are stored blue, green, red, hence offset 2 for red.
            if (p[3 * x + 2] != r || p[3 * x + 1] != g || p[3 * x] != b) {
                char buf[200];
                std::snprintf(buf, sizeof buf, "pixel (%d,%d): ours %d,%d,%d libtiff %d,%d,%d", x, y, p[3 * x + 2],
                              p[3 * x + 1], p[3 * x], r, g, b);
                return buf;
            }
        }
    }
    return {};
}

} // namespace vellumor::test
