#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_edit.h"
#include "imageio/format_table.h"

extern char** environ;

namespace vellumor::bench {

void RunEndActions();

namespace {

// Values of one name in the order they came (one per round for the comparisons).
using Series = std::map<std::string, std::vector<double>>;

Series& ExtraRatios() {
    static Series r;
    return r;
}
std::vector<std::string>& ExtraOrder() {
    static std::vector<std::string> order;
    return order;
}

// The benchmark's name without the "/real_time", "/manual_time", "/min_time:S" and "/iterations:N"
// decorations.
std::string PlainName(const benchmark::BenchmarkReporter::Run& run) {
    std::string name = run.benchmark_name();
    for (const char* suffix : {"/real_time", "/manual_time"}) {
        const auto pos = name.find(suffix);
        if (pos != std::string::npos) name.erase(pos, std::strlen(suffix));
    }
    for (const char* valued : {"/min_time:", "/iterations:"}) {
        const auto pos = name.find(valued);
        if (pos == std::string::npos) continue;
        const auto end = name.find('/', pos + 1);
        name.erase(pos, end == std::string::npos ? std::string::npos : end - pos);
    }
    return name;
}

// Collects the time of every run per benchmark name; prints like the console reporter while `echo` is on
// (the first round), and the machine description only once.
class RoundReporter : public benchmark::ConsoleReporter {
public:
    bool ReportContext(const Context& context) override {
        if (contextShown_) return true;
        contextShown_ = true;
        return ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = PlainName(run);
            if (!times.count(name)) order.push_back(name);
            times[name].push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3);
            seconds[name] += run.real_accumulated_time;
        }
        if (echo) ConsoleReporter::ReportRuns(runs);
    }
    bool echo = true;
    Series times;                          // milliseconds per iteration
    std::map<std::string, double> seconds; // time measured in all runs
    std::vector<std::string> order; // names in the order they first ran
private:
    bool contextShown_ = false;
};

std::map<std::string, int>& PairRounds() {
    static std::map<std::string, int> m;
    return m;
}

std::vector<std::function<void()>>& EndActions() {
    static std::vector<std::function<void()>> actions;
    return actions;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void ShowRounds(const std::string& name, const std::vector<double>& values) {
    std::printf("  rounds %s:", name.c_str());
    for (const double v : values) std::printf(" %.3f", v);
    std::printf("\n");
}

std::string RegexEscape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (std::strchr("^$.|?*+()[]{}\\", c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Takes "--NAME=VALUE" out of argv; returns VALUE or fallback.
std::string TakeFlag(int& argc, char** argv, const char* flag, const std::string& fallback) {
    const std::string prefix = std::string("--") + flag + "=";
    std::string value = fallback;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) value = argv[i] + prefix.size();
        else argv[out++] = argv[i];
    }
    argc = out;
    return value;
}

bool HasFlag(int argc, char** argv, const char* flag) {
    const std::string prefix = std::string("--") + flag;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return true;
    return false;
}

// Takes a bare "--NAME" out of argv; true when it was there.
bool TakeSwitch(int& argc, char** argv, const char* flag) {
    const std::string name = std::string("--") + flag;
    bool found = false;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (name == argv[i]) found = true;
        else argv[out++] = argv[i];
    }
    argc = out;
    return found;
}

} // namespace

bool FixedRounds(const std::string& name, int rounds) {
    PairRounds()[name] = rounds;
    return true;
}

void AtEnd(std::function<void()> fn) { EndActions().push_back(std::move(fn)); }

void RunEndActions() {
    auto& actions = EndActions();
    while (!actions.empty()) {
        auto fn = std::move(actions.back());
        actions.pop_back();
        fn();
    }
}

void ReportRatio(const std::string& name, double value) {
    auto& all = ExtraRatios();
    if (!all.count(name)) ExtraOrder().push_back(name);
    all[name].push_back(value);
}

void FlushWrites() { ::sync(); }

