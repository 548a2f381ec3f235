// The conversion run with real worker processes and Ghostscript.
#include "batch/run.h"

#include "batch/worker_process.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using namespace std::string_literals;

// Answers from a list, records every question.
class TScriptedPrompt : public TRunPrompt {
public:
    // Consumed from the front, one for each question. With none left the answer is Cancel, so a
    // question a test did not expect ends the run before it starts instead of letting it overwrite
    // something.
    std::vector<TOverwriteAnswer> answers;
    std::vector<std::string> asked, messages, errors;
    int viewQuestions = 0;
    bool viewAnswer = true;

    TOverwriteAnswer AskOverwrite(const std::string& path, const std::string& text) override {
        asked.push_back(path);
        // Compared whole, with the blanks on both sides of the CR LF, so rewording the question
        // fails the tests that ask it.
        EXPECT_EQ(text, "File " + path + " already exists! \r\n Are you sure you want to overwrite it?");
        if (answers.empty()) return TOverwriteAnswer::Cancel;
        auto a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    bool AskViewConverted(const std::string& text) override {
        EXPECT_EQ(text, "Would you like to view converted files?");
        ++viewQuestions;
        return viewAnswer;
    }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void ShowError(const std::string& caption, const std::string& text) override { errors.push_back(caption + ": " + text); }
};

// Collects what the run reports, for the test to compare once the run has returned or been waited
// for. With Start the calls come from another thread than the test's, hence the mutex around the
// lists.
class TRecorder : public TRunObserver {
public:
    std::mutex m;
    std::vector<int> progress;
    std::vector<size_t> doneRows;
    std::vector<std::string> converted;
    std::vector<std::pair<size_t, std::string>> failed;
    std::vector<std::pair<size_t, int>> pages;
    int cleared = 0, finished = 0;
    // Hooks through which a test acts in the middle of a run, calling Stop or throwing from within
    // the callback. Left empty they are skipped.
    std::function<void(size_t, int)> onPage;
    std::function<void(size_t)> onDone;

    void OnProgress(int p) override {
        std::lock_guard l(m);
        progress.push_back(p);
    }
    void OnJobPage(size_t row, int page, int) override {
        {
            std::lock_guard l(m);
            pages.emplace_back(row, page);
        }
        // Called after the lock is released: std::mutex is not recursive, so a hook that led to
        // another locking callback on this thread would block on itself.
        if (onPage) onPage(row, page);
    }
    void OnJobDone(size_t row, const std::string& out) override {
        {
            std::lock_guard l(m);
            doneRows.push_back(row);
            converted.push_back(out);
        }
        // The result is recorded before the hook runs, so a Stop called from the hook for row 1
        // still finds b.tif among the converted files.
        if (onDone) onDone(row);
    }
    void OnJobFailed(size_t row, const std::string& msg) override {
        std::lock_guard l(m);
        failed.emplace_back(row, msg);
    }
    void OnDoneMarksCleared() override { ++cleared; }
    void OnRunFinished(const TRunResult&) override { ++finished; }
};

// A folder with inputs and an output folder.
struct TBatchFixture {
    // Must stay the first member: the initialisers of in and out call dir.Path(), and members are
    // initialised in the order of their declaration.
    TempDir dir;
    std::string in = (dir.Path() / "in").string(), out = (dir.Path() / "out").string();
    TBatchFixture() {
        fs::create_directories(in);
        fs::create_directories(out);
    }
    std::string Ps(const std::string& name, int pages) {
        const std::string p = in + "/" + name;
        test::WritePostScript(p, pages);
        return p;
    }
    // Builds the PDF from a PostScript file of the wanted length and removes that source, so only
    // the PDF stays in the input folder. The check is an EXPECT because an ASSERT returns without
    // a value, which does not compile in a function returning a string.
    std::string Pdf(const std::string& name, int pages) {
        const std::string ps = in + "/" + name + ".src.ps";
        test::WritePostScript(ps, pages);
        const std::string p = in + "/" + name;
        EXPECT_TRUE(test::MakePdf(ps, p));
        fs::remove(ps);
        return p;
    }
    std::string Text(const std::string& name, const std::string& text) {
        const std::string p = in + "/" + name;
        test::WriteText(p, text);
        return p;
    }
    // The settings most tests start from: a low resolution to keep conversions quick, and failures
    // collected in the result instead of ending the run. A test changes the copy it gets.
    TRunOptions Options(unsigned workers = 2) const {
        TRunOptions o;
        o.TargetFolder = out;
        o.ResolutionText = "75";
        o.Workers = workers;
        o.StopOnError = false;
        return o;
    }
    // Leftovers of conversions that were not finished or not delivered. Looks at the output folder
    // itself, not below it, and goes by the extension .part.
    std::vector<std::string> PartFiles() const {
        std::vector<std::string> parts;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".part") parts.push_back(e.path().string());
        return parts;
    }
};

