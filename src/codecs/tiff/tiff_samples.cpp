// Sample conversion: from the samples of one fetched TIFF row to one row of the page bitmap.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/tiff/tiff_vars.h"
#include "imagecore/colorconv.h"

namespace vellumor {

namespace {
// A colour sample stored multiplied by its alpha, divided back: trunc(value / max(1/255, alpha/255)),
// in whole numbers so that a value equal to its alpha gives exactly 255.
int Unpremultiply(int value, int alpha) { return std::min(255, alpha == 0 ? value * 255 : value * 255 / alpha); }

// One 24-bit page pixel (stored blue, green, red).
void PutBGR(uint8_t* d, TRGB c) {
    d[0] = c.b;
    d[1] = c.g;
    d[2] = c.r;
}
} // namespace

// The first matching rule wins, so order matters. The result must be a format that the converter's
// routine for this layout can write: each routine tests the format it is given and leaves the row
// untouched when it has no path for it.
TIEPixelFormat TIFFPagePixelFormat(const TTIFFVars& v, bool nativePixelFormat) {
    const int B = v.BitsPerSample, S = v.SamplesPerPixel, P = v.Photometric;
    // Tested before nativePixelFormat because the bilevel routine writes nothing but ie1g. One-bit
    // palette pages are excluded, since their two map entries may be any colours; they end up as
    // ie24RGB.
    if (B == 1 && S == 1 && P != photoPalette) return ie1g;
    if (!nativePixelFormat) return ie24RGB;
    if (B == 8 && S == 1 && P == photoPalette) return ie8p;
    // In TIFF, WhiteIsZero is 0 and BlackIsZero is 1, so this comparison accepts both gray kinds.
    // The inversion for WhiteIsZero happens during conversion and does not affect the format.
    if (B == 8 && S == 1 && P <= photoBlackIsZero) return ie8g;
    if (B == 16 && S == 1 && P <= photoBlackIsZero) return ie16g;
    if (B == 8 && S >= 4 && P == photoSeparated) return ieCMYK;
    // ieCMYK holds one byte per ink, so 16-bit inks lose their low byte on the way. Unlike the
    // 8-bit rule above, extra samples are not accepted, matching the constructor's CMYK16 branch.
    if (B == 16 && S == 4 && P == photoSeparated) return ieCMYK;
    if (B == 16 && S == 3 && P == photoRGB) return ie48RGB;
    return ie24RGB;
}

// Classifies the page once, so that converting a row needs just a switch on kind_. The branches
// are tried from top to bottom and some later ones rely on earlier ones having taken their cases.
// A layout that fits no branch sets no kind here, and Convert returns at once for Kind::None.
TTIFFSampleConverter::TTIFFSampleConverter(const TTIFFVars& v, TIEPixelFormat pf) : v_(v), pf_(pf) {
    const int P = v.Photometric, S = v.SamplesPerPixel, B = v.BitsPerSample;
    const bool maskOk = v.AlphaMask != nullptr && !v.IgnoreAlpha;
    if (P == photoRGB && (S == 3 || S == 4) && B == 8) {
        kind_ = Kind::RGB8;
        alpha_ = S == 4 && maskOk;
        // RGBA whose fourth sample is declared associated alpha: its colours are stored premultiplied.
        premultiplied_ = S == 4 && v.ExtraSampleCount >= 1 && v.ExtraSampleTypes[0] == 1;
    } else if (P == photoRGB && S >= 4 && B == 8 && v.ExtraSampleCount >= 1) {
        // Pages of 3 or 4 samples were taken by the branch above, so this one sees five or more.
        kind_ = Kind::RGBExtra;
        bool any = false;
        // In TIFF, type 1 is associated (premultiplied) alpha and type 2 unassociated alpha. The
        // limit of 10 entries is repeated in ConvertRGB8, and the two must stay equal.
        for (int i = 0; i < std::min(v.ExtraSampleCount, 10); ++i) any |= v.ExtraSampleTypes[i] == 1 || v.ExtraSampleTypes[i] == 2;
        alpha_ = any && maskOk;
    } else if (P == photoRGB && (S == 3 || S == 4) && B == 16) {
        kind_ = Kind::RGB16;
    } else if (P == photoRGB && S == 3 && B == 4) {
        // Three 4-bit samples (the converter's own "12-bit RGB" pages): each sample x 17, then as 24-bit RGB.
        kind_ = Kind::RGB4;
    } else if (P == photoRGB && S == 1 && B == 16) {
        // One 16-bit value carries all three colours, five bits each.
        kind_ = Kind::RGB15;
    } else if (P == photoPalette && S == 1 && B == 1) {
        kind_ = Kind::Pal1;
    } else if (P == photoPalette && S == 2 && B == 8) {
        kind_ = Kind::PalAlpha;
        alpha_ = maskOk;
    } else if (P == photoPalette && S == 1 && B <= 8) {
        // Indices narrower than 8 bits must arrive unpacked, because ConvertPalette reads one
        // whole byte per pixel for this kind.
        kind_ = Kind::Pal8;
    } else if (P <= photoBlackIsZero && S == 1 && (B == 2 || B == 4 || B == 7 || B == 8)) {
        // Whatever the bit depth, ConvertGray takes each byte as a finished gray level, without
        // unpacking or scaling. Samples of 2, 4 or 7 bits therefore have to be expanded to one
        // byte each beforehand.
        kind_ = Kind::Gray8;
        invert_ = P == photoWhiteIsZero;
    } else if (P <= photoBlackIsZero && S == 2 && B == 8) {
        kind_ = Kind::GrayAlpha;
        invert_ = P == photoWhiteIsZero;
        alpha_ = maskOk;
    } else if (P <= photoBlackIsZero && S == 1 && B == 16) {
        kind_ = Kind::Gray16;
        invert_ = P == photoWhiteIsZero;
        // A prefix test: the literal is 15 characters long, so text after it is ignored. Shift 4
        // suits samples that use 12 bits (4095 >> 4 = 255), while shift 8 takes the high byte of
        // full 16-bit samples (65535 >> 8 = 255).
        shift16_ = v.Software.compare(0, 15, "Look@Molli v1.1") == 0 ? 4 : 8;
    } else if (P <= photoBlackIsZero && S == 1 && B == 1) {
        kind_ = Kind::Bilevel;
        const int C = v.Compression;
        // The result must have set bits for white. Uncompressed rows and those with codes from LZW
        // up follow the photometric tag, so WhiteIsZero is flipped. For the CCITT codes the sense
        // is reversed: BlackIsZero is flipped and WhiteIsZero copied as it is.
        invert_ = (P == photoWhiteIsZero && (C == compNone || C >= compLZW)) || (P == photoBlackIsZero && C >= compCCITT1D && C <= compGroup4);
    } else if (P == photoSeparated && S >= 4 && B == 8) {
        kind_ = Kind::CMYK8;
        // ConvertCMYK reads the fifth sample as alpha, so the S >= 5 test is what keeps that read
        // inside the pixel.
        alpha_ = S >= 5 && v.ExtraSamples == 2 && maskOk;
    } else if (P == photoSeparated && S == 4 && B == 16) {
        kind_ = Kind::CMYK16;
    } else if (P == photoCIELab && S == 3 && B == 8) {
        kind_ = Kind::Lab8;
        lab_ = std::make_unique<TIECIELabConverter>(); // TIFF CIELab is relative to D50
    } else if (P == photoYCbCr && S == 3 && B == 8 && v.YCbCrSubsamplingH == 2 && v.YCbCrSubsamplingV == 1) {
        // Restricted to 2x1 subsampling because ConvertLuma expects groups of four bytes that
        // share one Cb and Cr between two neighbouring pixels.
        kind_ = Kind::YCbCr;
        ycbcr_ = std::make_unique<TIEYCbCrConverter>(v.YCbCr);
    }
    // The mask receives alpha only through a converter that carries it.
    if (!v.AlphaMask) alpha_ = false;
}

// Converts one row, limited by the width, the source length and the destination length. When the
// source is short, the pixels it lacks are not written, so dst and maskRow keep their earlier
// content there. A null maskRow means that alpha is not delivered.
void TTIFFSampleConverter::Convert(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen, uint8_t* maskRow,
                                   int width) const {
    if (kind_ == Kind::None || width <= 0 || !dst) return;
    // The minimum of 1 prevents a division by zero for formats under 8 bits per pixel. For 24-bit
    // output, a dstLen of 100 allows 33 pixels. ie1g is exempt from this clipping, as it packs 8
    // pixels per byte; ConvertGray limits it by bytes instead.
    const size_t dstBpp = static_cast<size_t>(std::max(1, IEBitsPerPixel(pf_) / 8));
    // Never write past the destination: pixels that would not fit are dropped.
    if (pf_ != ie1g) width = static_cast<int>(std::min<size_t>(static_cast<size_t>(width), dstLen / dstBpp));
    // From here on a non-null maskRow implies that the page has usable alpha, so most routines
    // test just the pointer.
    if (!alpha_) maskRow = nullptr;
    const TRowArgs r{src, srcLen, dst, dstLen, maskRow, width};
    switch (kind_) {
    case Kind::RGB8:
    case Kind::RGBExtra: ConvertRGB8(r); break;
    case Kind::RGB16:
    case Kind::RGB4:
    case Kind::RGB15: ConvertRGBPacked(r); break;
    case Kind::Pal1:
    case Kind::PalAlpha:
    case Kind::Pal8: ConvertPalette(r); break;
    case Kind::Gray8:
    case Kind::GrayAlpha:
    case Kind::Gray16:
    case Kind::Bilevel: ConvertGray(r); break;
    case Kind::CMYK8:
    case Kind::CMYK16: ConvertCMYK(r); break;
    case Kind::Lab8:
    case Kind::YCbCr: ConvertLuma(r); break;
    case Kind::None: break;
    }
}

// Pixels of the row the source holds, at bytesPerPixel each (at most the row's width).
int TTIFFSampleConverter::TRowArgs::InPixels(size_t bytesPerPixel) const {
    // Integer division drops an incomplete last pixel: 250 bytes at 3 per pixel hold 83 pixels,
    // even if the width is 100.
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(width), srcLen / bytesPerPixel));
}

