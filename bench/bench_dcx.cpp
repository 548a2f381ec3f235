// DCX documents against ImageMagick's convert on the 40-page fax workload at 300 dpi
// (bench/make-fax-workload, decoded once from fax40_g4.tif). Both sides work from files.
//   dcx_document_save: the 40 pages of the page list saved as one DCX file (TImageMIO::SaveToFile)
//                      vs `convert` turning the same pages, given as a raw multi-image PBM (the
//                      cheapest input it can take), into a DCX file.
//   dcx_document_load: every page of that DCX file into the page list (TImageMIO::LoadFromFile)
//                      vs `convert` decoding every page of the same file (output null:).
// Each ratio is the peer's time over ours (the process start of convert is part of its time).
//   dcx_save_pages/N:  N small pages saved as DCX: the time per page must stay flat as N grows
//                      (ratio dcx_save_per_page_1000_over_100, 1.0 is linear).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench_main.h"
#include "codecs/tiff/tiff.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

namespace {

using namespace vellumor;

std::string DataFile(const std::string& name) { return bench::WorkloadDir() + "/" + name; }

std::vector<TIEBitmap> FaxPages() {
    const std::string path = DataFile("fax40_g4.tif");
    if (!std::filesystem::exists(path)) {
        const auto script = std::filesystem::path(__FILE__).parent_path() / "make-fax-workload";
        const std::string cmd = "'" + script.string() + "' '" + bench::WorkloadDir() + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "make-fax-workload failed\n");
    }
    std::vector<TIEBitmap> pages;
    try {
        TFileStream s(path, TFileMode::fmOpenRead);
        const int n = _EnumTIFFImStream(s);
        for (int i = 0; i < n; ++i) {
            TIOParamsVals params;
            params.SetDefaultParams();
            params.TIFF_IMAGEINDEX = i;
            bool aborting = false;
            TProgressRec rec;
            rec.Aborting = &aborting;
            std::unique_ptr<TIEMask> mask;
            int numi = 0;
            s.SetPosition(0);
            pages.emplace_back();
            TIFFReadStream(&pages.back(), s, numi, &params, rec, false, mask, false, true, false);
            if (aborting) return {};
        }
    } catch (const std::exception&) {
        return {};
    }
    return pages;
}

// The page list holding the workload, and the files both sides use.
struct Workload {
    TImageMView view;
    std::string pbm = DataFile("fax40.pbm");
    std::string dcx = DataFile("fax40.dcx");
    bool ok = false;

    Workload() {
        std::vector<TIEBitmap> pages = FaxPages();
        if (pages.empty()) return;
        std::ofstream out(pbm, std::ios::binary);
        for (size_t i = 0; i < pages.size(); ++i) {
            const TIEBitmap& p = pages[i];
            out << "P4\n" << p.Width() << ' ' << p.Height() << '\n';
            // PBM: 1 is black; our pages: a set bit is white.
            const size_t row = (static_cast<size_t>(p.Width()) + 7) / 8;
            std::vector<char> inv(row);
            for (int y = 0; y < p.Height(); ++y) {
                for (size_t k = 0; k < row; ++k) inv[k] = static_cast<char>(~p.GetScanLine(y)[k]);
                out.write(inv.data(), static_cast<std::streamsize>(row));
            }
            view.InsertImageEx(static_cast<int>(i));
            view.SetImageMove(static_cast<int>(i), std::move(pages[i]));
            TIOParamsVals* rec = view.GetImageMIO().GetParams(static_cast<int>(i));
            rec->BITSPERSAMPLE = 1;
            rec->SAMPLESPERPIXEL = 1;
        }
        out.close();
        view.GetImageMIO().SaveToFile(dcx);
        ok = !view.GetImageMIO().Aborting && out.good();
    }
};

Workload& Fax() {
    static Workload w;
    return w;
}

