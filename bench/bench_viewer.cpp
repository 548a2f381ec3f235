// Opening a large fax document in the viewer: the time until the first page is shown, and the memory
// the whole open document takes against the plain size of its 1-bit pages; for a 2,000-page document,
// the time until the first page is shown and every page is listed with its size
// (viewer_first_page_ms_2000, to stay under 100).
//
// The opening times are given at a fixed speed of the machine's memory. An opening is memory-bound (some
// 4,000 reads of scattered 4 KB blocks of a cached file and the pages' buffers): on a virtual machine
// shared with others, such work runs up to 45% slower for minutes at a time, while work in the processor's
// caches does not slow down at all. So every round also times a fixed walk over the same file (4,000
// scattered 4 KB reads, no code of ours), and each opening is reported as its time times
// kWalkReferenceMs over the walk's time in that round: milliseconds on the machine at the speed it has
// when the walk takes kWalkReferenceMs (its quiet speed on the machine the targets were set on). The
// measured times are printed as well ("measured ...").
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "imageio/imagemview.h"
#include "imageio/page_store.h"
#include "viewer/form3.h"
#include "viewer/imagevect.h"

namespace fs = std::filesystem;
using namespace vellumor;

namespace {

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

// 40 pages of dense text at 300 dpi in G4: the shared fax workload, or the same made here with gs.
std::string Fax40() {
    const std::string out = bench::WorkloadDir() + "/fax40_g4.tif";
    if (fs::exists(out)) return out;
    const fs::path script = fs::path(__FILE__).parent_path() / "make-fax-workload";
    if (fs::exists(script) && Run(script.string() + " >/dev/null 2>&1") == 0 && fs::exists(out)) return out;
    const std::string ps = bench::WorkloadDir() + "/viewer_fax40.ps";
    {
        std::ofstream f(ps);
        f << "%!PS\n/Courier findfont 9 scalefont setfont\n";
        for (int page = 1; page <= 40; ++page) {
            for (int line = 0; line < 70; ++line)
                f << "36 " << 756 - line * 10.5 << " moveto (Page " << page << " line " << line
                  << ": the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ) show\n";
            f << "showpage\n";
        }
    }
    Run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r300 -sOutputFile=" + out + " " + ps);
    return out;
}

// 300 pages made by repeating the 40 (tiffcp).
std::string Fax300() {
    const std::string out = bench::WorkloadDir() + "/viewer_fax300_g4.tif";
    if (fs::exists(out)) return out;
    const std::string in = Fax40();
    std::string cmd = "tiffcp -c g4";
    for (int i = 0; i < 7; ++i) cmd += " " + in; // 280 pages
    for (int d = 0; d < 20; ++d) cmd += " " + in + "," + std::to_string(d);
    Run(cmd + " " + out);
    return out;
}

// 2,000 pages cycling through the 40, their stored bytes copied.
std::string Fax2000() { return bench::FaxDocument(2000); }

long RssKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long PeakRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

QApplication& App() {
    static int argc = 1;
    static char name[] = "bench_viewer";
    static char* argv[] = {name, nullptr};
    static std::unique_ptr<QApplication> app;
    if (!app) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QApplication>(argc, argv);
        // Qt's own globals are gone by the time function statics are destroyed: end the application in main.
        bench::AtEnd([] { app.reset(); });
    }
    return *app;
}

// Reads the whole file once, so that every opening finds it in the page cache (the first opening would
// otherwise read from the disk what the later ones find in memory).
void WarmFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
    }
}

// Lets the window system and the viewer's deferred work of the window just closed run to its end, so that
// the next opening starts from the same state as every other (and none of it runs inside a measurement).
void Settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

