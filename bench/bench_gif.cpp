// GIF against giflib 5.2 in the same run, on the 40-page fax document (300 dpi, bench/make-fax-workload)
// and on 320 x 240 photo frames:
//   gif_decode          every frame of two files (8 fax pages; 24 photo frames): TGIFReader frame by
//                       frame into page bitmaps vs DGifSlurp
//   gif_encode          the LZW data of the same index bytes: GIFLZWCompress vs EGifPutLine row by row
//   gif_document_save   the 40 fax pages saved as an animated GIF through TImageMIO vs giflib writing
//                       the same frames (rows unpacked to index bytes, EGifPutLine)
// and, without a peer, whole-document saves and loads of 100 and 2,000 small pages (the time per page
// must stay flat).
#include "bench_main.h"
#include "codecs/gif/gif.h"
#include "codecs/tiff/tiff.h"
#include "imageio/format_table.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gif_lib.h>
#include <random>
#include <vector>

namespace {

using namespace vellumor;

// The comma operator calls IEInstallDefaultCodecs() while this file's globals are initialised,
// before main runs, and the constant itself is always true. It exists only for that side effect,
// hence maybe_unused.
[[maybe_unused]] const bool kCodersInstalled = (IEInstallDefaultCodecs(), true);

// Returns the whole file as bytes. A file that can't be opened gives an empty vector, not an
// error, so the failure has to be noticed by whoever parses the bytes. The bench:: prefix in the
// body is needed: an unqualified call would find this function, which takes no argument.
std::vector<uint8_t> FaxWorkload() {
    std::ifstream in(bench::FaxWorkload("fax40_g4.tif"), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Read and decoded once, on the first call, then shared by all benchmarks here. An empty result
// stands for a workload that is missing or unreadable, and each benchmark that uses the pages
// tests for it before its timed loop.
const std::vector<TIEBitmap>& FaxPages() {
    static const std::vector<TIEBitmap> pages = [] {
        const std::vector<uint8_t> bytes = FaxWorkload();
        TSpanStream s(bytes);
        bool ok = false;
        std::vector<TIEBitmap> out = bench::ReadTiffPages(s, ok);
        if (!ok) return std::vector<TIEBitmap>{};
        // Later code reads these rows as packed bits, eight pixels to a byte, so a page in any
        // other pixel format must not get through.
        std::erase_if(out, [](const TIEBitmap& page) { return page.PixelFormat() != ie1g; });
        return out;
    }();
    return pages;
}

// Photo-like frames: smooth light with texture and noise, 256 colours.
const std::vector<TIEBitmap>& PhotoFrames() {
    static const std::vector<TIEBitmap> frames = [] {
        std::vector<TIEBitmap> out;
        // The fixed seed makes the noise, and so the frames, the same in every run; without it the
        // timings of two runs would cover different data.
        std::mt19937 rng(5);
        for (int f = 0; f < 24; ++f) {
            TIEBitmap b(320, 240, ie24RGB);
            for (int y = 0; y < 240; ++y)
                for (int x = 0; x < 320; ++x) {
                    uint8_t* p = b.GetScanLine(y) + 3 * x;
                    // The frame number shifts the phase of the three waves, so the light moves
                    // from frame to frame.
                    const double t = f * 0.3;
                    // One noise value from 0 to 23 is added to all three channels of a pixel,
                    // which varies its brightness rather than its hue. The first channel, for
                    // example, stays between 128 - 100 + 0 = 28 and 128 + 100 + 23 = 251.
                    const int n = static_cast<int>(rng() % 24);
                    p[0] =
                        static_cast<uint8_t>(std::clamp(128 + 100 * std::sin(x * 0.031 + t) + n, 0.0, 255.0));
                    p[1] =
                        static_cast<uint8_t>(std::clamp(128 + 90 * std::cos(y * 0.043 - t) + n, 0.0, 255.0));
                    p[2] = static_cast<uint8_t>(
                        std::clamp(128 + 80 * std::sin((x + y) * 0.017 + t) + n, 0.0, 255.0));
                }
            TIEBitmap pal;
            // After this each pixel is one palette index byte, which is what IndexFrames() copies
            // out as the LZW input.
            pal.CopyAndConvertFormat(b, ie8p);
            out.push_back(std::move(pal));
        }
        return out;
    }();
    return frames;
}

// A GIF of the given pages, as the document save writes it.
std::vector<uint8_t> GifOf(const std::vector<TIEBitmap>& pages, int bits) {
    TMemoryStream ms;
    bool aborting = false;
    TProgressRec p;
    // The progress record holds only a pointer to the flag, so the flag has to outlive every
    // AddPage and the Finish call.
    p.Aborting = &aborting;
    TGIFDocumentWriter w(ms, true);
    for (size_t i = 0; i < pages.size(); ++i) {
        TIOParamsVals params;
        params.BITSPERSAMPLE = bits;
        w.AddPage(static_cast<int>(i), pages[i], params, p);
    }
    // Finish has to come before the stream's bytes are taken, since the file is not complete until
    // then. The return type is a value, so the result does not depend on the local stream.
    w.Finish(p);
    return ms.Data();
}

const std::vector<uint8_t>& FaxGif() {
    static const std::vector<uint8_t> d = [] {
        const auto& all = FaxPages();
        // Takes at most eight pages and fewer if the document is shorter; with no workload the
        // list is empty, and Decode() then stops before it uses the bytes.
        std::vector<TIEBitmap> some(
            all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(8, all.size())));
        return GifOf(some, 1);
    }();
    return d;
}
const std::vector<uint8_t>& PhotoGif() {
    static const std::vector<uint8_t> d = GifOf(PhotoFrames(), 8);
    return d;
}

// ------------------------------------------------------------------------------ giflib in memory

struct MemIn {
    // Not owned: the vector must stay alive and unchanged until the giflib handle that reads it is
    // closed.
    const std::vector<uint8_t>* d;
    size_t pos = 0;
};
// giflib's read callback. UserData is the pointer that was handed to DGifOpen. Near the end it
// returns fewer bytes than asked for, and 0 once all are consumed, which giflib takes as a failed
// read. Because pos never passes the size, the subtraction can't wrap.
int ReadMem(GifFileType* gif, GifByteType* buf, int n) {
    auto* m = static_cast<MemIn*>(gif->UserData);
    const size_t k = std::min<size_t>(static_cast<size_t>(n), m->d->size() - m->pos);
    std::memcpy(buf, m->d->data() + m->pos, k);
    m->pos += k;
    return static_cast<int>(k);
}
// giflib's write callback, appending to the vector given to EGifOpen. Returning n reports that
// everything was written; any other count would make giflib fail the write.
int WriteMem(GifFileType* gif, const GifByteType* buf, int n) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), buf, buf + n);
    return n;
}

