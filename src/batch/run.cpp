#include "batch/run.h"

#include "batch/pipe_lines.h"
#include "batch/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace vellumor {

const char* const kViewConvertedQuestion = "Would you like to view converted files?";
const char* const kTargetMissingMessage = "Target Path doesn't exist. Process stopped.";
const char* const kResolutionRefusedMessage = "The resolution cannot be negative";

const TColorMode kColorModes[8] = {
    {"1-bit G3 fax", "tiffg3"},  {"1-bit G4 fax", "tiffg4"},   {"1-bit LZW", "tifflzw"},
    {"1-bit PackBits", "tiffpack"}, {"8-bit gray", "tiffgray"}, {"12-bit RGB", "tiff12nc"},
    {"24-bit RGB", "tiff24nc"},  {"32-bit CMYK", "tiff32nc"},
};

std::string DeviceForMode(const std::string& mode) {
    for (const auto& m : kColorModes)
        if (mode == m.Caption || mode == m.Device) return m.Device;
    return {};
}

std::string OverwriteQuestion(const std::string& outputPath) {
    return "File " + outputPath + " already exists! \r\n Are you sure you want to overwrite it?";
}

namespace {

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FolderExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder text made absolute, so that it can never be read as a switch or a pipe.
std::string AbsoluteFolder(const std::string& text) {
    if (text.empty()) return text;
    std::error_code ec;
    auto abs = std::filesystem::absolute(text, ec);
    if (ec) return text;
    std::string s = abs.string();
    if (text.back() == '/' && (s.empty() || s.back() != '/')) s += '/';
    return s;
}

uint16_t Get16(const uint8_t* p, bool le) { return le ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p, bool le) {
    return le ? (uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24))
              : ((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]));
}

using Clock = std::chrono::steady_clock;

// One job of a run as the engine sees it. Its worker ends with it, and so does its part file unless it
// was put in the output's place.
struct TSlot {
    enum State { Pending, Skipped, Running, Finished, Cancelled } state = Pending;
    size_t row = 0;
    std::string input, output, part;
    TWorkerProcess worker;
    std::string outBuf, errBuf;
    std::deque<std::string> errorLines;
    int page = 0, total = 0;
    unsigned share = 1; // workers the job holds: more than one when it may be split into page ranges
    Clock::time_point started;
    int first = 0;            // the first page of those the interpreter announced
    bool timedOut = false;
    bool outOfMemory = false; // the interpreter (or the worker) could not get memory
    bool reportedErrors = false; // the interpreter went past errors in the document
    bool mayReplace = false;  // an output file that is there may be replaced
    std::string spawnError;

    TSlot() = default;
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    ~TSlot() {
        worker.Kill();
        worker.Reap(true);
        RemovePart();
    }
    // Nothing more to wait for: the head of the list may move past it.
    bool Settled() const { return state == Skipped || state == Finished; }
    void RemovePart() const {
        if (part.empty()) return;
        std::error_code ec;
        std::filesystem::remove(part, ec);
    }
};

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void KeepErrorLine(TSlot& s, const std::string& line) {
    if (line.empty()) return;
    s.errorLines.push_back(line);
    if (s.errorLines.size() > 12) s.errorLines.pop_front();
}

// The interpreter's reports of errors it went past: damaged objects it repaired or skipped, pages it
// could not find or draw. The document converts, but perhaps not whole.
bool ReportsError(const std::string& line) {
    return line.find("**** Error") != std::string::npos ||
           line.find("errors were encountered") != std::string::npos ||
           line.find("had errors that were repaired") != std::string::npos;
}

bool LooksLikeError(const std::string& line) {
    return line.find("Error") != std::string::npos || line.find("error") != std::string::npos ||
           line.find("****") != std::string::npos || line.find("Unrecoverable") != std::string::npos;
}

int ParseInt(const std::string& s, size_t from) {
    int v = 0;
    while (from < s.size() && s[from] == ' ') ++from;
    std::from_chars(s.data() + from, s.data() + s.size(), v);
    return v;
}

} // namespace

void DeleteExistingFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    if (S_ISLNK(st.st_mode)) {
        if (!FileExists(path)) return; // a link to nothing or to a folder is no file
        ::unlink(path.c_str());         // never the permissions of what it points to
        return;
    }
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    std::filesystem::remove(path, ec);
}

