#include "quiet_processor.h"

#include "bench_main.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <latch>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellumor::bench {

namespace {

// A processor is quiet when its probe takes at most this much over the machine's quiet time: the best
// of three probes varies by 2-3% on a quiet processor and is 10-25% higher on a slowed one.
constexpr double kQuietTolerance = 1.07;
constexpr int kProbeRuns = 3;
// Waiting for a quiet processor stops for the rest of the program once it took this long in all: in a
// phase of the whole machine the program goes on, on the fastest processor, rather than waiting it out.
constexpr double kWaitBudgetSeconds = 60;
// The machine's quiet time is the median of the lowest probes of this many programs before (kept in
// the workload folder), once there are at least kLeastPrograms of them; before that, the lowest probe
// this program has seen. Learnt by each program alone, it followed the state the whole machine was in
// when the program ran: within an hour the lowest probes of the programs of two `make bench` runs lay
// between 5.46 and 5.86 ms, and our LZW decoder ran 8-15% slower in the programs that started high.
constexpr size_t kRememberedPrograms = 15;
constexpr size_t kLeastPrograms = 3;

using Clock = std::chrono::steady_clock;

// A run-length decoder over random bits into a 1 MB buffer: unpredictable branches, table reads and
// stores, the kind of work the host's phases slow most.
class Probe {
public:
    Probe() : bits_(1 << 16), out_(1 << 20) {
        uint64_t x = 88172645463325252ull;
        const auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        for (auto& b : bits_) b = static_cast<uint8_t>(next());
        for (auto& t : table_) t = static_cast<uint32_t>(next());
    }
    double Milliseconds() {
        double best = 1e9;
        for (int run = 0; run < kProbeRuns; ++run) {
            const auto t0 = Clock::now();
            Decode();
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        return best;
    }

private:
    void Decode() {
        constexpr size_t mask = (1 << 20) - 1;
        size_t o = sink_;
        for (int pass = 0; pass < 4; ++pass)
            for (const uint8_t byte : bits_) {
                uint32_t v = byte;
                for (int j = 0; j < 4; ++j, v >>= 2) {
                    const size_t run = (v & 3) + 1 + (table_[v] & 7);
                    if (v & 1)
                        for (size_t r = 0; r < run; ++r) out_[(o + r) & mask] = 0xff;
                    o = (o + run) & mask;
                }
            }
        sink_ = out_[o] + (o & 1);
    }
    std::vector<uint8_t> bits_, out_;
    uint32_t table_[256] = {};
    size_t sink_ = 0;
};

struct State {
    Probe probe;
    std::vector<int> processors; // those the program may run on
    double quietMs = 0;          // the machine's quiet time
    double lowestMs = 0;         // the lowest probe this program has seen
    size_t programs = 0;         // the programs the quiet time comes from; 0: this one's lowest
    double heldMs = 0;           // the probe of the processor held, when it was chosen
    std::vector<int> heldSet;    // the processors held; none: the process runs on all of them
    std::vector<std::unique_ptr<Probe>> together; // a probe for each processor of a hold
    QuietStats stats;
    double waitedBefore = 0; // waiting that no longer counts against the budget (RenewQuietWait)
};

State& TheState() {
    static State s;
    return s;
}

double ProbeNow() {
    State& s = TheState();
    const double ms = s.probe.Milliseconds();
    if (s.lowestMs <= 0 || ms < s.lowestMs) s.lowestMs = ms;
    if (!s.programs) s.quietMs = s.lowestMs;
    return ms;
}

std::string HistoryPath() { return WorkloadDir() + "/quiet-probe-ms"; }

// The lowest probes of the programs before, oldest first.
std::vector<double> ReadHistory() {
    std::vector<double> lows;
    std::ifstream in(HistoryPath());
    for (double ms; in >> ms;)
        if (ms > 0) lows.push_back(ms);
    return lows;
}

// Adds this program's lowest probe to those of the programs before (written beside, then renamed).
void RememberLowest() {
    const double lowest = TheState().lowestMs;
    if (lowest <= 0) return;
    std::vector<double> lows = ReadHistory();
    lows.push_back(lowest);
    if (lows.size() > kRememberedPrograms) lows.erase(lows.begin(), lows.end() - kRememberedPrograms);
    const std::string path = HistoryPath(), temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const double ms : lows) out << ms << '\n';
        if (!out) return;
    }
    std::rename(temp.c_str(), path.c_str());
}

