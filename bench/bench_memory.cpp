// Documents larger than memory: peak memory and time of opening and converting a 1,000-page 300 dpi
// colour document, each measured in a fresh child process (its peak resident memory from wait4).
//   viewer_colour_1000_first_page_ms  opening it in the viewer window until the first page is shown
//                                     (fifteen processes, their median; target under 200)
//   viewer_colour_1000_peak_mb        peak memory of that process until the first page is shown, the
//                                     thumbnails in sight are made and the document stopped loading
//                                     (the highest of nine processes; target under 1,000)
//   viewer_colour_1000_after_close_mb resident memory of that process once the window is closed
//   export_colour_1000_peak_mb        `vellumor-cli export --compression packbits` of it to a new TIFF
//                                     (every page decoded and encoded again; target under 300)
//   export_colour_1000_vs_tiffcp      tiffcp's time doing the same (`tiffcp -c packbits`) over ours,
//                                     the two in turn over a few rounds, one value per round (1.0 or
//                                     more wanted; 0 when our export failed)
//   export_colour_87_peak_mb          the export of an 87-page 150 dpi colour document
// The document is made once at bench time from real colour documents (groff's slide and sample
// documents, rendered by Ghostscript's tiff24nc device at 300 dpi, LZW-compressed by tiffcp, their
// pages cycled to 1,000 by our TIFF page copier) and cached in the bench data folder.
//
// A child whose resident memory passes VELLUMOR_BENCH_MEMORY_CAP_MB (default 4096) is killed, so a
// document that does not fit does not take the shared machine with it; its peak is then reported as
// measured at the kill (at least the cap) and the log says so. VELLUMOR_BENCH_MEMORY_ROUNDS (default 6)
// sets the rounds of the tiffcp comparison: an even number, so that each side comes first as often (the
// export that comes first in a round was found a third slower at times, on a shared disk).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "codecs/tiff/tiff_edit.h"
#include "imagecore/stream.h"

namespace fs = std::filesystem;
using namespace vellumor;

namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

