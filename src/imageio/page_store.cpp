/*
 * Reads page images back from where they are kept outside memory: the TIFF file they came from, or
 * a temporary file without a name. Both kinds of page fill a bitmap in Read and report failure as
 * false with a reason. A TIFF source stays open through its TIESourceHandle and is checked for
 * changes before and after a page is read. A spilled page owns its range of the TIESpillFile from
 * Write until its destructor releases it, and its reference keeps that file open. The functions at
 * the end read a page's record without filling a bitmap and work out memory sizes.
 */
#include "imageio/page_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codecs/tiff/tiff.h"
#include "imagecore/stream.h"

namespace vellumor {

namespace {

// Must fill the same fields in the same units as Stat in page_source.cpp, or SameAs would fail
// between records made by the two.
bool StatOf(const struct stat& st, TIESourceFile& f) {
    if (!S_ISREG(st.st_mode)) return false;
    f.Device = static_cast<uint64_t>(st.st_dev);
    f.Inode = static_cast<uint64_t>(st.st_ino);
    f.Size = static_cast<int64_t>(st.st_size);
    f.MTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

// Moves all `size` bytes at `offset` with pread or pwrite, going on after interruptions and short
// transfers; false when the file ends or refuses.
template <class Byte, class Io> bool WholeTransfer(Io io, int fd, Byte* p, size_t size, int64_t offset) {
    // If 4096 of 10000 bytes arrive, the next round asks for 5904 at offset + 4096. A result of 0
    // counts as failure, since repeating the call could loop forever.
    while (size > 0) {
        const ssize_t n = io(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool WholeRead(int fd, void* data, size_t size, int64_t offset) {
    return WholeTransfer(::pread, fd, static_cast<uint8_t*>(data), size, offset);
}

bool WholeWrite(int fd, const void* data, size_t size, int64_t offset) {
    return WholeTransfer(::pwrite, fd, static_cast<const uint8_t*>(data), size, offset);
}

} // namespace

int64_t TIEPagePixels::DecodedBytes() const { return IEDecodedBytes(width_, height_, format_); }

// ---------------------------------------------------------------- source files

std::shared_ptr<TIESourceHandle> TIESourceHandle::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::shared_ptr<TIESourceHandle> h(new TIESourceHandle());
    h->fd_ = fd;
    auto file = std::make_shared<TIESourceFile>();
    file->Path = path;
    struct stat st {};
    // h already owns fd, so its destructor closes the file on this return. Using fstat ties the
    // identity to the file opened, not to whatever the path names by now.
    if (::fstat(fd, &st) != 0 || !StatOf(st, *file)) return nullptr;
    h->file_ = std::move(file);
    return h;
}

TIESourceHandle::~TIESourceHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::string TIESourceHandle::CheckUnchanged() const {
    // Pages are read through the descriptor held since the document was opened: a file put in its
    // place (or the name removed) changes nothing of them, but a write to the file itself does.
    const TIESourceFile& was = *file_;
    TIESourceFile held;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && StatOf(st, held) && held.SameAs(was)) return {};
    return was.Path + " was changed on disk after it was opened; its pages can no longer be read from it";
}

TIETIFFFilePage::TIETIFFFilePage(std::shared_ptr<TIESourceHandle> file, std::shared_ptr<const TTIFFChainIndex> chain,
                                 int page, int width, int height, TIEPixelFormat format, bool nativePixelFormat)
    : file_(std::move(file)), chain_(std::move(chain)), page_(page), native_(nativePixelFormat) {
    width_ = width;
    height_ = height;
    format_ = format;
}

bool TIETIFFFilePage::Read(TIEBitmap& out, std::string& reason) const {
    out.FreeImage();
    reason = file_->CheckUnchanged();
    if (!reason.empty()) return false;
    try {
        TBlockReadStream s(file_->Descriptor(), file_->File()->Path);
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        progress.Reason = &reason;
        TIOParamsVals rec;
        // The reader learns which page to decode from this record. It is a local one, so the
        // parameters read here do not touch the page's own.
        rec.SetImageIndex(page_);
        rec.ISNATIVEPIXELFORMAT = native_;
        int numi = 0;
        std::unique_ptr<TIEMask> mask;
        TIFFReadStream(&out, s, numi, &rec, progress, false, mask, false, false, false, chain_.get());
        if (mask) out.SetAlphaFromMask(*mask);
        // Checked again: a write that happened while the page was read may have mixed old and new data.
        if (!aborting) {
            reason = file_->CheckUnchanged();
            aborting = !reason.empty();
        }
        // Used only when the reader gave no reason of its own. page_ counts from 0, so page_ 4 is
        // reported as page 5.
        if (aborting && reason.empty()) reason = "page " + std::to_string(page_ + 1) + " of " + file_->File()->Path + " cannot be read";
        return !aborting;
    } catch (const EStreamError& e) {
        reason = e.what();
        return false;
    }
}

// ---------------------------------------------------------------- the spill file

std::shared_ptr<TIESpillFile> TIESpillFile::Create() {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    // With no name to remove, the space returns to the system when the descriptor closes, even
    // after a crash.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // File systems without unnamed files: a named one, unlinked at once.
        std::string name = dir + "/.vellumor-pages-XXXXXX";
        // mkostemp writes the chosen name over the X characters, which is why name is a modifiable
        // string and can be unlinked afterwards.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return nullptr;
        ::unlink(name.c_str());
    }
    std::shared_ptr<TIESpillFile> f(new TIESpillFile());
    f->fd_ = fd;
    return f;
}

TIESpillFile::~TIESpillFile() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t TIESpillFile::Append(const void* data, size_t size) {
    int64_t at;
    {
        // Only the choice of place is locked. The ranges never overlap and pwrite uses no shared
        // file position, so threads can write at the same time.
        std::lock_guard lock(mutex_);
        at = end_;
        // Places start on page boundaries so that releasing one frees whole blocks.
        end_ += static_cast<int64_t>((size + 4095) & ~size_t{4095});
    }
    if (size > 0 && !WholeWrite(fd_, data, size, at)) {
        Release(at, size);
        return -1;
    }
    return at;
}

bool TIESpillFile::ReadAt(int64_t offset, void* data, size_t size) const { return WholeRead(fd_, data, size, offset); }

void TIESpillFile::Release(int64_t offset, size_t size) {
    // fallocate refuses a length of 0. Otherwise size must be the one given to Append, so that the
    // same rounding frees the whole range and nothing of its neighbour.
    if (size == 0) return;
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                static_cast<off_t>((size + 4095) & ~size_t{4095}));
}

// Null means nothing was spilled, so the caller must keep its bitmap.
std::shared_ptr<TIESpilledPage> TIESpilledPage::Write(const std::shared_ptr<TIESpillFile>& file, const TIEBitmap& page) {
    if (!file || page.IsEmpty()) return nullptr;
    std::shared_ptr<TIESpilledPage> p(new TIESpilledPage());
    p->file_ = file;
    p->width_ = page.Width();
    p->height_ = page.Height();
    p->format_ = page.PixelFormat();
    p->palette_ = page.Palette();
    p->paletteUsed_ = page.PaletteUsed();
    p->pixelBytes_ = page.ByteSize();
    const TIEBitmap* alpha = page.AlphaChannelOrNull();
    p->alphaBytes_ = alpha ? alpha->ByteSize() : 0;
    p->alphaFullOpaque_ = page.AlphaFullOpaque();
    // Pixels and alpha channel in one place.
    std::vector<uint8_t> both;
    const void* data = page.Bits();
    if (alpha) {
        // Only a page with an alpha channel pays for this second copy in memory; other pages are
        // written straight from their bits.
        both.resize(p->pixelBytes_ + p->alphaBytes_);
        std::memcpy(both.data(), page.Bits(), p->pixelBytes_);
        std::memcpy(both.data() + p->pixelBytes_, alpha->Bits(), p->alphaBytes_);
        data = both.data();
    }
    p->offset_ = file->Append(data, p->pixelBytes_ + p->alphaBytes_);
    if (p->offset_ < 0) {
        // Append has already released the range, and offset_ is negative here. Without file_ the
        // destructor does not release it again.
        p->file_.reset();
        return nullptr;
    }
    return p;
}

TIESpilledPage::~TIESpilledPage() {
    if (file_) file_->Release(offset_, pixelBytes_ + alphaBytes_);
}

bool TIESpilledPage::Read(TIEBitmap& out, std::string& reason) const {
    out.FreeImage();
    // The pixels come back as raw bytes, so the new bitmap must have exactly the byte size that
    // was written.
    if (!out.Allocate(width_, height_, format_) || out.ByteSize() != pixelBytes_) {
        reason = "no memory for a page of " + std::to_string(width_) + " x " + std::to_string(height_) + " pixels";
        out.FreeImage();
        return false;
    }
    out.SetPalette(palette_.data(), 256);
    out.SetPaletteUsed(paletteUsed_);
    bool ok = file_->ReadAt(offset_, out.Bits(), pixelBytes_);
    if (ok && alphaBytes_ > 0) {
        TIEBitmap* alpha = out.AlphaChannel();
        // The alpha bytes follow the pixels without a gap, as Write laid them out: with offset_
        // 8192 and 5000 pixel bytes they start at 13192.
        ok = alpha && alpha->ByteSize() == alphaBytes_ &&
             file_->ReadAt(offset_ + static_cast<int64_t>(pixelBytes_), alpha->Bits(), alphaBytes_);
        out.SetAlphaFullOpaque(alphaFullOpaque_);
    }
    if (!ok) {
        reason = "a page kept in the temporary file could not be read back";
        out.FreeImage();
    }
    return ok;
}

bool IEReadTIFFPageRecord(TStream& s, const TTIFFChainIndex& chain, int k, bool native, TIOParamsVals& rec, int& numi,
                          std::string& reason, TIEPixelFormat* format) {
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    rec.SetImageIndex(k);
    rec.ISNATIVEPIXELFORMAT = native;
    // The stream may stand anywhere after an earlier page, so it is rewound for each record.
    s.SetPosition(0);
    numi = 0;
    TIEPixelFormat pf = ienull;
    const bool ok = TIFFCheckPage(s, numi, rec, progress, &chain, pf);
    if (format) *format = pf;
    return ok;
}

int64_t IEDecodedBytes(int width, int height, TIEPixelFormat format) {
    // An unknown format is counted as 24-bit colour. The row length is widened before multiplying:
    // 120000 bytes by 40000 rows is 4800000000, too much for 32 bits.
    return static_cast<int64_t>(TIEBitmap::RowLengthFor(width, format == ienull ? ie24RGB : format)) * height;
}

int64_t IEMemoryShare(const char* mbVariable, int divisor, int64_t fallback) {
    if (const char* mb = std::getenv(mbVariable)) {
        char* end = nullptr;
        const long long v = std::strtoll(mb, &end, 10);
        // The whole text must be a positive number: "64" gives 67108864 bytes, while "64M", "0" or
        // an empty value falls through to the share of physical memory. The cap keeps the shift
        // from overflowing.
        if (end != mb && *end == 0 && v > 0) return static_cast<int64_t>(std::min<long long>(v, INT64_MAX >> 20)) << 20;
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return fallback;
    return static_cast<int64_t>(pages) * pageSize / divisor;
}

// One eighth of physical memory, such as 2 GiB of 16 GiB, or 512 MiB when the system does not
// report its size.
int64_t IEDefaultPageCacheBytes() { return IEMemoryShare("VELLUMOR_PAGE_CACHE_MB", 8, int64_t{512} << 20); }

} // namespace vellumor