bool SetThreadProcessors(pid_t tid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Every thread of the process: a thread pool made earlier keeps the processors it was made with.
void SetProcessProcessors(const std::vector<int>& cpus) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) {
        SetThreadProcessors(0, cpus);
        return;
    }
    while (const dirent* e = readdir(dir)) {
        const int tid = std::atoi(e->d_name);
        if (tid > 0) SetThreadProcessors(tid, cpus);
    }
    closedir(dir);
}

double ProbeOn(int cpu) {
    SetThreadProcessors(0, {cpu});
    return ProbeNow();
}

} // namespace

void LearnProcessors() {
    State& s = TheState();
    if (!s.processors.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) s.processors.push_back(c);
    if (s.processors.empty()) s.processors.push_back(std::max(0, sched_getcpu()));
    if (std::vector<double> lows = ReadHistory(); lows.size() >= kLeastPrograms) {
        std::sort(lows.begin(), lows.end());
        s.quietMs = lows[lows.size() / 2];
        s.programs = lows.size();
    }
    AtEnd(RememberLowest);
    for (int pass = 0; pass < 2; ++pass)
        for (const int c : s.processors) ProbeOn(c);
    SetThreadProcessors(0, s.processors);
}

QuietStats QuietProcessorStats() { return TheState().stats; }

namespace {

// The waiting that counts against the budget.
double WaitedSeconds() {
    const State& s = TheState();
    return s.stats.waitedSeconds - s.waitedBefore;
}

} // namespace

bool QuietWaitSpent() { return WaitedSeconds() >= kWaitBudgetSeconds; }

void RenewQuietWait() {
    State& s = TheState();
    s.waitedBefore = s.stats.waitedSeconds;
}

double QuietProbeMs() { return TheState().quietMs; }
double LowestProbeMs() { return TheState().lowestMs; }
size_t QuietProbePrograms() { return TheState().programs; }
double QuietLimitMs() { return TheState().quietMs * kQuietTolerance; }

double ProbeProcessorMs() { return ProbeNow(); }

double HeldProbeMs() { return TheState().heldMs; }

bool HoldOnQuietProcessors(unsigned count, double maxWaitSeconds) {
    LearnProcessors();
    State& s = TheState();
    count = std::clamp<unsigned>(count, 1, static_cast<unsigned>(s.processors.size()));
    // One processor: the one it runs on first, when it is quiet; staying keeps its caches.
    const int here = sched_getcpu();
    if (count == 1 && here >= 0 && std::find(s.processors.begin(), s.processors.end(), here) != s.processors.end() &&
        (s.heldMs = ProbeOn(here)) <= QuietLimitMs()) {
        SetProcessProcessors({here});
        s.heldSet = {here};
        return true;
    }
    const auto start = Clock::now();
    for (;;) {
        std::vector<std::pair<double, int>> probes;
        for (const int c : s.processors) probes.emplace_back(ProbeOn(c), c);
        std::sort(probes.begin(), probes.end());
        probes.resize(count);
        const double slowestMs = probes.back().first;
        const bool quiet = slowestMs <= QuietLimitMs();
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (quiet || waited >= maxWaitSeconds || WaitedSeconds() + waited >= kWaitBudgetSeconds) {
            s.heldSet.clear();
            for (const auto& p : probes) s.heldSet.push_back(p.second);
            SetProcessProcessors(s.heldSet);
            s.heldMs = slowestMs;
            ++s.stats.moves;
            s.stats.waitedSeconds += waited;
            if (!quiet) ++s.stats.noneQuiet;
            return quiet;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

unsigned WideSideProcessors() {
    LearnProcessors();
    const auto n = static_cast<unsigned>(TheState().processors.size());
    return std::max(1u, n / 2);
}

bool HoldOnQuietProcessor(double maxWaitSeconds) { return HoldOnQuietProcessors(1, maxWaitSeconds); }

void StayOnQuietProcessor() {
    if (TheState().heldSet.empty()) HoldOnQuietProcessor();
}

double ProbeHeldTogetherMs() {
    State& s = TheState();
    if (s.heldSet.empty()) return ProbeNow();
    const size_t n = s.heldSet.size();
    while (s.together.size() < n) s.together.push_back(std::make_unique<Probe>());
    std::vector<double> ms(n);
    std::latch ready(static_cast<std::ptrdiff_t>(n));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            SetThreadProcessors(0, {s.heldSet[i]});
            ready.arrive_and_wait();
            ms[i] = s.together[i]->Milliseconds();
        });
    for (auto& t : threads) t.join();
    return *std::max_element(ms.begin(), ms.end());
}

void ReleaseProcessor() {
    State& s = TheState();
    if (s.processors.empty()) return;
    SetProcessProcessors(s.processors);
    s.heldSet.clear();
}

} // namespace vellumor::bench
