/*
 * Plans how a document's pages are divided into ranges, finds the page count without interpreting
 * the document, and joins the TIFF files of the ranges into one. Both count functions return 0
 * when they cannot tell. Ranges count pages from 1, include both ends and follow each other
 * without a gap; the final one has 0 as its last page, meaning to the end, so a count that is too
 * low loses no pages. TRangeMerger takes the range files in page order through Add and is closed
 * by Finish. Its first failure deletes the output and is returned by later calls.
 */
#include "batch/page_split.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string_view>

#include "codecs/tiff/tiff_edit.h"
#include "imagecore/stream.h"

namespace vellumor {

namespace {

constexpr uint16_t kTagPageNumber = 297;
constexpr uint16_t kTypeShort = 3;

// A file mapped for reading; unmapped and closed with it.
class TMappedFile {
public:
    explicit TMappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_ = errno;
            return;
        }
        struct stat st {};
        // mmap refuses a length of zero, so an empty file is left unmapped: Bytes() is empty and
        // Error() stays 0.
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            // The mapping stays valid after the descriptor is closed, so only the mapping needs to
            // be released later.
            void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<const uint8_t*>(p);
                size_ = static_cast<size_t>(st.st_size);
                ::madvise(p, size_, MADV_SEQUENTIAL);
            } else {
                error_ = errno;
            }
        }
        ::close(fd);
    }
    ~TMappedFile() {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    }
    // A copy would unmap the same memory a second time.
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    // The span points into the mapping and must not be used after this object is gone.
    std::span<const uint8_t> Bytes() const { return {data_, size_}; }
    int Error() const { return error_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    int error_ = 0;
};

// The number after "%%Pages:" on a DSC line; -1 for "(atend)", 0 when there is none.
int PagesOnLine(std::string_view line) {
    constexpr std::string_view key = "%%Pages:";
    if (line.substr(0, key.size()) != key) return 0;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.substr(0, 7) == "(atend)") return -1;
    int n = 0;
    const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    // from_chars stops at the first character that is no digit, so "12 1" gives 12. Zero, negative
    // and overflowing numbers count as no number.
    return ec == std::errc() && n > 0 ? n : 0;
}

} // namespace

std::vector<TPageRange> SplitPages(int pages, unsigned parts) {
    // The limit of 4096 is applied while the value is still unsigned, so the cast to int cannot
    // overflow. Fewer than two ranges give an empty result, which means no split.
    const int n = std::min<int>(static_cast<int>(std::min(parts, 4096u)), pages / kMinPagesPerRange);
    if (n < 2) return {};
    std::vector<TPageRange> ranges;
    int first = 1;
    for (int k = 0; k < n; ++k) {
        // The first pages % n ranges get one page more.
        const int size = pages / n + (k < pages % n ? 1 : 0);
        // Ten pages in three ranges become 1-4, 5-7 and 8-0, where the 0 stands for the end of the
        // document.
        ranges.push_back({first, k + 1 == n ? 0 : first + size - 1});
        first += size;
    }
    return ranges;
}

int DeclaredPageCount(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return 0;
    // The header comments: up to %%EndComments, or the first line that is no comment.
    std::string line;
    bool atend = false;
    // Stops after 200 lines, so a long file without a proper header is not read through. The first
    // line may lack the "%"; from the second on, such a line ends the header.
    for (int lines = 0; lines < 200 && std::getline(f, line); ++lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("%%EndComments", 0) == 0 || (lines > 0 && line.rfind("%", 0) != 0)) break;
        const int n = PagesOnLine(line);
        if (n > 0) return n;
        if (n < 0) {
            atend = true;
            break;
        }
    }
    if (!atend) return 0;
    // The trailer: the last "%%Pages:" of the document's end.
    f.clear();
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    // Only the last 8192 bytes are searched, or the whole file when it is shorter.
    const std::streamoff from = std::max<std::streamoff>(0, size - 8192);
    f.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    f.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    int found = 0;
    size_t at = 0;
    while ((at = tail.find("%%Pages:", at)) != std::string::npos) {
        if (at == 0 || tail[at - 1] == '\n' || tail[at - 1] == '\r') {
            const size_t end = tail.find_first_of("\r\n", at);
            const int n = PagesOnLine(std::string_view(tail).substr(at, end == std::string::npos ? std::string::npos : end - at));
            // Later lines replace earlier ones: an embedded document can have a trailer of its
            // own, and the outer document's comes after it.
            if (n > 0) found = n;
        }
        at += 8;
    }
    return found;
}

namespace {

bool PdfDelimiter(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0 || c == '/' || c == '<' ||
           c == '>' || c == '[' || c == ']' || c == '(' || c == ')' || c == '%';
}

// Stops counting at "most". Asking for 2 is enough to tell one occurrence from several.
size_t Occurrences(std::string_view text, std::string_view what, size_t most) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos && n < most; at = text.find(what, at + 1)) ++n;
    return n;
}

} // namespace

