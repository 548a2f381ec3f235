// Windows Bitmap: BITMAPCOREHEADER (OS/2 1.x), BITMAPINFOHEADER and its V2-V5 and OS/2 2.x
// extensions; 1/4/8-bit palette, 16/32-bit bit fields, 24/32-bit; RLE4 and RLE8; bottom-up and
// top-down rows. Written as 1, 8 (palette, optionally RLE8), 24 or 32 bits (with alpha).
#include "codecs/bmp/bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "codecs/common/codec_util.h"

namespace vellumor {

namespace {

constexpr uint32_t kBI_RGB = 0, kBI_RLE8 = 1, kBI_RLE4 = 2, kBI_BITFIELDS = 3, kBI_ALPHABITFIELDS = 6;

// One channel of a bit-field pixel: mask, shift and the largest value, scaled to 0..255.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t maxv = 0;
    explicit Channel(uint32_t m = 0) : mask(m) {
        if (m) {
            shift = std::countr_zero(m);
            maxv = m >> shift;
        }
    }
    uint8_t Get(uint32_t px) const {
        if (!maxv) return 0;
        const uint32_t v = (px & mask) >> shift;
        return static_cast<uint8_t>((static_cast<uint64_t>(v) * 255 + maxv / 2) / maxv);
    }
};

// What decoding needs from the info header, whichever of its versions the DIB holds.
struct TDibHeader {
    uint32_t size = 0;
    int64_t width = 0, height = 0;
    int bpp = 0;
    uint32_t comp = kBI_RGB, clrUsed = 0;
    int32_t xppm = 0, yppm = 0;
    uint32_t masks[4] = {0, 0, 0, 0};
    bool alphaMaskGiven = false;
    size_t palEntrySize = 4;
    TIOBMPVersion version = ioBMP_BM3;
    size_t tableStart = 0; // the colour table: after the header and the masks that follow a short one
    bool topDown = false;  // set by CheckDibHeader, which also makes the height positive

