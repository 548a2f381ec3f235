// Runs from the main window: the overwrite questions, the run on the engine's workers while the
// window stays responsive, progress, "Done" marks, Stop, the closing question and the viewer, and what
// the colour mode and resolution lists hand to the interpreter. Most runs use a stand-in worker that
// records its arguments and writes a one-entry TIFF; the end-to-end runs use Ghostscript.
#include "scripted_prompt.h"

#include "app/form1.h"
#include "app/joblistmodel.h"
#include "support/documents.h"
#include "support/tempdir.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

using namespace vellumor;
using vellumor::test::TPromptScope;
namespace fs = std::filesystem;

// QSignalSpy stores signal arguments as QVariants, which need the type to be known to Qt's
// meta-type system. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(vellumor::TRunResult)

namespace {

constexpr int kRunTimeoutMs = 120000;

// A missing file reads as an empty string, so comparing the result with known contents simply
// fails to match.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A folder with input documents, an output folder and the stand-in worker.
struct TRunFolder {
    vellumor::test::TempDir dir;
    QString in, out, worker, log;

    TRunFolder() {
        in = QString::fromStdString(dir.File("in"));
        out = QString::fromStdString(dir.File("out"));
        QDir().mkpath(in);
        QDir().mkpath(out);
        // A TIFF header with one directory entry: enough for the run to count the output as a page.
        const char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before a worker can copy it.
        std::ofstream(dir.File("page.tif"), std::ios::binary).write(tiff, sizeof tiff);
        log = QString::fromStdString(dir.File("calls.log"));
        worker = QString::fromStdString(dir.File("worker.sh"));
        // The arguments are device, resolution, input and output. The script finds the other files
        // through its own folder, so it needs no setup beyond its path. Words in the input's path
        // choose the behaviour: slow, loop, bad or errors. The call is logged before anything
        // else, so a job shows up in the log while it is still waiting, which
        // closingTheWindowEndsTheRun relies on.
        vellumor::test::WriteText(worker.toStdString(),
                                  "#!/bin/sh\n"
                                  "here=$(dirname \"$0\")\n"
                                  "echo \"$1 $2 $(basename \"$3\")\" >> \"$here/calls.log\"\n"
                                  // A slow job waits until the test releases it (at most a minute).
                                  "case \"$3\" in *slow*) n=0; while [ ! -e \"$here/release\" ] && [ $n -lt 1200 ]; do "
                                  "sleep 0.05; n=$((n+1)); done;; esac\n"
                                  // A looping document never ends; it has begun its output.
                                  "case \"$3\" in *loop*) echo $$ > \"$here/loop.pid\"; echo partial > \"$4\"; "
                                  "while :; do sleep 0.05; done;; esac\n"
                                  // A document the interpreter rejects, with a long story on stderr.
                                  "case \"$3\" in *bad*) echo 'Error: /undefined in foo' >&2; "
                                  "echo 'Operand stack:' >&2; echo '   --nostringval--' >&2; "
                                  "echo 'vellumor-worker: the interpreter stopped with code -100' >&2; exit 1;; esac\n"
                                  // A document the interpreter gets through only in part.
                                  "case \"$3\" in *errors*) echo 'Processing pages 1 through 3.'; "
                                  "echo '   **** Error: page not found.';; esac\n"
                                  "cp \"$here/page.tif\" \"$4\"\n");
        // The script is written as a plain text file, so it needs the execute permission before it
        // can be started as a worker.
        fs::permissions(worker.toStdString(), fs::perms::owner_all);
    }
    // Creates input documents (their contents do not matter to the stand-in worker).
    QStringList Inputs(const QStringList& names) const {
        QStringList paths;
        for (const QString& name : names) {
            paths << in + QLatin1Char('/') + name;
            vellumor::test::WritePostScript(paths.back().toStdString(), 1);
        }
        return paths;
    }
    QString Out(const QString& name) const { return out + QLatin1Char('/') + name; }
    // Lets the slow jobs of the stand-in worker finish.
    void ReleaseSlowJobs() const { vellumor::test::WriteText(dir.File("release"), ""); }
    // No log file means that the worker was never started, which gives an empty list. Otherwise
    // there is one line per start, in the form "device resolution file name".
    QStringList Calls() const {
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

// A main window wired to a recording viewer.
struct TWindow {
    TForm1 form;
    QStringList converted;
    int viewerShown = 0;

    explicit TWindow(const TRunFolder& folder, bool standIn = true) {
        form.SetViewer([this](const QString& path) { converted << path; }, [this] { ++viewerShown; });
        form.ComboBox_Dir_Target->setText(folder.out);
        if (standIn) form.RunOptions.WorkerPath = folder.worker.toStdString();
        form.show();
    }
    void Add(TPromptScope& prompt, const QStringList& files) {
        // The answer has to be queued before the click, because the form asks for the files while
        // the click is being handled.
        prompt->openAnswers.push_back(files);
        QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    }
    QStringList DoneColumn() {
        QStringList done;
        for (int r = 0; r < form.JobModel().rowCount(); ++r)
            done << form.JobModel().data(form.JobModel().index(r, TJobListModel::ColDone)).toString();
        return done;
    }
    // Clicks Run and waits for the end of the run; false when no run started.
    bool Run() {
        // The spy exists before the click, so a run that ends early is still counted.
        QSignalSpy finished(&form, &TForm1::RunFinished);
        QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
        if (!form.Running()) return false;
        // wait() only reports a signal that arrives while it is waiting. The count covers one that
        // was already there.
        return finished.wait(kRunTimeoutMs) || finished.count() > 0;
    }
};

} // namespace

// Each test builds its prompt, folder and window in that order. The window is therefore destroyed
// first, while the folder and the prompt it uses still exist. Slots ending in _data supply the
// rows for the test of the same name.
class TestConversionRun : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the tests, so the settings are redirected before the first window is made.
    void initTestCase() {
        vellumor::test::IsolateSettings();
        qRegisterMetaType<vellumor::TRunResult>();
    }