// The pieces of a command line, one space between each.
std::string Words(std::initializer_list<std::string> pieces) {
    std::string out;
    for (const auto& p : pieces) {
        if (!out.empty()) out.push_back(' ');
        out.append(p);
    }
    return out;
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

bool ToolPresent(const char* tool) { return Shell(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// Programs built beside this one (the same bin folder).
std::string BesideMe(const char* name) {
    return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

long EnvLong(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end != v && *end == 0 && n > 0 ? n : fallback;
}

// ---- the workload ----

// Real colour documents shipped with groff: 27 slides (3300 x 1856 at 300 dpi, coloured backgrounds and
// headings) and 12 letter pages of typeset samples; else the fax workload's text document rendered in
// colour.
std::vector<std::string> ColourSources(const std::string& dir) {
    std::vector<std::string> out;
    for (const char* name : {"slide-demo.pdf", "sample_docs.pdf"}) {
        const std::string gz = std::string("/usr/share/doc/groff-base/examples/mom/") + name + ".gz";
        const std::string pdf = dir + "/colour_" + name;
        if (!fs::exists(pdf) && fs::exists(gz) && Shell("zcat " + Q(gz) + " >" + Q(pdf + ".tmp") + " && mv " + Q(pdf + ".tmp") + " " + Q(pdf)) != 0)
            continue;
        if (fs::exists(pdf)) out.push_back(pdf);
    }
    if (!out.empty()) return out;
    const std::string ps = bench::FaxWorkload("fax40.ps");
    if (fs::exists(ps)) out.push_back(ps);
    return out;
}

// The source documents rendered at `dpi` as 24-bit RGB pages, LZW-compressed, in one TIFF.
std::string ColourPages(int dpi) {
    const std::string dir = bench::WorkloadDir();
    const std::string out = dir + "/colour_pages_" + std::to_string(dpi) + "dpi_lzw.tif";
    if (fs::exists(out)) return out;
    std::string join = "tiffcp -c lzw";
    int k = 0;
    for (const auto& src : ColourSources(dir)) {
        const std::string part = dir + "/colour_part" + std::to_string(k++) + ".tif";
        const std::string render = Words({"gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiff24nc", "-r" + std::to_string(dpi),
                                          "-sOutputFile=" + Q(part), Q(src), ">/dev/null 2>&1"});
        if (Shell(render) == 0) join = Words({join, Q(part)});
    }
    join = Words({join, Q(out + ".tmp"), "&& mv", Q(out + ".tmp"), Q(out)});
    if (k == 0 || Shell(join) != 0)
        std::fprintf(stderr, "could not make %s (Ghostscript and tiffcp are needed)\n", out.c_str());
    for (int i = 0; i < k; ++i) fs::remove(dir + "/colour_part" + std::to_string(i) + ".tif");
    return out;
}

// `pages` pages cycling through the rendered ones, their stored LZW data copied.
std::string ColourDocument(int pages, int dpi) {
    const std::string out = bench::WorkloadDir() + "/colour" + std::to_string(pages) + "_" + std::to_string(dpi) + "dpi_lzw.tif";
    if (fs::exists(out)) return out;
    const std::string src = ColourPages(dpi);
    if (!fs::exists(src)) return out;
    TFileStream in(src, TFileMode::fmOpenRead);
    TTIFFDocument doc;
    if (!doc.Load(in) || doc.PageCount() == 0) return out;
    std::vector<TTIFFPageRef> refs;
    for (int k = 0; k < pages; ++k) refs.push_back({&doc, k % doc.PageCount()});
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    {
        TFileStream f(out + ".tmp", TFileMode::fmCreate);
        if (TIFFWritePages(f, refs, progress) != pages || aborting) {
            std::fprintf(stderr, "could not write %s\n", out.c_str());
            return out;
        }
    }
    fs::rename(out + ".tmp", out);
    return out;
}

// Reads a file through once, so that the first measurement finds it in the page cache like the ones
// after it (the 447 MB document fits in memory; a cold first read would make its round the outlier).
void WarmFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
    }
}

// ---- measured children ----

struct TChildRun {
    bool started = false;
    bool exited = false;  // ended by itself
    int exitCode = -1;
    bool capped = false;  // killed for passing the memory cap
    double seconds = 0;   // from the start to the end
    double peakMb = 0;    // peak resident memory
    std::string out, err; // its output (the first 64 KB of each)
};

double ResidentMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::string ReadStart(const std::string& path) {
    std::ifstream f(path);
    std::string s(64 * 1024, '\0');
    f.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<size_t>(f.gcount()));
    return s;
}

// Runs argv[0] with its output kept in files; kills it once its resident memory passes capMb.
// The outputs of earlier children are written to the disk first, outside the time measured, so that
// their writeback does not fall into this run.
TChildRun RunMeasured(const std::vector<std::string>& args, double capMb) {
    bench::FlushWrites();
    TChildRun r;
    const std::string base = bench::WorkloadDir() + "/memory_child_" + std::to_string(::getpid());
    const std::string outPath = base + ".out", errPath = base + ".err";
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
        const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o >= 0) ::dup2(o, 1);
        if (e >= 0) ::dup2(e, 2);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    r.started = true;
    int status = 0;
    rusage ru{};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &ru);
        if (done == pid) break;
        if (done < 0) return r;
        if (!r.capped && ResidentMb(pid) > capMb) {
            r.capped = true;
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peakMb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    r.exited = WIFEXITED(status);
    r.exitCode = r.exited ? WEXITSTATUS(status) : -1;
    if (r.exited && r.exitCode == 127) r.started = false;
    r.out = ReadStart(outPath);
    r.err = ReadStart(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return r;
}

double CapMb() { return static_cast<double>(EnvLong("VELLUMOR_BENCH_MEMORY_CAP_MB", 4096)); }

void Describe(const char* what, const TChildRun& r) {
    std::printf("%-34s %8.1f s  peak %8.1f MB", what, r.seconds, r.peakMb);
    if (r.capped) std::printf("  KILLED at the %.0f MB cap", CapMb());
    else if (!r.exited) std::printf("  ended by a signal");
    else if (r.exitCode != 0) std::printf("  exit status %d", r.exitCode);
    std::printf("\n");
    if (!r.err.empty()) std::printf("  stderr: %s%s", r.err.substr(0, 400).c_str(), r.err.back() == '\n' ? "" : "\n");
    std::fflush(stdout);
}

bool Succeeded(const TChildRun& r) { return r.started && r.exited && r.exitCode == 0 && !r.capped; }

// ---- checks of the outputs ----

// Page count of a TIFF file, or -1 when libtiff cannot open it.
int TiffPages(const std::string& path) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return -1;
    int n = 0;
    do ++n;
    while (TIFFReadDirectory(t));
    TIFFClose(t);
    return n;
}

