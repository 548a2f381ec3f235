/*
 * Converts between PCX images and bitmaps, one row at a time. The reader turns the header into
 * parameters and a Layout, fetches the trailing palette where there is one, then lets RowDecoder
 * unpack plane rows that become ie1g or ie24RGB pixels. The writer settles on a depth of 1, 4, 8
 * or 24 bits, reduces the colours to match, and collects the encoded rows in PcxOutput. Neither
 * returns a status: failures raise the abort flag, and an allocation failure while pixels are
 * processed is turned into an abort too. The palette position depends on the image size passed in,
 * so that size must end exactly where the image does.
 */
#include "codecs/pcx/pcx.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "codecs/common/codec_util.h"
#include "imagecore/colorconv.h"
#include "imagecore/quantizer.h"

namespace vellumor {

namespace {

constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kTrailingPaletteMark = 12;

// Header fields as stored, except that the corner coordinates are already turned into a width and
// height. Nothing is validated here, so the values need the checks in ReadPcxStream and LayoutOf
// before use.
struct PcxHeader {
    uint8_t version = 0;
    uint8_t encoding = 0;
    int bits = 0;
    int width = 0;
    int height = 0;
    int dpiX = 0;
    int dpiY = 0;
    std::array<TRGB, 16> palette{};
    int planes = 0;
    int bytesPerLine = 0;
};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

PcxHeader ParseHeader(const uint8_t* h) {
    PcxHeader r;
    r.version = h[1];
    r.encoding = h[2];
    r.bits = h[3];
    // The corners are inclusive: 0 and 639 give a width of 640. Swapped corners give zero or a
    // negative number, which the caller rejects, and the largest possible result is 65536.
    r.width = static_cast<int>(Le16(h + 8)) - static_cast<int>(Le16(h + 4)) + 1;
    r.height = static_cast<int>(Le16(h + 10)) - static_cast<int>(Le16(h + 6)) + 1;
    r.dpiX = Le16(h + 12);
    r.dpiY = Le16(h + 14);
    for (int i = 0; i < 16; ++i) r.palette[static_cast<size_t>(i)] = TRGB::FromRGB(h[16 + i * 3], h[17 + i * 3], h[18 + i * 3]);
    r.planes = h[65];
    r.bytesPerLine = Le16(h + 66);
    return r;
}

// How the plane rows of an image become pixels.
enum class Layout {
    Unsupported,
    Bilevel,   // one plane of one bit, black and white: straight into an ie1g row
    Packed8,   // one plane of 8 bits through the trailing palette
    Packed4,   // one plane of 4 bits, two pixels per byte, through the header palette
    Indexed,   // any other layout of at most 4 bits per pixel through the header palette
    RGB,       // three (or four, the fourth ignored) planes of 8 bits
};

// Decides from bits per pixel and planes together. One bit in four planes and two bits in two
// planes both make 4 bits and become Indexed, while four bits in two planes make 8 and are
// refused. Later code indexes plane rows by pixel without further checks and depends on the row
// length test here.
Layout LayoutOf(const PcxHeader& h, bool bilevelPalette) {
    if (h.planes < 1 || h.planes > 4 || h.bytesPerLine == 0) return Layout::Unsupported;
    // A depth of 0 also ends here, since the reader itself only refuses depths above 8.
    if (h.bits != 1 && h.bits != 2 && h.bits != 4 && h.bits != 8) return Layout::Unsupported;
    // A plane row must hold the whole row of the image.
    if (static_cast<int64_t>(h.bytesPerLine) * 8 < static_cast<int64_t>(h.width) * h.bits) return Layout::Unsupported;
    if (h.bits == 8) {
        if (h.planes == 1) return Layout::Packed8;
        return h.planes >= 3 ? Layout::RGB : Layout::Unsupported;
    }
    if (h.bits * h.planes > 4) return Layout::Unsupported;
    // A 1-bit image in two other colours falls through to Indexed, so its colours survive as
    // 24-bit pixels.
    if (h.planes == 1 && h.bits == 1 && bilevelPalette) return Layout::Bilevel;
    if (h.planes == 1 && h.bits == 4) return Layout::Packed4;
    return Layout::Indexed;
}

// Decodes plane rows from the image data. A run may continue into the next plane row.
class RowDecoder {
public:
    // Keeps only a view of the data, so the buffer must outlive the decoder and must not be
    // resized meanwhile.
    RowDecoder(std::span<const uint8_t> data, bool rle) : data_(data), rle_(rle) {}