    bool Rle() const { return comp == kBI_RLE8 || comp == kBI_RLE4; }
    bool BitFields() const { return comp == kBI_BITFIELDS || comp == kBI_ALPHABITFIELDS; }
    int Width() const { return static_cast<int>(width); }
    int Height() const { return static_cast<int>(height); }
};

// Maps the rows as the file stores them (bottom-up unless the height was negative) to bitmap rows.
struct TRowOrder {
    bool topDown;
    int height;
    int operator()(int64_t fileRow) const { return topDown ? static_cast<int>(fileRow) : height - 1 - static_cast<int>(fileRow); }
};

// The OS/2 1.x core header: 16-bit sizes and three-byte palette entries.
void ReadCoreHeader(TByteReader& r, TDibHeader& h) {
    h.width = r.U16LE();
    h.height = static_cast<int16_t>(r.U16LE());
    r.U16LE(); // planes
    h.bpp = r.U16LE();
    h.palEntrySize = 3;
    h.version = ioBMP_BMOS2V1;
}

// BITMAPINFOHEADER, its V2-V5 extensions and the OS/2 2.x header, which may stop early (the fields
// it leaves out read as zero). False for the OS/2 compressions we do not decode.
bool ReadInfoHeader(TByteReader& r, TDibHeader& h) {
    h.width = r.S32LE();
    h.height = r.S32LE();
    r.U16LE(); // planes
    h.bpp = r.U16LE();
    if (h.size >= 20) h.comp = r.U32LE();
    if (h.size >= 24) r.U32LE(); // image size
    if (h.size >= 32) {
        h.xppm = r.S32LE();
        h.yppm = r.S32LE();
    }
    if (h.size >= 36) h.clrUsed = r.U32LE();
    if (h.size == 64 || (h.size > 16 && h.size < 40)) h.version = ioBMP_BMOS2V2;
    if (h.size >= 52) {
        r.Seek(40);
        h.masks[0] = r.U32LE();
        h.masks[1] = r.U32LE();
        h.masks[2] = r.U32LE();
        if (h.size >= 56) {
            h.masks[3] = r.U32LE();
            h.alphaMaskGiven = true;
        }
    }
    return !(h.version == ioBMP_BMOS2V2 && h.comp >= 3); // OS/2 Huffman / RLE24
}

// Reads the info header and, after a header too short to hold them, the bit-field masks.
bool ReadDibHeader(std::span<const uint8_t> dib, TDibHeader& h) {
    TByteReader r(dib);
    h.size = r.U32LE();
    if (h.size < 12 || h.size > dib.size()) return false;
    if (h.size == 12) {
        ReadCoreHeader(r, h);
    } else if (h.size < 16 || !ReadInfoHeader(r, h)) {
        return false;
    }
    h.tableStart = h.size;
    if (h.BitFields() && h.size < 52) {
        const size_t n = h.comp == kBI_ALPHABITFIELDS ? 4 : 3;
        TByteReader m(dib, h.tableStart);
        for (size_t i = 0; i < n; ++i) h.masks[i] = m.U32LE();
        if (m.Overrun()) return false;
        h.alphaMaskGiven = n == 4;
        h.tableStart += 4 * n;
    }
    return true;
}

// Takes the icon's doubled height and the row order out of the height, then checks size, depth and
// compression against each other.
bool CheckDibHeader(TDibHeader& h, bool iconEntry) {
    if (iconEntry) h.height /= 2;
    h.topDown = h.height < 0;
    if (h.topDown) h.height = -h.height;
    if (h.width <= 0 || h.height <= 0 || h.width > std::numeric_limits<int32_t>::max() ||
        h.height > std::numeric_limits<int32_t>::max())
        return false;
    switch (h.bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return false;
    }
    if ((h.comp == kBI_RLE8 && h.bpp != 8) || (h.comp == kBI_RLE4 && h.bpp != 4)) return false;
    if (h.BitFields() && h.bpp != 16 && h.bpp != 32) return false;
    return h.comp == kBI_RGB || h.Rle() || h.BitFields();
}

// Reads the palette of a 1-8 bit image into pal (entries the data cannot back stay black and mark the
// image truncated) and returns where the table ends; true-colour images may carry an optimisation
// palette, which is skipped.
size_t ReadColorTable(std::span<const uint8_t> dib, const TDibHeader& h, std::array<TRGB, 256>& pal, int& palCount,
                      bool& truncated) {
    size_t pos = h.tableStart;
    palCount = 0;
    if (h.bpp <= 8) {
        const uint32_t maxColors = 1u << h.bpp;
        palCount = static_cast<int>((h.clrUsed == 0 || h.clrUsed > maxColors) ? maxColors : h.clrUsed);
        TByteReader p(dib, pos);
        for (int i = 0; i < palCount; ++i) {
            if (!p.Has(h.palEntrySize)) {
                truncated = true;
                break;
            }
            const uint8_t b = p.U8(), g = p.U8(), r = p.U8();
            if (h.palEntrySize == 4) p.U8();
            pal[static_cast<size_t>(i)] = TRGB{b, g, r};
        }
        pos += static_cast<size_t>(palCount) * h.palEntrySize;
    } else if (h.clrUsed > 0 && h.clrUsed <= 1u << 16) {
        pos += static_cast<size_t>(h.clrUsed) * h.palEntrySize;
    }
    return pos;
}

void StoreDibInfo(const TDibHeader& h, const std::array<TRGB, 256>& pal, int palCount, TIOParamsVals& params) {
    params.WIDTH = h.Width();
    params.HEIGHT = h.Height();
    if (h.xppm > 0) params.DPIX = IEDpiFromPpm(h.xppm);
    if (h.yppm > 0) params.DPIY = IEDpiFromPpm(h.yppm);
    params.BITSPERSAMPLE = h.bpp <= 8 ? h.bpp : (h.bpp == 16 ? 5 : 8);
    params.SAMPLESPERPIXEL = h.bpp <= 8 ? 1 : 3;
    IESetColorMap(params, pal.data(), h.bpp <= 8 ? palCount : 0);
    params.BMP_VERSION = h.version;
    params.BMP_COMPRESSION = h.Rle() ? ioBMP_RLE : ioBMP_UNCOMPRESSED;
}

// RLE4 / RLE8 into an ie8p bitmap: encoded runs, absolute runs, end of line, end of bitmap and delta
// moves. Pixels outside the bitmap are dropped. Returns false when the data ends before the bitmap does.
bool DecodeRle(std::span<const uint8_t> data, bool rle8, TRowOrder rowOf, TIEBitmap& bmp) {
    const int w = bmp.Width(), h = bmp.Height();
    size_t p = 0;
    int64_t x = 0, fileRow = 0;
    const auto put = [&](uint8_t index) {
        if (fileRow < h && x >= 0 && x < w) bmp.GetScanLine(rowOf(fileRow))[x] = index;
        ++x;
    };
    while (fileRow < h) {
        if (p + 2 > data.size()) return false;
        const uint8_t n = data[p], c = data[p + 1];
        p += 2;
        if (n > 0) {
            for (int i = 0; i < n && x < w; ++i)
                put(rle8 ? c : static_cast<uint8_t>((i & 1) ? (c & 15) : (c >> 4)));
        } else if (c == 0) {
            x = 0;
            ++fileRow;
        } else if (c == 1) {
            return true;
        } else if (c == 2) {
            if (p + 2 > data.size()) return false;
            x += data[p];
            fileRow += data[p + 1];
            p += 2;
        } else {
            const size_t bytes = rle8 ? c : (static_cast<size_t>(c) + 1) / 2;
            if (p + bytes > data.size()) return false;
            for (int i = 0; i < c; ++i) {
                const uint8_t byte = data[p + static_cast<size_t>(rle8 ? i : i / 2)];
                put(rle8 ? byte : static_cast<uint8_t>((i & 1) ? (byte & 15) : (byte >> 4)));
            }
            p += bytes + (bytes & 1); // absolute runs are padded to a 16-bit boundary
        }
    }
    return true;
}

// How 16- and 32-bit pixels become colour and alpha.
struct TPixelFields {
    Channel r, g, b, a;
    bool bitFields = false;
    bool alphaFromMask = false;   // a header alpha mask
    bool alphaFromFourth = false; // the fourth byte of plain 32-bit pixels
    bool WantAlpha() const { return alphaFromMask || alphaFromFourth; }
};

TPixelFields PixelFieldsOf(const TDibHeader& h, const TIEDibOptions& options) {
    TPixelFields f;
    const bool plain16 = h.bpp == 16 && h.comp == kBI_RGB; // 5-5-5
    f.r = Channel(plain16 ? 0x7C00u : h.masks[0]);
    f.g = Channel(plain16 ? 0x03E0u : h.masks[1]);
    f.b = Channel(plain16 ? 0x001Fu : h.masks[2]);
    f.bitFields = h.BitFields();
    f.alphaFromMask = h.bpp == 32 && f.bitFields && h.alphaMaskGiven && h.masks[3] != 0;
    f.alphaFromFourth = h.bpp == 32 && !f.bitFields &&
                        (options.handleTransparency || (h.alphaMaskGiven && h.masks[3] == 0xFF000000u));
    f.a = Channel(f.alphaFromMask ? h.masks[3] : 0xFF000000u);
    return f;
}

// A 16- or 32-bit row into BGR (and alphaRow when given); anyAlpha is set by a pixel that is not fully
// transparent.
void DecodeFieldRow(const uint8_t* src, uint8_t* dst, uint8_t* alphaRow, int w, int bpp, const TPixelFields& f,
                    bool& anyAlpha) {
    for (int x = 0; x < w; ++x) {
        uint32_t px;
        if (bpp == 16) {
            px = static_cast<uint32_t>(src[2 * x] | (src[2 * x + 1] << 8));
        } else {
            px = static_cast<uint32_t>(src[4 * x]) | (static_cast<uint32_t>(src[4 * x + 1]) << 8) |
                 (static_cast<uint32_t>(src[4 * x + 2]) << 16) | (static_cast<uint32_t>(src[4 * x + 3]) << 24);
        }
        if (bpp == 32 && !f.bitFields) {
            dst[3 * x] = src[4 * x];
            dst[3 * x + 1] = src[4 * x + 1];
            dst[3 * x + 2] = src[4 * x + 2];
        } else {
            dst[3 * x] = f.b.Get(px);
            dst[3 * x + 1] = f.g.Get(px);
            dst[3 * x + 2] = f.r.Get(px);
        }
        if (alphaRow) {
            const uint8_t a = f.a.Get(px);
            alphaRow[x] = a;
            if (a != 0) anyAlpha = true;
        }
    }
}

// One uncompressed row of a 1-8 or 24 bit image into the bitmap's natural format: 1-bit pages stay
// packed (inverted when the palette is white-on-black), other palette rows one index per byte.
void DecodeIndexedRow(const uint8_t* src, uint8_t* dst, int w, int bpp, bool oneBit, bool bwInverted) {
    switch (bpp) {
    case 1:
        if (oneBit) {
            const size_t n = (static_cast<size_t>(w) + 7) / 8;
            for (size_t k = 0; k < n; ++k) dst[k] = bwInverted ? static_cast<uint8_t>(~src[k]) : src[k];
        } else {
            for (int x = 0; x < w; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
        }
        break;
    case 4:
        for (int x = 0; x < w; ++x) dst[x] = (x & 1) ? (src[x >> 1] & 15) : (src[x >> 1] >> 4);
        break;
    case 8: std::memcpy(dst, src, static_cast<size_t>(w)); break;
    case 24: std::memcpy(dst, src, static_cast<size_t>(w) * 3); break;
    default: break;
    }
}

// Icons: the AND mask follows the colour rows; a set bit is transparent. Left empty when the data does
// not hold the whole mask.
void ReadIconMask(std::span<const uint8_t> data, uint64_t stride, TRowOrder rowOf, int w, int h,
                  std::vector<uint8_t>& alphaBytes) {
    const uint64_t maskStride = ((static_cast<uint64_t>(w) + 31) / 32) * 4;
    const uint64_t maskStart = stride * static_cast<uint64_t>(h);
    if (maskStart + maskStride * static_cast<uint64_t>(h) > data.size()) return;
    alphaBytes.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 255);
    for (int i = 0; i < h; ++i) {
        const uint8_t* m = data.data() + maskStart + static_cast<size_t>(i) * maskStride;
        uint8_t* row = alphaBytes.data() + static_cast<size_t>(rowOf(i)) * static_cast<size_t>(w);
        for (int x = 0; x < w; ++x)
            if ((m[x >> 3] >> (7 - (x & 7))) & 1) row[x] = 0;
    }
}

// Uncompressed and bit-field rows, with the alpha they carry (or the icon's AND mask) in alphaBytes
// (row-major, bitmap rows; empty when the image is opaque). Returns false when the data ends early.
bool DecodeRows(std::span<const uint8_t> data, const TDibHeader& hdr, uint64_t stride, TRowOrder rowOf, bool oneBit,
                bool bwInverted, const TIEDibOptions& options, TIEBitmap& bmp, std::vector<uint8_t>& alphaBytes) {
    const int w = hdr.Width(), h = hdr.Height();
    const TPixelFields fields = PixelFieldsOf(hdr, options);
    if (fields.WantAlpha()) alphaBytes.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 255);
    const int rows = static_cast<int>(std::min<uint64_t>(data.size() / stride, static_cast<uint64_t>(h)));
    bool anyAlpha = false;
    for (int i = 0; i < rows; ++i) {
        const uint8_t* src = data.data() + static_cast<size_t>(i) * stride;
        const int y = rowOf(i);
        if (hdr.bpp == 16 || hdr.bpp == 32) {
            uint8_t* alphaRow =
                fields.WantAlpha() ? alphaBytes.data() + static_cast<size_t>(y) * static_cast<size_t>(w) : nullptr;
            DecodeFieldRow(src, bmp.GetScanLine(y), alphaRow, w, hdr.bpp, fields, anyAlpha);
        } else {
            DecodeIndexedRow(src, bmp.GetScanLine(y), w, hdr.bpp, oneBit, bwInverted);
        }
    }
    // Alpha that is zero everywhere is padding, not transparency.
    if (!anyAlpha) alphaBytes.clear();
    if (options.iconEntry && alphaBytes.empty() && rows == h) ReadIconMask(data, stride, rowOf, w, h, alphaBytes);
    return rows == h;
}

} // namespace

