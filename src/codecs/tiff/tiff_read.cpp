// TIFF page loading: directory selection, tags into the read state and the parameters, then the pixels:
// strips or tiles, decompression row by row, predictor, sub-byte expansion and sample conversion.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include <zlib.h>

#include "codecs/tiff/bit_reverse.h"
#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_codecs.h"
#include "codecs/tiff/tiff_meta.h"
#include "codecs/tiff/tiff_tags.h"
#include "codecs/tiff/tiff_vars.h"
#include "imagecore/transform.h"

namespace vellumor {

namespace {

// Progress of one page: percentages reported only when they change.
struct TPageProgress {
    TProgressRec& rec;
    int last = -1;
    // rec.val counts steps and the factor turns the count into percent, so rec.val has to be reset
    // before a new page. With 200 rows and a factor of 0.5 the 200 steps lead to 101 reports, 0 to
    // 100.
    void Step(double factor) {
        ++rec.val;
        const int pct = static_cast<int>(rec.val * factor);
        if (pct != last) {
            last = pct;
            rec.Report(pct);
        }
    }
};

// More samples per pixel than any layout of the sample conversion uses (RGB with extra samples included).
constexpr int kMaxSamples = 10;

// Row length in bytes of `width` pixels of the page's layout as the decompressors deliver it.
size_t FetchRowLength(const TTIFFVars& v, int64_t width) {
    // Bits are rounded up to whole bytes: 10 pixels of one 1-bit sample take (10 + 7) / 8 = 2
    // bytes. The 64-bit type keeps width * S * B from overflowing an int.
    const int64_t B = v.BitsPerSample, S = v.SamplesPerPixel;
    // In this YCbCr layout two neighbouring pixels share one Cb and one Cr, so a pair takes 4
    // bytes: 100 pixels need 200 bytes, not 300.
    if (v.Photometric == photoYCbCr && S == 3 && B == 8 && v.YCbCrSubsamplingH == 2 && v.YCbCrSubsamplingV == 1 &&
        v.Compression != compJPEG)
        return static_cast<size_t>(2 * width);
    return static_cast<size_t>((width * S * B + 7) / 8);
}

// Fetches the rows of one block (a strip, a tile, a plane of a strip) through its decompressor.
class TRowFetcher {
public:
    // The fetcher keeps a reference to the variables and a bare pointer to the block, so both must
    // outlive it.
    TRowFetcher(const TTIFFVars& v, const uint8_t* data, size_t len, int width, int rows, size_t rowLen, TProgressRec& progress)
        : v_(v), data_(data), len_(len), width_(width), rows_(rows), L_(rowLen), progress_(progress), row_(rowLen + 8) {
        // The row above the first one counts as all white in two-dimensional fax coding, hence
        // 0xFF. After this only the row decoder can change the line, through the pointer that Next
        // passes to it.
        if (v.Compression == compGroup3 || v.Compression == compGroup4) refLine_.assign(rowLen + 8, 0xFF);
    }
    ~TRowFetcher() {
        // A decoder that left state behind gets one closing call with null data and zero sizes. It
        // is made here because a block abandoned halfway also ends in the destructor.
        if (lzwState_ && v_.LZWDecoder) v_.LZWDecoder(nullptr, 0, 0, lzwState_, v_.FillOrder);
    }
    TRowFetcher(const TRowFetcher&) = delete;
    TRowFetcher& operator=(const TRowFetcher&) = delete;

    // The next row of L bytes, or null when the block has no more (or the data is bad: then the abort
    // flag tells). Fax rows are decoded straight into `into` when it is given (L bytes).
    const uint8_t* Next(uint8_t* into = nullptr) {
        // index_ counts calls, not delivered rows, so a failed row uses up its turn as well;
        // callers stop at the first null. A returned row must be used before the next call, which
        // may overwrite it.
        if (index_ >= rows_) return nullptr;
        const int i = index_++;
        switch (v_.Compression) {
        case compNone: {
            if (pos_ >= len_) return nullptr;
            // A block that ends inside a row still gives that row. With L_ = 100 and 250 bytes of
            // data, the third row has 50 bytes of data and 50 zeros; pos_ then stands at 300 and
            // the next call returns null.
            const size_t n = std::min(L_, len_ - pos_);
            std::memcpy(row_.data(), data_ + pos_, n);
            if (n < L_) std::memset(row_.data() + n, 0, L_ - n);
            pos_ += L_;
            if (v_.FillOrder == 2) TIFFReverseBits(row_.data(), n);
            return row_.data();
        }
        case compCCITT1D: {
            if (pos_ >= len_) return nullptr;
            uint8_t* out = into ? into : row_.data();
            // The result is the number of bytes used. A 0 would leave pos_ in place and decode the
            // same bytes again for each remaining row, so it ends the block.
            const size_t used = TIFFDecodeMHRow(out, data_ + pos_, len_ - pos_, width_, v_.FillOrder);
            if (used == 0) return nullptr;
            pos_ += used;
            return out;
        }
        case compGroup3:
        case compGroup4: {
            // The position is kept in bits here, because a coded row may end in the middle of a
            // byte.
            if (bitPos_ >= static_cast<int64_t>(len_) * 8) return nullptr;
            const bool twoD = v_.Compression == compGroup4 || (v_.T4Options & 1);
            const bool g3 = v_.Compression == compGroup3 || (v_.T4Options & 4);
            uint8_t* out = into ? into : row_.data();
            int64_t next;
            if (twoD)
                next = TIFFDecode2DRow(out, data_, len_, width_, refLine_.data(), bitPos_, v_.FillOrder, g3);
            else
                next = TIFFDecode1DRow(out, data_, len_, width_, bitPos_, v_.FillOrder);
            // A position that has not moved forward means no row was found; the strip ends instead
            // of repeating the same bits.
            if (next <= bitPos_) return nullptr;
            bitPos_ = next;
            return out;
        }
        case compLZW: {
            if (!v_.LZWDecoder) return nullptr;
            // The decoder gets the whole block on each call and finds its place through lzwState_,
            // so a fetcher must not be reused for a second block. Null from it counts as bad data
            // and aborts the page.
            const uint8_t* r = v_.LZWDecoder(data_, static_cast<int64_t>(len_), static_cast<int>(L_), lzwState_, v_.FillOrder);
            if (!r) {
                progress_.Abort();
                return nullptr;
            }
            return r;
        }
        case compDeflate:
        case compAdobeDeflate: {
            // The whole block is inflated on the first call; later calls step through the result,
            // where row i starts at i * L_. A row that does not lie fully inside inflated_ ends
            // the block.
            if (i == 0 && !Inflate()) return nullptr;
            const size_t at = static_cast<size_t>(i) * L_;
            if (at + L_ > inflated_.size()) return nullptr;
            return inflated_.data() + at;
        }
        case compPackBits: {
            if (pos_ >= len_) return nullptr;
            // PackBits rows are packed one by one, so pos_ moves by the bytes consumed and not by
            // L_.
            pos_ += TIFFPackBitsDecodeRow(row_.data(), L_, data_ + pos_, len_ - pos_, v_.FillOrder);
            return row_.data();
        }
        default:
            return nullptr;
        }
    }

private:
    // Data bit-reversed as a whole before decompression (fill order 2 with the byte-oriented codings).
    void ReverseOwnedCopy() {
        // The caller's buffer is const, so the reversal works on a copy. data_ points into owned_
        // from here on, while len_ stays right because the size is the same.
        owned_.assign(data_, data_ + len_);
        TIFFReverseBits(owned_.data(), owned_.size());
        data_ = owned_.data();
    }

    bool Inflate() {
        if (v_.FillOrder == 2) ReverseOwnedCopy();
        // Deflate expands at most about 1032 to 1: rows the data cannot hold get no memory.
        const size_t want = std::min(static_cast<size_t>(rows_) * L_, (len_ + 1) * 1032);
        inflated_.assign(want, 0);
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK) {
            progress_.Abort();
            return false;
        }
        zs.next_in = const_cast<Bytef*>(data_);
        zs.avail_in = static_cast<uInt>(std::min<size_t>(len_, UINT_MAX));
        zs.next_out = inflated_.data();
        zs.avail_out = static_cast<uInt>(std::min<size_t>(want, UINT_MAX));
        // With Z_FINISH, zlib returns Z_STREAM_END at the proper end of the stream and Z_BUF_ERROR
        // when input or output space runs out first. Either way the rows that came out are kept; a
        // data error also sets the abort flag.
        const int rc = inflate(&zs, Z_FINISH);
        const size_t got = want - zs.avail_out;
        inflateEnd(&zs);
        if (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) progress_.Abort();
        // Whole rows alone are kept: with L_ = 100 and 250 bytes inflated, the buffer shrinks to
        // 200 and serves two rows. The max avoids a division by zero for an empty row length.
        inflated_.resize(got - got % std::max<size_t>(1, L_));
        if (got < want && rc != Z_OK && rc != Z_BUF_ERROR) return !inflated_.empty();
        return true;
    }

