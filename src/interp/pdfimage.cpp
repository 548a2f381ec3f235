/*
 * Takes the page image that a display device reports and converts it into a page bitmap. One
 * process-wide record connects the steps: image_create resets it, image_size stores the geometry
 * and judges the format, and image_copy reads it back and converts row by row. The record keeps
 * only the address of the pixels, so the copy has to run while the library's buffer still exists.
 * Colour space and depth choose the target: one bit, eight-bit grey, eight-bit palette or 24 bits
 * with blue first.
 */
#include "interp/pdfimage.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vellumor {

namespace {

// Palette of the display device's 4-bit native format: index bit 3 bright, bit 2 red, bit 1 green,
// bit 0 blue (the 16 colours of a PC screen).
std::array<TRGB, 16> NativePalette16() {
    std::array<TRGB, 16> p{};
    for (int i = 0; i < 16; ++i) {
        // Bright colours use 255 and dark ones 128: index 4 is (128, 0, 0) and index 12 is (255,
        // 0, 0).
        const uint8_t on = (i & 8) ? 255 : 128;
        p[static_cast<size_t>(i)] =
            TRGB::FromRGB((i & 4) ? on : 0, (i & 2) ? on : 0, (i & 1) ? on : 0);
    }
    // The loop makes 7 a mid grey and 8 black, because 8 has the bright bit but no colour bit.
    // These two entries are therefore set by hand to light and dark grey.
    p[7] = TRGB::FromRGB(192, 192, 192);
    p[8] = TRGB::FromRGB(128, 128, 128);
    return p;
}

// Palette of the 8-bit native format: 64 colours (two bits per component, red highest) and 32 greys.
std::array<TRGB, 256> NativePalette96() {
    std::array<TRGB, 256> p{};
    for (int i = 0; i < 64; ++i) {
        // Two bits, 0 to 3, spread to 0, 85, 170 and 255. Index 27 is 01 10 11 in binary and
        // becomes (85, 170, 255).
        const auto level = [](int v) { return static_cast<uint8_t>(v * 85); };
        p[static_cast<size_t>(i)] = TRGB::FromRGB(level((i >> 4) & 3), level((i >> 2) & 3), level(i & 3));
    }
    // The greys take entries 64 to 95, from black at i = 0 to 255 at i = 31. Later entries keep
    // their initial value, and image_copy hands over only the first 96.
    for (int i = 0; i < 32; ++i) {
        const auto v = static_cast<uint8_t>(i * 255 / 31);
        p[static_cast<size_t>(64 + i)] = TRGB{v, v, v};
    }
    return p;
}

// The CMYK sums in image_copy can fall to 255 - 255 - 255 = -255; a plain cast would wrap such a
// value into a bright colour.
uint8_t Clamp255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

} // namespace

TPageImage& img() {
    static TPageImage record;
    return record;
}

void image_create(void* handle, void* device) {
    TPageImage& r = img();
    r.handle = handle;
    r.device = device;
    r.raster = 0;
    r.format = 0;
    r.image = nullptr;
    r.header.biSize = 40;
    r.header.biWidth = 0;
    r.header.biHeight = 0;
    // Until image_size accepts a format, image_copy refuses to read the record.
    r.accepted = false;
}

