/*
 * Converts between Targa streams and bitmaps. The reader loads the stream into one buffer, checks
 * the header, collects the colour map and the version 2 fields, and on a preview call stops there.
 * Otherwise it unpacks the pixels into a buffer in file order, then places them by the origin bits
 * and decides whether the fourth channel counts as transparency. The writer picks a colour-mapped,
 * grey or true-colour layout, builds the complete file in memory and sends it with one write.
 * Metadata passes both ways through params, and failures are signalled with progress.Abort().
 */
#include "codecs/tga/tga.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "codecs/common/codec_util.h"

namespace vellumor {

namespace {

constexpr size_t kHeaderSize = 18;
constexpr size_t kExtensionSize = 495;
constexpr size_t kFooterSize = 26;
constexpr char kSignature[] = "TRUEVISION-XFILE.";

// Stops at the first zero byte, after len bytes or at the end of the data, whichever comes first,
// so a field cut off by the end of the file gives a shorter string instead of a read past the
// buffer.
std::string FixedString(std::span<const uint8_t> d, size_t pos, size_t len) {
    std::string s;
    for (size_t i = 0; i < len && pos + i < d.size() && d[pos + i]; ++i) s.push_back(static_cast<char>(d[pos + i]));
    return s;
}

// Colour of a 15/16/24/32-bit little-endian value; alpha through `a`.
TRGB ColourOf(const uint8_t* p, int bytes, uint8_t& a) {
    // Opaque unless the value has four bytes; the top bit of a 16-bit value is not taken as alpha.
    a = 255;
    if (bytes == 2) {
        const int v = p[0] | (p[1] << 8);
        // Widens 5 bits to 8 by repeating the top bits at the bottom, so the full range is
        // reached: 31 gives 248 | 7 = 255, and 16 gives 128 | 4 = 132. A plain shift would leave
        // white at 248.
        auto x5 = [](int c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); };
        return TRGB{x5(v & 31), x5((v >> 5) & 31), x5((v >> 10) & 31)};
    }
    if (bytes == 4) a = p[3];
    return TRGB{p[0], p[1], p[2]};
}

} // namespace

void IETgaReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview) {
    // Offsets below, including those stored in the footer, count from the start of this buffer.
    const std::vector<uint8_t> bytes = IEReadRest(stream);
    const std::span<const uint8_t> data(bytes);
    TByteReader r(data);
    const uint8_t idLen = r.U8(), cmapType = r.U8(), imgType = r.U8();
    const uint16_t cmapFirst = r.U16LE(), cmapLen = r.U16LE();
    const uint8_t cmapBits = r.U8();
    const uint16_t xorg = r.U16LE(), yorg = r.U16LE(), w = r.U16LE(), h = r.U16LE();
    const uint8_t bpp = r.U8(), desc = r.U8();
    // The low three bits give the kind (1 colour-mapped, 2 true-colour, 3 grey) and bit 3 marks
    // RLE: type 10 is 8 + 2, RLE true-colour.
    const int base = imgType & 7;
    const bool rle = (imgType & 8) != 0;
    // The mask leaves bits 0, 1 and 3, so just types 1, 2, 3, 9, 10 and 11 pass.
    const bool typeOk = (imgType & ~0x0B) == 0 && base >= 1 && base <= 3;
    const bool depthOk = (base == 1 && (bpp == 8 || bpp == 16) && cmapType == 1) ||
                         (base == 2 && (bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32)) ||
                         (base == 3 && (bpp == 8 || bpp == 16));
    // The header fields are read without individual checks; this one test covers a short header as
    // well as bad values, before anything is written to params.
    if (r.Overrun() || !typeOk || !depthOk || w == 0 || h == 0 || cmapType > 1) {
        progress.Abort();
        return;
    }
    params.TGA_DESCRIPTOR = FixedString(data, kHeaderSize, idLen);
    size_t pos = kHeaderSize + idLen;

    // Colour map (kept whole: indices may be 16 bits wide and start at cmapFirst).
    std::vector<TRGB> cmap;
    std::vector<uint8_t> cmapAlpha;
    bool cmapHasAlpha = false;
    if (cmapType == 1) {
        // Rounds up to whole bytes: 15-bit entries take 2. Entries of 8 bits or fewer come out
        // below 2 and are refused, since ColourOf needs at least two bytes.
        const int entryBytes = (cmapBits + 7) / 8;
        if (entryBytes < 2 || entryBytes > 4) {
            progress.Abort();
            return;
        }
        const size_t need = static_cast<size_t>(cmapLen) * static_cast<size_t>(entryBytes);
        if (pos + need > data.size()) {
            progress.Abort();
            return;
        }
        // Room is made for the cmapFirst slots below the first stored entry, so pixel values index
        // the table directly without subtracting. With first 16 and length 240 the table has 256
        // slots.
        cmap.resize(static_cast<size_t>(cmapFirst) + cmapLen);
        cmapAlpha.assign(cmap.size(), 255);
        for (size_t i = 0; i < cmapLen; ++i) {
            uint8_t a = 255;
            cmap[cmapFirst + i] = ColourOf(data.data() + pos + i * static_cast<size_t>(entryBytes), entryBytes, a);
            cmapAlpha[cmapFirst + i] = a;
            if (entryBytes == 4 && a != 255) cmapHasAlpha = true;
        }
        pos += need;
    }

    // An 8-bit index alone is not enough: first 16 with length 256 makes 272 slots, more than a
    // 256-entry palette holds. Such images, and those with 16-bit indices, are expanded to 24-bit
    // RGB.
    const bool paletted = base == 1 && bpp == 8 && cmap.size() <= 256;
    params.WIDTH = w;
    params.HEIGHT = h;
    params.TGA_XPOS = xorg;
    params.TGA_YPOS = yorg;
    params.TGA_COMPRESSED = rle;
    params.TGA_GRAYLEVEL = base == 3;
    params.BITSPERSAMPLE = base == 1 || base == 3 ? 8 : (bpp <= 16 ? 5 : 8);
    params.SAMPLESPERPIXEL = base == 1 ? 1 : base == 3 ? (bpp == 16 ? 2 : 1) : (bpp == 32 ? 4 : 3);
    if (paletted)
        IESetColorMap(params, cmap.data(), static_cast<int>(cmap.size()));
    else {
        params.COLORMAP.clear();
        params.COLORMAPCOUNT = 0;
    }

    // Version 2 footer and extension area.
    if (data.size() >= kFooterSize &&
        std::memcmp(data.data() + data.size() - 18, kSignature, sizeof(kSignature) - 1) == 0) {
        // The 26-byte footer starts with the offset of the extension area; the signature compared
        // above fills its last 18 bytes, counting the closing zero.
        TByteReader f(data, data.size() - kFooterSize);
        const uint32_t extOff = f.U32LE();
        // The sum is made in 64 bits because an offset near 4 GB would wrap in 32 and pass the
        // test. The area has to fit between the header and the footer.
        if (extOff >= kHeaderSize && static_cast<uint64_t>(extOff) + kExtensionSize <= data.size() - kFooterSize) {
            TByteReader e(data, extOff);
            // The area starts with its own size; a shorter one is ignored because the fixed
            // offsets below (367, 379, 474) assume the full 495-byte layout.
            if (e.U16LE() >= kExtensionSize) {
                params.TGA_AUTHOR = FixedString(data, extOff + 2, 41);
                TByteReader d(data, extOff + 367);
                std::tm tm{};
                tm.tm_mon = d.U16LE() - 1;
                tm.tm_mday = d.U16LE();
                tm.tm_year = d.U16LE() - 1900;
                tm.tm_hour = d.U16LE();
                tm.tm_min = d.U16LE();
                tm.tm_sec = d.U16LE();
                // A date field left at zero gives month -1 and day 0, and the date in params then
                // stays as it was. timegm reads the fields as UTC, matching gmtime_r in the
                // writer.
                if (tm.tm_mday > 0 && tm.tm_mon >= 0 && tm.tm_year > 0) params.TGA_DATE = timegm(&tm);
                params.TGA_IMAGENAME = FixedString(data, extOff + 379, 41);
                TByteReader q(data, extOff + 474);
                const uint16_t an = q.U16LE(), ad = q.U16LE(), gn = q.U16LE(), gd = q.U16LE();
                // A zero denominator means no value is stored; skipping it keeps the previous
                // parameter and avoids a division by zero.
                if (ad) params.TGA_ASPECTRATIO = static_cast<double>(an) / ad;
                if (gd) params.TGA_GAMMA = static_cast<double>(gn) / gd;
            }
        }
    }
    if (preview) return; // the headers say it all

    const int pixBytes = (bpp + 7) / 8;
    const uint64_t pixels = static_cast<uint64_t>(w) * h;
    const TIEPixelFormat format = paletted ? ie8p : (base == 3 && bpp == 8) ? ie8g : ie24RGB;
    const uint64_t avail = pos < data.size() ? data.size() - pos : 0;
    // Least number of bytes that could hold the image. The densest RLE packet covers 128 pixels
    // with a header byte and one pixel, so 640 x 480 at 24 bits needs at least 2400 * 4 = 9600
    // bytes. A tiny file claiming huge dimensions can thus be told apart before memory is taken.
    const uint64_t minData = rle ? pixels / 128 * (1 + static_cast<uint64_t>(pixBytes)) : pixels * static_cast<uint64_t>(pixBytes);
    if (!IEAllocationPlausible(TIEBitmap::RowLengthFor(w, format) * h + pixels * static_cast<uint64_t>(pixBytes), avail,
                               minData) ||
        !bitmap.Allocate(w, h, format)) {
        bitmap.FreeImage();
        progress.Abort();
        return;
    }

    // Unpack the pixel values in file order (RLE packets may cross rows).
    std::vector<uint8_t> raw(static_cast<size_t>(pixels) * static_cast<size_t>(pixBytes), 0);
    uint64_t done = 0;
    size_t p = pos;
    if (!rle) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, raw.size()));
        std::memcpy(raw.data(), data.data() + p, n);
        // Only whole pixels count as done; those the file does not reach keep the zero bytes raw
        // was filled with.
        done = n / static_cast<size_t>(pixBytes);
        p += n;
    } else {
        while (done < pixels && p < data.size()) {
            const uint8_t hdr = data[p++];
            // The low seven bits hold the count minus one: 0x83 repeats one pixel 4 times.
            // Trimming to the pixels still missing keeps an overlong last packet inside raw.
            const uint64_t count = std::min<uint64_t>((hdr & 0x7F) + 1, pixels - done);
            if (hdr & 0x80) {
                if (p + static_cast<size_t>(pixBytes) > data.size()) break;
                for (uint64_t i = 0; i < count; ++i)
                    std::memcpy(raw.data() + (done + i) * static_cast<uint64_t>(pixBytes), data.data() + p, static_cast<size_t>(pixBytes));
                p += static_cast<size_t>(pixBytes);
                done += count;
            } else {
                const size_t n = static_cast<size_t>(count) * static_cast<size_t>(pixBytes);
                // A raw packet cut off by the end of the data still delivers the bytes it has; the
                // short count then ends the loop.
                const size_t have = std::min(n, data.size() - p);
                std::memcpy(raw.data() + done * static_cast<uint64_t>(pixBytes), data.data() + p, have);
                p += have;
                done += have / static_cast<size_t>(pixBytes);
                if (have < n) break;
            }
        }
    }
    // A short file is not dropped: what was decoded is still placed in the bitmap, and Abort is
    // called only at the very end.
    const bool truncated = done < pixels;

    // Place the pixels: bit 5 of the descriptor puts row 0 at the top, bit 4 column 0 at the right.
    const bool topDown = (desc & 0x20) != 0, rightToLeft = (desc & 0x10) != 0;
    const bool alphaPossible = bpp == 32 || (base == 3 && bpp == 16) || cmapHasAlpha;
    std::vector<uint8_t> alpha(alphaPossible ? static_cast<size_t>(pixels) : 0, 255);
    bool anyAlpha = false;
    if (paletted) {
        std::vector<TRGB> pal(cmap);
        // Keeps at least one entry, so an empty colour map does not lead to a palette of size
        // zero.
        pal.resize(std::max<size_t>(1, pal.size()));
        bitmap.SetPalette(pal.data(), static_cast<int>(pal.size()));
    }
    for (int fy = 0; fy < h; ++fy) {
        // Without bit 5 the first row in the file is the bottom one: at height 480, file row 0
        // lands in row 479.
        const int y = topDown ? fy : h - 1 - fy;
        uint8_t* row = bitmap.GetScanLine(y);
        for (int fx = 0; fx < w; ++fx) {
            const int x = rightToLeft ? w - 1 - fx : fx;
            const uint8_t* v = raw.data() + (static_cast<size_t>(fy) * w + static_cast<size_t>(fx)) * static_cast<size_t>(pixBytes);
            uint8_t a = 255;
            if (format == ie8p) {
                row[x] = v[0];
                if (cmapHasAlpha) a = cmapAlpha[v[0] < cmapAlpha.size() ? v[0] : 0];
            } else if (format == ie8g) {
                row[x] = v[0];
            } else if (base == 3) { // grey with alpha
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v[0];
                a = v[1];
            } else {
                TRGB c;
                if (base == 1) {
                    const size_t idx = bpp == 16 ? static_cast<size_t>(v[0] | (v[1] << 8)) : v[0];
                    // An index beyond the table becomes opaque black instead of reading outside
                    // cmap.
                    c = idx < cmap.size() ? cmap[idx] : kBlack;
                    if (cmapHasAlpha) a = idx < cmapAlpha.size() ? cmapAlpha[idx] : 255;
                } else {
                    c = ColourOf(v, pixBytes, a);
                }
                row[3 * x] = c.b;
                row[3 * x + 1] = c.g;
                row[3 * x + 2] = c.r;
            }
            if (alphaPossible) {
                // Stored by destination position, not file position, so the rows can be copied
                // straight into the mask below.
                alpha[static_cast<size_t>(y) * w + static_cast<size_t>(x)] = a;
                if (a != 0) anyAlpha = true;
            }
        }
    }
    // An alpha byte that is zero everywhere is an unused attribute field, not transparency.
    if (alphaPossible && anyAlpha) {
        TIEMask mask;
        if (mask.Allocate(w, h)) {
            for (int y = 0; y < h; ++y) std::memcpy(mask.GetScanLine(y), alpha.data() + static_cast<size_t>(y) * w, w);
            mask.SyncFull();
            // A mask that is opaque throughout adds nothing, so the bitmap then gets no alpha
            // channel from it.
            if (!mask.Full()) bitmap.SetAlphaFromMask(mask);
        }
    }

    IEApplyNativePixelFormat(bitmap, params);
    progress.Report(100);
    if (truncated) progress.Abort();
}

