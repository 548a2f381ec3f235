// Runs in which a document is converted in page ranges by several workers at once: real workers and
// Ghostscript, the merged files checked with libtiff's tools against whole-document conversions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/run.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class TYesPrompt : public TRunPrompt {
public:
    TOverwriteAnswer AskOverwrite(const std::string&, const std::string&) override { return TOverwriteAnswer::YesToAll; }
    bool AskViewConverted(const std::string&) override { return false; }
    void ShowMessage(const std::string&) override {}
};

class TPages : public TRunObserver {
public:
    std::mutex m;
    std::vector<std::pair<size_t, int>> pages;
    std::vector<int> progress;
    std::vector<size_t> started;
    void OnProgress(int p) override {
        std::lock_guard l(m);
        progress.push_back(p);
    }
    void OnJobStarted(size_t row) override {
        std::lock_guard l(m);
        started.push_back(row);
    }
    void OnJobPage(size_t row, int page, int) override {
        std::lock_guard l(m);
        pages.emplace_back(row, page);
    }
};

// A folder of inputs, an output folder, a private temporary folder, and a worker that records the
// process id of every start (the run's workers and the range workers alike) before doing its work;
// `script` (shell code) runs first and may end the worker early.
struct TSplitFixture {
    TempDir dir;
    std::string in = dir.File("in"), out = dir.File("out"), tmp = dir.File("tmp"), pidFile = dir.File("pids");
    test::TScopedTmpdir scopedTmp{tmp};
    TSplitFixture() {
        for (const auto& d : {in, out, tmp}) fs::create_directories(d);
    }
    std::string Ps(const std::string& name, int pages, int busyLoopPerPage = 0) {
        test::WritePostScript(in + "/" + name, pages);
        if (busyLoopPerPage > 0) {
            // Each page costs time to interpret: the same pages, a loop before each.
            std::ifstream f(in + "/" + name);
            std::stringstream text;
            text << f.rdbuf();
            const std::string slow = std::regex_replace(
                text.str(), std::regex("showpage\n"), "0 1 " + std::to_string(busyLoopPerPage) + " { pop } for showpage\n");
            test::WriteText(in + "/" + name, slow);
        }
        return in + "/" + name;
    }
    std::string Pdf(const std::string& name, int pages) {
        const std::string ps = Ps(name + ".ps", pages), pdf = in + "/" + name;
        EXPECT_TRUE(test::MakePdf(ps, pdf));
        fs::remove(ps);
        return pdf;
    }
    std::string Worker(const std::string& script = "") const {
        const std::string path = dir.File("recording-worker");
        test::WriteText(path, "#!/bin/sh\necho $$ >> '" + pidFile + "'\n" + script + "\nexec '" + DefaultWorkerPath() + "' \"$@\"\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<pid_t> Pids() const {
        std::vector<pid_t> pids;
        std::ifstream f(pidFile);
        for (long pid; f >> pid;) pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }
    TRunOptions Options(unsigned workers, const std::string& folder) const {
        TRunOptions o;
        o.TargetFolder = folder;
        o.ResolutionText = "60";
        o.Workers = workers;
        o.StopOnError = false;
        o.WorkerPath = Worker();
        o.JobTimeLimitSeconds = 300;
        return o;
    }
    bool NothingLeft() const {
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".part") return false;
        return fs::is_empty(tmp);
    }
};

