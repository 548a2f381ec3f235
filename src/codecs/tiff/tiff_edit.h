// Editing the page list of TIFF documents without decoding a pixel: pages are copied as they are
// stored (directory, strips or tiles, out-of-line values, EXIF, GPS and sub-image directories) in the
// byte order of the document they come from.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "imagecore/progress.h"
#include "imagecore/stream.h"

namespace vellumor {

// A TIFF document held in memory with the offsets of its directories, found by one walk of the chain
// (a link that leaves the data or comes back to a directory already met ends the chain).
class TTIFFDocument {
public:
    // Reads the TIFF that starts at the stream position up to the end of the stream. False when it is
    // not a TIFF (no "II"/"MM" header).
    bool Load(TStream& stream);
    // The same on bytes in memory (copied).
    bool Load(std::span<const uint8_t> bytes);

    bool IntelOrder() const { return intel_; }
    int PageCount() const { return static_cast<int>(ifds_.size()); }
    // Offset of page k's directory.
    uint32_t DirectoryOffset(int k) const { return ifds_[static_cast<size_t>(k)]; }
    std::span<const uint8_t> Bytes() const { return {bytes_.get(), size_}; }
    // The header's first 4 bytes (byte-order mark and version) as the source has them.
    const uint8_t* Header() const { return bytes_.get(); }

private:
    void IndexChain();

    // Read whole; not zeroed first (a long document is read once, not written twice).
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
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

// Stream wrappers.
void ExtractTIFFImageStream(TStream& stream, TStream& out, int index);
int InsertTIFFImageStream(TStream& stream, TStream& toInsert, TStream& out, int index);

} // namespace vellumor
