// DCX multipage documents: a magic number, a table of page offsets ended by 0, then one PCX image
// per page.
//
// Every routine takes the stream's position when it is called as the start of the container, and
// offsets in the table count from there (a file is read and written from position 0).
#pragma once

#include <cstdint>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

constexpr uint32_t kDCXMagic = 987654321;
// Entries of the page table that readers look at: a container holds at most this many pages.
constexpr int kDCXMaxPages = 1024;

// True when the stream holds a DCX: the magic, then a table whose offsets all lie inside the stream.
// A container without pages passes. The position is unchanged.
bool IEDCXTryStream(TStream& stream);
// Number of pages (the magic is not checked). The position is unchanged.
int IEDCXCountStream(TStream& stream);

// The page table of a container, read once for a whole document.
struct TDCXPageTable {
    std::vector<uint32_t> offsets; // from the container's start, in page order
    std::vector<int64_t> sizes;    // to the nearest larger offset, or to the end of the container
    int64_t containerSize = 0;     // bytes from the container's start to the end of the stream
};
// Reads the magic and the table at the stream's position (position unchanged); false without the magic.
// Offsets are not checked here: IEDCXReadPage refuses a page that starts outside the container.
bool IEDCXReadTable(TStream& stream, TDCXPageTable& table);
// Reads page k (0 <= k < the table's count) of the container starting at the stream's position (position
// unchanged). A page that starts outside the container raises the abort flag.
void IEDCXReadPage(TStream& stream, const TDCXPageTable& table, int k, TIEBitmap& bitmap, TIOParamsVals& params,
                   bool preview, TProgressRec& progress);

// Reads page DCX_IMAGEINDEX (clamped to the pages there are and stored back with SetImageIndex) and
// sets IMAGECOUNT to the number of pages. A stream that is not a DCX, or one without pages, raises
// the abort flag. The stream is left at the container's start.
void IEDCXReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool preview, TProgressRec& progress);

// Inserts the bitmap as page DCX_IMAGEINDEX (the page count appends) and replaces the stream's
// content from the container's start with the new container. An empty stream counts as a container
// without pages. The abort flag is raised and nothing changes when the stream is not a DCX, the
// index is outside 0..count, the container is full, or the page cannot be written.
void IEDCXInsertStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
// Removes page `index` (clamped to the pages there are). Nothing happens to a stream that is not a
// DCX or has no pages. Returns false when the stream refused the new content.
bool IEDCXDeleteStream(TStream& stream, int index);

// The same two edits, writing the new container to `dst` (from its position) and leaving `src`
// untouched: what file edits use to write beside the original. False when nothing was written
// (the reasons above, or a refused write); the abort flag is raised then.
bool IEDCXInsertInto(TStream& src, TStream& dst, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
bool IEDCXDeleteInto(TStream& src, TStream& dst, int index, TProgressRec& progress);

// Writes a whole document in one pass: the table is sized for the page count at the start, every
// page goes straight after the one before, and Finish fills in the table. The bytes equal those of
// inserting the pages one after the other at the end of an empty container. Pages beyond
// kDCXMaxPages are refused (the abort flag).
class TDCXWriter {
public:
    TDCXWriter(TStream& stream, int pageCount, TProgressRec& progress);
    // Appends one page; false (and the abort flag) when it could not be written.
    bool AddPage(const TIEBitmap& bitmap, TIOParamsVals& params);
    // Writes the table of the pages written so far; a page that failed half-way is cut off.
    bool Finish();
    int PagesWritten() const { return static_cast<int>(offsets_.size()); }

private:
    TStream& stream_;
    TProgressRec& progress_;
    int64_t start_ = 0;
    int64_t end_ = 0;
    int capacity_ = 0;
    std::vector<uint32_t> offsets_;
    bool started_ = false;
};

// Entry points of the single-image component: reading page DCX_IMAGEINDEX, and writing the bitmap
// as a new one-page document (the stream is emptied first).
void IEDCXReadEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool preview);
void IEDCXWriteEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