    const TTIFFVars& v_;
    // Points into the caller's buffer, or into owned_ once the bits have been reversed.
    const uint8_t* data_;
    size_t len_;
    int width_;
    int rows_;
    size_t L_;
    TProgressRec& progress_;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> refLine_;
    std::vector<uint8_t> inflated_;
    std::vector<uint8_t> owned_;
    std::unique_ptr<TLZWState> lzwState_;
    // Byte position for uncompressed, CCITT 1D and PackBits data. Group 3 and 4 use bitPos_, LZW
    // keeps its place in lzwState_, and deflate goes by the row number.
    size_t pos_ = 0;
    int64_t bitPos_ = 0;
    int index_ = 0;
};

// Undoes horizontal differencing in place (values in host order).
void UndoPredictor(const TTIFFVars& v, uint8_t* row, int width) {
    const int S = v.SamplesPerPixel, B = v.BitsPerSample;
    if (width <= 1) return;
    if (B == 8) {
        const size_t n = static_cast<size_t>(width) * S;
        // Each byte adds the already restored byte S places before it, so the loop must run
        // forward. Sums wrap at 256: a stored 250 after a 10 gives 4.
        for (size_t i = static_cast<size_t>(S); i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - S]);
    } else if (B == 16) {
        const size_t n = static_cast<size_t>(width) * S;
        for (size_t i = static_cast<size_t>(S); i < n; ++i) {
            uint16_t a, b;
            // memcpy moves the 16-bit values without asking that row be aligned. The offset of S
            // values is the same channel of the previous pixel.
            std::memcpy(&a, row + 2 * i, 2);
            std::memcpy(&b, row + 2 * (i - S), 2);
            a = static_cast<uint16_t>(a + b);
            std::memcpy(row + 2 * i, &a, 2);
        }
    }
}

// Carries a page from the stream to the bitmap: a block is read, TRowFetcher yields its rows,
// Prepare turns each into plain samples in rowBuf_, and conv_ writes them as pixels. JPEG blocks
// and fax rows that need no conversion take shorter paths. ReadStrips or ReadTiles does the work;
// FillRowsNotWritten belongs after ReadStrips, since it relies on the rows marked there.
class TPageReader {
    // One block of each plane, with the decompressor of each.
    struct TPlaneGroup {
        // fetchers[p] reads from data[p] without a copy, so the buffers may change only together
        // with the fetchers, as ReadPlaneGroup does.
        std::vector<std::vector<uint8_t>> data;
        std::vector<std::unique_ptr<TRowFetcher>> fetchers;
    };

public:
    TPageReader(TTIFFVars& v, TIEBitmap& page, TStream& stream, int64_t base, TProgressRec& progress)
        : v_(v), page_(page), s_(stream), base_(base), progress_(progress), pp_{progress},
          conv_(v, page.PixelFormat()) {
        size_ = s_.Size();
        // This is a starting size; Prepare enlarges the buffer when a row needs more.
        rowBuf_.resize(FetchRowLength(v, std::max<int64_t>(v.ImageWidth, v.TileWidth)) * 2 + 64);
    }

    // Reads the strips of the page.
    void ReadStrips() {
        const size_t nStrips = v_.StripOffsets.size();
        const int64_t H = v_.ImageLength, W = v_.ImageWidth;
        const int S = v_.SamplesPerPixel, B = v_.BitsPerSample;
        // Percent that one page row is worth; the Step calls scale it when they cover less or more
        // than a row.
        perRow_ = H > 0 ? 100.0 / static_cast<double>(H) : 0;
        progress_.val = 0;
        if (v_.PlanarConfig == 2 && S > 1) {
            ReadPlanarStrips();
            return;
        }
        int64_t s = 0;
        // s is the page row where strip k starts: with H = 100 and 40 rows per strip these are 0,
        // 40 and 80, and the last strip has 20 rows. A strip skipped by continue still moves s on,
        // so later strips keep their place.
        for (size_t k = 0; k < nStrips && s < H; ++k, s += v_.RowsPerStrip) {
            const int64_t off = int64_t{v_.StripOffsets[k]} + base_;
            int64_t n = k < v_.StripByteCounts.size() ? v_.StripByteCounts[k] : 0;
            const int64_t rows = std::min<int64_t>(v_.RowsPerStrip, H - s);
            // The size of uncompressed data follows from the layout, so a smaller byte count is
            // raised to it. B / 8 is 0 below 8 bits, where the count from the file stands.
            if (v_.Compression == compNone) n = std::max<int64_t>(n, v_.RowsPerStrip * W * S * (B / 8));
            // A count of zero, or none at all, is read as everything up to the end of the file.
            if (n == 0) n = size_ - off;
            if (off < 0 || off >= size_ || n <= 0) continue;
            if (v_.Compression == compNone && v_.RowsPerStrip == H && B == 8) {
                // One strip of uncompressed 8-bit rows: read a row at a time (subsampled YCbCr rows are
                // shorter than width x samples).
                const size_t L = FetchRowLength(v_, W);
                std::vector<uint8_t> row(L);
                s_.SetPosition(off);
                for (int64_t u = 0; u < rows && !progress_.Aborted(); ++u) {
                    if (s_.Read(row.data(), static_cast<int64_t>(L)) <= 0) break;
                    // Each row passes through DecodeBlock as a block of its own, so the strip is
                    // never held in memory as a whole.
                    DecodeBlock(row.data(), L, static_cast<int>(s + u), 1, static_cast<int>(W), 0);
                }
            } else {
                // The count comes from the file and may run past its end; it is cut before buf_ is
                // sized, so the buffer cannot grow beyond what the stream holds.
                n = std::min(n, size_ - off);
                buf_.resize(static_cast<size_t>(n));
                s_.SetPosition(off);
                n = s_.Read(buf_.data(), n);
                DecodeBlock(buf_.data(), static_cast<size_t>(n), static_cast<int>(s), static_cast<int>(rows),
                            static_cast<int>(W), 0);
            }
            if (progress_.Aborted()) break;
        }
    }

