/*
 * Supplies the checks and the file access for saving a page by copying its stored bytes. A file's
 * identity is taken with stat and compared later through SameAs and Unchanged, while
 * IEStoredPageParams reduces a parameter record to one number that can be compared in the same
 * way. TIEStoredDocuments maps a source file on first use and keeps the outcome, good or bad,
 * under its path. Callers must expect null from Document, which means the stored bytes cannot be
 * used.
 */
#include "imageio/page_source.h"

#include <string_view>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imagecore/stream.h"

namespace vellumor {

namespace {

// Symbolic links are followed, and anything but a regular file is refused. The time becomes one
// count of nanoseconds: 2 s and 5 ns give 2000000005.
bool Stat(const std::string& path, TIESourceFile& f) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    f.Device = static_cast<uint64_t>(st.st_dev);
    f.Inode = static_cast<uint64_t>(st.st_ino);
    f.Size = static_cast<int64_t>(st.st_size);
    f.MTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

// 64-bit FNV-1a.
class THash {
public:
    void Bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 0x100000001b3ull;
    }
    // Hashes the raw bytes of v, so it suits only types without padding.
    template <typename T> void Value(const T& v) { Bytes(&v, sizeof v); }
    void Text(const std::string& s) {
        // The length goes in first so that neighbouring texts cannot run together: "ab", "c" and
        // "a", "bc" give the hash different input.
        Value(s.size());
        Bytes(s.data(), s.size());
    }
    void Blob(const std::vector<uint8_t>& v) {
        Value(v.size());
        Bytes(v.data(), v.size());
    }
    uint64_t Result() const { return h_; }

private:
    uint64_t h_ = 0xcbf29ce484222325ull;
};

// Parameters that say where a page stands or how another format would store it.
constexpr bool LeftOut(std::string_view name) {
    // A prefix drops a whole family of names, but the second list must match in full:
    // TIFF_PAGECOUNT is left out, while a TIFF_ name not listed there still counts.
    constexpr std::string_view prefixes[] = {"GIF_", "PCX_", "DCX_",  "PDF_", "PS_",  "MEDIAFILE_", "J2000_", "BMP",
                                             "ICO_", "CUR_", "PNG_", "PSD_", "HDP_", "TGA_",       "RAW_"};
    for (std::string_view p : prefixes)
        if (name.starts_with(p)) return true;
    constexpr std::string_view names[] = {"IMAGEINDEX",      "IMAGECOUNT",      "TIFF_IMAGEINDEX",     "TIFF_IMAGECOUNT",
                                          "TIFF_PAGENUMBER", "TIFF_PAGECOUNT",  "TIFF_SUBINDEX",       "TIFF_GETTILE",
                                          "GETTHUMBNAIL",    "ISNATIVEPIXELFORMAT", "JPEG_WARNINGTOT", "JPEG_WARNINGCODE"};
    for (std::string_view n : names)
        if (name == n) return true;
    return false;
}

} // namespace

std::shared_ptr<const TIESourceFile> TIESourceFile::Identify(const std::string& path) {
    auto f = std::make_shared<TIESourceFile>();
    f->Path = path;
    if (!Stat(path, *f)) return nullptr;
    return f;
}

// Path is not compared: one file reached by two names is the same file.
bool TIESourceFile::SameAs(const TIESourceFile& o) const {
    return o.Device == Device && o.Inode == Inode && o.Size == Size && o.MTimeNs == MTimeNs;
}

bool TIESourceFile::Unchanged() const {
    TIESourceFile now;
    return Stat(Path, now) && SameAs(now);
}

