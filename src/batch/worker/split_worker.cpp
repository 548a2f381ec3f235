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
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>

extern char** environ;

namespace vellumor {

namespace {

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// How many lines of a range are kept for its failure message.
constexpr size_t kKeptLines = 40;

// One range worker. Killed and collected whatever way the conversion ends.
struct TRange {
    TPageRange pages;
    std::string file;
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string outBuf, errBuf;
    std::deque<std::pair<bool, std::string>> kept; // (from the error output, line)
    int begun = 0;                                 // pages of the range the interpreter began
    int status = 0;

    TRange() = default;
    TRange(const TRange&) = delete;
    TRange& operator=(const TRange&) = delete;
    ~TRange() {
        Kill();
        Collect();
    }
    void Kill() const {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    void Collect() {
        CloseFd(out);
        CloseFd(err);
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
    // What the range's worker printed besides its progress, as it printed it.
    void Relay() const {
        for (const auto& [isErr, line] : kept) IEWriteAll(isErr ? 2 : 1, line + "\n");
    }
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

// Starts the worker of one range; empty, or why it could not start.
std::string StartRange(TRange& r, const TSplitJob& job, const std::vector<std::string>& env) {
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::strerror(errno);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        const int e = errno;
        CloseFd(outPipe[0]);
        CloseFd(outPipe[1]);
        return std::strerror(e);
    }
    std::vector<std::string> args{job.program, "--pages", std::to_string(r.pages.first), std::to_string(r.pages.last),
                                  job.device, job.resolution, job.input, r.file};
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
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
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    if (rc != 0) {
        CloseFd(outPipe[0]);
        CloseFd(errPipe[0]);
        return "cannot start the worker " + job.program + ": " + std::strerror(rc);
    }
    r.pid = pid;
    r.out = outPipe[0];
    r.err = errPipe[0];
    return {};
}

int ParseInt(const std::string& s, size_t from) {
    int v = 0;
    while (from < s.size() && s[from] == ' ') ++from;
    std::from_chars(s.data() + from, s.data() + s.size(), v);
    return v;
}

// One line of a range worker: its "Page n" lines (document page numbers) become pages begun in the
// range; its own "Processing pages" line is replaced by the whole document's; the rest is kept.
void TakeLine(TRange& r, std::string line, bool isErr) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!isErr && line.rfind("Page ", 0) == 0) {
        const int page = ParseInt(line, 5);
        if (page >= r.pages.first) r.begun = std::max(r.begun, page - r.pages.first + 1);
        return;
    }
    if (!isErr && line.rfind("Processing pages ", 0) == 0) return;
    if (!line.empty()) r.Keep(isErr, std::move(line));
}

// Reads what a range worker printed; closes the pipe at its end.
void Drain(TRange& r, bool isErr) {
    int& fd = isErr ? r.err : r.out;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
        if (n == 0 || errno != EINTR) CloseFd(fd);
        return;
    }
    IESplitPipeLines(isErr ? r.errBuf : r.outBuf, buf, buf + n,
                     [&](std::string line) { TakeLine(r, std::move(line), isErr); });
}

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

} // namespace

int ConvertInRanges(const TSplitJob& job) {
    TRangeFolder folder;
    if (folder.Path().empty()) {
        IEWriteAll(2, std::string("vellumor-worker: cannot make a folder for the page ranges: ") + std::strerror(errno) + "\n");
        return 1;
    }
    std::vector<std::unique_ptr<TRange>> ranges;
    for (size_t k = 0; k < job.ranges.size(); ++k) {
        auto r = std::make_unique<TRange>();
        r->pages = job.ranges[k];
        r->file = folder.Path() + "/range-" + std::to_string(k + 1) + ".tif";
        ranges.push_back(std::move(r));
    }
    IEWriteAll(1, "Processing pages 1 through " + std::to_string(job.pages) + ".\n");
    const std::vector<std::string> env = RangeEnvironment();
    for (auto& r : ranges)
        if (std::string why = StartRange(*r, job, env); !why.empty()) {
            IEWriteAll(2, "vellumor-worker: " + why + "\n");
            return 1;
        }

    int reported = 0;
    size_t running = ranges.size();
    while (running > 0) {
        std::vector<pollfd> fds;
        std::vector<std::pair<TRange*, bool>> owners;
        for (auto& r : ranges)
            for (const bool isErr : {false, true}) {
                const int fd = isErr ? r->err : r->out;
                if (fd < 0) continue;
                fds.push_back({fd, POLLIN, 0});
                owners.emplace_back(r.get(), isErr);
            }
        if (!fds.empty() && ::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            IEWriteAll(2, std::string("vellumor-worker: waiting for the page ranges failed: ") + std::strerror(errno) + "\n");
            return 1;
        }
        for (size_t f = 0; f < fds.size(); ++f)
            if (fds[f].revents) Drain(*owners[f].first, owners[f].second);
        int begun = 0;
        for (auto& r : ranges) begun += r->begun;
        if (begun > reported) {
            reported = begun;
            IEWriteAll(1, "Page " + std::to_string(begun) + "\n");
        }
        // A range whose output has ended has ended (or is about to): collected, and judged.
        for (auto& r : ranges) {
            if (r->pid <= 0 || r->out >= 0 || r->err >= 0) continue;
            if (!r->errBuf.empty()) TakeLine(*r, std::move(r->errBuf), true);
            if (!r->outBuf.empty()) TakeLine(*r, std::move(r->outBuf), false);
            r->Collect();
            --running;
            if (r->Succeeded()) continue;
            // A failed range fails the document, with that range's messages; the others end now.
            for (auto& other : ranges) other->Kill();
            for (auto& other : ranges) other->Collect();
            r->Relay();
            if (WIFSIGNALED(r->status)) DieOf(WTERMSIG(r->status));
            return WIFEXITED(r->status) ? WEXITSTATUS(r->status) : 1;
        }
    }

    // Merging maps the range files: the memory limit of the interpreter is not the merge's.
    rlimit lim{};
    if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_AS, &lim);
    }
    std::vector<std::string> files;
    for (auto& r : ranges) files.push_back(r->file);
    int pages = 0;
    if (std::string why = MergeRangeFiles(files, job.output, pages); !why.empty()) {
        IEWriteAll(2, "vellumor-worker: " + why + "\n");
        return 1;
    }
    // No page at all: what the ranges said explains it.
    if (pages == 0)
        for (auto& r : ranges) r->Relay();
    return 0;
}

} // namespace vellumor
