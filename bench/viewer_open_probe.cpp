// viewer-open-probe FILE [--first-page-only]: opens FILE in the viewer window (offscreen Qt) as a user
// would and prints, one "key value..." line each, what bench_memory reads from it:
//   first_page_ms MS                      show() until the first page is in the page view
//   first_page_faults N                   the page faults of the process in that time (a fresh page
//                                         costs some 12 us on a virtual machine)
//   phase first_page peak_mb MB           the process's peak resident memory at that moment
//   phase thumbnails peak_mb MB made N    ... once the thumbnails of the rows in sight are made
//   phase loaded peak_mb MB pages N       ... once the document stopped loading (every page listed, or
//                                         the load ended early; "unfinished" after the time limit)
//   after_close_mb MB                     resident memory once the window is closed
//   error TEXT                            any message the viewer showed
// With --first-page-only it stops after the first line. Each run is its own process, so the peaks
// are this document's alone.
#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>

#include "viewer/form3.h"
#include "viewer/imagevect.h"
#include "viewer/mview_widget.h"
#include "viewer/prompts.h"

using namespace vellumor;

namespace {

// A field of /proc/self/status in MB ("VmHWM", "VmRSS").
double StatusMb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stod(line.substr(n + 1)) / 1024.0;
    return 0;
}

// Messages are printed instead of shown (a modal box would stop the probe); everything else declines.
class PrintingPrompts : public TViewerPrompts {
public:
    QStringList OpenFiles(QWidget*, const TFileDialogSetup&) override { return {}; }
    QString SaveFile(QWidget*, const TFileDialogSetup&) override { return {}; }
    void ShowError(QWidget*, const QString& text) override {
        std::printf("error %s\n", text.toStdString().c_str());
        std::fflush(stdout);
    }
    QString ChooseAVICodec(QWidget*) override { return {}; }
    void ShowHelp(QWidget*, const QString&) override {}
};

// Runs the event loop until done() holds or `seconds` passed; false on time-out.
template <class Done>
bool PumpUntil(Done done, double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [--first-page-only]\n", argv[0]);
        return 2;
    }
    const bool firstPageOnly = argc > 2 && std::strcmp(argv[2], "--first-page-only") == 0;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PrintingPrompts prompts;
    int status = 0;
    {
        TForm3 form;
        form.SetPrompts(&prompts);
        form.ConvertedFiles = QStringList{QString::fromLocal8Bit(argv[1])};
        rusage r0{}, r1{};
        getrusage(RUSAGE_SELF, &r0);
        const auto t0 = std::chrono::steady_clock::now();
        form.show(); // loads the document and shows its first page
        const auto t1 = std::chrono::steady_clock::now();
        getrusage(RUSAGE_SELF, &r1);
        if (form.ImageVect1()->Shown().IsEmpty()) {
            std::printf("error first page not shown\n");
            status = 1;
        }
        std::printf("first_page_ms %.3f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::printf("first_page_faults %ld\n", r1.ru_minflt - r0.ru_minflt);
        std::printf("phase first_page peak_mb %.1f\n", StatusMb("VmHWM"));
        std::fflush(stdout);
        if (firstPageOnly) return status;

        auto& model = form.ImageMView1()->Model();
        const bool made = PumpUntil([&] { return model.CachedThumbnails() > 0 && model.PendingThumbnails() == 0; }, 60);
        std::printf("phase thumbnails peak_mb %.1f made %d%s\n", StatusMb("VmHWM"), model.CachedThumbnails(),
                    made ? "" : " unfinished");
        std::fflush(stdout);

        const bool loaded = PumpUntil([&] { return !form.DocumentLoading(); }, 300);
        QApplication::processEvents();
        std::printf("phase loaded peak_mb %.1f pages %d%s\n", StatusMb("VmHWM"), form.Pages().GetImageCount(),
                    loaded ? "" : " unfinished");
        std::fflush(stdout);
        form.close();
        QApplication::processEvents();
        std::printf("after_close_mb %.1f\n", StatusMb("VmRSS"));
    }
    std::fflush(stdout);
    return status;
}