bool PeerDecode(const std::vector<uint8_t>& bytes) {
    MemIn in{&bytes};
    int err = 0;
    GifFileType* gif = DGifOpen(&in, ReadMem, &err);
    if (!gif) return false;
    const bool ok = DGifSlurp(gif) == GIF_OK;
    // Has to stand before DGifCloseFile, which frees the decoded images.
    benchmark::DoNotOptimize(gif->SavedImages);
    DGifCloseFile(gif, &err);
    return ok;
}

// Opens the stream once and then reads the frames in order, each into a new bitmap, so allocating
// the bitmap is part of the measured time, as giflib's own allocations are on the other side.
bool OurDecode(const std::vector<uint8_t>& bytes) {
    TSpanStream s(bytes);
    TIOParamsVals params;
    params.ISNATIVEPIXELFORMAT = true;
    bool aborting = false;
    TProgressRec p;
    p.Aborting = &aborting;
    TGIFReader reader;
    if (!reader.Open(s, params, p)) return false;
    for (int k = 0; k < reader.FrameCount(); ++k) {
        TIEBitmap frame;
        std::unique_ptr<TIEMask> mask;
        if (!reader.ReadFrame(k, frame, params, p, false, mask, true)) return false;
        benchmark::DoNotOptimize(frame.Bits());
    }
    return true;
}

void Decode(benchmark::State& state, bool ours) {
    // Both files are built here, ahead of the loop, so that encoding them is never timed.
    const auto& fax = FaxGif();
    const auto& photo = PhotoGif();
    if (FaxPages().empty()) {
        state.SkipWithError("no fax workload");
        return;
    }
    for (auto _ : state) {
        const bool ok = ours ? OurDecode(fax) && OurDecode(photo) : PeerDecode(fax) && PeerDecode(photo);
        if (!ok) {
            state.SkipWithError("decode failed");
            return;
        }
    }
    // The rate counts compressed GIF bytes, not decoded pixels, and is the same amount for both
    // sides.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(fax.size() + photo.size()));
}

// ------------------------------------------------------------------------------ encoding

struct IndexFrame {
    // index holds width x height bytes, one per pixel, row after row without padding; each value
    // must fit in the given number of bits.
    int width = 0, height = 0, bits = 8;
    std::vector<uint8_t> index;
};

