/*
 * Helpers for image readers: they load the rest of a stream, weigh a bitmap's size against the
 * data behind it, recognise black and white palettes, and settle the record's colour map and the
 * final pixel format.
 */
#include "codecs/common/codec_util.h"

#include <algorithm>

namespace vellumor {

std::vector<uint8_t> IEReadRest(TStream& stream) {
    const int64_t pos = stream.Position();
    const int64_t size = stream.Size();
    // A position past the end gives a negative difference, which would become a huge size_t
    // without the clamp.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(0, size - pos)));
    const int64_t got = bytes.empty() ? 0 : stream.Read(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Cuts the buffer to what arrived, so a short read leaves no zero padding posing as data.
    bytes.resize(static_cast<size_t>(std::max<int64_t>(0, got)));
    return bytes;
}

void IEApplyNativePixelFormat(TIEBitmap& bitmap, const TIOParamsVals& params) {
    if (params.ISNATIVEPIXELFORMAT || bitmap.IsEmpty()) return;
    const TIEPixelFormat f = bitmap.PixelFormat();
    if (f == ie1g || f == ie24RGB) return;
    bitmap.ConvertTo(ie24RGB);
}

} // namespace vellumor

namespace vellumor {

bool IEIsBlackWhitePalette(const TRGB* palette, int count, bool& inverted) {
    inverted = false;
    if (count != 2) return false;
    if (palette[0] == kBlack && palette[1] == kWhite) return true;
    if (palette[0] == kWhite && palette[1] == kBlack) {
        inverted = true;
        return true;
    }
    return false;
}

void IESetColorMap(TIOParamsVals& params, const TRGB* palette, int count) {
    params.COLORMAP.assign(palette, palette + std::max(0, count));
    params.COLORMAPCOUNT = std::max(0, count);
}

bool IEAllocationPlausible(uint64_t bitmapBytes, uint64_t dataBytes, uint64_t minDataBytes) {
    constexpr uint64_t kAlwaysAllowed = 16u << 20;
    if (bitmapBytes > TIEBitmap::MaxAllocation()) return false;
    // A 10 MiB bitmap passes even with no data; a 20 MiB one needs minDataBytes.
    return bitmapBytes <= kAlwaysAllowed || dataBytes >= minDataBytes;
}

} // namespace vellumor
