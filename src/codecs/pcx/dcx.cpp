/*
 * Handles containers of several PCX images by rebuilding or filling the offset table around them,
 * and leaves the pixels to ReadPcxStream and WritePcxStream. Reading goes from the magic to the
 * table, then to page sizes derived from neighbouring offsets, and last to one page. Insertion and
 * deletion copy the kept pages byte for byte into a second stream, and the stream versions build
 * that copy in memory before they touch the original. TDCXWriter instead appends pages directly
 * and has to be ended with Finish, which puts in the offsets. Failures are mostly reported through
 * the abort flag of the progress record.
 */
#include "codecs/pcx/dcx.h"
#include "codecs/common/codec_util.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "codecs/pcx/pcx.h"

namespace vellumor {

namespace {

// Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more does not run
// into the sign bit. The bytes B1 68 DE 3A give 0x3ADE68B1, which is kDCXMagic.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The page table after the magic: entries up to the first 0, at most kDCXMaxPages of them.
std::vector<uint32_t> ReadTable(TStream& s, int64_t start) {
    std::array<uint8_t, kDCXMaxPages * 4> raw{};
    s.SetPosition(start + 4);
    // A short read is accepted, because a small container ends before 1024 entries have been read.
    // What follows the table may then be page data, but the 0 entry stops the loop before it.
    const int64_t got = std::max<int64_t>(0, s.Read(raw.data(), static_cast<int64_t>(raw.size())));
    std::vector<uint32_t> offsets;
    // An entry cut off by the end of the stream is ignored: with 10 bytes read, only the entries
    // at 0 and 4 are used.
    for (int64_t i = 0; i + 4 <= got; i += 4) {
        const uint32_t v = Le32(&raw[static_cast<size_t>(i)]);
        if (v == 0) break;
        offsets.push_back(v);
    }
    return offsets;
}

// Byte sizes of the pages: from a page's offset to the nearest larger offset of another page, or to
// the end of the container.
std::vector<int64_t> PageSizes(const std::vector<uint32_t>& offsets, int64_t containerSize) {
    // The sorted copy serves only to find neighbours, so the sizes come out in page order even
    // when pages are stored in another order. Offsets 300, 100, 300 in a container of 1000 bytes
    // give sizes 700, 200, 700.
    std::vector<uint32_t> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int64_t> sizes;
    sizes.reserve(offsets.size());
    for (uint32_t off : offsets) {
        // upper_bound skips equal offsets, so two entries that share a page both get its full size
        // and not 0.
        const auto next = std::upper_bound(sorted.begin(), sorted.end(), off);
        const int64_t end = next == sorted.end() ? containerSize : static_cast<int64_t>(*next);
        // An offset past the end of the container would give a negative size and is held at 0.
        sizes.push_back(std::max<int64_t>(0, end - static_cast<int64_t>(off)));
    }
    return sizes;
}

// Moves the stream position and does not restore it, so callers use a PositionGuard or set the
// position again themselves.
bool IsDCXAt(TStream& s, int64_t start) {
    const int64_t avail = s.Size() - start;
    uint8_t magic[4];
    s.SetPosition(start);
    if (avail < 4 || !s.ReadExact(magic, 4) || Le32(magic) != kDCXMagic) return false;
    for (uint32_t off : ReadTable(s, start))
        if (static_cast<int64_t>(off) >= avail) return false;
    return true;
}

// Writes the magic and a zeroed table of `entries` entries; the table is filled in later.
bool WriteHead(TStream& dst, int entries) {
    // With 3 entries the head is 4 + 12 = 16 bytes, and the first page then starts at offset 16.
    std::vector<uint8_t> head(4 + static_cast<size_t>(entries) * 4, 0);
    PutLe32(head.data(), kDCXMagic);
    return dst.WriteExact(head.data(), static_cast<int64_t>(head.size()));
}

// Entries without an offset stay 0, which supplies the end mark as long as `entries` is larger
// than the number of pages. The position returns to where it was, behind the last page.
bool WriteTable(TStream& dst, int64_t start, const std::vector<uint32_t>& offsets, int entries) {
    std::vector<uint8_t> table(static_cast<size_t>(entries) * 4, 0);
    for (size_t i = 0; i < offsets.size() && i < static_cast<size_t>(entries); ++i) PutLe32(&table[i * 4], offsets[i]);
    const int64_t end = dst.Position();
    dst.SetPosition(start + 4);
    const bool ok = dst.WriteExact(table.data(), static_cast<int64_t>(table.size()));
    dst.SetPosition(end);
    return ok;
}

// Copies one old page into the new container at its current end and records where it went.
bool CopyPage(TStream& src, int64_t srcStart, uint32_t offset, int64_t size, TStream& dst, int64_t dstStart,
              std::vector<uint32_t>& newOffsets) {
    // The new offset is relative to the new container and must fit the 32-bit table entry, so a
    // page that would start beyond that range is refused.
    const int64_t at = dst.Position() - dstStart;
    if (at > static_cast<int64_t>(UINT32_MAX)) return false;
    newOffsets.push_back(static_cast<uint32_t>(at));
    src.SetPosition(srcStart + offset);
    // A short copy counts as failure. The offset is already recorded by then, but callers write no
    // table after a failure.
    return dst.CopyFrom(src, size) == size;
}

// Replaces the content of a stream from `start` on with the bytes of a memory stream.
bool ReplaceFrom(TStream& stream, int64_t start, const TMemoryStream& content) {
    // Truncating first drops the old tail, which would otherwise remain behind a container that
    // has become shorter. Bytes before `start` are kept.
    stream.SetSize(start);
    stream.SetPosition(start);
    const bool ok = stream.WriteExact(content.Data().data(), static_cast<int64_t>(content.Data().size()));
    stream.SetPosition(start);
    return ok;
}

} // namespace

bool IEDCXTryStream(TStream& stream) {
    PositionGuard guard(stream);
    return IsDCXAt(stream, guard.Start());
}

int IEDCXCountStream(TStream& stream) {
    PositionGuard guard(stream);
    return static_cast<int>(ReadTable(stream, guard.Start()).size());
}

bool IEDCXReadTable(TStream& stream, TDCXPageTable& table) {
    PositionGuard guard(stream);
    const int64_t start = guard.Start();
    uint8_t magic[4];
    if (!stream.ReadExact(magic, 4) || Le32(magic) != kDCXMagic) return false;
    // The table holds offsets relative to this start, so IEDCXReadPage must later be called with
    // the stream at the same position.
    table.containerSize = stream.Size() - start;
    table.offsets = ReadTable(stream, start);
    table.sizes = PageSizes(table.offsets, table.containerSize);
    return true;
}

void IEDCXReadPage(TStream& stream, const TDCXPageTable& table, int k, TIEBitmap& bitmap, TIOParamsVals& params,
                   bool preview, TProgressRec& progress) {
    PositionGuard guard(stream);
    if (k < 0 || static_cast<size_t>(k) >= table.offsets.size() ||
        static_cast<int64_t>(table.offsets[static_cast<size_t>(k)]) >= table.containerSize) {
        progress.Abort();
        return;
    }
    const size_t i = static_cast<size_t>(k);
    stream.SetPosition(guard.Start() + table.offsets[i]);
    // The page size matters beyond limiting the read: ReadPcxStream finds a 256-colour palette by
    // counting back from the end of the page.
    ReadPcxStream(stream, bitmap, params, table.sizes[i], progress, preview);
}

void IEDCXReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool preview, TProgressRec& progress) {
    PositionGuard guard(stream);
    const int64_t start = guard.Start();
    if (!IsDCXAt(stream, start)) {
        progress.Abort();
        return;
    }
    TDCXPageTable table;
    // IsDCXAt has moved the position, and IEDCXReadTable takes the current one as the container's
    // start.
    stream.SetPosition(start);
    IEDCXReadTable(stream, table);
    // This test must come before the clamp below, whose upper bound would be -1 without pages.
    if (table.offsets.empty()) {
        progress.Abort();
        return;
    }
    const int count = static_cast<int>(table.offsets.size());
    const int index = std::clamp(params.DCX_IMAGEINDEX, 0, count - 1);
    params.SetImageIndex(index);
    IEDCXReadPage(stream, table, index, bitmap, params, preview, progress);
    // Set after the page is read, because ReadPcxStream stores an image count of 1.
    params.SetImageCount(count);
}

