/*
 * Adapts the row and block decoders to the calls of a TIFF page reader. The row functions only
 * convert sizes and forward; whatever position or count they return is where the caller's next row
 * begins. The JPEG paths give the decoder a private abort flag, so a damaged block does not stop
 * the page, and they judge success mainly by whether a bitmap came out. Old-style JPEG pages are
 * first reassembled in memory from pieces of the stream, then decoded and copied into the page,
 * clipped to its size.
 */
#include "codecs/tiff/tiff_codecs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/jpeg/jpeg.h"
#include "codecs/tiff/ccitt.h"
#include "codecs/tiff/packbits.h"

namespace vellumor {

size_t TIFFDecodeMHRow(uint8_t* out, const uint8_t* in, size_t inLen, int width, int fillOrder) {
    return static_cast<size_t>(CCITTHuffmanGetLine(out, in, static_cast<int64_t>(inLen), width, fillOrder));
}

int64_t TIFFDecode1DRow(uint8_t* out, const uint8_t* in, size_t inLen, int width, int64_t bitPos, int fillOrder) {
    return _CCITTHuffmanGetLine(out, in, static_cast<int64_t>(inLen), width, bitPos, fillOrder);
}

int64_t TIFFDecode2DRow(uint8_t* out, const uint8_t* in, size_t inLen, int width, uint8_t* refLine, int64_t bitPos,
                        int fillOrder, bool g3) {
    return CCITT3_2D_GetLine(out, in, static_cast<int64_t>(inLen), width, refLine, bitPos, fillOrder, g3);
}

// The position starts at 0, so its final value is the number of input bytes consumed. The count of
// bytes produced is dropped: when the input ends early, the tail of `out` keeps its previous
// content.
size_t TIFFPackBitsDecodeRow(uint8_t* out, size_t outLen, const uint8_t* in, size_t inLen, int fillOrder) {
    int64_t pos = 0;
    PackBitsDecodeRow(in, static_cast<int64_t>(inLen), pos, out, static_cast<int>(outLen), fillOrder);
    return static_cast<size_t>(pos);
}

bool TIFFDecodeJPEGBlock(const TTIFFVars& v, const uint8_t* data, size_t len, TIEBitmap& out, int rows, int width,
                         TProgressRec& /*progress*/) {
    TIEJpegDecodeOptions opt;
    opt.tables = std::span<const uint8_t>(v.JPEGTables.data(), v.JPEGTables.size());
    // Any other photometric value leaves the option's default colour space in place.
    if (v.Photometric == photoRGB) opt.codedColorSpace = TIEJpegColorSpace::jcsRGB;
    else if (v.Photometric == photoYCbCr) opt.codedColorSpace = TIEJpegColorSpace::jcsYCbCr;
    else if (v.Photometric <= photoBlackIsZero) opt.codedColorSpace = TIEJpegColorSpace::jcsGray;
    TIEJpegInfo info;
    // The JPEG reader's own errors stay inside the block: it contributes what it decoded.
    bool silent = false;
    TProgressRec quiet;
    quiet.Aborting = &silent;
    // The result is ignored on purpose of the check below: a partly decoded bitmap still counts.
    IEJpegDecode(std::span<const uint8_t>(data, len), out, info, opt, &quiet);
    if (out.IsEmpty()) return false;
    if (out.PixelFormat() != ie24RGB && !out.ConvertTo(ie24RGB)) return false;
    (void)rows;
    (void)width;
    return true;
}

namespace {
// Appends to `out` rather than replacing it, so calls can be chained to join pieces. A range past
// the end is shortened: with size 100, pos 90 and n 20, 10 bytes are added. True does not promise
// n bytes, so callers needing an exact count check the size.
bool ReadBytes(TStream& s, int64_t pos, int64_t n, std::vector<uint8_t>& out) {
    const int64_t size = s.Size();
    if (pos < 0 || pos >= size || n <= 0) return false;
    n = std::min(n, size - pos);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    s.SetPosition(pos);
    // Trims the buffer to what was really read; a negative result counts as 0.
    out.resize(at + static_cast<size_t>(std::max<int64_t>(0, s.Read(out.data() + at, n))));
    return true;
}

// Rows falling outside the page are skipped, and a failed conversion leaves the page untouched.
void CopyInto(TIEBitmap& page, const TIEBitmap& tmp, int row) {
    TIEBitmap rgb;
    const TIEBitmap* src = &tmp;
    if (tmp.PixelFormat() != ie24RGB) {
        if (!rgb.CopyAndConvertFormat(tmp, ie24RGB)) return;
        src = &rgb;
    }
    const int w = std::min(src->Width(), page.Width());
    for (int y = 0; y < src->Height() && row + y < page.Height(); ++y)
        if (row + y >= 0) std::memcpy(page.GetScanLine(row + y), src->GetScanLine(y), static_cast<size_t>(w) * 3);
}
} // namespace

void TIFFDecodeOldJPEG(const TTIFFVars& v, TStream& stream, int64_t base, TIEBitmap& page, TProgressRec& progress) {
    bool silent = false;
    TProgressRec quiet;
    quiet.Aborting = &silent;
    if (!v.StripByteCounts.empty()) {
        const size_t n = std::min(v.StripOffsets.size(), v.StripByteCounts.size());
        std::vector<uint8_t> firstSegment;
        if (n > 1) {
            // The first marker segment of strip 0 (its length 2 bytes after the strip start), copied
            // ahead of every further strip.
            std::vector<uint8_t> head;
            const int64_t s0 = int64_t{v.StripOffsets[0]} + base;
            if (ReadBytes(stream, s0, 4, head) && head.size() == 4) {
                // The length is big-endian and counts its own two bytes but not the marker, hence
                // the + 2 below: bytes 00 43 give 67, so 69 are copied.
                const int64_t segLen = (head[2] << 8) | head[3];
                ReadBytes(stream, s0, segLen + 2, firstSegment);
            }
        }
        for (size_t k = 0; k < n && !progress.Aborted(); ++k) {
            std::vector<uint8_t> data;
            if (v.JPEGInterchangeFormatLength > 0)
                ReadBytes(stream, int64_t{v.JPEGInterchangeFormat} + base, v.JPEGInterchangeFormatLength, data);
            // Order matters: interchange data, then the shared segment, then the strip's own
            // bytes. Strip 0 already begins with that segment.
            if (k > 0) data.insert(data.end(), firstSegment.begin(), firstSegment.end());
            ReadBytes(stream, int64_t{v.StripOffsets[k]} + base, v.StripByteCounts[k], data);
            TIEBitmap tmp;
            TIEJpegInfo info;
            IEJpegDecode(std::span<const uint8_t>(data.data(), data.size()), tmp, info, {}, &quiet);
            if (!tmp.IsEmpty()) CopyInto(page, tmp, static_cast<int>(v.RowsPerStrip * static_cast<int64_t>(k)));
            if (info.rowsDecoded * 2 > v.RowsPerStrip && progress.Aborting) *progress.Aborting = false;
            progress.Report(static_cast<int>(static_cast<double>(k) / static_cast<double>(n) * 100));
        }
        return;
    }
    int64_t start = v.JPEGInterchangeFormat;
    if (start == 0 && !v.StripOffsets.empty()) start = v.StripOffsets[0];
    std::vector<uint8_t> data;
    // The whole stream size is asked for as the length; ReadBytes cuts it to what follows the
    // start.
    if (!ReadBytes(stream, start + base, stream.Size(), data)) {
        progress.Abort();
        return;
    }
    TIEBitmap tmp;
    TIEJpegInfo info;
    // Aborts only when nothing was decoded; a partial picture is still copied.
    if (!IEJpegDecode(std::span<const uint8_t>(data.data(), data.size()), tmp, info, {}, &quiet) && tmp.IsEmpty()) {
        progress.Abort();
        return;
    }
    CopyInto(page, tmp, 0);
}

} // namespace vellumor
