// Page editing and page listing of long fax documents against libtiff's tools, each run as a command
// on the same file in the same run: `vellumor-cli edit --reverse` of a 500-page Group 4 document
// against `tiffcp` copying it (tiffcp decodes and encodes every page; edit copies stored pages), and
// `vellumor-cli info` of a 2,000-page document against `tiffinfo` on it. The documents repeat the
// pages of the 40-page workload (bench/make-fax-workload). Also: the per-page cost of a TIFF save that
// encodes every page, at 2,000 pages over 100.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "cpu_time.h"

namespace {

using namespace vellumor;

std::string Q(const std::string& s) { return "'" + s + "'"; }

// A document of `pages` pages cycling through the 40 pages of the fax workload.
std::string LongDocument(int pages) { return bench::FaxDocument(pages); }

// vellumor-cli beside this program (both are built into the same bin folder).
std::string Cli() { return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vellumor-cli").string(); }

// Outputs go to memory-backed files where the system has them (/dev/shm), removed at the end. On the
// shared disk, our edit's fsync of 35 MB waited for the disk's other work (0.8 to 1.4 s a run that does
// 0.5 s of work), and each export's sync varies by more than a tenth of the 100-page export.
const std::string& OutDir() {
    static const std::string dir = bench::MemoryOutputDir("tiff");
    return dir;
}

// The time taken is the user and system time of the command's processes (children waited for): on an
// idle machine the elapsed time, their files being in memory, and on a busy one without the waits for a
// processor (with compilers beside them on the same cores, the 2,000-page export took from 11 to 15 s).
using bench::ChildCpuSeconds;

// Every run starts with nothing left to write and writes a new file. The last output (ours synced,
// tiffcp's not) would otherwise be written back during the next run or make its fsync wait; and the run
// that replaced it would pay for freeing it (on a disk mounted with discard, a third of our edit's time).
void Run(benchmark::State& state, const std::string& command, const std::string& out = std::string()) {
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        if (!out.empty()) std::filesystem::remove(out, ec);
        bench::FlushWrites();
        state.ResumeTiming();
        const double t0 = ChildCpuSeconds();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
        state.SetIterationTime(ChildCpuSeconds() - t0);
    }
}

void EditReverse500Ours(benchmark::State& state) {
    const std::string in = LongDocument(500), out = OutDir() + "/reverse500.tif";
    Run(state, Q(Cli()) + " edit " + Q(in) + " -o " + Q(out) + " --reverse >/dev/null", out);
}
void EditReverse500Peer(benchmark::State& state) {
    const std::string in = LongDocument(500), out = OutDir() + "/tiffcp500.tif";
    Run(state, "tiffcp " + Q(in) + " " + Q(out) + " >/dev/null 2>&1", out);
}
void TiffInfo2000Ours(benchmark::State& state) {
    Run(state, Q(Cli()) + " info " + Q(LongDocument(2000)) + " >/dev/null");
}
void TiffInfo2000Peer(benchmark::State& state) { Run(state, "tiffinfo " + Q(LongDocument(2000)) + " >/dev/null 2>&1"); }

// An encoding TIFF save (every page decoded and encoded again as LZW) costs the same per page at
// 2,000 pages as at 100. Each iteration times the 100-page export twice, the 2,000-page one, and the
// 100-page one twice again, and reports the per-page ratio of the long export over the mean of the four
// short ones: the short export of half a second varies most, and the runs on both sides of the long one
// cancel what runs first or second gains (with one short export, in turn before and after the long one,
// the rounds of one order sat some 6% below those of the other, and the median of four moved by a fifth
// between runs). The first iteration warms up (the input files read for the first time) and is not
// counted. Each export runs on the quietest processor right before it, without waiting for a quiet one
// (the host slows processors for seconds to minutes: left to the scheduler, the median moved by a tenth
// between runs; waiting took 51 s of one run's 55 exports, the wait a program has for all its pairs).
double Seconds(const std::string& command) {
    bench::FlushWrites();
    const bench::QuietHold hold(1, 0);
    const double t0 = ChildCpuSeconds();
    if (std::system(command.c_str()) != 0) return -1;
    return ChildCpuSeconds() - t0;
}
void TiffSavePerPage(benchmark::State& state) {
    const std::string small = LongDocument(100), large = LongDocument(2000);
    // Each export replaces its own last output, so neither pays for dropping the other's file.
    const std::string& dir = OutDir();
    const auto command = [&](const std::string& in) {
        const std::string out = dir + "/encoded_save_" + (in == small ? "100" : "2000") + ".tif";
        return Q(Cli()) + " export " + Q(in) + " " + Q(out) + " --compression lzw >/dev/null";
    };
    constexpr int kShortRuns = 4;
    bool first = true;
    for (auto _ : state) {
        double shortSum = 0, longTime = 0;
        bool failed = false;
        for (int k = 0; k < kShortRuns + 1; ++k) {
            const double t = Seconds(command(k == kShortRuns / 2 ? large : small));
            failed = failed || t <= 0;
            (k == kShortRuns / 2 ? longTime : shortSum) += t;
        }
        if (failed) {
            state.SkipWithError("export failed");
            break;
        }
        if (!first) bench::ReportRatio("tiff_save_per_page_2000_over_100", (longTime / 2000) / (shortSum / kShortRuns / 100));
        first = false;
    }
}

// Eleven: the warm-up, then ten counted.
BENCHMARK(TiffSavePerPage)->Name("tiff_save_2000_and_100_pages")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);
// Our edit takes under half a second, tiffcp's copy several: ours runs a few times per round, so that one
// slow run does not make the round's ratio, and seven rounds (the time limit of a pair would leave two).
const bool kReverseRounds = bench::FixedRounds("edit_reverse_500", 7);
BENCHMARK(EditReverse500Ours)->Name("edit_reverse_500/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(EditReverse500Peer)->Name("edit_reverse_500/peer")->Unit(benchmark::kMillisecond)->UseManualTime();
// Two processes of well under 0.1 s each, whose start varies from run to run: a second of runs per side
// and round, and twenty rounds (the nine the pair's time gives spread over a fifth of the ratio, and
// their median moved by a tenth between runs).
const bool kInfoRounds = bench::FixedRounds("tiff_info_2000_pages", 20);
BENCHMARK(TiffInfo2000Ours)->Name("tiff_info_2000_pages/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(TiffInfo2000Peer)->Name("tiff_info_2000_pages/peer")->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

} // namespace
