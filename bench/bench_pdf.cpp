// PDF documents of page images against libtiff's tiff2pdf, on the 40-page Group 4 workload at 300 dpi
// (bench/make-fax-workload). Both sides go from the TIFF file to a PDF file.
//   pdf_from_g4_tiff: the document loaded into a page list and saved as PDF through TImageMIO (Group 4
//                     pages, their stored data kept) vs `tiff2pdf`, which copies the Group 4 data of
//                     pages it can.
//   pdf_reencode:     the same with every page encoded again vs `tiff2pdf -n`, which decodes every
//                     page and writes it again.
//   pdf_from_g4_tiff_2000: the first comparison on 2,000 pages (the 40 cycled, stored bytes copied):
//                     the cost must grow with the pages alone, so the ratio stays where the 40-page one is.
//   pdf_pages:        a document of N small fax pages built and written in memory; the time per page
//                     must stay flat from 200 to 2,000 pages (no ratio: read the per-page counter).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "cpu_time.h"
#include "codecs/pdf/pdf.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

namespace {

using namespace vellumor;

const std::string& WorkloadPath() {
    static const std::string path = bench::FaxWorkload("fax40_g4.tif");
    return path;
}

// 2,000 pages cycling through the 40, their stored bytes copied.
const std::string& Workload2000Path() {
    static const std::string path = bench::FaxDocument(2000);
    return path;
}

bool InMemory();

// Every run starts with nothing left to write and writes a new file: the output of the run before it
// (up to 140 MB) would otherwise be written back during this one, and the run that replaced it would
// pay for freeing it.
void Settle(benchmark::State& state, const std::string& out) {
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove(out, ec);
    if (!InMemory()) bench::FlushWrites();
    state.ResumeTiming();
}

// The outputs go to memory-backed files where the system has them (/dev/shm), removed at the end. On
// the shared disk, the wait for the disk made half of our 40-page save (its fsync) and up to half of
// tiff2pdf's 2,000-page run (writes held up behind the disk's other work: 0.55 to 1.4 s for 0.6 s of
// work), so the figures followed the disk rather than the programs.
std::string OutPath(const char* name) {
    static const std::string dir = bench::MemoryOutputDir("pdf");
    return dir + "/" + name;
}

// The time taken is processor time: ours runs on this process's one thread, tiff2pdf in a child
// process, each with its files in memory, so on an idle machine it is the elapsed time, and on a busy
// one it leaves out the waits for a processor (with compilers beside it on the same cores, one side of a
// round waited more than the other and the rounds' ratios of the 2,000-page comparison spread from 1.4
// to 3.0).
using bench::OwnCpuSeconds;

bool InMemory() {
    static const bool shm = OutPath("").rfind("/dev/shm/", 0) == 0;
    return shm;
}

using bench::StayOnQuietProcessor;

// storedG4: pages unchanged since they were read keep their Group 4 data (off: every page encoded).
void OursOn(benchmark::State& state, const std::string& in, int pages, bool storedG4, const char* outName) {
    const std::string out = OutPath(outName);
    StayOnQuietProcessor();
    if (!std::filesystem::exists(in)) {
        state.SkipWithError("no workload");
        return;
    }
    for (auto _ : state) {
        Settle(state, out);
        const double t0 = OwnCpuSeconds();
        {
            TImageMView view;
            TImageMIO& mio = view.GetImageMIO();
            mio.LosslessSave = storedG4;
            mio.LoadFromFile(in);
            if (mio.Aborting || view.GetImageCount() != pages) {
                state.SkipWithError("load failed");
                return;
            }
            for (int i = 0; i < mio.GetParamsCount(); ++i) mio.GetParams(i)->PDF_COMPRESSION = ioPDF_G4FAX;
            mio.SaveToFile(out);
            if (mio.Aborting) {
                state.SkipWithError("save failed");
                return;
            }
        }
        state.SetIterationTime(OwnCpuSeconds() - t0);
    }
    state.counters["out_MB"] = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
}

void Ours(benchmark::State& state, bool storedG4, const char* outName) {
    OursOn(state, WorkloadPath(), 40, storedG4, outName);
}
void Ours2000(benchmark::State& state, const char* outName) { OursOn(state, Workload2000Path(), 2000, true, outName); }

// Runs tiff2pdf itself (no shell between: the shell's start-up is no part of the peer's work) and returns
// the processor time of that one process, or a negative value when it could not run or failed.
double RunPeer(const std::vector<std::string>& args) {
    double seconds = 0;
    return bench::RunProgram(args, &seconds) == 0 ? seconds : -1;
}

void PeerOn(benchmark::State& state, const std::string& in, const char* option, const char* outName) {
    const std::string out = OutPath(outName);
    StayOnQuietProcessor();
    if (std::system("command -v tiff2pdf >/dev/null 2>&1") != 0) {
        state.SkipWithError("tiff2pdf is not installed");
        return;
    }
    std::vector<std::string> args{"tiff2pdf"};
    if (*option) args.emplace_back(option);
    for (const char* a : {"-o", out.c_str(), in.c_str()}) args.emplace_back(a);
    for (auto _ : state) {
        Settle(state, out);
        const double seconds = RunPeer(args);
        if (seconds < 0) {
            state.SkipWithError("tiff2pdf failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["out_MB"] = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
}

void Peer(benchmark::State& state, const char* options, const char* outName) {
    PeerOn(state, WorkloadPath(), options, outName);
}
void Peer2000(benchmark::State& state, const char* outName) { PeerOn(state, Workload2000Path(), "", outName); }

void ManyPages(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    TIEBitmap page(850, 1100, ie1g); // a 100 dpi letter page with a few strokes
    page.Fill(TRGB{255, 255, 255});
    for (int y = 100; y < 1000; y += 40) page.FillRect(80, y, 770, y + 8, TRGB{0, 0, 0});
    for (auto _ : state) {
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        auto doc = IEPDFCreate();
        for (int i = 0; i < n; ++i) {
            TIOParamsVals rec;
            rec.PDF_COMPRESSION = ioPDF_G4FAX;
            IEPDFSave(*doc, page, rec, progress);
        }
        TMemoryStream out;
        IEPDFClose(doc, out, TIOParamsVals());
        benchmark::DoNotOptimize(out.Data().data());
    }
    state.counters["time_per_page"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                       benchmark::Counter::kIs1000);
}

// Rounds: both sides of a round take about as long, and each round is short (three runs of tiff2pdf of
// about 16 ms against ten of ours of about 5 ms; one run a side for the other two), so its two sides see
// the machine alike. The 40-page comparison has as many rounds as the 2,000-page one: they run in turn,
// so its rounds are spread over the whole program rather than packed into its last seconds, and its
// median does not follow one passing state of the machine alone (300 rounds of one run of tiff2pdf, most
// of them at the end, gave medians 16% apart in three runs).
const bool kRounds40 = bench::FixedRounds("pdf_from_g4_tiff", 60);
const bool kRoundsReencode = bench::FixedRounds("pdf_reencode", 40);
const bool kRounds2000 = bench::FixedRounds("pdf_from_g4_tiff_2000", 60);
BENCHMARK_CAPTURE(Ours, g4, true, "ours_g4.pdf")->Name("pdf_from_g4_tiff/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK_CAPTURE(Peer, g4, "", "peer_g4.pdf")->Name("pdf_from_g4_tiff/peer")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(Ours, reencode, false, "ours_reencode.pdf")->Name("pdf_reencode/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK_CAPTURE(Peer, reencode, "-n", "peer_reencode.pdf")->Name("pdf_reencode/peer")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Ours2000, g4, "ours_g4_2000.pdf")->Name("pdf_from_g4_tiff_2000/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Peer2000, g4, "peer_g4_2000.pdf")->Name("pdf_from_g4_tiff_2000/peer")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(ManyPages)->Name("pdf_pages")->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