// Damaged data may hold indices beyond the colour map; they give black instead of reading past its
// end.
TRGB TTIFFSampleConverter::MapColor(unsigned idx) const { return idx < v_.ColorMap.size() ? v_.ColorMap[idx] : kBlack; }

// Eight-bit RGB, with alpha or extra samples.
void TTIFFSampleConverter::ConvertRGB8(const TRowArgs& r) const {
    if (pf_ != ie24RGB) return;
    const int S = v_.SamplesPerPixel;
    const int n = r.InPixels(static_cast<size_t>(S));
    const uint8_t* src = r.src;
    uint8_t* dst = r.dst;
    uint8_t* maskRow = r.maskRow;
    if (kind_ == Kind::RGB8) {
        // Colours are divided back only when the alpha goes to a mask; otherwise they are copied
        // as stored. With alpha 128 a stored 64 becomes 64 * 255 / 128 = 127. With alpha 0 any
        // nonzero colour becomes 255 and zero stays 0.
        if (premultiplied_ && maskRow) {
            for (int x = 0; x < n; ++x, src += S, dst += 3) {
                const int a = src[3];
                dst[0] = static_cast<uint8_t>(Unpremultiply(src[2], a));
                dst[1] = static_cast<uint8_t>(Unpremultiply(src[1], a));
                dst[2] = static_cast<uint8_t>(Unpremultiply(src[0], a));
                maskRow[x] = src[3];
            }
            return;
        }
        if (S == 3) {
            IESwapRedBlueRow(src, dst, n);
            return;
        }
        for (int x = 0; x < n; ++x, src += S, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            if (S == 4 && maskRow) maskRow[x] = src[3];
        }
        return;
    }
    for (int x = 0; x < n; ++x, src += S, dst += 3) {
        int red = src[0], green = src[1], blue = src[2];
        if (alpha_) {
            for (int j = 0; j < S - 3; ++j) {
                // Samples past the declared count, or past the tenth, get type 0 and are skipped.
                // With 6 samples and 2 declared types, j = 2 is such a sample. If several samples
                // are alpha, the last one stays in the mask.
                const int type = j < std::min(v_.ExtraSampleCount, 10) ? v_.ExtraSampleTypes[j] : 0;
                const int a = src[3 + j];
                if (type == 1) {
                    red = Unpremultiply(red, a);
                    green = Unpremultiply(green, a);
                    blue = Unpremultiply(blue, a);
                    if (maskRow) maskRow[x] = static_cast<uint8_t>(a);
                } else if (type == 2) {
                    if (maskRow) maskRow[x] = static_cast<uint8_t>(a);
                }
            }
        }
        dst[0] = static_cast<uint8_t>(blue);
        dst[1] = static_cast<uint8_t>(green);
        dst[2] = static_cast<uint8_t>(red);
    }
}