// Whether page `page` decodes to the same RGBA pixels from both files (libtiff reads both).
bool SamePixels(const std::string& a, const std::string& b, int page) {
    auto read = [page](const std::string& path, std::vector<uint32_t>& px, uint32_t& w, uint32_t& h) {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        if (!t) return false;
        bool ok = TIFFSetDirectory(t, static_cast<tdir_t>(page)) && TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) &&
                  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        if (ok) {
            px.assign(static_cast<size_t>(w) * h, 0);
            ok = TIFFReadRGBAImage(t, w, h, px.data(), 0) != 0;
        }
        TIFFClose(t);
        return ok;
    };
    std::vector<uint32_t> pa, pb;
    uint32_t wa = 0, ha = 0, wb = 0, hb = 0;
    return read(a, pa, wa, ha) && read(b, pb, wb, hb) && wa == wb && ha == hb && pa == pb;
}

// ---- the measurements ----

const std::string& Colour1000() {
    static const std::string path = ColourDocument(1000, 300);
    return path;
}

// A line "key ..." of the probe's output, split into words after the key (empty when absent).
std::vector<std::string> ProbeLine(const std::string& out, const std::string& key) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size() + 1, key + " ") != 0) continue;
        std::istringstream words(line.substr(key.size() + 1));
        std::vector<std::string> v;
        for (std::string w; words >> w;) v.push_back(w);
        return v;
    }
    return {};
}

constexpr int kViewerFirstPageRuns = 15;
constexpr int kViewerFullRuns = 9;

