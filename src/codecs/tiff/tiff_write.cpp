// TIFF writing: one page as a new little-endian file or linked into an existing one.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include <zlib.h>

#include "codecs/jpeg/jpeg.h"
#include "codecs/tiff/bit_reverse.h"
#include "codecs/tiff/ccitt.h"
#include "codecs/tiff/packbits.h"
#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_vars.h"
#include "imagecore/colorconv.h"
#include "imagecore/quantizer.h"

namespace vellumor {

namespace {

constexpr int64_t kStripTarget = 524288;

// One directory entry being built; data that does not fit in 4 bytes is kept until the directory is written.
struct TOutTag {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value = 0;
    std::vector<uint8_t> data; // out-of-line bytes, empty when the value is inline
};

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Numerator and denominator of a value within 5e-9 (continued fractions).
std::pair<uint32_t, uint32_t> ToFraction(double x) {
    if (!(x > 0)) return {0, 1};
    if (x >= 4294967295.0) return {0xFFFFFFFFu, 1};
    uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double r = x;
    for (int i = 0; i < 40; ++i) {
        const double a = std::floor(r);
        const uint64_t ai = static_cast<uint64_t>(a);
        const uint64_t h2 = ai * h1 + h0, k2 = ai * k1 + k0;
        if (h2 > 0xFFFFFFFFu || k2 > 0xFFFFFFFFu) break;
        h0 = h1;
        h1 = h2;
        k0 = k1;
        k1 = k2;
        if (std::fabs(x - static_cast<double>(h1) / static_cast<double>(k1)) < 5e-9) break;
        const double frac = r - a;
        if (frac < 1e-12) break;
        r = 1.0 / frac;
    }
    if (k1 == 0) return {static_cast<uint32_t>(x), 1};
    return {static_cast<uint32_t>(h1), static_cast<uint32_t>(k1)};
}

class TTagList {
public:
    void Short(uint16_t tag, uint16_t v) { tags_.push_back({tag, 3, 1, v, {}}); }
    void Long(uint16_t tag, uint32_t v) { tags_.push_back({tag, 4, 1, v, {}}); }
    void Shorts(uint16_t tag, const std::vector<uint16_t>& v) {
        TOutTag t{tag, 3, static_cast<uint32_t>(v.size()), 0, {}};
        if (v.size() <= 2) {
            t.value = (v.empty() ? 0 : v[0]) | (v.size() > 1 ? uint32_t{v[1]} << 16 : 0);
        } else {
            for (uint16_t x : v) Put16(t.data, x);
        }
        tags_.push_back(std::move(t));
    }
    void Longs(uint16_t tag, const std::vector<uint32_t>& v) {
        if (v.size() == 1) {
            Long(tag, v[0]);
            return;
        }
        TOutTag t{tag, 4, static_cast<uint32_t>(v.size()), 0, {}};
        for (uint32_t x : v) Put32(t.data, x);
        tags_.push_back(std::move(t));
    }
    void Rationals(uint16_t tag, const std::vector<double>& v) {
        TOutTag t{tag, 5, static_cast<uint32_t>(v.size()), 0, {}};
        for (double x : v) {
            const auto [n, d] = ToFraction(x);
            Put32(t.data, n);
            Put32(t.data, d);
        }
        tags_.push_back(std::move(t));
    }
    void Ascii(uint16_t tag, const std::string& s) {
        if (s.empty()) return;
        TOutTag t{tag, 2, 0, 0, {}};
        if (s.size() <= 4) {
            t.count = static_cast<uint32_t>(s.size());
            for (size_t i = 0; i < s.size(); ++i) t.value |= uint32_t{static_cast<uint8_t>(s[i])} << (8 * i);
        } else {
            t.count = static_cast<uint32_t>(s.size() + 1);
            t.data.assign(s.begin(), s.end());
            t.data.push_back(0);
        }
        tags_.push_back(std::move(t));
    }
    // Writes out-of-line data and the directory at the end of the stream (even offsets, relative to
    // `base`). Returns the directory's offset, or 0 when the stream refused a write.
    uint32_t WriteDirectory(TStream& s, int64_t base, uint32_t next) {
        std::stable_sort(tags_.begin(), tags_.end(), [](const TOutTag& a, const TOutTag& b) { return a.tag < b.tag; });
        const uint8_t zero = 0;
        for (TOutTag& t : tags_) {
            if (t.data.empty()) continue;
            int64_t pos = s.Seek(0, TSeekOrigin::soEnd);
            if ((pos - base) & 1) {
                if (!s.WriteExact(&zero, 1)) return 0;
                ++pos;
            }
            t.value = static_cast<uint32_t>(pos - base);
            if (!s.WriteExact(t.data.data(), static_cast<int64_t>(t.data.size()))) return 0;
        }
        int64_t d = s.Seek(0, TSeekOrigin::soEnd);
        if ((d - base) & 1) {
            if (!s.WriteExact(&zero, 1)) return 0;
            ++d;
        }
        std::vector<uint8_t> dir;
        Put16(dir, static_cast<uint16_t>(tags_.size()));
        for (const TOutTag& t : tags_) {
            Put16(dir, t.tag);
            Put16(dir, t.type);
            Put32(dir, t.count);
            Put32(dir, t.value);
        }
        Put32(dir, next);
        if (!s.WriteExact(dir.data(), static_cast<int64_t>(dir.size()))) return 0;
        return static_cast<uint32_t>(d - base);
    }

private:
    std::vector<TOutTag> tags_;
};

// The compressor of one strip.
class TStripCoder {
public:
    TStripCoder(TStream& s, int compression, int fillOrder, bool twoD, int width, TTIFFLZWCompFunc lzw, int zipLevel,
                bool& aborting)
        : s_(s), c_(compression), fill_(fillOrder), twoD_(twoD), width_(width), lzw_(lzw), zipLevel_(zipLevel),
          aborting_(aborting) {}
    ~TStripCoder() {
        if (zInit_) deflateEnd(&z_);
    }
    TStripCoder(const TStripCoder&) = delete;
    TStripCoder& operator=(const TStripCoder&) = delete;

