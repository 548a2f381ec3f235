// vellumor-cli convert, run as a program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor {
namespace {

namespace fs = std::filesystem;

struct TCliResult {
    int status = -1;
    std::string out; // standard output and error together
};

// Standard output alone (the JSON results), with the exit status.
TCliResult ConvertStdout(const std::string& args) {
    TCliResult r;
    r.out = test::RunCommand("'" + test::BinaryFile("vellumor-cli") + "' convert " + args +
                             " 2>/dev/null </dev/null; echo \"status=$?\"");
    const auto pos = r.out.rfind("status=");
    if (pos != std::string::npos) r.status = std::stoi(r.out.substr(pos + 7));
    return r;
}

TCliResult Convert(const std::string& args, const std::string& stdinText = "") {
    const std::string cmd = "printf '" + stdinText + "' | '" + test::BinaryFile("vellumor-cli") + "' convert " + args +
                            " 2>&1; echo \"status=$?\"";
    TCliResult r;
    r.out = test::RunCommand(cmd);
    const auto pos = r.out.rfind("status=");
    if (pos != std::string::npos) r.status = std::stoi(r.out.substr(pos + 7));
    return r;
}

TEST(ConvertCommandTest, ConvertsEveryFileAndCreatesTheFolder) {
    test::TempDir dir;
    test::WritePostScript(dir.File("a.ps"), 2);
    ASSERT_TRUE(test::MakePdf(dir.File("a.ps"), dir.File("a.pdf")));
    const std::string out = dir.File("new/folder");
    const auto r = Convert("--mode '8-bit gray' --dpi 75 --out '" + out + "' '" + dir.File("a.ps") + "' '" +
                           dir.File("a.pdf") + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("converted " + dir.File("a.ps") + " -> " + out + "/a.tif"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("converted " + dir.File("a.pdf") + " -> " + out + "/a_1.tif"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("progress 100%"), std::string::npos) << r.out;
    for (const char* name : {"/a.tif", "/a_1.tif"}) {
        const auto facts = test::ReadTiffFacts(out + name);
        EXPECT_EQ(facts.pages, 2) << name;
        EXPECT_EQ(facts.bitsPerSample, 8) << name;
        EXPECT_EQ(facts.width, 638) << name;
    }
}

TEST(ConvertCommandTest, SplitAutoConvertsALongDocumentInPageRanges) {
    test::TempDir dir;
    test::WritePostScript(dir.File("long.ps"), 12);
    // A worker that records every start, then does the work.
    const std::string worker = dir.File("worker"), starts = dir.File("starts");
    test::WriteText(worker, "#!/bin/sh\necho \"${VELLUMOR_SPLIT:-whole} $1\" >> '" + starts + "'\nexec '" +
                                test::BinaryFile("vellumor-worker") + "' \"$@\"\n");
    ::chmod(worker.c_str(), 0755);
    struct Case {
        const char* option;
        int status;
        std::string starts; // every worker started, one a line: its share of workers and first argument
    };
    const Case cases[] = {
        // auto: three ranges of four pages, run by workers that split nothing further
        {"", 0, "3 tiffg4\nwhole --pages\nwhole --pages\nwhole --pages\n"},
        {"--split auto", 0, "3 tiffg4\nwhole --pages\nwhole --pages\nwhole --pages\n"},
        {"--split off", 0, "whole tiffg4\n"},
        {"--split sometimes", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        fs::remove(starts);
        const std::string out = dir.File("out");
        fs::remove_all(out);
        const std::string cmd = "VELLUMOR_WORKER='" + worker + "' '" + test::BinaryFile("vellumor-cli") + "' convert --jobs 3 --dpi 50 " +
                                c.option + " --out '" + out + "' '" + dir.File("long.ps") + "' >/dev/null 2>&1; echo $?";
        const int status = std::stoi(test::RunCommand(cmd));
        if (c.status < 0) {
            EXPECT_NE(status, 0);
            continue;
        }
        EXPECT_EQ(status, c.status);
        std::ifstream f(starts);
        std::stringstream seen;
        seen << f.rdbuf();
        // The run's own worker starts first, its range workers after it.
        EXPECT_EQ(seen.str(), c.starts);
        EXPECT_EQ(test::ReadTiffFacts(out + "/long.tif").pages, 12);
    }
}

TEST(ConvertCommandTest, ExitStatusAndResultLines) {
    test::TempDir dir;
    test::WritePostScript(dir.File("good.ps"), 1);
    test::WriteText(dir.File("kept.tif"), "old");
    test::WritePostScript(dir.File("kept.ps"), 1);
    const std::string out = "--out '" + dir.Path().string() + "' ";
    struct Case {
        std::string args, stdinText;
        int status;
        std::string expect;
    } cases[] = {
        {out + "'" + dir.File("good.ps") + "' '" + dir.File("missing.ps") + "'", "", 1,
         "failed    File " + dir.File("missing.ps") + " does not exist."},
        {out + "--overwrite no '" + dir.File("kept.ps") + "'", "", 0, "kept      " + dir.File("kept.tif")},
        {out + "'" + dir.File("kept.ps") + "'", "n\\n", 0, "kept      " + dir.File("kept.tif")},
        // Without a terminal and without an answer left, nobody can be asked: a usage error at once.
        {out + "'" + dir.File("kept.ps") + "'", "", 2, "use --overwrite yes or --overwrite no"},
        {out + "--overwrite yes --stop-on-error '" + dir.File("missing.ps") + "' '" + dir.File("good.ps") + "'", "", 1,
         "skipped   " + dir.File("good.ps")},
        {out + "--mode tiff99 '" + dir.File("good.ps") + "'", "", 2, "unknown mode"},
        {out + "--dpi 0 '" + dir.File("good.ps") + "'", "", 2, "dpi"},
        {out + "--dpi 5000 '" + dir.File("good.ps") + "'", "", 2, "not in range 10 to 2400"},
        {out + "--shard 3/2 '" + dir.File("good.ps") + "'", "", 2, "--shard takes I/N"},
        {out + "--files-from '" + dir.File("no-such-list") + "'", "", 1, "cannot read the list"},
        {out + "--overwrite maybe '" + dir.File("good.ps") + "'", "", 2, "overwrite"},
        // Beyond the clock (every job ended at once), no number (no limit at all), below zero.
        {out + "--timeout 1e10 '" + dir.File("good.ps") + "'", "", 2, "must be a number of seconds from 0 to"},
        {out + "--timeout nan '" + dir.File("good.ps") + "'", "", 2, "must be a number of seconds from 0 to"},
        {out + "--timeout inf '" + dir.File("good.ps") + "'", "", 2, "must be a number of seconds from 0 to"},
        {out + "--timeout -1 '" + dir.File("good.ps") + "'", "", 2, "must be a number of seconds from 0 to"},
        {out + "--memory-limit nan '" + dir.File("good.ps") + "'", "", 2, "must be a number of GiB from 0 to"},
        {out + "--memory-limit -2 '" + dir.File("good.ps") + "'", "", 2, "must be a number of GiB from 0 to"},
        {out, "", 2, "FILE"},
    };
    for (const auto& c : cases) {
        const auto r = Convert(c.args, c.stdinText);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(test::RunCommand("cat '" + dir.File("kept.tif") + "'"), "old") << c.args;
    }
}

// A process that is not our child has ended once it is gone or a zombie of its new parent.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) return true;
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The command killed outright (no chance to clean up): its worker ends with it instead of running on.
TEST(ConvertCommandTest, WorkerEndsWhenTheCommandIsKilled) {
    test::TempDir dir;
    test::WriteText(dir.File("loop.ps"), "%!PS\n{} loop\n");
    const std::string pidFile = dir.File("pids"), wrapper = dir.File("recording-worker");
    test::WriteText(wrapper, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec '" + test::BinaryFile("vellumor-worker") +
                                 "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    const std::string started =
        test::RunCommand("VELLUMOR_WORKER='" + wrapper + "' '" + test::BinaryFile("vellumor-cli") + "' convert --out '" +
                         dir.File("out") + "' '" + dir.File("loop.ps") + "' >/dev/null 2>&1 & echo $!");
    const pid_t cli = static_cast<pid_t>(std::stol(started));
    pid_t worker = 0;
    for (int i = 0; i < 2000 && worker <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream f(pidFile);
        long pid = 0;
        if (f >> pid) worker = static_cast<pid_t>(pid);
    }
    ::kill(cli, SIGKILL);
    ASSERT_GT(worker, 0) << "the worker did not start";
    const bool ended = EndsWithin(worker, std::chrono::seconds(10));
    if (!ended) ::kill(worker, SIGKILL);
    EXPECT_TRUE(ended) << "the worker ran on after its command was killed";
}

// SIGTERM or SIGHUP to the command: the worker is ended, its partial file and temporary folder removed,
// and the command exits with 128 + the signal.
TEST(ConvertCommandTest, SignalsEndTheWorkersAndTheirLeftovers) {
    struct Case {
        int sig;
        int status;
    } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        test::TempDir dir;
        const std::string tmp = dir.File("tmp"), out = dir.File("out");
        fs::create_directories(tmp);
        test::WriteText(dir.File("loop.ps"), "%!PS\n{} loop\n");
        const std::string pidFile = dir.File("pids"), wrapper = dir.File("recording-worker");
        test::WriteText(wrapper, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec '" + test::BinaryFile("vellumor-worker") +
                                     "' \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
        const std::string cliPid = dir.File("cli-pid"), statusFile = dir.File("status");
        test::RunCommand("sh -c \"TMPDIR='" + tmp + "' VELLUMOR_WORKER='" + wrapper + "' '" +
                         test::BinaryFile("vellumor-cli") + "' convert --out '" + out + "' '" + dir.File("loop.ps") +
                         "' >/dev/null 2>&1 & echo \\$! > '" + cliPid + "'; wait \\$!; echo \\$? > '" + statusFile +
                         "'\" >/dev/null 2>&1 &");
        pid_t worker = 0, cli = 0;
        for (int i = 0; i < 2000 && (worker <= 0 || cli <= 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            long pid = 0;
            if (std::ifstream f(pidFile); f >> pid) worker = static_cast<pid_t>(pid);
            if (std::ifstream f(cliPid); f >> pid) cli = static_cast<pid_t>(pid);
        }
        ASSERT_GT(worker, 0) << "the worker did not start";
        ASSERT_GT(cli, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the worker is under way
        ::kill(cli, c.sig);
        int status = -1;
        for (int i = 0; i < 1000 && status < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (std::ifstream f(statusFile); !(f >> status)) status = -1;
        }
        const bool workerEnded = EndsWithin(worker, std::chrono::seconds(5));
        if (!workerEnded) ::kill(worker, SIGKILL);
        if (status < 0) ::kill(cli, SIGKILL);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(workerEnded) << "the worker ran on after its command was ended";
        EXPECT_TRUE(fs::is_empty(tmp)) << "a private temporary folder was left";
        EXPECT_TRUE(fs::is_empty(out)) << "a partial file was left";
    }
}

// Shares of one list, run one after the other as the tasks of an array job would: every document is
// converted exactly once, under the name the whole list gives it, and each JSON line describes one.
TEST(ConvertCommandTest, SharesConvertEachDocumentOnceUnderTheWholeListsNames) {
    test::TempDir dir;
    std::string list;
    for (const char* sub : {"x", "y", "z"}) {
        fs::create_directories(dir.File(sub));
        test::WritePostScript(dir.File(std::string(sub) + "/a.ps"), 1);
        list += dir.File(std::string(sub) + "/a.ps") + "\n";
    }
    test::WritePostScript(dir.File("b.ps"), 2);
    list += dir.File("b.ps") + "\n";
    test::WriteText(dir.File("list.txt"), list);
    const std::string out = dir.File("out");
    std::map<std::string, std::string> outputs; // input -> output, over every share
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        const auto r = ConvertStdout("--json --dpi 75 --shard " + std::string(shard) + " --out '" + out +
                                     "' --files-from '" + dir.File("list.txt") + "'");
        ASSERT_EQ(r.status, 0) << shard << "\n" << r.out;
        std::istringstream lines(r.out.substr(0, r.out.rfind("status=")));
        for (std::string line; std::getline(lines, line);) {
            const auto j = nlohmann::json::parse(line); // nothing but JSON on stdout
            EXPECT_EQ(j["status"], "converted") << line;
            EXPECT_GE(j["pages"].get<int>(), 1) << line;
            EXPECT_TRUE(outputs.emplace(j["input"], j["output"]).second) << "converted twice: " << line;
        }
    }
    const std::map<std::string, std::string> expected = {
        {dir.File("x/a.ps"), out + "/a.tif"}, {dir.File("y/a.ps"), out + "/a_1.tif"},
        {dir.File("z/a.ps"), out + "/a_2.tif"}, {dir.File("b.ps"), out + "/b.tif"}};
    EXPECT_EQ(outputs, expected);
    for (const auto& [input, output] : expected) EXPECT_TRUE(fs::exists(output)) << output;

    // A share run again with --overwrite no converts nothing and says so.
    const auto again = ConvertStdout("--json --overwrite no --shard 1/3 --out '" + out + "' --files-from '" +
                                     dir.File("list.txt") + "'");
    EXPECT_EQ(again.status, 0) << again.out;
    std::istringstream lines(again.out.substr(0, again.out.rfind("status=")));
    int reported = 0;
    for (std::string line; std::getline(lines, line); ++reported) EXPECT_EQ(nlohmann::json::parse(line)["status"], "kept");
    EXPECT_EQ(reported, 2); // rows 1 and 4 of the list
}

} // namespace
} // namespace vellumor