int TiffPageCount(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return 0;
    f.seekg(0, std::ios::end);
    const auto size = static_cast<uint64_t>(std::max<std::streamoff>(0, f.tellg()));
    f.seekg(0);
    uint8_t head[8];
    if (size < 8 || !f.read(reinterpret_cast<char*>(head), 8)) return 0;
    bool le;
    if (head[0] == 'I' && head[1] == 'I') le = true;
    else if (head[0] == 'M' && head[1] == 'M') le = false;
    else return 0;
    if (Get16(head + 2, le) != 42) return 0;
    // Each directory takes at least 6 bytes, which bounds the count whatever the offsets (and ends a
    // chain that loops).
    const uint64_t most = size / 6;
    int pages = 0;
    for (uint64_t ifd = Get32(head + 4, le); ifd >= 8 && ifd + 2 <= size && uint64_t(pages) < most; ++pages) {
        uint8_t cnt[2];
        f.seekg(static_cast<std::streamoff>(ifd));
        if (!f.read(reinterpret_cast<char*>(cnt), 2)) break;
        const uint64_t next = ifd + 2 + uint64_t(Get16(cnt, le)) * 12;
        uint8_t link[4];
        if (next + 4 > size) {
            ++pages;
            break;
        }
        f.seekg(static_cast<std::streamoff>(next));
        if (!f.read(reinterpret_cast<char*>(link), 4)) break;
        ifd = Get32(link, le);
    }
    return pages;
}

int MoveFileInto(const std::string& from, const std::string& to, bool replace, TMoveMethod method) {
    if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (method == TMoveMethod::Automatic) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    }
    // A second name for the file cannot take the place of another; then the first name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

std::string FinalLinkTarget(const std::string& path) {
    std::filesystem::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::error_code ec;
        const std::filesystem::path t = std::filesystem::read_symlink(p, ec);
        if (ec) break;
        p = t.is_absolute() ? t : p.parent_path() / t;
    }
    return p.lexically_normal().string();
}

bool OutputHasPage(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    f.seekg(0, std::ios::end);
    const auto size = static_cast<uint64_t>(std::max<std::streamoff>(0, f.tellg()));
    if (size < 8 + 2 + 12) return false;
    f.seekg(0);
    uint8_t head[8];
    if (!f.read(reinterpret_cast<char*>(head), 8)) return false;
    bool le;
    if (head[0] == 'I' && head[1] == 'I') le = true;
    else if (head[0] == 'M' && head[1] == 'M') le = false;
    else return false;
    if (Get16(head + 2, le) != 42) return false;
    const uint32_t ifd = Get32(head + 4, le);
    if (ifd < 8 || uint64_t(ifd) + 2 > size) return false;
    f.seekg(ifd);
    uint8_t cnt[2];
    if (!f.read(reinterpret_cast<char*>(cnt), 2)) return false;
    const uint16_t entries = Get16(cnt, le);
    return entries > 0 && uint64_t(ifd) + 2 + uint64_t(entries) * 12 <= size;
}

uint64_t DefaultMemoryLimit(uint64_t physicalBytes, unsigned workers) {
    const uint64_t share = physicalBytes / std::max(1u, workers);
    return std::max<uint64_t>(share, uint64_t(2) << 30);
}

uint64_t PhysicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

unsigned AvailableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string DefaultWorkerPath() {
    const char* env = std::getenv("VELLUMOR_WORKER");
    if (env && *env) return env;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = exe.parent_path() / "vellumor-worker";
        if (std::filesystem::exists(beside, ec)) return beside.string();
    }
    return "vellumor-worker"; // looked up on PATH
}

TConversionRun::TConversionRun(TJobList& jobs, TRunPrompt& prompt, TRunObserver* observer)
    : jobs_(jobs), prompt_(prompt), observer_(observer) {
    if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) wakeFd_[0] = wakeFd_[1] = -1;
}

TConversionRun::~TConversionRun() {
    Abort();
    if (thread_.joinable()) thread_.join();
    CloseFd(wakeFd_[0]);
    CloseFd(wakeFd_[1]);
}

void TConversionRun::SetProgress(int percent) {
    progress_.store(percent);
    if (observer_) observer_->OnProgress(percent);
}

void TConversionRun::ResetJobMarks() {
    progress_.store(0);
    jobs_.ClearMarks();
    mayReplace_.clear();
}