    void ReadTiles(int64_t singleTile) {
        const int64_t TW = v_.TileWidth, TL = v_.TileLength, W = v_.ImageWidth, H = v_.ImageLength;
        const bool planar = v_.PlanarConfig == 2 && v_.SamplesPerPixel > 1;
        if (planar && !PlanarLayoutReadable()) {
            progress_.Abort();
            return;
        }
        // Both sizes are cast to int below, and the width is multiplied by pixel sizes; the limit
        // leaves a factor of 64 before an int would overflow.
        if (TW < 1 || TL < 1 || TW > INT_MAX / 64 || TL > INT_MAX / 64) {
            progress_.Abort();
            return;
        }
        const TIEPixelFormat pf = page_.PixelFormat();
        if (pf != ie24RGB && pf != ie1g && pf != ie8g && pf != ie8p && pf != ie16g && pf != ie48RGB && pf != ieCMYK) {
            progress_.Abort();
            return;
        }
        // PutTileRow copies 1-bit tiles from byte c / 8 on, so each tile has to start on a byte
        // boundary. With a width of 12 the second tile would begin in the middle of byte 1.
        if (pf == ie1g && TW % 8 != 0) {
            progress_.Abort();
            return;
        }
        perRow_ = H > 0 ? 100.0 / static_cast<double>(H) : 0;
        progress_.val = 0;
        // Separate planes: the tiles of plane p follow those of plane p - 1, as many for each plane.
        const size_t planeStride = planar ? v_.TileOffsets.size() / static_cast<size_t>(v_.SamplesPerPixel) : 0;
        // With separate planes the loop walks the tiles of the first plane, and ReadPlaneGroup
        // reaches the others by adding the stride. Three planes and 12 offsets make 4 tiles, and
        // tile 1 takes offsets 1, 5 and 9.
        const size_t nTiles = planar ? planeStride : v_.TileOffsets.size();
        const size_t planeL = static_cast<size_t>(TW) * static_cast<size_t>(v_.BitsPerSample / 8);
        TPlaneGroup group;
        const int bpp = IEBitsPerPixel(pf);
        // Each tile row is converted into a scratch row of the tile's width, then its visible part copied.
        const uint64_t tileRowLen = TIEBitmap::RowLengthFor(static_cast<int>(TW), pf);
        const uint64_t bytesPerTile = std::max<uint64_t>(1, static_cast<uint64_t>(TW) * TL * bpp / 8);
        if (bytesPerTile > TIEBitmap::MaxAllocation()) {
            progress_.Abort();
            return;
        }
        tileRow_.assign(static_cast<size_t>(tileRowLen) + 8, 0);
        if (v_.AlphaMask) tileMask_.assign(static_cast<size_t>(TW), 255);
        int64_t c = 0, r = 0;
        const size_t first = singleTile >= 0 ? static_cast<size_t>(singleTile) : 0;
        // c and r are the page position of tile k and move on even when its offset is unusable, so
        // later tiles keep their places. With W = 1000 and TW = 256 there are 4 tiles across, the
        // last with 1000 - 768 = 232 visible columns. A single requested tile is drawn at 0, 0 and
        // ends the loop.
        for (size_t k = first; k < nTiles && r < H; ++k) {
            const int64_t off = int64_t{v_.TileOffsets[k]} + base_;
            int64_t n = k < v_.TileByteCounts.size() ? v_.TileByteCounts[k] : 0;
            if (n == 0) n = size_ - off;
            if (planar) {
                ReadPlaneGroup(group, v_.TileOffsets, v_.TileByteCounts, k, planeStride, static_cast<int>(TL),
                               static_cast<int>(TW), planeL, false);
                DecodePlanarTile(group, static_cast<int>(r), static_cast<int>(c), static_cast<int>(TW),
                                 static_cast<int>(TL), static_cast<int>(std::min(TW, W - c)));
            } else if (off >= 0 && off < size_ && n > 0) {
                n = std::min(n, size_ - off);
                buf_.assign(static_cast<size_t>(n), 0);
                s_.SetPosition(off);
                n = s_.Read(buf_.data(), n);
                const int64_t visible = std::min(TW, W - c);
                DecodeTile(buf_.data(), static_cast<size_t>(n), static_cast<int>(r), static_cast<int>(c),
                           static_cast<int>(TW), static_cast<int>(TL), static_cast<int>(visible));
            }
            if (progress_.Aborted() || singleTile >= 0) break;
            c += TW;
            if (c >= W) {
                c = 0;
                r += TL;
            }
        }
    }

    // Fills every page row that no strip wrote.
    void FillRowsNotWritten(uint8_t blank) {
        // written_ stays empty when no row was ever marked, so its size is tested before it is
        // indexed; the whole page is blanked then.
        for (int y = 0; y < page_.Height(); ++y)
            if (y >= static_cast<int>(written_.size()) || !written_[static_cast<size_t>(y)])
                std::memset(page_.GetScanLine(y), blank, page_.RowLen());
    }

private:
    void MarkWritten(int y) {
        if (written_.empty()) written_.assign(static_cast<size_t>(page_.Height()), 0);
        // A row counts as written only if the converter really produces pixels; otherwise it has
        // to stay open for FillRowsNotWritten.
        if (conv_.WritesPixels()) written_[static_cast<size_t>(y)] = 1;
    }

    // Decodes a chunky block into page rows startRow.. at byte offset 0.
    void DecodeBlock(const uint8_t* data, size_t len, int startRow, int rows, int width, int /*column*/) {
        if (v_.Compression == compOldJPEG || v_.Compression == compJPEG) {
            DecodeJPEGBlock(data, len, startRow, 0, rows, width);
            return;
        }
        if (DecodesFaxIntoPage(width)) {
            DecodeFaxIntoPage(data, len, startRow, rows, width);
            return;
        }
        const size_t L = FetchRowLength(v_, width);
        TRowFetcher f(v_, data, len, width, rows, L, progress_);
        for (int i = 0; i < rows && !progress_.Aborted(); ++i) {
            const uint8_t* row = f.Next();
            if (!row) break;
            const int y = startRow + i;
            if (y >= page_.Height()) break;
            // Without alpha from the converter the mask is not touched and keeps the value
            // ReadStream filled it with.
            uint8_t* mask = v_.AlphaMask && conv_.CarriesAlpha() ? v_.AlphaMask->GetScanLine(y) : nullptr;
            const size_t n = Prepare(row, L, width);
            // Rows shorter than the page are blank first, so nothing of the row stays unset.
            if (n < L) std::memset(page_.GetScanLine(y), 0xFF, page_.RowLen());
            // The source is rowBuf_, where Prepare left the finished samples, not the row that
            // came from the fetcher.
            conv_.Convert(rowBuf_.data(), n, page_.GetScanLine(y), page_.RowLen(), mask, std::min(width, page_.Width()));
            MarkWritten(y);
            pp_.Step(perRow_);
        }
    }

    // Fax rows land in the page as they are decoded: a whole-width bilevel page whose rows need no
    // inversion.
    bool DecodesFaxIntoPage(int width) const {
        // The width has to match because the decoder writes a full row of that many pixels
        // directly into the scan line.
        return v_.Compression >= compCCITT1D && v_.Compression <= compGroup4 && conv_.kind() == TTIFFSampleConverter::Kind::Bilevel &&
               !conv_.Inverts() && page_.PixelFormat() == ie1g && width == page_.Width();
    }

    // The rows of one fax strip decoded straight into page rows. A row the data cannot deliver ends the
    // strip and stays unwritten (it is blanked afterwards like every row no strip reached).
    void DecodeFaxIntoPage(const uint8_t* data, size_t len, int startRow, int rows, int width) {
        TRowFetcher f(v_, data, len, width, rows, FetchRowLength(v_, width), progress_);
        const int last = std::min(startRow + rows, page_.Height());
        for (int y = startRow; y < last && !progress_.Aborted(); ++y) {
            if (!f.Next(page_.GetScanLine(y))) break;
            MarkWritten(y);
            pp_.Step(perRow_);
        }
    }

    void DecodeTile(const uint8_t* data, size_t len, int r, int c, int TW, int TL, int visible) {
        if (v_.Compression == compOldJPEG || v_.Compression == compJPEG) {
            DecodeJPEGBlock(data, len, r, c, TL, TW);
            return;
        }
        const size_t L = FetchRowLength(v_, TW);
        // The fetcher works with the full tile width and height, since the coded rows include the
        // padding of edge tiles. Rows below the page and columns beyond `visible` are dropped
        // afterwards.
        TRowFetcher f(v_, data, len, TW, TL, L, progress_);
        for (int i = 0; i < TL && !progress_.Aborted(); ++i) {
            const uint8_t* row = f.Next();
            if (!row) break;
            const int y = r + i;
            if (y >= page_.Height()) break;
            PutTileRow(Prepare(row, L, TW), y, c, TW, visible);
        }
    }

    // The tiles of every plane at one grid cell, interleaved row by row.
    void DecodePlanarTile(TPlaneGroup& g, int r, int c, int TW, int TL, int visible) {
        for (int i = 0; i < TL && !progress_.Aborted(); ++i) {
            // A length of 0 means that some plane has run out, which ends the tile; rows already
            // put into the page stay.
            const size_t n = NextPlanarRow(g, TW);
            if (n == 0) break;
            const int y = r + i;
            if (y >= page_.Height()) break;
            PutTileRow(n, y, c, TW, visible);
        }
    }