    void emptyTargetFolderStopsAtOnce();
    void emptyJobListStillAsks();
    void threeJobsEndToEnd();
    void overwriteAnswers_data();
    void overwriteAnswers();
    void stopDuringSecondOfFiveJobs();
    void secondStopEndsRunningDocuments_data();
    void secondStopEndsRunningDocuments();
    void progressAndStatusFollowPages();
    void interpreterErrorIsShortWithDetails();
    void convertedWithErrorsIsMarkedAndShown();
    void missingTargetFolderIsCreated();
    void deviceAndResolutionReachTheInterpreter();
    void grayAt75DpiEndToEnd();
    void failedJobLeavesTheRun();
    void closingTheWindowEndsTheRun();
};

void TestConversionRun::emptyTargetFolderStopsAtOnce() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder);
    w.Add(prompt, folder.Inputs({"a.ps"}));
    // Run() keeps a spy of its own, so this one is needed to show that a refused run does not
    // announce an end either.
    QSignalSpy finished(&w.form, &TForm1::RunFinished);
    // The target is cleared only after the document was added, so the missing folder is the one
    // thing that can stop this run.
    w.form.ComboBox_Dir_Target->clear();
    QVERIFY(!w.Run());
    QCOMPARE(prompt->errors.size(), size_t(1));
    QCOMPARE(prompt->errors[0].caption, QStringLiteral("Error"));
    QCOMPARE(prompt->errors[0].text, QStringLiteral("Target Path doesn't exist. Process stopped."));
    QVERIFY(prompt->overwriteQuestions.isEmpty());
    QVERIFY(prompt->yesNoQuestions.isEmpty());
    QVERIFY(folder.Calls().isEmpty());
    QCOMPARE(finished.count(), 0);
    QVERIFY(w.form.BitBtn2->isEnabled());
}