const std::vector<IndexFrame>& IndexFrames() {
    static const std::vector<IndexFrame> frames = [] {
        std::vector<IndexFrame> out;
        const auto& fax = FaxPages();
        for (size_t i = 0; i < std::min<size_t>(8, fax.size()); ++i) {
            const TIEBitmap& b = fax[i];
            IndexFrame f{b.Width(), b.Height(), 1, {}};
            f.index.resize(static_cast<size_t>(b.Width()) * static_cast<size_t>(b.Height()));
            for (int y = 0; y < b.Height(); ++y) {
                // The leftmost pixel is the highest bit of its byte. For x = 10 the byte is row[10
                // >> 3] = row[1] and the shift is 7 - (10 & 7) = 5.
                const uint8_t* row = b.GetScanLine(y);
                for (int x = 0; x < b.Width(); ++x)
                    f.index[static_cast<size_t>(y) * static_cast<size_t>(b.Width()) +
                            static_cast<size_t>(x)] = (row[x >> 3] >> (7 - (x & 7))) & 1;
            }
            out.push_back(std::move(f));
        }
        for (const auto& b : PhotoFrames()) {
            IndexFrame f{b.Width(), b.Height(), 8, {}};
            // Copies just Width() bytes of each row, so any padding at the end of a scan line
            // stays out of the index data.
            for (int y = 0; y < b.Height(); ++y)
                f.index.insert(f.index.end(), b.GetScanLine(y), b.GetScanLine(y) + b.Width());
            out.push_back(std::move(f));
        }
        return out;
    }();
    return frames;
}

bool PeerEncode(const IndexFrame& f, std::vector<uint8_t>& out) {
    int err = 0;
    GifFileType* gif = EGifOpen(&out, WriteMem, &err);
    if (!gif) return false;
    // giflib wants a power of two here: 1 bit gives 2 colours, 8 bits give 256. The map's colours
    // are left unset, as they have no influence on the LZW data.
    const int colors = 1 << std::max(f.bits, 1);
    ColorMapObject* map = GifMakeMapObject(colors, nullptr);
    // giflib requires this order: screen descriptor, image descriptor, then the rows. The first
    // failure skips everything after it.
    bool ok = EGifPutScreenDesc(gif, f.width, f.height, f.bits, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, f.width, f.height, false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < f.height; ++y)
        ok = EGifPutLine(gif,
                         const_cast<GifPixelType*>(f.index.data() +
                                                   static_cast<size_t>(y) * static_cast<size_t>(f.width)),
                         f.width) == GIF_OK;
    GifFreeMapObject(map);
    // The close is evaluated first, so the handle is released even if an earlier step failed.
    return EGifCloseFile(gif, &err) == GIF_OK && ok;
}

void Encode(benchmark::State& state, bool ours) {
    const auto& frames = IndexFrames();
    if (FaxPages().empty()) {
        state.SkipWithError("no fax workload");
        return;
    }
    // Only keeps the results in use. The two sides' sums are not comparable: ours counts the
    // output of GIFLZWCompress alone, the peer's a whole GIF file with its header and palette.
    int64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& f : frames) {
            if (ours) {
                TMemoryStream ms;
                // Height goes before width in this call, the reverse of the giflib calls above.
                GIFLZWCompress(ms, f.height, f.width, false, f.index.data(), f.bits);
                bytes += ms.Size();
            } else {
                std::vector<uint8_t> out;
                if (!PeerEncode(f, out)) {
                    state.SkipWithError("giflib failed");
                    return;
                }
                bytes += static_cast<int64_t>(out.size());
            }
        }
    }
    benchmark::DoNotOptimize(bytes);
}

// ------------------------------------------------------------------------------ document save