bool TConversionRun::ConfirmOverwrites(const std::string& targetFolderText) {
    if (targetFolderText.empty()) {
        prompt_.ShowError("Error", kTargetMissingMessage);
        return false;
    }
    ResetJobMarks();
    const std::string folder = AbsoluteFolder(targetFolderText);
    const auto jobs = jobs_.Jobs();
    mayReplace_.assign(jobs.size(), false);
    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::string path = JobOutputPath(folder, jobs[i].OutputName.value_or(""));
        if (!FileExists(path)) {
            jobs_.SetConvertMark(i, true);
            continue;
        }
        switch (prompt_.AskOverwrite(path, OverwriteQuestion(path))) {
        case TOverwriteAnswer::Yes:
            jobs_.SetConvertMark(i, true);
            mayReplace_[i] = true;
            break;
        case TOverwriteAnswer::No: jobs_.SetConvertMark(i, false); break;
        case TOverwriteAnswer::YesToAll:
            jobs_.SetAllConvertMarks(true);
            mayReplace_.assign(jobs.size(), true);
            return true;
        case TOverwriteAnswer::Cancel: return false;
        }
    }
    return true;
}

bool TConversionRun::Prepare(TRunOptions& options) {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return false;
    if (thread_.joinable()) thread_.join();
    // Drain stale wake-ups of an earlier Stop.
    char buf[64];
    while (wakeFd_[0] >= 0 && ::read(wakeFd_[0], buf, sizeof buf) > 0) {
    }
    stopRequested_.store(false);
    abortRequested_.store(false);
    int dpi = 0;
    const auto& t = options.ResolutionText;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), dpi);
    if (ec == std::errc() && ptr == t.data() + t.size() && dpi <= 0) {
        prompt_.ShowMessage(kResolutionRefusedMessage);
        options.ResolutionText = "75"; // the interpreter component keeps its resolution of 75
    }
    jobs_.Lock(true);
    return true;
}

bool TConversionRun::Start(const TRunOptions& options) {
    TRunOptions opts = options;
    if (!Prepare(opts)) return false;
    // The engine reads its own copy: the window may ask new questions while the run goes on.
    thread_ = std::thread([this, opts, replace = mayReplace_] {
        TRunResult r = Loop(opts, replace);
        {
            std::lock_guard lock(resultMutex_);
            lastResult_ = r;
        }
        running_.store(false);
        try {
            if (observer_) observer_->OnRunFinished(r);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vellumor: the end of the conversion run was not shown: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "vellumor: the end of the conversion run was not shown\n");
        }
    });
    return true;
}

TRunResult TConversionRun::ConvertJobs(const TRunOptions& options) {
    TRunOptions opts = options;
    if (!Prepare(opts)) return TRunResult{};
    TRunResult r = Loop(opts, mayReplace_);
    {
        std::lock_guard lock(resultMutex_);
        lastResult_ = r;
    }
    running_.store(false);
    if (observer_) observer_->OnRunFinished(r);
    return r;
}

void TConversionRun::Stop() {
    stopRequested_.store(true);
    if (wakeFd_[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_[1], &c, 1);
    }
}

void TConversionRun::Abort() {
    abortRequested_.store(true);
    Stop();
}

TRunResult TConversionRun::Wait() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(resultMutex_);
    return lastResult_;
}

bool TConversionRun::AskClosingQuestion(const TRunResult& result) {
    if (!result.AskClosingQuestion()) return false;
    return prompt_.AskViewConverted(kViewConvertedQuestion);
}

TRunResult TConversionRun::Execute(const TRunOptions& options, bool* viewConverted) {
    if (viewConverted) *viewConverted = false;
    if (!ConfirmOverwrites(options.TargetFolder)) return TRunResult{};
    TRunResult r = ConvertJobs(options);
    const bool view = AskClosingQuestion(r);
    if (viewConverted) *viewConverted = view;
    return r;
}

