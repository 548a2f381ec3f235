// The batch conversion against the gs command: 8 multi-page documents (manual pages set with groff, four
// documents of about the same size, and PDFs made from them) at 300 dpi G4.
//   batch_vs_gs       our batch (one worker per processor of the side: half the machine's, at most 8)
//                     over the same conversions run one after another by gs with the same
//                     switches: the speed-up.
//   single_job_vs_gs  one document through our run (one worker) over one gs run: our time over gs's.
//   gs_parallel_vs_gs the same gs commands started as many at once as the batch has workers (as
//                     "xargs -P" would) over the sequential runs: what the interpreter itself gains from
//                     running side by side on this machine, the practical ceiling of batch_vs_gs.
// One long document (348 pages: four copies of the bash manual set with groff, made a PDF), which our run
// converts in page ranges, a range a worker:
//   one_document_vs_gs          one gs run over our run (as many workers as the batch): the speed-up.
//   one_document_vs_gs_threads  gs with as many rendering threads (-dNumRenderingThreads) over our run.
//   one_ps_document_vs_gs       the same for one copy of the manual as PostScript (87 pages).
// Every comparison runs ours and the peer in rounds, one right after the other, ours first in odd rounds
// and the peer first in even ones, so that both see the same state of the machine; each round's ratio is
// reported, and the summary gives their median and spread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "batch/joblist.h"
#include "batch/page_split.h"
#include "batch/run.h"
#include "bench_main.h"
#include "interp/pdfbuilder.h"


namespace vellumor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::RunProgram;

int Shell(const std::string& cmd) { return RunProgram({"/bin/sh", "-c", cmd}); }

// Number of pages of a PostScript file made by groff (its "%%Pages: N" comment), 0 when unknown.
int PostScriptPages(const std::string& file) {
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return 0;
    char line[256];
    int pages = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "%%%%Pages: %d", &pages) == 1 && pages > 0) break;
    std::fclose(f);
    return pages;
}

// Makes (once) four documents of manual pages set with groff, each of at least kPagesPerDocument pages so
// that the documents are of about the same size, and the same four as PDF. A batch of documents of very
// different sizes measures the longest document rather than the batch.
constexpr int kPagesPerDocument = 12;