TIEDibStatus IEBmpDecodeDIB(std::span<const uint8_t> dib, size_t pixelOffset, TIEBitmap& bmp, TIEMask& alpha,
                            bool& hasAlpha, TIOParamsVals& params, const TIEDibOptions& options) {
    hasAlpha = false;
    TDibHeader hdr;
    if (!ReadDibHeader(dib, hdr) || !CheckDibHeader(hdr, options.iconEntry)) return TIEDibStatus::Invalid;
    const int w = hdr.Width(), h = hdr.Height();

    bool truncated = false;
    std::array<TRGB, 256> pal{};
    int palCount = 0;
    const size_t tableEnd = ReadColorTable(dib, hdr, pal, palCount, truncated);
    const size_t dataStart = (pixelOffset >= hdr.size) ? pixelOffset : tableEnd;
    if (dataStart > dib.size()) return TIEDibStatus::Invalid;
    const std::span<const uint8_t> data = dib.subspan(dataStart);

    // Natural format.
    bool bwInverted = false;
    const bool oneBit = hdr.bpp == 1 && IEIsBlackWhitePalette(pal.data(), 2, bwInverted);
    const TIEPixelFormat format = hdr.bpp <= 8 ? (oneBit ? ie1g : ie8p) : ie24RGB;
    const uint64_t stride = ((static_cast<uint64_t>(w) * static_cast<uint64_t>(hdr.bpp) + 31) / 32) * 4;
    if (options.paramsOnly) {
        StoreDibInfo(hdr, pal, palCount, params);
        return TIEDibStatus::Ok;
    }
    const uint64_t bitmapBytes = TIEBitmap::RowLengthFor(w, format) * static_cast<uint64_t>(h);
    // RLE can describe many pixels per byte, but a real file still needs a byte per 255-pixel run.
    const uint64_t minData = hdr.Rle() ? static_cast<uint64_t>(w) * static_cast<uint64_t>(h) / 65025
                                       : stride * static_cast<uint64_t>(h);
    if (!IEAllocationPlausible(bitmapBytes, data.size(), minData)) return TIEDibStatus::Invalid;
    if (!bmp.Allocate(w, h, format)) return TIEDibStatus::Invalid;
    for (int y = 0; y < h; ++y) std::memset(bmp.GetScanLine(y), 0, bmp.RowLen());
    if (format == ie8p) bmp.SetPalette(pal.data(), std::max(1, palCount));
    StoreDibInfo(hdr, pal, palCount, params);

    const TRowOrder rowOf{hdr.topDown, h};
    std::vector<uint8_t> alphaBytes; // row-major, bitmap rows
    const bool complete = hdr.Rle() ? DecodeRle(data, hdr.comp == kBI_RLE8, rowOf, bmp)
                                    : DecodeRows(data, hdr, stride, rowOf, oneBit, bwInverted, options, bmp, alphaBytes);
    if (!complete) truncated = true;
    if (!alphaBytes.empty() && alpha.Allocate(w, h)) {
        for (int y = 0; y < h; ++y)
            std::memcpy(alpha.GetScanLine(y), alphaBytes.data() + static_cast<size_t>(y) * static_cast<size_t>(w),
                        static_cast<size_t>(w));
        alpha.SyncFull();
        hasAlpha = true;
        params.SAMPLESPERPIXEL = 4;
    }
    return truncated ? TIEDibStatus::Truncated : TIEDibStatus::Ok;
}