    // Converts the prepared row of a tile (n bytes in rowBuf_) and copies its visible part into page row y
    // at column c.
    void PutTileRow(size_t n, int y, int c, int TW, int visible) {
        const TIEPixelFormat pf = page_.PixelFormat();
        const int bpp = IEBitsPerPixel(pf);
        const bool withMask = v_.AlphaMask && conv_.CarriesAlpha();
        // Convert produces TW pixels, but the last tile across may have fewer columns left on the
        // page; writing straight into the scan line would run past its end.
        conv_.Convert(rowBuf_.data(), n, tileRow_.data(), tileRow_.size(), withMask ? tileMask_.data() : nullptr, TW);
        // Positions are in bytes. A 1-bit tile at column 64 with 20 visible pixels goes to byte 8
        // and copies (20 + 7) / 8 = 3 bytes; a 24-bit one goes to byte 192 and copies 60.
        const size_t dstOff = pf == ie1g ? static_cast<size_t>(c) / 8 : static_cast<size_t>(c) * static_cast<size_t>(bpp / 8);
        size_t bytes = pf == ie1g ? (static_cast<size_t>(visible) + 7) / 8 : static_cast<size_t>(visible) * static_cast<size_t>(bpp / 8);
        if (dstOff >= page_.RowLen()) return;
        bytes = std::min(bytes, page_.RowLen() - dstOff);
        std::memcpy(page_.GetScanLine(y) + dstOff, tileRow_.data(), bytes);
        if (withMask) std::memcpy(v_.AlphaMask->GetScanLine(y) + c, tileMask_.data(), static_cast<size_t>(visible));
        // A tile row is only part of a page row and is weighted by its share of the width: with 4
        // equal tiles across, each step is worth a quarter of a row.
        pp_.Step(perRow_ * visible / std::max<int64_t>(1, v_.ImageWidth));
    }

    // Copies a fetched row into the work buffer, swaps 16-bit values of big-endian files, undoes the
    // predictor and expands sub-byte samples. Returns the bytes of the prepared row.
    size_t Prepare(const uint8_t* row, size_t L, int width) {
        const int B = v_.BitsPerSample;
        // Sub-byte samples expand to one byte each: room for every sample of the row.
        const size_t need = std::max(2 * L, static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(v_.SamplesPerPixel)) + 16;
        // Resizing may move the buffer, so w is taken after it. The incoming row is not affected,
        // as it lies in a fetcher's buffer or in chunky_.
        if (rowBuf_.size() < need) rowBuf_.resize(need);
        uint8_t* w = rowBuf_.data();
        if (B == 2 || B == 3 || B == 4 || B == 5 || B == 6 || B == 7) {
            const bool ccitt = v_.Compression >= compCCITT1D && v_.Compression <= compGroup4;
            if (B == 4) {
                for (size_t i = 0; i < L; ++i) {
                    // Each byte gives two samples, high half first: 0xA7 becomes 10 and 7. With an
                    // odd number of samples the padding half byte at the end is expanded too.
                    w[2 * i] = static_cast<uint8_t>(row[i] >> 4);
                    w[2 * i + 1] = static_cast<uint8_t>(row[i] & 15);
                }
                L *= 2;
            } else if (!ccitt) {
                // Padding bits at the end of a row are not turned into samples: five 2-bit pixels
                // lie in 2 bytes, which have room for 8 values, and 5 are taken.
                const size_t values = std::min<size_t>(static_cast<size_t>(width) * v_.SamplesPerPixel, L * 8 / B);
                for (size_t i = 0; i < values; ++i) {
                    const size_t bit = i * B;
                    // A sample of up to 7 bits touches at most two bytes, so a 16-bit window is
                    // enough. For B = 3 and i = 5 the sample starts at bit 15, the last bit of
                    // byte 1; the shift is 16 - 3 - 7 = 6 and the mask is 7. Past the last byte
                    // the window is filled with zeros.
                    const unsigned two = (unsigned{row[bit / 8]} << 8) | (bit / 8 + 1 < L ? row[bit / 8 + 1] : 0);
                    w[i] = static_cast<uint8_t>((two >> (16 - B - bit % 8)) & ((1u << B) - 1));
                }
                L = values;
            } else {
                std::memcpy(w, row, L);
            }
            if (v_.Photometric <= photoBlackIsZero) {
                // Stretches 2, 4 and 7-bit gray samples toward the 8-bit range: 3 * 85 and 15 * 17
                // give 255, and 127 * 2 gives 254. Higher photometric values, palette pages among
                // them, keep their samples, because an index must not be scaled.
                const int mul = B == 4 ? 17 : B == 2 ? 85 : B == 7 ? 2 : 1;
                if (mul != 1)
                    for (size_t i = 0; i < L; ++i) w[i] = static_cast<uint8_t>(w[i] * mul);
            }
            return L;
        }
        std::memcpy(w, row, L);
        // The swap has to come before the predictor, which adds whole 16-bit numbers in host
        // order. Swapping for big-endian files supposes a little-endian host.
        if (B == 16 && !v_.IntelOrder) {
            for (size_t i = 0; i + 1 < L; i += 2) std::swap(w[i], w[i + 1]);
        }
        // The predictor tag is followed only for LZW and deflate data. The pixel count is also
        // held to the complete pixels in L bytes, so a short row is not overrun.
        if (v_.Predictor == 2 && (v_.Compression == compLZW || v_.Compression == compDeflate || v_.Compression == compAdobeDeflate))
            UndoPredictor(v_, w, static_cast<int>(std::min<size_t>(static_cast<size_t>(width),
                                                                   L / std::max(1, v_.SamplesPerPixel * B / 8))));
        return L;
    }

    // Reads block first + p * stride of the offsets for every plane p (a strip row-group or a tile of
    // each plane), each into its own buffer with its own decompressor.
    void ReadPlaneGroup(TPlaneGroup& g, const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& counts,
                        size_t first, size_t stride, int rows, int width, size_t planeL, bool padUncompressed) {
        const int S = v_.SamplesPerPixel;
        g.data.resize(static_cast<size_t>(S));
        g.fetchers.clear();
        for (int p = 0; p < S; ++p) {
            std::vector<uint8_t>& plane = g.data[static_cast<size_t>(p)];
            plane.clear();
            const size_t k = first + static_cast<size_t>(p) * stride;
            // A plane whose offset is absent or outside the stream is left with an empty buffer,
            // and the loop goes on to the next plane.
            if (k < offsets.size()) {
                const int64_t off = int64_t{offsets[k]} + base_;
                int64_t n = k < counts.size() ? counts[k] : 0;
                // With padUncompressed set, a count below the full size of the block is raised to
                // it, as ReadStrips does for chunky data; the tile path passes false and takes the
                // count as it is.
                if (padUncompressed && v_.Compression == compNone) n = std::max<int64_t>(n, int64_t{rows} * static_cast<int64_t>(planeL));
                if (n == 0) n = size_ - off;
                if (off >= 0 && off < size_ && n > 0) {
                    n = std::min(n, size_ - off);
                    plane.resize(static_cast<size_t>(n));
                    s_.SetPosition(off);
                    // The buffer is cut to the bytes really read, with a negative result counted
                    // as none, so the fetcher does not take the zeros of the resize for data.
                    plane.resize(static_cast<size_t>(std::max<int64_t>(0, s_.Read(plane.data(), n))));
                }
            }
            // Even an empty plane gets its fetcher, because NextPlanarRow picks fetchers by plane
            // number.
            g.fetchers.push_back(std::make_unique<TRowFetcher>(v_, plane.data(), plane.size(), width, rows, planeL, progress_));
        }
    }

    // The next row of every plane of the group interleaved into one chunky row of `width` pixels and
    // prepared for conversion (into rowBuf_). Returns its length, or 0 when a plane has no more rows.
    size_t NextPlanarRow(TPlaneGroup& g, int width) {
        const int S = v_.SamplesPerPixel;
        const size_t sampleBytes = static_cast<size_t>(v_.BitsPerSample / 8);
        const size_t L = static_cast<size_t>(width) * sampleBytes * static_cast<size_t>(S);
        if (chunky_.size() < L) chunky_.resize(L);
        for (int p = 0; p < S; ++p) {
            const uint8_t* r = g.fetchers[static_cast<size_t>(p)]->Next();
            // A pixel needs all its samples, so one exhausted plane ends the whole group.
            if (!r) return 0;
            // Plane p starts p samples into the row and moves on by whole pixels: with three 8-bit
            // samples, pixel 4 of plane 1 lands at byte 4 * 3 + 1 = 13.
            uint8_t* d = chunky_.data() + static_cast<size_t>(p) * sampleBytes;
            const size_t step = static_cast<size_t>(S) * sampleBytes;
            if (sampleBytes == 1) {
                for (int x = 0; x < width; ++x, d += step) *d = r[x];
            } else {
                for (int x = 0; x < width; ++x, d += step, r += sampleBytes) std::memcpy(d, r, sampleBytes);
            }
        }
        // Prepare may undo the predictor after interleaving: a distance of S samples in the chunky
        // row is a distance of one sample within its plane.
        return Prepare(chunky_.data(), L, width);
    }

