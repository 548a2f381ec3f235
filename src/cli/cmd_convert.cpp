// vellumor-cli convert: the batch conversion of the main window, headless.
#include <unistd.h>

#include <cstdio>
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

struct TConvertOptions {
    std::string mode = "tiffg4";
    int dpi = 300;
    std::string out = ".";
    unsigned jobs = 0;
    std::string overwrite = "ask";
    double timeout = 600;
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
    std::error_code made;
    std::filesystem::create_directories(outDir, made);
    if (!std::filesystem::is_directory(outDir, ec)) {
        std::string reason = made ? made.message() : "the system gave no reason";
        if (std::filesystem::exists(outDir, ec)) reason = "a file of that name is in the way";
        std::cerr << "convert: cannot create the output folder " << outDir << ": " << reason << '\n';
        return 1;
    }

    TJobList jobs;
    std::vector<std::string> inputs;
    for (const auto& f : o.files) inputs.push_back(std::filesystem::absolute(f, ec).string());
    jobs.AddFiles(inputs);

    TCliPrompt prompt(o.overwrite);
    TCliObserver observer;
    TConversionRun run(jobs, prompt, &observer);
    if (!run.ConfirmOverwrites(outDir)) {
        std::cerr << "convert: cancelled; nothing was converted\n";
        return 1;
    }
    TRunOptions options;
    options.TargetFolder = outDir;
    options.DeviceName = device;
    options.ResolutionText = std::to_string(o.dpi);
    options.Workers = o.jobs;
    options.JobTimeLimitSeconds = o.timeout;
    options.StopOnError = o.stopOnError;
    const TRunResult result = run.ConvertJobs(options);
    observer.EndLine();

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
    sub->add_option("--timeout", o->timeout, "Time limit of one document in seconds (0: none)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    sub->add_flag("--stop-on-error", o->stopOnError, "Stop at the first failure, as the window does");
    sub->add_option("FILE", o->files, "Documents to convert")->required();
    sub->callback([o, &exitCode] { exitCode = RunConvert(*o); });
}

} // namespace vellumor::cli