// Sixteen-bit RGB, three 4-bit samples and 15-bit RGB in one 16-bit value.
void TTIFFSampleConverter::ConvertRGBPacked(const TRowArgs& r) const {
    const int S = v_.SamplesPerPixel;
    const uint8_t* src = r.src;
    uint8_t* dst = r.dst;
    const TIEPixelFormat pf = pf_;
    switch (kind_) {
    case Kind::RGB16: {
        const int n = r.InPixels(static_cast<size_t>(S) * 2);
        // Samples are read in the machine's byte order with no swapping here, so the row must
        // already be in that order.
        const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
        if (pf == ie48RGB) {
            uint16_t* d16 = reinterpret_cast<uint16_t*>(dst);
            // Copies three samples and steps by S, which skips a fourth sample if there is one.
            for (int x = 0; x < n; ++x, s16 += S, d16 += 3) std::memcpy(d16, s16, 6);
        } else if (pf == ie24RGB) {
            for (int x = 0; x < n; ++x, s16 += S, dst += 3) {
                dst[0] = static_cast<uint8_t>(s16[2] >> 8);
                dst[1] = static_cast<uint8_t>(s16[1] >> 8);
                dst[2] = static_cast<uint8_t>(s16[0] >> 8);
            }
        }
        break;
    }
    case Kind::RGB4: {
        const int n = r.InPixels(3);
        if (pf != ie24RGB) return;
        for (int x = 0; x < n; ++x, src += 3, dst += 3) {
            // Each sample sits in the low half of its own byte. Multiplying by 17 spreads 0..15
            // over 0..255 exactly (7 gives 119, 15 gives 255), and the mask keeps the product
            // within a byte.
            dst[0] = static_cast<uint8_t>((src[2] & 15) * 17);
            dst[1] = static_cast<uint8_t>((src[1] & 15) * 17);
            dst[2] = static_cast<uint8_t>((src[0] & 15) * 17);
        }
        break;
    }
    case Kind::RGB15: {
        const int n = r.InPixels(2);
        if (pf != ie24RGB) return;
        const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
        for (int x = 0; x < n; ++x, dst += 3) {
            const unsigned v = s16[x];
            // Red is in bits 10-14, green in 5-9 and blue in 0-4; the top bit is ignored.
            // Multiplying by 8 maps 31 to 248, so 0x7C00 gives red 248 with green and blue 0.
            dst[2] = static_cast<uint8_t>(((v >> 10) & 31) * 8);
            dst[1] = static_cast<uint8_t>(((v >> 5) & 31) * 8);
            dst[0] = static_cast<uint8_t>((v & 31) * 8);
        }
        break;
    }
    default: break;
    }
}

