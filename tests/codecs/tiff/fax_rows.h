// Bilevel test rows and strip helpers shared by the fax codec tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/tiff/ccitt.h"

namespace vellumor::test {

enum class FaxMode { MH, G3_1D, G3_2D, G4 };

inline const char* FaxModeName(FaxMode m) {
    switch (m) {
    case FaxMode::MH: return "MH";
    case FaxMode::G3_1D: return "G3_1D";
    case FaxMode::G3_2D: return "G3_2D";
    case FaxMode::G4: return "G4";
    }
    return "?";
}

inline int FaxRowBytes(int width) { return (width + 7) / 8; }

inline bool GetPixel(const uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline void SetPixel(uint8_t* row, int x, bool v) {
    if (v) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    else row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
}

// A bilevel image: height rows of FaxRowBytes(width) bytes, 1 = black (encoder convention).
struct FaxImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bits;
    uint8_t* Row(int y) { return bits.data() + static_cast<size_t>(y) * FaxRowBytes(width); }
    const uint8_t* Row(int y) const { return bits.data() + static_cast<size_t>(y) * FaxRowBytes(width); }
};

inline void PaintRun(uint8_t* row, int a, int b, bool black) {
    for (int x = a; x < b; ++x) SetPixel(row, x, black);
}

// Rows of every kind that exercises the coders: white, black, alternating pixels, random noise,
// random runs, runs longer than 2560, single pixels at both ends, a row shifted against the previous
// one, and pad bits left set after the last pixel (they must be ignored).
inline FaxImage MakeMixedImage(int width, uint32_t seed) {
    std::mt19937 rng(seed);
    FaxImage img;
    img.width = width;
    img.height = 16;
    img.bits.assign(static_cast<size_t>(FaxRowBytes(width)) * img.height, 0);
    for (int y = 0; y < img.height; ++y) {
        uint8_t* r = img.Row(y);
        switch (y) {
        case 0: break; // white
        case 1: PaintRun(r, 0, width, true); break;
        case 2: for (int x = 0; x < width; x += 2) SetPixel(r, x, true); break;
        case 3: for (int x = 1; x < width; x += 2) SetPixel(r, x, true); break;
        case 4: for (int x = 0; x < width; ++x) SetPixel(r, x, rng() & 1); break;
        case 5:
        case 6: { // random runs of 1..300, sometimes very long
            int x = 0;
            bool black = rng() & 1;
            while (x < width) {
                int len = 1 + static_cast<int>(rng() % 300);
                if (rng() % 10 == 0) len += static_cast<int>(rng() % 5000);
                PaintRun(r, x, std::min(width, x + len), black);
                x += len;
                black = !black;
            }
            break;
        }
        case 7: // long runs above 2560
            PaintRun(r, std::min(width, 2600), std::min(width, 2600 + 2561), true);
            break;
        case 8: PaintRun(r, 0, std::min(width, 2561), true); break;
        case 9: PaintRun(r, 1, std::min(width, 2562), true); break; // row 8 shifted by one
        case 10: SetPixel(r, width - 1, true); break;
        case 11: SetPixel(r, 0, true); break;
        case 12: // text-like strokes
            for (int x = 0; x < width; ++x) SetPixel(r, x, (x / 3 + (x * 7) / 11) % 5 == 0);
            break;
        case 13: // row 12 with small shifts: vertical codes of every size
            for (int x = 0; x < width; ++x) SetPixel(r, x, ((x + y % 4) / 3 + (x * 7) / 11) % 5 == 0);
            break;
        case 14: // pad bits set in a white row
            if (width % 8) r[FaxRowBytes(width) - 1] = static_cast<uint8_t>(0xFF >> (width % 8));
            break;
        case 15: for (int x = 0; x < width; ++x) SetPixel(r, x, rng() % 8 == 0); break;
        }
    }
    return img;
}

// Clears the bits after the last pixel of every row (peers give rows back with clear pad bits).
inline FaxImage WithoutPadBits(FaxImage img) {
    if (img.width % 8)
        for (int y = 0; y < img.height; ++y) img.Row(y)[FaxRowBytes(img.width) - 1] &= static_cast<uint8_t>(0xFF00 >> (img.width % 8));
    return img;
}

// A page of text-like blobs (letters of random rectangles on lines), like a rendered document.
inline FaxImage MakeTextPage(int width, int height, uint32_t seed) {
    std::mt19937 rng(seed);
    FaxImage img;
    img.width = width;
    img.height = height;
    img.bits.assign(static_cast<size_t>(FaxRowBytes(width)) * height, 0);
    for (int line = 20; line + 30 < height; line += 40) {
        int x = 40 + static_cast<int>(rng() % 40);
        while (x + 30 < width - 40) {
            const int w = 8 + static_cast<int>(rng() % 18);
            const int h = 18 + static_cast<int>(rng() % 10);
            for (int s = 0; s < 3; ++s) { // a few strokes per letter
                const int sx = x + static_cast<int>(rng() % w), sy = line + static_cast<int>(rng() % (h - 4));
                const int sw = 2 + static_cast<int>(rng() % w), sh = 2 + static_cast<int>(rng() % 6);
                for (int yy = sy; yy < std::min(height, sy + sh); ++yy) PaintRun(img.Row(yy), sx, std::min(width, sx + sw), true);
            }
            x += w + 3 + (rng() % 6 == 0 ? 20 : 0);
        }
    }
    return img;
}

// Encodes every row with our encoder of the mode, ending the strip as the TIFF writer does.
inline std::vector<uint8_t> OurEncodeStrip(FaxMode mode, const FaxImage& img, int fillOrder, bool* aborted = nullptr) {
    TMemoryStream s;
    bool abort = false;
    int carriedBits = 0;
    uint8_t carriedByte = 0;
    std::vector<uint8_t> ref;
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* row = img.Row(y);
        switch (mode) {
        case FaxMode::MH: CCITTHuffmanPutLine(row, img.width, s, fillOrder, abort); break;
        case FaxMode::G3_1D: CCITTHuffmanPutLineG3(row, img.width, s, fillOrder, abort, carriedBits, carriedByte); break;
        case FaxMode::G3_2D: CCITTHuffmanPutLineG32D(row, img.width, s, fillOrder, abort, ref, carriedBits, carriedByte); break;
        case FaxMode::G4: CCITTHuffmanPutLineG4(row, img.width, s, fillOrder, abort, ref, carriedBits, carriedByte); break;
        }
    }
    switch (mode) {
    case FaxMode::MH: break;
    case FaxMode::G3_1D: CCITTHuffmanPutLineG3(nullptr, img.width, s, fillOrder, abort, carriedBits, carriedByte); break;
    case FaxMode::G3_2D: CCITTHuffmanPutLineG32D(nullptr, img.width, s, fillOrder, abort, ref, carriedBits, carriedByte); break;
    case FaxMode::G4: CCITTHuffmanPutLineG4(nullptr, img.width, s, fillOrder, abort, ref, carriedBits, carriedByte); break;
    }
    if (aborted) *aborted = abort;
    return s.TakeData();
}

