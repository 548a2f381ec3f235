#include "batch/worker/split_worker.h"
#include "batch/pipe_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <utility>

extern char** environ;

namespace vellumor {

namespace {

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// How many lines of a range worker are kept for its failure message.
constexpr size_t kKeptLines = 40;

// One range worker: takes ranges on its standard input, says "done" on its descriptor 3 after each.
// Killed and collected whatever way the conversion ends.
struct TRangeWorker {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1, ctl = -1;
    std::string outBuf, errBuf, ctlBuf;
    std::deque<std::pair<bool, std::string>> kept; // (from the error output, line)
    std::vector<size_t> given;                     // the ranges handed to it, in order
    size_t doneCount = 0;                          // of those, the ones it said are done
    int status = 0;

    TRangeWorker() = default;
    TRangeWorker(const TRangeWorker&) = delete;
    TRangeWorker& operator=(const TRangeWorker&) = delete;
    ~TRangeWorker() {
        Kill();
        Collect();
    }
    void Kill() const {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    bool Busy() const { return doneCount < given.size(); }
    bool Ended() const { return out < 0 && err < 0 && ctl < 0; }
    void Collect() {
        for (int* fd : {&in, &out, &err, &ctl}) CloseFd(*fd);
        if (pid <= 0) return;
        int st = 0;
        pid_t w;
        while ((w = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
        }
        status = w == pid ? st : 0;
        pid = -1;
    }
    bool Succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    void Keep(bool isErr, std::string line) {
        kept.emplace_back(isErr, std::move(line));
        if (kept.size() > kKeptLines) kept.pop_front();
    }
    // What the worker printed besides its progress, as it printed it.
    void Relay() const {
        for (const auto& [isErr, line] : kept) IEWriteAll(isErr ? 2 : 1, line + "\n");
    }
};

struct TRangeState {
    TPageRange pages;
    std::string file;
    int begun = 0; // pages of the range the interpreter began
    bool done = false;
    bool Holds(int page) const { return page >= pages.first && (pages.last == 0 || page <= pages.last); }
};

// The private folder of the range files, removed with everything in it.
class TRangeFolder {
public:
    TRangeFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vellumor-ranges-XXXXXX";
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TRangeFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TRangeFolder(const TRangeFolder&) = delete;
    TRangeFolder& operator=(const TRangeFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// This process's environment, with this process as the run the range workers follow (and no share of
// workers: a range is not split again).
std::vector<std::string> RangeEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "VELLUMOR_RUN_PID=", 17) != 0 && std::strncmp(*e, "VELLUMOR_SPLIT=", 15) != 0)
            env.emplace_back(*e);
    env.push_back("VELLUMOR_RUN_PID=" + std::to_string(::getpid()));
    return env;
}

// Pipes of one start, closed whatever way it ends (the ends the worker keeps are taken out).
struct TRangePipes {
    int fds[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}; // its input, output, errors, "done"
    ~TRangePipes() {
        for (auto& p : fds) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
    }
};

// Starts one range worker, writing its range files in `folder`; empty, or why it could not start.
std::string StartRangeWorker(TRangeWorker& w, const TSplitJob& job, const std::string& folder,
                             const std::vector<std::string>& env) {
    TRangePipes pipes;
    for (auto& p : pipes.fds)
        if (::pipe2(p, O_CLOEXEC) != 0) return std::strerror(errno);
    std::vector<std::string> args{job.program, "--ranges", job.device, job.resolution, job.input, folder};
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The sources are 3 or above and each target is set after every source that could be it is used.
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[0][0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[1][1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[2][1], 2);
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[3][1], 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The same process group as this worker (no group of its own): ending the group ends every range.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, job.program.c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return "cannot start the worker " + job.program + ": " + std::strerror(rc);
    w.pid = pid;
    w.in = std::exchange(pipes.fds[0][1], -1);
    w.out = std::exchange(pipes.fds[1][0], -1);
    w.err = std::exchange(pipes.fds[2][0], -1);
    w.ctl = std::exchange(pipes.fds[3][0], -1);
    return {};
}

int ParseInt(const std::string& s, size_t from) {
    int v = 0;
    while (from < s.size() && s[from] == ' ') ++from;
    std::from_chars(s.data() + from, s.data() + s.size(), v);
    return v;
}

// Times of the phases of a split conversion, for finding where its time goes: written to the file
// $VELLUMOR_SPLIT_LOG names (appended), as "MILLISECONDS EVENT" lines from the start.
class TPhaseLog {
public:
    TPhaseLog() {
        if (const char* path = std::getenv("VELLUMOR_SPLIT_LOG"); path && *path)
            fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    ~TPhaseLog() { CloseFd(fd_); }
    TPhaseLog(const TPhaseLog&) = delete;
    TPhaseLog& operator=(const TPhaseLog&) = delete;
    void Note(const std::string& event) {
        if (fd_ < 0) return;
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%9.1f ", ms);
        IEWriteAll(fd_, buf + event + "\n");
    }

private:
    int fd_ = -1;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Dies of the signal a range died of (its core, if any, was the range's); the status when that fails.
[[noreturn]] void DieOf(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
}


// The conversion of one document in ranges: hands the ranges out, relays progress, merges as ranges
// complete, and judges the workers as they end.
class TSplitConversion {
public:
    TSplitConversion(const TSplitJob& job, const std::string& folder) : job_(job), folder_(folder) {}
    int Run(const TRangePlanner& plan);

private:
    std::string StartWorkers(size_t count);
    void HandOut(TRangeWorker& w);
    void TakeLine(TRangeWorker& w, std::string line, bool isErr);
    void Drain(TRangeWorker& w, int& fd, bool isErr);
    int Judge(TRangeWorker& w);
    int Fail(const std::string& why) {
        for (auto& w : workers_) w->Kill();
        IEWriteAll(2, "vellumor-worker: " + why + "\n");
        return 1;
    }

    const TSplitJob& job_;
    const std::string& folder_;
    const std::vector<std::string> env_ = RangeEnvironment();
    std::vector<std::unique_ptr<TRangeWorker>> workers_;
    std::vector<TRangeState> ranges_;
    size_t next_ = 0;   // the next range to hand out
    size_t merged_ = 0; // ranges merged so far
    int reported_ = 0;  // pages reported as begun
    TPhaseLog log_;
};

std::string TSplitConversion::StartWorkers(size_t count) {
    while (workers_.size() < count) {
        auto w = std::make_unique<TRangeWorker>();
        if (std::string why = StartRangeWorker(*w, job_, folder_, env_); !why.empty()) return why;
        workers_.push_back(std::move(w));
    }
    return {};
}

// Gives an idle worker the next range; with none left, ends its input (it ends).
void TSplitConversion::HandOut(TRangeWorker& w) {
    if (w.in < 0 || w.Busy()) return;
    if (next_ >= ranges_.size()) {
        CloseFd(w.in);
        return;
    }
    const TRangeState& r = ranges_[next_];
    log_.Note("range " + std::to_string(next_ + 1) + " (" + std::to_string(r.pages.first) + "-" +
              std::to_string(r.pages.last) + ") to worker " + std::to_string(w.pid));
    w.given.push_back(next_++);
    IEWriteAll(w.in, std::to_string(r.pages.first) + " " + std::to_string(r.pages.last) + " " + r.file + "\n");
}

// One line of a range worker: its "Page n" lines (document page numbers) become pages begun in the
// range that holds the page; its own "Processing pages" line is replaced by the whole document's; the
// rest is kept.
void TSplitConversion::TakeLine(TRangeWorker& w, std::string line, bool isErr) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!isErr && line.rfind("Page ", 0) == 0) {
        const int page = ParseInt(line, 5);
        for (auto k = w.given.rbegin(); k != w.given.rend(); ++k) {
            TRangeState& r = ranges_[*k];
            if (!r.Holds(page)) continue;
            r.begun = std::max(r.begun, page - r.pages.first + 1);
            break;
        }
        return;
    }
    if (!isErr && line.rfind("Processing pages ", 0) == 0) return;
    if (!line.empty()) w.Keep(isErr, std::move(line));
}

// Reads what a range worker printed; closes the pipe at its end.
void TSplitConversion::Drain(TRangeWorker& w, int& fd, bool isErr) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
        if (n == 0 || errno != EINTR) CloseFd(fd);
        return;
    }
    if (&fd == &w.ctl) {
        IESplitPipeLines(w.ctlBuf, buf, buf + n, [&](const std::string& line) {
            if (line != "done" || !w.Busy()) return;
            ranges_[w.given[w.doneCount++]].done = true;
            log_.Note("range " + std::to_string(w.given[w.doneCount - 1] + 1) + " done");
        });
        return;
    }
    IESplitPipeLines(isErr ? w.errBuf : w.outBuf, buf, buf + n,
                     [&](std::string line) { TakeLine(w, std::move(line), isErr); });
}

// A worker whose output has ended: collected, and judged. 0 when it did all it was given.
int TSplitConversion::Judge(TRangeWorker& w) {
    if (!w.errBuf.empty()) TakeLine(w, std::move(w.errBuf), true);
    if (!w.outBuf.empty()) TakeLine(w, std::move(w.outBuf), false);
    w.Collect();
    log_.Note("worker ended");
    if (w.Succeeded() && !w.Busy()) return 0;
    // A failed range fails the document, with that worker's messages; the others end now.
    for (auto& other : workers_) other->Kill();
    for (auto& other : workers_) other->Collect();
    w.Relay();
    if (WIFSIGNALED(w.status)) DieOf(WTERMSIG(w.status));
    if (w.Succeeded()) {
        IEWriteAll(2, "vellumor-worker: a page range worker ended before its pages were converted\n");
        return 1;
    }
    return WIFEXITED(w.status) ? WEXITSTATUS(w.status) : 1;
}

int TSplitConversion::Run(const TRangePlanner& plan) {
    log_.Note("start");
    if (job_.startFirst) {
        if (std::string why = StartWorkers(job_.workers); !why.empty()) return Fail(why);
        log_.Note("workers started");
    }
    int pages = 0;
    const std::vector<TPageRange> planned = plan(pages);
    log_.Note("planned " + std::to_string(planned.size()) + " ranges of " + std::to_string(pages) + " pages");
    if (planned.empty()) return kConvertWhole; // the workers started end with this conversion
    for (size_t k = 0; k < planned.size(); ++k)
        ranges_.push_back({planned[k], folder_ + "/range-" + std::to_string(k + 1) + ".tif"});
    // Merging maps the range files: the memory limit of the interpreter is not the merge's.
    rlimit lim{};
    if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_AS, &lim);
    }
    if (job_.announce) IEWriteAll(1, "Processing pages 1 through " + std::to_string(pages) + ".\n");
    if (std::string why = StartWorkers(std::min<size_t>(job_.workers, ranges_.size())); !why.empty()) return Fail(why);
    for (auto& w : workers_) HandOut(*w);