void DocumentSave(benchmark::State& state, bool ours) {
    const auto& pages = FaxPages();
    if (pages.empty()) {
        state.SkipWithError("no fax workload");
        return;
    }
    // The view is filled before the loop, so copying the pages into it is not timed. The peer
    // branch reads the cached pages directly.
    TImageMView view;
    TImageMIO& mio = view.GetImageMIO();
    for (const auto& p : pages) {
        const int at = view.AppendImage();
        view.SetImage(at, p);
        mio.GetParams(at)->BITSPERSAMPLE = 1;
    }
    for (auto _ : state) {
        if (ours) {
            TMemoryStream ms;
            mio.SaveToStreamGIF(ms);
            // The save's outcome is read from this flag, not from a return value.
            if (mio.Aborting) {
                state.SkipWithError("save failed");
                return;
            }
            benchmark::DoNotOptimize(ms.Memory());
        } else {
            std::vector<uint8_t> out;
            int err = 0;
            GifFileType* gif = EGifOpen(&out, WriteMem, &err);
            // Index 0 is black and 1 is white, so the bits of a page serve as palette indexes
            // without inversion.
            const GifColorType bw[2] = {{0, 0, 0}, {255, 255, 255}};
            ColorMapObject* map = GifMakeMapObject(2, bw);
            bool ok = EGifPutScreenDesc(gif, pages[0].Width(), pages[0].Height(), 1, 0, map) == GIF_OK;
            std::vector<GifPixelType> line;
            for (const auto& p : pages) {
                GraphicsControlBlock gcb{};
                gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
                gcb.TransparentColor = NO_TRANSPARENT_COLOR;
                GifByteType ext[4];
                const size_t n = EGifGCBToExtension(&gcb, ext);
                // A graphics control extension applies to the image that follows it, so it must be
                // written before each image descriptor.
                ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) == GIF_OK;
                ok = ok && EGifPutImageDesc(gif, 0, 0, p.Width(), p.Height(), false, map) == GIF_OK;
                // Pages may differ in width, so the row buffer is fitted to each one.
                line.resize(static_cast<size_t>(p.Width()));
                for (int y = 0; ok && y < p.Height(); ++y) {
                    const uint8_t* row = p.GetScanLine(y);
                    for (int x = 0; x < p.Width(); ++x)
                        line[static_cast<size_t>(x)] = (row[x >> 3] >> (7 - (x & 7))) & 1;
                    ok = EGifPutLine(gif, line.data(), p.Width()) == GIF_OK;
                }
            }
            GifFreeMapObject(map);
            // Closing also writes the end of the file, so its result counts towards success, and
            // it runs even when ok is already false.
            ok = EGifCloseFile(gif, &err) == GIF_OK && ok;
            if (!ok) {
                state.SkipWithError("giflib failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
}

// ------------------------------------------------------------------------------ cost per page

void SmallPages(TImageMView& view, int count) {
    for (int i = 0; i < count; ++i) {
        const int at = view.AppendImage();
        TIEBitmap b(64, 48, ie1g);
        b.Fill(kWhite);
        // A bar whose left edge moves one pixel per page and starts over after 40 pages. At i = 39
        // it spans 39 to 49, still inside the 64-pixel page.
        b.FillRect(i % 40, 4, i % 40 + 10, 40, kBlack);
        view.SetImageMove(at, std::move(b));
        view.GetImageMIO().GetParams(at)->BITSPERSAMPLE = 1;
    }
}

void DocumentPages(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    TImageMView view;
    SmallPages(view, count);
    for (auto _ : state) {
        TMemoryStream ms;
        view.GetImageMIO().SaveToStreamGIF(ms);
        // The save leaves the position behind the data it wrote; without the rewind the load would
        // start there.
        ms.SetPosition(0);
        TImageMView back;
        back.GetImageMIO().LoadFromStreamGIF(ms);
        // Guards the timing: a load that stopped early would look fast.
        if (back.GetImageCount() != count) {
            state.SkipWithError("round trip lost pages");
            return;
        }
    }
    // The two flags turn the page count into elapsed time / (pages x iterations), in seconds. For
    // example, 10 iterations over 2,000 pages in 0.5 s give 0.5 / 20,000 = 0.000025, which the
    // console shows with a micro suffix.
    state.counters["per_page_us"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

// The decoding rounds' ratios fall into two groups a fifth apart (the machine's state, for stretches of
// several rounds): 25 rounds, so that the median does not depend on which group the last few fell in.
const bool kDecodeRounds = bench::FixedRounds("gif_decode", 25);
// The captured boolean becomes the `ours` parameter, and the part of the name before the slash is
// what the FixedRounds call above refers to. Real time is used for the rates and for choosing the
// iteration count.
BENCHMARK_CAPTURE(Decode, ours, true)->Name("gif_decode/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Decode, peer, false)->Name("gif_decode/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Encode, ours, true)->Name("gif_encode/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Encode, peer, false)->Name("gif_encode/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DocumentSave, ours, true)
    ->Name("gif_document_save/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DocumentSave, peer, false)
    ->Name("gif_document_save/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Each Arg reaches DocumentPages as state.range(0). A per-page cost that is clearly higher at
// 2,000 than at 100 means that some step grows faster than the page count.
BENCHMARK(DocumentPages)
    ->Name("gif_document_round_trip")
    ->Arg(100)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
