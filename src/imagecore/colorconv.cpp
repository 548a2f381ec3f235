/*
 * Converts rows of pixels between blue-green-red bytes and gray, ink, 48-bit, YCbCr and CIELab
 * data. The row routines take a width in pixels, walk input and output in step and know nothing of
 * row padding. IEDefaultConvertColorFunction picks the routine for a pair of colour spaces, one of
 * which must be blue-green-red, and is reached through the replaceable pointer
 * IEConvertColorFunction. Costly arithmetic is moved into lookup tables: the ink table and the
 * hook's default converters are function statics built on first use, while other converter objects
 * fill their own tables when constructed.
 */
#include "imagecore/colorconv.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vellumor {

// ---------------------------------------------------------------- gray

void IEBGRToGrayRow(const uint8_t* bgr, uint8_t* gray, int width) {
    for (int x = 0; x < width; ++x, bgr += 3) gray[x] = IEGray(bgr[2], bgr[1], bgr[0]);
}

void IEGrayToBGRRow(const uint8_t* gray, uint8_t* bgr, int width) {
    for (int x = 0; x < width; ++x, bgr += 3) bgr[0] = bgr[1] = bgr[2] = gray[x];
}

// ---------------------------------------------------------------- CMYK

namespace {
// inkTable[m][v] = ceil(v * 255 / m) for v <= m: the smallest stored ink C' with C' * m / 255 == v.
struct InkTable {
    std::array<std::array<uint8_t, 256>, 256> t{};
    InkTable() {
        // Adding m - 1 rounds the division up. For m = 200 and v = 100 the entry is 25699 / 200 =
        // 128, and decoding gives 128 * 200 / 255 = 100 again. Entries with v > m stay 0 and are
        // not looked up, because m is the largest channel.
        for (int m = 1; m < 256; ++m)
            for (int v = 0; v <= m; ++v) t[m][v] = static_cast<uint8_t>((v * 255 + m - 1) / m);
        // With m = 0 any ink decodes to 0, and the formula would divide by zero. Black is
        // therefore stored as 255, 255, 255, 0.
        t[0].fill(255);
    }
};
const InkTable& Inks() {
    // Built on the first call; the language makes that initialisation happen once even if several
    // threads arrive together.
    static const InkTable table;
    return table;
}
// The quotient is cut, not rounded. The ink table rounds up to match, so changing one without the
// other breaks the exact round trip from RGB to CMYK and back.
inline uint8_t Div255(unsigned v) { return static_cast<uint8_t>(v / 255u); }
} // namespace

// Inks are stored inverted, so 255 means full light: each channel is its ink times the fourth
// byte, divided by 255. The braces list blue, green, red, hence the falling indices.
TRGB IECMYKToRGB(const uint8_t cmyk[4]) {
    const unsigned k = cmyk[3];
    return TRGB{Div255(cmyk[2] * k), Div255(cmyk[1] * k), Div255(cmyk[0] * k)};
}

void IERGBToCMYK(TRGB c, uint8_t cmyk[4]) {
    // The brightest channel becomes the fourth byte, and its own ink comes out as 255. No channel
    // exceeds m, so the lookups stay in the filled part of the row.
    const uint8_t m = std::max({c.r, c.g, c.b});
    const auto& row = Inks().t[m];
    cmyk[0] = row[c.r];
    cmyk[1] = row[c.g];
    cmyk[2] = row[c.b];
    cmyk[3] = m;
}

void IECMYKToBGRRow(const uint8_t* cmyk, uint8_t* bgr, int width) {
    for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        const unsigned k = cmyk[3];
        bgr[0] = Div255(cmyk[2] * k);
        bgr[1] = Div255(cmyk[1] * k);
        bgr[2] = Div255(cmyk[0] * k);
    }
}

void IEBGRToCMYKRow(const uint8_t* bgr, uint8_t* cmyk, int width) {
    // Fetching the table before the loop avoids a check of the static for each pixel.
    const auto& inks = Inks();
    for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        const uint8_t b = bgr[0], g = bgr[1], r = bgr[2];
        const uint8_t m = std::max({r, g, b});
        const auto& row = inks.t[m];
        cmyk[0] = row[r];
        cmyk[1] = row[g];
        cmyk[2] = row[b];
        cmyk[3] = m;
    }
}

// ---------------------------------------------------------------- 48-bit RGB