namespace {

// RLE8 coding of one row: runs of two or more equal bytes as (count, value), other stretches of
// three or more as absolute runs (padded to an even length), the rest as runs of one.
void EncodeRle8Row(const uint8_t* row, int width, std::vector<uint8_t>& out) {
    int x = 0;
    while (x < width) {
        int run = 1;
        while (x + run < width && run < 255 && row[x + run] == row[x]) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(run));
            out.push_back(row[x]);
            x += run;
            continue;
        }
        // Literal stretch: until two equal bytes start a run.
        int lit = 1;
        while (x + lit < width && lit < 255 && !(x + lit + 1 < width && row[x + lit] == row[x + lit + 1])) ++lit;
        if (lit >= 3) {
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(lit));
            out.insert(out.end(), row + x, row + x + lit);
            if (lit & 1) out.push_back(0);
        } else {
            for (int i = 0; i < lit; ++i) {
                out.push_back(1);
                out.push_back(row[x + i]);
            }
        }
        x += lit;
    }
    out.push_back(0);
    out.push_back(0); // end of line
}

} // namespace

std::vector<uint8_t> IEBmpEncodeDIB(const TIEBitmap& bmp, int bits, bool iconEntry, int dpiX, int dpiY,
                                    size_t& pixelOffset) {
    const int w = bmp.Width(), h = bmp.Height();
    const bool v4 = bits == 32 && !iconEntry;
    std::vector<uint8_t> out;
    const uint64_t stride = ((static_cast<uint64_t>(w) * static_cast<uint64_t>(bits) + 31) / 32) * 4;
    const uint64_t maskStride = ((static_cast<uint64_t>(w) + 31) / 32) * 4;
    const uint64_t imageSize = stride * static_cast<uint64_t>(h);
    const int palCount = bits == 1 ? 2 : bits == 8 ? std::clamp(bmp.PaletteUsed(), 1, 256) : 0;

    PutU32LE(out, v4 ? 108 : 40);
    PutU32LE(out, static_cast<uint32_t>(w));
    PutU32LE(out, static_cast<uint32_t>(iconEntry ? 2 * h : h));
    PutU16LE(out, 1);
    PutU16LE(out, static_cast<uint32_t>(bits));
    PutU32LE(out, v4 ? kBI_BITFIELDS : kBI_RGB);
    PutU32LE(out, static_cast<uint32_t>(imageSize));
    PutU32LE(out, IEPpmFromDpi(dpiX));
    PutU32LE(out, IEPpmFromDpi(dpiY));
    PutU32LE(out, static_cast<uint32_t>(palCount));
    PutU32LE(out, 0);
    if (v4) {
        PutU32LE(out, 0x00FF0000u);
        PutU32LE(out, 0x0000FF00u);
        PutU32LE(out, 0x000000FFu);
        PutU32LE(out, 0xFF000000u);
        PutU32LE(out, 0x73524742u); // 'sRGB'
        out.resize(out.size() + 36 + 12, 0); // endpoints and gamma, unused with sRGB
    }
    for (int i = 0; i < palCount; ++i) {
        const TRGB c = bits == 1 ? (i ? kWhite : kBlack) : bmp.PaletteEntry(i);
        PutU8(out, c.b);
        PutU8(out, c.g);
        PutU8(out, c.r);
        PutU8(out, 0);
    }
    pixelOffset = out.size();
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(imageSize) + (iconEntry ? static_cast<size_t>(maskStride) * static_cast<size_t>(h) : 0), 0);
    const TIEBitmap* alphaCh = bmp.AlphaChannelOrNull();
    for (int i = 0; i < h; ++i) {
        const int y = h - 1 - i;
        const uint8_t* src = bmp.GetScanLine(y);
        uint8_t* dst = out.data() + start + static_cast<size_t>(i) * stride;
        switch (bits) {
        case 1: std::memcpy(dst, src, static_cast<size_t>((w + 7) / 8)); break;
        case 8: std::memcpy(dst, src, static_cast<size_t>(w)); break;
        case 24: std::memcpy(dst, src, static_cast<size_t>(w) * 3); break;
        case 32:
            for (int x = 0; x < w; ++x) {
                dst[4 * x] = src[3 * x];
                dst[4 * x + 1] = src[3 * x + 1];
                dst[4 * x + 2] = src[3 * x + 2];
                dst[4 * x + 3] = alphaCh ? alphaCh->GetScanLine(y)[x] : 255;
            }
            break;
        default: break;
        }
        if (iconEntry && alphaCh) {
            uint8_t* m = out.data() + start + static_cast<size_t>(imageSize) + static_cast<size_t>(i) * maskStride;
            for (int x = 0; x < w; ++x)
                if (alphaCh->GetScanLine(y)[x] < 128) m[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
    }
    return out;
}

void IEBmpReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview) {
    const std::vector<uint8_t> bytes = IEReadRest(stream);
    if (bytes.size() < 14 + 12 || bytes[0] != 'B' || bytes[1] != 'M') {
        progress.Abort();
        return;
    }
    TByteReader r(bytes, 10);
    const uint32_t offBits = r.U32LE();
    const std::span<const uint8_t> dib = std::span<const uint8_t>(bytes).subspan(14);
    TIEMask mask;
    bool hasAlpha = false;
    TIEDibOptions opt;
    opt.handleTransparency = params.BMP_HANDLETRANSPARENCY;
    opt.paramsOnly = preview;
    const TIEDibStatus st =
        IEBmpDecodeDIB(dib, offBits >= 14 ? offBits - 14 : 0, bitmap, mask, hasAlpha, params, opt);
    if (st == TIEDibStatus::Invalid) {
        bitmap.FreeImage();
        progress.Abort();
        return;
    }
    if (preview) return;
    if (hasAlpha) bitmap.SetAlphaFromMask(mask);
    IEApplyNativePixelFormat(bitmap, params);
    progress.Report(100);
    if (st == TIEDibStatus::Truncated) progress.Abort();
}

void IEBmpWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    if (bitmap.IsEmpty()) {
        progress.Abort();
        return;
    }
    const TIEBitmap* src = &bitmap;
    TIEBitmap converted;
    int bits = 24;
    const bool alpha = bitmap.HasAlphaChannel() && !bitmap.AlphaFullOpaque();
    if (alpha) {
        bits = 32;
    } else if (bitmap.PixelFormat() == ie1g) {
        bits = 1;
    } else if (bitmap.PixelFormat() == ie8p) {
        bits = 8;
    }
    if ((bits == 24 || bits == 32) && bitmap.PixelFormat() != ie24RGB) {
        if (!converted.CopyAndConvertFormat(bitmap, ie24RGB)) {
            progress.Abort();
            return;
        }
        src = &converted;
    }
    size_t pixelOffset = 0;
    std::vector<uint8_t> dib = IEBmpEncodeDIB(*src, bits, false, params.DPIX, params.DPIY, pixelOffset);
    const bool rle = bits == 8 && params.BMP_COMPRESSION == ioBMP_RLE;
    if (rle) {
        std::vector<uint8_t> coded;
        for (int y = src->Height() - 1; y >= 0; --y) EncodeRle8Row(src->GetScanLine(y), src->Width(), coded);
        coded.push_back(0);
        coded.push_back(1); // end of bitmap
        dib.resize(pixelOffset);
        dib.insert(dib.end(), coded.begin(), coded.end());
        const uint32_t compression = kBI_RLE8, size = static_cast<uint32_t>(coded.size());
        std::memcpy(dib.data() + 16, &compression, 4); // little-endian host
        std::memcpy(dib.data() + 20, &size, 4);
    }
    std::vector<uint8_t> header;
    header.push_back('B');
    header.push_back('M');
    PutU32LE(header, static_cast<uint32_t>(14 + dib.size()));
    PutU32LE(header, 0);
    PutU32LE(header, static_cast<uint32_t>(14 + pixelOffset));
    if (!stream.WriteBytes(header) || !stream.WriteBytes(dib)) {
        progress.Abort();
        return;
    }
    params.WIDTH = src->Width();
    params.HEIGHT = src->Height();
    params.BITSPERSAMPLE = bits <= 8 ? bits : 8;
    params.SAMPLESPERPIXEL = bits <= 8 ? 1 : bits == 32 ? 4 : 3;
    params.BMP_VERSION = ioBMP_BM3;
    params.BMP_COMPRESSION = rle ? ioBMP_RLE : ioBMP_UNCOMPRESSED;
    progress.Report(100);
}

} // namespace vellumor