std::vector<std::string> Workload() {
    static std::vector<std::string> docs = [] {
        const fs::path dir = fs::path(bench::WorkloadDir()) / "batch";
        fs::create_directories(dir);
        std::vector<std::string> ps, pdf;
        std::string sources;
        int pages = 0;
        for (const char* name : {"groff", "troff", "grops", "tbl", "eqn", "pic", "gs", "tiffcp", "tiffinfo", "grep",
                                 "sed", "ls", "sort", "cp", "find", "less", "tar", "bash"}) {
            if (ps.size() == 4) break;
            const fs::path man = fs::path("/usr/share/man/man1") / (std::string(name) + ".1.gz");
            if (!fs::exists(man)) continue;
            sources += " '" + man.string() + "'";
            const std::string p = (dir / ("doc" + std::to_string(ps.size() + 1) + ".ps")).string();
            if (Shell("zcat" + sources + " | groff -man -Tps > '" + p + "'") != 0) continue;
            pages = PostScriptPages(p);
            if (pages < kPagesPerDocument) continue;
            const std::string d = (dir / ("doc" + std::to_string(ps.size() + 1) + ".pdf")).string();
            if (RunProgram({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sOutputFile=" + d, p}) != 0)
                continue;
            std::printf("document %zu: %d pages\n", ps.size() + 1, pages);
            ps.push_back(p);
            pdf.push_back(d);
            sources.clear();
        }
        ps.insert(ps.end(), pdf.begin(), pdf.end());
        return ps;
    }();
    return docs;
}

// Outputs go to memory-backed files, as in the other programs: on the disk, overwriting the last round's
// output frees its blocks inside the next timed run, and the writes wait for whatever else the disk does.
std::string OutDir(const char* name) { return bench::MemoryOutputDir(std::string("batch-") + name); }

void GsOne(const std::string& input, const std::string& output) {
    RunProgram({"gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=tiffg4", "-r300", "-sOutputFile=" + output,
                "-dMaxStripSize=8192", input});
}

class TYes : public TRunPrompt {
public:
    TOverwriteAnswer AskOverwrite(const std::string&, const std::string&) override { return TOverwriteAnswer::YesToAll; }
    bool AskViewConverted(const std::string&) override { return false; }
    void ShowMessage(const std::string&) override {}
};

bool OurRun(const std::vector<std::string>& inputs, const std::string& out, unsigned workers) {
    TJobList jobs;
    jobs.AddFiles(inputs);
    TYes prompt;
    TConversionRun run(jobs, prompt);
    TRunOptions o;
    o.TargetFolder = out;
    o.DeviceName = "tiffg4";
    o.ResolutionText = "300";
    o.Workers = workers;
    o.StopOnError = false;
    return run.Execute(o).Failures.empty();
}

// Workers (or gs programs, or gs rendering threads) of a side that would take every processor.
unsigned WideWorkers() { return std::min(bench::WideSideProcessors(), 8u); }

double Seconds(const std::function<void()>& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A side of a round: what it runs and on how many processors. Each side starts with nothing left to
// write: the tens of megabytes the side before it wrote (ours synced, gs's not) would otherwise be
// written back while it runs.
// A side that runs one program at a time (gs alone, our run with one worker) is held on a quiet
// processor, chosen before its time starts; one that runs a few at once (our run of a PostScript
// document, in at most kMostPostScriptRanges ranges) on as many quiet processors; the others, which
// would take every processor, on bench::WideSideProcessors() quiet ones (four of eight; that function
// says why) and with as many workers or threads. On this kind of machine the host slows some
// processors for seconds to minutes: a run of four programs left to the scheduler lands on a slowed one
// in some rounds and not in others (the 87-page document: 0.39-0.41 s against 0.45-0.48 s, in runs of
// the same code). On six of eight, with four processors slowed for minutes, every six held two of them
// (the probe on all six at once 7.2-7.8 ms, quiet 6.0-6.4), and `batch_vs_gs` read 4.03 and 3.69,
// `one_document_vs_gs` 4.36 and 4.00 in two runs.
struct Side {
    const char* name;
    std::function<void()> run;
    unsigned processors = 0; // how many quiet processors it is held on; 0: not held
};

// A round's times (s) in the order of its sides; the probe on each side's processors, all at once, just
// before its time started and right after it ended, the higher of the two (ms; 0 for a side not held);
// how many times each side ran.
struct RoundTimes {
    std::vector<double> seconds, probeMs;
    std::vector<int> runs;
};

// A side ran on a slowed processor when the probe on its processors, the slowest of them before or after
// its time, took this much over the machine's quiet time. A slowed processor's probe takes 20-35% longer
// than a quiet one's; the slowest of four quiet ones, twice, 3-15% (a limit of 7% ran our batch again for
// probes of 6.5-6.9 ms that left its time as it was, 0.62-0.65 s).
constexpr double kSlowedSide = 1.15;

// Runs the sides of one round and returns their times in the order given (ours first): in odd rounds
// (1, 3, ...) in that order, in even ones the other way round, so that neither side always runs first.
// A side that ran on a slowed processor is run again right away, as the other programs do with their
// rounds: on such a processor a side is 10-25% slower, and the host slowed four of eight at a time for
// minutes, a processor that was quiet when chosen often within the four seconds of a run. `again` counts
// the runs done again in the comparison; there are `mostAgain` at most. They go on once the comparison
// has waited its minute for quiet processors (the holds then take the quietest at once): in a phase
// where the host slowed more than half the processors, the minute was spent in the first rounds, and
// the rounds after it, kept as they ran, put the 87-page document at 0.50-0.58 s where the quiet
// rounds between them took 0.43-0.45 s.
RoundTimes Round(int round, const std::vector<Side>& sides, int& again, int mostAgain) {
    RoundTimes r{std::vector<double>(sides.size()), std::vector<double>(sides.size()), std::vector<int>(sides.size())};
    for (size_t i = 0; i < sides.size(); ++i) {
        const size_t k = round % 2 ? i : sides.size() - 1 - i;
        const Side& side = sides[k];
        for (;;) {
            bench::FlushWrites();
            if (side.processors) bench::HoldOnQuietProcessors(side.processors);
            const double before = side.processors ? bench::ProbeHeldTogetherMs() : 0;
            r.seconds[k] = Seconds(side.run);
            ++r.runs[k];
            if (side.processors) r.probeMs[k] = std::max(before, bench::ProbeHeldTogetherMs());
            const bool slowed = r.probeMs[k] > kSlowedSide * bench::QuietProbeMs();
            bench::ReleaseProcessor();
            if (!slowed || again >= mostAgain) break;
            ++again;
        }
    }
    return r;
}

// The times behind a round's ratios, with the probe of each side's processors and the machine's load:
// a low ratio shows which side was slow in that round, and whether its processors were.
void PrintRound(const char* name, int round, const std::vector<Side>& sides, const RoundTimes& r) {
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    std::printf("%s round %d:", name, round);
    for (size_t i = 0; i < sides.size(); ++i) {
        std::printf("%s %s %.2f s (probe %.2f ms", i ? "," : "", sides[i].name, r.seconds[i], r.probeMs[i]);
        if (r.runs[i] > 1) std::printf(", run %d times", r.runs[i]);
        std::printf(")");
    }
    std::printf(" (load %.2f)\n", load);
}

// A round of a comparison, printed; a side runs again at most as many times as the comparison asks for
// side runs. The first round gives the comparison its own minute of waiting for quiet processors.
RoundTimes QuietRound(const benchmark::State& state, const char* name, int round, const std::vector<Side>& sides,
                      int& again) {
    if (round == 1) bench::RenewQuietWait();
    const RoundTimes r = Round(round, sides, again, static_cast<int>(state.max_iterations * sides.size()));
    PrintRound(name, round, sides, r);
    return r;
}

// The batch of documents: our run, gs side by side and gs one after another, in rounds.
void BM_Batch(benchmark::State& state) {
    const auto docs = Workload();
    const std::string gsOut = OutDir("gs"), parOut = OutDir("gs-parallel"), ourOut = OutDir("ours");
    const unsigned workers = WideWorkers();
    int round = 0, again = 0;
    for (auto _ : state) {
        bool ok = true;
        const std::vector<Side> sides{
            Side{"ours", [&] { ok = OurRun(docs, ourOut, workers); }, workers},
            Side{"gs side by side", [&] {
                     std::atomic<size_t> next{0};
                     std::vector<std::thread> programs;
                     for (unsigned w = 0; w < workers; ++w)
                         programs.emplace_back([&] {
                             for (size_t i; (i = next++) < docs.size();)
                                 GsOne(docs[i], parOut + "/" + std::to_string(i) + ".tif");
                         });
                     for (auto& p : programs) p.join();
                 },
                 workers},
            Side{"gs one after another", [&] {
                     for (size_t i = 0; i < docs.size(); ++i) GsOne(docs[i], gsOut + "/" + std::to_string(i) + ".tif");
                 },
                 1},
        };
        const auto t = QuietRound(state, "batch", ++round, sides, again).seconds;
        if (!ok) state.SkipWithError("a conversion failed");
        state.SetIterationTime(t[0]);
        bench::ReportRatio("batch_vs_gs", t[2] / t[0]);
        bench::ReportRatio("gs_parallel_vs_gs", t[2] / t[1]);
    }
    state.counters["workers"] = workers;
    state.counters["documents"] = static_cast<double>(docs.size());
    state.counters["again"] = again;
}

// One document, our run (one worker) and gs in rounds: our time over gs's.
void BM_SingleJob(benchmark::State& state) {
    const auto docs = Workload();
    const std::string gsOut = OutDir("gs-single"), ourOut = OutDir("ours-single");
    int round = 0, again = 0;
    for (auto _ : state) {
        bool ok = true;
        const std::vector<Side> sides{{"ours", [&] { ok = OurRun({docs[0]}, ourOut, 1); }, 1},
                                      {"gs", [&] { GsOne(docs[0], gsOut + "/single.tif"); }, 1}};
        const auto t = QuietRound(state, "single_job_vs_gs", ++round, sides, again).seconds;
        if (!ok) state.SkipWithError("a conversion failed");
        state.SetIterationTime(t[0]);
        bench::ReportRatio("single_job_vs_gs", t[0] / t[1]);
    }
    state.counters["again"] = again;
}

// The long documents, made once: the bash manual set with groff (other manual pages when it is
// missing, until the copies reach the length), `copies` times in one document.
std::string LongDocument(int copies, bool pdf) {
    const fs::path dir = fs::path(bench::WorkloadDir()) / "batch-long";
    fs::create_directories(dir);
    const std::string base = (dir / ("manual-x" + std::to_string(copies))).string();
    const std::string ps = base + ".ps", out = pdf ? base + ".pdf" : ps;
    if (fs::exists(out)) return out;
    std::string sources;
    for (const char* name : {"bash", "gs", "groff", "tar", "find", "sed"}) {
        const fs::path man = fs::path("/usr/share/man/man1") / (std::string(name) + ".1.gz");
        if (!fs::exists(man)) continue;
        sources += " '" + man.string() + "'";
        if (std::string(name) == "bash") break; // long enough alone
    }
    std::string all;
    for (int i = 0; i < copies; ++i) all += sources;
    if (sources.empty() || Shell("zcat" + all + " | groff -man -Tps > '" + ps + "'") != 0) return {};
    if (pdf && RunProgram({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sOutputFile=" + out, ps}) != 0)
        return {};
    std::printf("long document %s: %d pages\n", out.c_str(), PostScriptPages(ps));
    return out;
}

void GsThreads(const std::string& input, const std::string& output) {
    RunProgram({"gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=tiffg4", "-r300", "-sOutputFile=" + output,
                "-dMaxStripSize=8192", "-dNumRenderingThreads=" + std::to_string(WideWorkers()), input});
}

// Our run (WideWorkers() workers), gs and gs with as many rendering threads (when asked) in rounds on
// one document.
void OneDocument(benchmark::State& state, const std::string& doc, const char* ratio, const char* threadsRatio) {
    if (doc.empty()) {
        state.SkipWithError("the long document cannot be made (groff or the manual pages are missing)");
        return;
    }
    const std::string gsOut = OutDir("gs-one"), ourOut = OutDir("ours-one");
    const unsigned workers = WideWorkers();
    // A PDF is cut into a range a worker; a PostScript document into a few at most (see Side).
    const unsigned ourProcessors = MostRanges(LooksLikePdf(doc), workers);
    int round = 0, again = 0;
    for (auto _ : state) {
        bool ok = true;
        std::vector<Side> sides{{"ours", [&] { ok = OurRun({doc}, ourOut, workers); }, ourProcessors},
                                {"gs", [&] { GsOne(doc, gsOut + "/one.tif"); }, 1}};
        if (threadsRatio) sides.push_back({"gs threads", [&] { GsThreads(doc, gsOut + "/threads.tif"); }, workers});
        const auto t = QuietRound(state, ratio, ++round, sides, again).seconds;
        if (!ok) state.SkipWithError("a conversion failed");
        state.SetIterationTime(t[0]);
        bench::ReportRatio(ratio, t[1] / t[0]);
        if (threadsRatio) bench::ReportRatio(threadsRatio, t[2] / t[0]);
    }
    state.counters["workers"] = workers;
    state.counters["again"] = again;
}

void BM_OneDocument(benchmark::State& state) {
    OneDocument(state, LongDocument(4, true), "one_document_vs_gs", "one_document_vs_gs_threads");
}

void BM_OnePsDocument(benchmark::State& state) {
    OneDocument(state, LongDocument(1, false), "one_ps_document_vs_gs", nullptr);
}

// 4 to 8 minutes on an idle 8-core machine, up to a minute of each comparison spent waiting for quiet
// processors and the sides run again after a slowed one (the gs runs of the long document take most of
// the rest). The short PostScript document runs eleven rounds: our run on every core varies by a fifth
// from round to round with the state of the machine's processors, and a median of five moved by 12%.
// The batch runs 21: with eleven, gs side by side over gs alone read 3.60, 3.48 and 3.66 in three runs
// of `make bench`.
BENCHMARK(BM_Batch)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleJob)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneDocument)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePsDocument)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vellumor