    void Row(const uint8_t* row, int len) {
        switch (c_) {
        case 1:
            if (!s_.WriteExact(row, len)) aborting_ = true;
            break;
        case 2: CCITTHuffmanPutLine(row, width_, s_, fill_, aborting_); break;
        case 3:
            if (twoD_) CCITTHuffmanPutLineG32D(row, width_, s_, fill_, aborting_, ref_, bits_, byte_);
            else G3Row(row);
            break;
        case 4: CCITTHuffmanPutLineG4(row, width_, s_, fill_, aborting_, ref_, bits_, byte_); break;
        case 5:
            if (!lzw_(row, len, &s_, lzwState_)) aborting_ = true;
            break;
        case 32773: PackBitsEncodeRow(row, len, s_, aborting_); break;
        case 8:
        case 32946: Deflate(row, static_cast<size_t>(len), Z_NO_FLUSH); break;
        default: break;
        }
    }

    void Finish() {
        switch (c_) {
        case 3:
            if (twoD_) {
                CCITTHuffmanPutLineG32D(nullptr, width_, s_, fill_, aborting_, ref_, bits_, byte_);
            } else {
                const size_t n = static_cast<size_t>((g3Bit_ + 7) / 8);
                if (fill_ == 2) TIFFReverseBits(g3_.data(), n);
                if (n > 0 && !s_.WriteExact(g3_.data(), static_cast<int64_t>(n))) aborting_ = true;
            }
            break;
        case 4: CCITTHuffmanPutLineG4(nullptr, width_, s_, fill_, aborting_, ref_, bits_, byte_); break;
        case 5:
            if (!lzw_(nullptr, 0, &s_, lzwState_)) aborting_ = true;
            break;
        case 8:
        case 32946: Deflate(nullptr, 0, Z_FINISH); break;
        default: break;
        }
    }

private:
    // Group 3 one-dimensional rows, each introduced by an EOL code as readers expect of Group 3 data;
    // the strip is collected most significant bit first and written at its end.
    void G3Row(const uint8_t* row) {
        const size_t need = static_cast<size_t>(g3Bit_ / 8) + 4 + CCITTMaxRowBytes(width_);
        if (g3_.size() < need) g3_.resize(need + need / 2, 0);
        const int64_t eolBit = g3Bit_ + 11;
        g3_[static_cast<size_t>(eolBit / 8)] |= static_cast<uint8_t>(0x80 >> (eolBit % 8));
        g3Bit_ += 12;
        if (!_CCITTHuffmanPutLine(row, width_, g3_.data(), g3_.size(), 1, g3Bit_)) {
            aborting_ = true;
            return;
        }
        // Bits after the row stay zero for the next EOL.
        const size_t last = static_cast<size_t>(g3Bit_ / 8);
        if (g3Bit_ % 8) g3_[last] &= static_cast<uint8_t>(0xFF00 >> (g3Bit_ % 8));
        else g3_[last] = 0;
        const size_t dirtyEnd = std::min(g3_.size(), last + 8 + CCITTMaxRowBytes(width_));
        std::fill(g3_.begin() + static_cast<std::ptrdiff_t>(last) + 1, g3_.begin() + static_cast<std::ptrdiff_t>(dirtyEnd), 0);
    }