    TRangeMerger merger(job_.output);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<TRangeWorker*, int*>> owners;
        for (auto& w : workers_)
            for (int* fd : {&w->out, &w->err, &w->ctl}) {
                if (*fd < 0) continue;
                fds.push_back({*fd, POLLIN, 0});
                owners.emplace_back(w.get(), fd);
            }
        if (fds.empty()) break;
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return Fail(std::string("waiting for the page ranges failed: ") + std::strerror(errno));
        for (size_t f = 0; f < fds.size(); ++f)
            if (fds[f].revents) Drain(*owners[f].first, *owners[f].second, owners[f].second == &owners[f].first->err);
        int begun = 0;
        for (const auto& r : ranges_) begun += r.begun;
        if (begun > reported_) {
            reported_ = begun;
            IEWriteAll(1, "Page " + std::to_string(begun) + "\n");
        }
        for (auto& w : workers_) HandOut(*w);
        // The ranges complete in page order are appended now, while the others are converted.
        for (; merged_ < ranges_.size() && ranges_[merged_].done; ++merged_) {
            if (std::string why = merger.Add(ranges_[merged_].file); !why.empty()) return Fail(why);
            ::unlink(ranges_[merged_].file.c_str());
            log_.Note("range " + std::to_string(merged_ + 1) + " merged");
        }
        for (auto& w : workers_) {
            if (w->pid <= 0 || !w->Ended()) continue;
            if (const int status = Judge(*w); status != 0) return status;
        }
    }
    if (merged_ < ranges_.size())
        return Fail("the pages from " + std::to_string(ranges_[merged_].pages.first) + " on were never converted");
    if (std::string why = merger.Finish(); !why.empty()) return Fail(why);
    log_.Note("merged " + std::to_string(merger.Pages()) + " pages");
    // No page at all: what the range workers said explains it.
    if (merger.Pages() == 0)
        for (auto& w : workers_) w->Relay();
    return 0;
}

} // namespace

int ConvertInRanges(const TSplitJob& job, const TRangePlanner& plan) {
    TRangeFolder folder;
    if (folder.Path().empty()) {
        IEWriteAll(2, std::string("vellumor-worker: cannot make a folder for the page ranges: ") + std::strerror(errno) + "\n");
        return 1;
    }
    // A range worker that has died must not end this one when it is handed its next range.
    ::signal(SIGPIPE, SIG_IGN);
    TSplitConversion conversion(job, folder.Path());
    return conversion.Run(plan);
}

} // namespace vellumor