// Palette indices, with alpha for two-sample pages.
void TTIFFSampleConverter::ConvertPalette(const TRowArgs& r) const {
    const uint8_t* src = r.src;
    uint8_t* dst = r.dst;
    uint8_t* maskRow = r.maskRow;
    switch (kind_) {
    case Kind::Pal1: {
        if (pf_ != ie24RGB) return;
        // InPixels counts whole bytes per pixel, so the limit for eight pixels per byte is worked
        // out here.
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(r.width), r.srcLen * 8));
        for (int x = 0; x < n; ++x, dst += 3) {
            // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
            PutBGR(dst, MapColor((src[x >> 3] >> (7 - (x & 7))) & 1));
        }
        break;
    }
    case Kind::PalAlpha: {
        if (pf_ != ie24RGB) return;
        const int n = r.InPixels(2);
        for (int x = 0; x < n; ++x, src += 2, dst += 3) {
            PutBGR(dst, MapColor(src[0]));
            // The second sample is complemented for the mask, so 0 is stored as 255; the RGB and
            // gray paths copy theirs unchanged.
            if (maskRow) maskRow[x] = static_cast<uint8_t>(255 - src[1]);
        }
        break;
    }
    case Kind::Pal8: {
        const int n = r.InPixels(1);
        if (pf_ == ie8p) {
            // Indices go through unchanged and the colour map is not consulted, so the bitmap
            // needs its own palette to show the right colours.
            std::memcpy(dst, src, static_cast<size_t>(n));
        } else if (pf_ == ie24RGB) {
            for (int x = 0; x < n; ++x, dst += 3) {
                PutBGR(dst, MapColor(src[x]));
            }
        }
        break;
    }
    default: break;
    }
}