void TestConversionRun::emptyJobListStillAsks() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder);
    // The queue is filled before the run, since the closing question comes up during it. Without
    // an entry the answer would be No and the viewer would stay shut.
    prompt->yesNoAnswers.push_back(true);
    // An empty list still counts as a run: it starts, finishes with a full bar, and Yes opens the
    // viewer although nothing was converted.
    QVERIFY(w.Run());
    QVERIFY(prompt->overwriteQuestions.isEmpty());
    QCOMPARE(w.form.CGauge11->value(), 100);
    QCOMPARE(prompt->yesNoQuestions, QStringList{"Would you like to view converted files?"});
    QCOMPARE(w.viewerShown, 1);
}

void TestConversionRun::threeJobsEndToEnd() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder, /*standIn=*/false); // Ghostscript in the real worker
    w.Add(prompt, folder.Inputs({"one.ps", "two.ps", "three.ps"}));
    QList<int> progress;
    connect(w.form.CGauge11, &QProgressBar::valueChanged, this, [&](int v) { progress << v; });
    bool disabledDuringRun = false, stopAndExitEnabled = false;
    connect(w.form.CGauge11, &QProgressBar::valueChanged, this, [&](int v) {
        // With three jobs the bar passes 33 after the first one (100 / 3 rounded down), when the
        // run is certainly still going. The buttons are looked at then, since they are enabled
        // again by the time Run() returns.
        if (v != 33) return;
        disabledDuringRun = !w.form.BitBtn1->isEnabled() && !w.form.BitBtn4->isEnabled() &&
                            !w.form.BitBtn10->isEnabled() && !w.form.BitBtn5->isEnabled() &&
                            !w.form.BitBtn2->isEnabled() && !w.form.BitBtn8->isEnabled() &&
                            !w.form.ComboBox1->isEnabled() && !w.form.ComboBox2->isEnabled();
        stopAndExitEnabled = w.form.BitBtn3->isEnabled() && w.form.BitBtn9->isEnabled();
    });
    prompt->yesNoAnswers.push_back(false);
    QVERIFY(w.Run());

    // Other values may come in between, so only the order of 33, 66 and the last 100 is checked.
    QVERIFY2(progress.indexOf(33) >= 0 && progress.indexOf(66) > progress.indexOf(33) &&
                 progress.lastIndexOf(100) > progress.indexOf(66),
             qPrintable(QString("progress %1").arg([&] {
                 // The lambda joins the values seen into the failure message.
                 QStringList s;
                 for (int v : progress) s << QString::number(v);
                 return s.join(',');
             }())));
    QCOMPARE(w.form.CGauge11->value(), 100);
    QVERIFY(disabledDuringRun);
    QVERIFY(stopAndExitEnabled);
    for (QWidget* c : std::initializer_list<QWidget*>{w.form.BitBtn1, w.form.BitBtn2, w.form.BitBtn8, w.form.ComboBox1})
        QVERIFY(c->isEnabled());
    QCOMPARE(w.DoneColumn(), (QStringList{"Yes", "Yes", "Yes"}));
    const QStringList outputs{folder.Out("one.tif"), folder.Out("two.tif"), folder.Out("three.tif")};
    // The viewer gets the outputs in the order of the job list.
    QCOMPARE(w.converted, outputs);
    for (const QString& out : outputs) {
        const auto facts = vellumor::test::ReadTiffFacts(out.toStdString());
        QCOMPARE(facts.pages, 1);
        QCOMPARE(facts.compression, std::string("CCITT Group 4"));
        QCOMPARE(facts.width, 2550); // 8.5 inches at 300 dpi
    }
    QCOMPARE(prompt->yesNoQuestions.size(), qsizetype(1));
    QCOMPARE(w.viewerShown, 0); // answered No
}