void IERGB48ToBGRRow(const uint16_t* rgb48, uint8_t* bgr, int width) {
    for (int x = 0; x < width; ++x, rgb48 += 3, bgr += 3) {
        // The channel order is reversed as well, since 48-bit pixels start with red. Only the high
        // byte survives: 0x12FF becomes 0x12.
        bgr[0] = static_cast<uint8_t>(rgb48[2] >> 8);
        bgr[1] = static_cast<uint8_t>(rgb48[1] >> 8);
        bgr[2] = static_cast<uint8_t>(rgb48[0] >> 8);
    }
}

void IERGB48SwappedToBGRRow(const uint8_t* rgb48, uint8_t* bgr, int width) {
    // Byte-swapped 16-bit values: the high byte comes first in memory.
    for (int x = 0; x < width; ++x, rgb48 += 6, bgr += 3) {
        // Offsets 4, 2 and 0 are the high bytes of blue, green and red; the low bytes at 5, 3 and
        // 1 are dropped.
        bgr[0] = rgb48[4];
        bgr[1] = rgb48[2];
        bgr[2] = rgb48[0];
    }
}

namespace {

void SwapRedBluePlain(const uint8_t* src, uint8_t* dst, size_t n) {
    for (size_t x = 0; x < n; ++x, src += 3, dst += 3) {
        // All three bytes are read before any is written, so src and dst may be the same row.
        const uint8_t first = src[0], second = src[1], third = src[2];
        dst[0] = third;
        dst[1] = second;
        dst[2] = first;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels (48 bytes) a round through three byte shuffles; a pixel that straddles two 16-byte
// blocks takes its bytes from both.
__attribute__((target("ssse3"))) void SwapRedBlueSSSE3(const uint8_t* src, uint8_t* dst, size_t n) {
    // An index of -1 makes the shuffle write zero, so the partial results can be merged with OR.
    // Each mask is named after the output block and, where it differs, the input block. Pixel 5
    // lies in bytes 15 to 17: output byte 15 comes from byte 1 of b through m0from1, and output
    // byte 17 from byte 15 of a through m1from0.
    const __m128i m0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
    const __m128i m0from1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
    const __m128i m1from0 = _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i m1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
    const __m128i m1from2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
    const __m128i m2from1 = _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i m2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    size_t x = 0;
    // Only full groups of 16 pixels enter the loop, so the loads and stores stay within n * 3
    // bytes.
    for (; x + 16 <= n; x += 16, src += 48, dst += 48) {
        // All 48 bytes are loaded before the first store, which keeps the conversion usable in
        // place.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
        const __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(a, m0), _mm_shuffle_epi8(b, m0from1));
        const __m128i o1 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, m1), _mm_shuffle_epi8(a, m1from0)),
                                        _mm_shuffle_epi8(c, m1from2));
        const __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(c, m2), _mm_shuffle_epi8(b, m2from1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), o0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), o1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), o2);
    }
    // The pointers have already moved past the full groups, leaving 0 to 15 pixels. With n = 20
    // that is one round and 4 pixels here.
    SwapRedBluePlain(src, dst, n - x);
}

// Guards the SSSE3 routine, whose instructions would fault on a processor without them. Until this
// is initialised it reads as false, so a call from another static initialiser takes the plain
// path.
const bool gHasSSSE3 = __builtin_cpu_supports("ssse3");
#endif

} // namespace

// Swapping the outer bytes is its own inverse, so the same routine serves RGB to BGR and BGR to
// RGB.
void IESwapRedBlueRow(const uint8_t* src, uint8_t* dst, int width) {
    // A negative width has to stop here, as the cast to size_t would turn it into a huge count.
    if (width <= 0) return;
    const size_t n = static_cast<size_t>(width);
#if defined(__x86_64__) || defined(__i386__)
    if (gHasSSSE3) {
        SwapRedBlueSSSE3(src, dst, n);
        return;
    }
#endif
    SwapRedBluePlain(src, dst, n);
}

void IEBGRToRGB48Row(const uint8_t* bgr, uint16_t* rgb48, int width) {
    for (int x = 0; x < width; ++x, rgb48 += 3, bgr += 3) {
        // Multiplying by 257 spreads 0 to 255 over 0 to 65535, and the high byte is the original
        // value, so IERGB48ToBGRRow restores it exactly.
        rgb48[0] = static_cast<uint16_t>(bgr[2] * 257);
        rgb48[1] = static_cast<uint16_t>(bgr[1] * 257);
        rgb48[2] = static_cast<uint16_t>(bgr[0] * 257);
    }
}

// ---------------------------------------------------------------- YCbCr