// Ended: gone, or dead and waiting to be collected. A range worker is a child of the run's worker; when
// the run ends that worker's process group at once, the range workers are killed with it (they run no
// more code), finish dying on their own and are collected by the system in its own time.
bool Dead(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
}
bool Ended(pid_t pid) {
    for (int i = 0; i < 200 && !Dead(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Dead(pid);
}

bool HaveTiffTools() {
    return test::RunCommand("for t in tiffcmp tiffinfo tiffdump; do command -v $t; done | wc -l").find('3') != std::string::npos;
}

std::string TagsOf(const std::string& path) {
    return std::regex_replace(test::RunCommand("tiffinfo '" + path + "' 2>&1"), std::regex("(  DateTime: |TIFF Directory at offset )[^\n]*\n"), "");
}

TEST(SplitRunTest, DocumentsSplitOverFreeWorkersComeOutAsWholeConversions) {
    if (!HaveTiffTools()) GTEST_SKIP() << "libtiff's tools (tiffcmp, tiffinfo, tiffdump) are not installed";
    TSplitFixture fx;
    const std::vector<std::string> inputs = {fx.Pdf("long-pdf.pdf", 24), fx.Ps("long-ps.ps", 20)};
    // The reference: each document converted whole.
    const std::string wholeDir = fx.dir.File("whole");
    fs::create_directories(wholeDir);
    {
        TJobList jobs;
        jobs.AddFiles(inputs);
        TYesPrompt prompt;
        TConversionRun run(jobs, prompt);
        auto o = fx.Options(2, wholeDir);
        o.Split = false;
        ASSERT_TRUE(run.Execute(o).Failures.empty());
    }
    struct Case {
        const char* what;
        unsigned workers;
        bool split;
        size_t workerStarts; // the run's workers and their range workers
    };
    const Case cases[] = {
        {"two documents, eight workers: four ranges each", 8, true, 2 * (1 + 4)},
        {"two documents, five workers: two ranges, then the three workers left", 5, true, (1 + 2) + (1 + 3)},
        {"as many documents as workers: none split", 2, true, 2},
        {"splitting off", 8, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(fx.pidFile);
        for (const auto& e : fs::directory_iterator(fx.out)) fs::remove(e.path());
        TJobList jobs;
        jobs.AddFiles(inputs);
        TYesPrompt prompt;
        TPages obs;
        TConversionRun run(jobs, prompt, &obs);
        auto o = fx.Options(c.workers, fx.out);
        o.Split = c.split;
        const TRunResult r = run.Execute(o);
        ASSERT_EQ(r.End, TRunEnd::Completed);
        ASSERT_TRUE(r.Failures.empty()) << r.Failures.front().Message;
        const std::vector<std::string> names = {"long-pdf.tif", "long-ps.tif"};
        EXPECT_EQ(r.ConvertedFiles, (std::vector<std::string>{fx.out + "/" + names[0], fx.out + "/" + names[1]}));
        EXPECT_EQ(fx.Pids().size(), c.workerStarts);
        for (const auto& j : jobs.Jobs()) EXPECT_TRUE(j.Done) << j.Caption;
        for (const auto& name : names) {
            const std::string whole = wholeDir + "/" + name, ours = fx.out + "/" + name;
            EXPECT_EQ(test::RunCommand("tiffcmp -t '" + whole + "' '" + ours + "' >/dev/null 2>&1; echo $?"), "0\n") << name;
            EXPECT_EQ(TagsOf(ours), TagsOf(whole)) << name;
        }
        // Progress: the PDF's pages (the only ones the interpreter announces) counted across its ranges,
        // rising to its last page; the bar never goes back.
        std::vector<int> pdfPages;
        for (const auto& [row, page] : obs.pages)
            if (row == 0) pdfPages.push_back(page);
        ASSERT_FALSE(pdfPages.empty());
        EXPECT_TRUE(std::is_sorted(pdfPages.begin(), pdfPages.end()));
        EXPECT_EQ(pdfPages.back(), 24);
        EXPECT_TRUE(std::is_sorted(obs.progress.begin(), obs.progress.end()));
        EXPECT_EQ(obs.progress.back(), 100);
        for (pid_t pid : fx.Pids()) EXPECT_TRUE(Ended(pid)) << pid;
        EXPECT_TRUE(fx.NothingLeft());
    }
}

TEST(SplitRunTest, PdfSplitMatchesWholeConversionInEveryDevice) {
    if (!HaveTiffTools()) GTEST_SKIP() << "libtiff's tools (tiffcmp, tiffinfo, tiffdump) are not installed";
    TSplitFixture fx;
    const std::string pdf = fx.Pdf("doc.pdf", 13);
    for (const char* device : {"tiffg3", "tifflzw", "tiffgray", "tiff32nc"}) {
        SCOPED_TRACE(device);
        std::string outputs[2];
        for (const bool split : {false, true}) {
            const std::string folder = fx.dir.File(std::string(device) + (split ? "-split" : "-whole"));
            fs::create_directories(folder);
            TJobList jobs;
            jobs.AddFiles({pdf});
            TYesPrompt prompt;
            TConversionRun run(jobs, prompt);
            auto o = fx.Options(3, folder);
            o.DeviceName = device;
            o.Split = split;
            fs::remove(fx.pidFile);
            ASSERT_TRUE(run.Execute(o).Failures.empty());
            EXPECT_EQ(fx.Pids().size(), split ? 4u : 1u);
            outputs[split] = folder + "/doc.tif";
        }
        EXPECT_EQ(test::RunCommand("tiffcmp -t '" + outputs[0] + "' '" + outputs[1] + "' >/dev/null 2>&1; echo $?"), "0\n");
        EXPECT_EQ(TagsOf(outputs[1]), TagsOf(outputs[0]));
        const std::string dump = test::RunCommand("tiffdump '" + outputs[1] + "'");
        for (int k = 0; k < 13; ++k)
            EXPECT_NE(dump.find("PageNumber (297) SHORT (3) 2<" + std::to_string(k) + " 0>"), std::string::npos) << k;
    }
}

// A PostScript document's own page count is a hint: a wrong one costs no page, and without one the
// document is counted by the interpreter when enough workers are free to make up for the count.
TEST(SplitRunTest, PostScriptPageCountsRightWrongOrMissing) {
    if (!HaveTiffTools()) GTEST_SKIP() << "libtiff's tools (tiffcmp, tiffinfo, tiffdump) are not installed";
    struct Case {
        const char* what;
        std::string declared; // replaces the "%%Pages: 12" line
        unsigned workers;
        size_t workerStarts;
    };
    const Case cases[] = {
        {"declared rightly", "%%Pages: 12", 3, 1 + 3},
        {"declared too high: the ranges past the end are empty", "%%Pages: 40", 8, 1 + 4},
        {"declared too low: the last range runs to the end", "%%Pages: 8", 8, 1 + 2},
        {"declared at the end", "%%Pages: (atend)", 3, 1 + 3},
        {"not declared, three workers: counted", "%%Creator: test", 3, 1 + 3},
        {"not declared, two workers: not worth counting", "%%Creator: test", 2, 1},
    };
    TSplitFixture fx;
    const std::string ps = fx.Ps("doc.ps", 12);
    std::ifstream f(ps);
    std::stringstream text;
    text << f.rdbuf();
    const std::string wholeDir = fx.dir.File("whole");
    fs::create_directories(wholeDir);
    {
        TJobList jobs;
        jobs.AddFiles({ps});
        TYesPrompt prompt;
        TConversionRun run(jobs, prompt);
        auto o = fx.Options(1, wholeDir);
        ASSERT_TRUE(run.Execute(o).Failures.empty());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string doc = std::regex_replace(text.str(), std::regex("%%Pages: 12"), c.declared);
        if (c.declared == "%%Pages: (atend)") doc = std::regex_replace(doc, std::regex("%%EOF"), "%%Trailer\n%%Pages: 12\n%%EOF");
        test::WriteText(ps, doc);
        fs::remove(fx.pidFile);
        TJobList jobs;
        jobs.AddFiles({ps});
        TYesPrompt prompt;
        TConversionRun run(jobs, prompt);
        const TRunResult r = run.Execute(fx.Options(c.workers, fx.out));
        ASSERT_TRUE(r.Failures.empty()) << r.Failures.front().Message;
        // A wrong count in the document's comments is no page lost.
        EXPECT_TRUE(r.WithErrors.empty()) << r.WithErrors.front().Message;
        EXPECT_EQ(fx.Pids().size(), c.workerStarts);
        EXPECT_EQ(test::RunCommand("tiffcmp -t '" + wholeDir + "/doc.tif' '" + fx.out + "/doc.tif' >/dev/null 2>&1; echo $?"), "0\n");
        EXPECT_EQ(TagsOf(fx.out + "/doc.tif"), TagsOf(wholeDir + "/doc.tif"));
        EXPECT_TRUE(fx.NothingLeft());
    }
}

// Names the interpreter would read its own way reach it as plain links, for the page count and every range.
TEST(SplitRunTest, OddNamesSplitLikeAnyOther) {
    TSplitFixture fx;
    const std::string pdf = fx.in + "/odd %d |name.pdf";
    fs::rename(fx.Pdf("plain.pdf", 12), pdf);
    TJobList jobs;
    jobs.AddFiles({pdf});
    TYesPrompt prompt;
    TConversionRun run(jobs, prompt);
    const TRunResult r = run.Execute(fx.Options(3, fx.out));
    ASSERT_TRUE(r.Failures.empty()) << r.Failures.front().Message;
    EXPECT_EQ(fx.Pids().size(), 1u + 3u);
    ASSERT_EQ(r.ConvertedFiles.size(), 1u);
    EXPECT_EQ(test::ReadTiffFacts(r.ConvertedFiles[0]).pages, 12);
    EXPECT_TRUE(fx.NothingLeft());
}

// A range worker that converts each range it is handed through the real worker's --pages mode, and
// runs `script` (shell code, which may end it) when it is handed the range that begins at page `first`.
std::string FailingRangeWorker(TSplitFixture& fx, int first, const std::string& script) {
    const std::string path = fx.dir.File("failing-range-worker");
    test::WriteText(path, "#!/bin/sh\necho $$ >> '" + fx.pidFile + "'\n"
                          "if [ \"$1\" = --ranges ]; then\n"
                          "  while read -r first last file; do\n"
                          "    if [ \"$first\" = " + std::to_string(first) + " ]; then sleep 1; " + script + "; fi\n"
                          "    VELLUMOR_RUN_PID=$$ '" + DefaultWorkerPath() + "' --pages \"$first\" \"$last\" \"$2\" \"$3\" \"$4\" \"$file\" || exit $?\n"
                          "    echo done >&3\n"
                          "  done\n"
                          "  exit 0\n"
                          "fi\n"
                          "exec '" + DefaultWorkerPath() + "' \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// A range that fails fails its document with that range's messages, and ends the other range workers:
// a range of the first wave, and one of the second that a worker took after finishing its first.
TEST(SplitRunTest, FailingRangeFailsTheDocument) {
    struct Case {
        const char* what;
        int pages;    // of the PDF, cut over 4 workers
        int first;    // the first page of the failing range
        std::string script;
        std::vector<std::string> said;
    };
    const std::string error = "echo 'Error: /undefined in nosuchthing'; echo 'vellumor-worker: Parser error' >&2; exit 1";
    const Case cases[] = {
        // 1-5, 6-10, 11-15, 16-20
        {"the interpreter reports an error", 20, 6, error, {"failed: Parser error", "Error: /undefined in nosuchthing"}},
        {"the interpreter crashes", 20, 6, "kill -SEGV $$", {"The interpreter crashed (signal 11)"}},
        // 1-16, 17-32, 33-48, 49-64, then 65-72, 73-79, 80-86, ...
        {"a late range reports an error", 128, 73, error, {"failed: Parser error", "Error: /undefined in nosuchthing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TSplitFixture fx;
        TJobList jobs;
        jobs.AddFiles({fx.Pdf("doc.pdf", c.pages), fx.Ps("other.ps", 2)});
        TYesPrompt prompt;
        TConversionRun run(jobs, prompt);
        auto o = fx.Options(8, fx.out);
        o.WorkerPath = FailingRangeWorker(fx, c.first, c.script);
        const TRunResult r = run.Execute(o);
        ASSERT_EQ(r.Failures.size(), 1u);
        EXPECT_EQ(r.Failures[0].Row, 0u);
        for (const auto& s : c.said) EXPECT_NE(r.Failures[0].Message.find(s), std::string::npos) << r.Failures[0].Message;
        EXPECT_EQ(r.ConvertedFiles, (std::vector<std::string>{fx.out + "/other.tif"}));
        EXPECT_FALSE(fs::exists(fx.out + "/doc.tif"));
        EXPECT_EQ(fx.Pids().size(), 1u + 4u + 1u); // doc.pdf by 4 range workers, other.ps whole
        for (pid_t pid : fx.Pids()) EXPECT_TRUE(Ended(pid)) << pid;
        EXPECT_TRUE(fx.NothingLeft());
    }
}

// More ranges than workers: each worker takes the next range when it has finished one; the pages come
// out in order, as the whole conversion has them.
TEST(SplitRunTest, WorkersTakeTheNextRangeAndPagesStayInOrder) {
    if (!HaveTiffTools()) GTEST_SKIP() << "libtiff's tools (tiffcmp, tiffinfo, tiffdump) are not installed";
    TSplitFixture fx;
    // 70 pages over 2 workers: 1-18, 19-35, then 36-44, 45-51, 52-56, ..., 67-69, 70.
    const std::string pdf = fx.Pdf("doc.pdf", 70);
    std::string outputs[2];
    for (const bool split : {false, true}) {
        const std::string folder = fx.dir.File(split ? "split" : "whole");
        fs::create_directories(folder);
        TJobList jobs;
        jobs.AddFiles({pdf});
        TYesPrompt prompt;
        TPages obs;
        TConversionRun run(jobs, prompt, &obs);
        auto o = fx.Options(2, folder);
        o.Split = split;
        fs::remove(fx.pidFile);
        const TRunResult r = run.Execute(o);
        ASSERT_TRUE(r.Failures.empty()) << r.Failures.front().Message;
        EXPECT_TRUE(r.WithErrors.empty()) << r.WithErrors.front().Message;
        EXPECT_EQ(fx.Pids().size(), split ? 1u + 2u : 1u);
        outputs[split] = folder + "/doc.tif";
        if (split) {
            std::vector<int> pages;
            for (const auto& [row, page] : obs.pages) pages.push_back(page);
            ASSERT_FALSE(pages.empty());
            EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
            EXPECT_EQ(pages.back(), 70);
        }
    }
    EXPECT_EQ(test::RunCommand("tiffcmp -t '" + outputs[0] + "' '" + outputs[1] + "' >/dev/null 2>&1; echo $?"), "0\n");
    EXPECT_EQ(TagsOf(outputs[1]), TagsOf(outputs[0]));
    const std::string dump = test::RunCommand("tiffdump '" + outputs[1] + "'");
    for (int k = 0; k < 70; ++k)
        EXPECT_NE(dump.find("PageNumber (297) SHORT (3) 2<" + std::to_string(k) + " 0>"), std::string::npos) << k;
    EXPECT_TRUE(fx.NothingLeft());
}

// Closing the window, Stop (for a document after the one in progress) and the time limit end every
// range worker of a split document, and leave no range file behind.
TEST(SplitRunTest, EndingARunEndsEveryRangeWorker) {
    enum How { Abort, Stop, TimeLimit };
    for (const How how : {Abort, Stop, TimeLimit}) {
        SCOPED_TRACE(how == Abort ? "abort" : how == Stop ? "stop" : "time limit");
        TSplitFixture fx;
        TJobList jobs;
        // Two slow documents over eight workers: four ranges each.
        jobs.AddFiles({fx.Ps("a.ps", 16, how == Stop ? 300000 : 10000000), fx.Ps("b.ps", 16, 10000000)});
        TYesPrompt prompt;
        auto run = std::make_unique<TConversionRun>(jobs, prompt);
        auto o = fx.Options(8, fx.out);
        if (how == TimeLimit) o.JobTimeLimitSeconds = 3;
        ASSERT_TRUE(run->ConfirmOverwrites(fx.out));
        ASSERT_TRUE(run->Start(o));
        for (int i = 0; i < 3000 && fx.Pids().size() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(fx.Pids().size(), 10u);
        TRunResult r;
        if (how == Abort) {
            run.reset();
        } else {
            if (how == Stop) run->Stop();
            r = run->Wait();
        }
        for (pid_t pid : fx.Pids())
            EXPECT_TRUE(Ended(pid)) << "worker " << pid << " outlived the run: "
                                    << test::RunCommand("cat /proc/" + std::to_string(pid) + "/stat");
        EXPECT_TRUE(fx.NothingLeft());
        EXPECT_FALSE(fs::exists(fx.out + "/b.tif"));
        if (how == Stop) {
            // The document in progress completes; the next one does not.
            EXPECT_EQ(r.End, TRunEnd::Stopped);
            EXPECT_EQ(r.ConvertedFiles, (std::vector<std::string>{fx.out + "/a.tif"}));
            EXPECT_EQ(test::ReadTiffFacts(fx.out + "/a.tif").pages, 16);
        }
        if (how == TimeLimit) {
            ASSERT_EQ(r.Failures.size(), 2u);
            EXPECT_NE(r.Failures[0].Message.find("time limit of 3 seconds"), std::string::npos) << r.Failures[0].Message;
        }
    }
}

} // namespace
} // namespace vellumor
