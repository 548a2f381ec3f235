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
#include "codecs/tiff/tiff_meta.h"
#include "codecs/tiff/tiff_tags.h"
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

std::pair<uint32_t, uint32_t> ToFraction(double x) { return TIFFRationalOf(x); }

// The entries of one directory, each written with the type the tag table gives its tag.
class TTagList {
public:
    // SHORT or LONG values (one or two SHORTs, or one LONG, are held in the entry itself).
    void Add(TIFFTag tag, const std::vector<uint32_t>& v) {
        const TIFFFieldType type = TIFFTagType(tag);
        TOutTag t{tag, type, static_cast<uint32_t>(v.size()), 0, {}};
        if (type == ftShort && v.size() <= 2) {
            t.value = (v.empty() ? 0 : v[0] & 0xFFFF) | (v.size() > 1 ? (v[1] & 0xFFFF) << 16 : 0);
        } else if (type == ftLong && v.size() == 1) {
            t.value = v[0];
        } else {
            for (uint32_t x : v) {
                if (type == ftShort) Put16(t.data, static_cast<uint16_t>(x));
                else Put32(t.data, x);
            }
        }
        tags_.push_back(std::move(t));
    }
    void Add(TIFFTag tag, uint32_t v) { Add(tag, std::vector<uint32_t>{v}); }
    void Rationals(TIFFTag tag, const std::vector<double>& v) {
        TOutTag t{tag, ftRational, static_cast<uint32_t>(v.size()), 0, {}};
        for (double x : v) {
            const auto [n, d] = ToFraction(x);
            Put32(t.data, n);
            Put32(t.data, d);
        }
        tags_.push_back(std::move(t));
    }
    // Texts of up to 4 characters are held in the entry (no closing zero); empty texts make no entry.
    void Ascii(TIFFTag tag, const std::string& s) {
        if (s.empty()) return;
        TOutTag t{tag, ftAscii, 0, 0, {}};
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
    // An entry built elsewhere (little-endian values).
    void Raw(const TTIFFRawEntry& e) {
        TOutTag t{e.tag, e.type, e.count, 0, {}};
        if (e.bytes.size() <= 4) {
            for (size_t i = 0; i < e.bytes.size(); ++i) t.value |= uint32_t{e.bytes[i]} << (8 * i);
        } else {
            t.data = e.bytes;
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
        case compNone:
            if (!s_.WriteExact(row, len)) aborting_ = true;
            break;
        case compCCITT1D: CCITTHuffmanPutLine(row, width_, s_, fill_, aborting_); break;
        case compGroup3:
            if (twoD_) CCITTHuffmanPutLineG32D(row, width_, s_, fill_, aborting_, ref_, bits_, byte_);
            else G3Row(row);
            break;
        case compGroup4: CCITTHuffmanPutLineG4(row, width_, s_, fill_, aborting_, ref_, bits_, byte_); break;
        case compLZW:
            if (!lzw_(row, len, &s_, lzwState_)) aborting_ = true;
            break;
        case compPackBits: PackBitsEncodeRow(row, len, s_, aborting_); break;
        case compDeflate:
        case compAdobeDeflate: Deflate(row, static_cast<size_t>(len), Z_NO_FLUSH); break;
        default: break;
        }
    }

    void Finish() {
        switch (c_) {
        case compGroup3:
            if (twoD_) {
                CCITTHuffmanPutLineG32D(nullptr, width_, s_, fill_, aborting_, ref_, bits_, byte_);
            } else {
                const size_t n = static_cast<size_t>((g3Bit_ + 7) / 8);
                if (fill_ == 2) TIFFReverseBits(g3_.data(), n);
                if (n > 0 && !s_.WriteExact(g3_.data(), static_cast<int64_t>(n))) aborting_ = true;
            }
            break;
        case compGroup4: CCITTHuffmanPutLineG4(nullptr, width_, s_, fill_, aborting_, ref_, bits_, byte_); break;
        case compLZW:
            if (!lzw_(nullptr, 0, &s_, lzwState_)) aborting_ = true;
            break;
        case compDeflate:
        case compAdobeDeflate: Deflate(nullptr, 0, Z_FINISH); break;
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

// What the writer decided for one page: the page as written (the caller's bitmap or a converted copy)
// and how its samples are stored. Filled step by step before anything is written.
struct TPageLayout {
    const TIEBitmap* page = nullptr;
    std::optional<TIEBitmap> copy;
    std::optional<TIEQuantizer> palette; // pages written one sample deep from 24-bit colour
    TIEPixelFormat pf = ienull;
    int B = 1, S = 1; // bits and samples asked for, adjusted to what can be stored
    TIOTIFFPhotometInterpret P = ioTIFF_RGB;
    TIOTIFFCompression C = ioTIFF_UNCOMPRESSED;
    int photo = photoRGB; // tag values as written
    int comp = compNone;
    bool invert = false; // bilevel rows inverted for the fax coders (1 = black)
    bool twoD = false;   // Group 3 two-dimensional
    int predictor = 1;
    TTIFFLZWCompFunc lzw = nullptr;
    bool withAlpha = false; // alpha written as a fourth sample
    int samples = 1, bits = 1;

    // Works on a copy of the page in pixel format f (alpha kept); the page stays when the copy fails.
    void Replace(TIEPixelFormat f) {
        TIEBitmap t;
        if (!t.CopyAndConvertFormat(*page, f, ieThreshold)) return;
        if (page->HasAlphaChannel()) {
            t.AlphaChannel()->Assign(*page->AlphaChannelOrNull());
            t.SetAlphaFullOpaque(page->AlphaFullOpaque());
        }
        copy.emplace(std::move(t));
        page = &*copy;
    }
    bool IsFax() const { return comp >= compCCITT1D && comp <= compGroup4; }
    bool IsJPEG() const { return comp == compOldJPEG || comp == compJPEG; }
};

// Brings the page into a pixel format the asked layout can store; one-sample pages of 2 to 8 or 16 bits
// from colour get their quantizer.
void ConvertPage(TPageLayout& l) {
    if (!l.page) return;
    const int B = l.B, S = l.S;
    const TIEPixelFormat f = l.page->PixelFormat();
    if (!(B == 1 && S == 1) && f == ie1g) l.Replace(ie24RGB);
    if (B == 1 && S == 1 && f != ie1g) l.Replace(ie1g);
    // One-sample pages in the page's own depth are written as they are; other one-byte-deep pages
    // go through 24-bit RGB.
    const TIEPixelFormat g = l.page->PixelFormat();
    const bool nativeGray = S == 1 && ((g == ie8g && B == 8) || (g == ie16g && B == 16));
    if (!nativeGray && (g == ie8g || g == ie8p || g == ie16g)) l.Replace(ie24RGB);
    if (S == 1 && ((B >= 2 && B <= 8) || B == 16)) {
        if (l.C != ioTIFF_LZW && l.C != ioTIFF_PACKBITS && l.C != ioTIFF_ZIP) l.C = ioTIFF_UNCOMPRESSED;
        if (nativeGray) {
            l.P = ioTIFF_BLACKISZERO;
        } else if (l.page->PixelFormat() == ie24RGB) {
            l.palette.emplace(*l.page, std::min(1 << std::min(B, 8), 256));
            if (l.palette->IsGray()) {
                l.P = ioTIFF_BLACKISZERO;
            } else {
                l.P = ioTIFF_RGBPALETTE;
                if (B == 16) l.B = 8;
            }
        }
    }
}

// Settles samples, bits and the photometric interpretation to write.
void ChoosePhotometric(TPageLayout& l) {
    int& B = l.B;
    int& S = l.S;
    TIOTIFFPhotometInterpret& P = l.P;
    const TIEPixelFormat f = l.page ? l.page->PixelFormat() : ienull;
    if (P == ioTIFF_RGBPALETTE && S > 1) P = ioTIFF_RGB;
    if (f == ie48RGB) {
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
    if (P == ioTIFF_YCBCR && l.C != ioTIFF_JPEG) P = ioTIFF_RGB;
    if (P == ioTIFF_RGB && S > 3) S = 3;
    if (f == ie48RGB) {
        S = 3;
        B = 16;
        P = ioTIFF_RGB;
    } else if (f == ieCMYK) {
        S = 4;
        B = 8;
        P = ioTIFF_CMYK;
    }
    l.pf = f;
    // A 24-bit page written one sample deep needs the palette; without one it is written as RGB.
    if (f == ie24RGB && (P == ioTIFF_WHITEISZERO || P == ioTIFF_BLACKISZERO || P == ioTIFF_RGBPALETTE) && !l.palette) {
        P = ioTIFF_RGB;
        S = 3;
        B = 8;
    }
    switch (P) {
    case ioTIFF_WHITEISZERO:
    case ioTIFF_BLACKISZERO: l.photo = photoBlackIsZero; break;
    case ioTIFF_RGBPALETTE: l.photo = photoPalette; break;
    case ioTIFF_CMYK:
        l.photo = photoSeparated;
        S = 4;
        break;
    case ioTIFF_CIELAB: l.photo = photoCIELab; break;
    default: l.photo = photoRGB; break;
    }
}

// The photometric interpretation of JPEG data in the asked colour space.
int JPEGPhotometric(TIOParamsVals& params) {
    switch (params.TIFF_JPEGCOLORSPACE) {
    case ioJPEG_GRAYLEV: return photoBlackIsZero;
    case ioJPEG_YCbCr: return photoYCbCr;
    case ioJPEG_CMYK: return photoSeparated;
    case ioJPEG_YCbCrK:
        params.TIFF_JPEGCOLORSPACE = ioJPEG_RGB;
        return photoRGB;
    case ioJPEG_RGB: break;
    }
    return photoRGB;
}

// Settles the compression and what goes with it: inversion and coding of fax pages, the LZW coder and
// predictor, the colour space of JPEG data.
void ChooseCompression(TPageLayout& l, TIOParamsVals& params) {
    l.comp = TIFFCompressionWritten(l.C);
    l.invert = l.IsFax();
    l.twoD = l.C == ioTIFF_G3FAX2D;
    if (l.comp == compLZW) {
        l.lzw = params.TIFF_LZWCOMPFUNC ? params.TIFF_LZWCOMPFUNC : DefTIFF_LZWCOMPFUNC;
        if (l.lzw) l.predictor = 2;
        else l.comp = compNone;
    }
    if (l.IsJPEG()) l.photo = JPEGPhotometric(params);
    const TIEPixelFormat pf = l.pf;
    if (pf != ie1g && l.IsFax()) {
        l.comp = compNone;
        l.invert = false;
    }
    // JPEG codes eight-bit samples of full-colour or gray pages only: bilevel and 16-bit pages are
    // stored uncompressed rather than declared with a depth their JPEG data does not have.
    if (l.IsJPEG() && (pf == ie1g || pf == ie48RGB || pf == ie16g || l.palette)) {
        const TIOTIFFPhotometInterpret P = l.P;
        l.comp = compNone;
        l.photo = P == ioTIFF_RGBPALETTE ? photoPalette
                  : (P == ioTIFF_BLACKISZERO || P == ioTIFF_WHITEISZERO) ? photoBlackIsZero
                  : P == ioTIFF_CMYK ? photoSeparated : photoRGB;
        if (pf == ie48RGB) l.photo = photoRGB;
    }
    if (l.IsJPEG()) {
        // The JPEG data's colour space decides the samples.
        l.S = l.photo == photoBlackIsZero ? 1 : l.photo == photoSeparated ? 4 : 3;
        l.B = 8;
    }
    if (pf == ie1g) {
        l.S = 1;
        l.B = 1;
        l.photo = l.IsFax() ? photoWhiteIsZero : photoBlackIsZero;
    } else if (pf == ie8g || pf == ie16g) {
        l.photo = photoBlackIsZero;
    }
}

// Samples and bits as stored, alpha and predictor.
void ChooseStoredSamples(TPageLayout& l) {
    const bool hasAlphaChannel = l.page && l.page->HasAlphaChannel() && !l.page->AlphaFullOpaque();
    l.withAlpha = l.pf == ie24RGB && hasAlphaChannel && l.photo == photoRGB &&
                  (l.comp == compNone || l.comp == compLZW || l.comp == compPackBits);
    if (!(l.B == 8 && (l.S == 1 || l.S == 3) && l.photo != photoBlackIsZero && l.photo != photoPalette && !hasAlphaChannel) ||
        l.comp != compLZW)
        l.predictor = 1;
    l.samples = 1;
    l.bits = l.B;
    switch (l.pf) {
    case ie1g: l.bits = 1; break;
    case ie8g: l.bits = 8; break;
    case ie16g: l.bits = 16; break;
    case ie24RGB:
        if (l.IsJPEG()) {
            l.samples = l.S;
            l.bits = 8;
        } else if (l.photo == photoBlackIsZero || l.photo == photoPalette) {
            l.bits = l.B;
        } else {
            l.samples = l.photo == photoSeparated || l.withAlpha ? 4 : 3;
            l.bits = 8;
        }
        break;
    case ieCMYK:
        l.samples = 4;
        l.bits = 8;
        break;
    case ie48RGB:
        l.samples = 3;
        l.bits = 16;
        break;
    default: break;
    }
}

// The record keeps what was decided.
void RecordLayout(const TPageLayout& l, TIOParamsVals& params) {
    params.BITSPERSAMPLE = l.page ? l.bits : l.B;
    params.SAMPLESPERPIXEL = l.page ? l.samples : l.S;
    TIOTIFFPhotometInterpret P = ioTIFF_RGB;
    TIFFPhotometricParam(static_cast<uint32_t>(l.photo), P);
    params.TIFF_PHOTOMETINTEPRET = P;
    params.TIFF_COMPRESSION = l.comp == compAdobeDeflate && l.C == ioTIFF_DEFLATE
                                  ? ioTIFF_DEFLATE
                                  : TIFFCompressionParam(static_cast<uint32_t>(l.comp), l.twoD ? 1 : 0);
}

// Row y of the page as stored: samples in file order, predictor applied. `idx` holds the page width of
// quantizer indices.
void PrepareRow(const TPageLayout& l, int y, uint8_t* o, size_t rowBytes, uint8_t* idx, const TIECIELabConverter* lab) {
    const TIEBitmap& page = *l.page;
    const int W = page.Width();
    const uint8_t* src = page.GetScanLine(y);
    switch (l.pf) {
    case ie1g:
        if (l.invert) {
            for (size_t i = 0; i < rowBytes; ++i) o[i] = static_cast<uint8_t>(~src[i]);
        } else {
            std::memcpy(o, src, rowBytes);
        }
        break;
    case ie24RGB:
        if (l.photo == photoSeparated) {
            IEBGRToCMYKRow(src, o, W);
            for (size_t i = 0; i < static_cast<size_t>(W) * 4; ++i) o[i] = static_cast<uint8_t>(255 - o[i]);
        } else if (l.photo == photoCIELab) {
            lab->RowFromBGR(src, o, W);
        } else if (l.photo == photoBlackIsZero || l.photo == photoPalette) {
            l.palette->MapRow(src, idx, W);
            if (l.bits == 8) {
                std::memcpy(o, idx, static_cast<size_t>(W));
            } else if (l.bits == 16) {
                for (int x = 0; x < W; ++x) {
                    const uint16_t v = static_cast<uint16_t>(idx[x] * 257);
                    std::memcpy(o + 2 * x, &v, 2);
                }
            } else {
                PackIndices(idx, W, l.bits, o);
            }
        } else if (l.withAlpha) {
            const uint8_t* a = page.AlphaChannelOrNull()->GetScanLine(y);
            for (int x = 0; x < W; ++x) {
                o[4 * x] = src[3 * x + 2];
                o[4 * x + 1] = src[3 * x + 1];
                o[4 * x + 2] = src[3 * x];
                o[4 * x + 3] = a[x];
            }
        } else {
            IESwapRedBlueRow(src, o, W);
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
    if (l.predictor == 2) {
        const size_t st = static_cast<size_t>(l.samples);
        for (size_t i = static_cast<size_t>(W) * st; i-- > st;) o[i] = static_cast<uint8_t>(o[i] - o[i - st]);
    }
}

// Writes one page: pixel data first, then its directory, linked into the chain.
class TPageWriter {
public:
    TPageWriter(TStream& s, TIOParamsVals& params, TProgressRec& progress)
        : s_(s), params_(params), progress_(progress), aborting_(progress.Aborting ? *progress.Aborting : localAbort_),
          h_(s.Position()) {}

    int Write(bool append, const TIEBitmap* bitmap) {
        l_.page = bitmap && !bitmap->IsEmpty() ? bitmap : nullptr;
        l_.B = params_.BITSPERSAMPLE;
        l_.S = params_.SAMPLESPERPIXEL;
        l_.P = params_.TIFF_PHOTOMETINTEPRET;
        l_.C = params_.TIFF_COMPRESSION;
        ConvertPage(l_);
        ChoosePhotometric(l_);
        ChooseCompression(l_, params_);
        ChooseStoredSamples(l_);
        RecordLayout(l_, params_);
        const int pages = append ? FindPlace() : WritePlaceholder();
        if (pages == 0) {
            aborting_ = true;
            return 0;
        }
        // EXIF pages keep their own description and exact resolution.
        const bool exif = params_.EXIF_HASEXIF;
        tags_.Ascii(tagImageDescription, exif && !params_.EXIF_IMAGEDESCRIPTION.empty() ? params_.EXIF_IMAGEDESCRIPTION
                                                                                         : params_.TIFF_IMAGEDESCRIPTION);
        tags_.Rationals(tagXResolution, {exif && params_.EXIF_XRESOLUTION > 0 ? params_.EXIF_XRESOLUTION : static_cast<double>(params_.DPIX)});
        tags_.Rationals(tagYResolution, {exif && params_.EXIF_YRESOLUTION > 0 ? params_.EXIF_YRESOLUTION : static_cast<double>(params_.DPIY)});
        tags_.Add(tagResolutionUnit, TIFFTagDefault(tagResolutionUnit)); // inches
        if (l_.page) {
            AddLayoutTags();
            if (l_.IsJPEG()) WriteJPEG();
            else WriteStrips();
            tags_.Add(tagRowsPerStrip, static_cast<uint32_t>(rowsPerStrip_));
            tags_.Add(tagStripOffsets, offsets_);
            tags_.Add(tagStripByteCounts, counts_);
            if (aborting_) return 0;
            AddSampleTags();
        }
        if (aborting_) return 0;
        if (!AddMetadata()) {
            aborting_ = true;
            return 0;
        }
        AddPageTags();
        return Link(append, pages);
    }

private:
    // New file: 8 bytes for the header, written once the directory's place is known. Returns 1.
    int WritePlaceholder() {
        const uint8_t placeholder[8] = {};
        return s_.WriteExact(placeholder, 8) ? 1 : 0;
    }

    // Append: the link to patch for page TIFF_IMAGEINDEX. Returns the page count with the new page,
    // 0 when the stream is not a little-endian TIFF.
    int FindPlace() {
        const int pages = FindLink(s_, h_, params_.TIFF_IMAGEINDEX, linkPos_, oldLink_);
        if (pages < 0) return 0;
        s_.Seek(0, TSeekOrigin::soEnd);
        return pages;
    }

    void AddLayoutTags() {
        tags_.Add(tagImageWidth, static_cast<uint32_t>(l_.page->Width()));
        tags_.Add(tagImageLength, static_cast<uint32_t>(l_.page->Height()));
        tags_.Add(tagBitsPerSample, std::vector<uint32_t>(static_cast<size_t>(l_.samples), static_cast<uint32_t>(l_.bits)));
        tags_.Add(tagCompression, static_cast<uint32_t>(l_.comp));
        tags_.Add(tagPhotometric, static_cast<uint32_t>(l_.photo));
        tags_.Ascii(tagDocumentName, params_.TIFF_DOCUMENTNAME);
        if (l_.IsFax()) {
            tags_.Add(tagFillOrder, FillOrder());
            tags_.Add(tagPlanarConfig, TIFFTagDefault(tagPlanarConfig)); // chunky
            tags_.Add(tagCleanFaxData, 0);
        }
    }

    uint32_t FillOrder() const { return params_.TIFF_FILLORDER == 2 ? 2 : 1; }

    // The end of the stream, made even (relative to the TIFF's start) by a zero byte.
    int64_t EvenEnd() {
        int64_t pos = s_.Seek(0, TSeekOrigin::soEnd);
        if ((pos - h_) & 1) {
            const uint8_t z = 0;
            if (!s_.WriteExact(&z, 1)) aborting_ = true;
            ++pos;
        }
        return pos;
    }

    // The whole page as one JPEG stream in one strip; old-style pages point at the interchange stream
    // and start their strip at its first scan.
    void WriteJPEG() {
        const TIEBitmap& page = *l_.page;
        rowsPerStrip_ = page.Height();
        TIEJpegEncodeOptions opt;
        opt.quality = std::clamp(params_.TIFF_JPEGQUALITY, 1, 100);
        opt.colorSpace = l_.photo == photoBlackIsZero ? ioJPEG_GRAYLEV
                         : l_.photo == photoSeparated ? ioJPEG_CMYK
                         : l_.photo == photoYCbCr     ? ioJPEG_YCbCr
                                                      : ioJPEG_RGB;
        opt.subsampling = ioJPEG_HIGH;
        opt.writeJFIF = l_.comp == compOldJPEG;
        TMemoryStream js;
        std::string err;
        if (!IEJpegEncode(page, js, opt, &err)) {
            aborting_ = true;
            return;
        }
        const int64_t pos = EvenEnd();
        if (!s_.WriteExact(js.Memory(), js.Size())) aborting_ = true;
        const uint32_t at = static_cast<uint32_t>(pos - h_);
        const std::vector<uint32_t> subsampling{2, 2};
        if (l_.comp == compJPEG) {
            offsets_.push_back(at);
            counts_.push_back(static_cast<uint32_t>(js.Size()));
            if (l_.photo == photoYCbCr) tags_.Add(tagYCbCrSubSampling, subsampling);
            return;
        }
        tags_.Add(tagJPEGInterchangeFormat, at);
        tags_.Add(tagJPEGInterchangeFormatLength, static_cast<uint32_t>(js.Size()));
        const auto& d = js.Data();
        size_t sos = 0;
        for (size_t i = 2; i + 1 < d.size(); ++i)
            if (d[i] == 0xFF && d[i + 1] == 0xDA) {
                sos = i;
                break;
            }
        offsets_.push_back(at + static_cast<uint32_t>(sos));
        counts_.push_back(static_cast<uint32_t>(d.size() - sos));
        tags_.Add(tagJPEGProc, 1); // baseline
        tags_.Add(tagYCbCrSubSampling, subsampling);
    }

    // Strips of about kStripTarget bytes of page rows (Deflate: one strip), each through a fresh coder.
    void WriteStrips() {
        const TIEBitmap& page = *l_.page;
        const int W = page.Width(), H = page.Height();
        if (l_.comp == compDeflate || l_.comp == compAdobeDeflate) {
            rowsPerStrip_ = H;
        } else {
            const int64_t n = std::max<int64_t>(1, int64_t{H} * static_cast<int64_t>(page.RowLen()) / kStripTarget);
            rowsPerStrip_ = std::max<int64_t>(1, H / n);
        }
        const size_t rowBytes = (static_cast<size_t>(W) * static_cast<size_t>(l_.bits) * static_cast<size_t>(l_.samples) + 7) / 8;
        std::vector<uint8_t> row(rowBytes + 16), idx(static_cast<size_t>(W));
        std::optional<TIECIELabConverter> lab;
        if (l_.photo == photoCIELab) lab.emplace();
        for (int y0 = 0; y0 < H && !aborting_; y0 += static_cast<int>(rowsPerStrip_)) {
            const int64_t start = EvenEnd();
            TStripCoder coder(s_, l_.comp, static_cast<int>(FillOrder()), l_.twoD, W, l_.lzw, params_.TIFF_ZIPCOMPRESSION, aborting_);
            const int y1 = static_cast<int>(std::min<int64_t>(H, y0 + rowsPerStrip_));
            for (int y = y0; y < y1 && !aborting_; ++y) {
                if (progress_.fOnProgress) progress_.Report(static_cast<int>(int64_t{y} * 100 / H));
                PrepareRow(l_, y, row.data(), rowBytes, idx.data(), lab ? &*lab : nullptr);
                coder.Row(row.data(), static_cast<int>(rowBytes));
            }
            coder.Finish();
            const int64_t end = s_.Seek(0, TSeekOrigin::soEnd);
            offsets_.push_back(static_cast<uint32_t>(start - h_));
            counts_.push_back(static_cast<uint32_t>(end - start));
        }
    }

    void AddSampleTags() {
        tags_.Add(tagSamplesPerPixel, static_cast<uint32_t>(l_.samples));
        constexpr uint32_t kUnassociatedAlpha = 2;
        if (l_.withAlpha) tags_.Add(tagExtraSamples, std::vector<uint32_t>{kUnassociatedAlpha});
        if (l_.predictor == 2) tags_.Add(tagPredictor, 2);
        if (l_.photo != photoPalette) return;
        // The quantizer's palette, each 8-bit value x 257: all reds, then all greens, then all blues.
        const int n = 1 << std::min(l_.bits, 8);
        std::vector<uint32_t> cm(static_cast<size_t>(3 * n), 0);
        for (int i = 0; i < n; ++i) {
            const TRGB c = l_.palette && i < l_.palette->ColorCount() ? l_.palette->PaletteEntry(i) : kBlack;
            cm[static_cast<size_t>(i)] = c.r * 257u;
            cm[static_cast<size_t>(n + i)] = c.g * 257u;
            cm[static_cast<size_t>(2 * n + i)] = c.b * 257u;
        }
        tags_.Add(tagColorMap, cm);
    }

    // The EXIF fields of the page's directory, its side data, and its EXIF and GPS sub-directories,
    // written now, before the page's directory. False when the stream refused a write.
    bool AddMetadata() {
        const TTIFFMetaEntries m = TIFFMetadataEntries(params_, true);
        for (const TTIFFRawEntry& e : m.main) tags_.Raw(e);
        for (const TTIFFRawEntry& e : m.side) tags_.Raw(e);
        const std::pair<TIFFTag, const std::vector<TTIFFRawEntry>*> subs[] = {{tagExifIFD, &m.exif}, {tagGPSIFD, &m.gps}};
        for (const auto& [tag, entries] : subs) {
            if (entries->empty()) continue;
            TTagList sub;
            for (const TTIFFRawEntry& e : *entries) sub.Raw(e);
            const uint32_t at = sub.WriteDirectory(s_, h_, 0);
            if (at == 0) return false;
            tags_.Add(tag, at);
        }
        return true;
    }

    void AddPageTags() {
        tags_.Ascii(tagPageName, params_.TIFF_PAGENAME);
        if (params_.TIFF_XPOS != 0) tags_.Rationals(tagXPosition, {static_cast<double>(params_.TIFF_XPOS)});
        if (params_.TIFF_YPOS != 0) tags_.Rationals(tagYPosition, {static_cast<double>(params_.TIFF_YPOS)});
        // T4Options belongs to Group 3 pages and T6Options to Group 4 pages only: readers warn about the
        // other one as an unknown field.
        if (l_.comp == compGroup3 && l_.page) tags_.Add(tagT4Options, l_.twoD ? 1u : 0u);
        if (l_.comp == compGroup4 && l_.page) tags_.Add(tagT6Options, 0);
        tags_.Add(tagNewSubfileType, 0);
        if (params_.TIFF_PAGENUMBER >= 0 || params_.TIFF_PAGECOUNT >= 0)
            tags_.Add(tagPageNumber, std::vector<uint32_t>{static_cast<uint32_t>(std::clamp(params_.TIFF_PAGENUMBER, 0, 0xFFFF)),
                                                           static_cast<uint32_t>(std::clamp(params_.TIFF_PAGECOUNT, 0, 0xFFFF))});
    }

    // Writes the directory and links it: into the header of a new file, or at the remembered link of
    // the chain (the directory then continues with the old link's target).
    int Link(bool append, int pages) {
        const uint32_t d = tags_.WriteDirectory(s_, h_, append ? oldLink_ : 0);
        if (d == 0) {
            aborting_ = true;
            return 0;
        }
        uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(d >> (8 * i));
        if (append) {
            if (linkPos_ >= 0) {
                s_.SetPosition(linkPos_);
                if (!s_.WriteExact(b, 4)) aborting_ = true;
            }
            s_.Seek(0, TSeekOrigin::soEnd);
            return aborting_ ? 0 : pages;
        }
        const uint8_t hdr[8] = {'I', 'I', 42, 0, b[0], b[1], b[2], b[3]};
        const int64_t end = s_.Position();
        s_.SetPosition(h_);
        if (!s_.WriteExact(hdr, 8)) aborting_ = true;
        s_.SetPosition(end);
        return aborting_ ? 0 : 1;
    }

    TStream& s_;
    TIOParamsVals& params_;
    TProgressRec& progress_;
    bool localAbort_ = false;
    bool& aborting_;
    const int64_t h_; // where the TIFF starts; offsets count from here
    TPageLayout l_;
    TTagList tags_;
    std::vector<uint32_t> offsets_, counts_;
    int64_t rowsPerStrip_ = 0;
    int64_t linkPos_ = -1;
    uint32_t oldLink_ = 0;
};

} // namespace

int TIFFWriteStream(TStream& stream, bool append, const TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress) {
    TPageWriter writer(stream, params, progress);
    return writer.Write(append, bitmap);
}

} // namespace vellumor
