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
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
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
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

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
    return ec == std::errc() && n > 0 ? n : 0;
}

} // namespace

std::vector<TPageRange> SplitPages(int pages, unsigned parts) {
    const int n = std::min<int>(static_cast<int>(std::min(parts, 4096u)), pages / kMinPagesPerRange);
    if (n < 2) return {};
    std::vector<TPageRange> ranges;
    int first = 1;
    for (int k = 0; k < n; ++k) {
        // The first pages % n ranges get one page more.
        const int size = pages / n + (k < pages % n ? 1 : 0);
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
            if (n > 0) found = n;
        }
        at += 8;
    }
    return found;
}

std::string MergeRangeFiles(const std::vector<std::string>& rangeFiles, const std::string& output, int& pages) {
    pages = 0;
    // Every range file mapped and indexed first: what is wrong with one is known before anything is written.
    std::vector<std::unique_ptr<TMappedFile>> maps;
    std::vector<TTIFFDocument> docs(rangeFiles.size());
    size_t used = 0; // the ranges that hold pages come first
    for (size_t k = 0; k < rangeFiles.size(); ++k) {
        maps.push_back(std::make_unique<TMappedFile>(rangeFiles[k]));
        const bool tiff = docs[k].Borrow(maps[k]->Bytes());
        if (!tiff && !maps[k]->Bytes().empty())
            return "the range file " + rangeFiles[k] + " is no TIFF document the merge can read";
        const bool any = tiff && docs[k].PageCount() > 0;
        if (any && used != k)
            return "the pages of range " + std::to_string(used + 1) + " of " + std::to_string(rangeFiles.size()) +
                   " are missing while later pages are there";
        if (any) ++used;
    }
    if (used == 0) return {}; // nothing to merge: no output, the caller reports that no page was written
    for (size_t k = 1; k < used; ++k)
        if (docs[k].IntelOrder() != docs[0].IntelOrder()) return "the range files differ in byte order";
    try {
        TFileStream out(output, TFileMode::fmCreate);
        TTIFFPageAppender app(out, docs[0].IntelOrder());
        int number = 0;
        // The page number tag holds the page's index in its own file: made the index in the whole document.
        const TTIFFEntryEdit renumber = [&number](uint16_t tag, uint16_t type, uint32_t count, uint8_t* value, bool intel) {
            if (tag != kTagPageNumber || type != kTypeShort || count != 2) return;
            const auto v = static_cast<uint16_t>(number);
            value[intel ? 0 : 1] = static_cast<uint8_t>(v);
            value[intel ? 1 : 0] = static_cast<uint8_t>(v >> 8);
        };
        for (size_t k = 0; k < used; ++k) {
            for (int p = 0; p < docs[k].PageCount(); ++p, ++number)
                if (!app.Append(docs[k], p, renumber)) break;
            maps[k].reset(); // released as soon as its pages are copied
            if (app.Failed()) break;
        }
        const bool flushed = out.Flush();
        if (app.Failed() || !flushed) {
            const int e = out.WriteErrno();
            std::error_code ec;
            std::filesystem::remove(output, ec);
            return "cannot write the merged document " + output + (e ? std::string(": ") + std::strerror(e) : std::string());
        }
        pages = app.Pages();
    } catch (const std::exception& e) {
        std::error_code ec;
        std::filesystem::remove(output, ec);
        return e.what();
    }
    return {};
}

} // namespace vellumor