void TestConversionRun::overwriteAnswers_data() {
    QTest::addColumn<QStringList>("existing");      // output files there before the run
    QTest::addColumn<QList<int>>("answers");        // TOverwriteAnswer values, in order
    QTest::addColumn<int>("questions");             // overwrite questions asked
    QTest::addColumn<QStringList>("done");          // the "Done" column afterwards
    QTest::addColumn<QStringList>("kept");          // existing files left untouched
    QTest::addColumn<bool>("ran");
    using A = TOverwriteAnswer;
    // One of three outputs exists, so a single question is expected although three jobs run.
    QTest::newRow("yes") << QStringList{"a.tif"} << QList<int>{int(A::Yes)} << 1 << QStringList{"Yes", "Yes", "Yes"}
                         << QStringList{} << true;
    QTest::newRow("no keeps the file") << QStringList{"a.tif"} << QList<int>{int(A::No)} << 1
                                       << QStringList{"", "Yes", "Yes"} << QStringList{"a.tif"} << true;
    // Cancelling at the second file leaves the first unconverted too, although nothing stood in
    // its way: the questions are settled before any job starts.
    QTest::newRow("cancel runs nothing") << QStringList{"b.tif"} << QList<int>{int(A::Cancel)} << 1
                                         << QStringList{"", "", ""} << QStringList{"b.tif"} << false;
    // All three outputs exist. No answers the first question and "yes to all" the second, so the
    // third is never asked. All three end up converted, which shows that "yes to all" also covers
    // the file refused before it.
    QTest::newRow("no, then yes to all") << QStringList{"a.tif", "b.tif", "c.tif"}
                                         << QList<int>{int(A::No), int(A::YesToAll)} << 2
                                         << QStringList{"Yes", "Yes", "Yes"} << QStringList{} << true;
}

void TestConversionRun::overwriteAnswers() {
    QFETCH(QStringList, existing);
    QFETCH(QList<int>, answers);
    QFETCH(int, questions);
    QFETCH(QStringList, done);
    QFETCH(QStringList, kept);
    QFETCH(bool, ran);
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder);
    w.Add(prompt, folder.Inputs({"a.ps", "b.ps", "c.ps"}));
    // The word "old" marks a file as untouched. It is compared again after the run to tell kept
    // files from overwritten ones.
    for (const QString& name : existing) vellumor::test::WriteText(folder.Out(name).toStdString(), "old");
    for (int a : answers) prompt->overwriteAnswers.push_back(TOverwriteAnswer(a));
    prompt->yesNoAnswers.push_back(false);

    QCOMPARE(w.Run(), ran);
    QCOMPARE(prompt->overwriteQuestions.size(), qsizetype(questions));
    // Questions follow the job order, so the first one names the first existing output.
    QCOMPARE(prompt->overwriteQuestions.front(),
             QStringLiteral("File %1 already exists! \r\n Are you sure you want to overwrite it?")
                 .arg(folder.Out(existing.front())));
    QCOMPARE(w.DoneColumn(), done);
    QStringList expectedConverted;
    // A job refused by the user has an empty mark and must not reach the viewer either.
    for (int i = 0; i < 3; ++i)
        if (done[i] == QLatin1String("Yes")) expectedConverted << folder.Out(QStringList{"a.tif", "b.tif", "c.tif"}[i]);
    QCOMPARE(w.converted, expectedConverted);
    for (const QString& name : existing)
        QCOMPARE(ReadFile(folder.Out(name).toStdString()) == "old", kept.contains(name));
    // The closing question belongs to a run that took place. After Cancel it must not appear.
    QCOMPARE(prompt->yesNoQuestions.size(), qsizetype(ran ? 1 : 0));
}