// Searches the raw bytes for the root of the page tree instead of parsing the file, and gives up
// with 0 wherever the answer could be ambiguous. A file that cannot be mapped has no "%PDF-" at
// its start and gives 0 as well.
int PdfPageCountHint(const std::string& path) {
    TMappedFile map(path);
    const auto bytes = map.Bytes();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A second "startxref" appears in files with appended updates, where outdated objects may
    // still be present. With "/ObjStm" objects can sit inside compressed streams, where a text
    // search does not see them.
    if (text.substr(0, 5) != "%PDF-" || Occurrences(text, "startxref", 2) != 1 ||
        text.find("/ObjStm") != std::string_view::npos)
        return 0;
    int found = 0, roots = 0;
    for (size_t at = text.find("/Type"); at != std::string_view::npos; at = text.find("/Type", at + 5)) {
        size_t p = at + 5;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\r' || text[p] == '\n' || text[p] == '\t')) ++p;
        // The delimiter test rejects longer names that merely begin with "/Pages". "/Type /Page"
        // fails the comparison itself.
        if (text.substr(p, 6) != "/Pages" || (p + 6 < text.size() && !PdfDelimiter(static_cast<uint8_t>(text[p + 6]))))
            continue;
        // The node's object: from its "obj" to its "endobj", no longer than a page tree node can be.
        const size_t begin = text.rfind(" obj", at), end = text.find("endobj", at);
        if (begin == std::string_view::npos || end == std::string_view::npos || end - begin > 65536) return 0;
        const std::string_view node = text.substr(begin, end - begin);
        // A node with a parent counts only the pages of its own branch; the root has none and
        // counts them all.
        if (node.find("/Parent") != std::string_view::npos) continue;
        const size_t count = node.find("/Count");
        if (count == std::string_view::npos) return 0;
        size_t q = count + 6;
        while (q < node.size() && (node[q] == ' ' || node[q] == '\r' || node[q] == '\n' || node[q] == '\t')) ++q;
        int n = 0;
        const auto [ptr, ec] = std::from_chars(node.data() + q, node.data() + node.size(), n);
        // The number must end at a delimiter or at the end of the node, so a value such as "12.5"
        // is refused.
        if (ec != std::errc() || n <= 0 || (ptr < node.data() + node.size() && !PdfDelimiter(static_cast<uint8_t>(*ptr))))
            return 0;
        // "/Count 12 0 R" names the object that holds the count.
        const std::string_view after = node.substr(static_cast<size_t>(ptr - node.data()));
        // After "12" in "/Count 12 0 R" comes the digit 0, so the 12 is an object number and not a
        // count. In "/Count 12 /Kids" a "/" follows and 12 is taken.
        const size_t next = after.find_first_not_of(" \t\r\n");
        if (next != std::string_view::npos && after[next] >= '0' && after[next] <= '9') return 0;
        found = n;
        // With two roots nothing here tells which one is in use.
        if (++roots > 1) return 0;
    }
    return found;
}

// Cuts the first half into one even range per worker and the second half into smaller and smaller
// ones, so that workers finishing early find short pieces left and the run does not end waiting
// for one long range.
std::vector<TPageRange> PlanRanges(int pages, unsigned workers) {
    const int w = static_cast<int>(std::min(workers, 4096u));
    const int late = pages / 2;
    // With a single worker, or a second half too short to give each worker a useful piece, the
    // even split is used.
    if (w < 2 || late / w < kMinPagesPerLateRange) return SplitPages(pages, workers);
    std::vector<TPageRange> ranges;
    int first = 1;
    const auto cut = [&](int count, int parts) {
        for (int k = 0; k < parts; ++k) {
            const int size = count / parts + (k < count % parts ? 1 : 0);
            ranges.push_back({first, first + size - 1});
            first += size;
        }
    };
    // 100 pages and 4 workers give 1-13, 14-26, 27-38 and 39-50 here, provided 12 pages per worker
    // reach kMinPagesPerLateRange.
    cut(pages - late, w);
    // The rest in ranges that shrink as the pages left do: each about a (2 x workers)th of them.
    for (int left = late; left > 0;) {
        // The division rounds up: 50 pages left and 4 workers give 57 / 8 = 7 before the limits
        // apply. The outer min comes last, so the final piece may be shorter than the minimum but
        // never runs past the pages left.
        const int size = std::min(left, std::clamp((left + 2 * w - 1) / (2 * w), kMinPagesPerLateRange, kLongestLateRange));
        ranges.push_back({first, first + size - 1});
        first += size;
        left -= size;
    }
    ranges.back().last = 0; // to the end, whatever the count said
    return ranges;
}

struct TRangeMerger::TState {
    std::string output;
    std::unique_ptr<TFileStream> out;
    // Writes through *out, so it must go before the stream does. It is declared after out and
    // therefore destroyed first, and the explicit resets keep the same order.
    std::unique_ptr<TTIFFPageAppender> app;
    bool intel = true;
    size_t added = 0;    // range files given so far
    size_t firstEmpty = 0; // 1-based number of the first range without pages, 0 while every one had pages
    int number = 0;      // the page number of the next page written (the pages written so far)
    std::string failure;
    bool finished = false;