void ProvideMemory(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    // In huge pages where the system gives them: freed, they stay whole blocks for a program that asks
    // for huge pages, and the writing takes a fraction of the time.
    ::madvise(p, bytes, MADV_HUGEPAGE);
    auto* bytesOf = static_cast<volatile char*>(p);
    for (size_t i = 0; i < bytes; i += 4096) bytesOf[i] = 1;
    ::munmap(p, bytes);
}

int RunProgram(const std::vector<std::string>& args, double* cpuSeconds) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return -1;
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status)) return -1;
    const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    if (cpuSeconds) *cpuSeconds = sec(ru.ru_utime) + sec(ru.ru_stime);
    return WEXITSTATUS(status);
}

std::string FaxWorkload(const std::string& name) {
    const std::string dir = WorkloadDir();
    const std::string path = dir + "/" + name;
    if (!std::filesystem::exists(path)) {
        const auto script = std::filesystem::path(__FILE__).parent_path() / "make-fax-workload";
        // Appended piece by piece: GCC 12 warns wrongly about the chain of + (-Wrestrict).
        std::string cmd = "'";
        cmd.append(script.string()).append("' '").append(dir).append("' >/dev/null");
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "make-fax-workload failed\n");
    }
    return path;
}

std::string FaxDocument(int pages) {
    const std::string path = WorkloadDir() + "/fax" + std::to_string(pages) + "_g4.tif";
    if (std::filesystem::exists(path)) return path;
    TFileStream in(FaxWorkload("fax40_g4.tif"), TFileMode::fmOpenRead);
    TTIFFDocument doc;
    if (!doc.Load(in) || doc.PageCount() == 0) return path;
    std::vector<TTIFFPageRef> refs;
    for (int k = 0; k < pages; ++k) refs.push_back({&doc, k % doc.PageCount()});
    TFileStream out(path, TFileMode::fmCreate);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIFFWritePages(out, refs, progress);
    return path;
}

std::vector<TIEBitmap> ReadTiffPages(TStream& s, bool& ok) {
    std::vector<TIEBitmap> pages;
    const int n = _EnumTIFFImStream(s);
    ok = n > 0;
    for (int i = 0; i < n; ++i) {
        TIOParamsVals params;
        params.TIFF_IMAGEINDEX = i;
        bool aborting = false;
        TProgressRec rec;
        rec.Aborting = &aborting;
        std::unique_ptr<TIEMask> mask;
        int numi = 0;
        s.SetPosition(0);
        pages.emplace_back();
        TIFFReadStream(&pages.back(), s, numi, &params, rec, false, mask, false, true, false);
        ok = ok && !aborting;
    }
    return pages;
}

std::string WorkloadDir() {
    const char* env = std::getenv("VELLUMOR_BENCH_DATA");
    std::filesystem::path dir = env && *env ? env : "bench-data";
    std::filesystem::create_directories(dir);
    return std::filesystem::absolute(dir).string();
}

std::string MemoryOutputDir(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm/vellumor-bench-" + name + "-" + std::to_string(::getpid());
    if (!std::filesystem::create_directories(shm, ec) || ec) return WorkloadDir();
    AtEnd([shm] {
        std::error_code ignored;
        std::filesystem::remove_all(shm, ignored);
    });
    return shm.string();
}

} // namespace vellumor::bench

