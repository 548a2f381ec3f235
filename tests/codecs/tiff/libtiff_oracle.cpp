/*
 * Runs libtiff entirely in memory to turn pixels into one raw strip and back. Both public
 * functions take the same path: a TIFF is written into a MemFile, closed, rewound and opened again
 * for reading. Encoding hands libtiff pixels and takes back the stored bytes, while decoding
 * stores the given bytes untouched and lets libtiff expand them. The MemFile is shared by both
 * passes through the Mem callbacks, so it must outlive each TIFF handle.
 */
#include "libtiff_oracle.h"

#ifdef VELLUMOR_HAVE_LIBTIFF
#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace vellumor::test {
namespace {

struct MemFile {
    std::vector<uint8_t> data;
    uint64_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemFile*>(h);
    // Clamps to what is left: with 10 bytes stored and pos 8, a request for 4 gives 2. A pos
    // beyond the end gives 0 instead of wrapping the unsigned subtraction.
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), f->data.size() > f->pos ? f->data.size() - f->pos : 0);
    if (n) std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemFile*>(h);
    const uint64_t end = f->pos + static_cast<uint64_t>(size);
    // Grows only, so going back to patch earlier bytes keeps what follows them.
    if (end > f->data.size()) f->data.resize(end);
    std::memcpy(f->data.data() + f->pos, buf, static_cast<size_t>(size));
    f->pos = end;
    return size;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemFile*>(h);
    if (whence == SEEK_SET) f->pos = off;
    else if (whence == SEEK_CUR) f->pos += off;
    else f->pos = f->data.size() + off;
    return f->pos;
}
// Frees nothing, since the caller owns the MemFile and reads it again after the close.
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
// Returning 0 reports that mapping is unavailable, so libtiff reads through MemRead.
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

void Quiet(const char*, const char*, va_list) {}

TIFF* Open(MemFile& f, const char* mode) {
    // The handlers are global to libtiff, so this silences it for the whole process; failures show
    // only in return values.
    TIFFSetErrorHandler(Quiet);
    TIFFSetWarningHandler(Quiet);
    return TIFFClientOpen("mem", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

void SetTags(TIFF* t, const StripLayout& l) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(l.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(l.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(l.bitsPerSample));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(l.samplesPerPixel));
    // One strip holds the full height, which is why strip 0 is the only one used below.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(l.height));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 l.samplesPerPixel >= 3 ? PHOTOMETRIC_RGB : (l.bitsPerSample == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_FILLORDER, l.fillOrder == 2 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
    // Must precede the option, FAXMODE and predictor tags, which libtiff knows only once their
    // codec is selected.
    TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<uint16_t>(l.compression));
    if (l.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, l.group3Options);
    if (l.compression == COMPRESSION_CCITTFAX4) TIFFSetField(t, TIFFTAG_GROUP4OPTIONS, 0u);
    if (l.faxMode >= 0) TIFFSetField(t, TIFFTAG_FAXMODE, l.faxMode);
    if (l.predictor == 2) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
}

} // namespace

// Rounds up to whole bytes: 10 bilevel pixels take (10 + 7) / 8 = 2.
int StripRowBytes(const StripLayout& l) { return (l.width * l.bitsPerSample * l.samplesPerPixel + 7) / 8; }

std::vector<uint8_t> LibtiffEncodeStrip(const StripLayout& l, const std::vector<uint8_t>& pixels) {
    MemFile f;
    TIFF* t = Open(f, "w");
    if (!t) return {};
    SetTags(t, l);
    std::vector<uint8_t> copy(pixels); // libtiff may change the buffer it encodes
    const tmsize_t ok = TIFFWriteEncodedStrip(t, 0, copy.data(), static_cast<tmsize_t>(copy.size()));
    // Closing writes the directory, without which the second open would fail.
    TIFFClose(t);
    if (ok < 0) return {};
    f.pos = 0;
    TIFF* r = Open(f, "r");
    if (!r) return {};
    uint64_t* counts = nullptr;
    TIFFGetField(r, TIFFTAG_STRIPBYTECOUNTS, &counts);
    // The counts array belongs to r, so it is read before r closes.
    std::vector<uint8_t> raw(counts ? counts[0] : 0);
    if (!raw.empty()) TIFFReadRawStrip(r, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    TIFFClose(r);
    return raw;
}

std::vector<uint8_t> LibtiffDecodeStrip(const StripLayout& l, const std::vector<uint8_t>& strip) {
    MemFile f;
    TIFF* t = Open(f, "w");
    if (!t) return {};
    SetTags(t, l);
    std::vector<uint8_t> copy(strip);
    TIFFWriteRawStrip(t, 0, copy.data(), static_cast<tmsize_t>(copy.size()));
    TIFFClose(t);
    f.pos = 0;
    TIFF* r = Open(f, "r");
    if (!r) return {};
    std::vector<uint8_t> out(static_cast<size_t>(StripRowBytes(l)) * static_cast<size_t>(l.height));
    const tmsize_t n = TIFFReadEncodedStrip(r, 0, out.data(), static_cast<tmsize_t>(out.size()));
    TIFFClose(r);
    // An error (-1) or a short strip yields an empty result, never partial rows.
    if (n != static_cast<tmsize_t>(out.size())) return {};
    return out;
}

} // namespace vellumor::test
#endif