    // Fills n bytes; false (the rest of the row zero) when the data ran out.
    bool Row(uint8_t* out, size_t n) {
        const size_t size = data_.size();
        if (!rle_) {
            // pos_ never passes the end of the data, so this subtraction cannot wrap around.
            const size_t k = std::min(n, size - pos_);
            std::memcpy(out, data_.data() + pos_, k);
            pos_ += k;
            if (k < n) {
                std::memset(out + k, 0, n - k);
                return false;
            }
            return true;
        }
        size_t i = 0;
        // Uses up what a run left over from the previous call before any new byte is read. At most
        // 63 bytes can be pending, and they may fill a short row completely and still leave a
        // rest.
        if (carry_) {
            const size_t k = std::min(carry_, n);
            std::memset(out, carryValue_, k);
            carry_ -= k;
            i = k;
        }
        const uint8_t* d = data_.data();
        while (i < n) {
            if (pos_ >= size) {
                std::memset(out + i, 0, n - i);
                return false;
            }
            const uint8_t b = d[pos_++];
            // Bytes below 0xC0 stand for themselves. Larger ones carry a count in their low six
            // bits and are followed by the value, so a pixel byte of 0xC8 has to be stored as C1
            // C8.
            if (b < 0xC0) {
                out[i++] = b;
                continue;
            }
            // A count byte without its value is treated like the end of the data.
            if (pos_ >= size) {
                std::memset(out + i, 0, n - i);
                return false;
            }
            const size_t count = b & 0x3F;
            const uint8_t v = d[pos_++];
            // The run is cut at the end of the row and the rest is carried over: C5 00 with three
            // bytes left writes three zeros and keeps two. A count of 0 consumes its two bytes and
            // writes nothing.
            const size_t k = std::min(count, n - i);
            std::memset(out + i, v, k);
            i += k;
            if (k < count) {
                carry_ = count - k;
                carryValue_ = v;
            }
        }
        return true;
    }

private:
    std::span<const uint8_t> data_;
    bool rle_;
    size_t pos_ = 0;
    size_t carry_ = 0;
    uint8_t carryValue_ = 0;
};

// The value of pixel x in a plane row of `bits` bits per pixel, first pixel in the high bits.
inline unsigned Sample(const uint8_t* row, int x, int bits) {
    // The depths used here divide 8, so a pixel never spans two bytes. For x = 5 at 2 bits, bit is
    // 10 and shift is 8 - 2 - 2 = 4, which selects bits 5 and 4 of byte 1.
    const int bit = x * bits;
    const int shift = 8 - bits - (bit & 7);
    return (row[bit >> 3] >> shift) & ((1u << bits) - 1);
}

// The rows of ie24RGB bitmaps hold blue first, while PCX palettes and planes have red first.
inline void PutBGR(uint8_t* out, TRGB c) {
    out[0] = c.b;
    out[1] = c.g;
    out[2] = c.r;
}

} // namespace

void ReadPcxStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, int64_t size, TProgressRec& progress,
                   bool preview) {
    const int64_t p0 = stream.Position();
    const int64_t avail = std::max<int64_t>(0, stream.Size() - p0);
    // A negative size means everything up to the end of the stream, and a size that is too large
    // is reduced to that.
    if (size < 0 || size > avail) size = avail;
    uint8_t head[kPcxHeaderSize];
    if (size < kPcxHeaderSize || !stream.ReadExact(head, kPcxHeaderSize)) {
        stream.SetPosition(p0);
        progress.Abort();
        return;
    }
    const PcxHeader h = ParseHeader(head);
    if (head[0] != kManufacturer || h.bits > 8 || h.encoding > 1 || h.width <= 0 || h.height <= 0) {
        stream.SetPosition(p0);
        progress.Abort();
        return;
    }

    params.SetImageCount(1);
    params.SetDpiX(h.dpiX);
    params.SetDpiY(h.dpiY);
    // One missing resolution makes both take the defaults, so the two values always come from the
    // same source.
    if (h.dpiX == 0 || h.dpiY == 0) {
        params.SetDpiX(gDefaultDPIX);
        params.SetDpiY(gDefaultDPIY);
    }
    params.BITSPERSAMPLE = h.bits;
    params.SAMPLESPERPIXEL = h.planes;
    params.WIDTH = params.ORIGINALWIDTH = h.width;
    params.HEIGHT = params.ORIGINALHEIGHT = h.height;
    params.PCX_VERSION = h.version;
    params.PCX_COMPRESSION = h.encoding == 1 ? ioPCX_RLE : ioPCX_UNCOMPRESSED;

    // The trailing palette of 256-colour images: the last 768 bytes of the image, mark not checked.
    const bool trailing = h.planes == 1 && h.bits > 4;
    std::array<TRGB, 256> bigPalette{};
    int64_t dataEnd = size;
    if (trailing) {
        if (size < kPcxHeaderSize + kPcxTrailingPaletteSize) {
            stream.SetPosition(p0);
            progress.Abort();
            return;
        }
        uint8_t raw[kPcxTrailingPaletteSize];
        // Found from the end of the image because the length of the packed rows is not stored. In
        // a multipage document `size` must therefore stop at the next page.
        stream.SetPosition(p0 + size - kPcxTrailingPaletteSize);
        if (!stream.ReadExact(raw, kPcxTrailingPaletteSize)) {
            stream.SetPosition(p0);
            progress.Abort();
            return;
        }
        for (size_t i = 0; i < 256; ++i) bigPalette[i] = TRGB::FromRGB(raw[i * 3], raw[i * 3 + 1], raw[i * 3 + 2]);
        // The pixel data is read from the current position further down, so the stream has to
        // return to the first byte after the header.
        stream.SetPosition(p0 + kPcxHeaderSize);
        // The mark byte before the palette stays in the data. A complete image never reaches it,
        // because the decoder is asked for exactly h.height rows.
        dataEnd = size - kPcxTrailingPaletteSize;
    }

    params.FreeColorMap();
    if (h.bits == 8 && h.planes == 1) {
        IESetColorMap(params, bigPalette.data(), 256);
    } else if (h.bits == 1 && h.planes == 4) {
        IESetColorMap(params, h.palette.data(), 16);
        // Four planes of one bit are reported as one sample of 4 bits, which matches the 16-entry
        // colour map set here.
        params.BITSPERSAMPLE = 4;
        params.SAMPLESPERPIXEL = 1;
    } else if (h.bits < 8) {
        // The map has one entry per possible index: one bit in three planes gives 3 index bits and
        // 8 entries.
        const int indexBits = h.planes <= 4 && h.bits * h.planes <= 4 ? h.bits * h.planes : h.bits;
        IESetColorMap(params, h.palette.data(), std::min(16, 1 << indexBits));
    }

    // One bit in one plane stays a 1-bit page when its two colours are black and white. A header whose
    // two entries are equal (mostly all zero: writers that leave the palette out) means black and white.
    const TRGB c0 = h.palette[0], c1 = h.palette[1];
    // Bit 0 means white in such a file. Output rows use 0 for black, so the bits are flipped while
    // copying.
    const bool inverted = c0 == kWhite && c1 == kBlack;
    const bool bilevel = c0 == c1 || (c0 == kBlack && c1 == kWhite) || inverted;
    const Layout layout = LayoutOf(h, bilevel);
    if (layout == Layout::Unsupported) {
        progress.Abort();
        return;
    }
    // A preview ends with the parameters and colour map filled in and the bitmap untouched.
    if (preview) return;

    const TIEPixelFormat format = layout == Layout::Bilevel ? ie1g : ie24RGB;
    const size_t planeRow = static_cast<size_t>(h.bytesPerLine);
    // Calculated in 64 bits, because 65535 bytes in 4 planes over 65536 rows come to about 17
    // billion.
    const uint64_t decodedBytes = static_cast<uint64_t>(planeRow) * static_cast<uint64_t>(h.planes) *
                                  static_cast<uint64_t>(h.height);
    const uint64_t dataBytes = static_cast<uint64_t>(std::max<int64_t>(0, dataEnd - kPcxHeaderSize));
    // Every two bytes of run-length data give at most 63 bytes of image.
    const uint64_t minData = h.encoding == 1 ? (decodedBytes + 62) / 63 * 2 : decodedBytes;
    const uint64_t bitmapBytes = TIEBitmap::RowLengthFor(h.width, format) * static_cast<uint64_t>(h.height);
    if (!IESizeFits(h.width, h.height, format) || !IEAllocationPlausible(bitmapBytes, dataBytes, minData)) {
        progress.Abort();
        return;
    }

    try {
        std::vector<uint8_t> data(static_cast<size_t>(dataBytes));
        const int64_t got = stream.Read(data.data(), static_cast<int64_t>(data.size()));
        // The decoder must see only bytes that really arrived, so a short read shrinks the buffer
        // and a negative result empties it.
        data.resize(static_cast<size_t>(std::max<int64_t>(0, got)));
        if (!bitmap.Allocate(h.width, h.height, format)) {
            progress.Abort();
            return;
        }
        bitmap.PrefaultPixels(); // every row is written below
        if (format == ie1g) {
            bitmap.SetPaletteEntry(0, kBlack);
            bitmap.SetPaletteEntry(1, kWhite);
        }
        std::vector<uint8_t> rowBuf(planeRow * static_cast<size_t>(h.planes) * 2 + 32);
        RowDecoder dec(data, h.encoding == 1);
        const int width = h.width;
        // Only the bytes that hold pixels are copied. The file's rows may be longer, and LayoutOf
        // has made sure that they are not shorter.
        const size_t bilevelBytes = (static_cast<size_t>(width) + 7) / 8;
        int y = 0;
        bool complete = true;
        for (; y < h.height; ++y) {
            progress.Report(static_cast<int>(static_cast<int64_t>(y) * 100 / h.height));
            if (progress.Aborted()) break;
            uint8_t* out = bitmap.GetScanLine(y);
            bool ok = true;
            // Row stands before `ok` in the condition so that it runs for every plane. The other
            // way round, a failed plane would skip the later ones and leave the previous image row
            // in them.
            for (int p = 0; p < h.planes; ++p) ok = dec.Row(rowBuf.data() + planeRow * static_cast<size_t>(p), planeRow) && ok;
            const uint8_t* r0 = rowBuf.data();
            switch (layout) {
            case Layout::Bilevel:
                if (inverted)
                    for (size_t i = 0; i < bilevelBytes; ++i) out[i] = static_cast<uint8_t>(~r0[i]);
                else
                    std::memcpy(out, r0, bilevelBytes);
                break;
            case Layout::Packed8:
                for (int x = 0; x < width; ++x) PutBGR(out + x * 3, bigPalette[r0[x]]);
                break;
            case Layout::Packed4:
                for (int x = 0; x < width; ++x) {
                    // The left pixel of each pair is in the high four bits.
                    const uint8_t b = r0[x >> 1];
                    PutBGR(out + x * 3, h.palette[(x & 1) ? (b & 15) : (b >> 4)]);
                }
                break;
            case Layout::Indexed:
                for (int x = 0; x < width; ++x) {
                    // Plane 0 supplies the lowest bits of the index. With one bit per plane, the
                    // bits 1, 0, 1, 0 from planes 0 to 3 give 1 + 4 = 5.
                    unsigned index = 0;
                    for (int p = 0; p < h.planes; ++p)
                        index |= Sample(r0 + planeRow * static_cast<size_t>(p), x, h.bits) << (p * h.bits);
                    PutBGR(out + x * 3, h.palette[index & 15]);
                }
                break;
            // A fourth plane has been decoded along with the others, which keeps the decoder in
            // step with the next row, but its values are not used.
            case Layout::RGB: {
                const uint8_t* red = r0;
                const uint8_t* green = r0 + planeRow;
                const uint8_t* blue = r0 + planeRow * 2;
                for (int x = 0; x < width; ++x) {
                    out[x * 3] = blue[x];
                    out[x * 3 + 1] = green[x];
                    out[x * 3 + 2] = red[x];
                }
                break;
            }
            case Layout::Unsupported: break;
            }
            // The row in which the data ended is kept with zeros in its missing part. Stepping y
            // past it stops the black fill below from erasing it.
            if (!ok) {
                complete = false;
                ++y;
                break;
            }
        }
        // Rows the data did not reach (or that an abort skipped) are black.
        for (; y < h.height; ++y) std::memset(bitmap.GetScanLine(y), 0, bitmap.RowLen());
        // A truncated image raises the abort flag, yet the bitmap keeps the rows that were
        // decoded.
        if (!complete) progress.Abort();
    } catch (const std::bad_alloc&) {
        progress.Abort();
    }
    // The position ends behind the whole image, palette included, however many bytes the decoder
    // used.
    stream.SetPosition(p0 + size);
}

