#include "batch/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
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

// One job of a run as the engine sees it.
struct TSlot {
    enum State { Pending, Skipped, Running, Finished, Cancelled } state = Pending;
    size_t row = 0;
    std::string input, output, part, tmpDir;
    pid_t pid = -1;
    int outFd = -1, errFd = -1;
    std::string outBuf, errBuf;
    std::deque<std::string> errorLines;
    int page = 0, total = 0;
    Clock::time_point started;
    bool timedOut = false;
    int status = 0;
    std::string spawnError;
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

void RemoveTree(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

} // namespace

void DeleteExistingFile(const std::string& path) {
    if (!FileExists(path)) return;
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove(path, ec);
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
}

bool TConversionRun::ConfirmOverwrites(const std::string& targetFolderText) {
    if (targetFolderText.empty()) {
        prompt_.ShowError("Error", kTargetMissingMessage);
        return false;
    }
    ResetJobMarks();
    const std::string folder = AbsoluteFolder(targetFolderText);
    const auto jobs = jobs_.Jobs();
    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::string path = JobOutputPath(folder, jobs[i].OutputName.value_or(""));
        if (!FileExists(path)) {
            jobs_.SetConvertMark(i, true);
            continue;
        }
        switch (prompt_.AskOverwrite(path, OverwriteQuestion(path))) {
        case TOverwriteAnswer::Yes: jobs_.SetConvertMark(i, true); break;
        case TOverwriteAnswer::No: jobs_.SetConvertMark(i, false); break;
        case TOverwriteAnswer::YesToAll: jobs_.SetAllConvertMarks(true); return true;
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
    thread_ = std::thread([this, opts] {
        TRunResult r = Loop(opts);
        {
            std::lock_guard lock(resultMutex_);
            lastResult_ = r;
        }
        running_.store(false);
        if (observer_) observer_->OnRunFinished(r);
    });
    return true;
}

TRunResult TConversionRun::ConvertJobs(const TRunOptions& options) {
    TRunOptions opts = options;
    if (!Prepare(opts)) return TRunResult{};
    TRunResult r = Loop(opts);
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

// Starts the worker of one job, writing beside the output file, with a private temporary folder.
void SpawnWorker(TSlot& s, const TRunOptions& o, const std::string& resolution) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        s.spawnError = std::strerror(errno);
        return;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        s.spawnError = std::strerror(errno);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellumor-job-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) s.tmpDir = tmpl;

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("TMPDIR=", 0) == 0 || entry.rfind("TEMP=", 0) == 0 || entry.rfind("TMP=", 0) == 0)
            continue;
        if (!o.LibraryPath.empty() && entry.rfind("VELLUMOR_GS_LIBRARY=", 0) == 0) continue;
        env.push_back(entry);
    }
    if (!s.tmpDir.empty()) {
        env.push_back("TMPDIR=" + s.tmpDir);
        env.push_back("TEMP=" + s.tmpDir);
        env.push_back("TMP=" + s.tmpDir);
    }
    if (!o.LibraryPath.empty()) env.push_back("VELLUMOR_GS_LIBRARY=" + o.LibraryPath);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string worker = o.WorkerPath.empty() ? DefaultWorkerPath() : o.WorkerPath;
    std::vector<std::string> args{worker, o.DeviceName, resolution, s.input, s.part};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    const int rc = worker.find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, worker.c_str(), &fa, &attr, argv.data(), envp.data())
                       : ::posix_spawn(&pid, worker.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        s.spawnError = "cannot start the worker " + worker + ": " + std::strerror(rc);
        return;
    }
    s.pid = pid;
    s.outFd = outPipe[0];
    s.errFd = errPipe[0];
    s.started = Clock::now();
}

// Ends a worker (and anything it started) at once.
void KillWorker(TSlot& s) {
    if (s.pid > 0) {
        ::kill(-s.pid, SIGKILL);
        ::kill(s.pid, SIGKILL);
    }
}

void ReapWorker(TSlot& s) {
    CloseFd(s.outFd);
    CloseFd(s.errFd);
    if (s.pid > 0) {
        int status = 0;
        while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
        }
        s.status = status;
        s.pid = -1;
    }
    RemoveTree(s.tmpDir);
    s.tmpDir.clear();
}

std::string Quote(const TSlot& s) {
    if (s.errorLines.empty()) return {};
    std::string q = "\nThe interpreter said:";
    for (const auto& l : s.errorLines) q += "\n  " + l;
    return q;
}

// Why a finished job failed, or empty when its output holds at least one page.
std::string Failure(const TSlot& s, const std::string& folder, double limit) {
    if (!s.spawnError.empty()) return "Converting " + s.input + " failed: " + s.spawnError;
    if (s.timedOut) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", limit);
        return "Converting " + s.input + " took longer than the time limit of " + buf +
               " seconds and was ended." + Quote(s);
    }
    if (WIFSIGNALED(s.status))
        return "The interpreter crashed (signal " + std::to_string(WTERMSIG(s.status)) + ") while converting " +
               s.input + "." + Quote(s);
    const int code = WIFEXITED(s.status) ? WEXITSTATUS(s.status) : -1;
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