namespace {

// The run's environment for a worker: without the temporary-folder variables (each worker gets a
// private folder) and with the interpreter library the options name.
std::vector<std::string> WorkerEnvironment(const TRunOptions& o, uint64_t memoryLimit, unsigned share) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("TMPDIR=", 0) == 0 || entry.rfind("TEMP=", 0) == 0 || entry.rfind("TMP=", 0) == 0)
            continue;
        if (!o.LibraryPath.empty() && entry.rfind("VELLUMOR_GS_LIBRARY=", 0) == 0) continue;
        if (entry.rfind("VELLUMOR_RUN_PID=", 0) == 0 || entry.rfind("VELLUMOR_TIME_LIMIT=", 0) == 0 ||
            entry.rfind("VELLUMOR_MEMORY_LIMIT=", 0) == 0 || entry.rfind("VELLUMOR_WORKER=", 0) == 0 ||
            entry.rfind("VELLUMOR_SPLIT=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    if (!o.LibraryPath.empty()) env.push_back("VELLUMOR_GS_LIBRARY=" + o.LibraryPath);
    // The worker ends itself when the run dies, and after its time limit (with a margin, as a second
    // guard behind the run's own) when the run cannot end it.
    env.push_back("VELLUMOR_RUN_PID=" + std::to_string(::getpid()));
    if (o.JobTimeLimitSeconds > 0 && o.JobTimeLimitSeconds < 1e9)
        env.push_back("VELLUMOR_TIME_LIMIT=" + std::to_string(static_cast<long>(o.JobTimeLimitSeconds) + 30));
    env.push_back("VELLUMOR_MEMORY_LIMIT=" + std::to_string(memoryLimit));
    // How many workers the job may use, and the worker a split document's page ranges run in.
    if (share > 1) env.push_back("VELLUMOR_SPLIT=" + std::to_string(share));
    env.push_back("VELLUMOR_WORKER=" + (o.WorkerPath.empty() ? DefaultWorkerPath() : o.WorkerPath));
    return env;
}

// Starts the worker of one job, writing beside the output file.
void StartWorker(TSlot& s, const TRunOptions& o, const std::string& resolution, uint64_t memoryLimit) {
    const std::string worker = o.WorkerPath.empty() ? DefaultWorkerPath() : o.WorkerPath;
    s.spawnError = s.worker.Start({worker, o.DeviceName, resolution, s.input, s.part},
                                  WorkerEnvironment(o, memoryLimit, s.share));
    s.started = Clock::now();
}

std::string Quote(const TSlot& s) {
    if (s.errorLines.empty()) return {};
    std::string q = "\nThe interpreter said:";
    for (const auto& l : s.errorLines) q += "\n  " + l;
    return q;
}

// Why a finished job failed, or empty when its output holds at least one page.
std::string Failure(const TSlot& s, const std::string& folder, double limit, uint64_t memoryLimit) {
    if (!s.spawnError.empty()) return "Converting " + s.input + " failed: " + s.spawnError;
    char buf[64];
    if (s.timedOut) {
        std::snprintf(buf, sizeof buf, "%g", limit);
        return "Converting " + s.input + " took longer than the time limit of " + buf +
               " seconds and was ended." + Quote(s);
    }
    const int status = s.worker.Status();
    if (s.outOfMemory && status != 0) {
        std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(memoryLimit) / double(1 << 30));
        return "Converting " + s.input + " ran out of its memory limit of " + buf + " GiB.";
    }
    if (WIFSIGNALED(status))
        return "The interpreter crashed (signal " + std::to_string(WTERMSIG(status)) + ") while converting " +
               s.input + "." + Quote(s);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 3 && !FolderExists(folder))
        return "Converting " + s.input + " failed: the target folder " + folder + " does not exist.";
    if (code != 0) {
        // The worker's own message (its last line starting with "vellumor-worker: ").
        std::string own;
        for (const auto& l : s.errorLines)
            if (l.rfind("vellumor-worker: ", 0) == 0) own = l.substr(17);
        if (own.empty()) own = "the worker ended with status " + std::to_string(code);
        if (own.rfind("File ", 0) == 0) return own; // the missing input names itself
        return "Converting " + s.input + " failed: " + own + Quote(s);
    }
    if (OutputHasPage(s.part)) return {};
    return "Converting " + s.input + " failed: the interpreter wrote no page." + Quote(s);
}

// Why the workers' private temporary folders cannot be made (empty when they can).
std::string TempFolderProblem() {
    const std::string folder = SystemTempFolder();
    std::string probe = folder + "/vellumor-job-XXXXXX";
    if (!::mkdtemp(probe.data()))
        return "The temporary folder " + folder + " cannot be used: " + std::strerror(errno) + ".";
    ::rmdir(probe.c_str());
    return {};
}

enum class TInstall { Done, Kept, Failed };

