// A worker process owned by an object: destroying it leaves no process, no zombie and no temporary
// folder, whatever state the process was in.
#include "batch/worker_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace vellumor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kShellEnv{"PATH=/usr/bin:/bin"};

// The worker's standard output up to its first newline.
std::string FirstLine(TWorkerProcess& w) {
    std::string line;
    char c;
    while (::read(w.OutFd(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Neither running nor waiting to be reaped: a zombie child of this process still answers kill 0.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A process that is not our child has ended once it is gone or a zombie of its new parent.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) return true;
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST(WorkerProcess, DestroyingItEndsTheWholeGroupAndReapsTheWorker) {
    test::TempDir tmp;
    test::TScopedTmpdir scoped(tmp.Path().string());
    pid_t worker = -1, child = -1;
    {
        TWorkerProcess w;
        ASSERT_EQ(w.Start({"/bin/sh", "-c", "sleep 300 & echo $!; wait"}, kShellEnv), "");
        worker = w.Pid();
        child = static_cast<pid_t>(std::stol(FirstLine(w)));
        ASSERT_FALSE(Gone(worker));
        ASSERT_FALSE(EndsWithin(child, 0ms)) << "the worker's own child should be running";
    }
    EXPECT_TRUE(Gone(worker)) << "the worker was left running or unreaped";
    EXPECT_TRUE(EndsWithin(child, 5000ms)) << "the worker's child outlived it";
    EXPECT_TRUE(fs::is_empty(tmp.Path())) << "the private folder was left behind";
}

TEST(WorkerProcess, PrivateTemporaryFolderLastsUntilTheWorkerIsCollected) {
    test::TempDir tmp;
    test::TScopedTmpdir scoped(tmp.Path().string());
    TWorkerProcess w;
    ASSERT_EQ(w.Start({"/bin/sh", "-c", "echo \"$TMPDIR\"; touch \"$TMPDIR/scratch\"; exit 7"}, kShellEnv), "");
    const std::string folder = FirstLine(w);
    EXPECT_EQ(folder, w.TempFolder());
    EXPECT_EQ(fs::path(folder).parent_path(), tmp.Path());
    ASSERT_TRUE(w.Reap(true));
    EXPECT_FALSE(w.Alive());
    EXPECT_TRUE(WIFEXITED(w.Status()));
    EXPECT_EQ(WEXITSTATUS(w.Status()), 7);
    EXPECT_FALSE(fs::exists(folder));
}

TEST(WorkerProcess, AProgramThatCannotStartLeavesNothing) {
    test::TempDir tmp;
    test::TScopedTmpdir scoped(tmp.Path().string());
    TWorkerProcess w;
    const std::string program = tmp.File("no-such-worker");
    const std::string error = w.Start({program}, {});
    EXPECT_EQ(error.rfind("cannot start the worker " + program + ": ", 0), 0u) << error;
    EXPECT_FALSE(w.Alive());
    EXPECT_TRUE(fs::is_empty(tmp.Path()));
}

// A host program that ignores SIGCHLD has its children collected by the system; the worker still ends.
TEST(WorkerProcess, AWorkerCollectedByTheSystemCountsAsEnded) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    TWorkerProcess w;
    const std::string error = w.Start({"/bin/true"}, {});
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (error.empty() && !ended && std::chrono::steady_clock::now() < deadline) {
        ended = w.Reap(false);
        std::this_thread::sleep_for(5ms);
    }
    ::sigaction(SIGCHLD, &old, nullptr);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(ended);
    EXPECT_FALSE(w.Alive());
}

} // namespace
} // namespace vellumor