bool image_size(int width, int height, int raster, uint32_t format, const uint8_t* image) {
    // Size, row length and address are stored before the format is judged. After a refusal the
    // record already describes the new page, and only the accepted flag keeps image_copy away from
    // it.
    TPageImage& r = img();
    r.header.biWidth = width;
    r.header.biHeight = height;
    r.raster = raster;
    r.format = format;
    r.image = image;
    r.header.biPlanes = 1;
    const uint32_t colors = format & kDisplayColorsMask;
    const uint32_t depth = format & kDisplayDepthMask;
    // -1 stands for a depth the colour space does not offer, such as grey with 16 bits. A count of
    // 0 means true colour without a palette.
    int bits = -1, count = 0;
    switch (colors) {
    case kDisplayColorsNative:
        if (depth == kDisplayDepth1) bits = 1, count = 2;
        else if (depth == kDisplayDepth4) bits = 4, count = 16;
        else if (depth == kDisplayDepth8) bits = 8, count = 96;
        else if (depth == kDisplayDepth16) bits = (format & kDisplayLittleEndian) ? 16 : 24, count = 0;
        break;
    case kDisplayColorsGray:
        if (depth == kDisplayDepth1) bits = 1, count = 2;
        else if (depth == kDisplayDepth4) bits = 4, count = 16;
        else if (depth == kDisplayDepth8) bits = 8, count = 256;
        break;
    case kDisplayColorsRGB:
        if (depth == kDisplayDepth8) bits = 24, count = 0;
        break;
    case kDisplayColorsCMYK:
        bits = 24, count = 0;
        break;
    default:
        // An unknown colour space keeps the previous bits per pixel and colour counts; nothing is copied.
        r.accepted = false;
        return false;
    }
    // The header keeps its earlier bit and colour counts here, as it does for an unknown colour
    // space.
    if (bits < 0) {
        r.accepted = false;
        return false;
    }
    r.header.biBitCount = static_cast<uint16_t>(bits);
    r.header.biClrUsed = r.header.biClrImportant = static_cast<uint32_t>(count);
    r.header.biCompression = 0;
    r.header.biSizeImage = 0;
    r.header.biXPelsPerMeter = r.header.biYPelsPerMeter = 0;
    r.accepted = true;
    return true;
}

