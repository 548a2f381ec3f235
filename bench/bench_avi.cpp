// AVI documents against ffmpeg on the same frames: 100 frames of 640 x 480 from ffmpeg's testsrc2.
// Saving: our multi-image save of a 100-page document ("DIB " and "MJPG") vs ffmpeg encoding the
// same raw frames into an AVI (rawvideo, mjpeg). Loading: our document load of each file vs ffmpeg
// decoding it to raw frames. ffmpeg's times include starting the process: loading its libraries takes
// some 0.2 s of a run of 0.3 s (0.6 s for the Motion-JPEG save), and varies by a fifth from run to
// run and more with the state of the machine. The loads are timed by the processor time they take (ours:
// this process's; ffmpeg's: that of the child processes): both run on one thread from the page cache, so
// on an idle machine that is their elapsed time, but it does not grow while other work holds the core.
// The saves keep the elapsed time (ours syncs its file, ffmpeg does not), and both write to memory-backed
// files, so the time is that of writing the file and not the shared disk's wait. The
// per-page cost of a 4,000-page document over that of a 500-page one shows that saving and loading grow
// linearly with the pages (ratio near 1; both are past the caches).
#include <benchmark/benchmark.h>

#include <chrono>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_main.h"
#include "cpu_time.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

namespace {

using namespace vellumor;

constexpr int kWidth = 640, kHeight = 480, kFrames = 100;

std::string Dir() {
    static const std::string dir = [] {
        const std::string d = bench::WorkloadDir() + "/avi";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// Where the saves (and the per-page figure's loads) go: memory-backed files where the system has them.
// Our save syncs its 92 MB to the disk and ffmpeg does not; on a shared disk that wait moved our DIB
// save from 98 to 121 ms between two runs, when the work compared is the writing of the file.
std::string SaveDir() {
    static const std::string dir = bench::MemoryOutputDir("avi");
    return dir;
}

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The raw frames (bgr24, top row first) ffmpeg encodes, and the same frames as our pages.
const std::string& RawFrames() {
    static const std::string path = [] {
        const std::string p = Dir() + "/frames.bgr";
        if (!std::filesystem::exists(p))
            Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                  ":rate=25 -frames:v " + std::to_string(kFrames) + " -f rawvideo -pix_fmt bgr24 '" + p + "'");
        return p;
    }();
    return path;
}

TImageMView& Document() {
    static TImageMView* view = [] {
        auto* v = new TImageMView;
        FILE* f = std::fopen(RawFrames().c_str(), "rb");
        for (int i = 0; f && i < kFrames; ++i) {
            TIEBitmap b(kWidth, kHeight, ie24RGB);
            for (int y = 0; y < kHeight; ++y)
                if (std::fread(b.GetScanLine(y), 3, kWidth, f) != static_cast<size_t>(kWidth)) break;
            const int index = v->AppendImage();
            v->SetImageMove(index, std::move(b));
            v->SetImageDelayTime(index, 40);
        }
        if (f) std::fclose(f);
        bench::AtEnd([v] { delete v; });
        return v;
    }();
    return *view;
}

// Every save starts with nothing left to write: the 92 MB of the save before it (ours synced,
// ffmpeg's not) would otherwise be written back during this one or make our fsync wait for it.
void Settle(benchmark::State& state) {
    state.PauseTiming();
    bench::FlushWrites();
    state.ResumeTiming();
}

void SaveOurs(benchmark::State& state, const char* codec) {
    TImageMView& doc = Document();
    const std::string out = SaveDir() + "/ours_" + codec + ".avi";
    for (auto _ : state) {
        Settle(state);
        doc.GetImageMIO().SaveToFileAVI(out, codec);
        if (doc.GetImageMIO().Aborting) state.SkipWithError(doc.GetImageMIO().AbortReason.c_str());
    }
}

void SavePeer(benchmark::State& state, const char* args) {
    const std::string in = RawFrames(), out = SaveDir() + "/peer.avi";
    const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s " + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + " -r 25 -i '" + in + "' " + args + " '" + out + "'";
    for (auto _ : state) {
        Settle(state);
        if (!Shell(cmd)) state.SkipWithError("ffmpeg failed");
    }
}

// The loads read a file of the disk's page cache that our save wrote just before, as every round did when
// the saves wrote there (from memory-backed files, our DIB load's ratio read 25 where it had read 40 and
// 41 in two runs): ours writes it afresh before its runs of each round, untimed.
std::string LoadPath(const char* codec) { return Dir() + "/ours_" + codec + ".avi"; }

void LoadOurs(benchmark::State& state, const char* codec) {
    const std::string in = LoadPath(codec);
    Document().GetImageMIO().SaveToFileAVI(in, codec);
    // The saves before left files to write back (ffmpeg's are not synced): not while loading.
    bench::FlushWrites();
    for (auto _ : state) {
        const double cpu0 = bench::OwnCpuSeconds();
        TImageMView v;
        v.GetImageMIO().LoadFromFile(in);
        if (v.GetImageCount() != kFrames) state.SkipWithError("frames missing");
        state.SetIterationTime(bench::OwnCpuSeconds() - cpu0);
    }
}

void LoadPeer(benchmark::State& state, const char* codec) {
    const std::string in = LoadPath(codec);
    if (!std::filesystem::exists(in)) Document().GetImageMIO().SaveToFileAVI(in, codec);
    // One decoding thread, as ours.
    const std::string cmd = "ffmpeg -v error -y -threads 1 -i '" + in + "' -f rawvideo -pix_fmt bgr24 /dev/null";
    bench::FlushWrites();
    for (auto _ : state) {
        const double cpu0 = bench::ChildCpuSeconds();
        if (!Shell(cmd)) state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(bench::ChildCpuSeconds() - cpu0);
    }
}

// Each run of the peer is mostly the start of a process whose time varies, and the comparisons are
// short (ours 10 to 140 ms): half a second of runs per side and round, and 40 rounds after the warm-up,
// so that the median does not follow the few rounds in which the start was slow (with ten rounds of a
// second or less, two runs of the program moved by 7 to 16%).
BENCHMARK_CAPTURE(SaveOurs, avi_save_dib_ours, "DIB ")->Name("avi_save_dib/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(SavePeer, avi_save_dib_peer, "-c:v rawvideo -pix_fmt bgr24")->Name("avi_save_dib/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(SaveOurs, avi_save_mjpg_ours, "MJPG")->Name("avi_save_mjpg/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(SavePeer, avi_save_mjpg_peer, "-c:v mjpeg -q:v 3 -threads 1")->Name("avi_save_mjpg/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(LoadOurs, avi_load_dib_ours, "DIB ")->Name("avi_load_dib/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);
BENCHMARK_CAPTURE(LoadPeer, avi_load_dib_peer, "DIB ")->Name("avi_load_dib/peer")->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);
BENCHMARK_CAPTURE(LoadOurs, avi_load_mjpg_ours, "MJPG")->Name("avi_load_mjpg/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);
BENCHMARK_CAPTURE(LoadPeer, avi_load_mjpg_peer, "MJPG")->Name("avi_load_mjpg/peer")->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);
const bool kRounds = bench::FixedRounds("avi_save_dib", 41) && bench::FixedRounds("avi_save_mjpg", 41) &&
                     bench::FixedRounds("avi_load_dib", 41) && bench::FixedRounds("avi_load_mjpg", 41);

// Seconds per page of saving and loading back a document of `pages` small pages, on the quietest
// processor when the pages are made (left to the scheduler, the median of nine moved by 7% between runs;
// no waiting for a quiet one, which the program's pairs need more).
double PerPage(int pages) {
    const bench::QuietHold hold(1, 0);
    TImageMView doc;
    for (int i = 0; i < pages; ++i) {
        TIEBitmap b(96, 64, ie24RGB);
        b.Fill(TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7), 90});
        doc.SetImageMove(doc.AppendImage(), std::move(b));
    }
    const std::string path = SaveDir() + "/pages" + std::to_string(pages) + ".avi";
    const auto t0 = std::chrono::steady_clock::now();
    doc.GetImageMIO().SaveToFileAVI(path, "DIB ");
    TImageMView back;
    back.GetImageMIO().LoadFromFile(path);
    const auto t1 = std::chrono::steady_clock::now();
    if (back.GetImageCount() != pages) return 0;
    return std::chrono::duration<double>(t1 - t0).count() / pages;
}

void Linearity(benchmark::State& state) {
    double small = 0, large = 0;
    // Every iteration gives one ratio, so the report shows their median and spread (25 of them, under a
    // second each: with three, the median moved by a tenth between runs, and with nine, whose single
    // ratios spread over 0.58-0.98 in one run, by 11%).
    for (auto _ : state) {
        // Fresh memory costs a page fault per 4 KB on first touch, and glibc hands a freed heap back to
        // the system: keep it, and run the large case first, so that both measured runs work in
        // memory the process already has and only the work per page is compared.
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        PerPage(4000);
        small = PerPage(500);
        large = PerPage(4000);
        if (small > 0) bench::ReportRatio("avi_document_per_page_4000_over_500", large / small);
    }
    state.counters["us_per_page_500"] = small * 1e6;
    state.counters["us_per_page_4000"] = large * 1e6;
}
BENCHMARK(Linearity)->Name("avi_document_pages")->Iterations(25)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