    // Closes the output before deleting it and keeps the reason for later calls. An error while
    // deleting is ignored, so the first reason is the one reported.
    std::string Fail(std::string why) {
        app.reset();
        out.reset();
        if (!output.empty()) {
            std::error_code ec;
            std::filesystem::remove(output, ec);
        }
        failure = why;
        return why;
    }
    std::string WriteFailure() {
        // Read before Fail, which destroys the stream that knows the error.
        const int e = out ? out->WriteErrno() : 0;
        return Fail("cannot write the merged document " + output + (e ? std::string(": ") + std::strerror(e) : std::string()));
    }
};

TRangeMerger::TRangeMerger(std::string output) : state_(std::make_unique<TState>()) { state_->output = std::move(output); }

// A merger dropped before Finish removes its partial file. After a failure out is already null and
// nothing is left to do.
TRangeMerger::~TRangeMerger() {
    if (!state_->finished && state_->out) state_->Fail("unfinished");
}

int TRangeMerger::Pages() const { return state_->number; }

std::string TRangeMerger::Add(const std::string& rangeFile) {
    TState& st = *state_;
    if (!st.failure.empty()) return st.failure;
    if (st.finished) return st.Fail("the merged document " + st.output + " was already complete");
    // Ranges without pages are counted too, so the number in a message is the range's place in the
    // plan.
    const size_t k = ++st.added;
    // Declared before doc and so destroyed after it: the bytes doc reads stay mapped as long as
    // doc exists.
    TMappedFile map(rangeFile);
    TTIFFDocument doc;
    const bool tiff = doc.Borrow(map.Bytes());
    if (!tiff && !map.Bytes().empty())
        return st.Fail("the range file " + rangeFile + " is no TIFF document the merge can read");
    if (!tiff || doc.PageCount() == 0) {
        // Empty ranges are accepted at the end only, where the page count was too high. If range 3
        // is empty and range 4 has pages, Add fails and names range 3; if both are empty, the
        // merge goes on.
        if (!st.firstEmpty) st.firstEmpty = k;
        return {};
    }
    if (st.firstEmpty)
        return st.Fail("the pages of range " + std::to_string(st.firstEmpty) + " are missing while later pages are there");
    try {
        // The output is created with the first range that has pages, because that file sets the
        // byte order for the whole document.
        if (!st.out) {
            st.intel = doc.IntelOrder();
            st.out = std::make_unique<TFileStream>(st.output, TFileMode::fmCreate);
            st.app = std::make_unique<TTIFFPageAppender>(*st.out, st.intel);
        }
        // A TIFF file has a single byte order, declared in its header, so pages of the other order
        // cannot be appended.
        if (doc.IntelOrder() != st.intel) return st.Fail("the range files differ in byte order");
        int& number = st.number;
        // The page number tag holds the page's index in its own file: made the index in the whole document.
        const TTIFFEntryEdit renumber = [&number](uint16_t tag, uint16_t type, uint32_t count, uint8_t* value, bool intel) {
            // The tag holds two 16-bit values, the page's index and the total. Only the first is
            // rewritten.
            if (tag != kTagPageNumber || type != kTypeShort || count != 2) return;
            const auto v = static_cast<uint16_t>(number);
            // Page index 258 is 0x0102: stored as 02 01 in Intel order and as 01 02 otherwise.
            value[intel ? 0 : 1] = static_cast<uint8_t>(v);
            value[intel ? 1 : 0] = static_cast<uint8_t>(v >> 8);
        };
        // number runs on from one Add to the next while p starts again at 0, so the pages of a
        // second file continue the numbering of the first.
        for (int p = 0; p < doc.PageCount(); ++p, ++number)
            if (!st.app->Append(doc, p, renumber)) return st.WriteFailure();
    } catch (const std::exception& e) {
        return st.Fail(e.what());
    }
    return {};
}

std::string TRangeMerger::Finish() {
    TState& st = *state_;
    if (!st.failure.empty()) return st.failure;
    // Tells the destructor to leave the file in place.
    st.finished = true;
    if (!st.out) return {}; // no range held a page: no output
    // Checked while the stream is still open, so that WriteFailure can still ask it for the system
    // error.
    if (st.app->Failed() || !st.out->Flush()) return st.WriteFailure();
    st.app.reset();
    st.out.reset(); // closed: complete on disk
    return {};
}

// Returns an empty string on success and the reason otherwise. pages stays 0 unless the whole
// merge succeeded.
std::string MergeRangeFiles(const std::vector<std::string>& rangeFiles, const std::string& output, int& pages) {
    pages = 0;
    TRangeMerger merger(output);
    for (const auto& file : rangeFiles)
        if (std::string why = merger.Add(file); !why.empty()) return why;
    if (std::string why = merger.Finish(); !why.empty()) return why;
    pages = merger.Pages();
    return {};
}

} // namespace vellumor
