// Editing the page list of TIFF documents without decoding a pixel: pages are copied as they are
// stored (directory, strips or tiles, out-of-line values, EXIF, GPS and sub-image directories) in the
// byte order of the document they come from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "imagecore/params.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"

namespace vellumor {

// A TIFF document held in memory with the offsets of its directories, found by one walk of the chain
// (a link that leaves the data or comes back to a directory already met ends the chain).
class TTIFFDocument {
public:
    TTIFFDocument() = default;
    // A copy owns a copy of what the source owns, and borrows what the source borrows.
    TTIFFDocument(const TTIFFDocument& other) { *this = other; }
    TTIFFDocument& operator=(const TTIFFDocument& other);
    TTIFFDocument(TTIFFDocument&& other) noexcept { *this = std::move(other); }
    TTIFFDocument& operator=(TTIFFDocument&& other) noexcept;

    // Reads the TIFF that starts at the stream position up to the end of the stream. False when it is
    // not a TIFF (no "II"/"MM" header).
    bool Load(TStream& stream);
    // The same on bytes in memory (copied).
    bool Load(std::span<const uint8_t> bytes);
    // The same on bytes the caller keeps unchanged and alive as long as the document is used (a mapped
    // file, for instance): nothing is copied.
    bool Borrow(std::span<const uint8_t> bytes);

    bool IntelOrder() const { return intel_; }
    int PageCount() const { return static_cast<int>(ifds_.size()); }
    // Offset of page k's directory.
    uint32_t DirectoryOffset(int k) const { return ifds_[static_cast<size_t>(k)]; }
    std::span<const uint8_t> Bytes() const { return bytes_; }
    // The header's first 4 bytes (byte-order mark and version) as the source has them.
    const uint8_t* Header() const { return bytes_.data(); }

private:
    bool Index();
    void IndexChain();

    std::vector<uint8_t> owned_;
    std::span<const uint8_t> bytes_;
    bool intel_ = true;
    std::vector<uint32_t> ifds_;
};

// One page of a loaded document. With pageNumber >= 0 the copy's PageNumber entry says
// (pageNumber, pageCount) - added when the page had none - so that it describes the new document.
struct TTIFFPageRef {
    const TTIFFDocument* doc = nullptr;
    int page = 0;
    int pageNumber = -1;
    int pageCount = 0;
};

// The image data of a page stored as one CCITT Group 4 strip (1 bit per pixel, one sample, no tiles,
// top-left orientation), as it lies in the document.
struct TTIFFStoredG4 {
    std::span<const uint8_t> data;
    int width = 0;
    int height = 0;
    bool blackIs1 = false; // photometric BlackIsZero: the white runs code black pixels
    bool lsbFirst = false; // fill order 2: the first bit of a byte is its least significant
};
// False when page `page` is not stored that way (or its strip is not wholly in the document).
bool TIFFStoredG4Page(const TTIFFDocument& doc, int page, TTIFFStoredG4& out);

// Writes a document made of the given pages, in that order, at the stream position (offsets count from
// there). Every page must come from a document of the byte order of the first; the header is the
// first page's document's (or "II" without pages). Returns the number of pages written; 0 with the
// abort flag raised when a page is of another byte order or not in its document, or the stream
// refused a write (nothing is written then).
// `headerOf` (when given) supplies the header instead, for a document that may end up without pages.
int TIFFWritePages(TStream& out, std::span<const TTIFFPageRef> pages, TProgressRec& progress,
                   const TTIFFDocument* headerOf = nullptr);

// Called for each entry of a copied page's main directory whose value fits in the value field, with
// its tag, type, count and the 4 value bytes in the document's byte order (`intel`); it may change
// the value bytes.
using TTIFFEntryEdit = std::function<void(uint16_t tag, uint16_t type, uint32_t count, uint8_t* value, bool intel)>;

// Writes a document page after page to a stream, each page copied as soon as it is appended, so that
// a document of any length needs the memory of one page. Offsets count from the stream position at
// construction; the header (byte order `intel`) is written there at once, and every appended page is
// linked behind the one before. Unlike TIFFWritePages, a failure leaves the pages written so far.
class TTIFFPageAppender {
public:
    TTIFFPageAppender(TStream& out, bool intel);
    ~TTIFFPageAppender();
    TTIFFPageAppender(const TTIFFPageAppender&) = delete;
    TTIFFPageAppender& operator=(const TTIFFPageAppender&) = delete;

    // Copies page `page` of `doc` behind the pages appended so far. False when the page is of the
    // other byte order or not in its document, when the document would outgrow 32-bit offsets, or
    // when the stream refused a write; after a false nothing more is appended.
    // With pageNumber >= 0 the copy's PageNumber entry says (pageNumber, pageCount), added when the
    // page had none (as TTIFFPageRef does for TIFFWritePages).
    bool Append(const TTIFFDocument& doc, int page, const TTIFFEntryEdit& edit = {}, int pageNumber = -1,
                int pageCount = 0);
    int Pages() const { return pages_; }
    bool Failed() const { return failed_; }

private:
    struct TState;
    TStream& out_;
    int64_t start_;
    std::unique_ptr<TState> state_;
    int pages_ = 0;
    bool failed_ = false;
};

// The pages of `doc` without the listed ones (ascending; an index met out of order is kept).
std::vector<TTIFFPageRef> TIFFPagesKept(const TTIFFDocument& doc, std::span<const int> deleted);
// The pages of `doc` with all pages of `inserted` placed before page `index` (none inserted when the
// index is out of range).
std::vector<TTIFFPageRef> TIFFPagesInserted(const TTIFFDocument& doc, const TTIFFDocument& inserted, int index);

// Deletes the listed pages (ascending; an index met out of order is kept) from the TIFF at the stream
// position; the stream is cut after the new document. Returns the number of pages kept (0 and nothing
// changed when the stream is not a TIFF).
int _DeleteTIFFImStreamGroup(TStream& stream, std::span<const int> indexes);
int _DeleteTIFFImStream(TStream& stream, int index);
// Writes a document of page `index` of the source (read from position 0) to the output. An index
// beyond the last page gives a document without pages. Nothing is written when the source is not a TIFF.
void _ExtractTIFFImStream(TStream& source, int index, TStream& out);
// Writes the pages of `stream` with all pages of `toInsert` placed before page `index` (at the end when
// index equals the page count; nothing is inserted when it is greater). Both are read from position 0.
// Returns the page count written; 0 when either is not a TIFF or their byte orders differ.
int _InsertTIFFImStream(TStream& stream, TStream& toInsert, int index, TStream& out);

// Writes the document with the EXIF of page `index` replaced by what `params` give, as the writer stores
// them: the EXIF fields of the page's directory and its EXIF and GPS sub-directories (none when the
// record has none). Every page, this one's pixels included, is copied as stored, in the document's
// byte order. Returns the page count written; 0 with the abort flag raised when the page is not in
// the document or the stream refused a write.
int TIFFInjectEXIF(const TTIFFDocument& doc, int index, const TIOParamsVals& params, TStream& out, TProgressRec& progress);

// Stream wrappers.
void ExtractTIFFImageStream(TStream& stream, TStream& out, int index);
int InsertTIFFImageStream(TStream& stream, TStream& toInsert, TStream& out, int index);

} // namespace vellumor