void TestConversionRun::stopDuringSecondOfFiveJobs() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder);
    w.Add(prompt, folder.Inputs({"j1.ps", "j2-slow.ps", "j3.ps", "j4.ps", "j5.ps"}));
    // The first job's result arrives while the second (slow) one converts: press Stop then (a moment
    // later: a Stop that lands in the very instant the engine passes from one job to the next ends the
    // run before the next job, by design).
    QStringList doneWhenStopped;
    connect(w.form.CGauge11, &QProgressBar::valueChanged, this, [&](int v) {
        // One job of five puts the bar at 20. The second condition matters for the second run of
        // this test, which passes 20 again with this connection still in place: the list is no
        // longer empty by then, so Stop is not pressed a second time.
        if (v == 20 && doneWhenStopped.isEmpty()) {
            doneWhenStopped = w.DoneColumn();
            QTimer::singleShot(100, &w.form, [&] {
                QTest::mouseClick(w.form.BitBtn3, Qt::LeftButton);
                // The slow job is released only after the click, so it is sure to be converting
                // when Stop arrives.
                folder.ReleaseSlowJobs();
            });
        }
    });
    prompt->yesNoAnswers.push_back(true);
    QVERIFY(w.Run());
    QCOMPARE(doneWhenStopped, (QStringList{"Yes", "", "", "", ""}));
    // The second job completed, nothing after it was converted, the marks are gone, progress is 0.
    QCOMPARE(w.converted, (QStringList{folder.Out("j1.tif"), folder.Out("j2-slow.tif")}));
    QVERIFY(QFile::exists(folder.Out("j2-slow.tif")));
    for (const char* name : {"j3.tif", "j4.tif", "j5.tif"}) QVERIFY(!QFile::exists(folder.Out(QLatin1String(name))));
    // Stopping clears the marks of finished jobs as well, although their files stay and are still
    // handed to the viewer.
    QCOMPARE(w.DoneColumn(), (QStringList{"", "", "", "", ""}));
    QCOMPARE(w.form.CGauge11->value(), 0);
    // The request must not outlast its run, or the next one would stop at once.
    QVERIFY(!w.form.StopRequested);
    QCOMPARE(prompt->yesNoQuestions, QStringList{"Would you like to view converted files?"});
    QCOMPARE(w.viewerShown, 1);

    // The next run starts afresh and adds every output again (the viewer keeps both runs).
    prompt->overwriteAnswers.push_back(TOverwriteAnswer::YesToAll);
    // The first two outputs exist by now, which is why an overwrite answer was queued. The release
    // file is still there as well, so the slow job no longer waits.
    QVERIFY(w.Run());
    // Two outputs from the stopped run and five from the full one; nothing is removed from the
    // record in between.
    QCOMPARE(w.converted.size(), qsizetype(2 + 5));
    QCOMPARE(w.converted.count(folder.Out("j1.tif")), qsizetype(2));
    QCOMPARE(w.DoneColumn(), (QStringList{"Yes", "Yes", "Yes", "Yes", "Yes"}));
}

void TestConversionRun::secondStopEndsRunningDocuments_data() {
    QTest::addColumn<bool>("standIn");
    QTest::newRow("stand-in worker") << true;
    QTest::newRow("interpreter") << false;
}