void BM_ViewerColour1000(benchmark::State& state) {
    const std::string& file = Colour1000();
    const std::string probe = BesideMe("viewer-open-probe");
    if (!fs::exists(file) || !fs::exists(probe)) {
        state.SkipWithError("no workload or no viewer-open-probe");
        return;
    }
    WarmFile(file);
    for (auto _ : state) {
        // The whole opening (which also reads the whole file and warms up; its time to the first page is not
        // counted); then the time to the first page in fifteen processes of their own, their median (a
        // fresh process each, as when the viewer is started; one alone moves by a third from run to run).
        // The whole opening's peak depends on how many of the thumbnails in sight are decoded at once on
        // the thread pool, which the timing of the pool's threads decides: 106, 124 and 141 MB in single
        // openings of the same code. Its figure is the highest of kViewerFullRuns openings, what a
        // memory budget must hold.
        double peakMb = 0, openSeconds = 0;
        for (int i = 0; i < kViewerFullRuns; ++i) {
            const TChildRun full = RunMeasured({probe, file}, CapMb());
            openSeconds = full.seconds;
            Describe("viewer: open, thumbnails, loaded", full);
            std::istringstream lines(full.out);
            for (std::string line; std::getline(lines, line);) std::printf("  %s\n", line.c_str());
            peakMb = std::max(peakMb, full.peakMb);
            const auto closed = ProbeLine(full.out, "after_close_mb");
            if (!closed.empty()) bench::ReportRatio("viewer_colour_1000_after_close_mb", std::stod(closed[0]));
            if (ProbeLine(full.out, "first_page_ms").empty()) Describe("viewer: first page not reached", full);
        }
        bench::ReportRatio("viewer_colour_1000_peak_mb", peakMb);
        state.counters["peak_MB"] = peakMb;
        // Each of them is held on one quiet processor (waiting a second at most for it). Left to the
        // scheduler on all eight, the median of fifteen was 29 ms in one run and 40 ms in the next; on six,
        // 39 and 31 ms: with more than one processor, the window's background work (the thumbnails in
        // sight) runs beside the first page's decoding and takes the memory's time from it in some
        // openings and not in others (27 to 57 ms). On one, fifteen openings stay within 29-37 ms.
        for (int i = 0; i < kViewerFirstPageRuns; ++i) {
            const TChildRun r = [&] {
                const bench::QuietHold hold(1, 1);
                return RunMeasured({probe, file, "--first-page-only"}, CapMb());
            }();
            const auto ms = ProbeLine(r.out, "first_page_ms");
            if (!ms.empty()) bench::ReportRatio("viewer_colour_1000_first_page_ms", std::stod(ms[0]));
            else Describe("viewer: first page not reached", r);
        }
        state.SetIterationTime(openSeconds);
    }
}
BENCHMARK(BM_ViewerColour1000)->Name("viewer_colour_1000")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Folder of the exports, emptied before and after each measurement (an export killed at the cap leaves
// its half-written file beside the output).
std::string EmptyOutDir() {
    const fs::path dir = fs::path(bench::WorkloadDir()) / "memory_out";
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// `vellumor-cli export` of a document to a new PackBits TIFF.
TChildRun Export(const std::string& in, const std::string& out) {
    return RunMeasured({BesideMe("vellumor-cli"), "export", in, out, "--compression", "packbits"}, CapMb());
}

void BM_ExportColour87(benchmark::State& state) {
    const std::string in = ColourDocument(87, 150);
    const std::string out = EmptyOutDir() + "/export87.tif";
    if (!fs::exists(in)) {
        state.SkipWithError("no workload");
        return;
    }
    for (auto _ : state) {
        const TChildRun r = Export(in, out);
        Describe("export 87 pages at 150 dpi", r);
        bench::ReportRatio("export_colour_87_peak_mb", r.peakMb);
        state.SetIterationTime(r.seconds);
        if (Succeeded(r) && TiffPages(out) != 87) std::printf("  the export has %d pages, not 87\n", TiffPages(out));
    }
    EmptyOutDir();
}
BENCHMARK(BM_ExportColour87)->Name("export_colour_87")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ours and tiffcp in turn (tiffcp first in odd rounds); each round's time ratio is reported.
void BM_ExportColour1000(benchmark::State& state) {
    const std::string& in = Colour1000();
    const std::string ours = EmptyOutDir() + "/export1000_ours.tif";
    const std::string peer = fs::path(ours).parent_path() / "export1000_tiffcp.tif";
    if (!fs::exists(in)) {
        state.SkipWithError("no workload");
        return;
    }
    const bool haveTiffcp = ToolPresent("tiffcp");
    if (!haveTiffcp) std::printf("tiffcp is not installed: export_colour_1000_vs_tiffcp is not measured\n");
    const int rounds = static_cast<int>(EnvLong("VELLUMOR_BENCH_MEMORY_ROUNDS", 6));
    WarmFile(in);
    for (auto _ : state) {
        double oursSeconds = 0;
        for (int round = 0; round < rounds; ++round) {
            if (round > 0) EmptyOutDir();
            // Both run on one thread: the round holds on a processor the host is not slowing.
            bench::HoldOnQuietProcessor();
            TChildRun o, p;
            auto runPeer = [&] {
                p = RunMeasured({"tiffcp", "-c", "packbits", in, peer}, CapMb());
                Describe("tiffcp -c packbits", p);
            };
            auto runOurs = [&] {
                o = Export(in, ours);
                Describe("vellumor-cli export --compression packbits", o);
            };
            if (haveTiffcp && round % 2) runPeer();
            runOurs();
            if (haveTiffcp && round % 2 == 0) runPeer();
            if (round == 0) {
                bench::ReportRatio("export_colour_1000_peak_mb", o.peakMb);
                state.counters["peak_MB"] = o.peakMb;
                if (haveTiffcp) state.counters["tiffcp_peak_MB"] = p.peakMb;
                // What was written must be the document: every page, the same pixels as tiffcp's copy.
                if (Succeeded(o)) {
                    const int n = TiffPages(ours);
                    if (n != 1000) std::printf("  our export has %d pages, not 1000\n", n);
                    if (haveTiffcp && Succeeded(p))
                        for (const int page : {0, 27, 999})
                            if (!SamePixels(ours, peer, page)) std::printf("  page %d of our export differs from tiffcp's\n", page);
                }
            }
            oursSeconds += o.seconds;
            if (!haveTiffcp) continue;
            // An export that failed did not do the work: its ratio is 0.
            bench::ReportRatio("export_colour_1000_vs_tiffcp", Succeeded(o) && Succeeded(p) ? p.seconds / o.seconds : 0.0);
            // Failing exports fail the same way every time: one round shows it.
            if (!Succeeded(o)) break;
        }
        state.SetIterationTime(oursSeconds);
    }
    bench::ReleaseProcessor();
    EmptyOutDir();
}
BENCHMARK(BM_ExportColour1000)->Name("export_colour_1000")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
