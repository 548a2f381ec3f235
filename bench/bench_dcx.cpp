// DCX documents against ImageMagick's convert on the 40-page fax workload at 300 dpi
// (bench/make-fax-workload, decoded once from fax40_g4.tif). Both sides work from files.
//   dcx_document_save: the 40 pages of the page list saved as one DCX file (TImageMIO::SaveToFile)
//                      vs `convert` turning the same pages, given as a raw multi-image PBM (the
//                      cheapest input it can take), into a DCX file.
//   dcx_document_load: every page of that DCX file into the page list (TImageMIO::LoadFromFile)
//                      vs `convert` decoding every page of the same file (output null:).
// Each ratio is the peer's time over ours (the process start of convert is part of its time). convert
// holds every page in its pixel cache, 8 bytes a pixel: 2.8 GB for the save, 3.5 GB for the load, taken
// afresh in every run. It runs with glibc's malloc asking for huge pages (GLIBC_TUNABLES
// glibc.malloc.hugetlb=1), as it would on a system whose transparent huge pages are on for every
// program (this kind of machine has them only for programs that ask): in small pages its runs took
// 16-20 s, half of it in the kernel's page faults, where they now take 2-4 s. Before each of its runs
// the memory it will take is made ready untimed (bench::ProvideMemory): left to the host, the same load
// took 2.8 to 4.1 s in consecutive runs, made ready 2.0 to 2.2 s. The loads are timed by the processor
// time they take (ours: this process's; the peer's: that of the child processes), which for these
// single-threaded runs from the page cache is their elapsed time on an idle machine, but does not grow
// while other work holds the core.
//   dcx_save_1000_and_100_pages: small pages saved as DCX, a 1000-page document against ten saves of
//                      a 100-page one: the time per page must stay flat as the document grows (ratio
//                      dcx_save_per_page_1000_over_100, 1.0 is linear).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "cpu_time.h"
#include "codecs/tiff/tiff.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

namespace {

using namespace vellumor;

std::string DataFile(const std::string& name) { return bench::WorkloadDir() + "/" + name; }

std::vector<TIEBitmap> FaxPages() {
    try {
        TFileStream s(bench::FaxWorkload("fax40_g4.tif"), TFileMode::fmOpenRead);
        bool ok = false;
        std::vector<TIEBitmap> pages = bench::ReadTiffPages(s, ok);
        return ok ? pages : std::vector<TIEBitmap>{};
    } catch (const std::exception&) {
        return {};
    }
}

// The page list holding the workload, and the files both sides use.
struct Workload {
    TImageMView view;
    std::string pbm = DataFile("fax40.pbm");
    std::string dcx = DataFile("fax40.dcx");
    bool ok = false;