void TestConversionRun::secondStopEndsRunningDocuments() {
    QFETCH(bool, standIn);
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder, standIn);
    // One worker for each document, so that all three are being converted when Stop is pressed.
    w.form.RunOptions.Workers = 3;
    const QStringList inputs = folder.Inputs({"a-loop.ps", "b-slow.ps", "c-slow.ps"});
    // For the interpreter: a document that never ends.
    vellumor::test::WriteText(inputs[0].toStdString(), "%!PS\n{ 1 pop } loop\n");
    w.Add(prompt, inputs);
    QSignalSpy finished(&w.form, &TForm1::RunFinished);
    QTest::mouseClick(w.form.BitBtn2, Qt::LeftButton);
    QVERIFY(w.form.Running());
    // Stays 0 with the real interpreter, which skips the process check at the end. That check
    // sends signal 0, which delivers nothing and only tells whether the process exists.
    pid_t pid = 0;
    if (standIn) {
        // Gives 0 while the file is missing or still empty, so the polling below goes on until a
        // whole number can be read.
        const auto readPid = [&] {
            QFile pidFile(QString::fromStdString(folder.dir.File("loop.pid")));
            return pidFile.open(QIODevice::ReadOnly) ? static_cast<pid_t>(pidFile.readAll().trimmed().toInt()) : 0;
        };
        QTRY_VERIFY((pid = readPid()) > 0);
    } else {
        QTest::qWait(1500); // the interpreter is inside the loop
    }

    // The first Stop says at once that the run is stopping; the looping document goes on.
    QTest::mouseClick(w.form.BitBtn3, Qt::LeftButton);
    QCOMPARE(w.form.RunStatus->text(), QStringLiteral("Stopping after the current document..."));
    // A quiet 700 ms shows that the first Stop lets running documents carry on. A failed wait is
    // the expected result here.
    QVERIFY(!finished.wait(700));
    QVERIFY(w.form.Running());

    // The second one ends it.
    const auto t0 = std::chrono::steady_clock::now();
    QTest::mouseClick(w.form.BitBtn3, Qt::LeftButton);
    // The run may already have ended while the click was handled, in which case wait() alone would
    // miss the signal.
    QVERIFY(finished.count() > 0 || finished.wait(2000));
    QVERIFY(std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2));
    QVERIFY(!w.form.Running());
    QVERIFY(w.form.BitBtn2->isEnabled());
    QVERIFY(w.form.RunStatus->text().isEmpty());
    QCOMPARE(w.DoneColumn(), (QStringList{"", "", ""}));
    QVERIFY(w.converted.isEmpty());
    // The worker is gone and nothing it began is left in the target folder.
    if (pid > 0) QVERIFY(::kill(pid, 0) != 0);
    // The looping script had already written part of its output, so an empty folder means that it
    // was cleaned up. Hidden files are listed too, so that a leftover under a hidden name would be
    // noticed.
    QCOMPARE(QDir(folder.out).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestConversionRun::interpreterErrorIsShortWithDetails() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder);
    w.Add(prompt, folder.Inputs({"bad.ps"}));
    QVERIFY(w.Run());
    QCOMPARE(prompt->exceptions.size(), qsizetype(1));
    const QString& text = prompt->exceptions[0];
    QVERIFY2(text.contains(QStringLiteral("bad.ps")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("code -100")), qPrintable(text));
    // The message must be a single line with the document and the code. The interpreter's stack
    // dump belongs only in the details, checked below.
    QVERIFY2(!text.contains(QStringLiteral("Operand stack")) && !text.contains(QLatin1Char('\n')), qPrintable(text));
    const QString& details = prompt->exceptionDetails[0];
    QVERIFY2(details.contains(QStringLiteral("Error: /undefined in foo")), qPrintable(details));
    QVERIFY2(details.contains(QStringLiteral("Operand stack:")), qPrintable(details));
}

void TestConversionRun::convertedWithErrorsIsMarkedAndShown() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder);
    w.Add(prompt, folder.Inputs({"fine.ps", "errors.ps"}));
    prompt->yesNoAnswers.push_back(true);
    QVERIFY(w.Run());
    QCOMPARE(w.DoneColumn(), (QStringList{"Yes", "Yes, with errors"}));
    // Both files reach the viewer; what went wrong is said before the closing question.
    QCOMPARE(w.converted, (QStringList{folder.Out("fine.tif"), folder.Out("errors.tif")}));
    QCOMPARE(prompt->exceptions.size(), qsizetype(1));
    const QString& text = prompt->exceptions[0];
    QVERIFY2(text.contains(QStringLiteral("errors.ps")) && text.contains(QStringLiteral("only 1 of its 3 pages")),
             qPrintable(text));
    QVERIFY2(prompt->exceptionDetails[0].contains(QStringLiteral("**** Error: page not found.")),
             qPrintable(prompt->exceptionDetails[0]));
    // Unlike a failed job, one with errors does not end the run, so the closing question still
    // comes.
    QCOMPARE(prompt->yesNoQuestions.size(), qsizetype(1));
    QCOMPARE(w.viewerShown, 1);
}

