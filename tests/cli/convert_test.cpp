// vellumor-cli convert, run as a program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/documents.h"
#include "support/tempdir.h"

// POSIX leaves this declaration to the program. The signal test copies the environment from it to
// build the one it hands to posix_spawn.
extern char** environ;

namespace vellumor {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the output holds no "status=" marker, which no expected exit status
// equals. The marker itself remains at the end of the text, so callers that parse the output line
// by line have to cut it off first.
struct TCliResult {
    int status = -1;
    std::string out; // standard output and error together
};

// Standard output alone (the JSON results), with the exit status.
TCliResult ConvertStdout(const std::string& args) {
    TCliResult r;
    // The exit status travels as text behind the program's own output. Messages on standard error
    // are dropped so that they cannot mix with the JSON, and the empty input means that no
    // question can be answered.
    r.out = test::RunCommand("'" + test::BinaryFile("vellumor-cli") + "' convert " + args +
                             " 2>/dev/null </dev/null; echo \"status=$?\"");
    // Searching from the end finds the shell's marker even if the program printed the same word
    // earlier. The number starts 7 characters on, the length of "status=", and std::stoi stops at
    // the newline after it.
    const auto pos = r.out.rfind("status=");
    if (pos != std::string::npos) r.status = std::stoi(r.out.substr(pos + 7));
    return r;
}

// Runs the command with stdinText piped in and both output streams joined. The text is the format
// string of printf, so "n\\n" in C++ arrives as the letter n and a newline, while a percent sign
// or a single quote would be misread. The status of a pipeline is that of its last command, here
// vellumor-cli. An empty text gives end of input at once.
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
    // Both inputs have the base name "a", so the second one, the PDF, is expected as a_1.tif.
    // Neither "new" nor "new/folder" exists beforehand, and the mode name is quoted because it
    // contains a space.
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
    // The script appends one line for each start: the value of VELLUMOR_SPLIT, or "whole" if that
    // is unset or empty, then the first argument. With exec the real worker takes over the
    // script's process and gets its arguments unchanged.
    test::WriteText(worker, "#!/bin/sh\necho \"${VELLUMOR_SPLIT:-whole} $1\" >> '" + starts + "'\nexec '" +
                                test::BinaryFile("vellumor-worker") + "' \"$@\"\n");
    ::chmod(worker.c_str(), 0755);
    struct Case {
        const char* option;
        int status;
        std::string starts; // every worker started, one a line: its share of workers and first argument
    };
    // The three range workers write identical lines, so the comparison does not depend on which of
    // them starts first. A status of -1 stands for any failure.
    const Case cases[] = {
        // auto: three ranges of four pages, run by range workers that split nothing further
        {"", 0, "3 tiffg4\nwhole --ranges\nwhole --ranges\nwhole --ranges\n"},
        {"--split auto", 0, "3 tiffg4\nwhole --ranges\nwhole --ranges\nwhole --ranges\n"},
        {"--split off", 0, "whole tiffg4\n"},
        {"--split sometimes", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // The script only appends, so lines left from the previous case would be counted again.
        // The output folder goes too, or the long.tif of the last case would bring the overwrite
        // rules into play.
        fs::remove(starts);
        const std::string out = dir.File("out");
        fs::remove_all(out);
        // VELLUMOR_WORKER is set for this one command and puts the recording script in the
        // worker's place. All output of the command is discarded, so the echoed status is the only
        // text left to convert to a number.
        const std::string cmd = "VELLUMOR_WORKER='" + worker + "' '" + test::BinaryFile("vellumor-cli") + "' convert --jobs 3 --dpi 50 " +
                                c.option + " --out '" + out + "' '" + dir.File("long.ps") + "' >/dev/null 2>&1; echo $?";
        const int status = std::stoi(test::RunCommand(cmd));
        // The refused option has no fixed status here, just not 0, and there is no output file to
        // look at.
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
        // Split or not, the result has to be one file with all 12 pages.
        EXPECT_EQ(test::ReadTiffFacts(out + "/long.tif").pages, 12);
    }
}

TEST(ConvertCommandTest, ExitStatusAndResultLines) {
    test::TempDir dir;
    test::WritePostScript(dir.File("good.ps"), 1);
    // This file stands where the output of kept.ps would go. Its text "old" shows after each case
    // whether anything was written over it.
    test::WriteText(dir.File("kept.tif"), "old");
    test::WritePostScript(dir.File("kept.ps"), 1);
    // The sources' own folder is the output folder, which is what makes kept.ps meet kept.tif. The
    // trailing space lets each case append its arguments directly.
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
    // The cases share one folder and run in order, so files written by an earlier case are still
    // there for the later ones.
    for (const auto& c : cases) {
        const auto r = Convert(c.args, c.stdinText);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args << "\n" << r.out;
        // Checked after each case, including the usage errors and the case run with --overwrite
        // yes, which does not name kept.ps.
        EXPECT_EQ(test::RunCommand("cat '" + dir.File("kept.tif") + "'"), "old") << c.args;
    }
}

// A document converted with errors makes the command end with 3, unless another one failed.
TEST(ConvertCommandTest, DocumentsWithErrorsEndWith3) {
    test::TempDir dir;
    test::WritePostScript(dir.File("good.ps"), 1);
    // The middle entry of the page list is the plain number 42 instead of a reference to a page.
    // The cases below expect one page of three to be written and the document to count as
    // converted with errors.
    test::WriteText(dir.File("broken.pdf"), test::PageTreePdf("[3 0 R 42 5 0 R]"));
    const std::string out = "--dpi 75 --out '" + dir.File("out") + "' ";
    const std::string good = "'" + dir.File("good.ps") + "' ", broken = "'" + dir.File("broken.pdf") + "' ";
    // The cases run into the same folder, so those after the first pass --overwrite yes: with the
    // input empty, a question about an existing file would end in a usage error. In the last case
    // a document with errors meets a missing one, and the failure's status 1 wins over 3.
    struct Case {
        std::string args;
        int status;
        std::vector<std::string> expect;
    } cases[] = {
        {out + good, 0, {"converted " + dir.File("good.ps")}},
        {out + "--overwrite yes " + good + broken, 3,
         {"converted " + dir.File("good.ps"),
          "errors    " + dir.File("broken.pdf") + " -> " + dir.File("out") + "/broken.tif: only 1 of its 3 pages were written.",
          "**** Error: page not found."}},
        {out + "--overwrite yes " + broken + "'" + dir.File("missing.ps") + "'", 1,
         {"errors    " + dir.File("broken.pdf"), "failed    File " + dir.File("missing.ps")}},
    };
    for (const auto& c : cases) {
        const auto r = Convert(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        for (const auto& e : c.expect) EXPECT_NE(r.out.find(e), std::string::npos) << c.args << "\n" << r.out;
    }
    // The page that could be read is kept in the output although the command reported errors.
    EXPECT_EQ(test::ReadTiffFacts(dir.File("out/broken.tif")).pages, 1);

    const auto json = ConvertStdout("--json --overwrite yes " + out + broken);
    EXPECT_EQ(json.status, 3) << json.out;
    // One document gives one JSON line, so the text up to the first newline is the whole result
    // and the status marker behind it is left out.
    const auto j = nlohmann::json::parse(json.out.substr(0, json.out.find('\n')));
    EXPECT_EQ(j["status"], "converted with errors");
    EXPECT_EQ(j["pages"], 1);
    EXPECT_NE(j["message"].get<std::string>().find("page not found"), std::string::npos) << j.dump();
}

// Inputs of one base name from several folders, and one whose name is another's output name: every
// document gets a file of its own.
TEST(ConvertCommandTest, OutputNamesAreUniqueWithinARun) {
    test::TempDir dir;
    // The order of the arguments below decides the names. d1/a.ps takes a.tif and d2/a.ps moves to
    // a_1.tif, so d1/a_1.ps finds its natural name taken and becomes a_1_1.tif.
    for (const char* name : {"d1/a.ps", "d2/a.ps", "d1/a_1.ps"}) {
        fs::create_directories(fs::path(dir.File(name)).parent_path());
        test::WritePostScript(dir.File(name), 1);
    }
    const std::string out = dir.File("out");
    const auto r = Convert("--dpi 75 --out '" + out + "' '" + dir.File("d1/a.ps") + "' '" + dir.File("d2/a.ps") + "' '" +
                           dir.File("d1/a_1.ps") + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("converted " + dir.File("d1/a_1.ps") + " -> " + out + "/a_1_1.tif"), std::string::npos) << r.out;
    // Three separate files of one page each show that no document replaced another or was added to
    // its file.
    for (const char* name : {"/a.tif", "/a_1.tif", "/a_1_1.tif"}) EXPECT_EQ(test::ReadTiffFacts(out + name).pages, 1) << name;
}

// --overwrite no holds to the end: a file that appears while the document converts is kept.
TEST(ConvertCommandTest, OverwriteNoKeepsAFileThatAppearsDuringTheRun) {
    test::TempDir dir;
    test::WritePostScript(dir.File("a.ps"), 1);
    const std::string out = dir.File("out");
    // Created in advance because the script writes into the folder before the real worker runs.
    fs::create_directories(out);
    const std::string worker = dir.File("racing-worker");
    // The file appears only once the worker has been started, after the point where the command
    // could have seen it and left the document out. The real worker then converts as usual, and
    // its result must give way.
    test::WriteText(worker, "#!/bin/sh\necho appeared > '" + out + "/a.tif'\nexec '" +
                                test::BinaryFile("vellumor-worker") + "' \"$@\"\n");
    ::chmod(worker.c_str(), 0755);
    const std::string r = test::RunCommand("VELLUMOR_WORKER='" + worker + "' '" + test::BinaryFile("vellumor-cli") +
                                           "' convert --overwrite no --out '" + out + "' '" + dir.File("a.ps") +
                                           "' 2>&1; echo \"status=$?\"");
    EXPECT_NE(r.find("kept      " + out + "/a.tif"), std::string::npos) << r;
    EXPECT_NE(r.find("status=0"), std::string::npos) << r;
    // The text is the one the script wrote, with the newline that echo adds.
    EXPECT_EQ(test::RunCommand("cat '" + out + "/a.tif'"), "appeared\n");
    // The count of entries must be 1, a.tif alone, so a converted result that was given up may not
    // stay behind under another name.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1) << "a partial file was left";
}

// A temporary folder that cannot be used fails the command with a message naming it, not an abort.
TEST(ConvertCommandTest, UnusableTemporaryFolderIsReported) {
    test::TempDir dir;
    test::WritePostScript(dir.File("a.ps"), 1);
    test::WriteText(dir.File("plain"), "");
    // Two ways to be unusable: a path that does not exist, and one that is a file rather than a
    // folder.
    for (const std::string& tmp : {dir.File("missing"), dir.File("plain")}) {
        const std::string r = test::RunCommand("TMPDIR='" + tmp + "' '" + test::BinaryFile("vellumor-cli") +
                                               "' convert --out '" + dir.File("out") + "' '" + dir.File("a.ps") +
                                               "' 2>&1; echo \"status=$?\"");
        EXPECT_NE(r.find("The temporary folder " + tmp + " cannot be used"), std::string::npos) << r;
        // An abort would show up as 128 plus the signal number, 134 for SIGABRT, so status 1 also
        // shows that the command ended by itself.
        EXPECT_NE(r.find("status=1"), std::string::npos) << r;
    }
}

// A process that is not our child has ended once it is gone or a zombie of its new parent.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        // A missing file means the process is gone; a failed read means it went between the
        // opening and the reading.
        if (!stat || !std::getline(stat, text)) return true;
        // The program name stands in parentheses and may itself hold spaces or a closing one, so
        // the last ")" is the one that counts. The state letter is two places on: in "123 (sh) Z
        // 1" the parenthesis is at 7 and the Z at 9.
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The command killed outright (no chance to clean up): its worker ends with it instead of running on.
TEST(ConvertCommandTest, WorkerEndsWhenTheCommandIsKilled) {
    test::TempDir dir;
    // The endless loop keeps the worker busy, so it cannot finish by itself and be mistaken for
    // one that was ended.
    test::WriteText(dir.File("loop.ps"), "%!PS\n{} loop\n");
    const std::string pidFile = dir.File("pids"), wrapper = dir.File("recording-worker");
    // $$ is the process id of the shell, and exec keeps it, so the number in the file is that of
    // the real worker.
    test::WriteText(wrapper, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec '" + test::BinaryFile("vellumor-worker") +
                                 "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    // The command runs in the background and the shell prints its process id and returns. Sending
    // the command's output to /dev/null matters: if it held the pipe open, reading the shell's
    // output could wait for the endless conversion.
    const std::string started =
        test::RunCommand("VELLUMOR_WORKER='" + wrapper + "' '" + test::BinaryFile("vellumor-cli") + "' convert --out '" +
                         dir.File("out") + "' '" + dir.File("loop.ps") + "' >/dev/null 2>&1 & echo $!");
    const pid_t cli = static_cast<pid_t>(std::stol(started));
    pid_t worker = 0;
    // Waits up to 2000 times 10 ms, about 20 seconds. The file can exist before the number is in
    // it; reading then fails, worker stays 0 and the loop tries again.
    for (int i = 0; i < 2000 && worker <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream f(pidFile);
        long pid = 0;
        if (f >> pid) worker = static_cast<pid_t>(pid);
    }
    ::kill(cli, SIGKILL);
    // Asserted only after the command was killed, because a failed ASSERT leaves the test at once
    // and would leave the command running.
    ASSERT_GT(worker, 0) << "the worker did not start";
    const bool ended = EndsWithin(worker, std::chrono::seconds(10));
    // If the worker did outlive the command, it is ended here, so that a failing test does not
    // leave an endless loop behind.
    if (!ended) ::kill(worker, SIGKILL);
    EXPECT_TRUE(ended) << "the worker ran on after its command was killed";
}

// Ctrl-C, SIGTERM or SIGHUP to the command: the worker is ended, its partial file and temporary folder
// removed, and the command exits with 128 + the signal.
TEST(ConvertCommandTest, SignalsEndTheWorkersAndTheirLeftovers) {
    // The expected statuses follow from the signal numbers: 128 + 15 for SIGTERM, 128 + 1 for
    // SIGHUP and 128 + 2 for SIGINT.
    struct Case {
        int sig;
        int status;
    } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}, {SIGINT, 130}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        test::TempDir dir;
        // The private temporary folder and the output each get a folder of their own, so that at
        // the end "empty" means nothing was left. Only tmp is created here, since the command
        // refuses a temporary folder that does not exist.
        const std::string tmp = dir.File("tmp"), out = dir.File("out");
        fs::create_directories(tmp);
        test::WriteText(dir.File("loop.ps"), "%!PS\n{} loop\n");
        const std::string pidFile = dir.File("pids"), wrapper = dir.File("recording-worker");
        test::WriteText(wrapper, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec '" + test::BinaryFile("vellumor-worker") +
                                     "' \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
        // Started directly, with every signal at its default (a shell would start it ignoring Ctrl-C).
        std::vector<std::string> args = {test::BinaryFile("vellumor-cli"), "convert", "--out", out, dir.File("loop.ps")};
        std::vector<std::string> env;
        // Any inherited values of the two variables set below are left out, as a second entry of
        // the same name would make it unclear which one the command reads.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "VELLUMOR_WORKER=", 16) != 0) env.push_back(*e);
        env.push_back("TMPDIR=" + tmp);
        env.push_back("VELLUMOR_WORKER=" + wrapper);
        // The pointer lists point into the strings of args and env, so both must be complete
        // before this and stay unchanged until the spawn. Each list ends with a null pointer, as
        // posix_spawn requires.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr, &all);
        // Without this flag the set of signals given above has no effect.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        pid_t cli = 0;
        // An error comes back as the return value, not in errno. The program is given by its path,
        // as this call does not search PATH, and this process becomes the command's parent and can
        // collect its exact status.
        const int spawned = ::posix_spawn(&cli, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ASSERT_EQ(spawned, 0);
        pid_t worker = 0;
        for (int i = 0; i < 2000 && worker <= 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            long pid = 0;
            if (std::ifstream f(pidFile); f >> pid) worker = static_cast<pid_t>(pid);
        }
        // The command must not outlive the test when the assertion below ends it early.
        if (worker <= 0) ::kill(cli, SIGKILL);
        ASSERT_GT(worker, 0) << "the worker did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the worker is under way
        ::kill(cli, c.sig);
        // -1 means that the command has not ended yet. A death by the signal itself is recorded as
        // 1000, which matches no case: the command has to catch the signal, clean up and exit.
        int status = -1, wstatus = 0;
        for (int i = 0; i < 1000 && status < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // WNOHANG keeps the wait from blocking, so a command that ignores the signal costs
            // about 10 seconds here, not forever.
            if (::waitpid(cli, &wstatus, WNOHANG) == cli) status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000;
        }
        const bool workerEnded = EndsWithin(worker, std::chrono::seconds(5));
        if (!workerEnded) ::kill(worker, SIGKILL);
        // The command did not end in time, so it is killed and collected here, leaving no zombie
        // for the next case. status stays -1 and the check below fails.
        if (status < 0) {
            ::kill(cli, SIGKILL);
            ::waitpid(cli, &wstatus, 0);
        }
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
    // Three documents of the same base name, so that the numbering of the whole list shows in the
    // outputs even though each share converts only part of it.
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
        // The marker line is cut off, leaving only what the command printed itself.
        std::istringstream lines(r.out.substr(0, r.out.rfind("status=")));
        for (std::string line; std::getline(lines, line);) {
            const auto j = nlohmann::json::parse(line); // nothing but JSON on stdout
            EXPECT_EQ(j["status"], "converted") << line;
            EXPECT_GE(j["pages"].get<int>(), 1) << line;
            // emplace reports false for an input that is already in the map, whether the same
            // share or an earlier one converted it.
            EXPECT_TRUE(outputs.emplace(j["input"], j["output"]).second) << "converted twice: " << line;
        }
    }
    // If a share numbered only its own documents, several of them would claim a.tif; the names _1
    // and _2 come from the place in the full list.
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
    // The lines are counted in the loop header, and the total is checked afterwards, since a run
    // that printed nothing would pass the status check alone.
    for (std::string line; std::getline(lines, line); ++reported) EXPECT_EQ(nlohmann::json::parse(line)["status"], "kept");
    EXPECT_EQ(reported, 2); // rows 1 and 4 of the list
}

} // namespace
} // namespace vellumor
