// Fax, LZW and PackBits strip codecs against libtiff on the same strips of a real 40-page document
// (bench/make-fax-workload). Decoders: our row decoders over every strip of every page vs libtiff's
// TIFFReadEncodedStrip over the same strips held in memory. Encoders: our row encoders into a memory
// stream vs libtiff's TIFFWriteEncodedStrip into an in-memory TIFF, from the same decoded pages.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "codecs/tiff/ccitt.h"
#include "codecs/tiff/lzw.h"
#include "codecs/tiff/packbits.h"

namespace {

using namespace vellumor;

// ------------------------------------------------------------------------------ in-memory TIFF I/O

struct MemFile {
    std::vector<uint8_t> data;
    uint64_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemFile*>(h);
    const uint64_t left = f->data.size() > f->pos ? f->data.size() - f->pos : 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), left);
    if (n) std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemFile*>(h);
    const uint64_t end = f->pos + static_cast<uint64_t>(size);
    if (end > f->data.size()) {
        if (end > f->data.capacity()) f->data.reserve(std::max<uint64_t>(end, f->data.capacity() * 2));
        f->data.resize(end);
    }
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
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int MemMap(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemFile*>(h);
    *base = f->data.data();
    *size = f->data.size();
    return 1;
}
void MemUnmap(thandle_t, void*, toff_t) {}

