#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_main.h"
#include "imageio/format_table.h"

namespace vellumor::bench {

void RunEndActions();

namespace {
std::vector<std::pair<std::string, double>>& ExtraRatios() {
    static std::vector<std::pair<std::string, double>> r;
    return r;
}

// Collects real times per benchmark name while passing everything to the console reporter.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration && run.aggregate_name != "mean") continue;
            std::string name = run.benchmark_name();
            // strip "/real_time", "/iterations:N", "_mean" decorations
            for (const char* suffix : {"/real_time", "_mean"}) {
                const auto pos = name.find(suffix);
                if (pos != std::string::npos) name.erase(pos, std::string(suffix).size());
            }
            const auto it = name.find("/iterations:");
            if (it != std::string::npos) name.erase(it);
            times_[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times_;
};
std::vector<std::function<void()>>& EndActions() {
    static std::vector<std::function<void()>> actions;
    return actions;
}
} // namespace

void AtEnd(std::function<void()> fn) { EndActions().push_back(std::move(fn)); }

void RunEndActions() {
    auto& actions = EndActions();
    while (!actions.empty()) {
        auto fn = std::move(actions.back());
        actions.pop_back();
        fn();
    }
}

void ReportRatio(const std::string& name, double value) { ExtraRatios().emplace_back(name, value); }

std::string WorkloadDir() {
    const char* env = std::getenv("VELLUMOR_BENCH_DATA");
    std::filesystem::path dir = env && *env ? env : "bench-data";
    std::filesystem::create_directories(dir);
    return std::filesystem::absolute(dir).string();
}

} // namespace vellumor::bench

int main(int argc, char** argv) {
    vellumor::IEInstallDefaultCodecs();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vellumor::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    vellumor::bench::RunEndActions();
    std::fflush(stdout);
    for (const auto& [name, ourTime] : reporter.times_) {
        const auto slash = name.rfind("/ours");
        if (slash == std::string::npos || slash + 5 != name.size()) continue;
        const std::string base = name.substr(0, slash);
        const auto peer = reporter.times_.find(base + "/peer");
        if (peer == reporter.times_.end() || ourTime <= 0) continue;
        std::printf("ratio %s %.3f\n", base.c_str(), peer->second / ourTime);
    }
    for (const auto& [name, value] : vellumor::bench::ExtraRatios()) std::printf("ratio %s %.3f\n", name.c_str(), value);
    return 0;
}
