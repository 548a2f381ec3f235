/*
 * Reads the merged image of a Photoshop file and writes bitmaps as flat 8-bit RGB with optional
 * alpha. The reader walks the sections in file order (header, colour mode data, image resources,
 * layers, image data), since each one's length locates the next. It decodes the needed channels
 * into separate planes and then interleaves them into bitmap rows. The writer collects the whole
 * file in memory, packing each channel row by row, and writes it in one call. Missing image data
 * leaves a partly filled bitmap and an abort flag, while a bad header gives no image.
 */
#include "codecs/psd/psd.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/common/codec_util.h"

namespace vellumor {

namespace {

// These are the mode numbers as stored in the file header, so they are compared with and written
// to the file directly.
enum : int { kBitmap = 0, kGray = 1, kIndexed = 2, kRGB = 3, kCMYK = 4, kMultichannel = 7, kDuotone = 8 };

// PackBits: n in 0..127 copies n+1 bytes, n in -127..-1 repeats the next byte 1-n times, -128 is a no-op.
// Returns false when the input ends before the row is complete (the rest of the row stays as it is).
bool UnpackBits(std::span<const uint8_t> in, uint8_t* out, size_t outLen) {
    size_t i = 0, o = 0;
    while (o < outLen) {
        if (i >= in.size()) return false;
        // The signed cast separates the two kinds: 0xFE is -2. The input FE 07 01 03 04 gives 07
        // three times, then copies 03 04, filling a 5-byte row.
        const int n = static_cast<int8_t>(in[i++]);
        if (n >= 0) {
            // Capped to the space left, so an overlong code cannot write past the row.
            const size_t k = std::min<size_t>(static_cast<size_t>(n) + 1, outLen - o);
            if (i + k > in.size()) return false;
            std::memcpy(out + o, in.data() + i, k);
            // Moves past the whole literal even when the copy was capped. i may then lie beyond
            // the input, but the row is full and the loop ends.
            i += static_cast<size_t>(n) + 1;
            o += k;
        } else if (n != -128) {
            if (i >= in.size()) return false;
            const size_t k = std::min<size_t>(static_cast<size_t>(1 - n), outLen - o);
            std::memset(out + o, in[i++], k);
            o += k;
        }
    }
    return true;
}

// Appends to out, so the caller gets a row's packed size from the growth. Runs of 2 to 128 equal
// bytes are written as 257 - run and the byte; three equal bytes give 254, which is -2 when read
// back. The code 128 is never produced. Runs cannot cross rows, because each call sees one row
// only.
void PackBitsRow(const uint8_t* row, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        size_t lit = 1;
        while (i + lit < n && lit < 128 && !(i + lit + 1 < n && row[i + lit] == row[i + lit + 1])) ++lit;
        out.push_back(static_cast<uint8_t>(lit - 1));
        out.insert(out.end(), row + i, row + i + lit);
        i += lit;
    }
}

} // namespace

void IEPsdReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview) {
    const std::vector<uint8_t> bytes = IEReadRest(stream);
    const std::span<const uint8_t> data(bytes);
    TByteReader r(data);
    // A mismatch stops the chain early and leaves the reader at the wrong place. This does no
    // harm, as the fields read next are only used after sig and Overrun are checked.
    const bool sig = r.U8() == '8' && r.U8() == 'B' && r.U8() == 'P' && r.U8() == 'S';
    const uint16_t version = r.U16BE();
    r.Skip(6);
    const uint16_t channels = r.U16BE();
    // Height comes before width in the file, so the order of the two declarations matters.
    const uint32_t h = r.U32BE(), w = r.U32BE();
    const uint16_t depth = r.U16BE(), mode = r.U16BE();
    const bool modeOk = mode == kBitmap || mode == kGray || mode == kIndexed || mode == kRGB || mode == kCMYK ||
                        mode == kMultichannel || mode == kDuotone;
    // The last condition ties 1-bit depth to bitmap mode in both directions: neither is accepted
    // without the other.
    if (r.Overrun() || !sig || version != 1 || channels < 1 || channels > 56 || w == 0 || h == 0 || w > 300000 ||
        h > 300000 || !modeOk || (depth != 1 && depth != 8 && depth != 16) || (mode == kBitmap) != (depth == 1)) {
        progress.Abort();
        return;
    }
    // Colour mode data (the palette of indexed images: 256 reds, 256 greens, 256 blues).
    const uint32_t cmLen = r.U32BE();
    std::vector<TRGB> pal;
    if (!r.Has(cmLen)) {
        progress.Abort();
        return;
    }
    // Shorter palette data is skipped and leaves pal empty; it is brought to 256 entries further
    // down.
    if (mode == kIndexed && cmLen >= 768) {
        const size_t p = r.Pos();
        for (size_t i = 0; i < 256; ++i) pal.push_back(TRGB::FromRGB(data[p + i], data[p + 256 + i], data[p + 512 + i]));
    }
    r.Skip(cmLen);
    // Image resources: the resolution info (1005) gives the dpi.
    const uint32_t resLen = r.U32BE();
    if (!r.Has(resLen)) {
        progress.Abort();
        return;
    }
    {
        const size_t end = r.Pos() + resLen;
        // The view starts at the beginning of the data, not at the section, so res.Pos() is also a
        // position in data; its end keeps the walk inside the resources.
        TByteReader res(data.subspan(0, end), r.Pos());
        // 12 bytes is the smallest resource: signature 4, id 2, empty padded name 2, length 4.
        while (res.Left() >= 12) {
            const bool ok = res.U8() == '8' && res.U8() == 'B' && res.U8() == 'I' && res.U8() == 'M';
            const uint16_t id = res.U16BE();
            const uint8_t nameLen = res.U8();
            // The length byte counts towards the even total: an empty name skips 1 more byte, a
            // name of 3 skips 3, a name of 4 skips 5.
            res.Skip(nameLen + ((nameLen + 1) & 1 ? 1 : 0)); // Pascal string padded to even length
            const uint32_t len = res.U32BE();
            // A damaged resource ends the walk but not the reading; Seek(end) below carries on
            // after the section.
            if (!ok || res.Overrun() || !res.Has(len)) break;
            if (id == 1005 && len >= 16) {
                TByteReader ri(data, res.Pos());
                const uint32_t hRes = ri.U32BE();
                ri.Skip(4);
                const uint32_t vRes = ri.U32BE();
                // The resolution is 16.16 fixed point, rounded by adding one half: 0x00488000 is
                // 72.5 and gives 73. Values below 1 leave the dpi in params unchanged.
                if (hRes >> 16) params.DPIX = static_cast<int>((hRes + 0x8000) >> 16);
                if (vRes >> 16) params.DPIY = static_cast<int>((vRes + 0x8000) >> 16);
            }
            res.Skip(len + (len & 1));
        }
        r.Seek(end);
    }
    const uint32_t layerLen = r.U32BE();
    if (!r.Has(layerLen)) {
        progress.Abort();
        return;
    }
    // Layers are passed over; only the merged image after them is used.
    r.Skip(layerLen);
    const uint16_t compression = r.U16BE();
    // 0 is raw data and 1 is PackBits; other codings are refused.
    if (r.Overrun() || compression > 1) {
        progress.Abort();
        return;
    }

    const size_t bytesPerSample = depth == 16 ? 2 : 1;
    const size_t planeRow = depth == 1 ? (static_cast<size_t>(w) + 7) / 8 : static_cast<size_t>(w) * bytesPerSample;
    // Colour channels used: the merged image's own, then one alpha channel when present.
    const int colourCh = mode == kRGB ? 3 : mode == kCMYK ? 4 : 1;
    // The channel right after the colours is taken as alpha, and further ones are ignored. An RGB
    // file with 5 channels uses 4 planes. Indexed, multichannel and duotone images use their first
    // channel only.
    const bool alpha = channels > colourCh && (mode == kRGB || mode == kGray || mode == kCMYK);
    const int used = std::min<int>(channels, colourCh + (alpha ? 1 : 0));
    if (channels < colourCh) {
        progress.Abort();
        return;
    }
    const TIEPixelFormat format = mode == kBitmap ? ie1g : mode == kIndexed ? ie8p : mode == kRGB ? ie24RGB
                                : mode == kCMYK ? ieCMYK : ie8g;
    // IESetColorMap and SetPalette are given a count of 256, so the vector must hold that many
    // even when the file's palette was short.
    if (format == ie8p) pal.resize(256);
    params.WIDTH = static_cast<int>(w);
    params.HEIGHT = static_cast<int>(h);
    params.BITSPERSAMPLE = depth;
    params.SAMPLESPERPIXEL = channels;
    if (format == ie8p)
        IESetColorMap(params, pal.data(), 256);
    else {
        params.COLORMAP.clear();
        params.COLORMAPCOUNT = 0;
    }
    if (preview) return; // the headers say it all
    const uint64_t planeBytes = static_cast<uint64_t>(planeRow) * h;
    // The least data a complete file can have. PackBits turns at most 128 bytes into 2, hence the
    // division by 64; its table adds 2 bytes per row for every channel, used or not.
    const uint64_t minData = compression == 1 ? static_cast<uint64_t>(h) * channels * 2 + planeBytes * static_cast<uint64_t>(used) / 64
                                              : planeBytes * static_cast<uint64_t>(used);
    if (!IEAllocationPlausible(TIEBitmap::RowLengthFor(static_cast<int>(w), format) * h + planeBytes * static_cast<uint64_t>(used),
                               r.Left(), minData) ||
        !bitmap.Allocate(static_cast<int>(w), static_cast<int>(h), format)) {
        bitmap.FreeImage();
        progress.Abort();
        return;
    }
    // Decode the planes we use into 8-bit planes.
    std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(used));
    bool truncated = false;
    size_t pos = r.Pos();
    std::vector<uint32_t> counts;
    if (compression == 1) {
        // The table of packed row lengths covers all channels and precedes the data. If it is cut
        // short no row can be located, so all planes keep their fill.
        const size_t n = static_cast<size_t>(h) * channels;
        if (pos + 2 * n > data.size()) {
            truncated = true;
            counts.assign(n, 0);
        } else {
            for (size_t i = 0; i < n; ++i) counts.push_back(static_cast<uint32_t>((data[pos + 2 * i] << 8) | data[pos + 2 * i + 1]));
            pos += 2 * n;
        }
    }
    std::vector<uint8_t> rowBuf(planeRow);
    for (int c = 0; c < used; ++c) {
        auto& plane = planes[static_cast<size_t>(c)];
        // Rows that cannot be read keep this fill. 255 in CMYK means no ink, 0 in a 1-bit plane
        // becomes white when inverted below, and other planes get 0.
        plane.assign(static_cast<size_t>(depth == 1 ? planeRow : w) * h, depth == 1 ? 0 : (mode == kCMYK ? 255 : 0));
        for (uint32_t y = 0; y < h; ++y) {
            std::fill(rowBuf.begin(), rowBuf.end(), 0);
            bool rowOk = false;
            if (compression == 0) {
                if (pos + planeRow <= data.size()) {
                    std::memcpy(rowBuf.data(), data.data() + pos, planeRow);
                    rowOk = true;
                }
                pos += planeRow;
            } else if (!truncated) {
                // Lengths are ordered by channel, then by row.
                const size_t len = counts[static_cast<size_t>(c) * h + y];
                if (pos + len <= data.size()) rowOk = UnpackBits(data.subspan(pos, len), rowBuf.data(), planeRow);
                pos += len;
            }
            if (!rowOk) {
                truncated = true;
                continue;
            }
            uint8_t* dst = plane.data() + static_cast<size_t>(y) * (depth == 1 ? planeRow : w);
            // Samples are big-endian, so the even byte is the high one: 0xABCD is kept as 0xAB,
            // without rounding.
            if (depth == 16)
                for (uint32_t x = 0; x < w; ++x) dst[x] = rowBuf[2 * x];
            else
                std::memcpy(dst, rowBuf.data(), depth == 1 ? planeRow : w);
        }
    }
    if (format == ie8p) bitmap.SetPalette(pal.data(), 256);
    TIEMask mask;
    // The mask is allocated only when there is an alpha channel. If that fails, the image is still
    // delivered, without alpha.
    const bool hasAlpha = alpha && mask.Allocate(static_cast<int>(w), static_cast<int>(h));
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = bitmap.GetScanLine(static_cast<int>(y));
        const size_t off = static_cast<size_t>(y) * w;
        switch (format) {
        case ie1g: // a set bit is black in Photoshop's bitmap mode
            for (size_t i = 0; i < planeRow; ++i) row[i] = static_cast<uint8_t>(~planes[0][static_cast<size_t>(y) * planeRow + i]);
            break;
        case ie24RGB:
            for (uint32_t x = 0; x < w; ++x) {
                // Planes come red, green, blue, while rows are stored blue first.
                row[3 * x] = planes[2][off + x];
                row[3 * x + 1] = planes[1][off + x];
                row[3 * x + 2] = planes[0][off + x];
            }
            break;
        case ieCMYK: // stored as 255 - ink, as our bitmaps keep it
            for (uint32_t x = 0; x < w; ++x)
                for (int k = 0; k < 4; ++k) row[4 * x + static_cast<uint32_t>(k)] = planes[static_cast<size_t>(k)][off + x];
            break;
        // Grey, palette, duotone and multichannel images are the first plane as it stands.
        default: std::memcpy(row, planes[0].data() + off, w); break;
        }
        if (hasAlpha) std::memcpy(mask.GetScanLine(static_cast<int>(y)), planes[static_cast<size_t>(colourCh)].data() + off, w);
    }
    if (hasAlpha) {
        mask.SyncFull();
        bitmap.SetAlphaFromMask(mask);
    }
    IEApplyNativePixelFormat(bitmap, params);
    progress.Report(100);
    // Comes last, so the caller keeps the rows that were decoded.
    if (truncated) progress.Abort();
}

void IEPsdWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    if (bitmap.IsEmpty() || bitmap.Width() > 30000 || bitmap.Height() > 30000) { // the format's limits
        progress.Abort();
        return;
    }
    TIEBitmap rgb;
    // Every format is written as RGB, including grey and 1-bit pages. The alpha is still taken
    // from the original bitmap.
    if (!rgb.CopyAndConvertFormat(bitmap, ie24RGB)) {
        progress.Abort();
        return;
    }
    const bool alpha = bitmap.HasAlphaChannel() && !bitmap.AlphaFullOpaque();
    const int channels = alpha ? 4 : 3;
    const uint32_t w = static_cast<uint32_t>(rgb.Width()), h = static_cast<uint32_t>(rgb.Height());
    std::vector<uint8_t> out = {'8', 'B', 'P', 'S'};
    PutU16BE(out, 1);
    // Six reserved zero bytes, which the reader skips.
    out.resize(out.size() + 6, 0);
    PutU16BE(out, static_cast<uint32_t>(channels));
    PutU32BE(out, h);
    PutU32BE(out, w);
    PutU16BE(out, 8);
    PutU16BE(out, kRGB);
    PutU32BE(out, 0); // colour mode data
    // Image resources: resolution info.
    const int dpiX = params.DPIX > 0 ? params.DPIX : gDefaultDPIX, dpiY = params.DPIY > 0 ? params.DPIY : gDefaultDPIY;
    // The section length must match what follows: 4 signature, 2 id, 2 name, 4 length and 16 data
    // bytes.
    PutU32BE(out, 28);
    out.insert(out.end(), {'8', 'B', 'I', 'M'});
    PutU16BE(out, 1005);
    PutU16BE(out, 0); // empty name, padded
    PutU32BE(out, 16);
    // 16.16 fixed point, as the reader expects: 96 dpi is written as 0x00600000.
    PutU32BE(out, static_cast<uint32_t>(dpiX) << 16);
    PutU16BE(out, 1);
    PutU16BE(out, 1);
    PutU32BE(out, static_cast<uint32_t>(dpiY) << 16);
    PutU16BE(out, 1);
    PutU16BE(out, 1);
    PutU32BE(out, 0); // no layers
    PutU16BE(out, 1); // PackBits
    // packed gathers the rows of all channels, because the length table has to be written before
    // any of them.
    std::vector<uint8_t> plane(w), packed;
    std::vector<uint32_t> counts;
    const TIEBitmap* a = bitmap.AlphaChannelOrNull();
    for (int c = 0; c < channels; ++c)
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* row = rgb.GetScanLine(static_cast<int>(y));
            // Channels 0 to 2 pick red, green and blue from offsets 2, 1 and 0. a is used only for
            // channel 3, which exists only when alpha is set.
            for (uint32_t x = 0; x < w; ++x) plane[x] = c < 3 ? row[3 * x + static_cast<uint32_t>(2 - c)] : a->GetScanLine(static_cast<int>(y))[x];
            const size_t before = packed.size();
            PackBitsRow(plane.data(), w, packed);
            counts.push_back(static_cast<uint32_t>(packed.size() - before));
        }
    // Each length must fit 16 bits. The worst case, single bytes between pairs, costs 4 bytes for
    // 3 pixels, so the 30000-pixel limit keeps a row near 40000 bytes.
    for (uint32_t n : counts) PutU16BE(out, n);
    out.insert(out.end(), packed.begin(), packed.end());
    if (!stream.WriteBytes(out)) {
        progress.Abort();
        return;
    }
    params.WIDTH = static_cast<int>(w);
    params.HEIGHT = static_cast<int>(h);
    params.BITSPERSAMPLE = 8;
    params.SAMPLESPERPIXEL = channels;
    progress.Report(100);
}

} // namespace vellumor
