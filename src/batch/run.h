// The conversion run: confirms overwrites, then converts every marked job of a job list, in list order,
// into a TIFF file in the target folder.
//
// Each conversion happens in its own worker process (vellumor-worker, which drives TPDFBuilder with
// setResolution, pdfOpen, pdfInit1, pdfExit, pdfClose), so a crash or a hang of the interpreter fails that
// job alone, and a job that runs longer than the time limit is ended. Several workers run at once; their
// results are applied strictly in list order, so progress values, "Done" marks and the converted files
// are those of a one-at-a-time run. A worker writes beside the output file; the old output file is
// deleted and the new one put in its place only when the conversion produced at least one page.
//
// Use from a window (never blocks the UI thread):
//   1. on the UI thread: if (run.ConfirmOverwrites(folderText)) run.Start(options);
//      (ConfirmOverwrites asks through the prompt; Start returns at once)
//   2. the observer is called on the engine's thread: marshal to the UI thread (for Qt,
//      QMetaObject::invokeMethod(window, ..., Qt::QueuedConnection)) and repaint there;
//   3. Stop() from the Stop button; the job in progress completes, later jobs are not converted;
//   4. in OnRunFinished (on the UI thread): if (run.AskClosingQuestion(result)) show the viewer.
// Headless: Execute(options) does all of it on the calling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch/joblist.h"
#include "interp/messages.h"

namespace vellumor {

enum class TOverwriteAnswer { Yes, No, Cancel, YesToAll };

// Questions and messages of a run. The window answers them with message boxes, the command line from its
// options, the tests from a table. Called only on the thread that calls ConfirmOverwrites, Start,
// AskClosingQuestion or Execute, never on the engine's thread.
class TRunPrompt : public TMessageSink {
public:
    // text is "File <path> already exists! \r\n Are you sure you want to overwrite it?"; buttons Yes, No,
    // Cancel and Yes to All; a dialog closed any other way answers Cancel.
    virtual TOverwriteAnswer AskOverwrite(const std::string& outputPath, const std::string& text) = 0;
    // text is "Would you like to view converted files?"; buttons Yes and No.
    virtual bool AskViewConverted(const std::string& text) = 0;
    // The plain error box: caption "Error", text "Target Path doesn't exist. Process stopped.", OK only.
    virtual void ShowError(const std::string& caption, const std::string& text) {
        (void)caption;
        ShowMessage(text);
    }
};

// What one run did.
enum class TRunEnd {
    Completed, // every job was tried
    Stopped,   // Stop ended it between two jobs ("Done" marks cleared, progress 0)
    Failed,    // an error left it (StopOnError): no closing question
    NotStarted // a run was already in progress, or the options were refused
};

struct TJobFailure {
    size_t Row = 0;
    std::string InputPath;
    std::string Message; // names the input and quotes the interpreter's error lines
};

struct TRunResult {
    TRunEnd End = TRunEnd::NotStarted;
    std::vector<std::string> ConvertedFiles; // output paths of this run, list order
    std::vector<TJobFailure> Failures;       // list order
    // Converted, but the interpreter reported errors or wrote fewer pages than the document announced
    // (also in ConvertedFiles); the message says which and quotes the interpreter. List order.
    std::vector<TJobFailure> WithErrors;
    std::string Error;                       // the error that left the run (End == Failed)
    int Progress = 0;                        // final progress bar value
    // The closing question is asked after a completed or stopped run, not after an error.
    bool AskClosingQuestion() const { return End == TRunEnd::Completed || End == TRunEnd::Stopped; }
};

// Events of a run, called on the engine's thread one at a time, in this order per job.
class TRunObserver {
public:
    virtual ~TRunObserver() = default;
    // New progress bar value (0..100). Moves per job and, for documents whose pages the interpreter
    // reports, within the job at the head of the list.
    virtual void OnProgress(int percent) { (void)percent; }
    // A worker started converting the row (rows start in list order, several may run at once).
    virtual void OnJobStarted(size_t row) { (void)row; }
    // The interpreter reported page `page` of `total` (total 0 when unknown) for a row.
    virtual void OnJobPage(size_t row, int page, int total) { (void)row; (void)page; (void)total; }
    // The row was converted: its "Done" mark is set; outputPath goes to the viewer's ConvertedFiles.
    virtual void OnJobDone(size_t row, const std::string& outputPath) { (void)row; (void)outputPath; }
    // The row was converted with errors (pages lost or damaged; message says which and quotes the
    // interpreter): its "Done" mark says so. Observers that make no difference get OnJobDone.
    virtual void OnJobDoneWithErrors(size_t row, const std::string& outputPath, const std::string& message) {
        (void)message;
        OnJobDone(row, outputPath);
    }
    // The row failed (message names the input and the reason). With StopOnError the run ends next.
    virtual void OnJobFailed(size_t row, const std::string& message) { (void)row; (void)message; }
    // Stop ended the run: every "Done" mark was removed and the progress bar is back at 0.
    virtual void OnDoneMarksCleared() {}
    // Last event of a run.
    virtual void OnRunFinished(const TRunResult& result) { (void)result; }
};

struct TRunOptions {
    std::string TargetFolder;          // the target folder text; made absolute before use
    std::string DeviceName = "tiffg4"; // one of the eight TIFF devices
    std::string ResolutionText = "300";
    unsigned Workers = 0;              // conversions at once; 0 = AvailableCores(); 1 = strictly one by one
    double JobTimeLimitSeconds = 600;  // a job running longer is ended and fails; <= 0 = no limit
    uint64_t MemoryLimitBytes = 0;     // memory of one worker; 0 = DefaultMemoryLimit
    bool StopOnError = true;           // true: the first failure (in list order) leaves the run
    // Every output file may be replaced, also one that appears while the run goes on. Otherwise only
    // files the overwrite question was answered for are replaced; a file that appears at a job's output
    // path during the run is kept, and the job counts as not converted (as if answered No).
    bool ReplaceAll = false;
    std::string WorkerPath;            // empty: DefaultWorkerPath()
    std::string LibraryPath;           // interpreter library for the workers; empty: the default rule
};

class TRunLoop;

class TConversionRun {
public:
    // jobs and prompt must outlive the run; observer may be null.
    TConversionRun(TJobList& jobs, TRunPrompt& prompt, TRunObserver* observer = nullptr);
    // Aborts a run in progress and waits for it.
    ~TConversionRun();
    TConversionRun(const TConversionRun&) = delete;
    TConversionRun& operator=(const TConversionRun&) = delete;