// Gray of 2 to 16 bits, gray with alpha, and bilevel rows.
void TTIFFSampleConverter::ConvertGray(const TRowArgs& r) const {
    const uint8_t* src = r.src;
    uint8_t* dst = r.dst;
    switch (kind_) {
    case Kind::Gray8:
    case Kind::GrayAlpha: {
        const int step = kind_ == Kind::GrayAlpha ? 2 : 1;
        const int n = r.InPixels(static_cast<size_t>(step));
        // XOR with 255 equals 255 - value for a byte (200 becomes 55), and XOR with 0 changes
        // nothing, so one loop serves both polarities.
        const uint8_t inv = invert_ ? 255 : 0;
        if (pf_ == ie8g && step == 1) {
            for (int x = 0; x < n; ++x) dst[x] = static_cast<uint8_t>(src[x] ^ inv);
        } else if (pf_ == ie24RGB) {
            for (int x = 0; x < n; ++x, src += step, dst += 3) {
                const uint8_t g = static_cast<uint8_t>(src[0] ^ inv);
                dst[0] = dst[1] = dst[2] = g;
                if (step == 2 && r.maskRow) r.maskRow[x] = src[1];
            }
        }
        break;
    }
    case Kind::Gray16: {
        const int n = r.InPixels(2);
        const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
        const uint16_t inv = invert_ ? 0xFFFF : 0;
        if (pf_ == ie16g) {
            uint16_t* d16 = reinterpret_cast<uint16_t*>(dst);
            for (int x = 0; x < n; ++x) d16[x] = static_cast<uint16_t>(s16[x] ^ inv);
        } else if (pf_ == ie24RGB) {
            for (int x = 0; x < n; ++x, dst += 3) {
                const int g = (s16[x] ^ inv) >> shift16_;
                // The clamp matters for shift 4, where values above 4095 exceed a byte: 5000 >> 4
                // is 312 and is stored as 255.
                dst[0] = dst[1] = dst[2] = static_cast<uint8_t>(std::min(g, 255));
            }
        }
        break;
    }
    case Kind::Bilevel: {
        if (pf_ != ie1g) return;
        // Works in whole bytes, rounding up: 10 pixels take 2 bytes. dstLen must be checked here
        // because Convert does not clip ie1g. Unused bits of the last byte are copied or flipped
        // along with the rest.
        const size_t n = std::min({(static_cast<size_t>(r.width) + 7) / 8, r.srcLen, r.dstLen});
        if (invert_) {
            for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
        } else {
            std::memcpy(dst, src, n);
        }
        break;
    }
    default: break;
    }
}