double OpenToFirstPageMs(const std::string& file, TForm3& form) {
    form.ConvertedFiles = QStringList{QString::fromStdString(file)};
    const auto t0 = std::chrono::steady_clock::now();
    form.show(); // FormShow: loads the document and shows page 0
    const auto t1 = std::chrono::steady_clock::now();
    if (form.ImageVect1()->Shown().IsEmpty()) std::fprintf(stderr, "first page not shown\n");
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Opens file in a new window until its first page is shown; counts the pages listed with their size.
double OpenOnce(const std::string& file, int* listed = nullptr) {
    double ms = 0;
    {
        TForm3 form;
        ms = OpenToFirstPageMs(file, form);
        if (listed) {
            *listed = 0;
            for (int i = 0; i < form.Pages().GetImageCount(); ++i)
                if (form.Pages().GetImageWidth(i) > 0 && form.Pages().GetImageHeight(i) > 0) ++*listed;
        }
        form.hide();
    }
    Settle();
    return ms;
}

// Peak RSS grows only, so the memory is measured first, in an opening of its own that lets the whole
// document arrive as in the window (background pages, thumbnails).
void BM_ViewerMemory(benchmark::State& state) {
    const std::string file = Fax300();
    App();
    for (auto _ : state) {
        TForm3 form;
        const long before = RssKb();
        state.SetIterationTime(OpenToFirstPageMs(file, form) / 1000.0);
        while (form.DocumentLoading()) QApplication::processEvents(QEventLoop::AllEvents, 50);
        QApplication::processEvents();
        // The pages' decoded size from their dimensions: asking for their bitmaps would decode them.
        double pageBytes = 0;
        const TImageMView& pages = form.Pages();
        for (int i = 0; i < pages.GetImageCount(); ++i)
            pageBytes += static_cast<double>(IEDecodedBytes(pages.GetImageWidth(i), pages.GetImageHeight(i),
                                                            pages.GetImagePixelFormat(i)));
        const double used = static_cast<double>(PeakRssKb() - before) * 1024.0;
        std::printf("pages %d, 1-bit page bytes %.0f, peak memory growth %.0f\n", form.Pages().GetImageCount(),
                    pageBytes, used);
        bench::ReportRatio("viewer_memory_over_pages", used / pageBytes);
        form.hide();
    }
    Settle();
}
BENCHMARK(BM_ViewerMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The time until the first page is shown, for the 300-page document (viewer_first_page_ms) and for the
// 2,000-page one with every page listed with its size (viewer_first_page_ms_2000): the median of many
// openings of each, in alternation (which one first changes every round) and spread over a few seconds,
// so that a passing state of the machine weighs on both alike and on few openings. Both files are read once
// and opened once first: those openings touch the viewer's code and memory for the first time and are
// not counted.
constexpr int kOpenings = 120;

// The walk's time when the machine's memory runs at its quiet speed (the machine the targets were set on).
constexpr double kWalkReferenceMs = 8.4;

// Reads 4,000 blocks of 4 KB spread over the file (already in the page cache), as the directories of a
// 2,000-page document are read: the machine's speed at the work an opening does, in milliseconds.
double WalkMs(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<char> block(4096);
    constexpr int kReads = 4000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kReads && size > 4096; ++k) {
        // Scattered over the file, as directories are, never next to the block before.
        const off_t at = static_cast<off_t>((static_cast<uint64_t>(k) * 2654435761u) % static_cast<uint64_t>(size - 4096)) & ~off_t{4095};
        if (::pread(fd, block.data(), block.size(), at) <= 0) break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    ::close(fd);
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void BM_ViewerFirstPage(benchmark::State& state) {
    const std::string small = Fax300(), large = Fax2000();
    App();
    // Every opening works in memory the process already has. Left to the allocator's default, how much of
    // a closed window's memory goes back to the system, to be faulted in again by the next opening,
    // depends on where the last live blocks sit in the heap: from none to some 1,900 page faults an
    // opening, a quarter of its time or more on a virtual machine.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    WarmFile(small);
    WarmFile(large);
    OpenOnce(small);
    OpenOnce(large);
    WalkMs(large);
    int listed = 0, round = 0;
    std::vector<double> smallTimes, largeTimes, walkTimes;
    for (auto _ : state) {
        double smallMs = 0, largeMs = 0;
        // The walk before and after the openings: their mean is the machine's speed during them.
        double walkMs = WalkMs(large);
        if (round++ % 2 == 0) {
            smallMs = OpenOnce(small);
            largeMs = OpenOnce(large, &listed);
        } else {
            largeMs = OpenOnce(large, &listed);
            smallMs = OpenOnce(small);
        }
        walkMs = (walkMs + WalkMs(large)) / 2;
        const double scale = walkMs > 0 ? kWalkReferenceMs / walkMs : 1.0;
        bench::ReportRatio("viewer_first_page_ms", smallMs * scale);
        bench::ReportRatio("viewer_first_page_ms_2000", largeMs * scale);
        smallTimes.push_back(smallMs);
        largeTimes.push_back(largeMs);
        walkTimes.push_back(walkMs);
        state.SetIterationTime((smallMs + largeMs) / 1000.0);
        if (listed != 2000) std::fprintf(stderr, "only %d of 2000 pages listed with their size\n", listed);
    }
    state.counters["pages_with_size"] = listed;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("measured: first page %.3f ms, of 2,000 pages %.3f ms, walk %.3f ms (reference %.1f ms)\n",
                median(smallTimes), median(largeTimes), median(walkTimes), kWalkReferenceMs);
}
BENCHMARK(BM_ViewerFirstPage)->Iterations(kOpenings)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
