/*
 * Decodes one image out of a Windows icon or cursor file, and writes icon files holding a single
 * image. Both readers share one routine: it loads the rest of the stream, checks the directory,
 * picks the entry the parameters ask for and passes its bytes to the PNG or the bitmap decoder,
 * whichever their first bytes call for. The writer works the other way round, encoding the image
 * first because the directory in front must state its size. Failures are reported through
 * progress.Abort(), not by a return value.
 */
#include "codecs/ico/ico.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/bmp/bmp.h"
#include "codecs/common/codec_util.h"
#include "codecs/png/png.h"

namespace vellumor {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// `preview`: the parameters of the entry only, nothing decoded.
void ReadIconOrCursor(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool cursor,
                      bool preview) {
    const std::vector<uint8_t> bytes = IEReadRest(stream);
    const std::span<const uint8_t> data(bytes);
    TByteReader r(data);
    const uint16_t reserved = r.U16LE(), type = r.U16LE(), count = r.U16LE();
    // Both types are accepted whichever reader was called. The complete directory must be present:
    // three entries need 48 bytes after the header.
    if (r.Overrun() || reserved != 0 || (type != 1 && type != 2) || count == 0 || !r.Has(16ull * count)) {
        progress.Abort();
        return;
    }
    const int index = cursor ? params.CUR_IMAGEINDEX : params.ICO_IMAGEINDEX;
    // Set before the index is checked, so a caller with a wrong index still learns how many images
    // there are.
    params.IMAGECOUNT = count;
    if (index < 0 || index >= count) {
        progress.Abort();
        return;
    }
    // The directory starts after 6 bytes with 16 per entry, so index 2 is at offset 38.
    TByteReader e(data, 6 + 16 * static_cast<size_t>(index));
    e.U8(); // width (0 = 256)
    e.U8(); // height
    e.U8(); // colours
    e.U8();
    // In an icon these are colour planes and bit count, in a cursor the hot spot.
    const uint16_t planesOrHotX = e.U16LE(), bitsOrHotY = e.U16LE();
    const uint32_t size = e.U32LE(), offset = e.U32LE();
    if (offset >= data.size() || size == 0) {
        progress.Abort();
        return;
    }
    // A size running past the end is a truncated file: decode what is there.
    const std::span<const uint8_t> image = data.subspan(offset, std::min<size_t>(size, data.size() - offset));
    bool ok = true;
    if (image.size() >= 8 && std::memcmp(image.data(), kPngSignature, 8) == 0) {
        TSpanStream png(image);
        // The PNG reader works on the same record, so the caller's setting is put back after it.
        const bool native = params.ISNATIVEPIXELFORMAT;
        IEPngReadStream(png, bitmap, params, progress, preview);
        params.ISNATIVEPIXELFORMAT = native;
        // A picture that was only partly decoded counts as a success here as long as the bitmap
        // holds something.
        ok = preview ? !progress.Aborted() : !bitmap.IsEmpty();
    } else {
        TIEMask mask;
        bool hasAlpha = false;
        TIEDibOptions opt;
        opt.iconEntry = true;
        opt.handleTransparency = true; // 32-bit icon images carry alpha in the fourth byte
        opt.paramsOnly = preview;
        const TIEDibStatus st = IEBmpDecodeDIB(image, 0, bitmap, mask, hasAlpha, params, opt);
        if (st == TIEDibStatus::Invalid) {
            bitmap.FreeImage();
            ok = false;
        } else if (!preview) {
            if (hasAlpha) {
                if (bitmap.PixelFormat() == ie1g) bitmap.ConvertTo(ie24RGB); // keep colours with the mask
                bitmap.SetAlphaFromMask(mask);
            }
            IEApplyNativePixelFormat(bitmap, params);
            // The rows that were decoded stay in the bitmap. The abort only tells the caller that
            // the data was incomplete.
            if (st == TIEDibStatus::Truncated) progress.Abort();
        }
    }
    if (!ok) {
        progress.Abort();
        return;
    }
    if (cursor && type == 2) {
        params.CUR_XHOTSPOT = planesOrHotX;
        params.CUR_YHOTSPOT = bitsOrHotY;
    }
    // Set again because the decoders above were given the same record.
    params.IMAGECOUNT = count;
    progress.Report(100);
}

} // namespace

void IEIcoReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview) {
    ReadIconOrCursor(stream, bitmap, params, progress, false, preview);
}

void IECurReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview) {
    ReadIconOrCursor(stream, bitmap, params, progress, true, preview);
}

void IEIcoWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    if (bitmap.IsEmpty()) {
        progress.Abort();
        return;
    }
    const int w = bitmap.Width(), h = bitmap.Height();
    std::vector<uint8_t> image;
    if (w <= 256 && h <= 256) {
        TIEBitmap rgb;
        if (!rgb.CopyAndConvertFormat(bitmap, ie24RGB)) {
            progress.Abort();
            return;
        }
        if (bitmap.HasAlphaChannel()) {
            rgb.AlphaChannel()->Assign(*bitmap.AlphaChannelOrNull());
            rgb.SetAlphaFullOpaque(bitmap.AlphaFullOpaque());
        }
        size_t pixelOffset = 0;
        image = IEBmpEncodeDIB(rgb, 32, true, 0, 0, pixelOffset);
    } else {
        TMemoryStream png;
        // A record of its own keeps the PNG writer's settings apart from the caller's.
        TIOParamsVals pngParams;
        IEPngWriteStream(png, bitmap, pngParams, progress);
        if (progress.Aborted()) return;
        image = png.TakeData();
    }
    std::vector<uint8_t> out;
    PutU16LE(out, 0);
    PutU16LE(out, 1);
    PutU16LE(out, 1);
    // The field is one byte, and 0 stands for 256. Larger images get 0 too, and their true size is
    // found in the PNG data.
    PutU8(out, w >= 256 ? 0 : static_cast<uint32_t>(w));
    PutU8(out, h >= 256 ? 0 : static_cast<uint32_t>(h));
    PutU8(out, 0);
    PutU8(out, 0);
    PutU16LE(out, 1);
    PutU16LE(out, 32);
    PutU32LE(out, static_cast<uint32_t>(image.size()));
    // The image follows the 6-byte header and the single 16-byte entry.
    PutU32LE(out, 22);
    out.insert(out.end(), image.begin(), image.end());
    if (!stream.WriteBytes(out)) {
        progress.Abort();
        return;
    }
    params.WIDTH = w;
    params.HEIGHT = h;
    params.BITSPERSAMPLE = 8;
    params.SAMPLESPERPIXEL = 4;
    params.IMAGECOUNT = 1;
    progress.Report(100);
}

} // namespace vellumor