// Inks of 8 or 16 bits (an alpha sample after them on 5-sample pages).
void TTIFFSampleConverter::ConvertCMYK(const TRowArgs& r) const {
    const int S = v_.SamplesPerPixel;
    const uint8_t* src = r.src;
    uint8_t* dst = r.dst;
    uint8_t* maskRow = r.maskRow;
    const TIEPixelFormat pf = pf_;
    const bool wide = kind_ == Kind::CMYK16;
    const size_t inStep = static_cast<size_t>(S) * (wide ? 2 : 1);
    const int n = r.InPixels(inStep);
    // Returns ink i of a pixel as 8 bits. For 16-bit inks it keeps the high byte, so 0xABCD gives
    // 0xAB; memcpy makes the read independent of alignment.
    auto ink = [&](const uint8_t* p, int i) -> uint8_t {
        if (!wide) return p[i];
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        return static_cast<uint8_t>(v >> 8);
    };
    for (int x = 0; x < n; ++x, src += inStep) {
        const uint8_t c = ink(src, 0), m = ink(src, 1), y = ink(src, 2), k = ink(src, 3);
        if (pf == ieCMYK) {
            uint8_t* d = dst + 4 * x;
            d[0] = static_cast<uint8_t>(255 - c);
            d[1] = static_cast<uint8_t>(255 - m);
            d[2] = static_cast<uint8_t>(255 - y);
            d[3] = static_cast<uint8_t>(255 - k);
        } else if (pf == ie24RGB) {
            // The shared conversion takes the inks inverted, as CMYK bitmaps store them.
            const uint8_t q[4] = {static_cast<uint8_t>(255 - c), static_cast<uint8_t>(255 - m),
                                  static_cast<uint8_t>(255 - y), static_cast<uint8_t>(255 - k)};
            PutBGR(dst + 3 * x, IECMYKToRGB(q));
        }
        if (alpha_ && maskRow && !wide) maskRow[x] = src[4];
    }
}

// CIELab and YCbCr through their converters.
void TTIFFSampleConverter::ConvertLuma(const TRowArgs& r) const {
    if (pf_ != ie24RGB) return;
    if (kind_ == Kind::Lab8) {
        lab_->RowToBGR(r.src, r.dst, r.InPixels(3));
        return;
    }
    // Groups of Y1 Y2 Cb Cr give two pixels.
    const uint8_t* src = r.src;
    uint8_t* dst = r.dst;
    // Counts whole groups, so a trailing partial group is dropped: 10 bytes hold 2 groups, which
    // is 4 pixels.
    const int n = std::min(r.width, static_cast<int>(r.srcLen / 4) * 2);
    auto put = [&](int x, uint8_t y, uint8_t cb, uint8_t cr) {
        PutBGR(dst + 3 * x, ycbcr_->ToRGB(y, cb, cr));
    };
    for (int x = 0; x < n; x += 2, src += 4) {
        put(x, src[0], src[2], src[3]);
        // With an odd width the last group supplies just its first pixel; without this test the
        // second would be written past the pixels allowed for the row.
        if (x + 1 < n) put(x + 1, src[1], src[2], src[3]);
    }
}

} // namespace vellumor
