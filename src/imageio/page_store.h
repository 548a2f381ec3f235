// Where the pixels of a page live when they are not held decoded in memory: a page of a TIFF file the
// document was opened from (decoded again when it is wanted), or a private temporary file the page list
// spills changed pages to when they do not fit in its memory budget. Both are immutable once made and
// may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "codecs/tiff/tiff_tags.h"
#include "imagecore/bitmap.h"
#include "imagecore/params.h"
#include "imageio/page_source.h"

namespace vellumor {

// A copy of a page's pixels kept outside memory.
class TIEPagePixels {
public:
    virtual ~TIEPagePixels() = default;
    // Reads the pixels into `out`. False (with the reason) when they cannot be had any more; `out`
    // then holds what was decoded before the failure, or nothing.
    virtual bool Read(TIEBitmap& out, std::string& reason) const = 0;
    int Width() const { return width_; }
    int Height() const { return height_; }
    // The pixel format when known without reading (ienull when not).
    TIEPixelFormat Format() const { return format_; }
    // The memory the decoded page takes.
    int64_t DecodedBytes() const;

protected:
    int width_ = 0, height_ = 0;
    TIEPixelFormat format_ = ienull;
};

// A source file held open while pages refer to it: its pages are read through this descriptor, so a
// file renamed over it later (a save over the document, for one) does not change them; a change made
// to the file itself (its size or modification time) is noticed before any page is read.
class TIESourceHandle {
public:
    // Opens the file; null when it cannot be opened or is not a regular file.
    static std::shared_ptr<TIESourceHandle> Open(const std::string& path);
    ~TIESourceHandle();
    TIESourceHandle(const TIESourceHandle&) = delete;
    TIESourceHandle& operator=(const TIESourceHandle&) = delete;

    const std::shared_ptr<const TIESourceFile>& File() const { return file_; }
    int Descriptor() const { return fd_; }
    // Empty when the file is as it was opened; else the message that says it changed.
    std::string CheckUnchanged() const;

private:
    TIESourceHandle() = default;
    std::shared_ptr<const TIESourceFile> file_;
    int fd_ = -1;
};

// Page `page` of an opened TIFF file, with the record its reader filled when the document was opened.
class TIETIFFFilePage final : public TIEPagePixels {
public:
    TIETIFFFilePage(std::shared_ptr<TIESourceHandle> file, std::shared_ptr<const TTIFFChainIndex> chain, int page,
                    int width, int height, TIEPixelFormat format, bool nativePixelFormat);
    bool Read(TIEBitmap& out, std::string& reason) const override;
    const std::shared_ptr<TIESourceHandle>& File() const { return file_; }
    int Page() const { return page_; }
    bool Native() const { return native_; }

private:
    std::shared_ptr<TIESourceHandle> file_;
    std::shared_ptr<const TTIFFChainIndex> chain_;
    int page_;
    bool native_;
};

// A private temporary file (in TMPDIR, without a name) that pages are written to as raw pixels.
class TIESpillFile {
public:
    // Null when no temporary file can be made.
    static std::shared_ptr<TIESpillFile> Create();
    ~TIESpillFile();
    TIESpillFile(const TIESpillFile&) = delete;
    TIESpillFile& operator=(const TIESpillFile&) = delete;
    // Writes the bytes at a new place; -1 when the write failed.
    int64_t Append(const void* data, size_t size);
    bool ReadAt(int64_t offset, void* data, size_t size) const;
    // Gives the room of a place back to the system.
    void Release(int64_t offset, size_t size);

private:
    TIESpillFile() = default;
    int fd_ = -1;
    std::mutex mutex_;
    int64_t end_ = 0;
};

// A page spilled to the temporary file: pixels, alpha channel and palette as they were.
class TIESpilledPage final : public TIEPagePixels {
public:
    // Writes the page; null when it could not be written.
    static std::shared_ptr<TIESpilledPage> Write(const std::shared_ptr<TIESpillFile>& file, const TIEBitmap& page);
    ~TIESpilledPage() override;
    bool Read(TIEBitmap& out, std::string& reason) const override;

private:
    TIESpilledPage() = default;
    std::shared_ptr<TIESpillFile> file_;
    int64_t offset_ = 0;
    size_t pixelBytes_ = 0, alphaBytes_ = 0;
    bool alphaFullOpaque_ = true;
    std::array<TRGB, 256> palette_{};
    int paletteUsed_ = 0;
};

// The bytes of decoded pages a page list keeps in memory by default: VELLUMOR_PAGE_CACHE_MB when that is
// set to a positive number of MB, else an eighth of the physical memory.
int64_t IEDefaultPageCacheBytes();
// A share of the machine's memory: the number of MB in the environment variable `mbVariable` when it
// holds a positive number, else physical memory / divisor (`fallback` when that cannot be learnt).
int64_t IEMemoryShare(const char* mbVariable, int divisor, int64_t fallback);

} // namespace vellumor

namespace vellumor {

// Reads the record of page k of the TIFF document `s` (indexed by `chain`) without decoding its image,
// and refuses what the reader would refuse before decoding (its compression, its size, data that cannot
// hold it). `numi` receives the page count, `format` (when given) the pixel format of a decode. False
// (with the reason when known) when the page cannot be read.
bool IEReadTIFFPageRecord(TStream& s, const TTIFFChainIndex& chain, int k, bool native, TIOParamsVals& rec, int& numi,
                          std::string& reason, TIEPixelFormat* format = nullptr);
// The memory of a decoded page (pixels only).
int64_t IEDecodedBytes(int width, int height, TIEPixelFormat format);

} // namespace vellumor