    void Deflate(const uint8_t* data, size_t len, int flush) {
        if (!zInit_) {
            z_ = z_stream{};
            const int level = zipLevel_ == 0 ? 1 : zipLevel_ == 2 ? 9 : Z_DEFAULT_COMPRESSION;
            if (deflateInit(&z_, level) != Z_OK) {
                aborting_ = true;
                return;
            }
            zInit_ = true;
        }
        uint8_t out[16384];
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(len);
        for (;;) {
            z_.next_out = out;
            z_.avail_out = sizeof out;
            const int rc = deflate(&z_, flush);
            const size_t n = sizeof out - z_.avail_out;
            if (n > 0 && !s_.WriteExact(out, static_cast<int64_t>(n))) {
                aborting_ = true;
                return;
            }
            if (rc == Z_STREAM_ERROR) {
                aborting_ = true;
                return;
            }
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
        }
    }

    TStream& s_;
    int c_;
    int fill_;
    bool twoD_;
    int width_;
    TTIFFLZWCompFunc lzw_;
    int zipLevel_;
    bool& aborting_;
    std::vector<uint8_t> ref_;
    std::vector<uint8_t> g3_;
    int64_t g3Bit_ = 0;
    int bits_ = 0;
    uint8_t byte_ = 0;
    std::unique_ptr<TLZWState> lzwState_;
    z_stream z_{};
    bool zInit_ = false;
};

// Walks the chain of a little-endian TIFF at `base`; finds the link to patch for page `index`.
// Returns the page count, or -1 when the stream is not a little-endian TIFF.
int FindLink(TStream& s, int64_t base, int index, int64_t& linkPos, uint32_t& oldLink) {
    const int64_t size = s.Size();
    uint8_t h[4];
    s.SetPosition(base);
    if (!s.ReadExact(h, 4) || h[0] != 'I' || h[1] != 'I') return -1;
    int64_t q = base + 4;
    linkPos = -1;
    oldLink = 0;
    std::vector<uint32_t> visited;
    for (int i = 0;; ++i) {
        uint8_t b[4];
        s.SetPosition(q);
        uint32_t l = 0;
        if (s.ReadExact(b, 4)) l = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        // A link that leaves the stream or comes back ends the chain here.
        if (l != 0 && (base + l + 2 > size || std::find(visited.begin(), visited.end(), l) != visited.end())) l = 0;
        if (index == i || (l == 0 && (i < index || index < 0))) {
            linkPos = q;
            oldLink = l;
        }
        if (l == 0) return i + 1;
        visited.push_back(l);
        s.SetPosition(base + l);
        uint8_t c[2];
        if (!s.ReadExact(c, 2)) return i + 1;
        const int n = c[0] | c[1] << 8;
        q = base + l + 2 + int64_t{12} * n;
        if (q + 4 > size) {
            // The last directory has no room for its link: the page goes after it... but there is no
            // link to patch, so it is linked at the end of what can be read.
            if (linkPos < 0) {
                linkPos = -1;
            }
            return i + 1;
        }
    }
}

void PackIndices(const uint8_t* idx, int width, int bits, uint8_t* out) {
    const size_t bytes = (static_cast<size_t>(width) * bits + 7) / 8;
    std::memset(out, 0, bytes);
    size_t bit = 0;
    for (int x = 0; x < width; ++x, bit += static_cast<size_t>(bits)) {
        const unsigned v = idx[x] & ((1u << bits) - 1);
        // Values straddle at most two bytes for bits <= 8.
        const unsigned shifted = v << (16 - bits - bit % 8);
        out[bit / 8] |= static_cast<uint8_t>(shifted >> 8);
        if (bit / 8 + 1 < bytes) out[bit / 8 + 1] |= static_cast<uint8_t>(shifted);
    }
}

} // namespace

int TIFFWriteStream(TStream& stream, bool append, const TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress) {
    const int64_t h = stream.Position();
    bool localAbort = false;
    bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;

    // ---------------------------------------------------------------- adjustment of parameters and page
    int B = params.BITSPERSAMPLE, S = params.SAMPLESPERPIXEL;
    TIOTIFFPhotometInterpret P = params.TIFF_PHOTOMETINTEPRET;
    TIOTIFFCompression C = params.TIFF_COMPRESSION;
    std::optional<TIEBitmap> copy;
    const TIEBitmap* page = bitmap && !bitmap->IsEmpty() ? bitmap : nullptr;
    auto replace = [&](TIEPixelFormat f) {
        TIEBitmap t;
        if (!t.CopyAndConvertFormat(*page, f, ieThreshold)) return false;
        if (page->HasAlphaChannel()) {
            TIEBitmap* a = t.AlphaChannel();
            a->Assign(*page->AlphaChannelOrNull());
            t.SetAlphaFullOpaque(page->AlphaFullOpaque());
        }
        copy.emplace(std::move(t));
        page = &*copy;
        return true;
    };
    std::optional<TIEQuantizer> palette;
    if (page) {
        const TIEPixelFormat f = page->PixelFormat();
        if (!(B == 1 && S == 1) && f == ie1g) replace(ie24RGB);
        if (B == 1 && S == 1 && f != ie1g) replace(ie1g);
        // One-sample pages in the page's own depth are written as they are; other one-byte-deep pages
        // go through 24-bit RGB.
        const bool nativeGray = S == 1 && ((page->PixelFormat() == ie8g && B == 8) || (page->PixelFormat() == ie16g && B == 16));
        if (!nativeGray && (page->PixelFormat() == ie8g || page->PixelFormat() == ie8p || page->PixelFormat() == ie16g))
            replace(ie24RGB);
        if (S == 1 && ((B >= 2 && B <= 8) || B == 16)) {
            if (C != ioTIFF_LZW && C != ioTIFF_PACKBITS && C != ioTIFF_ZIP) C = ioTIFF_UNCOMPRESSED;
            if (nativeGray) {
                P = ioTIFF_BLACKISZERO;
            } else if (page->PixelFormat() == ie24RGB) {
                palette.emplace(*page, std::min(1 << std::min(B, 8), 256));
                if (palette->IsGray()) {
                    P = ioTIFF_BLACKISZERO;
                } else {
                    P = ioTIFF_RGBPALETTE;
                    if (B == 16) B = 8;
                }
            }
        }
    }
    if (P == ioTIFF_RGBPALETTE && S > 1) P = ioTIFF_RGB;
    if (page && page->PixelFormat() == ie48RGB) {
        S = 3;
        B = 16;
        P = ioTIFF_RGB;
    }
    if (B > 8 && S != 1) {
        S = 3;
        B = 8;
        P = ioTIFF_RGB;
    }
    if ((P == ioTIFF_WHITEISZERO || P == ioTIFF_BLACKISZERO) && B == 8 && S == 3) P = ioTIFF_RGB;
    if (P == ioTIFF_RGB && S == 1 && B == 1) P = ioTIFF_BLACKISZERO;
    if (P == ioTIFF_YCBCR && C != ioTIFF_JPEG) P = ioTIFF_RGB;
    if (P == ioTIFF_RGB && S > 3) S = 3;
    if (page && page->PixelFormat() == ie48RGB) {
        S = 3;
        B = 16;
        P = ioTIFF_RGB;
    } else if (page && page->PixelFormat() == ieCMYK) {
        S = 4;
        B = 8;
        P = ioTIFF_CMYK;
    }
    const TIEPixelFormat pf = page ? page->PixelFormat() : ienull;
    // A 24-bit page written one sample deep needs the palette; without one it is written as RGB.
    if (pf == ie24RGB && (P == ioTIFF_WHITEISZERO || P == ioTIFF_BLACKISZERO || P == ioTIFF_RGBPALETTE) && !palette) {
        P = ioTIFF_RGB;
        S = 3;
        B = 8;
    }
    int photo;
    switch (P) {
    case ioTIFF_WHITEISZERO:
    case ioTIFF_BLACKISZERO: photo = 1; break;
    case ioTIFF_RGBPALETTE: photo = 3; break;
    case ioTIFF_CMYK: photo = 5; S = 4; break;
    case ioTIFF_CIELAB: photo = 8; break;
    default: photo = 2; break;
    }
    int comp = 1;
    bool invert = false, twoD = false;
    int predictor = 1;
    TTIFFLZWCompFunc lzw = nullptr;
    switch (C) {
    case ioTIFF_CCITT1D: comp = 2; invert = true; break;
    case ioTIFF_G3FAX1D: comp = 3; invert = true; break;
    case ioTIFF_G3FAX2D: comp = 3; invert = true; twoD = true; break;
    case ioTIFF_G4FAX: comp = 4; invert = true; break;
    case ioTIFF_LZW:
        lzw = params.TIFF_LZWCOMPFUNC ? params.TIFF_LZWCOMPFUNC : DefTIFF_LZWCOMPFUNC;
        if (lzw) {
            comp = 5;
            predictor = 2;
        }
        break;
    case ioTIFF_OLDJPEG:
    case ioTIFF_JPEG:
        comp = C == ioTIFF_OLDJPEG ? 6 : 7;
        switch (params.TIFF_JPEGCOLORSPACE) {
        case ioJPEG_RGB: photo = 2; break;
        case ioJPEG_GRAYLEV: photo = 1; break;
        case ioJPEG_YCbCr: photo = 6; break;
        case ioJPEG_CMYK: photo = 5; break;
        case ioJPEG_YCbCrK:
            photo = 2;
            params.TIFF_JPEGCOLORSPACE = ioJPEG_RGB;
            break;
        }
        break;
    case ioTIFF_PACKBITS: comp = 32773; break;
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE: comp = 32946; break;
    default: comp = 1; break;
    }
    if (pf != ie1g && comp >= 2 && comp <= 4) {
        comp = 1;
        invert = false;
    }
    // JPEG codes eight-bit samples of full-colour or gray pages only: bilevel and 16-bit pages are
    // stored uncompressed rather than declared with a depth their JPEG data does not have.
    if ((comp == 6 || comp == 7) && (pf == ie1g || pf == ie48RGB || pf == ie16g || palette)) {
        comp = 1;
        photo = P == ioTIFF_RGBPALETTE ? 3 : (P == ioTIFF_BLACKISZERO || P == ioTIFF_WHITEISZERO) ? 1 : P == ioTIFF_CMYK ? 5 : 2;
        if (pf == ie48RGB) photo = 2;
    }
    if (comp == 6 || comp == 7) {
        // The JPEG data's colour space decides the samples.
        S = photo == 1 ? 1 : photo == 5 ? 4 : 3;
        B = 8;
    }
    if (pf == ie1g) {
        S = 1;
        B = 1;
        photo = (comp >= 2 && comp <= 4) ? 0 : 1;
    } else if (pf == ie8g || pf == ie16g) {
        photo = 1;
    }
    const bool hasAlphaChannel = page && page->HasAlphaChannel() && !page->AlphaFullOpaque();
    const bool withAlpha = pf == ie24RGB && hasAlphaChannel && photo == 2 && (comp == 1 || comp == 5 || comp == 32773);
    if (!(B == 8 && (S == 1 || S == 3) && photo != 1 && photo != 3 && !hasAlphaChannel) || comp != 5) predictor = 1;
    // Fax codings take 1 = black: bilevel rows are inverted on their way to the coder (below).
    // Samples and bits as written.
    int samples = 1, bits = B;
    switch (pf) {
    case ie1g: samples = 1; bits = 1; break;
    case ie8g: samples = 1; bits = 8; break;
    case ie16g: samples = 1; bits = 16; break;
    case ie24RGB:
        if (comp == 6 || comp == 7) {
            samples = S;
            bits = 8;
        } else if (photo == 1 || photo == 3) {
            samples = 1;
            bits = B;
        } else if (photo == 5 || withAlpha) {
            samples = 4;
            bits = 8;
        } else {
            samples = 3;
            bits = 8;
        }
        break;
    case ieCMYK: samples = 4; bits = 8; break;
    case ie48RGB: samples = 3; bits = 16; break;
    default: break;
    }
    // The record keeps what was decided.
    if (page) {
        params.BITSPERSAMPLE = bits;
        params.SAMPLESPERPIXEL = samples;
    } else {
        params.BITSPERSAMPLE = B;
        params.SAMPLESPERPIXEL = S;
    }
    params.TIFF_PHOTOMETINTEPRET = photo == 0 ? ioTIFF_WHITEISZERO : photo == 1 ? ioTIFF_BLACKISZERO : photo == 3 ? ioTIFF_RGBPALETTE
                                   : photo == 5 ? ioTIFF_CMYK : photo == 6 ? ioTIFF_YCBCR : photo == 8 ? ioTIFF_CIELAB : ioTIFF_RGB;
    params.TIFF_COMPRESSION = comp == 1 ? ioTIFF_UNCOMPRESSED : comp == 2 ? ioTIFF_CCITT1D : comp == 3 ? (twoD ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D)
                              : comp == 4 ? ioTIFF_G4FAX : comp == 5 ? ioTIFF_LZW : comp == 6 ? ioTIFF_OLDJPEG : comp == 7 ? ioTIFF_JPEG
                              : comp == 32773 ? ioTIFF_PACKBITS : C == ioTIFF_DEFLATE ? ioTIFF_DEFLATE : ioTIFF_ZIP;

    // ---------------------------------------------------------------- header or chain
    int pages = 1;
    int64_t linkPos = -1;
    uint32_t oldLink = 0;
    if (!append) {
        const uint8_t placeholder[8] = {};
        if (!stream.WriteExact(placeholder, 8)) {
            aborting = true;
            return 0;
        }
    } else {
        pages = FindLink(stream, h, params.TIFF_IMAGEINDEX, linkPos, oldLink);
        if (pages < 0) {
            aborting = true;
            return 0;
        }
        stream.Seek(0, TSeekOrigin::soEnd);
    }

    TTagList tags;
    tags.Ascii(270, params.TIFF_IMAGEDESCRIPTION);
    tags.Rationals(282, {static_cast<double>(params.DPIX)});
    tags.Rationals(283, {static_cast<double>(params.DPIY)});
    tags.Short(296, 2);

    if (page) {
        const int W = page->Width(), H = page->Height();
        tags.Long(256, static_cast<uint32_t>(W));
        tags.Long(257, static_cast<uint32_t>(H));
        tags.Shorts(258, std::vector<uint16_t>(static_cast<size_t>(samples), static_cast<uint16_t>(bits)));
        tags.Short(259, static_cast<uint16_t>(comp));
        tags.Short(262, static_cast<uint16_t>(photo));
        tags.Ascii(269, params.TIFF_DOCUMENTNAME);
        if (comp >= 2 && comp <= 4) {
            tags.Short(266, static_cast<uint16_t>(params.TIFF_FILLORDER == 2 ? 2 : 1));
            tags.Short(284, 1);
            tags.Short(327, 0);
        }

        // ---------------------------------------------------------------- pixels
        std::vector<uint32_t> offsets, counts;
        int64_t rowsPerStrip = H;
        auto evenEnd = [&]() {
            int64_t pos = stream.Seek(0, TSeekOrigin::soEnd);
            if ((pos - h) & 1) {
                const uint8_t z = 0;
                if (!stream.WriteExact(&z, 1)) aborting = true;
                ++pos;
            }
            return pos;
        };
        if (comp == 6 || comp == 7) {
            TIEJpegEncodeOptions opt;
            opt.quality = std::clamp(params.TIFF_JPEGQUALITY, 1, 100);
            opt.colorSpace = photo == 1 ? ioJPEG_GRAYLEV : photo == 5 ? ioJPEG_CMYK : photo == 6 ? ioJPEG_YCbCr : ioJPEG_RGB;
            opt.subsampling = ioJPEG_HIGH;
            opt.writeJFIF = comp == 6;
            TMemoryStream js;
            std::string err;
            if (!IEJpegEncode(*page, js, opt, &err)) {
                aborting = true;
            } else {
                const int64_t pos = evenEnd();
                if (!stream.WriteExact(js.Memory(), js.Size())) aborting = true;
                const uint32_t at = static_cast<uint32_t>(pos - h);
                if (comp == 7) {
                    offsets.push_back(at);
                    counts.push_back(static_cast<uint32_t>(js.Size()));
                    if (photo == 6) tags.Shorts(530, {2, 2});
                } else {
                    tags.Long(513, at);
                    tags.Long(514, static_cast<uint32_t>(js.Size()));
                    const auto& d = js.Data();
                    size_t sos = 0;
                    for (size_t i = 2; i + 1 < d.size(); ++i)
                        if (d[i] == 0xFF && d[i + 1] == 0xDA) {
                            sos = i;
                            break;
                        }
                    offsets.push_back(at + static_cast<uint32_t>(sos));
                    counts.push_back(static_cast<uint32_t>(d.size() - sos));
                    tags.Short(512, 1);
                    tags.Shorts(530, {2, 2});
                }
            }
        } else {
            const int64_t bmpRow = static_cast<int64_t>(page->RowLen());
            if (comp == 8 || comp == 32946) {
                rowsPerStrip = H;
            } else {
                const int64_t n = std::max<int64_t>(1, int64_t{H} * bmpRow / kStripTarget);
                rowsPerStrip = std::max<int64_t>(1, H / n);
            }
            const size_t rowBytes = (static_cast<size_t>(W) * static_cast<size_t>(bits) * static_cast<size_t>(samples) + 7) / 8;
            std::vector<uint8_t> row(rowBytes + 16), idx(static_cast<size_t>(W));
            const TIEBitmap* alpha = withAlpha ? page->AlphaChannelOrNull() : nullptr;
            std::optional<TIECIELabConverter> lab;
            if (photo == 8) lab.emplace();
            for (int y0 = 0; y0 < H && !aborting; y0 += static_cast<int>(rowsPerStrip)) {
                const int64_t start = evenEnd();
                TStripCoder coder(stream, comp, params.TIFF_FILLORDER == 2 ? 2 : 1, twoD, W, lzw, params.TIFF_ZIPCOMPRESSION,
                                  aborting);
                const int y1 = static_cast<int>(std::min<int64_t>(H, y0 + rowsPerStrip));
                for (int y = y0; y < y1 && !aborting; ++y) {
                    if (progress.fOnProgress) progress.Report(static_cast<int>(int64_t{y} * 100 / H));
                    const uint8_t* src = page->GetScanLine(y);
                    uint8_t* o = row.data();
                    switch (pf) {
                    case ie1g:
                        if (invert) {
                            for (size_t i = 0; i < rowBytes; ++i) o[i] = static_cast<uint8_t>(~src[i]);
                        } else {
                            std::memcpy(o, src, rowBytes);
                        }
                        break;
                    case ie24RGB:
                        if (photo == 5) {
                            IEBGRToCMYKRow(src, o, W);
                            for (size_t i = 0; i < static_cast<size_t>(W) * 4; ++i) o[i] = static_cast<uint8_t>(255 - o[i]);
                        } else if (photo == 8) {
                            lab->RowFromBGR(src, o, W);
                        } else if (photo == 1 || photo == 3) {
                            palette->MapRow(src, idx.data(), W);
                            if (bits == 8) {
                                std::memcpy(o, idx.data(), static_cast<size_t>(W));
                            } else if (bits == 16) {
                                for (int x = 0; x < W; ++x) {
                                    const uint16_t v = static_cast<uint16_t>(idx[static_cast<size_t>(x)] * 257);
                                    std::memcpy(o + 2 * x, &v, 2);
                                }
                            } else {
                                PackIndices(idx.data(), W, bits, o);
                            }
                        } else if (withAlpha) {
                            const uint8_t* a = alpha->GetScanLine(y);
                            for (int x = 0; x < W; ++x) {
                                o[4 * x] = src[3 * x + 2];
                                o[4 * x + 1] = src[3 * x + 1];
                                o[4 * x + 2] = src[3 * x];
                                o[4 * x + 3] = a[x];
                            }
                        } else {
                            for (int x = 0; x < W; ++x) {
                                o[3 * x] = src[3 * x + 2];
                                o[3 * x + 1] = src[3 * x + 1];
                                o[3 * x + 2] = src[3 * x];
                            }
                        }
                        break;
                    case ieCMYK:
                        for (size_t i = 0; i < static_cast<size_t>(W) * 4; ++i) o[i] = static_cast<uint8_t>(255 - src[i]);
                        break;
                    case ie48RGB: std::memcpy(o, src, static_cast<size_t>(W) * 6); break;
                    case ie8g: std::memcpy(o, src, static_cast<size_t>(W)); break;
                    case ie16g: std::memcpy(o, src, static_cast<size_t>(W) * 2); break;
                    default: break;
                    }
                    if (predictor == 2) {
                        const size_t st = static_cast<size_t>(samples);
                        for (size_t i = static_cast<size_t>(W) * st; i-- > st;) o[i] = static_cast<uint8_t>(o[i] - o[i - st]);
                    }
                    coder.Row(o, static_cast<int>(rowBytes));
                }
                coder.Finish();
                const int64_t end = stream.Seek(0, TSeekOrigin::soEnd);
                offsets.push_back(static_cast<uint32_t>(start - h));
                counts.push_back(static_cast<uint32_t>(end - start));
            }
        }
        tags.Long(278, static_cast<uint32_t>(rowsPerStrip));
        tags.Longs(273, offsets);
        tags.Longs(279, counts);
        if (aborting) return 0;
        tags.Short(277, static_cast<uint16_t>(samples));
        if (withAlpha) tags.Shorts(338, {2});
        if (predictor == 2) tags.Short(317, 2);
        if (photo == 3) {
            const int n = 1 << std::min(bits, 8);
            std::vector<uint16_t> cm(static_cast<size_t>(3 * n), 0);
            for (int i = 0; i < n; ++i) {
                const TRGB c = palette && i < palette->ColorCount() ? palette->PaletteEntry(i) : kBlack;
                cm[static_cast<size_t>(i)] = static_cast<uint16_t>(c.r * 257);
                cm[static_cast<size_t>(n + i)] = static_cast<uint16_t>(c.g * 257);
                cm[static_cast<size_t>(2 * n + i)] = static_cast<uint16_t>(c.b * 257);
            }
            tags.Shorts(320, cm);
        }
    }
    if (aborting) return 0;
    tags.Ascii(285, params.TIFF_PAGENAME);
    if (params.TIFF_XPOS != 0) tags.Rationals(286, {static_cast<double>(params.TIFF_XPOS)});
    if (params.TIFF_YPOS != 0) tags.Rationals(287, {static_cast<double>(params.TIFF_YPOS)});
    // T4Options belongs to Group 3 pages and T6Options to Group 4 pages only: readers warn about the
    // other one as an unknown field.
    if (comp == 3 && page) tags.Long(292, twoD ? 1 : 0);
    if (comp == 4 && page) tags.Long(293, 0);
    tags.Long(254, 0);
    if (params.TIFF_PAGENUMBER >= 0 || params.TIFF_PAGECOUNT >= 0)
        tags.Shorts(297, {static_cast<uint16_t>(std::clamp(params.TIFF_PAGENUMBER, 0, 0xFFFF)),
                          static_cast<uint16_t>(std::clamp(params.TIFF_PAGECOUNT, 0, 0xFFFF))});

    // ---------------------------------------------------------------- directory and link
    const uint32_t d = tags.WriteDirectory(stream, h, append ? oldLink : 0);
    if (d == 0) {
        aborting = true;
        return 0;
    }
    if (append) {
        if (linkPos >= 0) {
            const uint8_t b[4] = {static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d >> 16),
                                  static_cast<uint8_t>(d >> 24)};
            stream.SetPosition(linkPos);
            if (!stream.WriteExact(b, 4)) aborting = true;
        }
        stream.Seek(0, TSeekOrigin::soEnd);
        return aborting ? 0 : pages;
    }
    const uint8_t hdr[8] = {'I', 'I', 42, 0, static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8),
                            static_cast<uint8_t>(d >> 16), static_cast<uint8_t>(d >> 24)};
    const int64_t end = stream.Position();
    stream.SetPosition(h);
    if (!stream.WriteExact(hdr, 8)) aborting = true;
    stream.SetPosition(end);
    return aborting ? 0 : 1;
}

} // namespace vellumor