bool IEDCXInsertInto(TStream& src, TStream& dst, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    const int64_t srcStart = src.Position();
    const int64_t srcSize = src.Size() - srcStart;
    std::vector<uint32_t> offsets;
    // With no bytes left in the source the offsets stay empty, and index 0 then creates a new
    // container.
    if (srcSize >= 1) {
        if (!IsDCXAt(src, srcStart)) {
            src.SetPosition(srcStart);
            progress.Abort();
            return false;
        }
        offsets = ReadTable(src, srcStart);
    }
    const int count = static_cast<int>(offsets.size());
    const int index = params.DCX_IMAGEINDEX;
    // A page outside 0..count has no place, and a full table leaves no room for one more.
    if (index < 0 || index > count || count >= kDCXMaxPages) {
        src.SetPosition(srcStart);
        progress.Abort();
        return false;
    }
    const std::vector<int64_t> sizes = PageSizes(offsets, srcSize);
    const int64_t dstStart = dst.Position();
    // Room for the old pages, the new one and the closing 0.
    const int entries = count + 2;
    bool ok = WriteHead(dst, entries);
    std::vector<uint32_t> newOffsets;
    // Runs once more than there are old pages so that index == count can append. With 2 pages and
    // index 1 the order is old page 0, the new page, old page 1.
    for (int k = 0; ok; ++k) {
        if (k == index) {
            const int64_t at = dst.Position() - dstStart;
            if (at > static_cast<int64_t>(UINT32_MAX)) {
                ok = false;
                break;
            }
            newOffsets.push_back(static_cast<uint32_t>(at));
            WritePcxStream(dst, bitmap, params, progress);
            // `ok` is still true on this way out; the abort flag is tested again before the table
            // is written.
            if (progress.Aborted()) break;
        }
        if (k == count) break;
        ok = CopyPage(src, srcStart, offsets[static_cast<size_t>(k)], sizes[static_cast<size_t>(k)], dst, dstStart,
                      newOffsets);
    }
    ok = ok && !progress.Aborted() && WriteTable(dst, dstStart, newOffsets, entries);
    src.SetPosition(srcStart);
    if (!ok) progress.Abort();
    return ok;
}