    Workload() {
        std::vector<TIEBitmap> pages = FaxPages();
        if (pages.empty()) return;
        std::ofstream out(pbm, std::ios::binary);
        for (size_t i = 0; i < pages.size(); ++i) {
            const TIEBitmap& p = pages[i];
            out << "P4\n" << p.Width() << ' ' << p.Height() << '\n';
            // PBM: 1 is black; our pages: a set bit is white.
            const size_t row = (static_cast<size_t>(p.Width()) + 7) / 8;
            std::vector<char> inv(row);
            for (int y = 0; y < p.Height(); ++y) {
                for (size_t k = 0; k < row; ++k) inv[k] = static_cast<char>(~p.GetScanLine(y)[k]);
                out.write(inv.data(), static_cast<std::streamsize>(row));
            }
            view.InsertImageEx(static_cast<int>(i));
            view.SetImageMove(static_cast<int>(i), std::move(pages[i]));
            TIOParamsVals* rec = view.GetImageMIO().GetParams(static_cast<int>(i));
            rec->BITSPERSAMPLE = 1;
            rec->SAMPLESPERPIXEL = 1;
        }
        out.close();
        view.GetImageMIO().SaveToFile(dcx);
        ok = !view.GetImageMIO().Aborting && out.good();
    }
};

Workload& Fax() {
    static Workload w;
    return w;
}

// ImageMagick's stock resource policy (256 MiB of pixel memory, 1 GiB of disk) cannot hold 40 pages of
// 8.7 megapixels: the peer runs with a policy of its own that lets it finish.
std::string MagickPolicyDir() {
    const std::string dir = DataFile("magick-policy");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/policy.xml") << "<policymap>\n"
                                          "  <policy domain=\"resource\" name=\"memory\" value=\"8GiB\"/>\n"
                                          "  <policy domain=\"resource\" name=\"map\" value=\"8GiB\"/>\n"
                                          "  <policy domain=\"resource\" name=\"disk\" value=\"16GiB\"/>\n"
                                          "  <policy domain=\"resource\" name=\"area\" value=\"4GP\"/>\n"
                                          "</policymap>\n";
    return dir;
}

// convert runs on one thread, as ours does. By default it starts a thread per core for its pixel loops,
// yet reading and writing DCX keeps only one of them busy (its user and system time add up to its
// elapsed time either way); the others wait and contend: on two cores its runs took 15% longer on
// average, and on a whole machine their time followed whatever else the machine was doing.
bool Convert(const std::string& args) {
    static const std::string policy = MagickPolicyDir();
    const std::string cmd = "MAGICK_CONFIGURE_PATH='" + policy +
                            "' MAGICK_THREAD_LIMIT=1 GLIBC_TUNABLES=glibc.malloc.hugetlb=1 convert " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// More than convert's pixel cache of the load (3.5 GB), made ready before each of its runs.
constexpr size_t kPeerMemory = size_t{4} << 30;

void Save(benchmark::State& state, bool ours) {
    Workload& w = Fax();
    if (!w.ok) {
        state.SkipWithError("no workload");
        return;
    }
    const std::string out = DataFile(ours ? "save_ours.dcx" : "save_peer.dcx");
    for (auto _ : state) {
        // The 80 MB convert left (or our last save) are written out before, not during, this save.
        state.PauseTiming();
        bench::FlushWrites();
        if (!ours) bench::ProvideMemory(kPeerMemory);
        state.ResumeTiming();
        if (ours) {
            w.view.GetImageMIO().SaveToFile(out);
            if (w.view.GetImageMIO().Aborting) {
                state.SkipWithError("our save failed");
                return;
            }
        } else if (!Convert("'" + w.pbm + "' '" + out + "'")) {
            state.SkipWithError("convert failed");
            return;
        }
    }
    state.counters["out_MB"] = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
}

void Load(benchmark::State& state, bool ours) {
    Workload& w = Fax();
    if (!w.ok) {
        state.SkipWithError("no workload");
        return;
    }
    int pages = 0;
    for (auto _ : state) {
        if (!ours) bench::ProvideMemory(kPeerMemory);
        const double cpu0 = ours ? bench::OwnCpuSeconds() : bench::ChildCpuSeconds();
        if (ours) {
            TImageMView view;
            view.GetImageMIO().LoadFromFile(w.dcx);
            pages = view.GetImageCount();
            if (view.GetImageMIO().Aborting || pages != 40) {
                state.SkipWithError("our load failed");
                return;
            }
        } else if (!Convert("'" + w.dcx + "' null:")) {
            state.SkipWithError("convert failed");
            return;
        }
        state.SetIterationTime((ours ? bench::OwnCpuSeconds() : bench::ChildCpuSeconds()) - cpu0);
    }
    state.counters["pages"] = pages;
}

// A page list of `n` small 1-bit pages.
void SmallPages(TImageMView& view, int n) {
    TIEBitmap page(400, 300, ie1g);
    page.Fill(kWhite);
    page.FillRect(20, 20, 200, 100, kBlack);
    for (int i = 0; i < n; ++i) {
        view.InsertImageEx(i);
        view.SetImage(i, page);
        view.GetImageMIO().GetParams(i)->BITSPERSAMPLE = 1;
    }
}

// Seconds of `times` saves of the document to `out`; negative when a save failed.
double SaveSeconds(TImageMView& view, const std::string& out, int times) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < times; ++k) {
        view.GetImageMIO().SaveToFile(out);
        if (view.GetImageMIO().Aborting) return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The 1000-page save and ten 100-page saves (the same number of pages, so both measurements last as
// long) one right after the other, in turn which comes first; each iteration gives one ratio of the
// time per page. The first iteration warms up (the files, the memory of the save) and is not counted.
void SaveMany(benchmark::State& state) {
    constexpr int kSmall = 100, kLarge = 1000, kSmallSaves = kLarge / kSmall;
    TImageMView small, large;
    SmallPages(small, kSmall);
    SmallPages(large, kLarge);
    // The saves go to memory-backed files where the system has them (/dev/shm): every save syncs its
    // file, and on a shared disk that wait, the same for 100 pages as for 1000, varies by more than the
    // work per page does; here the files, the save and its steps stay the same and the wait is gone.
    static const std::string dir = bench::MemoryOutputDir("dcx");
    const std::string smallOut = dir + "/many100.dcx", largeOut = dir + "/many.dcx";
    int round = 0;
    double smallPerPage = 0, largePerPage = 0;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (round % 2) {
            b = SaveSeconds(large, largeOut, 1);
            a = SaveSeconds(small, smallOut, kSmallSaves);
        } else {
            a = SaveSeconds(small, smallOut, kSmallSaves);
            b = SaveSeconds(large, largeOut, 1);
        }
        if (a <= 0 || b <= 0) {
            state.SkipWithError("save failed");
            return;
        }
        smallPerPage = a / (kSmall * kSmallSaves);
        largePerPage = b / kLarge;
        if (round++ > 0) bench::ReportRatio("dcx_save_per_page_1000_over_100", largePerPage / smallPerPage);
    }
    state.counters["us_per_page_100"] = smallPerPage * 1e6;
    state.counters["us_per_page_1000"] = largePerPage * 1e6;
}

// convert takes 2-4 s per run: one run per round (the first round a warm-up). Ours takes a tenth of a
// second: two seconds of runs per round, so that the round's ratio rests on the peer's run and not on
// one of ours. The peer's runs spread by a tenth or more from round to round with the state of the
// machine, and the median of five or nine rounds moved by 10-16% between runs of `make bench`: 21
// rounds each.
BENCHMARK_CAPTURE(Save, ours, true)->Name("dcx_document_save/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(Save, peer, false)->Name("dcx_document_save/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(Load, ours, true)->Name("dcx_document_load/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK_CAPTURE(Load, peer, false)->Name("dcx_document_load/peer")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
const bool kRounds = bench::FixedRounds("dcx_document_save", 21) && bench::FixedRounds("dcx_document_load", 21);
BENCHMARK(SaveMany)->Name("dcx_save_1000_and_100_pages")->Iterations(31)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