// Reads what a worker printed; "Page n" and "Processing pages a through b." lines carry progress.
// Returns true when the page number changed.
bool Drain(TSlot& s, int& fd, bool isErr) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) CloseFd(fd);
        return false;
    }
    std::string& acc = isErr ? s.errBuf : s.outBuf;
    acc.append(buf, static_cast<size_t>(n));
    bool pageChanged = false;
    size_t nl;
    while ((nl = acc.find('\n')) != std::string::npos) {
        std::string line = acc.substr(0, nl);
        acc.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (isErr) {
            KeepErrorLine(s, line);
        } else if (line.rfind("Page ", 0) == 0) {
            s.page = ParseInt(line, 5);
            pageChanged = true;
        } else if (line.rfind("Processing pages ", 0) == 0) {
            const auto through = line.find(" through ");
            if (through != std::string::npos) s.total = ParseInt(line, through + 9);
        } else if (LooksLikeError(line)) {
            KeepErrorLine(s, line);
        }
        if (acc.size() > 65536) acc.clear(); // a line that never ends is not worth keeping
    }
    return pageChanged;
}

} // namespace

TRunResult TConversionRun::Loop(const TRunOptions& options) {
    TRunResult result;
    const auto jobs = jobs_.Jobs();
    const size_t n = jobs.size();
    const std::string folder = AbsoluteFolder(options.TargetFolder);
    std::string folderNoSlash = folder;
    while (folderNoSlash.size() > 1 && folderNoSlash.back() == '/') folderNoSlash.pop_back();
    unsigned workers = options.Workers ? options.Workers : AvailableCores();

    SetProgress(0);
    int dpi = 0;
    const auto& rt = options.ResolutionText;
    const auto [ptr, ec] = std::from_chars(rt.data(), rt.data() + rt.size(), dpi);
    if (ec != std::errc() || ptr != rt.data() + rt.size()) {
        result.End = TRunEnd::Failed;
        result.Error = "\"" + rt + "\" is not a valid resolution.";
        jobs_.Lock(false);
        return result;
    }
    const std::string resolution = std::to_string(dpi);

    std::vector<TSlot> slots(n);
    const unsigned long tag = static_cast<unsigned long>(::getpid());
    for (size_t i = 0; i < n; ++i) {
        slots[i].row = i;
        slots[i].input = jobs[i].InputPath();
        slots[i].output = JobOutputPath(folder, jobs[i].OutputName.value_or(""));
        // Written beside the output file, put in its place once it holds a page.
        slots[i].part = JobOutputPath(folder, ".vellumor-" + std::to_string(tag) + "-" + std::to_string(i) + ".part");
    }

    size_t next = 0, front = 0;
    unsigned runningCount = 0;
    bool failed = false;
    const bool haveLimit = options.JobTimeLimitSeconds > 0;
    const auto limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(haveLimit ? options.JobTimeLimitSeconds : 0));

    const auto reportFrontPage = [&] {
        if (front >= n || n == 0) return;
        const TSlot& s = slots[front];
        if (s.total <= 0 || s.page <= 0) return;
        const int done = std::min(s.page - 1, s.total);
        const int value = static_cast<int>((static_cast<long long>(front) * s.total + done) * 100 /
                                           (static_cast<long long>(n) * s.total));
        if (value > progress_.load()) SetProgress(value);
    };

    const auto cancelFrom = [&](size_t from) {
        for (size_t k = from; k < n; ++k) {
            TSlot& s = slots[k];
            if (s.state == TSlot::Running) {
                KillWorker(s);
                ReapWorker(s);
                --runningCount;
            }
            if (s.state == TSlot::Running || s.state == TSlot::Finished) {
                std::error_code rec;
                std::filesystem::remove(s.part, rec);
            }
            if (s.state != TSlot::Skipped) s.state = TSlot::Cancelled;
        }
    };

    size_t stopAt = n; // first job whose result is not applied once Stop has been seen
    while (true) {
        if (abortRequested_.load()) {
            cancelFrom(front);
            break;
        }
        if (stopRequested_.load() && stopAt == n && front < n) {
            // The job at the head completes (when it has begun); everything after it is abandoned.
            const auto st = slots[front].state;
            stopAt = (st == TSlot::Running || st == TSlot::Finished) ? front + 1 : front;
            cancelFrom(stopAt);
        }
        // Apply finished jobs strictly in list order.
        while (front < stopAt && (slots[front].state == TSlot::Skipped || slots[front].state == TSlot::Finished)) {
            TSlot& s = slots[front];
            if (s.state == TSlot::Finished) {
                const std::string why = Failure(s, folderNoSlash, options.JobTimeLimitSeconds);
                std::string message = why;
                if (why.empty()) {
                    DeleteExistingFile(s.output);
                    std::error_code rec;
                    std::filesystem::rename(s.part, s.output, rec);
                    if (rec) message = "Converting " + s.input + " failed: cannot write " + s.output + ": " + rec.message();
                }
                if (message.empty()) {
                    jobs_.SetDone(s.row, true);
                    result.ConvertedFiles.push_back(s.output);
                    if (observer_) observer_->OnJobDone(s.row, s.output);
                } else {
                    std::error_code rec;
                    std::filesystem::remove(s.part, rec);
                    result.Failures.push_back({s.row, s.input, message});
                    if (observer_) observer_->OnJobFailed(s.row, message);
                    if (options.StopOnError) {
                        failed = true;
                        result.Error = message;
                        ++front;
                        break;
                    }
                }
                SetProgress(static_cast<int>((front + 1) * 100 / n));
            }
            ++front;
            if (stopRequested_.load() && stopAt == n) {
                // Stop seen between two jobs: the next one does not begin.
                stopAt = front;
                cancelFrom(front);
            }
            reportFrontPage();
        }
        if (failed) {
            cancelFrom(front);
            break;
        }
        if (front >= n || front >= stopAt) break;
        // Start more workers.
        while (runningCount < workers && next < stopAt) {
            TSlot& s = slots[next++];
            if (!jobs[s.row].ConvertMark) {
                s.state = TSlot::Skipped;
                continue;
            }
            SpawnWorker(s, options, resolution);
            if (s.pid > 0) {
                s.state = TSlot::Running;
                ++runningCount;
                if (observer_) observer_->OnJobStarted(s.row);
            } else {
                RemoveTree(s.tmpDir);
                s.state = TSlot::Finished;
            }
        }
        if (slots[front].state == TSlot::Skipped || slots[front].state == TSlot::Finished) continue;
        if (runningCount == 0) break; // cannot happen: the head job is always started first

        // Wait for output, an end or a timeout.
        std::vector<pollfd> fds;
        std::vector<std::pair<size_t, bool>> owners;
        int timeoutMs = -1;
        const auto now = Clock::now();
        for (size_t k = front; k < n; ++k) {
            TSlot& s = slots[k];
            if (s.state != TSlot::Running) continue;
            if (s.outFd >= 0) fds.push_back({s.outFd, POLLIN, 0}), owners.emplace_back(k, false);
            if (s.errFd >= 0) fds.push_back({s.errFd, POLLIN, 0}), owners.emplace_back(k, true);
            if (haveLimit) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.started + limit - now).count();
                const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
                timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
            }
            if (s.outFd < 0 && s.errFd < 0) timeoutMs = timeoutMs < 0 ? 20 : std::min(timeoutMs, 20);
        }
        if (wakeFd_[0] >= 0) fds.push_back({wakeFd_[0], POLLIN, 0}), owners.emplace_back(n, false);
        const int pr = ::poll(fds.data(), fds.size(), timeoutMs);
        if (pr < 0 && errno != EINTR) break;
        for (size_t f = 0; pr > 0 && f < fds.size(); ++f) {
            if (!fds[f].revents) continue;
            const auto [k, isErr] = owners[f];
            if (k == n) {
                char buf[64];
                while (::read(wakeFd_[0], buf, sizeof buf) > 0) {
                }
                continue;
            }
            TSlot& s = slots[k];
            int& fd = isErr ? s.errFd : s.outFd;
            if (fd < 0) continue;
            if (Drain(s, fd, isErr)) {
                if (observer_) observer_->OnJobPage(s.row, s.page, s.total);
                if (k == front) reportFrontPage();
            }
        }
        // Ends and time limits.
        const auto after = Clock::now();
        for (size_t k = front; k < n; ++k) {
            TSlot& s = slots[k];
            if (s.state != TSlot::Running) continue;
            if (haveLimit && after - s.started >= limit && !s.timedOut) {
                s.timedOut = true;
                KillWorker(s);
            }
            if (s.outFd < 0 && s.errFd < 0) {
                int status = 0;
                const pid_t w = ::waitpid(s.pid, &status, s.timedOut ? 0 : WNOHANG);
                if (w == s.pid) {
                    s.status = status;
                    s.pid = -1;
                    RemoveTree(s.tmpDir);
                    s.tmpDir.clear();
                    if (!s.errBuf.empty()) KeepErrorLine(s, s.errBuf);
                    s.state = TSlot::Finished;
                    --runningCount;
                }
            } else if (s.timedOut) {
                ReapWorker(s);
                s.state = TSlot::Finished;
                --runningCount;
            }
        }
    }

    if (failed) {
        result.End = TRunEnd::Failed;
    } else if (stopRequested_.load()) {
        result.End = TRunEnd::Stopped;
    } else {
        result.End = TRunEnd::Completed;
    }
    if (result.End != TRunEnd::Failed) {
        SetProgress(100);
        if (stopRequested_.load()) {
            SetProgress(0);
            jobs_.ClearDoneMarks();
            if (observer_) observer_->OnDoneMarksCleared();
            stopRequested_.store(false);
        }
    }
    result.Progress = progress_.load();
    jobs_.Lock(false);
    return result;
}

} // namespace vellumor