namespace {

// RLE packets within one row: runs of 2 or more equal pixels, raw stretches up to 128 pixels.
void EncodeRleRow(const uint8_t* px, int w, int n, std::vector<uint8_t>& out) {
    auto same = [&](int a, int b) { return std::memcmp(px + a * n, px + b * n, static_cast<size_t>(n)) == 0; };
    int x = 0;
    while (x < w) {
        int run = 1;
        while (x + run < w && run < 128 && same(x, x + run)) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
            out.insert(out.end(), px + x * n, px + (x + 1) * n);
            x += run;
            continue;
        }
        // A raw stretch stops just before two equal pixels so they can start a run. For A A A B C
        // C the packets are 0x82 A, 0x00 B, 0x81 C.
        int lit = 1;
        while (x + lit < w && lit < 128 && !(x + lit + 1 < w && same(x + lit, x + lit + 1))) ++lit;
        out.push_back(static_cast<uint8_t>(lit - 1));
        out.insert(out.end(), px + x * n, px + (x + lit) * n);
        x += lit;
    }
}

// Writes exactly len bytes, the last always zero: a 41-byte field holds at most 40 characters, and
// longer text is cut. Later fields sit at fixed offsets, so the length must not vary.
void PutFixed(std::vector<uint8_t>& v, const std::string& s, size_t len) {
    for (size_t i = 0; i < len; ++i) v.push_back(i + 1 < len && i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}

} // namespace

void IETgaWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    if (bitmap.IsEmpty() || bitmap.Width() > 65535 || bitmap.Height() > 65535) {
        progress.Abort();
        return;
    }
    const TIEPixelFormat f = bitmap.PixelFormat();
    // A fully opaque alpha channel is left out, which saves a byte per pixel and lets palette and
    // grey images keep their compact forms.
    const bool alpha = bitmap.HasAlphaChannel() && !bitmap.AlphaFullOpaque();
    int base = 2, bpp = 24;
    TIEPixelFormat need = ie24RGB;
    // Real transparency wins over palette and grey: colours are taken as 24-bit RGB and the alpha
    // byte is added to each pixel when rows are built.
    if (alpha) {
        bpp = 32;
    } else if (f == ie8p) {
        base = 1;
        bpp = 8;
        need = ie8p;
    } else if (f == ie8g || f == ie1g || f == ie16g || params.TGA_GRAYLEVEL) {
        base = 3;
        bpp = 8;
        need = ie8g;
    }
    // Points at the caller's bitmap when its format already fits, otherwise at the converted copy,
    // which has to live until the rows are written.
    const TIEBitmap* src = &bitmap;
    TIEBitmap converted;
    if (f != need) {
        if (!converted.CopyAndConvertFormat(bitmap, need)) {
            progress.Abort();
            return;
        }
        src = &converted;
    }
    const int w = src->Width(), h = src->Height();
    const bool rle = params.TGA_COMPRESSED;
    // The ID length is a single byte in the header, so longer text is cut to 255.
    const std::string id = params.TGA_DESCRIPTOR.substr(0, 255);
    const int palCount = base == 1 ? std::clamp(src->PaletteUsed(), 1, 256) : 0;

    std::vector<uint8_t> out;
    PutU8(out, static_cast<uint32_t>(id.size()));
    PutU8(out, base == 1 ? 1 : 0);
    PutU8(out, static_cast<uint32_t>(base | (rle ? 8 : 0)));
    PutU16LE(out, 0);
    PutU16LE(out, static_cast<uint32_t>(palCount));
    PutU8(out, base == 1 ? 24 : 0);
    PutU16LE(out, static_cast<uint32_t>(std::clamp(params.TGA_XPOS, 0, 65535)));
    PutU16LE(out, static_cast<uint32_t>(std::clamp(params.TGA_YPOS, 0, 65535)));
    PutU16LE(out, static_cast<uint32_t>(w));
    PutU16LE(out, static_cast<uint32_t>(h));
    PutU8(out, static_cast<uint32_t>(bpp));
    PutU8(out, bpp == 32 ? 8 : 0); // bottom-left origin, alpha bits
    out.insert(out.end(), id.begin(), id.end());
    for (int i = 0; i < palCount; ++i) {
        const TRGB c = src->PaletteEntry(i);
        out.insert(out.end(), {c.b, c.g, c.r});
    }
    const int n = bpp / 8;
    std::vector<uint8_t> row(static_cast<size_t>(w) * static_cast<size_t>(n));
    const TIEBitmap* a = bitmap.AlphaChannelOrNull();
    for (int fy = 0; fy < h; ++fy) {
        // Rows go out bottom first because the descriptor written above leaves bit 5 clear;
        // changing one without the other would flip the image.
        const int y = h - 1 - fy;
        const uint8_t* s = src->GetScanLine(y);
        if (bpp == 32) {
            for (int x = 0; x < w; ++x) {
                std::memcpy(&row[static_cast<size_t>(4 * x)], s + 3 * x, 3);
                row[static_cast<size_t>(4 * x + 3)] = a ? a->GetScanLine(y)[x] : 255;
            }
        } else {
            std::memcpy(row.data(), s, row.size());
        }
        if (rle)
            EncodeRleRow(row.data(), w, n, out);
        else
            out.insert(out.end(), row.begin(), row.end());
    }
    // Version 2 extension area and footer.
    const uint32_t extOff = static_cast<uint32_t>(out.size());
    // From here the field order and widths must add up to 495 bytes and match the offsets the
    // reader uses: date at 367, image name at 379, aspect ratio at 474.
    PutU16LE(out, kExtensionSize);
    PutFixed(out, params.TGA_AUTHOR, 41);
    PutFixed(out, "", 324);
    std::tm tm{};
    const std::time_t when = params.TGA_DATE;
    gmtime_r(&when, &tm);
    for (int v : {tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec})
        PutU16LE(out, static_cast<uint32_t>(v));
    PutFixed(out, params.TGA_IMAGENAME, 41);
    for (int i = 0; i < 3; ++i) PutU16LE(out, 0); // job time
    PutFixed(out, "Vellumor", 41);
    PutU16LE(out, 0);
    PutU8(out, ' ');
    PutU32LE(out, 0); // key colour
    // Stored as thousandths over 1000 in 16-bit fields, so the limit of 65 keeps the numerator in
    // range: 64.9 becomes 64900. Unusable values fall back to square pixels.
    const double aspect = params.TGA_ASPECTRATIO > 0 && params.TGA_ASPECTRATIO < 65 ? params.TGA_ASPECTRATIO : 1.0;
    PutU16LE(out, static_cast<uint32_t>(aspect * 1000 + 0.5));
    PutU16LE(out, 1000);
    const double gamma = params.TGA_GAMMA > 0 && params.TGA_GAMMA < 10 ? params.TGA_GAMMA : 2.2;
    PutU16LE(out, static_cast<uint32_t>(gamma * 1000 + 0.5));
    PutU16LE(out, 1000);
    PutU32LE(out, 0); // colour correction table
    PutU32LE(out, 0); // postage stamp
    PutU32LE(out, 0); // scan line table
    // Attribute type 3 declares usable alpha, 0 declares none; it has to agree with the pixel
    // depth in the header.
    PutU8(out, bpp == 32 ? 3 : 0);
    PutU32LE(out, extOff);
    PutU32LE(out, 0);
    out.insert(out.end(), kSignature, kSignature + sizeof(kSignature)); // with its terminating zero
    // params is updated only after this write succeeds, so a failed one leaves the caller's values
    // untouched.
    if (!stream.WriteBytes(out)) {
        progress.Abort();
        return;
    }
    params.WIDTH = w;
    params.HEIGHT = h;
    params.BITSPERSAMPLE = 8;
    params.SAMPLESPERPIXEL = bpp == 32 ? 4 : base == 2 ? 3 : 1;
    params.TGA_GRAYLEVEL = base == 3;
    progress.Report(100);
}

} // namespace vellumor