void TestConversionRun::missingTargetFolderIsCreated() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder);
    // Two levels are missing, so creating just the last folder would not be enough.
    const QString target = folder.out + QStringLiteral("/new/deeper");
    w.form.ComboBox_Dir_Target->setText(target);
    w.Add(prompt, folder.Inputs({"doc.ps"}));
    QVERIFY(w.Run());
    QVERIFY(QFile::exists(target + QStringLiteral("/doc.tif")));
    QVERIFY(prompt->exceptions.isEmpty());
    QVERIFY(prompt->errors.empty());

    // A folder that cannot be made: said before anything runs.
    vellumor::test::WriteText(folder.dir.File("plain"), "");
    // "plain" is a file, so no folder can be made below it.
    w.form.ComboBox_Dir_Target->setText(QString::fromStdString(folder.dir.File("plain")) + QStringLiteral("/sub"));
    // The button is clicked directly because no end of a run is to be waited for: the refusal must
    // be complete when the click returns.
    QTest::mouseClick(w.form.BitBtn2, Qt::LeftButton);
    QVERIFY(!w.form.Running());
    QCOMPARE(prompt->errors.size(), size_t(1));
    QVERIFY2(prompt->errors[0].text.contains(QStringLiteral("plain/sub")), qPrintable(prompt->errors[0].text));
}

void TestConversionRun::progressAndStatusFollowPages() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder, /*standIn=*/false);
    // Two workers let both documents advance together, which is what puts the order of the
    // progress values to the test.
    w.form.RunOptions.Workers = 2;
    // Two documents of four pages converted side by side: the bar moves before either finishes.
    const QStringList inputs{folder.in + QStringLiteral("/one.pdf"), folder.in + QStringLiteral("/two.pdf")};
    for (const QString& in : inputs) {
        const std::string ps = in.toStdString() + ".ps";
        vellumor::test::WritePostScript(ps, 4);
        // The PDF inputs are made with Ghostscript. Where that does not work the test is skipped,
        // not failed, since the window is not at fault.
        if (!vellumor::test::MakePdf(ps, in.toStdString())) QSKIP("gs cannot make the PDF input");
    }
    w.Add(prompt, inputs);
    QStringList statuses;
    QList<int> values;
    // The status is read at the moment the bar moves, so each text belongs to the value stored
    // with it.
    connect(w.form.CGauge11, &QProgressBar::valueChanged, this, [&](int v) {
        values << v;
        statuses << w.form.RunStatus->text();
    });
    prompt->yesNoAnswers.push_back(false);
    QVERIFY(w.Run());
    // Steps for whole documents alone would give little more than 50 and 100. More than three
    // values means that pages move the bar as well.
    QVERIFY2(values.size() > 3, qPrintable(QString::number(values.size())));
    // Pages from two documents arrive interleaved, but the bar must not go back.
    QVERIFY(std::is_sorted(values.begin(), values.end()));
    bool pageShown = false;
    // One text naming the page, the page count of 4 and the document count of 2 is enough; the
    // exact wording is left open.
    for (const QString& st : statuses)
        if (st.contains(QStringLiteral("page")) && st.contains(QStringLiteral("of 4")) &&
            st.contains(QStringLiteral("of 2")))
            pageShown = true;
    QVERIFY2(pageShown, qPrintable(statuses.join(QLatin1Char('|'))));
}

void TestConversionRun::deviceAndResolutionReachTheInterpreter() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder);
    w.Add(prompt, folder.Inputs({"doc.ps"}));
    // Entry m is the device expected for item m of the colour mode list. The order must match that
    // list, and a new mode needs an entry here, or the index runs past the end.
    const QStringList devices{"tiffg3", "tiffg4", "tifflzw", "tiffpack", "tiffgray", "tiff12nc", "tiff24nc", "tiff32nc"};
    QStringList expected;
    for (int m = 0; m < w.form.ComboBox1->count(); ++m) {
        w.form.ComboBox1->setCurrentIndex(m);
        for (int r = 0; r < w.form.ComboBox2->count(); ++r) {
            w.form.ComboBox2->setCurrentIndex(r);
            // The first run finds no output and asks nothing, so one answer is always left over.
            // This does no harm, as every answer is the same.
            prompt->overwriteAnswers.push_back(TOverwriteAnswer::Yes);
            QVERIFY(w.Run());
            expected << QStringLiteral("%1 %2 doc.ps").arg(devices[m], w.form.ComboBox2->itemText(r));
        }
    }
    // One comparison covers the values, their order and the number of starts: one for each pair of
    // mode and resolution.
    QCOMPARE(folder.Calls(), expected);
}