// Puts a converted job's file in the place of its output file. An output that is a symbolic link stays
// one: the file it leads to is replaced (written beside that file first when it lies on another file
// system). A file that may not be replaced is kept. On failure `why` says so.
TInstall InstallOutput(const TSlot& s, std::string& why) {
    const std::string target = FinalLinkTarget(s.output);
    std::string from = s.part;
    std::string beside; // a copy next to a target on another file system
    int err = MoveFileInto(from, target, s.mayReplace);
    if (err == EXDEV) {
        const std::filesystem::path t = target;
        beside = (t.parent_path() / (".vellumor-" + std::to_string(::getpid()) + "-" + std::to_string(s.row) + ".part"))
                     .string();
        std::error_code ec;
        std::filesystem::copy_file(from, beside, std::filesystem::copy_options::overwrite_existing, ec);
        err = ec ? ec.value() : MoveFileInto(beside, target, s.mayReplace);
    }
    if (!beside.empty()) {
        ::unlink(beside.c_str()); // gone already once moved
        if (err == 0) ::unlink(s.part.c_str());
    }
    if (err == 0) return TInstall::Done;
    if (err == EEXIST && FolderExists(target)) err = EISDIR;
    if (err == EEXIST && !s.mayReplace) return TInstall::Kept;
    why = "Converting " + s.input + " failed: cannot write " + target + ": " + std::strerror(err);
    return TInstall::Failed;
}

// Converted, but not whole: why, with what the interpreter said; empty when nothing went wrong.
std::string ConvertedWithErrors(const TSlot& s) {
    const int announced = s.total > 0 && s.first > 0 && s.total >= s.first ? s.total - s.first + 1 : 0;
    const int written = announced > 0 ? TiffPageCount(s.part) : 0;
    std::string why;
    if (written < announced)
        why = "only " + std::to_string(written) + " of its " + std::to_string(announced) + " pages were written";
    else if (s.reportedErrors)
        why = "the interpreter reported errors in the document";
    else
        return {};
    return "Converted " + s.input + " with errors: " + why + "." + Quote(s);
}

// One complete line of a worker's output: "Page n" and "Processing pages a through b." lines carry
// progress, error lines are kept for the failure message. Returns true when the page number changed.
bool TakeLine(TSlot& s, std::string line, bool isErr) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("/VMerror") != std::string::npos || line.find("std::bad_alloc") != std::string::npos)
        s.outOfMemory = true;
    if (ReportsError(line)) s.reportedErrors = true;
    if (isErr) {
        KeepErrorLine(s, line);
    } else if (line.rfind("Page ", 0) == 0) {
        s.page = ParseInt(line, 5);
        return true;
    } else if (line.rfind("Processing pages ", 0) == 0) {
        const auto through = line.find(" through ");
        if (through != std::string::npos) {
            s.first = ParseInt(line, 17);
            s.total = ParseInt(line, through + 9);
        }
    } else if (LooksLikeError(line)) {
        KeepErrorLine(s, line);
    }
    return false;
}

// Reads what a worker printed and takes its complete lines. Returns true when the page number changed.
bool Drain(TSlot& s, int& fd, bool isErr) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) CloseFd(fd);
        return false;
    }
    bool pageChanged = false;
    IESplitPipeLines(isErr ? s.errBuf : s.outBuf, buf, buf + n, [&](std::string line) {
        if (TakeLine(s, std::move(line), isErr)) pageChanged = true;
    });
    return pageChanged;
}

} // namespace

// The engine of one run: up to `workers` conversions at once, their results applied strictly in list
// order. `front_` is the first job whose result has not been applied, `next_` the first not started,
// `stopAt_` the first whose result will not be applied once Stop has been seen.
class TRunLoop {
public:
    TRunLoop(TConversionRun& run, const TRunOptions& options, const std::vector<bool>& mayReplace)
        : run_(run), options_(options), mayReplace_(mayReplace), jobs_(run.jobs_.Jobs()), n_(jobs_.size()),
          folder_(AbsoluteFolder(options.TargetFolder)),
          workers_(options.Workers ? options.Workers : AvailableCores()),
          haveLimit_(options.JobTimeLimitSeconds > 0),
          // Beyond what the clock can count a limit is no limit in practice (and must not wrap around).
          limit_(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(haveLimit_ ? std::min(options.JobTimeLimitSeconds, 1e9) : 0))),
          memoryLimit_(options.MemoryLimitBytes ? options.MemoryLimitBytes
                                                : DefaultMemoryLimit(PhysicalMemory(), workers_)),
          stopAt_(n_) {
        folderNoSlash_ = folder_;
        while (folderNoSlash_.size() > 1 && folderNoSlash_.back() == '/') folderNoSlash_.pop_back();
    }

    TRunResult Run();

