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

struct RowSink {
    TIEBitmap& bmp;
    bool indexed; // ie8p target (else ie1g, filled byte-wise)
    int width;
    void Put(int x, int y, uint8_t index) {
        if (x < 0 || x >= width || y < 0 || y >= bmp.Height()) return;
        bmp.GetScanLine(y)[x] = index;
    }
};

} // namespace

TIEDibStatus IEBmpDecodeDIB(std::span<const uint8_t> dib, size_t pixelOffset, TIEBitmap& bmp, TIEMask& alpha,
                            bool& hasAlpha, TIOParamsVals& params, const TIEDibOptions& options) {
    hasAlpha = false;
    TByteReader r(dib);
    const uint32_t hdrSize = r.U32LE();
    if (hdrSize < 12 || hdrSize > dib.size()) return TIEDibStatus::Invalid;

    int64_t width = 0, height = 0;
    int bpp = 0;
    uint32_t comp = kBI_RGB, clrUsed = 0;
    int32_t xppm = 0, yppm = 0;
    uint32_t masks[4] = {0, 0, 0, 0};
    bool alphaMaskGiven = false;
    size_t palEntrySize = 4;
    TIOBMPVersion version = ioBMP_BM3;
    if (hdrSize == 12) {
        width = r.U16LE();
        height = static_cast<int16_t>(r.U16LE());
        r.U16LE(); // planes
        bpp = r.U16LE();
        palEntrySize = 3;
        version = ioBMP_BMOS2V1;
    } else if (hdrSize >= 16) {
        width = r.S32LE();
        height = r.S32LE();
        r.U16LE(); // planes
        bpp = r.U16LE();
        // OS/2 2.x headers may stop early; missing fields read as zero.
        if (hdrSize >= 20) comp = r.U32LE();
        if (hdrSize >= 24) r.U32LE(); // image size
        if (hdrSize >= 32) {
            xppm = r.S32LE();
            yppm = r.S32LE();
        }
        if (hdrSize >= 36) clrUsed = r.U32LE();
        if (hdrSize == 64 || (hdrSize > 16 && hdrSize < 40)) version = ioBMP_BMOS2V2;
        if (hdrSize >= 52) {
            r.Seek(40);
            masks[0] = r.U32LE();
            masks[1] = r.U32LE();
            masks[2] = r.U32LE();
            if (hdrSize >= 56) {
                masks[3] = r.U32LE();
                alphaMaskGiven = true;
            }
        }
        if (version == ioBMP_BMOS2V2 && comp >= 3) return TIEDibStatus::Invalid; // OS/2 Huffman / RLE24
    } else {
        return TIEDibStatus::Invalid;
    }
    size_t pos = hdrSize;
    if ((comp == kBI_BITFIELDS || comp == kBI_ALPHABITFIELDS) && hdrSize < 52) {
        const size_t n = comp == kBI_ALPHABITFIELDS ? 4 : 3;
        TByteReader m(dib, pos);
        for (size_t i = 0; i < n; ++i) masks[i] = m.U32LE();
        if (m.Overrun()) return TIEDibStatus::Invalid;
        alphaMaskGiven = n == 4;
        pos += 4 * n;
    }

    if (options.iconEntry) height /= 2;
    const bool topDown = height < 0;
    if (topDown) height = -height;
    if (width <= 0 || height <= 0 || width > std::numeric_limits<int32_t>::max() ||
        height > std::numeric_limits<int32_t>::max())
        return TIEDibStatus::Invalid;
    const int w = static_cast<int>(width), h = static_cast<int>(height);

    switch (bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return TIEDibStatus::Invalid;
    }
    const bool rle = comp == kBI_RLE8 || comp == kBI_RLE4;
    if ((comp == kBI_RLE8 && bpp != 8) || (comp == kBI_RLE4 && bpp != 4)) return TIEDibStatus::Invalid;
    if ((comp == kBI_BITFIELDS || comp == kBI_ALPHABITFIELDS) && bpp != 16 && bpp != 32) return TIEDibStatus::Invalid;
    if (comp != kBI_RGB && !rle && comp != kBI_BITFIELDS && comp != kBI_ALPHABITFIELDS) return TIEDibStatus::Invalid;

    bool truncated = false;
    std::array<TRGB, 256> pal{};
    int palCount = 0;
    if (bpp <= 8) {
        const uint32_t maxColors = 1u << bpp;
        palCount = static_cast<int>((clrUsed == 0 || clrUsed > maxColors) ? maxColors : clrUsed);
        TByteReader p(dib, pos);
        for (int i = 0; i < palCount; ++i) {
            if (!p.Has(palEntrySize)) {
                truncated = true;
                break;
            }
            const uint8_t b = p.U8(), g = p.U8(), rr = p.U8();
            if (palEntrySize == 4) p.U8();
            pal[static_cast<size_t>(i)] = TRGB{b, g, rr};
        }
        pos += static_cast<size_t>(palCount) * palEntrySize;
    } else if (clrUsed > 0 && clrUsed <= 1u << 16) {
        pos += static_cast<size_t>(clrUsed) * palEntrySize; // optimisation palette of true-colour images
    }
    size_t dataStart = (pixelOffset >= hdrSize) ? pixelOffset : pos;
    if (dataStart > dib.size()) return TIEDibStatus::Invalid;
    const std::span<const uint8_t> data = dib.subspan(dataStart);

    // Natural format.
    bool bwInverted = false;
    const bool oneBit = bpp == 1 && IEIsBlackWhitePalette(pal.data(), 2, bwInverted);
    const TIEPixelFormat format = bpp <= 8 ? (oneBit ? ie1g : ie8p) : ie24RGB;
    const uint64_t stride = ((static_cast<uint64_t>(w) * static_cast<uint64_t>(bpp) + 31) / 32) * 4;
    const uint64_t bitmapBytes = TIEBitmap::RowLengthFor(w, format) * static_cast<uint64_t>(h);
    // RLE can describe many pixels per byte, but a real file still needs a byte per 255-pixel run.
    const uint64_t minData = rle ? static_cast<uint64_t>(w) * static_cast<uint64_t>(h) / 65025 : stride * static_cast<uint64_t>(h);
    if (!IEAllocationPlausible(bitmapBytes, data.size(), minData)) return TIEDibStatus::Invalid;
    if (!bmp.Allocate(w, h, format)) return TIEDibStatus::Invalid;
    for (int y = 0; y < h; ++y) std::memset(bmp.GetScanLine(y), 0, bmp.RowLen());
    if (format == ie8p) {
        bmp.SetPalette(pal.data(), std::max(1, palCount));
    }

    params.WIDTH = w;
    params.HEIGHT = h;
    if (xppm > 0) params.DPIX = IEDpiFromPpm(xppm);
    if (yppm > 0) params.DPIY = IEDpiFromPpm(yppm);
    params.BITSPERSAMPLE = bpp <= 8 ? bpp : (bpp == 16 ? 5 : 8);
    params.SAMPLESPERPIXEL = bpp <= 8 ? 1 : 3;
    IESetColorMap(params, pal.data(), bpp <= 8 ? palCount : 0);
    params.BMP_VERSION = version;
    params.BMP_COMPRESSION = rle ? ioBMP_RLE : ioBMP_UNCOMPRESSED;

    auto rowOf = [&](int64_t fileRow) { return topDown ? static_cast<int>(fileRow) : h - 1 - static_cast<int>(fileRow); };

    std::vector<uint8_t> alphaBytes; // row-major, file rows already mapped
    bool anyAlpha = false;
    if (rle) {
        RowSink sink{bmp, true, w};
        size_t p = 0;
        int64_t x = 0, fileRow = 0;
        bool ended = false;
        auto put = [&](uint8_t index) {
            if (fileRow < h) sink.Put(static_cast<int>(x), rowOf(fileRow), index);
            ++x;
        };
        while (!ended && fileRow < h) {
            if (p + 2 > data.size()) {
                truncated = true;
                break;
            }
            const uint8_t n = data[p], c = data[p + 1];
            p += 2;
            if (n > 0) {
                for (int i = 0; i < n && x < w; ++i)
                    put(comp == kBI_RLE8 ? c : static_cast<uint8_t>((i & 1) ? (c & 15) : (c >> 4)));
            } else if (c == 0) {
                x = 0;
                ++fileRow;
            } else if (c == 1) {
                ended = true;
            } else if (c == 2) {
                if (p + 2 > data.size()) {
                    truncated = true;
                    break;
                }
                x += data[p];
                fileRow += data[p + 1];
                p += 2;
            } else {
                const size_t bytes = comp == kBI_RLE8 ? c : (static_cast<size_t>(c) + 1) / 2;
                if (p + bytes > data.size()) {
                    truncated = true;
                    break;
                }
                for (int i = 0; i < c; ++i) {
                    const uint8_t v = comp == kBI_RLE8 ? data[p + static_cast<size_t>(i)]
                                                       : static_cast<uint8_t>((i & 1) ? (data[p + static_cast<size_t>(i / 2)] & 15)
                                                                                      : (data[p + static_cast<size_t>(i / 2)] >> 4));
                    if (x < w) put(v);
                    else ++x;
                }
                p += bytes + (bytes & 1); // absolute runs are padded to a 16-bit boundary
            }
        }
    } else {
        const Channel rch(bpp == 16 && comp == kBI_RGB ? 0x7C00u : masks[0]);
        const Channel gch(bpp == 16 && comp == kBI_RGB ? 0x03E0u : masks[1]);
        const Channel bch(bpp == 16 && comp == kBI_RGB ? 0x001Fu : masks[2]);
        const bool bitfields = comp == kBI_BITFIELDS || comp == kBI_ALPHABITFIELDS;
        const bool alphaFromMask = bpp == 32 && bitfields && alphaMaskGiven && masks[3] != 0;
        const bool alphaFromFourth = bpp == 32 && !bitfields && (options.handleTransparency || (alphaMaskGiven && masks[3] == 0xFF000000u));
        const Channel ach(alphaFromMask ? masks[3] : 0xFF000000u);
        const bool wantAlpha = alphaFromMask || alphaFromFourth;
        if (wantAlpha) alphaBytes.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 255);
        const uint64_t avail = data.size() / stride;
        const int rows = static_cast<int>(std::min<uint64_t>(avail, static_cast<uint64_t>(h)));
        if (rows < h) truncated = true;
        for (int i = 0; i < rows; ++i) {
            const uint8_t* src = data.data() + static_cast<size_t>(i) * stride;
            const int y = rowOf(i);
            uint8_t* dst = bmp.GetScanLine(y);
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
            case 16:
            case 32:
                for (int x = 0; x < w; ++x) {
                    uint32_t px;
                    if (bpp == 16) {
                        px = static_cast<uint32_t>(src[2 * x] | (src[2 * x + 1] << 8));
                    } else {
                        px = static_cast<uint32_t>(src[4 * x]) | (static_cast<uint32_t>(src[4 * x + 1]) << 8) |
                             (static_cast<uint32_t>(src[4 * x + 2]) << 16) | (static_cast<uint32_t>(src[4 * x + 3]) << 24);
                    }
                    if (bpp == 32 && !bitfields) {
                        dst[3 * x] = src[4 * x];
                        dst[3 * x + 1] = src[4 * x + 1];
                        dst[3 * x + 2] = src[4 * x + 2];
                    } else {
                        dst[3 * x] = bch.Get(px);
                        dst[3 * x + 1] = gch.Get(px);
                        dst[3 * x + 2] = rch.Get(px);
                    }
                    if (wantAlpha) {
                        const uint8_t a = ach.Get(px);
                        alphaBytes[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = a;
                        if (a != 0) anyAlpha = true;
                    }
                }
                break;
            default: break;
            }
        }
        // A fourth byte that is zero everywhere is padding, not transparency.
        if (wantAlpha && !anyAlpha && alphaFromFourth) alphaBytes.clear();
        if (wantAlpha && !alphaBytes.empty() && alphaFromMask && !anyAlpha) alphaBytes.clear();
        // Icons: the AND mask follows the colour rows (a set bit is transparent).
        if (options.iconEntry && alphaBytes.empty()) {
            const uint64_t maskStride = ((static_cast<uint64_t>(w) + 31) / 32) * 4;
            const uint64_t maskStart = stride * static_cast<uint64_t>(h);
            if (rows == h && maskStart + maskStride * static_cast<uint64_t>(h) <= data.size()) {
                alphaBytes.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 255);
                for (int i = 0; i < h; ++i) {
                    const uint8_t* m = data.data() + maskStart + static_cast<size_t>(i) * maskStride;
                    const int y = rowOf(i);
                    for (int x = 0; x < w; ++x)
                        if ((m[x >> 3] >> (7 - (x & 7))) & 1)
                            alphaBytes[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = 0;
                }
            }
        }
    }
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
                     bool /*preview*/) {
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
    const TIEDibStatus st =
        IEBmpDecodeDIB(dib, offBits >= 14 ? offBits - 14 : 0, bitmap, mask, hasAlpha, params, opt);
    if (st == TIEDibStatus::Invalid) {
        bitmap.FreeImage();
        progress.Abort();
        return;
    }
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