// Packs one plane row, with runs limited to 63 because the count has six bits. 70 bytes of 0xFF
// become FF FF C7 FF, a run of 63 and one of 7. A run ends with its row, although RowDecoder would
// also accept one that goes on.
void IEPcxEncodeRow(const uint8_t* row, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = row[i];
        size_t run = 1;
        const size_t limit = std::min<size_t>(63, n - i);
        while (run < limit && row[i + run] == b) ++run;
        // A single byte of 0xC0 or more still needs a count in front, or it would be read as a
        // count itself.
        if (run > 1 || b >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | run));
        out.push_back(b);
        i += run;
    }
    // The header gives an even row length, so an odd row gets one zero byte. The row 05 05 05 C8
    // 07 becomes C3 05 C1 C8 07 00.
    if (n & 1) out.push_back(0);
}

namespace {

// Buffers the encoded rows and hands them to the stream in large pieces.
class PcxOutput {
public:
    // Nothing is flushed on destruction, so the user has to call Flush at the end.
    PcxOutput(TStream& s, TProgressRec& progress) : s_(s), progress_(progress) { buf_.reserve(kChunk + 4096); }
    std::vector<uint8_t>& Buffer() { return buf_; }
    void MaybeFlush() {
        if (buf_.size() >= kChunk) Flush();
    }
    void Flush() {
        // After a failed write the buffer is still emptied, and the row loop notices the abort
        // flag before it encodes the next row.
        if (!buf_.empty() && !s_.WriteExact(buf_.data(), static_cast<int64_t>(buf_.size()))) progress_.Abort();
        buf_.clear();
    }

private:
    static constexpr size_t kChunk = 256 * 1024;
    TStream& s_;
    TProgressRec& progress_;
    std::vector<uint8_t> buf_;
};

// The two-level copy of a page for 1-bit writing. A page of exactly two colours keeps them: the darker
// one (the first met on a tie) is bit 0 and palette entry 0. Any other page is thresholded to black and white.
bool TwoLevelCopy(const TIEBitmap& src, TIEBitmap& dst, TRGB& colour0, TRGB& colour1) {
    const int w = src.Width(), h = src.Height();
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * 3);
    TRGB found[2];
    int count = 0;
    // The first pass only counts colours and stops at the third, so a photograph usually costs
    // little more than a row.
    for (int y = 0; y < h && count <= 2; ++y) {
        IEBitmapRowToBGR(src, y, bgr.data());
        for (int x = 0; x < w; ++x) {
            // The row holds blue first, and the members of TRGB are filled in that same order.
            const TRGB c{bgr[x * 3], bgr[x * 3 + 1], bgr[x * 3 + 2]};
            if ((count >= 1 && c == found[0]) || (count >= 2 && c == found[1])) continue;
            if (count == 2) {
                count = 3;
                break;
            }
            found[count++] = c;
        }
    }
    // A page of one colour also comes this way and is thresholded, since there is no second colour
    // to keep.
    if (count != 2) {
        colour0 = kBlack;
        colour1 = kWhite;
        return dst.CopyAndConvertFormat(src, ie1g, ieThreshold);
    }
    // The strict comparison leaves found[0] as the dark colour when both greys are equal.
    const TRGB dark = IEGray(found[1]) < IEGray(found[0]) ? found[1] : found[0];
    colour0 = dark;
    colour1 = dark == found[0] ? found[1] : found[0];
    if (!dst.Allocate(w, h, ie1g)) return false;
    for (int y = 0; y < h; ++y) {
        IEBitmapRowToBGR(src, y, bgr.data());
        uint8_t* out = dst.GetScanLine(y);
        // Starting from zero makes each pixel the dark colour, so only the lighter ones need a
        // bit. Pixel 10 sets 0x20 in byte 1.
        std::memset(out, 0, dst.RowLen());
        for (int x = 0; x < w; ++x) {
            const TRGB c{bgr[x * 3], bgr[x * 3 + 1], bgr[x * 3 + 2]};
            if (!(c == dark)) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
    }
    return true;
}

} // namespace

