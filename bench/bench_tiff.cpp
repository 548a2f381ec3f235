// TIFF documents against libtiff on the 40-page Group 4 workload at 300 dpi (bench/make-fax-workload),
// both sides working from the same bytes in memory.
//   tiff_load_g4: every page into a page bitmap (TIFFReadStream) vs libtiff's TIFFReadEncodedStrip loop
//                 into a page buffer.
//   tiff_save_g4: the 40 decoded pages written as one Group 4 document (TIFFWriteStream, page after
//                 page) vs libtiff writing the same pages with TIFFWriteEncodedStrip and TIFFWriteDirectory.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "cpu_time.h"
#include "codecs/tiff/tiff.h"

namespace {

using namespace vellumor;

struct MemFile {
    std::vector<uint8_t> data;
    toff_t pos = 0;
};

tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    const toff_t avail = f->pos < f->data.size() ? f->data.size() - f->pos : 0;
    const size_t k = std::min<size_t>(static_cast<size_t>(n), static_cast<size_t>(avail));
    std::memcpy(buf, f->data.data() + f->pos, k);
    f->pos += k;
    return static_cast<tsize_t>(k);
}
tsize_t MemWrite(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    if (f->pos + static_cast<size_t>(n) > f->data.size()) f->data.resize(f->pos + static_cast<size_t>(n));
    std::memcpy(f->data.data() + f->pos, buf, static_cast<size_t>(n));
    f->pos += static_cast<toff_t>(n);
    return n;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemFile*>(h);
    const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->data.size();
    f->pos = base + off;
    return f->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int MemMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void MemUnmap(thandle_t, tdata_t, toff_t) {}

TIFF* OpenMem(MemFile& f, const char* mode) {
    return TIFFClientOpen("mem", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

void Quiet(const char*, const char*, va_list) {}

// Runs `once` (false: it failed and said so) untimed, then timed for every iteration. Each measurement
// starts after a run of its own side, so it finds the heap as that side leaves it, not as the benchmark
// before it did: libtiff's load of the 40 pages took 350 ms right after ours and 290 after the other
// comparisons, so the ratio hopped by a fifth with which side of the pair ran first.
// The time taken is the processor time of the program: both sides run on this one thread, in memory,
// so on an idle machine it is the elapsed time, and on a busy one it leaves out the time the thread
// waited for a processor (with compilers beside it on the same cores, a round's ratio of the G4 load
// went from 1.1 to 3.1 in elapsed time).
template <class Once> void WarmThenMeasure(benchmark::State& state, Once once) {
    if (!once()) return;
    for (auto _ : state) {
        const double t0 = bench::OwnCpuSeconds();
        if (!once()) return;
        state.SetIterationTime(bench::OwnCpuSeconds() - t0);
    }
}

const std::vector<uint8_t>& Workload() {
    static std::vector<uint8_t> bytes = [] {
        std::ifstream in(bench::FaxWorkload("fax40_g4.tif"), std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

// Our decode of every page.
std::vector<TIEBitmap> OurPages(const std::vector<uint8_t>& bytes, bool& ok) {
    TSpanStream s(bytes);
    return bench::ReadTiffPages(s, ok);
}

void LoadG4(benchmark::State& state, bool ours) {
    TIFFSetWarningHandler(Quiet);
    const std::vector<uint8_t>& bytes = Workload();
    if (bytes.empty()) {
        state.SkipWithError("no workload");
        return;
    }
    size_t pagesDone = 0;
    WarmThenMeasure(state, [&] {
        if (ours) {
            bool ok = false;
            std::vector<TIEBitmap> pages = OurPages(bytes, ok);
            if (!ok) {
                state.SkipWithError("our reader failed");
                return false;
            }
            pagesDone = pages.size();
            benchmark::DoNotOptimize(pages.data());
        } else {
            MemFile f{bytes, 0};
            TIFF* t = OpenMem(f, "rm");
            if (!t) {
                state.SkipWithError("libtiff failed");
                return false;
            }
            // Like ours, the document's pages are all kept.
            std::vector<std::unique_ptr<uint8_t[]>> pages;
            do {
                const tmsize_t stripSize = TIFFStripSize(t);
                const uint32_t strips = TIFFNumberOfStrips(t);
                pages.emplace_back(new uint8_t[static_cast<size_t>(stripSize) * strips]);
                uint8_t* page = pages.back().get();
                for (uint32_t k = 0; k < strips; ++k) TIFFReadEncodedStrip(t, k, page + static_cast<size_t>(stripSize) * k, stripSize);
                benchmark::DoNotOptimize(page);
            } while (TIFFReadDirectory(t));
            pagesDone = pages.size();
            TIFFClose(t);
        }
        return true;
    });
    state.counters["pages"] = static_cast<double>(pagesDone);
}

void SaveG4(benchmark::State& state, bool ours) {
    TIFFSetWarningHandler(Quiet);
    bool ok = false;
    static const std::vector<TIEBitmap> pages = OurPages(Workload(), ok);
    if (pages.empty()) {
        state.SkipWithError("no workload");
        return;
    }
    // libtiff's rows: the white-is-zero data of the pages (1 = black), as our writer inverts them too.
    static const std::vector<std::vector<uint8_t>> inverted = [] {
        std::vector<std::vector<uint8_t>> out;
        for (const TIEBitmap& p : pages) {
            const size_t row = (static_cast<size_t>(p.Width()) + 7) / 8;
            std::vector<uint8_t> v(row * static_cast<size_t>(p.Height()));
            for (int y = 0; y < p.Height(); ++y)
                for (size_t i = 0; i < row; ++i) v[static_cast<size_t>(y) * row + i] = static_cast<uint8_t>(~p.GetScanLine(y)[i]);
            out.push_back(std::move(v));
        }
        return out;
    }();
    size_t bytesOut = 0;
    WarmThenMeasure(state, [&] {
        if (ours) {
            TMemoryStream s;
            for (size_t i = 0; i < pages.size(); ++i) {
                TIOParamsVals params;
                params.SetDefaultParams();
                params.BITSPERSAMPLE = 1;
                params.SAMPLESPERPIXEL = 1;
                params.TIFF_COMPRESSION = ioTIFF_G4FAX;
                params.TIFF_IMAGEINDEX = static_cast<int>(i);
                bool aborting = false;
                TProgressRec rec;
                rec.Aborting = &aborting;
                s.SetPosition(0);
                TIFFWriteStream(s, i > 0, &pages[i], params, rec);
            }
            bytesOut = static_cast<size_t>(s.Size());
        } else {
            MemFile f;
            TIFF* t = OpenMem(f, "w");
            for (size_t i = 0; i < pages.size(); ++i) {
                const TIEBitmap& p = pages[i];
                const uint32_t w = static_cast<uint32_t>(p.Width()), h = static_cast<uint32_t>(p.Height());
                // The same strips as ours: about 512 KiB of page each.
                const uint32_t n = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{h} * p.RowLen() / 524288));
                const uint32_t rps = h / n;
                TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
                TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
                TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
                TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
                TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
                TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
                TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
                TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
                TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
                const size_t row = (w + 7) / 8;
                uint32_t strip = 0;
                for (uint32_t y = 0; y < h; y += rps, ++strip) {
                    const uint32_t rows = std::min(rps, h - y);
                    TIFFWriteEncodedStrip(t, strip, const_cast<uint8_t*>(inverted[i].data() + row * y),
                                          static_cast<tmsize_t>(row * rows));
                }
                TIFFWriteDirectory(t);
            }
            TIFFClose(t);
            bytesOut = f.data.size();
        }
        return true;
    });
    state.counters["out_MB"] = static_cast<double>(bytesOut) / 1e6;
}

// A 2400 x 1800 RGB page in 256 x 256 tiles, one plane per sample, deflate with the predictor (as
// tiffcp -t -p separate -c zip:2 writes it), made in memory by libtiff.
const std::vector<uint8_t>& PlanarTiledPage() {
    static std::vector<uint8_t> bytes = [] {
        constexpr uint32_t w = 2400, h = 1800, tile = 256;
        MemFile f;
        TIFF* t = OpenMem(f, "w");
        if (!t) return std::vector<uint8_t>();
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
        std::vector<uint8_t> buf(tile * tile);
        for (uint16_t s = 0; s < 3; ++s)
            for (uint32_t y0 = 0; y0 < h; y0 += tile)
                for (uint32_t x0 = 0; x0 < w; x0 += tile) {
                    for (uint32_t y = 0; y < tile; ++y)
                        for (uint32_t x = 0; x < tile; ++x)
                            buf[y * tile + x] = static_cast<uint8_t>(((x0 + x) * (s + 1) + (y0 + y) * 3 + ((x ^ y) & 7)) & 0xFF);
                    TIFFWriteTile(t, buf.data(), x0, y0, 0, s);
                }
        TIFFClose(t);
        return f.data;
    }();
    return bytes;
}

// The page into a 24-bit page bitmap vs libtiff reading every tile of every plane and interleaving the
// planes into a chunky page buffer.
void LoadPlanarTiles(benchmark::State& state, bool ours) {
    TIFFSetWarningHandler(Quiet);
    const std::vector<uint8_t>& bytes = PlanarTiledPage();
    if (bytes.empty()) {
        state.SkipWithError("no page");
        return;
    }
    WarmThenMeasure(state, [&] {
        if (ours) {
            TMemoryStream s(bytes.data(), bytes.size());
            TIEBitmap bmp;
            TIOParamsVals params;
            params.SetDefaultParams();
            bool aborting = false;
            TProgressRec progress;
            progress.Aborting = &aborting;
            std::unique_ptr<TIEMask> mask;
            int numi = 0;
            TIFFReadStream(&bmp, s, numi, &params, progress, false, mask, false, false, false);
            if (aborting || bmp.IsEmpty()) {
                state.SkipWithError("our reader failed");
                return false;
            }
            benchmark::DoNotOptimize(bmp.Bits());
        } else {
            MemFile f{bytes, 0};
            TIFF* t = OpenMem(f, "rm");
            if (!t) {
                state.SkipWithError("libtiff failed");
                return false;
            }
            uint32_t w = 0, h = 0, tw = 0, tl = 0;
            TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
            TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
            TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
            std::vector<uint8_t> page(static_cast<size_t>(w) * h * 3), tile(static_cast<size_t>(TIFFTileSize(t)));
            for (uint16_t s = 0; s < 3; ++s)
                for (uint32_t y0 = 0; y0 < h; y0 += tl)
                    for (uint32_t x0 = 0; x0 < w; x0 += tw) {
                        TIFFReadTile(t, tile.data(), x0, y0, 0, s);
                        for (uint32_t y = y0; y < std::min(h, y0 + tl); ++y) {
                            uint8_t* d = page.data() + (static_cast<size_t>(y) * w + x0) * 3 + s;
                            const uint8_t* src = tile.data() + static_cast<size_t>(y - y0) * tw;
                            for (uint32_t x = 0; x < std::min(tw, w - x0); ++x) d[3 * x] = src[x];
                        }
                    }
            benchmark::DoNotOptimize(page.data());
            TIFFClose(t);
        }
        return true;
    });
}

// The G4 documents' rounds take a third of a second a side and spread over a fifth of their ratio with
// the machine's other work: thirty of them, so that their median holds still.
const bool kLoadRounds = bench::FixedRounds("tiff_load_g4", 30);
const bool kSaveRounds = bench::FixedRounds("tiff_save_g4", 30);
BENCHMARK_CAPTURE(LoadPlanarTiles, ours, true)->Name("tiff_load_planar_tiles/ours")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(LoadPlanarTiles, peer, false)->Name("tiff_load_planar_tiles/peer")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(LoadG4, ours, true)->Name("tiff_load_g4/ours")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(LoadG4, peer, false)->Name("tiff_load_g4/peer")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(SaveG4, ours, true)->Name("tiff_save_g4/ours")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(SaveG4, peer, false)->Name("tiff_save_g4/peer")->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