// ImageMagick's stock resource policy (256 MiB of pixel memory, 1 GiB of disk) cannot hold 40 pages of
// 8.7 megapixels: the peer runs with a policy of its own that lets it finish.
std::string MagickPolicyDir() {
    const std::string dir = DataFile("magick-policy");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/policy.xml") << "<policymap>\n"
                                          "  <policy domain=\"resource\" name=\"memory\" value=\"8GiB\"/>\n"
                                          "  <policy domain=\"resource\" name=\"map\" value=\"8GiB\"/>\n"
                                          "  <policy domain=\"resource\" name=\"disk\" value=\"16GiB\"/>\n"
                                          "  <policy domain=\"resource\" name=\"area\" value=\"4GP\"/>\n"
                                          "</policymap>\n";
    return dir;
}

bool Convert(const std::string& args) {
    static const std::string policy = MagickPolicyDir();
    const std::string cmd = "MAGICK_CONFIGURE_PATH='" + policy + "' convert " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void Save(benchmark::State& state, bool ours) {
    Workload& w = Fax();
    if (!w.ok) {
        state.SkipWithError("no workload");
        return;
    }
    const std::string out = DataFile(ours ? "save_ours.dcx" : "save_peer.dcx");
    for (auto _ : state) {
        if (ours) {
            w.view.GetImageMIO().SaveToFile(out);
            if (w.view.GetImageMIO().Aborting) {
                state.SkipWithError("our save failed");
                return;
            }
        } else if (!Convert("'" + w.pbm + "' '" + out + "'")) {
            state.SkipWithError("convert failed");
            return;
        }
    }
    state.counters["out_MB"] = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
}

void Load(benchmark::State& state, bool ours) {
    Workload& w = Fax();
    if (!w.ok) {
        state.SkipWithError("no workload");
        return;
    }
    int pages = 0;
    for (auto _ : state) {
        if (ours) {
            TImageMView view;
            view.GetImageMIO().LoadFromFile(w.dcx);
            pages = view.GetImageCount();
            if (view.GetImageMIO().Aborting || pages != 40) {
                state.SkipWithError("our load failed");
                return;
            }
        } else if (!Convert("'" + w.dcx + "' null:")) {
            state.SkipWithError("convert failed");
            return;
        }
    }
    state.counters["pages"] = pages;
}

// Seconds per page of every save, by document length.
std::map<int, std::vector<double>>& PerPage() {
    static std::map<int, std::vector<double>> m;
    return m;
}

void SaveMany(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    TImageMView view;
    TIEBitmap page(400, 300, ie1g);
    page.Fill(kWhite);
    page.FillRect(20, 20, 200, 100, kBlack);
    for (int i = 0; i < n; ++i) {
        view.InsertImageEx(i);
        view.SetImage(i, page);
        view.GetImageMIO().GetParams(i)->BITSPERSAMPLE = 1;
    }
    const std::string out = DataFile("many.dcx");
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        view.GetImageMIO().SaveToFile(out);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (view.GetImageMIO().Aborting) {
            state.SkipWithError("save failed");
            return;
        }
        PerPage()[n].push_back(s / n);
    }
}

BENCHMARK_CAPTURE(Save, ours, true)->Name("dcx_document_save/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
// convert takes the better part of a minute per run: one run each.
BENCHMARK_CAPTURE(Save, peer, false)->Name("dcx_document_save/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(Load, ours, true)->Name("dcx_document_load/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Load, peer, false)->Name("dcx_document_load/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(SaveMany)->Name("dcx_save_pages")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

const bool kRatioAtEnd = [] {
    bench::AtEnd([] {
        // The i-th save of each length makes one ratio; the report shows their median and spread.
        const auto& m = PerPage();
        if (!m.count(100) || !m.count(1000)) return;
        const auto& small = m.at(100);
        const auto& large = m.at(1000);
        for (size_t i = 0; i < std::min(small.size(), large.size()); ++i)
            if (small[i] > 0) bench::ReportRatio("dcx_save_per_page_1000_over_100", large[i] / small[i]);
    });
    return true;
}();

} // namespace