void WritePcxStream(TStream& stream, const TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    const int w = bitmap.Width(), h = bitmap.Height();
    // The header stores w - 1 and h - 1 in 16 bits, so 65536 is the largest size that fits.
    if (bitmap.IsEmpty() || w > 65536 || h > 65536) {
        progress.Abort();
        return;
    }
    // One bit per sample means a two-level page whatever the number of samples. Otherwise the
    // product counts: 8 bits in 4 samples are cut to 3 samples and give 24, and 4 bits in 3
    // samples give 12, which is raised to 24 below.
    int depth = 1;
    if (params.BITSPERSAMPLE != 1) {
        if (params.SAMPLESPERPIXEL > 3) params.SAMPLESPERPIXEL = 3;
        depth = params.BITSPERSAMPLE * params.SAMPLESPERPIXEL;
    }
    // Depths the format has no layout for are written at the next one up.
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24) {
        if (depth >= 2 && depth <= 4) {
            depth = 4;
            params.BITSPERSAMPLE = 4;
            params.SAMPLESPERPIXEL = 1;
        } else if (depth >= 5 && depth <= 8) {
            depth = 8;
            params.BITSPERSAMPLE = 8;
            params.SAMPLESPERPIXEL = 1;
        } else {
            depth = 24;
            params.BITSPERSAMPLE = 8;
            params.SAMPLESPERPIXEL = 3;
        }
    }

    try {
        const int bits = depth == 1 ? 1 : depth == 4 ? 4 : 8;
        const int planes = depth == 24 ? 3 : 1;
        // At 4 bits a width of 13 needs (52 + 7) / 8 = 7 bytes, and the row length is rounded up
        // to 8 because PCX rows have an even number of bytes.
        const size_t dataBytes = (static_cast<size_t>(w) * static_cast<size_t>(bits) + 7) / 8;
        const size_t bytesPerLine = (dataBytes + 1) & ~size_t{1};
        std::array<TRGB, 16> headerPalette{};

        TIEBitmap copy;
        // Points to the caller's bitmap or to the converted copy, so the row loop can rely on ie1g
        // for depth 1 and on ie24RGB for the others.
        const TIEBitmap* image = &bitmap;
        std::unique_ptr<TIEQuantizer> quantizer;
        if (depth == 1) {
            headerPalette[0] = kBlack;
            headerPalette[1] = kWhite;
            if (bitmap.PixelFormat() != ie1g) {
                if (!TwoLevelCopy(bitmap, copy, headerPalette[0], headerPalette[1])) {
                    progress.Abort();
                    return;
                }
                image = &copy;
            }
        } else {
            if (bitmap.PixelFormat() != ie24RGB) {
                if (!copy.CopyAndConvertFormat(bitmap, ie24RGB)) {
                    progress.Abort();
                    return;
                }
                image = &copy;
            }
            if (depth != 24) {
                // Exists only for depths 4 and 8, and is needed until the end: it maps every row
                // and supplies the palette, which goes into the header for 16 colours and behind
                // the data for 256.
                quantizer = std::make_unique<TIEQuantizer>(*image, depth == 4 ? 16 : 256);
                if (depth == 4)
                    for (int i = 0; i < quantizer->ColorCount() && i < 16; ++i)
                        headerPalette[static_cast<size_t>(i)] = quantizer->PaletteEntry(i);
            }
        }

        // Fields not set below stay zero, among them the upper left corner, so the lower right one
        // is simply the size minus 1.
        uint8_t head[kPcxHeaderSize] = {};
        const bool rle = params.PCX_COMPRESSION != ioPCX_UNCOMPRESSED;
        auto put16 = [&](int at, uint32_t v) {
            head[at] = static_cast<uint8_t>(v);
            head[at + 1] = static_cast<uint8_t>(v >> 8);
        };
        head[0] = kManufacturer;
        head[1] = static_cast<uint8_t>(params.PCX_VERSION);
        head[2] = rle ? 1 : 0;
        head[3] = static_cast<uint8_t>(bits);
        put16(8, static_cast<uint32_t>(w - 1));
        put16(10, static_cast<uint32_t>(h - 1));
        put16(12, static_cast<uint32_t>(params.DPIX) & 0xFFFF);
        put16(14, static_cast<uint32_t>(params.DPIY) & 0xFFFF);
        for (size_t i = 0; i < 16; ++i) {
            head[16 + i * 3] = headerPalette[i].r;
            head[17 + i * 3] = headerPalette[i].g;
            head[18 + i * 3] = headerPalette[i].b;
        }
        head[65] = static_cast<uint8_t>(planes);
        put16(66, static_cast<uint32_t>(bytesPerLine));
        put16(68, depth == 24 ? 0 : 1);

        PcxOutput out(stream, progress);
        std::vector<uint8_t>& buf = out.Buffer();
        buf.insert(buf.end(), head, head + kPcxHeaderSize);

        std::vector<uint8_t> planeRows(bytesPerLine * static_cast<size_t>(planes), 0);
        std::vector<uint8_t> indices(depth == 4 ? static_cast<size_t>(w) : 0);
        // Both branches produce bytesPerLine bytes after decoding: IEPcxEncodeRow adds the padding
        // byte itself, and the uncompressed branch appends it here.
        auto emit = [&](const uint8_t* row) {
            if (rle) {
                IEPcxEncodeRow(row, dataBytes, buf);
            } else {
                buf.insert(buf.end(), row, row + dataBytes);
                buf.insert(buf.end(), bytesPerLine - dataBytes, 0);
            }
        };
        const int spare = (w & 7) ? 8 - (w & 7) : 0;
        // For a width of 13, spare is 3 and the mask 0xF8, so its complement 0x07 covers the three
        // unused bits. A width divisible by 8 gives 0xFF and changes nothing.
        const uint8_t lastMask = static_cast<uint8_t>(0xFF << spare);
        for (int y = 0; y < h; ++y) {
            progress.Report(static_cast<int>(static_cast<int64_t>(y) * 100 / h));
            if (progress.Aborted()) break;
            const uint8_t* src = image->GetScanLine(y);
            uint8_t* row = planeRows.data();
            switch (depth) {
            case 1:
                std::memcpy(row, src, dataBytes);
                row[dataBytes - 1] |= static_cast<uint8_t>(~lastMask); // bits past the width: set, like blank paper
                emit(row);
                break;
            case 4:
                quantizer->MapRow(src, indices.data(), w);
                for (int x = 0; x + 1 < w; x += 2)
                    row[x >> 1] = static_cast<uint8_t>((indices[static_cast<size_t>(x)] << 4) | indices[static_cast<size_t>(x) + 1]);
                // The last pixel of an odd width has no partner and takes the high half of its
                // byte, with 0 in the low half.
                if (w & 1) row[w >> 1] = static_cast<uint8_t>(indices[static_cast<size_t>(w) - 1] << 4);
                emit(row);
                break;
            case 8:
                quantizer->MapRow(src, row, w);
                emit(row);
                break;
            // Interleaved pixels are split into three rows, written in the order red, green, blue
            // that the reader expects.
            default: {
                uint8_t* red = row;
                uint8_t* green = row + bytesPerLine;
                uint8_t* blue = row + bytesPerLine * 2;
                for (int x = 0; x < w; ++x) {
                    blue[x] = src[x * 3];
                    green[x] = src[x * 3 + 1];
                    red[x] = src[x * 3 + 2];
                }
                emit(red);
                emit(green);
                emit(blue);
                break;
            }
            }
            out.MaybeFlush();
        }
        // The palette must be the last thing written and always has 256 entries, because the
        // reader takes the last 768 bytes of the image. Unused entries are black.
        if (depth == 8 && !progress.Aborted()) {
            buf.push_back(kTrailingPaletteMark);
            for (int i = 0; i < 256; ++i) {
                const TRGB c = i < quantizer->ColorCount() ? quantizer->PaletteEntry(i) : kBlack;
                buf.push_back(c.r);
                buf.push_back(c.g);
                buf.push_back(c.b);
            }
        }
        // Writes what is left below the chunk size. After an abort this can leave part of an image
        // in the stream, and the caller has to discard it.
        out.Flush();
    } catch (const std::bad_alloc&) {
        progress.Abort();
    }
}

void IEPcxReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview) {
    // A single image owns everything from the current position on, so a 256-colour palette is
    // looked for at the very end of the stream.
    ReadPcxStream(stream, bitmap, params, std::max<int64_t>(0, stream.Size() - stream.Position()), progress, preview);
}

void IEPcxWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    WritePcxStream(stream, bitmap, params, progress);
}

} // namespace vellumor
