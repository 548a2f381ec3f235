// vellumor-cli convert: the batch conversion of the main window, headless.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "batch/joblist.h"
#include "batch/run.h"
#include "cli/commands.h"

namespace vellumor::cli {

namespace {

constexpr double kLongestTimeout = 365.0 * 24 * 3600; // a year
constexpr double kLargestMemoryLimit = 1 << 20;        // GiB

// Accepts a finite number from `low` to `high`.
CLI::Validator NumberFromTo(double low, double high, const std::string& unit) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !std::isfinite(v) || v < low || v > high)
                return "must be a number of " + unit + " from " + std::to_string(static_cast<long>(low)) + " to " +
                       std::to_string(static_cast<long>(high));
            return {};
        },
        unit);
}

struct TConvertOptions {
    std::string mode = "tiffg4";
    int dpi = 300;
    std::string out = ".";
    unsigned jobs = 0;
    std::string overwrite = "ask";
    double timeout = 600;
    double memoryLimit = 0; // GiB
    bool stopOnError = false;
    std::vector<std::string> files;
};

// Answers the run's questions from the options; "ask" asks on the terminal.
class TCliPrompt : public TRunPrompt {
public:
    explicit TCliPrompt(std::string policy) : policy_(std::move(policy)) {}
    TOverwriteAnswer AskOverwrite(const std::string& outputPath, const std::string&) override {
        if (policy_ == "yes") return TOverwriteAnswer::Yes;
        if (policy_ == "no") return TOverwriteAnswer::No;
        while (true) {
            std::cerr << "File " << outputPath << " already exists. Overwrite it? [y]es, [n]o, [a]ll, [c]ancel: "
                      << std::flush;
            std::string answer;
            if (!std::getline(std::cin, answer)) return TOverwriteAnswer::Cancel;
            if (answer == "y" || answer == "yes") return TOverwriteAnswer::Yes;
            if (answer == "n" || answer == "no") return TOverwriteAnswer::No;
            if (answer == "a" || answer == "all") return TOverwriteAnswer::YesToAll;
            if (answer == "c" || answer == "cancel") return TOverwriteAnswer::Cancel;
        }
    }
    bool AskViewConverted(const std::string&) override { return false; }
    void ShowMessage(const std::string& text) override { std::cerr << text << '\n'; }

private:
    std::string policy_;
};

// A progress bar on a terminal, plain lines otherwise.
class TCliObserver : public TRunObserver {
public:
    TCliObserver() : terminal_(::isatty(2) != 0) {}
    void OnProgress(int percent) override {
        if (percent == last_) return;
        last_ = percent;
        if (terminal_) {
            const int filled = percent * 30 / 100;
            std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                         std::string(static_cast<size_t>(30 - filled), '.').c_str(), percent);
            std::fflush(stderr);
            dirty_ = true;
        } else {
            std::fprintf(stderr, "progress %d%%\n", percent);
        }
    }
    void EndLine() {
        if (terminal_ && dirty_) std::fputc('\n', stderr);
        dirty_ = false;
    }

private:
    bool terminal_;
    bool dirty_ = false;
    int last_ = -1;
};

// Ctrl-C, SIGTERM and SIGHUP end the run at once: its workers are killed and their partial files and
// temporary folders removed, then the command exits with 128 + the signal's number.
std::atomic<TConversionRun*> gInterruptible{nullptr};
volatile sig_atomic_t gInterruption = 0;

void OnInterruption(int sig) {
    gInterruption = sig;
    if (TConversionRun* run = gInterruptible.load()) run->Abort(); // atomic stores and a write(): signal-safe
}

// Handlers for the run's lifetime; a signal that the command was started ignoring (nohup) stays ignored.
class TInterruptions {
public:
    explicit TInterruptions(TConversionRun& run) {
        gInterruption = 0;
        gInterruptible.store(&run);
        struct sigaction sa {};
        sa.sa_handler = OnInterruption;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction current {};
            installed_[i] = ::sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
                            ::sigaction(kSignals[i], &sa, &old_[i]) == 0;
        }
    }
    ~TInterruptions() {
        for (size_t i = 0; i < std::size(kSignals); ++i)
            if (installed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
        gInterruptible.store(nullptr);
    }
    TInterruptions(const TInterruptions&) = delete;
    TInterruptions& operator=(const TInterruptions&) = delete;
    // 128 + the signal that ended the run, or 0.
    static int ExitStatus() { return gInterruption ? 128 + gInterruption : 0; }

private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old_[3] {};
    bool installed_[3] = {false, false, false};
};