private:
    TRunObserver* Observer() const { return run_.observer_; }
    bool StopSeen() const { return run_.stopRequested_.load(); }
    TRunResult Refuse(std::string error);
    bool ParseResolution();
    void PlanJobs();
    bool Step();
    void NoteStopAtHead();
    void ApplyFinished();
    bool ApplyResult(TSlot& s);
    void StartWorkers();
    unsigned SplitShare() const;
    bool WaitForWorkers();
    void ReadFrom(size_t k, bool isErr);
    void CollectEnds();
    void CancelFrom(size_t from);
    void ReportHeadPage();
    TRunResult Finish();

    TConversionRun& run_;
    const TRunOptions& options_;
    const std::vector<bool>& mayReplace_;
    const std::vector<TJob> jobs_;
    const size_t n_;
    const std::string folder_;
    std::string folderNoSlash_;
    const unsigned workers_;
    const bool haveLimit_;
    const Clock::duration limit_;
    const uint64_t memoryLimit_;
    std::string resolution_;
    std::vector<TSlot> slots_;
    TRunResult result_;
    size_t next_ = 0, front_ = 0, stopAt_;
    unsigned runningCount_ = 0;
    bool failed_ = false;
};

TRunResult TRunLoop::Run() {
    run_.SetProgress(0);
    if (!ParseResolution()) return Refuse("\"" + options_.ResolutionText + "\" is not a valid resolution.");
    const bool anyMarked = std::any_of(jobs_.begin(), jobs_.end(), [](const TJob& j) { return j.ConvertMark; });
    if (anyMarked) {
        if (std::string why = TempFolderProblem(); !why.empty()) return Refuse(std::move(why));
    }
    PlanJobs();
    while (Step()) {
    }
    return Finish();
}

// The run ends before any job begins.
TRunResult TRunLoop::Refuse(std::string error) {
    result_.End = TRunEnd::Failed;
    result_.Error = std::move(error);
    run_.jobs_.Lock(false);
    return result_;
}

bool TRunLoop::ParseResolution() {
    int dpi = 0;
    const auto& rt = options_.ResolutionText;
    const auto [ptr, ec] = std::from_chars(rt.data(), rt.data() + rt.size(), dpi);
    if (ec != std::errc() || ptr != rt.data() + rt.size()) return false;
    resolution_ = std::to_string(dpi);
    return true;
}

void TRunLoop::PlanJobs() {
    slots_ = std::vector<TSlot>(n_);
    const unsigned long tag = static_cast<unsigned long>(::getpid());
    for (size_t i = 0; i < n_; ++i) {
        TSlot& s = slots_[i];
        s.row = i;
        s.input = jobs_[i].InputPath();
        s.output = JobOutputPath(folder_, jobs_[i].OutputName.value_or(""));
        s.mayReplace = options_.ReplaceAll || (i < mayReplace_.size() && mayReplace_[i]);
        // Written beside the output file, put in its place once it holds a page.
        s.part = JobOutputPath(folder_, ".vellumor-" + std::to_string(tag) + "-" + std::to_string(i) + ".part");
    }
}

// One pass: applies what has finished, starts what may start, waits for the workers. False when the
// run is over.
bool TRunLoop::Step() {
    if (run_.abortRequested_.load()) {
        CancelFrom(front_);
        return false;
    }
    NoteStopAtHead();
    ApplyFinished();
    if (failed_) {
        CancelFrom(front_);
        return false;
    }
    if (front_ >= n_ || front_ >= stopAt_) return false;
    StartWorkers();
    if (slots_[front_].Settled()) return true;
    if (runningCount_ == 0) return false; // cannot happen: the head job is always started first
    if (!WaitForWorkers()) return false;
    CollectEnds();
    return true;
}

// Stop pressed: the job at the head completes (when it has begun); everything after it is abandoned.
void TRunLoop::NoteStopAtHead() {
    if (!StopSeen() || stopAt_ != n_ || front_ >= n_) return;
    const auto st = slots_[front_].state;
    stopAt_ = (st == TSlot::Running || st == TSlot::Finished) ? front_ + 1 : front_;
    CancelFrom(stopAt_);
}

// Applies finished jobs strictly in list order.
void TRunLoop::ApplyFinished() {
    while (front_ < stopAt_ && slots_[front_].Settled()) {
        TSlot& s = slots_[front_];
        if (s.state == TSlot::Finished && !ApplyResult(s)) {
            failed_ = true;
            ++front_;
            return;
        }
        ++front_;
        if (StopSeen() && stopAt_ == n_) {
            // Stop seen between two jobs: the next one does not begin.
            stopAt_ = front_;
            CancelFrom(front_);
        }
        ReportHeadPage();
    }
}