    // Planes this reader interleaves: whole-byte samples, at most kMaxSamples of them, in a coding that
    // gives rows (JPEG gives whole pictures).
    bool PlanarLayoutReadable() const {
        // NextPlanarRow moves samples as whole bytes, so packed ones, such as 4-bit samples,
        // cannot pass.
        return v_.SamplesPerPixel <= kMaxSamples && v_.BitsPerSample % 8 == 0 && v_.Compression != compJPEG &&
               v_.Compression != compOldJPEG;
    }

    // One plane per sample: each strip row-group is read plane by plane, the planes interleaved into
    // chunky rows and converted like chunky data.
    void ReadPlanarStrips() {
        const int S = v_.SamplesPerPixel;
        const int64_t H = v_.ImageLength, W = v_.ImageWidth;
        if (!PlanarLayoutReadable()) {
            progress_.Abort();
            return;
        }
        // The offsets list all strips of one plane before those of the next. With 100 rows, 40 per
        // strip and three planes there are 9 offsets and m is 3, so row group 1 reads strips 1, 4
        // and 7.
        const size_t m = v_.StripOffsets.size() / static_cast<size_t>(S);
        const size_t planeL = static_cast<size_t>(W) * static_cast<size_t>(v_.BitsPerSample / 8);
        TPlaneGroup g;
        int64_t s = 0;
        for (size_t h = 0; h < m && s < H && !progress_.Aborted(); ++h, s += v_.RowsPerStrip) {
            const int rows = static_cast<int>(std::min<int64_t>(v_.RowsPerStrip, H - s));
            ReadPlaneGroup(g, v_.StripOffsets, v_.StripByteCounts, h, m, rows, static_cast<int>(W), planeL, true);
            for (int i = 0; i < rows && !progress_.Aborted(); ++i) {
                const size_t n = NextPlanarRow(g, static_cast<int>(W));
                if (n == 0) break;
                const int y = static_cast<int>(s + i);
                if (y >= page_.Height()) break;
                uint8_t* mask = v_.AlphaMask && conv_.CarriesAlpha() ? v_.AlphaMask->GetScanLine(y) : nullptr;
                conv_.Convert(rowBuf_.data(), n, page_.GetScanLine(y), page_.RowLen(), mask, page_.Width());
                MarkWritten(y);
                pp_.Step(perRow_);
            }
        }
    }

    void DecodeJPEGBlock(const uint8_t* data, size_t len, int row, int column, int rows, int width) {
        TIEBitmap tmp;
        if (!TIFFDecodeJPEGBlock(v_, data, len, tmp, rows, width, progress_)) return;
        if (page_.PixelFormat() != ie24RGB || tmp.PixelFormat() != ie24RGB) return;
        // An edge tile can decode wider than what is left of the page, so its rows are clipped
        // here. No row is marked as written on this path, which is why ReadStream blanks compJPEG
        // pages before decoding.
        const int w = std::min(tmp.Width(), page_.Width() - column);
        for (int y = 0; y < tmp.Height() && row + y < page_.Height(); ++y) {
            if (w <= 0) break;
            std::memcpy(page_.GetScanLine(row + y) + static_cast<size_t>(column) * 3, tmp.GetScanLine(y), static_cast<size_t>(w) * 3);
        }
        // The whole block is one step, weighted with its number of rows.
        pp_.Step(perRow_ * rows);
    }

    TTIFFVars& v_;
    TIEBitmap& page_;
    TStream& s_;
    // Added to each offset taken from the file, for TIFF data that does not begin at the start of
    // the stream.
    int64_t base_;
    TProgressRec& progress_;
    TPageProgress pp_;
    TTIFFSampleConverter conv_;
    int64_t size_ = 0;
    double perRow_ = 0;
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> rowBuf_;
    std::vector<uint8_t> tileRow_;
    std::vector<uint8_t> tileMask_;
    // One flag per page row, set by MarkWritten and read by FillRowsNotWritten. Tile rows and JPEG
    // blocks do not set it.
    std::vector<uint8_t> written_;
    std::vector<uint8_t> chunky_;
};

