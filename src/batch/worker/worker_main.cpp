// vellumor-worker: converts one document in a process of its own, so that a crash or a hang of the
// interpreter costs only that job.
//
//   vellumor-worker [--pages FIRST LAST] DEVICE RESOLUTION INPUT OUTPUT
//   vellumor-worker --ranges DEVICE RESOLUTION INPUT FOLDER
//
// It drives TPDFBuilder in the order of a run: setResolution, pdfOpen, pdfInit1, pdfExit, pdfClose. The
// interpreter's console output goes to standard output (its "Page n" lines carry progress), its error
// output to standard error. Exit status: 0 the interpreter ran (the caller checks the output file),
// 1 the component reported an error (its message on standard error after "vellumor-worker: "),
// 2 usage, 3 the interpreter library cannot be loaded.
//
// --pages converts pages FIRST to LAST of the document alone (LAST 0: to its end). --ranges converts
// page ranges one after another, as they are handed to it on standard input, one line each:
// "FIRST LAST OUTPUT" (OUTPUT a file in FOLDER, to the end of the line); after each range it writes
// "done\n" to file descriptor 3, and it ends when its input ends (see split_worker.h). With VELLUMOR_SPLIT=N
// in its environment (and no --pages) it may use N processes: a document long enough is cut into page
// ranges converted side by side by workers of its own and merged into OUTPUT (see split_worker.h); any
// other is converted whole.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "batch/page_split.h"
#include "batch/pipe_lines.h"
#include "batch/worker/split_worker.h"
#include "interp/pdf_range_session.h"
#include "interp/pdfbuilder.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELLUMOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELLUMOR_SANITIZED 1
#endif
#endif
#ifndef VELLUMOR_SANITIZED
#define VELLUMOR_SANITIZED 0
#endif

namespace {

class TWorkerMessages : public vellumor::TMessageSink {
public:
    void ShowMessage(const std::string& text) override { vellumor::IEWriteAll(2, "vellumor-worker: " + text + "\n"); }
};

// The run that started this worker watches it; should that run die, the worker ends too (its parent's
// death kills it, and the time limit the run gave it ends it by itself).
void FollowTheRun([[maybe_unused]] bool softMemoryLimit) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (const char* parent = std::getenv("VELLUMOR_RUN_PID"); parent && std::atol(parent) != ::getppid())
        std::_Exit(1); // the run died before the line above
    if (const char* limit = std::getenv("VELLUMOR_TIME_LIMIT")) {
        const long seconds = std::atol(limit);
        if (seconds > 0) ::alarm(static_cast<unsigned>(std::min(seconds, 1L << 30)));
    }
    // The memory limit: the interpreter's allocations beyond it fail (its /VMerror), which the run reports
    // as running out of memory. Sanitizer builds reserve huge address ranges up front and cannot have one.
#if !VELLUMOR_SANITIZED
    if (const char* memory = std::getenv("VELLUMOR_MEMORY_LIMIT")) {
        const rlim_t bytes = std::strtoull(memory, nullptr, 10);
        if (bytes > 0) {
            // A worker that only coordinates page ranges may lift its own limit to merge them.
            rlimit r{bytes, bytes};
            if (softMemoryLimit && ::getrlimit(RLIMIT_AS, &r) == 0) r.rlim_cur = std::min<rlim_t>(bytes, r.rlim_max);
            else r = rlimit{bytes, bytes};
            ::setrlimit(RLIMIT_AS, &r);
        }
    }
#endif
}

bool ParseNumber(const std::string& text, int& value) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// The interpreter component, made when it is first needed. A worker that only coordinates page ranges
// never needs it; made anyway, its destructor (which asks the library for its revision) would load the
// interpreter library and some fifty libraries it needs at the end of every split conversion: 35-40 ms.
class TLazyBuilder {
public:
    explicit TLazyBuilder(vellumor::TMessageSink* sink) : sink_(sink) {}
    vellumor::TPDFBuilder* operator->() {
        if (!builder_) {
            builder_.emplace(sink_);
            builder_->setOutputEvent([](std::string& value, int) { vellumor::IEWriteAll(1, value); });
            builder_->setErrorEvent([](std::string& value, int) { vellumor::IEWriteAll(2, value); });
        }
        return &*builder_;
    }
    vellumor::TPDFBuilder& operator*() { return *operator->(); }

private:
    vellumor::TMessageSink* sink_;
    std::optional<vellumor::TPDFBuilder> builder_;
};

