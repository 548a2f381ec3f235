#include "batch/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vellumor {

namespace {

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void RemoveTree(std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    path.clear();
}

// Pipes, file actions and spawn attributes of one start, released whatever way the start ends.
struct TSpawnSetup {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool haveActions = false, haveAttr = false;

    ~TSpawnSetup() {
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        if (haveAttr) posix_spawnattr_destroy(&attr);
        for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) CloseFd(*fd);
    }

    // Returns 0 or an errno value.
    int Prepare() {
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return errno;
        posix_spawn_file_actions_init(&actions);
        haveActions = true;
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_init(&attr);
        haveAttr = true;
        // A group of its own, so that Kill reaches whatever the worker starts; the run's own signal
        // handling and mask are not inherited.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        return 0;
    }
};

} // namespace

std::string SystemTempFolder() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "/tmp";
}

TWorkerProcess::~TWorkerProcess() {
    Kill();
    Reap(true);
}

std::string TWorkerProcess::Start(const std::vector<std::string>& argv, std::vector<std::string> env) {
    if (pid_ > 0) return "the worker is already running";
    if (argv.empty()) return "no worker to start";
    TSpawnSetup setup;
    if (const int e = setup.Prepare()) return std::strerror(e);

    std::string tmpl = SystemTempFolder() + "/vellumor-job-XXXXXX";
    if (::mkdtemp(tmpl.data())) {
        tmpDir_ = tmpl;
        env.push_back("TMPDIR=" + tmpDir_);
        env.push_back("TEMP=" + tmpDir_);
        env.push_back("TMP=" + tmpDir_);
    }
    std::vector<std::string> args = argv;
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string& program = argv[0];
    pid_t pid = -1;
    const int rc = program.find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argp.data(), envp.data())
                       : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argp.data(), envp.data());
    if (rc != 0) {
        RemoveTree(tmpDir_);
        return "cannot start the worker " + program + ": " + std::strerror(rc);
    }
    pid_ = pid;
#ifdef SYS_pidfd_open
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); // close-on-exec; -1 on older systems
#endif
    outFd_ = setup.out[0];
    errFd_ = setup.err[0];
    setup.out[0] = setup.err[0] = -1; // ours now; the write ends close with the setup
    return {};
}

void TWorkerProcess::Kill() {
    if (pid_ <= 0) return;
    // Until it is reaped the process keeps its id and its group's id, so neither can name another.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

bool TWorkerProcess::Reap(bool block) {
    CloseFd(outFd_);
    CloseFd(errFd_);
    if (pid_ > 0) {
        int status = 0;
        pid_t w;
        while ((w = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
        }
        if (w == 0) return false; // still running
        // w < 0: the system collected it (the host program ignores SIGCHLD); its status is lost.
        status_ = w == pid_ ? status : 0;
        pid_ = -1;
        CloseFd(pidFd_);
    }
    RemoveTree(tmpDir_);
    return true;
}

} // namespace vellumor