// Comparisons run in rounds. The first round runs every selected benchmark once, as Google Benchmark
// would, and prints it. Every further round runs each pair NAME/ours, NAME/peer again, one right after
// the other, the peer first in odd rounds and ours first in even ones, so that both sides of a pair see
// the same state of the machine. A pair's ratio is the median of its per-round ratios (peer time over
// ours); `spread NAME LOW HIGH` gives the lowest and highest of them. The first round warms up (files
// in the page cache, memory the process already has, code and data in the caches): once a pair has
// three rounds or more, it is not counted.
// Every further round of a pair runs with the whole process (and the programs it starts) held on one
// processor the host is not slowing down at the time (quiet_processor.h); a round after which that
// processor was found slowed is not counted and is run again, so a pair has its rounds from quiet
// processors (up to twice the rounds are tried; when fewer than three were quiet, all count and the
// summary says so).
// A pair runs --bench_rounds rounds, and more while its measured time is under --bench_pair_min_seconds
// (short comparisons get more rounds, up to --bench_max_rounds: a median of few rounds of a few
// milliseconds moves between runs); it stops repeating once its rounds took longer than
// --bench_pair_seconds (slow peers such as external programs run once).
// A program can fix the number of rounds of one comparison whatever they cost (FixedRounds); with
// --bench_rounds=1 nothing repeats.
// Flags of our own: --bench_rounds=N (default 10), --bench_pair_min_seconds=S (default 10),
// --bench_max_rounds=N (default 40), --bench_pair_seconds=S (default 30), --bench_show_rounds (prints
// every counted round's ratio of each comparison, and every round's probe).
int main(int argc, char** argv) {
    using namespace vellumor::bench;
    vellumor::IEInstallDefaultCodecs();
    const int rounds = std::max(1, std::atoi(TakeFlag(argc, argv, "bench_rounds", "10").c_str()));
    const int maxRounds = std::max(rounds, std::atoi(TakeFlag(argc, argv, "bench_max_rounds", "40").c_str()));
    const double pairMin = std::atof(TakeFlag(argc, argv, "bench_pair_min_seconds", "10").c_str());
    const double pairBudget = std::atof(TakeFlag(argc, argv, "bench_pair_seconds", "30").c_str());
    const bool showRounds = TakeSwitch(argc, argv, "bench_show_rounds");
    // Many short measurements rather than a few long ones: the median of the rounds does the smoothing.
    std::vector<char*> args(argv, argv + argc);
    static char minTime[] = "--benchmark_min_time=0.2";
    if (!HasFlag(argc, argv, "benchmark_min_time")) args.push_back(minTime);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    LearnProcessors();

    RoundReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The pairs, in the order they ran.
    std::vector<std::string> pairs;
    for (const auto& name : reporter.order) {
        const auto slash = name.rfind("/ours");
        if (slash == std::string::npos || slash + 5 != name.size()) continue;
        const std::string base = name.substr(0, slash);
        if (reporter.times.count(base + "/peer")) pairs.push_back(base);
    }
    reporter.echo = false;
    if (rounds > 1 && !pairs.empty())
        std::printf("\n%d to %d rounds of %zu comparisons (ours and the peer in turn) ...\n", rounds - 1, maxRounds - 1,
                    pairs.size());
    std::fflush(stdout);
    int mostRounds = rounds > 1 ? maxRounds : 1;
    if (rounds > 1)
        for (const auto& [name, fixed] : PairRounds()) mostRounds = std::max(mostRounds, fixed);
    // Per pair, the slower of the probes before and after each further round (ms): a round whose
    // processor was slowed before or after is run again (up to twice the rounds asked). The summary
    // judges them again against the quiet time learned by then.
    std::map<std::string, std::vector<double>> probes;
    const auto quietCount = [](const std::vector<double>& v) {
        return static_cast<int>(std::count_if(v.begin(), v.end(), [](double ms) { return ms <= QuietLimitMs(); }));
    };
    for (int r = 1; r < 2 * mostRounds; ++r) {
        bool ran = false;
        for (const auto& base : pairs) {
            const double measured = reporter.seconds[base + "/ours"] + reporter.seconds[base + "/peer"];
            const auto& tried = probes[base];
            // The round this one would be, counting the first and the quiet rounds before it (every
            // round before it once the program has spent its wait for quiet processors: in a slow phase
            // of the whole machine, running slowed rounds again doubled a program's time and found
            // no quiet one).
            const int next = 1 + (QuietWaitSpent() ? static_cast<int>(tried.size()) : quietCount(tried));
            const int triedCount = static_cast<int>(tried.size());
            const auto asked = PairRounds().find(base);
            if (asked != PairRounds().end()) {
                if (next >= asked->second || triedCount >= 2 * (asked->second - 1)) continue;
            } else if (next >= maxRounds || triedCount >= 2 * (maxRounds - 1) || measured > pairBudget ||
                       (next >= rounds && measured >= pairMin)) {
                continue;
            }
            ran = true;
            HoldOnQuietProcessor();
            const double before = HeldProbeMs();
            const char* first = triedCount % 2 ? "/ours" : "/peer";
            const char* second = triedCount % 2 ? "/peer" : "/ours";
            for (const char* side : {first, second}) {
                std::string filter = RegexEscape(base + side);
                filter.insert(0, 1, '^');
                filter.append("(/|$)");
                benchmark::RunSpecifiedBenchmarks(&reporter, filter);
            }
            probes[base].push_back(std::max(before, ProbeProcessorMs()));
        }
        if (!ran) break;
    }
    ReleaseProcessor();
    benchmark::Shutdown();
    RunEndActions();
    std::fflush(stdout);

    // Summary: per-round ratios of each pair (the i-th run of ours with the i-th of the peer).
    const QuietStats qs = QuietProcessorStats();
    const std::string from = QuietProbePrograms() ? "the median of the lowest of " + std::to_string(QuietProbePrograms()) +
                                                        " programs before"
                                                  : std::string("the lowest of this program");
    std::printf("\nprobe of a quiet processor: %.2f ms, %s (this program's lowest %.2f ms; quiet up to %.2f ms); %d "
                "moves to a quiet processor, %.1f s waiting for one, %d times none\n",
                QuietProbeMs(), from.c_str(), LowestProbeMs(), QuietLimitMs(), qs.moves, qs.waitedSeconds, qs.noneQuiet);
    std::printf("%-28s %12s %12s %7s %7s %7s %6s %5s\n", "comparison", "ours ms", "peer ms", "ratio", "low", "high", "rounds", "slow");
    struct Line {
        std::string name;
        double ratio, low, high;
    };
    std::vector<Line> lines;
    for (const auto& base : pairs) {
        const auto& ours = reporter.times[base + "/ours"];
        const auto& peer = reporter.times[base + "/peer"];
        std::vector<double> ratios, oursMs, peerMs;
        const size_t counted = std::min(ours.size(), peer.size());
        // Rounds on a slowed processor count only when fewer than three quiet ones were had.
        const auto& probed = probes[base];
        const bool onlyQuiet = quietCount(probed) >= 3;
        size_t slow = 0;
        for (size_t i = counted >= 3 ? 1 : 0; i < counted; ++i) {
            if (ours[i] <= 0) continue;
            if (i >= 1 && i - 1 < probed.size() && probed[i - 1] > QuietLimitMs()) {
                ++slow;
                if (onlyQuiet) continue;
            }
            ratios.push_back(peer[i] / ours[i]);
            oursMs.push_back(ours[i]);
            peerMs.push_back(peer[i]);
        }
        if (ratios.empty()) continue;
        const Line l{base, Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                     *std::max_element(ratios.begin(), ratios.end())};
        std::printf("%-28s %12.3f %12.3f %7.3f %7.3f %7.3f %6zu %5zu%s\n", base.c_str(), Median(oursMs), Median(peerMs),
                    l.ratio, l.low, l.high, ratios.size(), slow, onlyQuiet || !slow ? "" : "  (slowed rounds counted: too few quiet ones)");
        lines.push_back(l);
        if (showRounds) {
            ShowRounds(base, ratios);
            std::printf("  probes %s (ms, slower of before and after, every further round):", base.c_str());
            for (const double ms : probed) std::printf(" %.2f", ms);
            std::printf("\n");
        }
    }
    for (const auto& name : ExtraOrder()) {
        const auto& v = ExtraRatios()[name];
        if (showRounds) ShowRounds(name, v);
        lines.push_back({name, Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())});
    }
    std::printf("\n");
    for (const auto& l : lines) {
        std::printf("spread %s %.3f %.3f\n", l.name.c_str(), l.low, l.high);
        std::printf("ratio %s %.3f\n", l.name.c_str(), l.ratio);
    }
    return 0;
}