// The worker executable the page ranges run in: $VELLUMOR_WORKER (so that a run's choice of worker
// holds for its ranges too), else this program.
std::string RangeProgram() {
    if (const char* w = std::getenv("VELLUMOR_WORKER"); w && *w) return w;
    return "/proc/self/exe";
}

// Converts a document with `parts` processes, in page ranges when it is long enough; kConvertWhole when
// it is converted whole.
//
// The page count. A PDF's is read from its page tree when that is in plain sight (PdfPageCountHint,
// about a millisecond for the 348-page bench document), else asked of the interpreter while the range
// workers start: the interpreter's count costs an instance of its own, 0.1 s on an idle machine and
// 0.2 to 0.6 s while 8 range workers load the library beside it (measured), which no range can
// begin before. A PDF's ranges come in two waves (PlanRanges): its pages cost the same wherever a
// range begins.
//
// A PostScript document must be interpreted to be counted: its "%%Pages:" comment is used when it has
// one (only a hint: the last range runs to the end and ranges past the end are allowed to come back
// empty; it is not announced as the page total, so a wrong one is not taken for lost pages). Without
// one, a pass on the null device costs a fifth to a quarter of a G4 conversion at 300 dpi (measured:
// 0.38 s of processor time against 1.76 s for the 87-page bash manual, the same share for four copies
// of it; again 0.28-0.33 s against 1.12-1.22 s), and every range interprets the pages before its own
// anyway, so the time is about count + interpretation + rendering / parts: 0.83 of the whole
// conversion with 2 parts, 0.70 with 3, 0.64 with 4. Counting is worth it from 3 parts on; with 2 the
// document is converted whole. For the same reason a PostScript document is cut into
// one range a worker and 4 ranges at most: each range repeats the interpretation, so the processor
// time grows with the ranges (the 87-page manual: 1.9 s whole, 3.1 s in 4 ranges, 4.6 s in 8), while
// the time to wait gains little beyond 4 (interpretation + rendering / 4).
int ConvertSplit(TLazyBuilder& builder, const std::string& device, const std::string& resolution,
                 const std::string& input, const std::string& output, unsigned parts) {
    const bool pdf = vellumor::LooksLikePdf(input);
    parts = vellumor::MostRanges(pdf, parts);
    const int known = pdf ? vellumor::PdfPageCountHint(input) : vellumor::DeclaredPageCount(input);
    const bool count = known == 0 && (pdf || parts >= 3);
    if (parts < 2 || (!count && known == 0)) return vellumor::kConvertWhole;
    vellumor::TSplitJob job{RangeProgram(), device, resolution, input, output, parts, count, pdf || count};
    return vellumor::ConvertInRanges(job, [&](int& pages) {
        pages = count ? builder->pdfPageCount(input) : known;
        return pdf ? vellumor::PlanRanges(pages, parts) : vellumor::SplitPages(pages, parts);
    });
}

// Reads one line of standard input (without its newline); false at its end.
bool ReadCommand(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        if (line.size() < 8192) line.push_back(c);
    }
}

// One range as the run hands it: "FIRST LAST OUTPUT" (OUTPUT to the end of the line).
bool ParseRange(const std::string& line, int& first, int& last, std::string& output) {
    const char* const end = line.data() + line.size();
    const auto [q, e1] = std::from_chars(line.data(), end, first);
    if (e1 != std::errc() || q == end || *q != ' ') return false;
    const auto [r, e2] = std::from_chars(q + 1, end, last);
    if (e2 != std::errc() || r == end || *r != ' ' || first < 1 || last < 0) return false;
    output.assign(r + 1, end);
    return !output.empty();
}

// The --ranges mode. The library is loaded while the ranges are still being planned. A PDF's ranges
// are converted in one interpreter session (see pdf_range_session.h): a range is "done" when the
// session asks for the next one, by then its file is closed. A PostScript document's ranges each get
// an interpreter instance of their own (each must interpret the document from its start anyway).
int ConvertRangesAsGiven(vellumor::TPDFBuilder& builder, int resolution, const std::string& device,
                         const std::string& input, const std::string& folder) {
    vellumor::GSApi();
    builder.setResolution(resolution);
    std::string line;
    bool refused = false;
    if (vellumor::LooksLikePdf(input)) {
        vellumor::TPdfRangeSession session(builder, device, input, folder);
        bool given = false;
        session.Run(
            [&](vellumor::TPdfRangeSession::TRange& range) {
                if (given) vellumor::IEWriteAll(3, "done\n");
                given = false;
                if (!ReadCommand(line)) return false;
                refused = !ParseRange(line, range.first, range.last, range.output);
                given = !refused;
                return given;
            },
            [](const char* text, size_t len) { vellumor::IEWriteAll(1, std::string(text, len)); },
            [](const char* text, size_t len) { vellumor::IEWriteAll(2, std::string(text, len)); });
    } else {
        int first = 0, last = 0;
        std::string output;
        while (ReadCommand(line)) {
            if (!ParseRange(line, first, last, output)) {
                refused = true;
                break;
            }
            builder.setPageRange(first, last);
            builder.pdfOpen();
            builder.pdfInit1(input, output, device);
            builder.pdfExit();
            builder.pdfClose();
            vellumor::IEWriteAll(3, "done\n");
        }
    }
    if (refused) {
        vellumor::IEWriteAll(2, "vellumor-worker: not a page range: " + line + "\n");
        return 2;
    }
    return 0;
}