    // Empty folder text: the "Error" box, false. Otherwise ResetJobMarks, then every job whose output
    // file exists is asked about (Yes / No / Yes to All / Cancel); false on Cancel.
    bool ConfirmOverwrites(const std::string& targetFolderText);
    // Progress 0, every convert mark and "Done" mark cleared. Raises no event: the window repaints its
    // list and progress bar after ConfirmOverwrites.
    void ResetJobMarks();

    // Starts ConvertJobs on the engine's thread and returns at once; false when a run is in progress.
    // A resolution of 0 or less is refused with "The resolution cannot be negative" and the jobs use 75.
    bool Start(const TRunOptions& options);
    // Runs ConvertJobs on the calling thread (observer called on it) and returns its result.
    TRunResult ConvertJobs(const TRunOptions& options);
    // The Stop button: the run ends before the next job. Any thread.
    void Stop();
    // Ends a run at once (the window is closing): running conversions are killed and their partial
    // output removed, nothing more is applied; the run ends as stopped. Any thread.
    void Abort();
    // Blocks until the run started by Start has finished; returns its result.
    TRunResult Wait();
    bool Running() const { return running_.load(); }
    int Progress() const { return progress_.load(); }

    // Asks "Would you like to view converted files?" when the result calls for it; true on Yes.
    bool AskClosingQuestion(const TRunResult& result);
    // The Run button, headless: ConfirmOverwrites, ConvertJobs, the closing question (its answer in
    // *viewConverted when given).
    TRunResult Execute(const TRunOptions& options, bool* viewConverted = nullptr);

private:
    friend class TRunLoop;
    bool Prepare(TRunOptions& options);
    TRunResult Loop(const TRunOptions& options, const std::vector<bool>& mayReplace);
    void SetProgress(int percent);

    TJobList& jobs_;
    TRunPrompt& prompt_;
    TRunObserver* observer_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> abortRequested_{false};
    std::atomic<int> progress_{0};
    std::thread thread_;
    std::mutex resultMutex_;
    TRunResult lastResult_;
    // Rows whose existing output file the user allowed to replace (ConfirmOverwrites).
    std::vector<bool> mayReplace_;
    int wakeFd_[2] = {-1, -1}; // wakes the engine when Stop is pressed
};

// The texts of the run's questions and messages.
std::string OverwriteQuestion(const std::string& outputPath);
extern const char* const kViewConvertedQuestion;   // "Would you like to view converted files?"
extern const char* const kTargetMissingMessage;    // "Target Path doesn't exist. Process stopped."
extern const char* const kResolutionRefusedMessage; // "The resolution cannot be negative"

// If a file exists at path: makes it writable and deletes it; failures are ignored. A symbolic link is
// deleted itself; what it points to is neither changed nor deleted.
void DeleteExistingFile(const std::string& path);
// True when path is a TIFF file whose first directory holds at least one entry.
bool OutputHasPage(const std::string& path);
// The number of directories (pages) in the chain of a TIFF file; 0 when it is none.
int TiffPageCount(const std::string& path);

// Puts the file `from` at `to` in one step (same file system). Unless `replace`, a file that is at `to`
// is never replaced: the move fails with EEXIST and `from` stays. Returns 0 or an errno value.
// LinkThenUnlink is what Automatic falls back to on file systems that cannot rename without replacing.
enum class TMoveMethod { Automatic, LinkThenUnlink };
int MoveFileInto(const std::string& from, const std::string& to, bool replace,
                 TMoveMethod method = TMoveMethod::Automatic);
// The file a path finally names: the path itself, or where its chain of symbolic links ends.
std::string FinalLinkTarget(const std::string& path);
// A worker's memory limit when none is set: the physical memory shared among the workers, at least 2 GiB.
uint64_t DefaultMemoryLimit(uint64_t physicalBytes, unsigned workers);
// The machine's physical memory in bytes (0 when unknown).
uint64_t PhysicalMemory();
// The cores this process may run on (its CPU affinity, so taskset and container CPU sets count), at least 1.
unsigned AvailableCores();
// The worker executable: $VELLUMOR_WORKER, else vellumor-worker beside the running program, else on PATH.
std::string DefaultWorkerPath();

// The eight colour modes: caption and TIFF device.
struct TColorMode {
    const char* Caption;
    const char* Device;
};
extern const TColorMode kColorModes[8];
// Device for a device name or a colour-mode caption; empty when neither.
std::string DeviceForMode(const std::string& mode);

} // namespace vellumor