TIFF* OpenMem(MemFile& f, const char* mode) {
    return TIFFClientOpen("mem", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

// ------------------------------------------------------------------------------ workload

struct Strip {
    std::vector<uint8_t> raw;
    int rows = 0;
};

struct Page {
    int width = 0, height = 0, rowBytes = 0, fillOrder = 1;
    uint32_t t4 = 0;
    std::vector<Strip> strips;
    // Peer: a one-page TIFF in memory with the same strips, opened once.
    std::unique_ptr<MemFile> file;
    TIFF* tif = nullptr;
};

struct Document {
    std::vector<Page> pages;
    bool ok = false;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Workload(const char* name) { return bench::FaxWorkload(name); }

void Quiet(const char*, const char*, va_list) {}

// Reads every page's raw strips and builds the peer's one-page in-memory TIFF of each.
Document LoadDocument(const char* name) {
    TIFFSetWarningHandler(Quiet);
    Document doc;
    MemFile src;
    src.data = ReadFile(Workload(name));
    TIFF* t = OpenMem(src, "rm");
    if (!t) return doc;
    do {
        Page p;
        uint32_t w = 0, h = 0, rps = 0;
        uint16_t compression = 1, fo = 1, photometric = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
        TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fo);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        if (compression == COMPRESSION_CCITTFAX3) TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &p.t4);
        p.width = static_cast<int>(w);
        p.height = static_cast<int>(h);
        p.rowBytes = static_cast<int>((w + 7) / 8);
        p.fillOrder = fo;
        const uint32_t n = TIFFNumberOfStrips(t);
        uint64_t* counts = nullptr;
        TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
        for (uint32_t s = 0; s < n; ++s) {
            Strip st;
            st.raw.resize(counts[s]);
            TIFFReadRawStrip(t, s, st.raw.data(), static_cast<tmsize_t>(st.raw.size()));
            st.rows = static_cast<int>(std::min<uint64_t>(rps, h - static_cast<uint64_t>(s) * rps));
            p.strips.push_back(std::move(st));
        }
        // The peer's copy: same tags, same raw strips.
        p.file = std::make_unique<MemFile>();
        TIFF* o = OpenMem(*p.file, "w");
        TIFFSetField(o, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(o, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(o, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, rps);
        TIFFSetField(o, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(o, TIFFTAG_FILLORDER, fo);
        TIFFSetField(o, TIFFTAG_COMPRESSION, compression);
        if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(o, TIFFTAG_GROUP3OPTIONS, p.t4);
        for (uint32_t s = 0; s < n; ++s)
            TIFFWriteRawStrip(o, s, p.strips[s].raw.data(), static_cast<tmsize_t>(p.strips[s].raw.size()));
        TIFFClose(o);
        p.file->pos = 0;
        p.tif = OpenMem(*p.file, "rm");
        doc.pages.push_back(std::move(p));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    doc.ok = !doc.pages.empty();
    return doc;
}

const Document& Doc(const char* name) {
    static std::map<std::string, Document>* docs = new std::map<std::string, Document>();
    auto it = docs->find(name);
    if (it == docs->end()) it = docs->emplace(name, LoadDocument(name)).first;
    return it->second;
}

// ------------------------------------------------------------------------------ decoding

enum class Codec { G4, G3_1D, G3_2D, LZW, PackBits };

// Our decoders over one page into `out` (rows of rowBytes).
void OurDecodePage(Codec c, const Page& p, uint8_t* out) {
    int y = 0;
    std::vector<uint8_t> ref(static_cast<size_t>(p.rowBytes));
    for (const auto& s : p.strips) {
        const uint8_t* d = s.raw.data();
        const int64_t len = static_cast<int64_t>(s.raw.size());
        switch (c) {
        case Codec::G4:
        case Codec::G3_2D: {
            std::memset(ref.data(), 0xFF, ref.size());
            int64_t pos = 0;
            const bool g3 = c == Codec::G3_2D;
            for (int r = 0; r < s.rows; ++r, ++y)
                pos = CCITT3_2D_GetLine(out + static_cast<size_t>(y) * p.rowBytes, d, len, p.width, ref.data(), pos, p.fillOrder, g3);
            break;
        }
        case Codec::G3_1D: {
            int64_t pos = 0;
            for (int r = 0; r < s.rows; ++r, ++y)
                pos = _CCITTHuffmanGetLine(out + static_cast<size_t>(y) * p.rowBytes, d, len, p.width, pos, p.fillOrder);
            break;
        }
        case Codec::LZW: {
            std::unique_ptr<TLZWState> st;
            for (int r = 0; r < s.rows; ++r, ++y) {
                const uint8_t* row = TIFFLZWDecompress(d, len, p.rowBytes, st, p.fillOrder);
                if (!row) break;
                std::memcpy(out + static_cast<size_t>(y) * p.rowBytes, row, static_cast<size_t>(p.rowBytes));
            }
            TIFFLZWDecompress(nullptr, 0, p.rowBytes, st, p.fillOrder);
            break;
        }
        case Codec::PackBits: {
            int64_t pos = 0;
            for (int r = 0; r < s.rows; ++r, ++y)
                PackBitsDecodeRow(d, len, pos, out + static_cast<size_t>(y) * p.rowBytes, p.rowBytes, p.fillOrder);
            break;
        }
        }
    }
}

void PeerDecodePage(const Page& p, uint8_t* out) {
    const uint32_t n = static_cast<uint32_t>(p.strips.size());
    uint8_t* at = out;
    for (uint32_t s = 0; s < n; ++s) {
        const tmsize_t size = static_cast<tmsize_t>(p.strips[s].rows) * p.rowBytes;
        TIFFReadEncodedStrip(p.tif, s, at, size);
        at += size;
    }
}

const char* FileOf(Codec c) {
    switch (c) {
    case Codec::G4: return "fax40_g4.tif";
    case Codec::G3_1D: return "fax40_g3.tif";
    case Codec::G3_2D: return "fax40_g3_2d.tif";
    case Codec::LZW: return "fax40_lzw.tif";
    case Codec::PackBits: return "fax40_packbits.tif";
    }
    return "";
}

size_t PageBytes(const Page& p) { return static_cast<size_t>(p.rowBytes) * static_cast<size_t>(p.height); }

// Checks once that our decoder gives libtiff's pixels on the whole document (ours: 1 = white for fax).
bool Verify(Codec c) {
    const Document& doc = Doc(FileOf(c));
    if (!doc.ok) return false;
    const bool fax = c == Codec::G4 || c == Codec::G3_1D || c == Codec::G3_2D;
    for (const auto& p : doc.pages) {
        std::vector<uint8_t> a(PageBytes(p)), b(PageBytes(p));
        OurDecodePage(c, p, a.data());
        PeerDecodePage(p, b.data());
        for (size_t i = 0; i < a.size(); ++i) {
            const int col = static_cast<int>(i % static_cast<size_t>(p.rowBytes));
            uint8_t mask = 0xFF;
            if (col == p.rowBytes - 1 && p.width % 8) mask = static_cast<uint8_t>(0xFF00 >> (p.width % 8));
            const uint8_t ours = fax ? static_cast<uint8_t>(~a[i]) : a[i];
            if ((ours & mask) != (b[i] & mask)) {
                std::fprintf(stderr, "%s: our decoding differs from libtiff at byte %zu\n", FileOf(c), i);
                return false;
            }
        }
    }
    return true;
}

// The page buffer every decoding measurement writes into, ours and the peer's alike, kept for the whole
// program and written in full when it grows (outside the timed loops): both sides write into the same
// pages, which the process already has, in every round.
uint8_t* DecodeOutput(size_t bytes) {
    static auto* out = new std::vector<uint8_t>();
    if (out->size() < bytes) out->resize(bytes);
    return out->data();
}

void DecodeBench(benchmark::State& state, Codec c, bool ours) {
    bench::StayOnQuietProcessor();
    const Document& doc = Doc(FileOf(c));
    static std::map<int, bool>* verified = new std::map<int, bool>();
    if (!verified->count(static_cast<int>(c))) (*verified)[static_cast<int>(c)] = Verify(c);
    if (!doc.ok || !(*verified)[static_cast<int>(c)]) {
        state.SkipWithError("workload missing or decoding differs from libtiff");
        return;
    }
    size_t total = 0;
    for (const auto& p : doc.pages) total = std::max(total, PageBytes(p));
    uint8_t* const out = DecodeOutput(total);
    for (auto _ : state) {
        for (const auto& p : doc.pages) {
            if (ours) OurDecodePage(c, p, out);
            else PeerDecodePage(p, out);
            benchmark::DoNotOptimize(out);
        }
    }
    size_t bytes = 0;
    for (const auto& p : doc.pages) bytes += PageBytes(p);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// ------------------------------------------------------------------------------ encoding

// The decoded pages in libtiff's convention (1 = black), the encoders' input.
const std::vector<std::vector<uint8_t>>& Pixels() {
    static auto* pages = [] {
        auto* v = new std::vector<std::vector<uint8_t>>();
        const Document& doc = Doc(FileOf(Codec::G4));
        for (const auto& p : doc.pages) {
            std::vector<uint8_t> px(PageBytes(p));
            PeerDecodePage(p, px.data());
            v->push_back(std::move(px));
        }
        return v;
    }();
    return *pages;
}

void OurEncodePage(Codec c, const Page& p, const uint8_t* px, TMemoryStream& s) {
    bool abort = false;
    int bits = 0;
    uint8_t carried = 0;
    std::vector<uint8_t> ref;
    std::unique_ptr<TLZWState> st;
    for (int y = 0; y < p.height; ++y) {
        const uint8_t* row = px + static_cast<size_t>(y) * p.rowBytes;
        switch (c) {
        case Codec::G4: CCITTHuffmanPutLineG4(row, p.width, s, 1, abort, ref, bits, carried); break;
        case Codec::G3_2D: CCITTHuffmanPutLineG32D(row, p.width, s, 1, abort, ref, bits, carried); break;
        case Codec::G3_1D: CCITTHuffmanPutLineG3(row, p.width, s, 1, abort, bits, carried); break;
        case Codec::LZW: TIFFLZWCompress(row, p.rowBytes, &s, st); break;
        case Codec::PackBits: PackBitsEncodeRow(row, p.rowBytes, s, abort); break;
        }
    }
    switch (c) {
    case Codec::G4: CCITTHuffmanPutLineG4(nullptr, p.width, s, 1, abort, ref, bits, carried); break;
    case Codec::G3_2D: CCITTHuffmanPutLineG32D(nullptr, p.width, s, 1, abort, ref, bits, carried); break;
    case Codec::G3_1D: CCITTHuffmanPutLineG3(nullptr, p.width, s, 1, abort, bits, carried); break;
    case Codec::LZW: TIFFLZWCompress(nullptr, 0, &s, st); break;
    case Codec::PackBits: break;
    }
}

void PeerEncodePage(Codec c, const Page& p, uint8_t* px, MemFile& f) {
    f.pos = 0;
    f.data.clear();
    TIFF* t = OpenMem(f, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.height));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    switch (c) {
    case Codec::G4: TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4); break;
    case Codec::G3_2D:
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
        break;
    case Codec::G3_1D:
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0u);
        break;
    case Codec::LZW: TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW); break;
    case Codec::PackBits: TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS); break;
    }
    TIFFWriteEncodedStrip(t, 0, px, static_cast<tmsize_t>(PageBytes(p)));
    TIFFClose(t);
}

// Largest page of the document in bytes, the most an encoder's output is given room for in advance
// (the pages of the workload compress; an output that ever grew beyond it would grow as usual).
size_t LargestPage() {
    size_t most = 0;
    for (const auto& p : Doc(FileOf(Codec::G4)).pages) most = std::max(most, PageBytes(p));
    return most;
}

// The encoders' input: a copy of Pixels() made once, each page copied back into the same memory.
std::vector<std::vector<uint8_t>>& EncodeInput() {
    static auto* copy = new std::vector<std::vector<uint8_t>>(Pixels());
    for (size_t i = 0; i < copy->size(); ++i) (*copy)[i].assign(Pixels()[i].begin(), Pixels()[i].end());
    return *copy;
}

// Our encoders' output stream and the peer's in-memory file, given their room (written once) up front.
TMemoryStream& EncodeStream() {
    static auto* s = [] {
        auto* m = new TMemoryStream();
        m->SetSize(static_cast<int64_t>(2 * LargestPage()));
        m->Clear(); // keeps the memory
        return m;
    }();
    s->Clear();
    return *s;
}
MemFile& EncodeFile() {
    static auto* f = [] {
        auto* m = new MemFile();
        m->data.resize(2 * LargestPage());
        m->data.clear(); // keeps the memory
        return m;
    }();
    f->data.clear();
    f->pos = 0;
    return *f;
}

void EncodeBench(benchmark::State& state, Codec c, bool ours) {
    bench::StayOnQuietProcessor();
    const Document& doc = Doc(FileOf(Codec::G4));
    if (!doc.ok) {
        state.SkipWithError("workload missing");
        return;
    }
    // libtiff's encoders may change their input: both sides work on a copy, restored before every run.
    // The copy and the outputs are kept for the whole program, their memory written in full before the
    // first timed loop, so that no round of either side takes fresh pages from the kernel (streams made
    // anew for every run faulted some 150 pages in during the run's first iteration, a cost that drifts
    // on this kind of machine and weighs more on a run of few iterations).
    auto& pixels = EncodeInput();
    TMemoryStream& s = EncodeStream();
    MemFile& f = EncodeFile();
    size_t out = 0;
    for (auto _ : state) {
        out = 0;
        for (size_t i = 0; i < doc.pages.size(); ++i) {
            if (ours) {
                s.Clear();
                OurEncodePage(c, doc.pages[i], pixels[i].data(), s);
                out += static_cast<size_t>(s.Size());
            } else {
                PeerEncodePage(c, doc.pages[i], pixels[i].data(), f);
                out += f.data.size();
            }
        }
        benchmark::DoNotOptimize(out);
    }
    size_t bytes = 0;
    for (const auto& p : doc.pages) bytes += PageBytes(p);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["out_MB"] = static_cast<double>(out) / 1e6;
}

#define FAX_PAIR(NAME, FN, CODEC)                                                                          \
    BENCHMARK_CAPTURE(FN, NAME##_ours, CODEC, true)->Name(#NAME "/ours")->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK_CAPTURE(FN, NAME##_peer, CODEC, false)->Name(#NAME "/peer")->Unit(benchmark::kMillisecond)->UseRealTime();

FAX_PAIR(g4_decode, DecodeBench, Codec::G4)
FAX_PAIR(g3_1d_decode, DecodeBench, Codec::G3_1D)
FAX_PAIR(g3_2d_decode, DecodeBench, Codec::G3_2D)
FAX_PAIR(lzw_decode, DecodeBench, Codec::LZW)
FAX_PAIR(packbits_decode, DecodeBench, Codec::PackBits)
FAX_PAIR(g4_encode, EncodeBench, Codec::G4)
FAX_PAIR(g3_2d_encode, EncodeBench, Codec::G3_2D)
FAX_PAIR(g3_1d_encode, EncodeBench, Codec::G3_1D)
FAX_PAIR(lzw_encode, EncodeBench, Codec::LZW)
FAX_PAIR(packbits_encode, EncodeBench, Codec::PackBits)

} // namespace
