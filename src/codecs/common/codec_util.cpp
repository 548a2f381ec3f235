#include "codecs/common/codec_util.h"

#include <algorithm>

namespace vellumor {

std::vector<uint8_t> IEReadRest(TStream& stream) {
    const int64_t pos = stream.Position();
    const int64_t size = stream.Size();
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(0, size - pos)));
    const int64_t got = bytes.empty() ? 0 : stream.Read(bytes.data(), static_cast<int64_t>(bytes.size()));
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