// Reads the tags of the loaded directory into the read state. False when the load must stop.
bool ReadVars(const TTIFFEnv& env, TTIFFVars& v, const TIOParamsVals& params, TProgressRec& progress) {
    // When a single tile is asked for, the page takes on the size of a tile. Without tile tags
    // both values become -1, which ReadStream refuses before it decodes.
    if (params.TIFF_GETTILE != -1) {
        v.ImageWidth = static_cast<int32_t>(TIFFReadSingleValDef(env, tagTileWidth, static_cast<uint32_t>(-1)));
        v.ImageLength = static_cast<int32_t>(TIFFReadSingleValDef(env, tagTileLength, static_cast<uint32_t>(-1)));
    } else {
        v.ImageWidth = TIFFReadSingleVal(env, tagImageWidth);
        v.ImageLength = TIFFReadSingleVal(env, tagImageLength);
    }
    // The cap keeps the cast to int from turning a huge count into a negative one.
    v.SamplesPerPixel = static_cast<int>(std::min<uint32_t>(TIFFReadSingleVal(env, tagSamplesPerPixel), 0xFFFF));
    const int bpsCount = TIFFGetDataLength(env, tagBitsPerSample);
    if (bpsCount == 0) {
        v.BitsPerSample = static_cast<int>(TIFFTagDefault(tagBitsPerSample));
    } else if (bpsCount == 1) {
        v.BitsPerSample = static_cast<int>(TIFFReadSingleVal(env, tagBitsPerSample));
    } else {
        std::vector<uint32_t> bps;
        TIFFReadArrayIntegers(env, bps, tagBitsPerSample);
        if (!bps.empty()) {
            v.BitsPerSample = static_cast<int>(std::min<uint32_t>(bps.back(), 0xFFFF));
            // One depth serves all samples of the page, so mixed depths such as 5, 6, 5 are
            // refused.
            for (uint32_t b : bps)
                if (b != bps.back()) {
                    progress.Abort();
                    return false;
                }
        }
    }
    uint32_t rps = TIFFReadSingleVal(env, tagRowsPerStrip);
    // Zero and the largest 32-bit value both mean that the whole page is one strip. ImageLength
    // must be known by now, and a zero must not remain, since the strip loops advance by this
    // number.
    v.RowsPerStrip = (rps == 0 || rps == 0xFFFFFFFF) ? v.ImageLength : int64_t{rps};
    // -1 marks a page without tiles; later code takes a width or length of at least 1 as the sign
    // of a tiled page.
    v.TileWidth = TIFFFindTAG(tagTileWidth, env) >= 0 ? int64_t{TIFFReadSingleVal(env, tagTileWidth)} : -1;
    v.TileLength = TIFFFindTAG(tagTileLength, env) >= 0 ? int64_t{TIFFReadSingleVal(env, tagTileLength)} : -1;
    v.Photometric = static_cast<uint16_t>(TIFFReadSingleVal(env, tagPhotometric));
    v.PlanarConfig = static_cast<uint16_t>(TIFFReadSingleVal(env, tagPlanarConfig));
    v.Orientation = static_cast<uint16_t>(TIFFReadSingleVal(env, tagOrientation));
    v.Compression = static_cast<uint16_t>(TIFFReadSingleVal(env, tagCompression));
    TIFFReadArrayIntegers(env, v.StripOffsets, tagStripOffsets);
    TIFFReadArrayIntegers(env, v.StripByteCounts, tagStripByteCounts);
    TIFFReadArrayIntegers(env, v.TileOffsets, tagTileOffsets);
    TIFFReadArrayIntegers(env, v.TileByteCounts, tagTileByteCounts);
    if (TIFFFindTAG(tagColorMap, env) >= 0 && v.BitsPerSample >= 1 && v.BitsPerSample <= 16) {
        // The tag holds all reds, then all greens, then all blues. With 8 bits n is 256 and entry
        // 5 takes values 5, 261 and 517; a table that is too short is filled up with zeros.
        const size_t n = size_t{1} << v.BitsPerSample;
        std::vector<uint32_t> vals;
        TIFFReadArrayIntegers(env, vals, tagColorMap);
        vals.resize(3 * n, 0);
        // 16-bit values are reduced to their high byte, 65535 to 255. A table with nothing above
        // 255 is taken as 8-bit already, since shifting it would turn every colour black.
        const uint32_t mx = *std::max_element(vals.begin(), vals.end());
        const int shift = mx < 256 ? 0 : 8;
        v.ColorMap.resize(n);
        for (size_t i = 0; i < n; ++i)
            v.ColorMap[i] = TRGB::FromRGB(static_cast<uint8_t>(vals[i] >> shift), static_cast<uint8_t>(vals[n + i] >> shift),
                                          static_cast<uint8_t>(vals[2 * n + i] >> shift));
    }
    v.ResolutionUnit = static_cast<int>(TIFFReadSingleVal(env, tagResolutionUnit));
    v.XResolution = TIFFReadSingleRational(env, tagXResolution);
    v.YResolution = TIFFReadSingleRational(env, tagYResolution);
    v.Predictor = static_cast<int>(TIFFReadSingleVal(env, tagPredictor));
    v.JPEGTables = TIFFReadRawData(env, tagJPEGTables);
    v.T4Options = TIFFReadSingleVal(env, tagT4Options);
    v.T6Options = TIFFReadSingleVal(env, tagT6Options);
    v.FillOrder = static_cast<int>(TIFFReadSingleVal(env, tagFillOrder));
    // Other values fall back to 1, for which no bits are reversed.
    if (v.FillOrder != 1 && v.FillOrder != 2) v.FillOrder = 1;
    v.XPosition = TIFFReadSingleRational(env, tagXPosition);
    v.YPosition = TIFFReadSingleRational(env, tagYPosition);
    v.DocumentName = TIFFReadString(env, tagDocumentName);
    v.ImageDescription = TIFFReadString(env, tagImageDescription);
    v.PageName = TIFFReadString(env, tagPageName);
    v.Software = TIFFReadString(env, tagSoftware);
    v.Artist = TIFFReadString(env, tagArtist);
    v.PageNumber = static_cast<int>(TIFFReadIndexValN(env, tagPageNumber, 0, TIFFTagDefault(tagPageNumber)));
    v.PageTotal = static_cast<int>(TIFFReadIndexValN(env, tagPageNumber, 1, TIFFTagDefault(tagPageNumber)));
    // A subsampling of 0 is taken as the default.
    const uint32_t subDefault = TIFFTagDefault(tagYCbCrSubSampling);
    v.YCbCrSubsamplingH = static_cast<int>(TIFFReadIndexValN(env, tagYCbCrSubSampling, 0, subDefault));
    v.YCbCrSubsamplingV = static_cast<int>(TIFFReadIndexValN(env, tagYCbCrSubSampling, 1, subDefault));
    if (v.YCbCrSubsamplingH == 0) v.YCbCrSubsamplingH = static_cast<int>(subDefault);
    if (v.YCbCrSubsamplingV == 0) v.YCbCrSubsamplingV = static_cast<int>(subDefault);
    // The coefficients are replaced as a set of three; a shorter tag leaves the values v.YCbCr
    // started with.
    if (TIFFGetDataLength(env, tagYCbCrCoefficients) >= 3) {
        v.YCbCr.lumaRed = TIFFReadRationalIndex(env, tagYCbCrCoefficients, 0, v.YCbCr.lumaRed);
        v.YCbCr.lumaGreen = TIFFReadRationalIndex(env, tagYCbCrCoefficients, 1, v.YCbCr.lumaGreen);
        v.YCbCr.lumaBlue = TIFFReadRationalIndex(env, tagYCbCrCoefficients, 2, v.YCbCr.lumaBlue);
    }
    if (TIFFGetDataLength(env, tagReferenceBlackWhite) >= 6)
        for (int i = 0; i < 6; ++i)
            v.YCbCr.referenceBlackWhite[static_cast<size_t>(i)] =
                TIFFReadRationalIndex(env, tagReferenceBlackWhite, i, v.YCbCr.referenceBlackWhite[static_cast<size_t>(i)]);
    v.JPEGProc = TIFFReadSingleVal(env, tagJPEGProc);
    v.JPEGInterchangeFormat = TIFFReadSingleVal(env, tagJPEGInterchangeFormat);
    v.JPEGInterchangeFormatLength = TIFFReadSingleVal(env, tagJPEGInterchangeFormatLength);
    v.ExtraSamples = static_cast<int>(TIFFReadIndexValN(env, tagExtraSamples, 0, TIFFTagDefault(tagExtraSamples)));
    v.ExtraSampleCount = std::min(TIFFGetDataLength(env, tagExtraSamples), 10);
    for (int i = 0; i < v.ExtraSampleCount; ++i) v.ExtraSampleTypes[i] = static_cast<int>(TIFFReadIndexValN(env, tagExtraSamples, i, TIFFTagDefault(tagExtraSamples)));
    v.IntelOrder = env.IntelOrder;
    // A bilevel page without a photometric tag (2 by default) and a fax-era compression is white-is-zero.
    if (v.SamplesPerPixel == 1 && v.BitsPerSample == 1 && v.Compression >= compNone && v.Compression <= compGroup4 &&
        v.Photometric == photoRGB)
        v.Photometric = photoWhiteIsZero;
    return true;
}

void FillParams(const TTIFFVars& v, TIOParamsVals& p, int numi) {
    p.BITSPERSAMPLE = v.BitsPerSample;
    p.SAMPLESPERPIXEL = v.SamplesPerPixel;
    p.WIDTH = static_cast<int32_t>(v.ImageWidth);
    p.HEIGHT = static_cast<int32_t>(v.ImageLength);
    p.ORIGINALWIDTH = p.WIDTH;
    p.ORIGINALHEIGHT = p.HEIGHT;
    p.TIFF_BYTEORDER = v.IntelOrder ? ioLittleEndian : ioBigEndian;
    p.SetImageCount(numi);
    p.SetTIFF_Orientation(v.Orientation);
    p.TIFF_COMPRESSION = TIFFCompressionParam(v.Compression, v.T4Options);
    // Values the record has no name for leave it as it was.
    TIFFPhotometricParam(v.Photometric, p.TIFF_PHOTOMETINTEPRET);
    p.TIFF_PLANARCONF = v.PlanarConfig;
    p.TIFF_DOCUMENTNAME = v.DocumentName;
    p.TIFF_IMAGEDESCRIPTION = v.ImageDescription;
    p.TIFF_PAGENAME = v.PageName;
    p.TIFF_PAGENUMBER = v.PageNumber;
    p.TIFF_PAGECOUNT = v.PageTotal;
    p.TIFF_FILLORDER = v.FillOrder;
    p.EXIF_IMAGEDESCRIPTION = v.ImageDescription;
    p.EXIF_SOFTWARE = v.Software;
    p.EXIF_ARTIST = v.Artist;
    p.EXIF_ORIENTATION = v.Orientation;
    p.EXIF_RESOLUTIONUNIT = v.ResolutionUnit;
    p.FreeColorMap();
    if (!v.ColorMap.empty()) {
        p.COLORMAP = v.ColorMap;
        p.COLORMAPCOUNT = static_cast<int32_t>(v.ColorMap.size());
    }
    constexpr int kCentimetre = 3;
    // Turns a value per centimetre into one per inch: 118.11 * 2.54 is about 300.
    const double f = v.ResolutionUnit == kCentimetre ? 2.54 : 1.0;
    // The limits come before the cast, because converting a double outside the range of int is
    // undefined. Values in range are rounded, not cut.
    auto toDpi = [](double d) { return d > INT_MAX ? INT_MAX : d < 0 ? 0 : static_cast<int>(std::nearbyint(d)); };
    int dx = toDpi(v.XResolution * f), dy = toDpi(v.YResolution * f);
    // A resolution that rounds to 0 is replaced by the default, separately for each axis.
    if (dx == 0) dx = gDefaultDPIX;
    if (dy == 0) dy = gDefaultDPIY;
    p.SetDpiX(dx);
    p.SetDpiY(dy);
    p.EXIF_XRESOLUTION = v.XResolution * f;
    p.EXIF_YRESOLUTION = v.YResolution * f;
    auto toInt = [](double d) { return d > INT_MAX ? INT_MAX : d < INT_MIN ? INT_MIN : static_cast<int>(d); };
    p.TIFF_XPOS = toInt(v.XPosition * f);
    p.TIFF_YPOS = toInt(v.YPosition * f);
}

// The codings whose rows this reader fetches.
bool DecodesCompression(uint16_t compression) {
    // Has to stay in step with the cases of TRowFetcher::Next: a coding listed here without a case
    // there would load as a blank page. The two JPEG codings are the exception, as they do not go
    // through the fetcher.
    switch (compression) {
    case compNone:
    case compCCITT1D:
    case compGroup3:
    case compGroup4:
    case compLZW:
    case compOldJPEG:
    case compJPEG:
    case compDeflate:
    case compAdobeDeflate:
    case compPackBits: return true;
    default: return false;
    }
}

