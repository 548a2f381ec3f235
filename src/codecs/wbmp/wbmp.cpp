/*
 * Decodes and encodes one-bit images whose header is a run of variable-length integers followed by
 * rows packed to whole bytes. The reader parses the header, publishes the size in params, and only
 * then allocates and copies rows; a preview stops before touching the bitmap. The writer mirrors
 * this, converting to ie1g first if needed and building the output in memory before a single
 * write. Both signal failure through progress.Abort().
 */
#include "codecs/wbmp/wbmp.h"

#include <cstring>
#include <vector>

#include "codecs/common/codec_util.h"

namespace vellumor {

namespace {

// Multi-byte integer: seven bits per byte, most significant first, the top bit set on every byte
// but the last. More than four bytes (28 bits) is refused.
bool ReadUintVar(TByteReader& r, uint32_t& v) {
    v = 0;
    // Bytes 0x81 0x00 give 1, then (1 << 7) | 0 = 128. The 28-bit ceiling keeps sizes positive
    // when cast to int later.
    for (int i = 0; i < 4; ++i) {
        if (!r.Has(1)) return false;
        const uint8_t b = r.U8();
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    return false;
}

// Splits off seven bits at a time, lowest first, then emits them in reverse with the top bit on
// all but the final byte. 300 gives tmp = {0x2C, 0x02} and is written as 0x82 0x2C. The do-while
// makes zero produce one byte.
void PutUintVar(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t tmp[5];
    int n = 0;
    do {
        tmp[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v && n < 5);
    while (n > 0) {
        --n;
        out.push_back(static_cast<uint8_t>(tmp[n] | (n ? 0x80 : 0)));
    }
}

} // namespace

void IEWbmpReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                      bool preview) {
    const std::vector<uint8_t> bytes = IEReadRest(stream);
    TByteReader r(bytes);
    uint32_t type = 0, w = 0, h = 0;
    if (!ReadUintVar(r, type) || type != 0 || !r.Has(1)) {
        progress.Abort();
        return;
    }
    const uint8_t fixHeader = r.U8();
    // Extension headers (top bit of the fixed header): a chain of bytes, each with a continuation bit.
    if (fixHeader & 0x80) {
        uint8_t b = 0;
        // The Overrun test ends the loop when the chain runs off the data; the check below then
        // aborts.
        do {
            b = r.U8();
        } while ((b & 0x80) && !r.Overrun());
    }
    if (r.Overrun() || !ReadUintVar(r, w) || !ReadUintVar(r, h) || w == 0 || h == 0) {
        progress.Abort();
        return;
    }
    const uint64_t rowBytes = (static_cast<uint64_t>(w) + 7) / 8;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    params.WIDTH = iw;
    params.HEIGHT = ih;
    params.BITSPERSAMPLE = 1;
    params.SAMPLESPERPIXEL = 1;
    params.COLORMAP.clear();
    params.COLORMAPCOUNT = 0;
    if (preview) return; // the header says it all
    // The header alone can claim a huge image, so the claimed size is weighed against the bytes
    // left before any memory is requested.
    if (!IEAllocationPlausible(TIEBitmap::RowLengthFor(iw, ie1g) * h, r.Left(), rowBytes * h) ||
        !bitmap.Allocate(iw, ih, ie1g)) {
        bitmap.FreeImage();
        progress.Abort();
        return;
    }
    // Counts complete rows only, so a partly present last row is treated as missing.
    const uint64_t rows = std::min<uint64_t>(r.Left() / rowBytes, h);
    for (int y = 0; y < ih; ++y) {
        uint8_t* row = bitmap.GetScanLine(y);
        std::memset(row, 0xFF, bitmap.RowLen()); // rows missing from a truncated file stay white
        if (static_cast<uint64_t>(y) < rows) std::memcpy(row, bytes.data() + r.Pos() + static_cast<size_t>(y * rowBytes), static_cast<size_t>(rowBytes));
    }
    progress.Report(100);
    // The rows that were read stay in the bitmap even though the truncation is reported.
    if (rows < h) progress.Abort();
}

void IEWbmpWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    if (bitmap.IsEmpty()) {
        progress.Abort();
        return;
    }
    const TIEBitmap* src = &bitmap;
    TIEBitmap converted;
    if (bitmap.PixelFormat() != ie1g) {
        if (!converted.CopyAndConvertFormat(bitmap, ie1g)) {
            progress.Abort();
            return;
        }
        src = &converted;
    }
    std::vector<uint8_t> out = {0, 0};
    PutUintVar(out, static_cast<uint32_t>(src->Width()));
    PutUintVar(out, static_cast<uint32_t>(src->Height()));
    const size_t rowBytes = (static_cast<size_t>(src->Width()) + 7) / 8;
    for (int y = 0; y < src->Height(); ++y) {
        const uint8_t* row = src->GetScanLine(y);
        out.insert(out.end(), row, row + rowBytes);
        // Clears the padding bits: at width 10 the last byte is masked with 0xC0, keeping its two
        // real pixels.
        if (src->Width() % 8) out.back() &= static_cast<uint8_t>(0xFF << (8 - src->Width() % 8));
    }
    if (!stream.WriteBytes(out)) {
        progress.Abort();
        return;
    }
    params.WIDTH = src->Width();
    params.HEIGHT = src->Height();
    params.BITSPERSAMPLE = 1;
    params.SAMPLESPERPIXEL = 1;
    progress.Report(100);
}

} // namespace vellumor
