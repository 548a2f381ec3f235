// vellumor-worker: converts one document in a process of its own, so that a crash or a hang of the
// interpreter costs only that job.
//
//   vellumor-worker DEVICE RESOLUTION INPUT OUTPUT
//
// It drives TPDFBuilder in the order of a run: setResolution, pdfOpen, pdfInit1, pdfExit, pdfClose. The
// interpreter's console output goes to standard output (its "Page n" lines carry progress), its error
// output to standard error. Exit status: 0 the interpreter ran (the caller checks the output file),
// 1 the component reported an error (its message on standard error after "vellumor-worker: "),
// 2 usage, 3 the interpreter library cannot be loaded.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

void WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

class TWorkerMessages : public vellumor::TMessageSink {
public:
    void ShowMessage(const std::string& text) override { WriteAll(2, "vellumor-worker: " + text + "\n"); }
};

// The run that started this worker watches it; should that run die, the worker ends too (its parent's
// death kills it, and the time limit the run gave it ends it by itself).
void FollowTheRun() {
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
            const rlimit r{bytes, bytes};
            ::setrlimit(RLIMIT_AS, &r);
        }
    }
#endif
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
    FollowTheRun();
    if (argc != 5) {
        WriteAll(2, "usage: vellumor-worker DEVICE RESOLUTION INPUT OUTPUT\n");
        return 2;
    }
    const std::string device = argv[1], input = argv[3], output = argv[4];
    const std::string resText = argv[2];
    int resolution = 0;
    const auto [ptr, ec] = std::from_chars(resText.data(), resText.data() + resText.size(), resolution);
    if (ec != std::errc() || ptr != resText.data() + resText.size()) {
        WriteAll(2, "vellumor-worker: \"" + resText + "\" is not a resolution\n");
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
        vellumor::TPDFBuilder builder(&messages);
        builder.setOutputEvent([](std::string& value, int) { WriteAll(1, value); });
        builder.setErrorEvent([](std::string& value, int) { WriteAll(2, value); });
        builder.setResolution(resolution);
        builder.pdfOpen();
        // Any name the file system allows converts: the interpreter sees plain ones.
        builder.pdfInit1(PlainNameFor(input, "input", true), PlainNameFor(output, "output.tif", false), device);
        builder.pdfExit();
        builder.pdfClose();
    } catch (const vellumor::EInterpLibraryMissing& e) {
        messages.ShowMessage(e.what());
        return 3;
    } catch (const std::exception& e) {
        messages.ShowMessage(e.what());
        return 1;
    }
    return 0;
}