TIEYCbCrConverter::TIEYCbCrConverter(const TIEYCbCrCoefficients& c) {
    const double lr = c.lumaRed, lb = c.lumaBlue;
    // A green weight of zero counts as not given and is derived so that the three weights add up
    // to 1.
    const double lg = c.lumaGreen != 0 ? c.lumaGreen : 1.0 - lr - lb;
    const auto& rbw = c.referenceBlackWhite;
    // Full-range values: (code - black) * codingRange / (white - black); 255 for Y, 127 for chroma.
    auto scale = [](double code, double black, double white, double range) {
        // With black 16 and white 235, luma code 235 gives 219 * 255 / 219 = 255. If black equals
        // white, the code is only shifted, which avoids a division by zero.
        const double span = white - black;
        return span != 0 ? (code - black) * range / span : code - black;
    };
    // These follow from Cr and Cb being scaled differences from luma. A red weight of 0.299 gives
    // kr = 1.402 and a blue weight of 0.114 gives kb = 1.772.
    const double kr = 2 - 2 * lr, kb = 2 - 2 * lb;
    // Green is what remains of luma after the red and blue shares, divided by its weight. The
    // factor is 1 when the weights add up to 1 and corrects the luma term when they don't.
    const double gy = lg != 0 ? (1 - lr - lb) / lg : 1.0;
    const double one = double(1 << kShift);
    auto fix = [one](double v) { return static_cast<int>(std::lround(v * one)); };
    for (int i = 0; i < 256; ++i) {
        const double y = scale(i, rbw[0], rbw[1], 255);
        const double cb = scale(i, rbw[2], rbw[3], 127);
        const double cr = scale(i, rbw[4], rbw[5], 127);
        // The half for rounding sits in the luma tables alone, so a sum of one luma entry and its
        // chroma entries contains it once.
        yTab_[static_cast<size_t>(i)] = fix(y + 0.5);
        gY_[static_cast<size_t>(i)] = fix(gy * y + 0.5);
        crR_[static_cast<size_t>(i)] = fix(kr * cr);
        cbB_[static_cast<size_t>(i)] = fix(kb * cb);
        crG_[static_cast<size_t>(i)] = lg != 0 ? fix(-lr * kr * cr / lg) : 0;
        cbG_[static_cast<size_t>(i)] = lg != 0 ? fix(-lb * kb * cb / lg) : 0;
    }
}

void TIEYCbCrConverter::RowToBGR(const uint8_t* ycbcr, uint8_t* bgr, int width) const {
    for (int x = 0; x < width; ++x, ycbcr += 3, bgr += 3) {
        const TRGB c = ToRGB(ycbcr[0], ycbcr[1], ycbcr[2]);
        bgr[0] = c.b;
        bgr[1] = c.g;
        bgr[2] = c.r;
    }
}

void IEBGRToYCbCrRow(const uint8_t* bgr, uint8_t* ycbcr, int width) {
    // JPEG forward transform in 16.16 fixed point.
    constexpr int kS = 16, kHalf = 1 << (kS - 1), kBias = (128 << kS) + kHalf;
    for (int x = 0; x < width; ++x, bgr += 3, ycbcr += 3) {
        const int b = bgr[0], g = bgr[1], r = bgr[2];
        // The luma weights add up to 65536 and each chroma row adds up to 0, so a gray pixel keeps
        // its value as Y and gets 128 for Cb and Cr.
        const int y = (19595 * r + 38470 * g + 7471 * b + kHalf) >> kS;
        // The bias keeps the sum positive before the shift. Pure blue reaches (32768 * 255 +
        // kBias) >> 16 = 256, one too many for a byte, which is why the clamp below is needed.
        const int cb = (-11059 * r - 21709 * g + 32768 * b + kBias) >> kS;
        const int cr = (32768 * r - 27439 * g - 5329 * b + kBias) >> kS;
        ycbcr[0] = static_cast<uint8_t>(std::clamp(y, 0, 255));
        ycbcr[1] = static_cast<uint8_t>(std::clamp(cb, 0, 255));
        ycbcr[2] = static_cast<uint8_t>(std::clamp(cr, 0, 255));
    }
}

// ---------------------------------------------------------------- CIELab

namespace {
using Mat3 = std::array<std::array<double, 3>, 3>;

// For column vectors the product applies b first and then a, which fixes the argument order in the
// converter's constructor.
Mat3 Mul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
    return r;
}