bool image_copy(TIEBitmap& bitmap) {
    const TPageImage& r = img();
    // A refused format would be read with another format's row length: copy nothing then.
    if (!r.accepted || !r.image || r.header.biWidth <= 0 || r.header.biHeight <= 0 || r.raster <= 0) return false;
    const int w = r.header.biWidth, h = r.header.biHeight;
    const uint32_t colors = r.format & kDisplayColorsMask;
    const uint32_t depth = r.format & kDisplayDepthMask;
    const bool little = (r.format & kDisplayLittleEndian) != 0;
    const bool bottomFirst = (r.format & kDisplayBottomFirst) != 0;

    // Bits of one source pixel, to check the reported row length against the width.
    int srcBits = 0;
    // image_size takes CMYK without looking at the depth; the 0 given here to depths other than 8
    // makes the next test refuse them.
    if (colors == kDisplayColorsCMYK) srcBits = depth == kDisplayDepth8 ? 32 : 0;
    else if (colors == kDisplayColorsRGB) srcBits = 24;
    else srcBits = r.header.biBitCount;
    // Rounds the row up to whole bytes: 10 one-bit pixels need (10 + 7) / 8 = 2 bytes. The product
    // is formed in 64 bits, since 32 bits per pixel would overflow an int from a width of
    // 67108864.
    if (srcBits == 0 || (static_cast<uint64_t>(w) * static_cast<uint64_t>(srcBits) + 7) / 8 >
                            static_cast<uint64_t>(r.raster))
        return false;

    // RGB, CMYK and native 16-bit pixels keep this target. Four-bit pixels widen to one palette
    // index per byte.
    TIEPixelFormat target = ie24RGB;
    if (colors == kDisplayColorsGray && depth == kDisplayDepth8) target = ie8g;
    else if ((colors == kDisplayColorsGray || colors == kDisplayColorsNative) && depth == kDisplayDepth1) target = ie1g;
    else if ((colors == kDisplayColorsGray || colors == kDisplayColorsNative) &&
             (depth == kDisplayDepth4 || depth == kDisplayDepth8))
        target = ie8p;
    if (!bitmap.Allocate(w, h, target)) return false;

    if (target == ie8p) {
        if (colors == kDisplayColorsGray) {
            std::array<TRGB, 16> ramp{};
            for (int i = 0; i < 16; ++i) {
                // 15 * 17 = 255, so the 16 steps reach from black to full white.
                const auto v = static_cast<uint8_t>(i * 17);
                ramp[static_cast<size_t>(i)] = TRGB{v, v, v};
            }
            bitmap.SetPalette(ramp.data(), 16);
        } else if (depth == kDisplayDepth4) {
            const auto pal = NativePalette16();
            bitmap.SetPalette(pal.data(), 16);
        } else {
            const auto pal = NativePalette96();
            bitmap.SetPalette(pal.data(), 96);
        }
    } else if (target == ie1g) {
        const TRGB bw[2] = {kBlack, kWhite};
        bitmap.SetPalette(bw, 2);
    }

    for (int y = 0; y < h; ++y) {
        // With h = 3 and the bottom row first, y = 0 reads source row 2 and y = 2 reads source row
        // 0.
        const int srcRow = bottomFirst ? h - 1 - y : y;
        const uint8_t* src = r.image + static_cast<size_t>(srcRow) * static_cast<size_t>(r.raster);
        uint8_t* dst = bitmap.GetScanLine(y);
        if (target == ie8g) {
            std::memcpy(dst, src, static_cast<size_t>(w));
        } else if (target == ie1g) {
            const size_t n = (static_cast<size_t>(w) + 7) / 8;
            // Grey: a set bit is white already; native: a set bit is black.
            for (size_t i = 0; i < n; ++i) dst[i] = colors == kDisplayColorsNative ? static_cast<uint8_t>(~src[i]) : src[i];
        } else if (target == ie8p) {
            if (depth == kDisplayDepth4) {
                for (int x = 0; x < w; ++x) {
                    // The left pixel of each pair sits in the high half: 0x5A gives index 5, then
                    // 10.
                    const uint8_t b = src[x / 2];
                    dst[x] = (x & 1) ? (b & 0x0F) : (b >> 4);
                }
            } else {
                // Indices past the 96-entry palette are held at 95, its last grey, which is white.
                for (int x = 0; x < w; ++x) dst[x] = std::min<uint8_t>(src[x], 95);
            }
        } else if (colors == kDisplayColorsRGB) {
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = src + 3 * x;
                uint8_t* q = dst + 3 * x;
                if (little) q[0] = p[0], q[1] = p[1], q[2] = p[2]; // blue first already
                else q[0] = p[2], q[1] = p[1], q[2] = p[0];
            }
        } else if (colors == kDisplayColorsCMYK) {
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = src + 4 * x;
                // Little-endian pixels hold the four inks in reverse, black first.
                const int c = little ? p[3] : p[0], m = little ? p[2] : p[1], yy = little ? p[1] : p[2],
                          k = little ? p[0] : p[3];
                uint8_t* q = dst + 3 * x;
                // Black is taken from each component along with its own ink: yellow 200 and black
                // 100 give 255 - 300 = -45, clamped to 0.
                q[0] = Clamp255(255 - yy - k);
                q[1] = Clamp255(255 - m - k);
                q[2] = Clamp255(255 - c - k);
            }
        } else { // native 16 bits: 5-5-5 or 5-6-5
            const bool is565 = (r.format & kDisplay565) != 0;
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = src + 2 * x;
                const unsigned v = little ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
                unsigned red, green, blue;
                // Six-bit green loses its lowest bit, so that all three components run from 0 to
                // 31 and share the scaling below: 63 becomes 31, then 255.
                if (is565) red = (v >> 11) & 31, green = ((v >> 5) & 63) >> 1, blue = v & 31;
                else red = (v >> 10) & 31, green = (v >> 5) & 31, blue = v & 31;
                uint8_t* q = dst + 3 * x;
                q[0] = static_cast<uint8_t>(blue * 255 / 31);
                q[1] = static_cast<uint8_t>(green * 255 / 31);
                q[2] = static_cast<uint8_t>(red * 255 / 31);
            }
        }
    }
    return true;
}

} // namespace vellumor