// The output file of a finished job and its "Done" mark, or its failure. False when the failure ends
// the run.
bool TRunLoop::ApplyResult(TSlot& s) {
    std::string message = Failure(s, folderNoSlash_, options_.JobTimeLimitSeconds, memoryLimit_);
    const std::string errors = message.empty() ? ConvertedWithErrors(s) : std::string();
    const TInstall installed = message.empty() ? InstallOutput(s, message) : TInstall::Failed;
    if (installed == TInstall::Kept) {
        // A file appeared at the output path since the overwrite question: it stays, as if answered No.
        s.RemovePart();
        run_.jobs_.SetConvertMark(s.row, false);
    } else if (installed == TInstall::Done && !errors.empty()) {
        run_.jobs_.SetDoneWithErrors(s.row);
        result_.ConvertedFiles.push_back(s.output);
        result_.WithErrors.push_back({s.row, s.input, errors});
        if (Observer()) Observer()->OnJobDoneWithErrors(s.row, s.output, errors);
    } else if (installed == TInstall::Done) {
        run_.jobs_.SetDone(s.row, true);
        result_.ConvertedFiles.push_back(s.output);
        if (Observer()) Observer()->OnJobDone(s.row, s.output);
    } else {
        s.RemovePart();
        result_.Failures.push_back({s.row, s.input, message});
        if (Observer()) Observer()->OnJobFailed(s.row, message);
        if (options_.StopOnError) {
            result_.Error = message;
            return false;
        }
    }
    run_.SetProgress(static_cast<int>((front_ + 1) * 100 / n_));
    return true;
}

void TRunLoop::StartWorkers() {
    while (runningCount_ < workers_ && next_ < stopAt_) {
        TSlot& s = slots_[next_++];
        if (!jobs_[s.row].ConvertMark) {
            s.state = TSlot::Skipped;
            continue;
        }
        s.share = SplitShare();
        StartWorker(s, options_, resolution_, memoryLimit_);
        if (s.worker.Alive()) {
            s.state = TSlot::Running;
            runningCount_ += s.share;
            if (Observer()) Observer()->OnJobStarted(s.row);
        } else {
            s.state = TSlot::Finished;
        }
    }
}

// The workers the job about to start (the one before next_) may hold. When fewer documents wait than
// workers are free, the free ones are shared among the waiting documents, and a document with more than
// one may be converted in page ranges; otherwise one each, so that a batch of as many documents as
// workers is never split.
unsigned TRunLoop::SplitShare() const {
    if (!options_.Split) return 1;
    size_t waiting = 0;
    for (size_t k = next_ - 1; k < stopAt_; ++k)
        if (jobs_[k].ConvertMark) ++waiting;
    const unsigned freeWorkers = workers_ > runningCount_ ? workers_ - runningCount_ : 0;
    if (waiting == 0 || waiting >= freeWorkers) return 1;
    return static_cast<unsigned>(freeWorkers / waiting);
}

// Waits for output of the running workers, for a time limit, for a worker whose pipes are closed to be
// collected, or for Stop; then reads what came. False when waiting failed.
bool TRunLoop::WaitForWorkers() {
    std::vector<pollfd> fds;
    // slot (n_: the wake-up pipe), and which of its descriptors: 0 output, 1 errors, kEndOwner its end
    std::vector<std::pair<size_t, int>> owners;
    constexpr int kEndOwner = 2;
    int timeoutMs = -1;
    const auto wakeWithin = [&timeoutMs](int ms) { timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms); };
    const auto now = Clock::now();
    for (size_t k = front_; k < n_; ++k) {
        TSlot& s = slots_[k];
        if (s.state != TSlot::Running) continue;
        for (const bool isErr : {false, true}) {
            const int fd = isErr ? s.worker.ErrFd() : s.worker.OutFd();
            if (fd < 0) continue;
            fds.push_back({fd, POLLIN, 0});
            owners.emplace_back(k, isErr ? 1 : 0);
        }
        if (haveLimit_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.started + limit_ - now).count();
            wakeWithin(static_cast<int>(std::clamp<long long>(left, 0, 60000)));
        }
        // Its output has ended: it is ending. Woken by its end, or soon to look again where that cannot be.
        if (s.worker.PipesClosed()) {
            if (s.worker.EndFd() >= 0) {
                fds.push_back({s.worker.EndFd(), POLLIN, 0});
                owners.emplace_back(k, kEndOwner);
            } else {
                wakeWithin(20);
            }
        }
    }
    const int wakeFd = run_.wakeFd_[0];
    if (wakeFd >= 0) {
        fds.push_back({wakeFd, POLLIN, 0});
        owners.emplace_back(n_, 0);
    }
    const int pr = ::poll(fds.data(), fds.size(), timeoutMs);
    if (pr < 0 && errno != EINTR) return false;
    for (size_t f = 0; pr > 0 && f < fds.size(); ++f) {
        if (!fds[f].revents) continue;
        const auto [k, which] = owners[f];
        if (k == n_) {
            char buf[64];
            while (::read(wakeFd, buf, sizeof buf) > 0) {
            }
            continue;
        }
        if (which != kEndOwner) ReadFrom(k, which == 1); // an end is collected next (CollectEnds)
    }
    return true;
}