// Divides the cofactors, in transposed order, by the determinant. The determinant must not be
// zero.
Mat3 Inverse(const Mat3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r{};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// Linear sRGB from CIE XYZ (D65).
constexpr Mat3 kRGBFromXYZ{{{3.2404542, -1.5371385, -0.4985314},
                            {-0.9692660, 1.8760108, 0.0415560},
                            {0.0556434, -0.2040259, 1.0572252}}};
// Bradford chromatic adaptation D50 -> D65.
constexpr Mat3 kD50ToD65{{{0.9555766, -0.0230393, 0.0631636},
                          {-0.0282895, 1.0099416, 0.0210077},
                          {0.0122982, -0.0204830, 1.3299098}}};
constexpr std::array<double, 3> kWhiteD50{0.96422, 1.0, 0.82521};
constexpr std::array<double, 3> kWhiteD65{0.95047, 1.0, 1.08883};

constexpr double kEps = 6.0 / 29.0;
// The cubic and the straight part meet at t = 6/29, where both give (6/29)^3, so there is no jump.
// LabF is the inverse, with its limit at that cube.
double LabFInv(double t) { return t > kEps ? t * t * t : 3 * kEps * kEps * (t - 4.0 / 29.0); }
double LabF(double t) { return t > kEps * kEps * kEps ? std::cbrt(t) : t / (3 * kEps * kEps) + 4.0 / 29.0; }

// Number of steps between 0 and 1 in the table from linear light to sRGB bytes. The table has one
// entry more so that 1.0 has its own index.
constexpr int kGammaSize = 16384;
} // namespace

struct TIECIELabConverter::Tables {
    Mat3 toRGB{};   // white-relative XYZ -> linear sRGB
    Mat3 fromRGB{}; // linear sRGB -> white-relative XYZ
    // fa and fb are indexed by the raw byte of a signed value, so entries 128 to 255 hold the
    // negative half.
    std::array<double, 256> fy{}, fa{}, fb{}, linear{};
    std::array<uint8_t, kGammaSize + 1> encode{};
};

TIECIELabConverter::TIECIELabConverter(TIEWhitePoint white) : t_(std::make_unique<Tables>()) {
    // Any white point other than iewpD50 is treated as D65.
    const auto& w = white == iewpD50 ? kWhiteD50 : kWhiteD65;
    Mat3 diag{};
    for (int i = 0; i < 3; ++i) diag[i][i] = w[static_cast<size_t>(i)];
    // Read the products from right to left: scale by the white point, adapt to D65 if needed, then
    // go to linear RGB. Folding the scaling in here leaves ToRGB one matrix to apply per pixel.
    t_->toRGB = white == iewpD50 ? Mul(kRGBFromXYZ, Mul(kD50ToD65, diag)) : Mul(kRGBFromXYZ, diag);
    // Inverting the combined matrix, rather than typing in a second set of constants, keeps ToLab
    // consistent with ToRGB.
    t_->fromRGB = Inverse(t_->toRGB);
    for (int i = 0; i < 256; ++i) {
        const auto s = static_cast<size_t>(i);
        // The byte is first scaled to a lightness of 0 to 100. Byte 255 gives 116 / 116 = 1, and
        // byte 0 gives 16 / 116 = 4/29, which LabFInv maps to zero.
        t_->fy[s] = (i * 100.0 / 255.0 + 16.0) / 116.0;
        // Index 200 stands for -56, so its fa entry is -0.112.
        const auto signedV = static_cast<int8_t>(static_cast<uint8_t>(i));
        t_->fa[s] = signedV / 500.0;
        t_->fb[s] = signedV / 200.0;
        const double v = i / 255.0;
        t_->linear[s] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    for (int i = 0; i <= kGammaSize; ++i) {
        const double v = double(i) / kGammaSize;
        const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        // The limits are long constants because std::lround returns long and std::clamp needs a
        // single type.
        t_->encode[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(std::lround(e * 255.0), 0L, 255L));
    }
}

// Defined here because std::unique_ptr needs the complete Tables type to delete it.
TIECIELabConverter::~TIECIELabConverter() = default;

TRGB TIECIELabConverter::ToRGB(uint8_t L, int8_t a, int8_t b) const {
    const Tables& t = *t_;
    const double fy = t.fy[L];
    // X, Y and Z come from fy plus the a part, fy itself and fy minus the b part. For L = 255 with
    // a and b zero all three are 1, the white point.
    const double xyz[3] = {LabFInv(fy + t.fa[static_cast<uint8_t>(a)]), LabFInv(fy),
                           LabFInv(fy - t.fb[static_cast<uint8_t>(b)])};
    uint8_t out[3];
    for (int i = 0; i < 3; ++i) {
        const auto& m = t.toRGB[static_cast<size_t>(i)];
        const double lin = m[0] * xyz[0] + m[1] * xyz[1] + m[2] * xyz[2];
        // Colours outside the sRGB range are clipped per channel. The largest index is 16384.5 cut
        // to 16384, the last table entry.
        const double idx = std::clamp(lin, 0.0, 1.0) * kGammaSize + 0.5;
        out[i] = t.encode[static_cast<size_t>(idx)];
    }
    return TRGB::FromRGB(out[0], out[1], out[2]);
}

void TIECIELabConverter::ToLab(TRGB c, uint8_t lab[3]) const {
    const Tables& t = *t_;
    const double rgb[3] = {t.linear[c.r], t.linear[c.g], t.linear[c.b]};
    double f[3];
    for (int i = 0; i < 3; ++i) {
        const auto& m = t.fromRGB[static_cast<size_t>(i)];
        f[i] = LabF(m[0] * rgb[0] + m[1] * rgb[1] + m[2] * rgb[2]);
    }
    const double L = 116 * f[1] - 16, A = 500 * (f[0] - f[1]), B = 200 * (f[1] - f[2]);
    lab[0] = static_cast<uint8_t>(std::clamp(std::lround(L * 255.0 / 100.0), 0L, 255L));
    // Clamping has to come before the narrowing cast, where 130 would otherwise wrap to -126. The
    // byte keeps the sign bit pattern that RowToBGR casts back.
    lab[1] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::lround(A), -128L, 127L)));
    lab[2] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::lround(B), -128L, 127L)));
}