// Decodes a strip the way the TIFF reader does: rows come back in the decoded convention (1 = white).
// g3TwoD: compression 3 with the 2-D option (or Group 4 strips decoded in G3 mode when set for G4).
inline FaxImage OurDecodeStrip(FaxMode mode, const std::vector<uint8_t>& strip, int width, int height, int fillOrder) {
    FaxImage out;
    out.width = width;
    out.height = height;
    out.bits.assign(static_cast<size_t>(FaxRowBytes(width)) * height, 0);
    std::vector<uint8_t> ref(static_cast<size_t>(FaxRowBytes(width)), 0xFF);
    const int64_t len = static_cast<int64_t>(strip.size());
    int64_t bitPos = 0, src = 0;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = out.Row(y);
        switch (mode) {
        case FaxMode::MH:
            src += CCITTHuffmanGetLine(row, strip.data() + src, len - src, width, fillOrder);
            break;
        case FaxMode::G3_1D: bitPos = _CCITTHuffmanGetLine(row, strip.data(), len, width, bitPos, fillOrder); break;
        case FaxMode::G3_2D:
            bitPos = CCITT3_2D_GetLine(row, strip.data(), len, width, ref.data(), bitPos, fillOrder, true);
            break;
        case FaxMode::G4:
            bitPos = CCITT3_2D_GetLine(row, strip.data(), len, width, ref.data(), bitPos, fillOrder, false);
            break;
        }
    }
    return out;
}

// First pixel where `decoded` (1 = white) is not the inverse of `expected` (1 = black), as "row y x N",
// or empty when all pixels agree. Pad bits are not compared.
inline std::string FirstDifference(const FaxImage& expected, const FaxImage& decoded) {
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
            if (GetPixel(expected.Row(y), x) == GetPixel(decoded.Row(y), x))
                return "row " + std::to_string(y) + " x " + std::to_string(x);
    return {};
}

// Writes bits given as text ("0001 1") most significant first; spaces are ignored.
class BitString {
public:
    void Add(const std::string& bits) {
        for (char c : bits) {
            if (c != '0' && c != '1') continue;
            if (n_ % 8 == 0) bytes_.push_back(0);
            if (c == '1') bytes_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
            ++n_;
        }
    }
    void AddZeros(int n) { Add(std::string(static_cast<size_t>(n), '0')); }
    // Appends the one-dimensional codes of a row (1 = black).
    void AddRow(const uint8_t* row, int width) {
        std::vector<uint8_t> tmp(CCITTMaxRowBytes(width) + 8, 0);
        int64_t pos = 0;
        _CCITTHuffmanPutLine(row, width, tmp.data(), tmp.size(), 1, pos);
        for (int64_t i = 0; i < pos; ++i) Add((tmp[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1 ? "1" : "0");
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    int64_t Count() const { return n_; }

private:
    std::vector<uint8_t> bytes_;
    int64_t n_ = 0;
};

} // namespace vellumor::test