void TestConversionRun::grayAt75DpiEndToEnd() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder, /*standIn=*/false);
    w.Add(prompt, folder.Inputs({"gray.ps"}));
    // Choosing by text keeps this test independent of the order of the lists.
    w.form.ComboBox1->setCurrentText(QStringLiteral("8-bit gray"));
    w.form.ComboBox2->setCurrentText(QStringLiteral("75"));
    QVERIFY(w.Run());
    const auto facts = vellumor::test::ReadTiffFacts(folder.Out("gray.tif").toStdString());
    QCOMPARE(facts.pages, 1);
    QCOMPARE(facts.bitsPerSample, 8);
    QCOMPARE(facts.samplesPerPixel, 1);
    // The exact width is 612 * 75 / 72 = 637.5, so either way of rounding is accepted.
    QVERIFY2(facts.width >= 637 && facts.width <= 638, qPrintable(QString::number(facts.width))); // 612 pt at 75 dpi
}

void TestConversionRun::failedJobLeavesTheRun() {
    TPromptScope prompt;
    TRunFolder folder;
    TWindow w(folder, /*standIn=*/false);
    const QStringList inputs = folder.Inputs({"first.ps", "gone.ps", "third.ps"});
    w.Add(prompt, inputs);
    // The input disappears only after it was added, so the failure happens in the run and not when
    // the list is filled.
    QFile::remove(inputs[1]);
    // This Yes is never used. It is queued so that a closing question asked by mistake would also
    // open the viewer.
    prompt->yesNoAnswers.push_back(true);
    QVERIFY(w.Run());
    // The error is shown with a message naming the input; the run ended there without the question.
    QCOMPARE(prompt->exceptions.size(), qsizetype(1));
    QVERIFY2(prompt->exceptions[0].contains(QStringLiteral("gone.ps")), qPrintable(prompt->exceptions[0]));
    QVERIFY(prompt->yesNoQuestions.isEmpty());
    QCOMPARE(w.converted, QStringList{folder.Out("first.tif")});
    // A failure keeps the marks of jobs finished before it, whereas Stop clears them all. The
    // third job is never converted.
    QCOMPARE(w.DoneColumn(), (QStringList{"Yes", "", ""}));
    QVERIFY(!QFile::exists(folder.Out("third.tif")));
    QVERIFY(w.form.BitBtn2->isEnabled());
}

void TestConversionRun::closingTheWindowEndsTheRun() {
    TPromptScope prompt;
    TRunFolder folder;
    // Held by pointer so that the test can destroy the window at a chosen moment and time it.
    auto w = std::make_unique<TWindow>(folder);
    w->Add(prompt, folder.Inputs({"a-slow.ps", "b.ps"}));
    QSignalSpy closed(&w->form, &TForm1::Closed);
    QTest::mouseClick(w->form.BitBtn2, Qt::LeftButton);
    QVERIFY(w->form.Running());
    QTRY_VERIFY(folder.Calls().size() >= 1); // the slow job is converting (and is never released)
    // Closing has to be accepted in the middle of a run, without asking anything.
    QVERIFY(w->form.close());
    QCOMPARE(closed.count(), 1);
    // The application ends with the window: the run must not hold it for the slow job.
    const auto t0 = std::chrono::steady_clock::now();
    w.reset();
    // The slow script would wait about a minute by itself (1200 rounds of 0.05 s), so staying
    // below 30 seconds shows that the run was cut short and not waited out.
    QVERIFY(std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30));
    // The script copies its output only after the wait, so a file here would mean that the job had
    // been allowed to finish.
    QVERIFY(!QFile::exists(folder.Out("a-slow.tif")));
    QVERIFY(prompt->yesNoQuestions.isEmpty());
}

// Supplies main() with the application object that the windows need.
QTEST_MAIN(TestConversionRun)
#include "tst_conversionrun.moc"