// A file that cannot be opened reads as an empty string, the same as an empty file; where that
// difference matters, check for existence as well.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A worker that writes its process id to a file, then becomes the real worker.
std::string RecordingWorker(const TBatchFixture& fx, const std::string& pidFile) {
    const std::string path = fx.dir.File("recording-worker");
    // The shell appends its own process id ($$) and then execs the real worker, which keeps that
    // id, so the number in the file is the one the run has to kill and reap. Appending lets
    // several workers share one file, and the quoted "$@" hands the arguments on unchanged.
    test::WriteText(path, "#!/bin/sh\necho $$ >> '" + pidFile + "'\nexec '" + DefaultWorkerPath() + "' \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// A file that does not exist yet gives an empty list, so this can be polled before the first
// worker has started.
std::vector<pid_t> RecordedPids(const std::string& pidFile) {
    std::vector<pid_t> pids;
    std::ifstream f(pidFile);
    for (long pid; f >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// Neither running nor waiting to be reaped: a zombie child of this process still answers kill 0.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Results must come out in list order, not in the order the workers finish: the one-page a.ps can
// be ready long before the six-page c.pdf, yet its row is reported second.
TEST(RunTest, ThreeJobsInListOrderWithProgress33And66And100) {
    TBatchFixture fx;
    TJobList jobs;
    // The first document is the slowest: with three workers its result still comes first.
    jobs.AddFiles({fx.Pdf("c.pdf", 6), fx.Ps("a.ps", 1), fx.Ps("b.ps", 2)});
    TScriptedPrompt prompt;
    TRecorder rec;
    TConversionRun run(jobs, prompt, &rec);
    bool view = false;
    auto o = fx.Options(3);
    o.ResolutionText = "100";
    const TRunResult r = run.Execute(o, &view);
    EXPECT_EQ(r.End, TRunEnd::Completed);
    EXPECT_TRUE(prompt.asked.empty());
    EXPECT_EQ(prompt.viewQuestions, 1);
    EXPECT_TRUE(view);
    EXPECT_EQ(rec.doneRows, (std::vector<size_t>{0, 1, 2}));
    const std::vector<std::string> expected{fx.out + "/c.tif", fx.out + "/a.tif", fx.out + "/b.tif"};
    EXPECT_EQ(r.ConvertedFiles, expected);
    EXPECT_EQ(rec.converted, expected);
    // Per-job values among the in-job values of the first document (its pages 2..6 of 6); the bar is set
    // to 100 once more when the loop ends.
    std::vector<int> perJob;
    // Page n counts as n - 1 finished pages of its job's share. The last page of c.pdf therefore
    // gives 5/6 of the first third, about 28, and page 2 of b.ps lies midway between 66 and 100.
    // None of these values meets one of the four picked out here.
    for (int p : rec.progress)
        if (p == 0 || p == 33 || p == 66 || p == 100) perJob.push_back(p);
    EXPECT_EQ(perJob, (std::vector<int>{0, 33, 66, 100, 100}));
    EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
    EXPECT_EQ(run.Progress(), 100);
    for (const auto& j : jobs.Jobs()) EXPECT_TRUE(j.Done) << j.Caption;
    const int pages[] = {6, 1, 2};
    for (size_t i = 0; i < 3; ++i) {
        const auto facts = test::ReadTiffFacts(expected[i]);
        EXPECT_EQ(facts.pages, pages[i]) << expected[i];
        EXPECT_EQ(facts.width, 850) << expected[i]; // letter at 100 dpi
        EXPECT_EQ(facts.compression, "CCITT Group 4");
    }
    EXPECT_TRUE(fx.PartFiles().empty());
    // The list is locked while a run uses it; a lock left behind would keep the user from editing
    // the list afterwards.
    EXPECT_FALSE(jobs.Locked());
}

TEST(RunTest, PageLinesMoveTheProgressWithinAJob) {
    TBatchFixture fx;
    TJobList jobs;
    jobs.AddFiles({fx.Pdf("four.pdf", 4)});
    TScriptedPrompt prompt;
    TRecorder rec;
    TConversionRun run(jobs, prompt, &rec);
    // Asking and converting are called one by one here, in the order they need. Execute does both
    // itself and adds the question about viewing the files.
    ASSERT_TRUE(run.ConfirmOverwrites(fx.out));
    run.ConvertJobs(fx.Options(1));
    // The worker's "Page n" lines reach the run through a pipe: on a busy machine several of them come
    // in one read, and only the newest page of a read is reported. What holds whatever the timing:
    // pages are reported in rising order up to the last one, and the progress moves in quarters
    // within the job (the last page line gives 75) before the job's end gives 100.
    ASSERT_FALSE(rec.pages.empty());
    for (size_t i = 0; i < rec.pages.size(); ++i) {
        EXPECT_EQ(rec.pages[i].first, 0u);
        if (i > 0) {
            EXPECT_GT(rec.pages[i].second, rec.pages[i - 1].second);
        }
    }
    EXPECT_EQ(rec.pages.back().second, 4);
    ASSERT_GE(rec.progress.size(), 4u);
    EXPECT_EQ(rec.progress.front(), 0);
    // The last two values are both 100: the first comes from the end of the only job, the second
    // from the end of the loop. The 75 of the last page line comes before them.
    EXPECT_EQ(rec.progress[rec.progress.size() - 2], 100);
    EXPECT_EQ(rec.progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
    // With one job of four pages, page n gives (n - 1) * 25, that is 0, 25, 50 or 75. Any other
    // value would mean that the share of the job or of the page is computed differently.
    for (int p : rec.progress) EXPECT_EQ(p % 25, 0) << p;
    EXPECT_NE(std::find(rec.progress.begin(), rec.progress.end(), 75), rec.progress.end());
}

TEST(RunTest, EmptyTargetFolderStopsBeforeAnythingChanges) {
    TBatchFixture fx;
    TJobList jobs;
    jobs.AddFiles({fx.Ps("a.ps", 1)});
    // Marked beforehand so that the check below can tell: a run that really starts clears old
    // marks, one that is refused for its folder must leave them.
    jobs.SetDone(0, true);
    TScriptedPrompt prompt;
    TConversionRun run(jobs, prompt);
    auto o = fx.Options();
    o.TargetFolder = "";
    const TRunResult r = run.Execute(o);
    EXPECT_EQ(r.End, TRunEnd::NotStarted);
    EXPECT_EQ(prompt.errors, (std::vector<std::string>{"Error: Target Path doesn't exist. Process stopped."}));
    EXPECT_TRUE(jobs.Job(0).Done);
    EXPECT_EQ(prompt.viewQuestions, 0);
}

// With no jobs there is nothing to divide the progress by, yet the bar must reach 100 and the run
// must count as completed, including the closing question.
TEST(RunTest, EmptyListStillEndsAt100AndAsks) {
    TBatchFixture fx;
    TJobList jobs;
    TScriptedPrompt prompt;
    TRecorder rec;
    TConversionRun run(jobs, prompt, &rec);
    const TRunResult r = run.Execute(fx.Options());
    EXPECT_EQ(r.End, TRunEnd::Completed);
    EXPECT_TRUE(prompt.asked.empty());
    EXPECT_EQ(rec.progress.back(), 100);
    EXPECT_EQ(prompt.viewQuestions, 1);
}

TEST(RunTest, OverwriteAnswers) {
    struct Case {
        std::vector<TOverwriteAnswer> answers;
        bool runs;
        // Entry 1 stands for b.ps, whose output does not exist beforehand. It is converted without
        // a question whenever the run goes ahead, so the two questions are about a.tif and c.tif.
        std::vector<bool> replaced; // per job: its old output file replaced
        size_t questions;
        const char* why;
    } cases[] = {
        {{TOverwriteAnswer::No, TOverwriteAnswer::Yes}, true, {false, true, true}, 2, "No keeps the file"},
        {{TOverwriteAnswer::No, TOverwriteAnswer::YesToAll}, true, {true, true, true}, 2, "Yes to All takes back No"},
        {{TOverwriteAnswer::Yes, TOverwriteAnswer::Cancel}, false, {false, false, false}, 2, "Cancel: no run"},
        {{TOverwriteAnswer::YesToAll}, true, {true, true, true}, 1, "later files are not asked about"},
    };
    for (const auto& c : cases) {
        TBatchFixture fx;
        TJobList jobs;
        jobs.AddFiles({fx.Ps("a.ps", 1), fx.Ps("b.ps", 1), fx.Ps("c.ps", 1)});
        // a.tif and c.tif exist; c.tif is read-only.
        test::WriteText(fx.out + "/a.tif", "old a");
        test::WriteText(fx.out + "/c.tif", "old c");
        ::chmod((fx.out + "/c.tif").c_str(), 0444);
        TScriptedPrompt prompt;
        prompt.answers = c.answers;
        TRecorder rec;
        TConversionRun run(jobs, prompt, &rec);
        // In the Cancel case a.tif was already answered with Yes and must still hold its old text:
        // the questions are all asked before the first file is touched.
        const TRunResult r = run.Execute(fx.Options());
        EXPECT_EQ(prompt.asked.size(), c.questions) << c.why;
        EXPECT_EQ(r.End, c.runs ? TRunEnd::Completed : TRunEnd::NotStarted) << c.why;
        EXPECT_EQ(ReadFile(fx.out + "/a.tif") != "old a", c.replaced[0]) << c.why;
        EXPECT_EQ(fs::exists(fx.out + "/b.tif"), c.replaced[1]) << c.why;
        EXPECT_EQ(ReadFile(fx.out + "/c.tif") != "old c", c.replaced[2]) << c.why;
        std::vector<std::string> expected;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(jobs.Job(i).Done, c.replaced[i]) << c.why << " row " << i;
            // Builds the expected names from the row, 0 giving a.tif and 2 giving c.tif, and
            // leaves out the rows that were kept. The converted files must list just the replaced
            // or new ones, in list order.
            if (c.replaced[i]) expected.push_back(fx.out + "/" + std::string(1, char('a' + i)) + ".tif");
        }
        EXPECT_EQ(r.ConvertedFiles, expected) << c.why;
        EXPECT_EQ(prompt.viewQuestions, c.runs ? 1 : 0) << c.why;
    }
}

TEST(RunTest, FolderTextEndingInSeparatorGetsNoSecondOne) {
    TBatchFixture fx;
    TJobList jobs;
    jobs.AddFiles({fx.Ps("a.ps", 1)});
    // The existing file makes the run ask, so the joined path is checked in the question as well
    // as in the result. Both are compared as text, where a doubled separator would show.
    test::WriteText(fx.out + "/a.tif", "old");
    TScriptedPrompt prompt;
    prompt.answers = {TOverwriteAnswer::Yes};
    TConversionRun run(jobs, prompt);
    auto o = fx.Options();
    o.TargetFolder = fx.out + "/";
    const TRunResult r = run.Execute(o);
    EXPECT_EQ(prompt.asked, (std::vector<std::string>{fx.out + "/a.tif"}));
    EXPECT_EQ(r.ConvertedFiles, (std::vector<std::string>{fx.out + "/a.tif"}));
}

TEST(RunTest, StopDuringTheSecondOfFiveJobs) {
    for (unsigned workers : {1u, 4u}) {
        TBatchFixture fx;
        TJobList jobs;
        for (char c = 'a'; c <= 'e'; ++c) jobs.AddFiles({fx.Pdf(std::string(1, c) + ".pdf", 3)});
        TScriptedPrompt prompt;
        TRecorder rec;
        TConversionRun run(jobs, prompt, &rec);
        // Workers 1: Stop while the second job reports its pages. Several workers: Stop as soon as the
        // second job's result is in (the others may be under way or finished already).
        if (workers == 1) rec.onPage = [&](size_t row, int) { if (row == 1) run.Stop(); };
        else rec.onDone = [&](size_t row) { if (row == 1) run.Stop(); };
        const TRunResult r = run.Execute(fx.Options(workers));
        EXPECT_EQ(r.End, TRunEnd::Stopped) << workers;
        // Stop lets the job in hand finish: with one worker it is called while b.pdf is still
        // reporting pages, and b.tif is delivered all the same.
        EXPECT_EQ(r.ConvertedFiles, (std::vector<std::string>{fx.out + "/a.tif", fx.out + "/b.tif"})) << workers;
        EXPECT_EQ(rec.progress.back(), 0) << workers;
        EXPECT_EQ(rec.cleared, 1) << workers;
        // A stopped run takes back the marks of the whole list, also of the two documents it
        // converted, and sets the progress to 0. The files themselves stay.
        for (const auto& j : jobs.Jobs()) EXPECT_FALSE(j.Done) << j.Caption;
        // With four workers some of these documents may have been converted completely by the time
        // of the Stop. Their results are dropped, so that what is delivered is an unbroken
        // beginning of the list.
        for (const char* name : {"c.tif", "d.tif", "e.tif"}) EXPECT_FALSE(fs::exists(fx.out + "/" + name)) << name;
        EXPECT_TRUE(fx.PartFiles().empty()) << workers;
        // After a Stop the user is still asked about viewing, since converted files exist. A run
        // that ends as Failed does not ask.
        EXPECT_EQ(prompt.viewQuestions, 1) << workers;
    }
}

TEST(RunTest, StartRunsOnTheEngineThreadAndWaitReturnsTheResult) {
    TBatchFixture fx;
    TJobList jobs;
    jobs.AddFiles({fx.Ps("a.ps", 1), fx.Ps("b.ps", 1)});
    TScriptedPrompt prompt;
    TRecorder rec;
    TConversionRun run(jobs, prompt, &rec);
    ASSERT_TRUE(run.ConfirmOverwrites(fx.out));
    ASSERT_TRUE(run.Start(fx.Options()));
    // The refused call must also leave the first run alone: Wait below still returns both of its
    // files.
    EXPECT_FALSE(run.Start(fx.Options())); // one run at a time
    const TRunResult r = run.Wait();
    EXPECT_EQ(r.End, TRunEnd::Completed);
    EXPECT_EQ(r.ConvertedFiles.size(), 2u);
    EXPECT_EQ(rec.finished, 1);
    EXPECT_FALSE(run.Running());
    // A second run of the same list (answered Yes to All) reports the same paths again.
    prompt.answers = {TOverwriteAnswer::YesToAll};
    // Both outputs exist by now, so the questions have to be asked again before the second Start.
    // One Yes to All covers both files.
    ASSERT_TRUE(run.ConfirmOverwrites(fx.out));
    ASSERT_TRUE(run.Start(fx.Options()));
    EXPECT_EQ(run.Wait().ConvertedFiles, r.ConvertedFiles);
    // Two files from each of the two runs: the second run reports its files to the observer again
    // although the paths are the same.
    EXPECT_EQ(rec.converted.size(), 4u);
}

// Failures of single documents, each with the clear message it should give.
TEST(RunTest, FailuresNameTheInputAndTheReason) {
    TBatchFixture fx;
    // TMPDIR is pointed here so that whatever a worker leaves behind can be seen. The folder holds
    // one file that belongs to no job, victim.txt, which deletes.ps tries to delete.
    const std::string shared = (fx.dir.Path() / "shared-tmp").string();
    fs::create_directories(shared);
    test::WriteText(shared + "/victim.txt", "keep me");
    const char* oldTmp = std::getenv("TMPDIR");
    // Copied at once, because setenv may invalidate the pointer that getenv returned. After that
    // oldTmp serves only to tell whether the variable was set at all.
    const std::string savedTmp = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", shared.c_str(), 1);

    const std::string good = fx.Pdf("good.pdf", 2);
    // The first 500 bytes keep the PDF header but lose the end of the file, where the
    // cross-reference table and the trailer are.
    std::string truncated = ReadFile(good).substr(0, 500);
    struct Case {
        std::string input;
        std::string expect; // part of the message
    } cases[] = {
        {fx.in + "/missing.ps", "File " + fx.in + "/missing.ps does not exist."},
        {fx.Text("truncated.pdf", truncated), "wrote no page"},
        {fx.Text("empty.ps", ""), "wrote no page"},
        {fx.Text("deletes.ps", "%!PS\n(" + shared + "/victim.txt) deletefile\n72 72 72 72 rectfill showpage\n"),
         "Parser error"},
        {fx.Text("bad.ps", "%!PS\nnot_an_operator\n"), "/undefined"},
    };
    TJobList jobs;
    for (const auto& c : cases) jobs.AddFiles({c.input});
    // The good document goes last, so the failing cases take rows 0 to 4 and the index of a case
    // is also its row.
    jobs.AddFiles({good});
    // An existing output file survives its job's failure.
    test::WriteText(fx.out + "/empty.tif", "old");
    TScriptedPrompt prompt;
    // One answer is enough: empty.tif is the only output that exists. Its job may replace it and
    // then fails, and the old text must survive, so the old file may not be touched before a
    // conversion has succeeded.
    prompt.answers = {TOverwriteAnswer::Yes};
    TRecorder rec;
    TConversionRun run(jobs, prompt, &rec);
    const TRunResult r = run.Execute(fx.Options(4));
    EXPECT_EQ(r.End, TRunEnd::Completed);
    ASSERT_EQ(r.Failures.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(r.Failures[i].Row, i);
        EXPECT_NE(r.Failures[i].Message.find(cases[i].input), std::string::npos) << r.Failures[i].Message;
        EXPECT_NE(r.Failures[i].Message.find(cases[i].expect), std::string::npos) << r.Failures[i].Message;
        EXPECT_FALSE(jobs.Job(i).Done);
    }
    EXPECT_EQ(r.ConvertedFiles, (std::vector<std::string>{fx.out + "/good.tif"}));
    EXPECT_EQ(ReadFile(fx.out + "/empty.tif"), "old");
    EXPECT_EQ(ReadFile(shared + "/victim.txt"), "keep me");
    EXPECT_TRUE(fx.PartFiles().empty());
    // Every private temporary folder is gone.
    for (const auto& e : fs::directory_iterator(shared)) EXPECT_EQ(e.path().filename(), "victim.txt");
    // A variable that was not set before is removed again instead of being set to an empty string,
    // which programs may treat differently.
    if (oldTmp) ::setenv("TMPDIR", savedTmp.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

TEST(RunTest, LoopingDocumentIsEndedAtTheTimeLimit) {
    TBatchFixture fx;
    TJobList jobs;
    // An empty procedure repeated for ever: it writes no page and never ends by itself, so only
    // the time limit can finish the job.
    jobs.AddFiles({fx.Text("loop.ps", "%!PS\n{} loop\n")});
    TScriptedPrompt prompt;
    TConversionRun run(jobs, prompt);
    auto o = fx.Options(1);
    // A fraction on purpose: the message must show 1.5 and not a rounded number of seconds.
    o.JobTimeLimitSeconds = 1.5;
    const TRunResult r = run.Execute(o);
    EXPECT_EQ(r.End, TRunEnd::Completed);
    ASSERT_EQ(r.Failures.size(), 1u);
    EXPECT_EQ(r.Failures[0].Message,
              "Converting " + fx.in + "/loop.ps took longer than the time limit of 1.5 seconds and was ended.");
    EXPECT_TRUE(r.ConvertedFiles.empty());
    EXPECT_TRUE(fx.PartFiles().empty());
}

TEST(RunTest, AbortEndsRunningConversionsAtOnce) {
    TBatchFixture fx;
    TJobList jobs;
    jobs.AddFiles({fx.Text("loop1.ps", "%!PS\n{} loop\n"), fx.Text("loop2.ps", "%!PS\n{} loop\n")});
    TScriptedPrompt prompt;
    TRecorder rec;
    auto run = std::make_unique<TConversionRun>(jobs, prompt, &rec);
    ASSERT_TRUE(run->ConfirmOverwrites(fx.out));
    ASSERT_TRUE(run->Start(fx.Options(2))); // the default time limit of 10 minutes
    // Gives both workers time to start and enter their loops, so that the destructor meets running
    // conversions and not ones still being set up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    // Destroying the run ends the workers and waits for the engine thread, which still reports
    // OnRunFinished. The observer must therefore outlive the run; here rec is declared before it.
    run.reset(); // the window closes
    // Generous for a busy machine, but far below the limit of 10 minutes that the looping
    // documents would otherwise use up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(rec.finished, 1);
    EXPECT_TRUE(rec.converted.empty());
    EXPECT_TRUE(fx.PartFiles().empty());
    EXPECT_FALSE(jobs.Locked());
}

// However a run ends in the middle of a document, its workers are killed and reaped and their partial
// files and private folders removed.
TEST(RunTest, NoWorkerOrPartialFileOutlivesARunEndedMidDocument) {
    struct Case {
        const char* what;
        bool observerThrows; // else the run is destroyed (the window closes)
    } cases[] = {{"the run is destroyed", false}, {"an observer throws on the engine's thread", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TBatchFixture fx;
        const std::string tmp = fx.dir.File("tmp"), pidFile = fx.dir.File("pids");
        fs::create_directories(tmp);
        // Lasts for one case. The workers' private folders are then made below tmp, which makes
        // the check at the end, that tmp is empty, say something about them.
        test::TScopedTmpdir scoped(tmp);
        TJobList jobs;
        // The two documents play different parts: pages.pdf reports pages and so sets off the
        // throwing hook, while loop.ps keeps the other worker busy in a document that does not
        // end.
        jobs.AddFiles({fx.Text("loop.ps", "%!PS\n{} loop\n"), fx.Pdf("pages.pdf", 3)});
        TScriptedPrompt prompt;
        TRecorder rec;
        auto run = std::make_unique<TConversionRun>(jobs, prompt, &rec);
        auto o = fx.Options(2);
        o.JobTimeLimitSeconds = 120; // a bound for a broken run; the cases end long before
        o.WorkerPath = RecordingWorker(fx, pidFile);
        ASSERT_TRUE(run->ConfirmOverwrites(fx.out));
        if (c.observerThrows) {
            rec.onPage = [](size_t, int) { throw std::runtime_error("observer failed"); };
            TRunResult r;
            // The exception must not leave ConvertJobs: it comes back as End Failed with its text
            // in Error, after the worker still looping has been dealt with.
            EXPECT_NO_THROW(r = run->ConvertJobs(o));
            EXPECT_EQ(r.End, TRunEnd::Failed);
            EXPECT_NE(r.Error.find("observer failed"), std::string::npos) << r.Error;
            EXPECT_FALSE(run->Running());
        } else {
            ASSERT_TRUE(run->Start(o));
            // Waits up to 2000 times 10 ms, about 20 seconds, until both workers have written
            // their ids. Ending the run earlier could leave nothing to check.
            for (int i = 0; i < 2000 && RecordedPids(pidFile).size() < 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The id is written by the shell before it becomes the real worker; the pause lets
            // both get into their documents.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            run.reset();
        }
        const auto pids = RecordedPids(pidFile);
        // Without this count the loop below would pass on an empty list, having looked at no
        // process at all.
        EXPECT_EQ(pids.size(), 2u);
        for (pid_t pid : pids) EXPECT_TRUE(Gone(pid)) << "worker " << pid << " was left running or unreaped";
        EXPECT_TRUE(fx.PartFiles().empty());
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_FALSE(jobs.Locked());
    }
}

// A temporary folder that cannot be used fails the run with a message naming it, before any job begins.
TEST(RunTest, UnusableTemporaryFolderFailsTheRunNamingIt) {
    TBatchFixture fx;
    const std::string notAFolder = fx.Text("plain-file", "x");
    // Two ways for the folder to be unusable: the path does not exist, or it names a plain file.
    for (const std::string& folder : {fx.dir.File("missing"), notAFolder}) {
        SCOPED_TRACE(folder);
        test::TScopedTmpdir scoped(folder);
        TJobList jobs;
        jobs.AddFiles({fx.Ps("a.ps", 1)});
        TScriptedPrompt prompt;
        TConversionRun run(jobs, prompt);
        TRunResult r;
        EXPECT_NO_THROW(r = run.Execute(fx.Options()));
        EXPECT_EQ(r.End, TRunEnd::Failed);
        // rfind with position 0 asks whether the message begins with this text. The reason after
        // the colon comes from the system and is left open.
        EXPECT_EQ(r.Error.rfind("The temporary folder " + folder + " cannot be used: ", 0), 0u) << r.Error;
        EXPECT_TRUE(r.ConvertedFiles.empty());
        EXPECT_FALSE(jobs.Locked());
        EXPECT_FALSE(run.Running());
    }
}

// A host program that ignores SIGCHLD has its children collected by the system; the run still ends.
TEST(RunTest, RunEndsWhenTheSystemCollectsItsWorkers) {
    // The word struct is needed: a function of the same name hides the type. While SIGCHLD is
    // ignored the kernel discards the children's exit statuses, so waiting for a worker fails with
    // ECHILD instead of telling how it ended.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    TBatchFixture fx;
    TJobList jobs;
    jobs.AddFiles({fx.Ps("a.ps", 1), fx.Ps("b.ps", 1)});
    TScriptedPrompt prompt;
    TConversionRun run(jobs, prompt);
    ASSERT_TRUE(run.ConfirmOverwrites(fx.out));
    ASSERT_TRUE(run.Start(fx.Options(2)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls instead of calling Wait at once, since a run that is stuck would block the test for
    // good. After the deadline Abort gets it to end, so that Wait returns.
    while (run.Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool ended = !run.Running();
    if (!ended) run.Abort();
    const TRunResult r = run.Wait();
    ::sigaction(SIGCHLD, &old, nullptr);
    // Asserted only after the old signal handling is back: a failing ASSERT leaves the function at
    // once, and later tests would then run with SIGCHLD ignored.
    ASSERT_TRUE(ended) << "the run was still waiting for its workers after a minute";
    EXPECT_EQ(r.End, TRunEnd::Completed);
    EXPECT_EQ(r.ConvertedFiles, (std::vector<std::string>{fx.out + "/a.tif", fx.out + "/b.tif"}));
}

// Whatever a worker prints, and however it breaks its lines, what the run keeps of it stays small.
TEST(RunTest, EndlessWorkerOutputIsBounded) {
    // One fixture serves both cases. That works because neither leaves an a.tif behind; an
    // existing output would raise a question, and the prompt has no answers.
    TBatchFixture fx;
    struct Case {
        const char* what;
        // The first script prints 5,000,000 bytes without a line break, the second 40 lines of
        // 100,000 bytes. Bounding the length of a line or the number of lines alone would
        // therefore not be enough.
        std::string script;
    } cases[] = {
        {"one line without end", "head -c 5000000 /dev/zero | tr '\\0' x >&2\nexit 1\n"},
        {"many long lines", "i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero | tr '\\0' x; echo; i=$((i+1)); "
                            "done >&2\nexit 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string worker = fx.dir.File("chatty-worker");
        test::WriteText(worker, "#!/bin/sh\n" + c.script);
        ::chmod(worker.c_str(), 0755);
        TJobList jobs;
        jobs.AddFiles({fx.Ps("a.ps", 1)});
        TScriptedPrompt prompt;
        TConversionRun run(jobs, prompt);
        auto o = fx.Options(1);
        o.WorkerPath = worker;
        o.JobTimeLimitSeconds = 60;
        const TRunResult r = run.Execute(o);
        ASSERT_EQ(r.Failures.size(), 1u);
        const std::string& m = r.Failures[0].Message;
        // The exit status and the beginning of the output must survive the cutting, since they are
        // what explains the failure to the user.
        EXPECT_NE(m.find("the worker ended with status 1"), std::string::npos) << m.substr(0, 200);
        EXPECT_NE(m.find("xxxx"), std::string::npos) << "the start of the output is quoted";
        EXPECT_LT(m.size(), 64u * 1024) << "the failure message quotes everything the worker printed";
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true; // the workers of such builds run without a memory limit
#else
constexpr bool kSanitized = false;
#endif

// A document that allocates without end fails at the worker's memory limit, saying so.
TEST(RunTest, DocumentBeyondTheMemoryLimitFailsNamingTheLimit) {
    if (kSanitized) GTEST_SKIP() << "sanitizer builds run their workers without a memory limit";
    TBatchFixture fx;
    TJobList jobs;
    // Asks for a million strings of 16,000,000 bytes, about 16 TB. They stay on the operand stack
    // until the array is closed, so none can be collected, and a limit of 1 GiB is passed after
    // some 67 of them.
    jobs.AddFiles({fx.Text("hungry.ps", "%!PS\n/a [ 1000000 { 16000000 string } repeat ] def\n"), fx.Ps("fine.ps", 1)});
    TScriptedPrompt prompt;
    TConversionRun run(jobs, prompt);
    auto o = fx.Options(2);
    o.MemoryLimitBytes = uint64_t(1) << 30;
    o.JobTimeLimitSeconds = 120;
    const TRunResult r = run.Execute(o);
    ASSERT_EQ(r.Failures.size(), 1u);
    EXPECT_EQ(r.Failures[0].Message, "Converting " + fx.in + "/hungry.ps ran out of its memory limit of 1 GiB.");
    // The limit holds for a single worker: the document converted beside the hungry one is not
    // affected.
    EXPECT_EQ(r.ConvertedFiles, (std::vector<std::string>{fx.out + "/fine.tif"}));
}

TEST(RunTest, DefaultMemoryLimitSharesThePhysicalMemoryAtLeast2GiB) {
    constexpr uint64_t GiB = uint64_t(1) << 30;
    // The limit is the physical memory divided by the workers, but at least 2 GiB. 16 GiB over 4
    // workers gives 4; over 16 it would give 1 and is raised to 2. No known memory gives the
    // minimum, and 0 workers count as one, so 24 GiB stay 24.
    struct Case {
        uint64_t physical;
        unsigned workers;
        uint64_t limit;
    } cases[] = {{16 * GiB, 4, 4 * GiB}, {16 * GiB, 16, 2 * GiB}, {0, 1, 2 * GiB}, {24 * GiB, 0, 24 * GiB}};
    for (const auto& c : cases) EXPECT_EQ(DefaultMemoryLimit(c.physical, c.workers), c.limit) << c.physical << " " << c.workers;
    EXPECT_GT(PhysicalMemory(), 0u);
}

TEST(RunTest, MissingTargetFolderFailsWithAClearMessage) {
    TBatchFixture fx;
    TJobList jobs;
    jobs.AddFiles({fx.Ps("a.ps", 1)});
    TScriptedPrompt prompt;
    TConversionRun run(jobs, prompt);
    auto o = fx.Options();
    // A folder that is named but not there fails the jobs one by one, unlike an empty folder text,
    // which keeps the run from starting.
    o.TargetFolder = fx.out + "/not/there";
    const TRunResult r = run.Execute(o);
    ASSERT_EQ(r.Failures.size(), 1u);
    EXPECT_NE(r.Failures[0].Message.find("the target folder " + fx.out + "/not/there does not exist"), std::string::npos)
        << r.Failures[0].Message;
}

TEST(RunTest, ErrorLeavesTheRunWhenStoppingOnErrors) {
    TBatchFixture fx;
    TJobList jobs;
    jobs.AddFiles({fx.Ps("a.ps", 1), fx.in + "/missing.ps", fx.Ps("c.ps", 1), fx.Ps("d.ps", 1)});
    TScriptedPrompt prompt;
    TRecorder rec;
    TConversionRun run(jobs, prompt, &rec);
    auto o = fx.Options(4);
    o.StopOnError = true;
    // With four workers c.ps and d.ps may be converted before the missing file's turn comes.
    // Results are delivered in list order, so the error in row 1 ends the run before theirs and
    // their files must not appear.
    const TRunResult r = run.Execute(o);
    EXPECT_EQ(r.End, TRunEnd::Failed);
    EXPECT_EQ(r.Error, "File " + fx.in + "/missing.ps does not exist.");
    EXPECT_EQ(r.ConvertedFiles, (std::vector<std::string>{fx.out + "/a.tif"}));
    // One of four jobs was delivered, hence 25. Unlike a Stop, an error sets neither the progress
    // nor the marks back.
    EXPECT_EQ(rec.progress.back(), 25); // progress and marks stay as they were
    EXPECT_TRUE(jobs.Job(0).Done);
    EXPECT_FALSE(fs::exists(fx.out + "/c.tif"));
    EXPECT_FALSE(fs::exists(fx.out + "/d.tif"));
    EXPECT_TRUE(fx.PartFiles().empty());
    EXPECT_EQ(prompt.viewQuestions, 0);
}

TEST(RunTest, BrokenWorkersAndLibrariesFailOnlyTheirJob) {
    TBatchFixture fx;
    const std::string crasher = fx.dir.File("crashing-worker");
    // Reports a page before it dies, so a page line alone must not make the job count as
    // converted.
    test::WriteText(crasher, "#!/bin/sh\necho 'Page 1'\nkill -SEGV $$\n");
    ::chmod(crasher.c_str(), 0755);
    struct Case {
        std::string worker, library, expect;
    } cases[] = {
        {crasher, "", "crashed (signal 11)"},
        {fx.dir.File("no-such-worker"), "", "cannot start the worker"},
        {"", "/nonexistent/libgs-missing.so", "/nonexistent/libgs-missing.so cannot be loaded"},
    };
    for (const auto& c : cases) {
        TJobList jobs;
        jobs.AddFiles({fx.Ps("a.ps", 1)});
        TScriptedPrompt prompt;
        TConversionRun run(jobs, prompt);
        auto o = fx.Options();
        // An empty path stands for the default worker: the third case leaves it empty and still
        // gets as far as loading the library.
        o.WorkerPath = c.worker;
        o.LibraryPath = c.library;
        const TRunResult r = run.Execute(o);
        ASSERT_EQ(r.Failures.size(), 1u) << c.expect;
        EXPECT_NE(r.Failures[0].Message.find(c.expect), std::string::npos) << r.Failures[0].Message;
        EXPECT_TRUE(r.ConvertedFiles.empty());
    }
}

TEST(RunTest, RefusedResolutionIsShownAndTheDefaultUsed) {
    TBatchFixture fx;
    TJobList jobs;
    jobs.AddFiles({fx.Ps("a.ps", 1)});
    TScriptedPrompt prompt;
    TConversionRun run(jobs, prompt);
    auto o = fx.Options();
    o.ResolutionText = "0";
    const TRunResult r = run.Execute(o);
    // A resolution that is refused is not a failure of the run: the message is shown once and the
    // document is converted at 75 dpi, where a letter page is 8.5 * 75 = 637.5, so 638 pixels
    // wide.
    EXPECT_EQ(prompt.messages, (std::vector<std::string>{"The resolution cannot be negative"}));
    ASSERT_EQ(r.ConvertedFiles.size(), 1u);
    EXPECT_EQ(test::ReadTiffFacts(r.ConvertedFiles[0]).width, 638); // 75 dpi
}

// Documents the interpreter gets through only in part: the job is converted with errors, the pages it
// got are written, its lines are quoted, and the "Done" mark says so.
TEST(RunTest, DocumentsWithErrorsAreConvertedWithErrors) {
    TBatchFixture fx;
    // Announces three pages, writes one, says nothing: a stand-in for an interpreter that loses pages
    // quietly.
    const std::string onePage = fx.Ps("one.ps", 1);
    const std::string quiet = fx.dir.File("quiet-worker");
    // The third argument is the input path. For quiet.pdf the script prints the interpreter's
    // announcement of three pages and then converts the one-page document in its place; since exec
    // does not return, the second exec is reached only for the other inputs.
    test::WriteText(quiet, "#!/bin/sh\ncase \"$3\" in *quiet*) echo 'Processing pages 1 through 3.'; echo 'Page 1'; "
                           "exec '" + DefaultWorkerPath() + "' \"$1\" \"$2\" '" + onePage + "' \"$4\";; esac\n"
                           "exec '" + DefaultWorkerPath() + "' \"$@\"\n");
    ::chmod(quiet.c_str(), 0755);
    // Errors are noticed in two independent ways: fewer pages written than announced, or error
    // lines from the interpreter. not-a-page.pdf has all 3 pages and is found by its lines alone,
    // quiet.pdf prints no error and is found by 1 page against 3.
    struct Case {
        std::string name, pdf;
        int pages;          // written
        std::string errors; // part of the message; empty: converted cleanly
        std::string said;   // an interpreter line quoted
    } cases[] = {
        {"whole.pdf", test::PageTreePdf("[3 0 R 4 0 R 5 0 R]"), 3, "", ""},
        {"number-in-tree.pdf", test::PageTreePdf("[3 0 R 42 5 0 R]"), 1, "only 1 of its 3 pages were written",
         "page not found"},
        {"not-a-page.pdf", test::PageTreePdf("[3 0 R 4 0 R 5 0 R]", "<< /Type /Foo >>"), 3,
         "the interpreter reported errors in the document", "**** Error"},
        {"quiet.pdf", test::PageTreePdf("[3 0 R 4 0 R 5 0 R]"), 1, "only 1 of its 3 pages were written", ""},
    };
    TJobList jobs;
    for (const auto& c : cases) jobs.AddFiles({fx.Text(c.name, c.pdf)});
    TScriptedPrompt prompt;
    TRecorder rec;
    TConversionRun run(jobs, prompt, &rec);
    auto o = fx.Options(2);
    o.WorkerPath = quiet;
    const TRunResult r = run.Execute(o);
    EXPECT_EQ(r.End, TRunEnd::Completed);
    EXPECT_TRUE(r.Failures.empty());
    // A document converted with errors counts as converted and not as failed; it is listed in
    // WithErrors in addition.
    EXPECT_EQ(r.ConvertedFiles.size(), std::size(cases));
    size_t withErrors = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string out = fx.out + "/" + c.name.substr(0, c.name.find('.')) + ".tif";
        EXPECT_EQ(test::ReadTiffFacts(out).pages, c.pages);
        EXPECT_TRUE(jobs.Job(i).Done);
        EXPECT_EQ(jobs.Job(i).DoneWithErrors, !c.errors.empty());
        if (c.errors.empty()) continue;
        // withErrors walks through the run's list beside the cases, passing over the clean ones.
        // The check keeps the next line from reading past the end when an entry is missing; the
        // comparison after the loop finds entries too many.
        ASSERT_LT(withErrors, r.WithErrors.size());
        const TJobFailure& e = r.WithErrors[withErrors++];
        EXPECT_EQ(e.Row, i);
        EXPECT_EQ(e.Message.rfind("Converted " + fx.in + "/" + c.name + " with errors: " + c.errors + ".", 0), 0u)
            << e.Message;
        // For quiet.pdf there is no line to quote: an empty text is found in any message, so the
        // check passes there by design.
        EXPECT_NE(e.Message.find(c.said), std::string::npos) << e.Message;
    }
    EXPECT_EQ(withErrors, r.WithErrors.size());
    // The observer saw each of them as done (the window appends them to the converted files).
    EXPECT_EQ(rec.doneRows, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(prompt.viewQuestions, 1);
}

// A file that appears at an output path while the run goes on is not replaced unless the user said
// every file may be.
TEST(RunTest, OutputThatAppearsDuringTheRunIsKept) {
    struct Case {
        bool existsAtStart; // and answered Yes
        bool replaceAll;
        bool replaced;
        const char* why;
    } cases[] = {
        {false, false, false, "nobody was asked about it"},
        {false, true, true, "every file may be replaced"},
        {true, false, true, "answered Yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TBatchFixture fx;
        // Someone else writes a.tif while the document converts.
        const std::string worker = fx.dir.File("racing-worker");
        // The file is written after the overwrite questions and before the real worker takes over,
        // so it is there when the result is due to be delivered. The pattern on the input path
        // leaves b.ps undisturbed.
        test::WriteText(worker, "#!/bin/sh\ncase \"$3\" in */a.ps) echo appeared > '" + fx.out + "/a.tif';; esac\nexec '" +
                                    DefaultWorkerPath() + "' \"$@\"\n");
        ::chmod(worker.c_str(), 0755);
        if (c.existsAtStart) test::WriteText(fx.out + "/a.tif", "old");
        TJobList jobs;
        jobs.AddFiles({fx.Ps("a.ps", 1), fx.Ps("b.ps", 1)});
        TScriptedPrompt prompt;
        // Used up only where a.tif exists at the start; in the other cases no question is asked.
        prompt.answers = {TOverwriteAnswer::Yes};
        TConversionRun run(jobs, prompt);
        auto o = fx.Options(1);
        o.WorkerPath = worker;
        o.ReplaceAll = c.replaceAll;
        const TRunResult r = run.Execute(o);
        EXPECT_EQ(r.End, TRunEnd::Completed);
        EXPECT_TRUE(r.Failures.empty());
        // echo ends its text with a line break, hence the one in the comparison. In the third case
        // the worker overwrites the old file too, so anything else found here is the conversion.
        EXPECT_EQ(ReadFile(fx.out + "/a.tif") != "appeared\n", c.replaced);
        EXPECT_EQ(jobs.Job(0).Done, c.replaced);
        EXPECT_EQ(jobs.Job(0).ConvertMark, c.replaced); // kept as if answered No
        EXPECT_TRUE(jobs.Job(1).Done);
        EXPECT_EQ(r.ConvertedFiles.size(), c.replaced ? 2u : 1u);
        EXPECT_TRUE(fx.PartFiles().empty());
    }
}

TEST(RunTest, MoveFileIntoReplacesOnlyWhenAllowed) {
    struct Case {
        TMoveMethod method;
        bool targetThere, replace;
        // 0 for a move that was made, else an errno value. EEXIST tells the caller that a target
        // was in the way and was left alone.
        int result;
    } cases[] = {
        {TMoveMethod::Automatic, false, false, 0},      {TMoveMethod::Automatic, true, false, EEXIST},
        {TMoveMethod::Automatic, true, true, 0},        {TMoveMethod::LinkThenUnlink, false, false, 0},
        {TMoveMethod::LinkThenUnlink, true, false, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.method)) + " " + std::to_string(c.targetThere) + " " + std::to_string(c.replace));
        TempDir dir;
        const std::string from = dir.File("new"), to = dir.File("target");
        test::WriteText(from, "new");
        if (c.targetThere) test::WriteText(to, "old");
        EXPECT_EQ(MoveFileInto(from, to, c.replace, c.method), c.result);
        const bool moved = c.result == 0;
        EXPECT_EQ(ReadFile(to), moved ? "new" : "old");
        // After a refusal the source is still there and both files keep their text, so nothing is
        // lost and the caller decides what becomes of the source.
        EXPECT_EQ(fs::exists(from), !moved);
    }
}

// An output that is a symbolic link stays one; the file it leads to gets the conversion, wherever it is.
TEST(RunTest, OutputLinkIsKeptAndItsTargetReplaced) {
    TBatchFixture fx;
    const std::string elsewhere = fx.dir.File("elsewhere");
    fs::create_directories(elsewhere);
    // A folder on another file system, when the machine has one at hand.
    struct TOtherFs {
        // Stays empty when there is no /dev/shm, when it is on the same file system as the
        // fixture, or when no folder could be made in it. The case that needs it is then skipped.
        std::string path;
        explicit TOtherFs(const fs::path& near) {
            struct stat here {}, shm {};
            std::string t = "/dev/shm/vellumor-test-XXXXXX";
            // Different device numbers mean different file systems, between which rename fails
            // with EXDEV. mkdtemp writes the final name over the X characters, so it needs the
            // string's own buffer.
            if (::stat(near.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
                ::mkdtemp(t.data()))
                path = t;
        }
        ~TOtherFs() {
            // The overload with an error code is used because an exception leaving a destructor
            // ends the program.
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
        std::string File(const std::string& name) const { return path + "/" + name; }
    } shmDir(fx.dir.Path());
    const std::string otherFs = shmDir.path;
    struct Case {
        std::string name;   // of the job's output
        std::string link;   // what the link in the output folder holds
        std::string target; // the file that gets the pages
        // False for chain although its target exists by then: the case rel has already written
        // that file and made it read-only, so writing it again could fail. Both jobs deliver two
        // pages to it, so their order does not matter.
        bool targetThere;
    } cases[] = {
        {"rel", "../elsewhere/rel-target.tif", elsewhere + "/rel-target.tif", true},
        {"abs", elsewhere + "/abs-target.tif", elsewhere + "/abs-target.tif", true},
        {"chain", "rel.tif", elsewhere + "/rel-target.tif", false}, // through the first link
        {"dangling", elsewhere + "/new-target.tif", elsewhere + "/new-target.tif", false},
        {"otherfs", otherFs.empty() ? "" : shmDir.File("shm-target.tif"), shmDir.File("shm-target.tif"), true},
    };
    TJobList jobs;
    for (const auto& c : cases) {
        if (c.link.empty()) continue; // no other file system here
        jobs.AddFiles({fx.Ps(c.name + ".ps", 2)});
        if (c.targetThere) {
            test::WriteText(c.target, "old");
            ::chmod(c.target.c_str(), 0444);
        }
        // The link text is stored as it is given; a relative one is resolved from the output
        // folder that holds the link, not from the working directory.
        fs::create_symlink(c.link, fx.out + "/" + c.name + ".tif");
    }
    TScriptedPrompt prompt;
    prompt.answers = {TOverwriteAnswer::YesToAll};
    TConversionRun run(jobs, prompt);
    const TRunResult r = run.Execute(fx.Options(2));
    // The message is streamed only when the check fails, so Failures[0] is not read from an empty
    // list.
    EXPECT_TRUE(r.Failures.empty()) << r.Failures[0].Message;
    for (const auto& c : cases) {
        if (c.link.empty()) continue;
        SCOPED_TRACE(c.name);
        const std::string out = fx.out + "/" + c.name + ".tif";
        EXPECT_TRUE(fs::is_symlink(out));
        EXPECT_EQ(fs::read_symlink(out).string(), c.link);
        EXPECT_EQ(test::ReadTiffFacts(c.target).pages, 2);
    }
    EXPECT_TRUE(fx.PartFiles().empty());
    if (!otherFs.empty()) {
        // A rename cannot cross file systems, so the pages have to be copied into the target's
        // folder first. Only the target itself may be left there.
        for (const auto& e : fs::directory_iterator(shmDir.path))
            EXPECT_EQ(e.path().filename(), "shm-target.tif") << "a copy was left beside the target";
    }
}

// Deleting an output that is a link removes the link; the file outside keeps its contents and its
// permissions.
TEST(RunTest, DeleteExistingFileNeverTouchesWhatALinkLeadsTo) {
    TempDir dir;
    const std::string target = dir.File("outside.tif"), link = dir.File("link.tif");
    test::WriteText(target, "theirs");
    ::chmod(target.c_str(), 0444);
    fs::create_symlink(target, link);
    DeleteExistingFile(link);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(target), "theirs");
    // chmod follows links, so making the link writable before deleting it would change the outside
    // file. Permissions still at 0444 show that this did not happen.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read |
                                                                    fs::perms::others_read);
    // A plain read-only file is made writable and deleted.
    test::WriteText(dir.File("plain.tif"), "x");
    ::chmod(dir.File("plain.tif").c_str(), 0444);
    DeleteExistingFile(dir.File("plain.tif"));
    EXPECT_FALSE(fs::exists(dir.File("plain.tif")));
}

// Any name the file system allows converts, in the input and in the target folder.
TEST(RunTest, NamesThatAreNotPlainConvert) {
    // When adding a case, mind that a \x escape takes in every hexadecimal digit that follows: a
    // byte before a letter from a to f has to end its string literal there. In the names below the
    // next character is none of these.
    struct Case {
        std::string folder, input, output;
    } cases[] = {
        {"out", "caf\xE9.ps", "caf\xE9.tif"},              // Latin-1: not UTF-8
        {"out", "lone-\x80-byte.ps", "lone-\x80-byte.tif"},
        {"out", "a|b.ps", "a|b.tif"},
        {"out", "100%d.ps", "100%d.tif"},
        {"out-\xFF|%d", "plain.ps", "plain.tif"},          // the target folder
        {"r\xE9sum\xE9|%s", "\xE9t\xE9.ps", "\xE9t\xE9.tif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        TBatchFixture fx;
        const std::string out = fx.dir.File(c.folder);
        fs::create_directories(out);
        TJobList jobs;
        // Two pages, because Ghostscript replaces %d in an output name by the page number. If the
        // name reached it as it is, the pages would land in separate files and the listing below
        // would differ.
        jobs.AddFiles({fx.Ps(c.input, 2)});
        TScriptedPrompt prompt;
        TConversionRun run(jobs, prompt);
        auto o = fx.Options(1);
        o.TargetFolder = out;
        const TRunResult r = run.Execute(o);
        EXPECT_TRUE(r.Failures.empty()) << r.Failures[0].Message;
        EXPECT_EQ(test::ReadTiffFacts(out + "/" + c.output).pages, 2);
        std::vector<std::string> there;
        for (const auto& e : fs::directory_iterator(out)) there.push_back(e.path().filename().string());
        EXPECT_EQ(there, std::vector<std::string>{c.output}) << "the output and nothing else";
    }
}

TEST(RunTest, TiffPageCountFollowsTheChain) {
    TempDir dir;
    // Two directories of one entry each, then a third offset that points back at the first.
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // A directory entry takes 12 bytes. Its contents do not matter, since counting pages only has
    // to step over it.
    const std::string entry(12, '\1');
    // The header takes bytes 0 to 7 and points to 8. A directory is 2 bytes for the entry count,
    // 12 for the entry and 4 for the next offset, 18 in all, so the second begins at 26 and the
    // file ends at 44. The s suffix keeps the zero bytes inside the literals.
    const std::string two = "II*\0"s + le32(8) + "\1\0"s + entry + le32(26) + "\1\0"s + entry + le32(0);
    const std::string loop = "II*\0"s + le32(8) + "\1\0"s + entry + le32(26) + "\1\0"s + entry + le32(8);
    // Ends two bytes into the second directory's entry, so the offset that should follow it cannot
    // be read. The directory was reached and still counts, which gives 2.
    const std::string cut = two.substr(0, 30);
    struct Case {
        std::string bytes;
        // For a loop no particular count is asked for, only that the function returns and that the
        // number is not above the size of the file in bytes.
        bool bounded; // a loop: some count, but it ends
        int pages;
    } cases[] = {{two, false, 2}, {cut, false, 2}, {"II*\0"s + le32(0), false, 0}, {"not a tiff", false, 0},
                 {loop, true, 0}};
    for (const auto& c : cases) {
        test::WriteText(dir.File("t.tif"), c.bytes);
        const int n = TiffPageCount(dir.File("t.tif"));
        if (c.bounded) EXPECT_LE(n, int(c.bytes.size())) << "a looping chain ends";
        else EXPECT_EQ(n, c.pages) << c.bytes.size();
    }
}

// A worker guards itself where the run cannot: it keeps the time limit it was given, and ends at once
// when the run that started it is gone.
TEST(RunTest, WorkerKeepsItsOwnGuards) {
    TBatchFixture fx;
    const std::string loop = fx.Text("loop.ps", "%!PS\n{} loop\n");
    struct Case {
        const char* what;
        // The worker compares the process id it is given with its parent. This test starts it
        // directly, so its own id passes, while 1 stands for a run that is gone.
        std::string runPid, timeLimit;
        bool signalled;
        int value; // signal or exit status
    } cases[] = {
        {"its own time limit", std::to_string(::getpid()), "1", true, SIGALRM},
        {"its run is not its parent", "1", "", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env;
        // Variables of the same prefix that the tests were started with are left out, so the
        // worker sees only the settings of the case.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VELLUMOR_", 0) != 0) env.push_back(*e);
        env.push_back("VELLUMOR_RUN_PID=" + c.runPid);
        if (!c.timeLimit.empty()) env.push_back("VELLUMOR_TIME_LIMIT=" + c.timeLimit);
        TWorkerProcess w;
        const auto t0 = std::chrono::steady_clock::now();
        // Start returns an empty string on success and otherwise the reason. The arguments are the
        // device, the resolution, the input and the output.
        ASSERT_EQ(w.Start({DefaultWorkerPath(), "tiffg4", "75", loop, fx.out + "/loop.tif"}, env), "");
        const pid_t pid = w.Pid();
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
            // WNOWAIT leaves the ended worker to be collected by Reap, which needs its status.
            // With WNOHANG the call also returns 0 while the worker still runs; si_pid is then 0,
            // so it has to be compared as well.
            siginfo_t info{};
            ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Killed before the assertion, which leaves the function: a looping worker must not
        // outlive a failed test.
        if (!ended) w.Kill();
        ASSERT_TRUE(ended) << "the worker ran on";
        ASSERT_TRUE(w.Reap(true));
        if (c.signalled) {
            ASSERT_TRUE(WIFSIGNALED(w.Status()));
            EXPECT_EQ(WTERMSIG(w.Status()), c.value);
        } else {
            ASSERT_TRUE(WIFEXITED(w.Status()));
            EXPECT_EQ(WEXITSTATUS(w.Status()), c.value);
        }
    }
}

// Both the caption shown to the user and the name of the device are accepted, but only exactly:
// one blank too many gives an empty string, and so does png16m, which Ghostscript knows but which
// writes no TIFF.
TEST(RunTest, ColourModesByCaptionOrDevice) {
    EXPECT_EQ(DeviceForMode("1-bit G4 fax"), "tiffg4");
    EXPECT_EQ(DeviceForMode("32-bit CMYK"), "tiff32nc");
    EXPECT_EQ(DeviceForMode("tiff12nc"), "tiff12nc");
    EXPECT_EQ(DeviceForMode("tiffg4 "), "");
    EXPECT_EQ(DeviceForMode("png16m"), "");
}

} // namespace
} // namespace vellumor

// Stands outside the namespace, hence the qualified names. The affinity it changes belongs to the
// calling thread, so the old mask has to be put back for the tests that follow.
TEST(RunTest, DefaultWorkerCountFollowsTheCoresThisProcessMayUse) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first core this process may use and not simply core 0, which a container or
    // taskset may have excluded; setting a mask without any permitted core fails.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0); // as under "taskset -c N"
    // Stored first and checked only after the old mask is back, so that the check runs with the
    // thread's affinity already restored.
    const unsigned limited = vellumor::AvailableCores();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(limited, 1u);
    EXPECT_EQ(vellumor::AvailableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
}