// Each entry of the included lists expands to one hash step, with #N giving LeftOut the name as
// text. The order of entries affects the result, so fingerprints are comparable only between
// programs built with the same lists.
uint64_t IEStoredPageParams(const TIOParamsVals& p) {
    THash h;
#define IEP_INT(N, D, F) \
    if (!LeftOut(#N)) h.Value(p.N);
#define IEP_BOOL(N, D) \
    if (!LeftOut(#N)) h.Value(p.N);
#define IEP_REAL(N, D) \
    if (!LeftOut(#N)) h.Value(p.N);
#define IEP_STR(N, D) \
    if (!LeftOut(#N)) h.Text(p.N);
#define IEP_RGB(N, D)  \
    if (!LeftOut(#N)) { \
        h.Value(p.N.r); \
        h.Value(p.N.g); \
        h.Value(p.N.b); \
    }
#define IEP_ENUM(N, T, D, F) \
    if (!LeftOut(#N)) h.Value(p.N);
#include "imagecore/params_list.inc"
#undef IEP_INT
#undef IEP_BOOL
#undef IEP_REAL
#undef IEP_STR
#undef IEP_RGB
#undef IEP_ENUM
#define IEX_INT(N) h.Value(p.N);
#define IEX_REAL(N) h.Value(p.N);
#define IEX_STR(N) h.Text(p.N);
#define IEX_BOOL(N) h.Value(p.N);
#include "imagecore/exif_list.inc"
#undef IEX_INT
#undef IEX_REAL
#undef IEX_STR
#undef IEX_BOOL
    h.Value(p.COLORMAPCOUNT);
    h.Value(p.COLORMAP.size());
    for (const TRGB& c : p.COLORMAP) {
        h.Value(c.r);
        h.Value(c.g);
        h.Value(c.b);
    }
    h.Value(p.IPTC_INFO.size());
    for (const TIEIPTCItem& item : p.IPTC_INFO) {
        h.Value(item.record);
        h.Value(item.dataset);
        h.Blob(item.data);
    }
    h.Blob(p.IMAGINGANNOT);
    h.Blob(p.InputICCProfile);
    h.Blob(p.DefaultICCProfile);
    h.Blob(p.OutputICCProfile);
    h.Value(p.EXIF_THUMBNAIL != nullptr);
    return h.Result();
}

// A file mapped for reading. The mapping is private: a change made to the file later is not seen
// through pages already read, and the file is checked unchanged right after it was mapped.
struct TIEStoredDocuments::TMapping {
    void* data = MAP_FAILED;
    size_t size = 0;
    ~TMapping() {
        if (data != MAP_FAILED) ::munmap(data, size);
    }
};

// Defined here because destroying the unique_ptr to TMapping needs the complete type, which the
// header only declares.
TIEStoredDocuments::TIEStoredDocuments() = default;
TIEStoredDocuments::~TIEStoredDocuments() = default;

void TIEStoredDocuments::Drop() {
    // The mapping stays in place, so documents handed out earlier remain usable; bytes touched
    // again are brought in from the file again.
    for (auto& [name, loaded] : docs_)
        if (loaded.map && loaded.map->data != MAP_FAILED) ::madvise(loaded.map->data, loaded.map->size, MADV_DONTNEED);
}

const TTIFFDocument* TIEStoredDocuments::Document(const TIEPageSource& source) {
    if (!source.File) return nullptr;
    const TIESourceFile& file = *source.File;
    auto it = docs_.find(file.Path);
    if (it != docs_.end() && !it->second.file.SameAs(file)) return nullptr; // another file by that name
    if (it == docs_.end()) {
        TLoaded loaded{file, nullptr, nullptr};
        // A length of 0 cannot be mapped, so an empty file is not even opened.
        const int fd = file.Size > 0 ? ::open(file.Path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            struct stat st {};
            // The file opened is the one the pages were read from, and it is still as it was.
            if (::fstat(fd, &st) == 0 && st.st_size == file.Size && static_cast<uint64_t>(st.st_ino) == file.Inode &&
                static_cast<uint64_t>(st.st_dev) == file.Device) {
                auto map = std::make_unique<TMapping>();
                map->size = static_cast<size_t>(file.Size);
                map->data = ::mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (map->data != MAP_FAILED) {
                    // Pages are copied here and there: the system brings in what is read, no more.
                    ::madvise(map->data, map->size, MADV_RANDOM);
                    auto d = std::make_unique<TTIFFDocument>();
                    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(map->data), map->size);
                    // The fstat test above leaves out the modification time, which the first check
                    // covers. The second catches a write made while Borrow was working.
                    if (file.Unchanged() && d->Borrow(bytes) && file.Unchanged()) {
                        loaded.doc = std::move(d);
                        loaded.map = std::move(map);
                    }
                }
            }
            ::close(fd);
        }
        // Stored even when a step failed, so further pages of an unusable file get null without
        // another attempt.
        it = docs_.emplace(file.Path, std::move(loaded)).first;
    }
    const TTIFFDocument* doc = it->second.doc.get();
    // Pages count from 0: of 3 pages, 2 is the last accepted. The pointer belongs to docs_ and
    // must not outlive this object.
    return doc && source.Page >= 0 && source.Page < doc->PageCount() ? doc : nullptr;
}

} // namespace vellumor