// The most rows of rowBytes bytes a coding can deliver from `bytes` bytes of data: every fax row
// costs at least one bit; a PackBits row at least two bytes for every 128 bytes of row; an LZW code
// takes at least 9 bits and gives at most 4096 bytes; deflate shrinks by at most about 1:1032.
// Uncompressed and JPEG data get no bound here (short uncompressed strips keep the rows they have).
uint64_t MostRowsFrom(uint16_t compression, uint64_t bytes, uint64_t rowBytes) {
    constexpr uint64_t kNoBound = UINT64_MAX;
    if (rowBytes == 0) return kNoBound;
    switch (compression) {
    case compCCITT1D:
    case compGroup3:
    case compGroup4: return bytes * 8;
    // A row of 300 bytes needs (300 + 127) / 128 = 3 runs, so at least 6 bytes; 600 bytes of data
    // hold at most 100 such rows.
    case compPackBits: return bytes / (2 * ((rowBytes + 127) / 128));
    // The + 1 keeps the division from making the bound too tight. 9 bytes give 72 / 9 + 1 = 9
    // codes, so at most 9 * 4096 / 100 = 368 rows of 100 bytes.
    case compLZW: return (bytes * 8 / 9 + 1) * 4096 / rowBytes;
    case compDeflate:
    case compAdobeDeflate: return (bytes + 64) * 1032 / rowBytes;
    default: return kNoBound;
    }
}

// Whether the page's strips or tiles, as far as the file holds them, can encode every row the page
// declares. Checked before the page's memory is taken: a few bytes of fax data must not make the
// reader allocate gigabytes for rows that cannot be there.
bool DataCanHoldPage(const TTIFFVars& v, int64_t fileSize, int64_t base) {
    const bool tiled = v.TileWidth >= 1 || v.TileLength >= 1;
    // Tiled pages may list their blocks under the strip tags; ReadStream makes the same
    // substitution before decoding, and the two have to agree.
    const auto& offsets = tiled && !v.TileOffsets.empty() ? v.TileOffsets : v.StripOffsets;
    const auto& counts = tiled && !v.TileOffsets.empty() ? v.TileByteCounts : v.StripByteCounts;
    uint64_t bytes = 0;
    for (size_t k = 0; k < offsets.size(); ++k) {
        const int64_t off = int64_t{offsets[k]} + base;
        if (off < 0 || off >= fileSize) continue;
        // An absent or zero count is taken as the rest of the file, the most it could be, so that
        // doubt leads to acceptance. Stated counts are cut at the end of the file.
        const int64_t count = k < counts.size() && counts[k] != 0 ? int64_t{counts[k]} : fileSize - off;
        bytes += static_cast<uint64_t>(std::min(count, fileSize - off));
    }
    const uint64_t S = static_cast<uint64_t>(std::max(1, v.SamplesPerPixel));
    uint64_t rows = 0, rowBytes = 0;
    if (tiled) {
        if (v.TileWidth < 1 || v.TileLength < 1) return true; // refused later with the tile checks
        // Tiles are counted with rounding up and at full size, as edge tiles are padded. A page of
        // 1000 x 600 in tiles of 256 x 256 has 4 across and 3 down, which makes 4 * 3 * 256 = 3072
        // tile rows.
        const uint64_t across = (static_cast<uint64_t>(v.ImageWidth) + v.TileWidth - 1) / v.TileWidth;
        const uint64_t down = (static_cast<uint64_t>(v.ImageLength) + v.TileLength - 1) / v.TileLength;
        rows = across * down * static_cast<uint64_t>(v.TileLength);
        rowBytes = FetchRowLength(v, v.TileWidth);
    } else if (v.PlanarConfig == 2 && S > 1) {
        // Each plane has rows of its own with one sample per pixel: 100 page rows in three planes
        // are 300 coded rows.
        rows = static_cast<uint64_t>(v.ImageLength) * S;
        rowBytes = (static_cast<uint64_t>(v.ImageWidth) * v.BitsPerSample + 7) / 8;
    } else {
        rows = static_cast<uint64_t>(v.ImageLength);
        rowBytes = FetchRowLength(v, v.ImageWidth);
    }
    return rows <= MostRowsFrom(v.Compression, bytes, rowBytes);
}