bool IEDCXDeleteInto(TStream& src, TStream& dst, int index, TProgressRec& progress) {
    const int64_t srcStart = src.Position();
    // The two early returns leave the abort flag alone, and IEDCXDeleteStream relies on that to
    // tell nothing to delete from a failed write.
    if (!IsDCXAt(src, srcStart)) {
        src.SetPosition(srcStart);
        return false;
    }
    const std::vector<uint32_t> offsets = ReadTable(src, srcStart);
    const int count = static_cast<int>(offsets.size());
    if (count == 0) {
        src.SetPosition(srcStart);
        return false;
    }
    index = std::clamp(index, 0, count - 1);
    const std::vector<int64_t> sizes = PageSizes(offsets, src.Size() - srcStart);
    const int64_t dstStart = dst.Position();
    // One page fewer and the closing 0 need exactly `count` entries. Deleting the only page leaves
    // 8 bytes, the magic and a single 0.
    bool ok = WriteHead(dst, count);
    std::vector<uint32_t> newOffsets;
    for (int k = 0; k < count && ok; ++k)
        if (k != index)
            ok = CopyPage(src, srcStart, offsets[static_cast<size_t>(k)], sizes[static_cast<size_t>(k)], dst, dstStart,
                          newOffsets);
    ok = ok && WriteTable(dst, dstStart, newOffsets, count);
    src.SetPosition(srcStart);
    if (!ok) progress.Abort();
    return ok;
}

void IEDCXInsertStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    const int64_t start = stream.Position();
    TMemoryStream container;
    // The stream is the source while the new container is built, so it must not be overwritten
    // before this has succeeded.
    if (!IEDCXInsertInto(stream, container, bitmap, params, progress)) return;
    if (!ReplaceFrom(stream, start, container)) progress.Abort();
}

bool IEDCXDeleteStream(TStream& stream, int index) {
    const int64_t start = stream.Position();
    bool aborting = false;
    TProgressRec progress;
    // A local flag receives the abort, since the caller passes no progress record. False without
    // an abort means there was nothing to delete and is reported as success.
    progress.Aborting = &aborting;
    TMemoryStream container;
    if (!IEDCXDeleteInto(stream, container, index, progress)) return !aborting;
    return ReplaceFrom(stream, start, container);
}

// ---------------------------------------------------------------- one-pass document writer

TDCXWriter::TDCXWriter(TStream& stream, int pageCount, TProgressRec& progress)
    : stream_(stream), progress_(progress), start_(stream.Position()),
      capacity_(std::clamp(pageCount, 0, kDCXMaxPages)) {}

// Pages go at end_, which moves on only after a page has been written completely. A failed page is
// therefore overwritten by the next call or cut off by Finish.
bool TDCXWriter::AddPage(const TIEBitmap& bitmap, TIOParamsVals& params) {
    if (PagesWritten() >= capacity_) {
        progress_.Abort();
        return false;
    }
    if (!started_) {
        // The table a page-by-page insertion ends with: one entry per page and a 0.
        stream_.SetPosition(start_);
        started_ = true;
        // The table has its final size from the start, because pages follow it directly and could
        // not be moved later. For one page the head takes 4 + 8 = 12 bytes, so that page has
        // offset 12.
        if (!WriteHead(stream_, capacity_ + 1)) {
            progress_.Abort();
            return false;
        }
        end_ = stream_.Position();
    }
    const int64_t at = end_ - start_;
    if (at > static_cast<int64_t>(UINT32_MAX)) {
        progress_.Abort();
        return false;
    }
    stream_.SetPosition(end_);
    WritePcxStream(stream_, bitmap, params, progress_);
    if (progress_.Aborted()) return false;
    offsets_.push_back(static_cast<uint32_t>(at));
    end_ = stream_.Position();
    return true;
}

bool TDCXWriter::Finish() {
    // Without a call to AddPage nothing is written and the stream keeps its content.
    if (!started_) return true;
    // Removes what lies behind the last complete page, whether from a failed page or from earlier
    // content of the stream.
    if (stream_.Size() > end_) stream_.SetSize(end_);
    stream_.SetPosition(end_);
    if (!WriteTable(stream_, start_, offsets_, capacity_ + 1)) {
        progress_.Abort();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- single-image entry points

void IEDCXReadEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool preview) {
    IEDCXReadStream(stream, bitmap, params, preview, progress);
}

void IEDCXWriteEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    // A new document of this one page, whatever page index the record carries.
    stream.SetSize(0);
    stream.SetPosition(0);
    // Created after the position is set, since the constructor takes the current position as the
    // container's start.
    TDCXWriter writer(stream, 1, progress);
    if (writer.AddPage(bitmap, params)) writer.Finish();
}

} // namespace vellumor
