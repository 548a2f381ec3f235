// vellumor-cli convert: the batch conversion of the main window, headless.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/joblist.h"
#include "batch/run.h"
#include "cli/commands.h"
#include "codecs/tiff/tiff.h"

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
    bool json = false;
    std::string shard;     // "I/N": the I-th (from 1) of N shares of the inputs
    std::string filesFrom; // a file naming inputs, one per line
    std::vector<std::string> files;
};

// The resolutions the product converts at.
constexpr int kMinDpi = 10;
constexpr int kMaxDpi = 2400;

struct TShard {
    size_t index = 0; // from 0
    size_t count = 1;
    // Rows are dealt out in turn, so shares differ by one document at the most and keep input order.
    bool Holds(size_t row) const { return row % count == index; }
};

std::optional<TShard> ParseShard(const std::string& text) {
    if (text.empty()) return TShard{};
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    try {
        size_t used = 0;
        const unsigned long i = std::stoul(text.substr(0, slash), &used);
        if (used != slash) return std::nullopt;
        const std::string rest = text.substr(slash + 1);
        const unsigned long n = std::stoul(rest, &used);
        if (used != rest.size() || n == 0 || i == 0 || i > n) return std::nullopt;
        return TShard{i - 1, n};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Answers the run's questions from the options; "ask" asks on the terminal.
class TCliPrompt : public TRunPrompt {
public:
    explicit TCliPrompt(std::string policy) : policy_(std::move(policy)) {}
    TOverwriteAnswer AskOverwrite(const std::string& outputPath, const std::string&) override {
        if (policy_ == "yes") return TOverwriteAnswer::Yes;
        if (policy_ == "no") return TOverwriteAnswer::No;
        const bool terminal = ::isatty(0) != 0;
        while (true) {
            if (terminal)
                std::cerr << "File " << outputPath << " already exists. Overwrite it? [y]es, [n]o, [a]ll, [c]ancel: "
                          << std::flush;
            std::string answer;
            if (!std::getline(std::cin, answer)) {
                // Answers may come from a pipe; with none left there is nobody to ask.
                if (!terminal) unanswered_ = outputPath;
                return TOverwriteAnswer::Cancel;
            }
            if (answer == "y" || answer == "yes") return TOverwriteAnswer::Yes;
            if (answer == "n" || answer == "no") return TOverwriteAnswer::No;
            if (answer == "a" || answer == "all") return TOverwriteAnswer::YesToAll;
            if (answer == "c" || answer == "cancel") return TOverwriteAnswer::Cancel;
        }
    }
    bool AskViewConverted(const std::string&) override { return false; }
    void ShowMessage(const std::string& text) override { std::cerr << text << '\n'; }
    // The output file nobody could be asked about (no terminal, no answer left), or "".
    const std::string& Unanswered() const { return unanswered_; }

private:
    std::string policy_;
    std::string unanswered_;
};

// On a terminal one status line redrawn in place (documents done of total, pages, elapsed time and an
// estimate of what is left); plain progress lines otherwise.
class TCliObserver : public TRunObserver {
public:
    explicit TCliObserver(size_t documents) : terminal_(::isatty(2) != 0), documents_(documents) {}
    void OnProgress(int percent) override {
        if (percent == last_) return;
        last_ = percent;
        if (!terminal_) std::fprintf(stderr, "progress %d%%\n", percent);
    }
    void OnJobPage(size_t row, int, int) override {
        ++pages_;
        ++reported_[row];
        Redraw();
    }
    void OnJobDone(size_t row, const std::string& outputPath) override {
        // Pages the interpreter did not report are counted in the file.
        pages_ += std::max(0L, static_cast<long>(EnumTIFFIm(outputPath)) - reported_[row]);
        Finished();
    }
    void OnJobFailed(size_t, const std::string&) override { Finished(); }
    void EndLine() {
        if (terminal_ && dirty_) std::fputc('\n', stderr);
        dirty_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    static std::string Clock_(double seconds) {
        const long s = static_cast<long>(seconds + 0.5);
        char text[32];
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
        return text;
    }
    void Finished() {
        ++done_;
        Redraw();
    }
    void Redraw() {
        if (!terminal_) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string line = std::to_string(done_) + "/" + std::to_string(documents_) + " documents, " +
                           std::to_string(pages_) + " pages, " + Clock_(elapsed) + " elapsed";
        if (done_ > 0 && done_ < documents_)
            line += ", about " + Clock_(elapsed * static_cast<double>(documents_ - done_) / static_cast<double>(done_)) +
                    " left";
        std::fprintf(stderr, "\r%-78s", line.c_str());
        std::fflush(stderr);
        dirty_ = true;
    }

    bool terminal_;
    size_t documents_;
    size_t done_ = 0;
    long pages_ = 0;
    std::map<size_t, long> reported_;
    Clock::time_point start_ = Clock::now();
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

// With --json: one JSON object per document on stdout as its result is known.
class TJsonResults : public TRunObserver {
public:
    TJsonResults(TRunObserver& progress, const TJobList& jobs, std::string outDir)
        : progress_(progress), jobs_(jobs), outDir_(std::move(outDir)) {}
    void OnProgress(int percent) override { progress_.OnProgress(percent); }
    void OnJobStarted(size_t row) override {
        started_[row] = Clock::now();
        progress_.OnJobStarted(row);
    }
    void OnJobPage(size_t row, int page, int total) override {
        pages_[row] = std::max(pages_[row], page);
        progress_.OnJobPage(row, page, total);
    }
    void OnJobDone(size_t row, const std::string& outputPath) override {
        // The pages written, counted in the file (the interpreter reports pages of some documents only).
        pages_[row] = std::max(pages_[row], EnumTIFFIm(outputPath));
        progress_.OnJobDone(row, outputPath);
        Emit(row, "converted", outputPath, "");
    }
    void OnJobDoneWithErrors(size_t row, const std::string& outputPath, const std::string& message) override {
        pages_[row] = std::max(pages_[row], EnumTIFFIm(outputPath));
        progress_.OnJobDone(row, outputPath);
        Emit(row, "converted with errors", outputPath, message);
    }
    void OnJobFailed(size_t row, const std::string& message) override {
        progress_.OnJobFailed(row, message);
        Emit(row, "failed", "", message);
    }
    // A document this run did not convert (kept, or never reached).
    void Report(size_t row, const char* status) {
        Emit(row, status, JobOutputPath(outDir_, jobs_.Job(row).OutputName.value_or("")), "");
    }

private:
    using Clock = std::chrono::steady_clock;
    void Emit(size_t row, const char* status, const std::string& output, const std::string& message) {
        nlohmann::json j;
        j["input"] = jobs_.Job(row).InputPath();
        j["output"] = output;
        j["status"] = status;
        j["pages"] = pages_.count(row) ? pages_[row] : 0;
        const auto start = started_.find(row);
        j["seconds"] = start == started_.end()
                           ? 0.0
                           : std::chrono::duration<double>(Clock::now() - start->second).count();
        if (!message.empty()) j["message"] = message;
        // Names that are not UTF-8 are written with replacement characters rather than not at all.
        std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }

    TRunObserver& progress_;
    const TJobList& jobs_;
    std::string outDir_;
    std::map<size_t, Clock::time_point> started_;
    std::map<size_t, int> pages_;
};

// The inputs of the command: its arguments, then the lines of --files-from. Empty optional: the list
// file cannot be read.
std::optional<std::vector<std::string>> Inputs(const TConvertOptions& o) {
    std::vector<std::string> inputs = o.files;
    if (!o.filesFrom.empty()) {
        std::ifstream list(o.filesFrom);
        if (!list) return std::nullopt;
        for (std::string line; std::getline(list, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) inputs.push_back(line);
        }
    }
    return inputs;
}

int RunConvert(const TConvertOptions& o) {
    const std::string device = DeviceForMode(o.mode);
    if (device.empty()) {
        std::cerr << "convert: unknown mode \"" << o.mode << "\"; use one of:";
        for (const auto& m : kColorModes) std::cerr << "\n  " << m.Device << "  (\"" << m.Caption << "\")";
        std::cerr << '\n';
        return 2;
    }
    const std::optional<TShard> shard = ParseShard(o.shard);
    if (!shard) {
        std::cerr << "convert: --shard takes I/N with 1 <= I <= N, not \"" << o.shard << "\"\n";
        return 2;
    }
    const auto listed = Inputs(o);
    if (!listed) {
        std::cerr << "convert: cannot read the list of documents " << o.filesFrom << '\n';
        return 1;
    }
    if (listed->empty()) {
        std::cerr << "convert: no documents given (FILE... or --files-from LIST)\n";
        return 2;
    }
    std::error_code ec;
    const std::string outDir = std::filesystem::absolute(o.out, ec).string();
    std::error_code made;
    std::filesystem::create_directories(outDir, made);
    if (!std::filesystem::is_directory(outDir, ec)) {
        std::string reason = made ? made.message() : "the system gave no reason";
        if (std::filesystem::exists(outDir, ec)) reason = "a file of that name is in the way";
        std::cerr << "convert: cannot create the output folder " << outDir << ": " << reason << '\n';
        return 1;
    }

    // Output names come from the whole list, so every share names its documents as one run would.
    TJobList jobs;
    std::vector<std::string> inputs;
    for (const auto& f : *listed) inputs.push_back(std::filesystem::absolute(f, ec).string());
    jobs.AddFiles(inputs);
    if (shard->count > 1) {
        std::vector<size_t> others;
        for (size_t row = 0; row < jobs.Count(); ++row)
            if (!shard->Holds(row)) others.push_back(row);
        jobs.RemoveRows(others);
    }

    TCliPrompt prompt(o.overwrite);
    TCliObserver progress(jobs.Count());
    TJsonResults json(progress, jobs, outDir);
    TConversionRun run(jobs, prompt, o.json ? static_cast<TRunObserver*>(&json) : &progress);
    TInterruptions interruptions(run);
    if (!run.ConfirmOverwrites(outDir)) {
        if (const int status = TInterruptions::ExitStatus()) return status;
        if (!prompt.Unanswered().empty()) {
            std::cerr << "convert: " << prompt.Unanswered()
                      << " exists and there is no terminal to ask about it; use --overwrite yes or --overwrite no\n";
            return 2;
        }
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
    options.ReplaceAll = o.overwrite == "yes";
    if (const int status = TInterruptions::ExitStatus()) return status; // before the run began
    const TRunResult result = run.ConvertJobs(options);
    progress.EndLine();
    if (const int status = TInterruptions::ExitStatus()) {
        std::cerr << "convert: interrupted; the conversions in progress were ended\n";
        return status;
    }

    // One result per job, in list order: JSON objects on stdout (converted and failed ones already
    // printed as they came), or one line each.
    bool anyFailed = !result.Error.empty() && result.Failures.empty();
    bool anyErrors = false;
    if (anyFailed) std::cerr << "convert: " << result.Error << '\n';
    const auto rows = jobs.Jobs();
    for (size_t i = 0; i < rows.size(); ++i) {
        const TJob& j = rows[i];
        const std::string out = JobOutputPath(outDir, j.OutputName.value_or(""));
        const TJobFailure* failure = nullptr;
        for (const auto& f : result.Failures)
            if (f.Row == i) failure = &f;
        if (failure) {
            anyFailed = true;
            // The message names the document already, as a rule; else it is put in front.
            const bool named = failure->Message.find(j.InputPath()) != std::string::npos;
            if (!o.json)
                std::cout << "failed    " << (named ? "" : j.InputPath() + ": ") << failure->Message << '\n';
        } else if (j.Done && j.DoneWithErrors) {
            anyErrors = true;
            // What the document lost and what the interpreter said, after the usual line.
            std::string why;
            for (const auto& e : result.WithErrors)
                if (e.Row == i) why = e.Message;
            const std::string lead = "Converted " + j.InputPath() + " with errors: ";
            if (why.rfind(lead, 0) == 0) why = why.substr(lead.size());
            if (!o.json) std::cout << "errors    " << j.InputPath() << " -> " << out << ": " << why << '\n';
        } else if (j.Done) {
            if (!o.json) std::cout << "converted " << j.InputPath() << " -> " << out << '\n';
        } else if (!j.ConvertMark) {
            if (o.json)
                json.Report(i, "kept");
            else
                std::cout << "kept      " << out << " (exists; " << j.InputPath() << " not converted)\n";
        } else {
            if (o.json)
                json.Report(i, "skipped");
            else
                std::cout << "skipped   " << j.InputPath() << " (the run ended before it)\n";
        }
    }
    // 3: everything was converted, but not every document whole.
    return anyFailed ? 1 : anyErrors ? 3 : 0;
}

} // namespace

void SetupConvertCommand(CLI::App& app, int& exitCode) {
    auto o = std::make_shared<TConvertOptions>();
    auto* sub = app.add_subcommand("convert", "Convert PostScript, EPS, PDF, AI and PRN documents to multipage TIFF");
    sub->add_option("--mode", o->mode,
                    "Colour mode: a device (tiffg3, tiffg4, tifflzw, tiffpack, tiffgray, tiff12nc, tiff24nc, tiff32nc) "
                    "or its caption (\"1-bit G4 fax\")")
        ->capture_default_str();
    sub->add_option("--dpi", o->dpi, "Resolution in dots per inch (10 to 2400)")
        ->capture_default_str()
        ->check(CLI::Range(kMinDpi, kMaxDpi).description(""));
    sub->add_option("--out", o->out, "Output folder (created when missing)")->capture_default_str();
    sub->add_option("--jobs", o->jobs, "Conversions at once (0: one per core)")->capture_default_str();
    sub->add_option("--overwrite", o->overwrite,
                    "Existing output files: ask, yes or no (no also keeps a file that appears during the run)")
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
    sub->add_flag("--json", o->json,
                  "One JSON object per document on stdout (input, output, status, pages, seconds, message); "
                  "status: converted, converted with errors, failed, kept or skipped");
    sub->add_option("--shard", o->shard,
                    "Convert the I-th of N shares of the documents (I/N, I from 1): each share names its outputs "
                    "as the whole list would");
    sub->add_option("--files-from", o->filesFrom, "Read further documents from LIST, one per line")
        ->option_text("LIST");
    sub->add_option("FILE", o->files, "Documents to convert");
    sub->callback([o, &exitCode] { exitCode = RunConvert(*o); });
}

} // namespace vellumor::cli