// The reader proper. With checkFormat the page is looked at as for decoding, and everything refused
// before any data is decoded is refused, but nothing is decoded: *checkFormat gets the pixel format.
void ReadStream(TIEBitmap* bitmap, TStream& stream, int& numi, TIOParamsVals* params, TProgressRec& progress,
                bool paramsOnly, std::unique_ptr<TIEMask>& alphaMask, bool translateBase, bool ignoreAlpha,
                bool isExifThumbnail, const TTIFFChainIndex* chain, TIEPixelFormat* checkFormat) {
    TTIFFVars v;
    TTIFFEnv env;
    env.Stream = &stream;
    // The position must be taken before the header is read, because offsets in the file count from
    // the start of the TIFF data.
    env.BaseOffset = translateBase ? stream.Position() : 0;
    numi = 0;
    uint8_t h[8];
    if (!stream.ReadExact(h, 8) || !((h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M'))) {
        progress.Abort();
        return;
    }
    env.IntelOrder = h[0] == 'I';
    uint32_t first;
    std::memcpy(&first, h + 4, 4);
    if (!env.IntelOrder) first = TIFFSwap32(first);
    // An offset of 0 means there is no directory. The call ends with numi at 0 and without setting
    // the abort flag.
    if (first == 0) return;
    const int index = params ? params->TIFF_IMAGEINDEX : -1;
    if (chain) {
        numi = static_cast<int>(chain->Directories.size());
        // With a chain index the directory is loaded directly instead of being searched for along
        // the chain. An index out of range returns quietly, without an abort.
        if (index < 0 || index >= numi || !TIFFLoadDirectory(chain->Directories[static_cast<size_t>(index)], env)) return;
    } else if (!TIFFReadIFD(index, first, env, numi)) {
        return;
    }
    // Without a parameter record the call serves to count the pages, and numi is already set.
    if (!params) return;
    if (params->TIFF_SUBINDEX >= 0) {
        const uint32_t sub = TIFFReadIndexValN(env, tagSubIFDs, params->TIFF_SUBINDEX, 0);
        if (sub != 0) {
            int subCount = 0;
            TIFFFreeTags(env);
            // The count goes to a variable of its own, so numi still tells the pages of the main
            // chain. The old tags are freed first because env now takes those of the
            // sub-directory; if there is no such entry, the main page is used.
            if (!TIFFReadIFD(0, sub, env, subCount)) return;
        }
    }
    if (!ReadVars(env, v, *params, progress)) return;
    v.Params = params;
    v.IgnoreAlpha = ignoreAlpha;
    TIFFReadMetadata(env, *params);
    // From here on the caller's record describes this page, even if a later check refuses to
    // decode it.
    FillParams(v, *params, numi);
    if (!((params->WIDTH != 0 && params->HEIGHT != 0) || isExifThumbnail)) {
        progress.Abort();
        return;
    }

    // ---------------------------------------------------------------- the pixels
    if (v.Compression == compLZW) {
        // A decoder set in the parameters goes before the global one. This stands ahead of the
        // paramsOnly return, so an LZW page without a decoder aborts even when just the parameters
        // are wanted.
        v.LZWDecoder = params->TIFF_LZWDECOMPFUNC ? params->TIFF_LZWDECOMPFUNC : DefTIFF_LZWDECOMPFUNC;
        if (!v.LZWDecoder) {
            progress.Abort();
            return;
        }
    }
    if (paramsOnly || (!bitmap && !checkFormat)) return;
    const int S = v.SamplesPerPixel, B = v.BitsPerSample, P = v.Photometric;
    // Four RGB samples count as colour plus alpha even without an extra-samples tag, and so do two
    // 8-bit samples. The mask is merely created here; its memory is taken after the size checks.
    if (!ignoreAlpha && ((S == 4 && v.ExtraSamples == 2) || (S >= 4 && v.ExtraSampleCount >= 1) || (S == 2 && B == 8) ||
                         (S == 4 && P == photoRGB))) {
        if (!alphaMask) alphaMask = std::make_unique<TIEMask>();
    }
    // A thumbnail may measure at most 400 pixels on either side.
    if (isExifThumbnail && (v.ImageWidth >= 401 || v.ImageLength >= 401)) {
        progress.Abort();
        return;
    }
    // After this test the casts of both sizes to int lose nothing.
    if (v.ImageWidth <= 0 || v.ImageLength <= 0 || v.ImageWidth > INT_MAX || v.ImageLength > INT_MAX) {
        progress.Abort();
        return;
    }
    const int W = static_cast<int>(v.ImageWidth), H = static_cast<int>(v.ImageLength);
    // A page with a JPEG interchange offset is treated as old-style JPEG under other compression
    // codes too, LZW excepted. It is decoded by TIFFDecodeOldJPEG and not by TPageReader, so the
    // list of codings and the row bound below do not apply to it.
    const bool oldJpeg = (v.Compression == compOldJPEG || (v.JPEGInterchangeFormat != 0 && v.Compression != compLZW)) && v.JPEGProc < 2;
    if (!oldJpeg && !DecodesCompression(v.Compression)) {
        // Nothing of the page could be shown: refused, not loaded blank.
        progress.Abort("compression " + std::to_string(v.Compression) + " is not supported");
        return;
    }
    if (!oldJpeg && !DataCanHoldPage(v, stream.Size(), env.BaseOffset)) {
        progress.Abort("the page declares " + std::to_string(W) + " x " + std::to_string(H) +
                       " pixels, more than its image data can hold");
        return;
    }
    // A mask handed in by the caller is used even if the page has no alpha, and then stays at 255.
    // Setting v.AlphaMask is what turns on the mask code in TPageReader; a format check allocates
    // nothing.
    if (alphaMask && !ignoreAlpha && !checkFormat) {
        if (!alphaMask->Allocate(W, H)) {
            progress.Abort();
            return;
        }
        alphaMask->Fill(255);
        v.AlphaMask = alphaMask.get();
    }
    if (B < 1 || B > 16 || S < 1 || S > kMaxSamples) {
        // No layout this reader knows: nothing to allocate pixels for (and no rows of absurd length).
        progress.Abort();
        return;
    }
    const TIEPixelFormat pf = oldJpeg || v.Compression == compJPEG ? ie24RGB : TIFFPagePixelFormat(v, params->ISNATIVEPIXELFORMAT);
    if (checkFormat) {
        // No bitmap is allocated in a format check, so the size limit is tested here, with the
        // product in 64 bits.
        const uint64_t total = TIEBitmap::RowLengthFor(W, pf) * static_cast<uint64_t>(H);
        if (total > TIEBitmap::MaxAllocation()) {
            progress.Abort("image of " + std::to_string(W) + " x " + std::to_string(H) + " needs " + std::to_string(total) +
                           " bytes, above the limit of " + std::to_string(TIEBitmap::MaxAllocation()));
            return;
        }
        *checkFormat = pf;
        return;
    }
    if (!bitmap->Allocate(W, H, pf)) {
        progress.Abort(bitmap->LastError());
        return;
    }
    // Every row is written below, decoded or blank.
    bitmap->PrefaultPixels();
    // Pixels no data reaches are white (index 0 for palette pages). Strip pages fill the rows no strip
    // reached once decoding is done; other pages are filled before.
    const bool tiledPage = v.TileWidth >= 1 || v.TileLength >= 1;
    const uint8_t blank = pf == ie8p ? 0 : 0xFF;
    // Tiles and compJPEG blocks do not mark the rows they write, so filling after decoding would
    // erase them; the fill has to come first.
    if (tiledPage || oldJpeg || v.Compression == compJPEG) std::memset(bitmap->Bits(), blank, bitmap->ByteSize());
    if (pf == ie8p) {
        // An 8-bit index reaches 256 entries, so a longer colour map, as 16-bit samples would
        // have, is cut.
        bitmap->SetPalette(v.ColorMap.data(), static_cast<int>(std::min<size_t>(v.ColorMap.size(), 256)));
    }
    if (oldJpeg) {
        TIFFDecodeOldJPEG(v, stream, env.BaseOffset, *bitmap, progress);
    } else {
        // The reader refers to v and does not copy it, so the offsets and sizes changed below
        // still reach it.
        TPageReader reader(v, *bitmap, stream, env.BaseOffset, progress);
        const bool tiled = v.TileWidth >= 1 || v.TileLength >= 1;
        if (tiled) {
            // ReadTiles looks at TileOffsets alone, so blocks listed under the strip tags are
            // copied over for it.
            if (v.TileOffsets.empty() && !v.StripOffsets.empty()) {
                v.TileOffsets = v.StripOffsets;
                v.TileByteCounts = v.StripByteCounts;
            }
            if (!v.TileOffsets.empty()) {
                int64_t single = params->TIFF_GETTILE;
                // A tile number out of range becomes -1, which would mean the whole page to
                // ReadTiles; the next test turns it into an abort.
                if (single >= 0 && static_cast<size_t>(single) >= v.TileOffsets.size()) single = -1;
                if (params->TIFF_GETTILE >= 0 && single < 0) {
                    progress.Abort();
                } else {
                    if (single >= 0) {
                        // A single tile: the page is the tile, so the tile grid starts and ends with it.
                        v.ImageWidth = v.TileWidth;
                        v.ImageLength = v.TileLength;
                    }
                    reader.ReadTiles(single);
                }
            }
        } else {
            if (!v.StripOffsets.empty()) reader.ReadStrips();
            // compJPEG pages are left out because they were blanked before decoding and their rows
            // are not marked. A page without strip offsets becomes entirely blank here.
            if (v.Compression != compJPEG) reader.FillRowsNotWritten(blank);
        }
    }
    if (v.AlphaMask) v.AlphaMask->SyncFull();
    if (params->TIFF_ENABLEADJUSTORIENTATION && v.Orientation != 1) {
        IEAdjustEXIFOrientation(*bitmap, v.Orientation);
        if (v.AlphaMask) {
            // The mask follows the page.
            TIEBitmap m;
            m.Assign(v.AlphaMask->AsBitmap());
            IEAdjustEXIFOrientation(m, v.Orientation);
            // A quarter turn swaps width and height, so the mask gets memory of the turned size
            // before the rows are copied back.
            v.AlphaMask->Allocate(m.Width(), m.Height());
            for (int y = 0; y < m.Height(); ++y) std::memcpy(v.AlphaMask->GetScanLine(y), m.GetScanLine(y), m.RowLen());
            v.AlphaMask->SyncFull();
        }
        // The pixels now stand upright; with the old value in the record, code that honours it
        // would turn the page a second time.
        params->SetTIFF_Orientation(1);
    }
}

} // namespace

void TIFFReadStream(TIEBitmap* bitmap, TStream& stream, int& numi, TIOParamsVals* params, TProgressRec& progress,
                    bool paramsOnly, std::unique_ptr<TIEMask>& alphaMask, bool translateBase, bool ignoreAlpha,
                    bool isExifThumbnail, const TTIFFChainIndex* chain) {
    ReadStream(bitmap, stream, numi, params, progress, paramsOnly, alphaMask, translateBase, ignoreAlpha, isExifThumbnail,
               chain, nullptr);
}

bool TIFFCheckPage(TStream& stream, int& numi, TIOParamsVals& params, TProgressRec& progress,
                   const TTIFFChainIndex* chain, TIEPixelFormat& format) {
    std::unique_ptr<TIEMask> mask;
    // Some refusals return without an abort, such as a page index out of range or a first
    // directory offset of 0. The format then stays ienull, which is why the result depends on
    // both.
    format = ienull;
    ReadStream(nullptr, stream, numi, &params, progress, false, mask, false, false, false, chain, &format);
    return !progress.Aborted() && format != ienull;
}

int _EnumTIFFImStream(TStream& stream) {
    // rec holds a pointer to this flag, so the flag has to live as long as rec does.
    bool aborting = false;
    TProgressRec rec;
    rec.Aborting = &aborting;
    int numi = 0;
    std::unique_ptr<TIEMask> mask;
    // With no parameter record the reader stops after counting. The directory offsets are taken
    // relative to the stream's current position, and a bad header leaves the count at 0.
    TIFFReadStream(nullptr, stream, numi, nullptr, rec, false, mask, true, true, false);
    return numi;
}

int EnumTIFFStream(TStream& stream) { return _EnumTIFFImStream(stream); }

int EnumTIFFIm(const std::string& fileName) {
    TFileStream fs(fileName, TFileMode::fmOpenRead);
    return _EnumTIFFImStream(fs);
}

} // namespace vellumor
