/*
 * Assembles GIF files as plain byte vectors and decodes them again with giflib, so that tests can
 * compare two independent views of a file. A builder appends blocks to its vector in call order:
 * the constructor writes the header, then control, comment and frame blocks follow, and the
 * trailer comes last. Nothing checks that order, so a control block has to be added just before
 * its frame. The code writer packs hand-chosen LZW codes into data a raw frame can carry.
 */
#include "codecs/gif/gif_support.h"

#include "codecs/gif/gif_lzw.h"

#include <algorithm>
#include <cstring>
#include <gif_lib.h>

namespace vellumor::test {

namespace {
// GIF stores 16-bit fields low byte first: 300 (0x012C) becomes 2C 01. Bits above the sixteenth
// are dropped.
void Put16(std::vector<uint8_t>& d, int v) {
    d.push_back(static_cast<uint8_t>(v & 0xFF));
    d.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}
// Smallest width, at least 1, whose power of two holds all entries: 2 gives 1, 3 gives 2, 256
// gives 8.
int BitsFor(size_t entries) {
    int b = 1;
    while ((size_t{1} << b) < entries) ++b;
    return b;
}
void PutTable(std::vector<uint8_t>& d, const std::vector<TRGB>& t, int bits) {
    // The size field can only express powers of two, so a table of 3 colours is written as 4
    // entries, the last one black.
    for (int i = 0; i < (1 << bits); ++i) {
        const TRGB c = i < static_cast<int>(t.size()) ? t[static_cast<size_t>(i)] : kBlack;
        d.push_back(c.r);
        d.push_back(c.g);
        d.push_back(c.b);
    }
}
} // namespace

GifBuilder::GifBuilder(int width, int height, const std::vector<TRGB>& global, int background, int bits,
                       const char* version) {
    for (int i = 0; i < 6; ++i) d.push_back(static_cast<uint8_t>(version[i]));
    Put16(d, width);
    Put16(d, height);
    if (!global.empty()) bits = BitsFor(global.size());
    // The width less one goes into both the colour resolution and table size fields: 256 colours
    // give 0x80 | 0x70 | 7 = 0xF7.
    d.push_back(static_cast<uint8_t>((global.empty() ? 0 : 0x80) | ((bits - 1) << 4) | (bits - 1)));
    d.push_back(static_cast<uint8_t>(background));
    d.push_back(0);
    if (!global.empty()) PutTable(d, global, bits);
}

void GifBuilder::Control(int disposal, int delay, bool transparent, int transparentIndex) {
    d.insert(d.end(), {0x21, 0xF9, 0x04});
    d.push_back(static_cast<uint8_t>((disposal << 2) | (transparent ? 1 : 0)));
    Put16(d, delay);
    d.push_back(static_cast<uint8_t>(transparentIndex));
    d.push_back(0);
}

void GifBuilder::Comment(const std::vector<std::string>& subBlocks) {
    d.insert(d.end(), {0x21, 0xFE});
    for (const auto& s : subBlocks) {
        // The length is a single byte, and an empty string writes 0, which a reader takes as the
        // end of the extension.
        d.push_back(static_cast<uint8_t>(s.size()));
        d.insert(d.end(), s.begin(), s.end());
    }
    d.push_back(0);
}

void GifBuilder::Frame(int x, int y, int w, int h, const std::vector<uint8_t>& index, int bits,
                       bool interlaced, const std::vector<TRGB>& local) {
    d.push_back(0x2C);
    Put16(d, x);
    Put16(d, y);
    Put16(d, w);
    Put16(d, h);
    const int lb = local.empty() ? 0 : BitsFor(local.size());
    d.push_back(static_cast<uint8_t>((interlaced ? 0x40 : 0) | (local.empty() ? 0 : 0x80 | (lb - 1))));
    if (!local.empty()) PutTable(d, local, lb);
    TMemoryStream ms;
    // Height comes before width here. The encoder's output must bring its own minimum code size
    // byte and terminator, as none is added.
    GIFLZWCompress(ms, h, w, interlaced, index.data(), bits);
    d.insert(d.end(), ms.Data().begin(), ms.Data().end());
}

void GifBuilder::FrameRaw(int x, int y, int w, int h, const std::vector<uint8_t>& data, bool interlaced) {
    d.push_back(0x2C);
    Put16(d, x);
    Put16(d, y);
    Put16(d, w);
    Put16(d, h);
    d.push_back(static_cast<uint8_t>(interlaced ? 0x40 : 0));
    d.insert(d.end(), data.begin(), data.end());
}

void CodeWriter::Put(unsigned code, int width) {
    // New codes go above the pending bits. Put(4,3), Put(1,3), Put(5,3) make 0x14C in 9 bits: byte
    // 0x4C leaves and one bit waits. A code wider than its width would spill into the next one.
    acc |= static_cast<uint64_t>(code) << nbits;
    nbits += width;
    while (nbits >= 8) {
        bytes.push_back(static_cast<uint8_t>(acc & 0xFF));
        acc >>= 8;
        nbits -= 8;
    }
}

std::vector<uint8_t> CodeWriter::Data() const {
    std::vector<uint8_t> all = bytes;
    // Leftover bits go out as a last byte padded with zeros; the writer keeps its state, so more
    // codes can follow.
    if (nbits > 0) all.push_back(static_cast<uint8_t>(acc & 0xFF));
    std::vector<uint8_t> out{static_cast<uint8_t>(s)};
    for (size_t at = 0; at < all.size(); at += 255) {
        const size_t n = std::min<size_t>(255, all.size() - at);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), all.begin() + static_cast<std::ptrdiff_t>(at),
                   all.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(0);
    return out;
}

namespace {
struct MemIn {
    const std::vector<uint8_t>* d;
    size_t pos = 0;
};
int ReadMem(GifFileType* gif, GifByteType* buf, int n) {
    auto* m = static_cast<MemIn*>(gif->UserData);
    // A short count at the end of the data is how giflib learns that the file is cut off.
    const size_t k = std::min<size_t>(static_cast<size_t>(n), m->d->size() - m->pos);
    if (k > 0) std::memcpy(buf, m->d->data() + m->pos, k);
    m->pos += k;
    return static_cast<int>(k);
}
} // namespace

bool GiflibDecode(const std::vector<uint8_t>& bytes, GiflibFile& out, std::string* error) {
    MemIn in{&bytes};
    int err = 0;
    GifFileType* gif = DGifOpen(&in, ReadMem, &err);
    if (!gif) {
        if (error) *error = GifErrorString(err);
        return false;
    }
    const bool ok = DGifSlurp(gif) == GIF_OK;
    if (!ok && error) *error = GifErrorString(gif->Error);
    if (ok) {
        out.width = gif->SWidth;
        out.height = gif->SHeight;
        for (int i = 0; i < gif->ImageCount; ++i) {
            const SavedImage& si = gif->SavedImages[i];
            GiflibFrame f;
            f.left = si.ImageDesc.Left;
            f.top = si.ImageDesc.Top;
            f.width = si.ImageDesc.Width;
            f.height = si.ImageDesc.Height;
            f.index.assign(si.RasterBits,
                           si.RasterBits + static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
            const ColorMapObject* map = si.ImageDesc.ColorMap ? si.ImageDesc.ColorMap : gif->SColorMap;
            if (map)
                for (int c = 0; c < map->ColorCount; ++c)
                    f.colors.push_back(
                        TRGB::FromRGB(map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue));
            GraphicsControlBlock gcb;
            // Without a control extension this call fails and the frame keeps its defaults,
            // transparent index -1 among them.
            if (DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK) {
                f.transparent = gcb.TransparentColor;
                f.disposal = gcb.DisposalMode;
                f.delay = gcb.DelayTime;
            }
            out.frames.push_back(std::move(f));
        }
    }
    // Closing frees the saved images, so everything has been copied out by now.
    DGifCloseFile(gif, &err);
    return ok;
}

TRGB PixelOf(const TIEBitmap& bmp, int x, int y) {
    return bmp.GetPixelRGB(x, y);
}

} // namespace vellumor::test