void TRunLoop::ReadFrom(size_t k, bool isErr) {
    TSlot& s = slots_[k];
    int& fd = isErr ? s.worker.ErrFd() : s.worker.OutFd();
    if (fd < 0) return;
    if (Drain(s, fd, isErr)) {
        if (Observer()) Observer()->OnJobPage(s.row, s.page, s.total);
        if (k == front_) ReportHeadPage();
    }
}

// Ends workers past the time limit and collects the ended ones.
void TRunLoop::CollectEnds() {
    const auto now = Clock::now();
    for (size_t k = front_; k < n_; ++k) {
        TSlot& s = slots_[k];
        if (s.state != TSlot::Running) continue;
        if (haveLimit_ && now - s.started >= limit_ && !s.timedOut) {
            s.timedOut = true;
            s.worker.Kill();
        }
        if (s.worker.PipesClosed()) {
            if (!s.worker.Reap(s.timedOut)) continue;
            if (!s.errBuf.empty()) TakeLine(s, s.errBuf, true);
        } else if (s.timedOut) {
            s.worker.Reap(true);
        } else {
            continue;
        }
        s.state = TSlot::Finished;
        runningCount_ -= s.share;
    }
}

// Kills the running workers from `from` on and removes their output; their results are never applied.
void TRunLoop::CancelFrom(size_t from) {
    for (size_t k = from; k < n_; ++k) {
        TSlot& s = slots_[k];
        if (s.state == TSlot::Running) {
            s.worker.Kill();
            s.worker.Reap(true);
            runningCount_ -= s.share;
        }
        if (s.state == TSlot::Running || s.state == TSlot::Finished) s.RemovePart();
        if (s.state != TSlot::Skipped) s.state = TSlot::Cancelled;
    }
}

// Moves the progress bar within the job at the head of the list, as its pages come.
void TRunLoop::ReportHeadPage() {
    if (front_ >= n_ || n_ == 0) return;
    const TSlot& s = slots_[front_];
    if (s.total <= 0 || s.page <= 0) return;
    const int done = std::min(s.page - 1, s.total);
    const int value = static_cast<int>((static_cast<long long>(front_) * s.total + done) * 100 /
                                       (static_cast<long long>(n_) * s.total));
    if (value > run_.progress_.load()) run_.SetProgress(value);
}

TRunResult TRunLoop::Finish() {
    if (failed_) {
        result_.End = TRunEnd::Failed;
    } else if (StopSeen()) {
        result_.End = TRunEnd::Stopped;
    } else {
        result_.End = TRunEnd::Completed;
    }
    if (result_.End != TRunEnd::Failed) {
        run_.SetProgress(100);
        if (StopSeen()) {
            run_.SetProgress(0);
            run_.jobs_.ClearDoneMarks();
            if (Observer()) Observer()->OnDoneMarksCleared();
            run_.stopRequested_.store(false);
        }
    }
    result_.Progress = run_.progress_.load();
    run_.jobs_.Lock(false);
    return result_;
}

TRunResult TConversionRun::Loop(const TRunOptions& options, const std::vector<bool>& mayReplace) {
    // Whatever escapes the engine (an observer's exception, memory running out) ends the run, not the
    // program; by then the engine has ended its workers and removed their partial files.
    std::string what;
    try {
        return TRunLoop(*this, options, mayReplace).Run();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown error";
    }
    TRunResult r;
    r.End = TRunEnd::Failed;
    r.Error = "The conversion run failed: " + what;
    r.Progress = progress_.load();
    jobs_.Lock(false);
    return r;
}

} // namespace vellumor