// A file name the interpreter takes as it is: printable ASCII without "|" and "%", which its file names
// give meanings of their own (pipes, page numbers, devices). Names that are not UTF-8 it cannot open.
bool PlainName(const std::string& path) {
    if (path.empty() || path[0] == '-' || path[0] == '@') return false;
    for (const unsigned char c : path)
        if (c < 0x20 || c >= 0x7F || c == '|' || c == '%') return false;
    return true;
}

// The name the interpreter is given for `path`: the path itself when it is plain, else a link of the
// plain name `linkName` in this worker's private temporary folder (removed with that folder). A
// missing input keeps its own name, so that the message about it names the user's file.
std::string PlainNameFor(const std::string& path, const char* linkName, bool mustExist) {
    if (PlainName(path)) return path;
    const char* folder = std::getenv("TMPDIR");
    if (!folder || !*folder || !PlainName(folder)) return path;
    struct stat st {};
    if (mustExist && ::stat(path.c_str(), &st) != 0) return path;
    std::error_code ec;
    const std::string target = std::filesystem::absolute(path, ec).string();
    const std::string link = std::string(folder) + "/" + linkName;
    if (ec || ::symlink(target.c_str(), link.c_str()) != 0) return path;
    return link;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int first = 0, last = 0, split = 0;
    bool usage = false, ranges = false;
    if (args.size() >= 3 && args[0] == "--pages") {
        usage = !ParseNumber(args[1], first) || !ParseNumber(args[2], last) || first < 1 || last < 0;
        args.erase(args.begin(), args.begin() + 3);
    } else if (!args.empty() && args[0] == "--ranges") {
        ranges = true;
        args.erase(args.begin()); // the fourth argument is the folder of the range files
    } else if (const char* share = std::getenv("VELLUMOR_SPLIT"); share && !ParseNumber(share, split)) {
        split = 0;
    }
    FollowTheRun(split > 1);
    if (usage || args.size() != 4) {
        vellumor::IEWriteAll(2, "usage: vellumor-worker [--pages FIRST LAST] DEVICE RESOLUTION INPUT OUTPUT\n"
                                    "       vellumor-worker --ranges DEVICE RESOLUTION INPUT FOLDER\n");
        return 2;
    }
    const std::string device = args[0], input = args[2], output = args[3];
    const std::string resText = args[1];
    int resolution = 0;
    if (!ParseNumber(resText, resolution)) {
        vellumor::IEWriteAll(2, "vellumor-worker: \"" + resText + "\" is not a resolution\n");
        return 2;
    }
    // The interpreter frees and allocates its page buffers page after page; keep freed memory in the
    // process instead of handing it back and faulting it in again (fresh pages are expensive, above all
    // when several conversions run at once).
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    TWorkerMessages messages;
    try {
        TLazyBuilder builder(&messages);
        // Any name the file system allows converts: the interpreter sees plain ones (and so do the
        // page count and the range workers; the merge writes the output itself).
        const std::string plainInput = PlainNameFor(input, "input", true);
        if (ranges) return ConvertRangesAsGiven(*builder, resolution, device, plainInput, output);
        if (split > 1) {
            const int status = ConvertSplit(builder, device, resText, plainInput, output, static_cast<unsigned>(split));
            if (status != vellumor::kConvertWhole) return status;
        }
        builder->setPageRange(first, last);
        builder->setResolution(resolution);
        builder->pdfOpen();
        builder->pdfInit1(plainInput, PlainNameFor(output, "output.tif", false), device);
        builder->pdfExit();
        builder->pdfClose();
    } catch (const vellumor::EInterpLibraryMissing& e) {
        messages.ShowMessage(e.what());
        return 3;
    } catch (const std::exception& e) {
        messages.ShowMessage(e.what());
        return 1;
    }
    return 0;
}