void TIECIELabConverter::RowToBGR(const uint8_t* lab, uint8_t* bgr, int width) const {
    for (int x = 0; x < width; ++x, lab += 3, bgr += 3) {
        const TRGB c = ToRGB(lab[0], static_cast<int8_t>(lab[1]), static_cast<int8_t>(lab[2]));
        bgr[0] = c.b;
        bgr[1] = c.g;
        bgr[2] = c.r;
    }
}

void TIECIELabConverter::RowFromBGR(const uint8_t* bgr, uint8_t* lab, int width) const {
    for (int x = 0; x < width; ++x, lab += 3, bgr += 3) ToLab(TRGB{bgr[0], bgr[1], bgr[2]}, lab);
}

// ---------------------------------------------------------------- the hook

namespace {
const TIEYCbCrConverter& DefaultYCbCr() {
    static const TIEYCbCrConverter conv;
    return conv;
}
const TIECIELabConverter& DefaultLab() {
    static const TIECIELabConverter conv(iewpD50);
    return conv;
}
} // namespace

// Returns false for a pair it can't convert and leaves the output untouched. A width of zero or
// less succeeds before the colour spaces are looked at.
bool IEDefaultConvertColorFunction(const void* input, TIEColorSpace inSpace, void* output, TIEColorSpace outSpace,
                                   int width, TIOParamsVals* /*params*/) {
    if (width <= 0) return true;
    const auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    if (outSpace == iecmsBGR) {
        switch (inSpace) {
        // memmove allows input and output to overlap, including a conversion in place.
        case iecmsBGR: std::memmove(out, in, static_cast<size_t>(width) * 3); return true;
        case iecmsRGB: IESwapRedBlueRow(in, out, width); return true;
        case iecmsGray8: IEGrayToBGRRow(in, out, width); return true;
        case iecmsCMYK: IECMYKToBGRRow(in, out, width); return true;
        case iecmsRGB48: IERGB48ToBGRRow(static_cast<const uint16_t*>(input), out, width); return true;
        case iecmsRGB48_SE: IERGB48SwappedToBGRRow(in, out, width); return true;
        case iecmsYCbCr: DefaultYCbCr().RowToBGR(in, out, width); return true;
        case iecmsCIELab: DefaultLab().RowToBGR(in, out, width); return true;
        }
        return false;
    }
    // The target is known not to be blue-green-red here, so the source has to be; there is no
    // route between two other spaces.
    if (inSpace != iecmsBGR) return false;
    switch (outSpace) {
    case iecmsRGB: IESwapRedBlueRow(in, out, width); return true;
    case iecmsGray8: IEBGRToGrayRow(in, out, width); return true;
    case iecmsCMYK: IEBGRToCMYKRow(in, out, width); return true;
    case iecmsRGB48: IEBGRToRGB48Row(in, static_cast<uint16_t*>(output), width); return true;
    case iecmsYCbCr: IEBGRToYCbCrRow(in, out, width); return true;
    case iecmsCIELab: DefaultLab().RowFromBGR(in, out, width); return true;
    // Also reached for iecmsRGB48_SE, which is accepted as input only.
    default: return false;
    }
}

// Assigning another function with the same signature replaces the conversion for code that calls
// through this pointer. Direct calls to the row routines are not affected.
TIEConvertColorFunction IEConvertColorFunction = IEDefaultConvertColorFunction;

} // namespace vellumor