int RunConvert(const TConvertOptions& o) {
    const std::string device = DeviceForMode(o.mode);
    if (device.empty()) {
        std::cerr << "convert: unknown mode \"" << o.mode << "\"; use one of:";
        for (const auto& m : kColorModes) std::cerr << "\n  " << m.Device << "  (\"" << m.Caption << "\")";
        std::cerr << '\n';
        return 2;
    }
    std::error_code ec;
    const std::string outDir = std::filesystem::absolute(o.out, ec).string();
    std::filesystem::create_directories(outDir, ec);
    if (!std::filesystem::is_directory(outDir)) {
        std::cerr << "convert: cannot create the output folder " << outDir << '\n';
        return 1;
    }

    TJobList jobs;
    std::vector<std::string> inputs;
    for (const auto& f : o.files) inputs.push_back(std::filesystem::absolute(f, ec).string());
    jobs.AddFiles(inputs);

    TCliPrompt prompt(o.overwrite);
    TCliObserver observer;
    TConversionRun run(jobs, prompt, &observer);
    TInterruptions interruptions(run);
    if (!run.ConfirmOverwrites(outDir)) {
        if (const int status = TInterruptions::ExitStatus()) return status;
        std::cerr << "convert: cancelled; nothing was converted\n";
        return 1;
    }
    TRunOptions options;
    options.TargetFolder = outDir;
    options.DeviceName = device;
    options.ResolutionText = std::to_string(o.dpi);
    options.Workers = o.jobs;
    options.JobTimeLimitSeconds = o.timeout;
    options.MemoryLimitBytes = static_cast<uint64_t>(o.memoryLimit * double(1 << 30));
    options.StopOnError = o.stopOnError;
    if (const int status = TInterruptions::ExitStatus()) return status; // before the run began
    const TRunResult result = run.ConvertJobs(options);
    observer.EndLine();
    if (const int status = TInterruptions::ExitStatus()) {
        std::cerr << "convert: interrupted; the conversions in progress were ended\n";
        return status;
    }

    // One result line per job, in list order.
    bool anyFailed = !result.Error.empty() && result.Failures.empty();
    if (anyFailed) std::cout << "failed: " << result.Error << '\n';
    const auto rows = jobs.Jobs();
    for (size_t i = 0; i < rows.size(); ++i) {
        const TJob& j = rows[i];
        const std::string out = JobOutputPath(outDir, j.OutputName.value_or(""));
        const TJobFailure* failure = nullptr;
        for (const auto& f : result.Failures)
            if (f.Row == i) failure = &f;
        if (failure) {
            anyFailed = true;
            std::cout << "failed    " << j.InputPath() << ": " << failure->Message << '\n';
        } else if (j.Done) {
            std::cout << "converted " << j.InputPath() << " -> " << out << '\n';
        } else if (!j.ConvertMark) {
            std::cout << "kept      " << out << " (exists; " << j.InputPath() << " not converted)\n";
        } else {
            std::cout << "skipped   " << j.InputPath() << " (the run ended before it)\n";
        }
    }
    return anyFailed ? 1 : 0;
}

} // namespace

void SetupConvertCommand(CLI::App& app, int& exitCode) {
    auto o = std::make_shared<TConvertOptions>();
    auto* sub = app.add_subcommand("convert", "Convert PostScript, EPS, PDF, AI and PRN documents to multipage TIFF");
    sub->add_option("--mode", o->mode,
                    "Colour mode: a device (tiffg3, tiffg4, tifflzw, tiffpack, tiffgray, tiff12nc, tiff24nc, tiff32nc) "
                    "or its caption (\"1-bit G4 fax\")")
        ->capture_default_str();
    sub->add_option("--dpi", o->dpi, "Resolution in dots per inch")->capture_default_str()->check(CLI::PositiveNumber);
    sub->add_option("--out", o->out, "Output folder (created when missing)")->capture_default_str();
    sub->add_option("--jobs", o->jobs, "Conversions at once (0: one per core)")->capture_default_str();
    sub->add_option("--overwrite", o->overwrite, "Existing output files: ask, yes or no")
        ->capture_default_str()
        ->check(CLI::IsMember({"ask", "yes", "no"}));
    // Not "nan" (no limit at all) nor "1e10" (beyond the clock: every job ended at once).
    sub->add_option("--timeout", o->timeout, "Time limit of one document in seconds (0: none)")
        ->capture_default_str()
        ->check(NumberFromTo(0, kLongestTimeout, "seconds"));
    sub->add_option("--memory-limit", o->memoryLimit,
                    "Memory of one conversion in GiB (0: the physical memory shared among the conversions, at "
                    "least 2 GiB)")
        ->capture_default_str()
        ->check(NumberFromTo(0, kLargestMemoryLimit, "GiB"));
    sub->add_flag("--stop-on-error", o->stopOnError, "Stop at the first failure, as the window does");
    sub->add_option("FILE", o->files, "Documents to convert")->required();
    sub->callback([o, &exitCode] { exitCode = RunConvert(*o); });
}

} // namespace vellumor::cli
