// Pixel format conversions, quarter turns and resampling of TIEBitmap against QImage doing the same
// work on the same page (a 150 dpi A4 page, 1240 x 1754).
#include <benchmark/benchmark.h>

#include <QImage>
#include <QThreadPool>
#include <QTransform>
#include <cstring>
#include <future>
#include <malloc.h>
#include <sys/prctl.h>

#include "bench_main.h"
#include "imagecore/bitmap.h"
#include "imagecore/transform.h"

using namespace vellumor;

namespace {

constexpr int kW = 1240, kH = 1754;

// Both sides work on one thread, the same one, and reuse the memory the process already has.
// QImage cuts a large conversion or smooth scaling into segments and hands them to its global thread
// pool while the calling thread waits on them (dozens of wake-ups a page, and their cost varies from
// run to run), unless the caller is itself one of that pool's threads: then it does the work inline.
// So every timed loop runs on the pool's one thread, which lives as long as the program. Every
// iteration of either side takes a fresh output of several megabytes; with the allocator's default
// thresholds, whether it comes back from the heap or from new pages of the kernel (a fault a page)
// depends on the order the blocks were freed in and on which thread freed them, so both sides keep
// freed blocks of up to 32 MB (every output here is smaller) in the heap instead. And that heap stays
// in small pages: our bitmaps ask for huge pages for fresh memory, and which side's outputs then land
// in huge pages depends on where the blocks sit in the heap. Allowed them, the quarter turn of a colour
// page read 1.10 to 1.20 in runs of 40 rounds and 0.90 to 0.91 in three runs of 160; in small pages,
// 1.16 to 1.20 in four runs of 160.
const bool kOnePoolThread = [] {
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->setExpiryTimeout(-1);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    return true;
}();

// Runs a benchmark's loop on the pool's thread and waits for it.
template <class Loop>
void OnPoolThread(benchmark::State& state, Loop loop) {
    benchmark::DoNotOptimize(kOnePoolThread);
    std::promise<void> done;
    QThreadPool::globalInstance()->start([&] {
        loop(state);
        done.set_value();
    });
    done.get_future().wait();
}

// A photo-like page: smooth colour gradients with a little noise and some text-like dark bars.
const TIEBitmap& ColourPage() {
    static const TIEBitmap page = [] {
        TIEBitmap b(kW, kH, ie24RGB);
        uint32_t seed = 12345;
        for (int y = 0; y < kH; ++y) {
            uint8_t* row = b.GetScanLine(y);
            for (int x = 0; x < kW; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int noise = static_cast<int>(seed >> 29);
                const bool ink = (y % 40 < 12) && (x % 9 < 6) && (x / 200 + y / 300) % 2 == 0;
                row[3 * x] = static_cast<uint8_t>(ink ? 20 : (x * 255 / kW + noise) & 255);
                row[3 * x + 1] = static_cast<uint8_t>(ink ? 20 : (y * 255 / kH + noise) & 255);
                row[3 * x + 2] = static_cast<uint8_t>(ink ? 30 : ((x + y) * 127 / kW + 64) & 255);
            }
        }
        return b;
    }();
    return page;
}

const TIEBitmap& MonoPage() {
    static const TIEBitmap page = [] {
        TIEBitmap b;
        b.CopyAndConvertFormat(ColourPage(), ie1g);
        return b;
    }();
    return page;
}

QImage ToQImage(const TIEBitmap& b) {
    if (b.PixelFormat() == ie1g) {
        QImage q(b.Width(), b.Height(), QImage::Format_Mono);
        q.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
        for (int y = 0; y < b.Height(); ++y)
            std::memcpy(q.scanLine(y), b.GetScanLine(y), static_cast<size_t>((b.Width() + 7) / 8));
        return q;
    }
    QImage q(b.Width(), b.Height(), QImage::Format_BGR888);
    for (int y = 0; y < b.Height(); ++y) std::memcpy(q.scanLine(y), b.GetScanLine(y), static_cast<size_t>(b.Width()) * 3);
    return q;
}

void Convert(benchmark::State& state, const TIEBitmap& src, TIEPixelFormat to, TIEDitherMethod dither = ieThreshold) {
    OnPoolThread(state, [&](benchmark::State& st) {
        TIEBitmap dst;
        for (auto _ : st) {
            dst.CopyAndConvertFormat(src, to, dither);
            benchmark::DoNotOptimize(dst.Bits());
        }
    });
}

void QtConvert(benchmark::State& state, const TIEBitmap& src, QImage::Format to,
               Qt::ImageConversionFlags flags = Qt::AutoColor) {
    const QImage q = ToQImage(src);
    OnPoolThread(state, [&](benchmark::State& st) {
        for (auto _ : st) {
            QImage out = q.convertToFormat(to, flags);
            benchmark::DoNotOptimize(out.constBits());
        }
    });
}

void BM_RgbToGray_Ours(benchmark::State& s) { Convert(s, ColourPage(), ie8g); }
void BM_RgbToGray_Peer(benchmark::State& s) { QtConvert(s, ColourPage(), QImage::Format_Grayscale8); }
void BM_RgbToMono_Ours(benchmark::State& s) { Convert(s, ColourPage(), ie1g); }
void BM_RgbToMono_Peer(benchmark::State& s) {
    QtConvert(s, ColourPage(), QImage::Format_Mono, Qt::MonoOnly | Qt::ThresholdDither);
}
void BM_RgbToMonoOrdered_Ours(benchmark::State& s) { Convert(s, ColourPage(), ie1g, ieOrdered); }
void BM_RgbToMonoOrdered_Peer(benchmark::State& s) {
    QtConvert(s, ColourPage(), QImage::Format_Mono, Qt::MonoOnly | Qt::OrderedDither);
}
void BM_MonoToRgb_Ours(benchmark::State& s) { Convert(s, MonoPage(), ie24RGB); }
void BM_MonoToRgb_Peer(benchmark::State& s) { QtConvert(s, MonoPage(), QImage::Format_BGR888); }
void BM_RgbToPalette_Ours(benchmark::State& s) { Convert(s, ColourPage(), ie8p); }
void BM_RgbToPalette_Peer(benchmark::State& s) {
    QtConvert(s, ColourPage(), QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
}

// Each iteration turns the previous one's result, so both sides turn the page upright and on its side in
// turn, from a fresh output each time, with no copy of the page between the iterations.
void Rotate(benchmark::State& state, const TIEBitmap& page) {
    TIEBitmap b = page;
    OnPoolThread(state, [&](benchmark::State& st) {
        for (auto _ : st) {
            IERotate(b, 90);
            benchmark::DoNotOptimize(b.Bits());
        }
    });
}
void QtRotate(benchmark::State& state, const TIEBitmap& page) {
    QImage q = ToQImage(page);
    OnPoolThread(state, [&](benchmark::State& st) {
        for (auto _ : st) {
            q = q.transformed(QTransform().rotate(90));
            benchmark::DoNotOptimize(q.constBits());
        }
    });
}
void BM_Rotate90_Ours(benchmark::State& s) { Rotate(s, ColourPage()); }
void BM_Rotate90_Peer(benchmark::State& s) { QtRotate(s, ColourPage()); }
void BM_Rotate90Mono_Ours(benchmark::State& s) { Rotate(s, MonoPage()); }
void BM_Rotate90Mono_Peer(benchmark::State& s) { QtRotate(s, MonoPage()); }

void BM_Resample_Ours(benchmark::State& state) {
    OnPoolThread(state, [](benchmark::State& st) {
        TIEBitmap out;
        for (auto _ : st) {
            IEResample(ColourPage(), kW * 5 / 4, kH * 5 / 4, out);
            benchmark::DoNotOptimize(out.Bits());
        }
    });
}
void BM_Resample_Peer(benchmark::State& state) {
    const QImage q = ToQImage(ColourPage());
    OnPoolThread(state, [&](benchmark::State& st) {
        for (auto _ : st) {
            QImage out = q.scaled(kW * 5 / 4, kH * 5 / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            benchmark::DoNotOptimize(out.constBits());
        }
    });
}

// Short measurements in many rounds: ours and the peer are measured within a tenth of a second of each
// other, so a change in the machine's speed, which lasts longer, weighs on both sides of a round alike.
constexpr double kMeasureSeconds = 0.05;

} // namespace

BENCHMARK(BM_RgbToGray_Ours)->Name("rgb_to_gray/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_RgbToGray_Peer)->Name("rgb_to_gray/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_RgbToMono_Ours)->Name("rgb_to_mono_threshold/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_RgbToMono_Peer)->Name("rgb_to_mono_threshold/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_RgbToMonoOrdered_Ours)->Name("rgb_to_mono_ordered/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_RgbToMonoOrdered_Peer)->Name("rgb_to_mono_ordered/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_MonoToRgb_Ours)->Name("mono_to_rgb/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_MonoToRgb_Peer)->Name("mono_to_rgb/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_RgbToPalette_Ours)->Name("rgb_to_palette/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_RgbToPalette_Peer)->Name("rgb_to_palette/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_Rotate90_Ours)->Name("rotate90_rgb/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_Rotate90_Peer)->Name("rotate90_rgb/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_Rotate90Mono_Ours)->Name("rotate90_mono/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_Rotate90Mono_Peer)->Name("rotate90_mono/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
// A quarter turn of a colour page is bound by memory more than by work: both sides' times move from
// round to round by a fifth and more (the rounds' ratios spread from 0.8 to 2.1 in one run), so the
// median of 40 rounds moved by 5% between runs of the same code. Its rounds last a tenth of a second:
// 160 of them (medians of 1.158 and 1.173 in two runs alone, 1.159 and 1.196 in two of `make bench`).
// The ratio also follows the memory's state over hours: one morning's runs read 1.12-1.19, every run of
// the same code that afternoon 0.86-0.96, nearer 1 the slower the memory was at the time (Qt's turn
// slows more than ours).
const bool kRounds = bench::FixedRounds("rotate90_rgb", 161);
BENCHMARK(BM_Resample_Ours)->Name("resample_bilinear/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
BENCHMARK(BM_Resample_Peer)->Name("resample_bilinear/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMeasureSeconds);
