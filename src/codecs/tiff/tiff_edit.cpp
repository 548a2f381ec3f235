// Page copying between TIFF documents: each page's directory is rebuilt in the output with every
// offset it holds pointing at the page's data copied beside it.
#include "codecs/tiff/tiff_edit.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "codecs/tiff/tiff_meta.h"
#include "codecs/tiff/tiff_tags.h"

namespace vellumor {

namespace {

// Sub-directories (EXIF, GPS, interoperability, sub-images) nest a few levels at most in real files;
// deeper nesting is taken as a loop.
constexpr int kMaxDepth = 4;
// Type 13 (IFD): a LONG that is a directory offset.
constexpr uint16_t kTypeIFD = 13;
constexpr uint16_t kTagInteropIFD = 40965;

int TypeSize(uint16_t type) { return type == kTypeIFD ? 4 : TIFFTypeSize(type); }

struct TByteOrder {
    bool intel;
    uint16_t Get16(const uint8_t* p) const {
        return intel ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
    }
    uint32_t Get32(const uint8_t* p) const {
        return intel ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                     : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]});
    }
    void Put16(uint8_t* p, uint16_t v) const {
        p[intel ? 0 : 1] = static_cast<uint8_t>(v);
        p[intel ? 1 : 0] = static_cast<uint8_t>(v >> 8);
    }
    void Put32(uint8_t* p, uint32_t v) const {
        for (int i = 0; i < 4; ++i) p[intel ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
};

// One directory entry as stored (12 bytes in the source's byte order) with its fields read.
struct TRawEntry {
    uint8_t raw[12];
    uint16_t tag, type;
    uint32_t count;
    uint64_t bytes; // count x type size; the value field holds them when 4 or less
    bool drop = false;
};

// Builds the output document in memory: offsets are relative to its start.
class TPageCopier {
public:
    explicit TPageCopier(bool intel) : bo_{intel} {}

    std::vector<uint8_t>& Out() { return out_; }
    // The output outgrew 32-bit offsets, or a page claimed more data than its document holds (blocks
    // that overlap over and over): the document cannot be written.
    bool Overflow() const { return overflow_ || Pos() > 0xFFFFFFF0u; }
    // Hands the buffered bytes over: they were written at offset `base` of the document, and the next
    // ones follow them (an even offset, so that the alignment of what follows holds).
    void Flushed() {
        base_ += out_.size();
        out_.clear();
    }
    void SetEdit(const TTIFFEntryEdit* edit) { edit_ = edit; }
    const TByteOrder& Order() const { return bo_; }

    // Copies the directory at `off` of `doc` and all it points to. Returns the new directory's offset
    // (0 when there is no directory there); `linkAt` receives where its next-directory link is.
    // With pageNumber >= 0 its PageNumber entry becomes (pageNumber, pageCount).
    uint32_t CopyDirectory(const TTIFFDocument& doc, uint32_t off, int depth, size_t& linkAt, int pageNumber = -1,
                           int pageCount = 0) {
        const std::span<const uint8_t> src = doc.Bytes();
        if (depth > kMaxDepth || off < 8 || uint64_t{off} + 2 > src.size()) return 0;
        if (depth == 0) {
            pageStart_ = out_.size();
            pageLimit_ = src.size() + kPageSlack;
        }
        const uint16_t n = bo_.Get16(&src[off]);
        if (n == 0 || uint64_t{off} + 2 + 12ull * n > src.size()) return 0;
        std::vector<TRawEntry> entries(n);
        for (uint16_t i = 0; i < n; ++i) {
            TRawEntry& e = entries[i];
            std::memcpy(e.raw, &src[off + 2 + 12u * i], 12);
            e.tag = bo_.Get16(e.raw);
            e.type = bo_.Get16(e.raw + 2);
            e.count = bo_.Get32(e.raw + 4);
            e.bytes = uint64_t{e.count} * static_cast<uint64_t>(TypeSize(e.type));
        }
        if (pageNumber >= 0) SetPageNumber(entries, pageNumber, pageCount);
        const std::vector<uint32_t> byteCounts = ByteCounts(doc, entries);
        for (TRawEntry& e : entries) CopyEntryData(doc, entries, e, byteCounts, depth);
        if (depth == 0 && edit_ && *edit_)
            for (TRawEntry& e : entries)
                if (!e.drop && e.bytes <= 4) (*edit_)(e.tag, e.type, e.count, e.raw + 8, bo_.intel);
        // The directory itself, on a word boundary.
        Align();
        const uint32_t at = static_cast<uint32_t>(Pos());
        const auto kept = static_cast<uint16_t>(std::count_if(entries.begin(), entries.end(), [](const TRawEntry& e) { return !e.drop; }));
        uint8_t b[4];
        bo_.Put16(b, kept);
        Append(b, 2);
        for (const TRawEntry& e : entries)
            if (!e.drop) Append(e.raw, 12);
        linkAt = out_.size();
        bo_.Put32(b, 0);
        Append(b, 4);
        return at;
    }

    void PatchLink(size_t at, uint32_t value) { bo_.Put32(&out_[at], value); }

private:
    // The document offset of the next byte.
    uint64_t Pos() const { return base_ + out_.size(); }
    void Append(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
    void Align() {
        if (Pos() & 1) out_.push_back(0);
    }

    // Bytes [at, at + n) of the source appended; what the source does not hold is zero. Returns the
    // output offset.
    uint32_t CopyBytes(std::span<const uint8_t> src, uint64_t at, uint64_t n, bool align) {
        if (overflow_ || out_.size() - pageStart_ + n > pageLimit_) {
            overflow_ = true;
            return 0;
        }
        if (align) Align();
        const uint32_t where = static_cast<uint32_t>(Pos());
        const uint64_t have = at < src.size() ? std::min<uint64_t>(n, src.size() - at) : 0;
        if (have > 0) Append(&src[static_cast<size_t>(at)], static_cast<size_t>(have));
        out_.resize(out_.size() + static_cast<size_t>(n - have), 0);
        return where;
    }

    // PageNumber (two SHORTs, held in the entry), replaced or added in tag order.
    void SetPageNumber(std::vector<TRawEntry>& entries, int number, int count) const {
        TRawEntry e{};
        e.tag = tagPageNumber;
        e.type = ftShort;
        e.count = 2;
        e.bytes = 4;
        bo_.Put16(e.raw, e.tag);
        bo_.Put16(e.raw + 2, e.type);
        bo_.Put32(e.raw + 4, e.count);
        bo_.Put16(e.raw + 8, static_cast<uint16_t>(std::clamp(number, 0, 0xFFFF)));
        bo_.Put16(e.raw + 10, static_cast<uint16_t>(std::clamp(count, 0, 0xFFFF)));
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->tag == tagPageNumber) {
                *it = e;
                return;
            }
            if (it->tag > tagPageNumber) {
                if (entries.size() < 0xFFFF) entries.insert(it, e);
                return;
            }
        }
        if (entries.size() < 0xFFFF) entries.push_back(e);
    }

    // The SHORT or LONG values of an entry (those the source holds).
    std::vector<uint32_t> Values(const TTIFFDocument& doc, const TRawEntry& e) const {
        std::vector<uint32_t> v;
        const int size = TypeSize(e.type);
        if (e.type != ftShort && e.type != ftLong && e.type != kTypeIFD) return v;
        const uint8_t* p = e.raw + 8;
        uint64_t avail = e.count;
        if (e.bytes > 4) {
            const uint32_t at = bo_.Get32(e.raw + 8);
            const auto src = doc.Bytes();
            if (at >= src.size()) return v;
            p = &src[at];
            avail = std::min<uint64_t>(e.count, (src.size() - at) / static_cast<uint64_t>(size));
        }
        v.reserve(static_cast<size_t>(avail));
        for (uint64_t i = 0; i < avail; ++i) v.push_back(size == 2 ? bo_.Get16(p + 2 * i) : bo_.Get32(p + 4 * i));
        return v;
    }

    std::vector<uint32_t> ByteCounts(const TTIFFDocument& doc, const std::vector<TRawEntry>& entries) const {
        for (const TRawEntry& e : entries)
            if (e.tag == tagStripByteCounts || e.tag == tagTileByteCounts) return Values(doc, e);
        return {};
    }

    // Stores values in the entry: SHORTs while they all fit (else LONGs), inline when they fit in the
    // value field, else appended.
    void StoreValues(TRawEntry& e, const std::vector<uint32_t>& v) {
        if (e.type == ftShort && std::any_of(v.begin(), v.end(), [](uint32_t x) { return x > 0xFFFF; })) e.type = ftLong;
        const int size = e.type == ftShort ? 2 : 4;
        std::vector<uint8_t> data(v.size() * static_cast<size_t>(size));
        for (size_t i = 0; i < v.size(); ++i) {
            if (size == 2) bo_.Put16(&data[2 * i], static_cast<uint16_t>(v[i]));
            else bo_.Put32(&data[4 * i], v[i]);
        }
        e.count = static_cast<uint32_t>(v.size());
        bo_.Put16(e.raw + 2, e.type);
        bo_.Put32(e.raw + 4, e.count);
        std::memset(e.raw + 8, 0, 4);
        if (data.size() <= 4) {
            std::memcpy(e.raw + 8, data.data(), data.size());
            return;
        }
        Align();
        bo_.Put32(e.raw + 8, static_cast<uint32_t>(Pos()));
        Append(data.data(), data.size());
    }

    void CopyEntryData(const TTIFFDocument& doc, std::vector<TRawEntry>& entries, TRawEntry& e,
                       const std::vector<uint32_t>& byteCounts, int depth) {
        const std::span<const uint8_t> src = doc.Bytes();
        switch (e.tag) {
        case tagStripOffsets:
        case tagTileOffsets: {
            std::vector<uint32_t> offsets = Values(doc, e);
            for (size_t k = 0; k < offsets.size(); ++k) {
                const uint64_t at = offsets[k];
                // Without byte counts a block runs to the end of the data.
                uint64_t n = k < byteCounts.size() ? byteCounts[k] : (at < src.size() ? src.size() - at : 0);
                n = at < src.size() ? std::min<uint64_t>(n, src.size() - at) : 0;
                offsets[k] = CopyBytes(src, at, n, false);
            }
            StoreValues(e, offsets);
            return;
        }
        case tagJPEGInterchangeFormat: {
            // The interchange stream and its length (514) travel together.
            const uint32_t at = bo_.Get32(e.raw + 8);
            uint64_t n = 0;
            for (const TRawEntry& l : entries)
                if (l.tag == tagJPEGInterchangeFormatLength) n = l.type == ftShort ? bo_.Get16(l.raw + 8) : bo_.Get32(l.raw + 8);
            if (at == 0 || at >= src.size()) return;
            n = std::min<uint64_t>(n == 0 ? src.size() - at : n, src.size() - at);
            bo_.Put32(e.raw + 8, CopyBytes(src, at, n, false));
            return;
        }
        case tagExifIFD:
        case tagGPSIFD:
        case kTagInteropIFD:
        case tagSubIFDs: {
            std::vector<uint32_t> dirs = Values(doc, e);
            for (uint32_t& d : dirs) {
                size_t link = 0;
                d = CopyDirectory(doc, d, depth + 1, link);
            }
            // A sub-directory that is not there is dropped with its entry.
            dirs.erase(std::remove(dirs.begin(), dirs.end(), 0u), dirs.end());
            if (dirs.empty()) {
                e.drop = true;
                return;
            }
            const uint16_t type = e.type;
            StoreValues(e, dirs);
            if (type == kTypeIFD) bo_.Put16(e.raw + 2, kTypeIFD);
            return;
        }
        default:
            if (e.bytes <= 4) return;
            // Other values larger than the value field: moved with the page. Values the source does
            // not hold whole are dropped rather than made up.
            const uint32_t at = bo_.Get32(e.raw + 8);
            if (at >= src.size() || e.bytes > src.size() - at) {
                e.drop = true;
                return;
            }
            bo_.Put32(e.raw + 8, CopyBytes(src, at, e.bytes, true));
            return;
        }
    }

    // What one page may add beyond the size of its document: its rebuilt directories and arrays.
    static constexpr uint64_t kPageSlack = 1 << 20;

    TByteOrder bo_;
    std::vector<uint8_t> out_;
    uint64_t base_ = 0;
    const TTIFFEntryEdit* edit_ = nullptr;
    size_t pageStart_ = 0;
    uint64_t pageLimit_ = 0;
    bool overflow_ = false;
};

bool ReadAll(TStream& stream, std::vector<uint8_t>& bytes) {
    const int64_t pos = stream.Position();
    const int64_t size = stream.Size();
    if (size - pos < 8 || size - pos > 0xFFFFFFFFll) return false;
    bytes.resize(static_cast<size_t>(size - pos));
    return stream.ReadExact(bytes.data(), static_cast<int64_t>(bytes.size()));
}

} // namespace

TTIFFDocument& TTIFFDocument::operator=(const TTIFFDocument& other) {
    if (this == &other) return *this;
    const bool owned = !other.owned_.empty() && other.bytes_.data() == other.owned_.data();
    owned_ = other.owned_;
    bytes_ = owned ? std::span<const uint8_t>(owned_) : other.bytes_;
    intel_ = other.intel_;
    ifds_ = other.ifds_;
    return *this;
}

TTIFFDocument& TTIFFDocument::operator=(TTIFFDocument&& other) noexcept {
    if (this == &other) return *this;
    const bool owned = !other.owned_.empty() && other.bytes_.data() == other.owned_.data();
    owned_ = std::move(other.owned_);
    bytes_ = owned ? std::span<const uint8_t>(owned_) : other.bytes_;
    intel_ = other.intel_;
    ifds_ = std::move(other.ifds_);
    other.owned_.clear();
    other.bytes_ = {};
    other.ifds_.clear();
    return *this;
}

bool TTIFFDocument::Load(TStream& stream) {
    ifds_.clear();
    bytes_ = {};
    if (!ReadAll(stream, owned_)) {
        owned_.clear();
        return false;
    }
    bytes_ = owned_;
    return Index();
}

bool TTIFFDocument::Load(std::span<const uint8_t> bytes) {
    TSpanStream s(bytes);
    return Load(s);
}

bool TTIFFDocument::Borrow(std::span<const uint8_t> bytes) {
    ifds_.clear();
    owned_.clear();
    bytes_ = {};
    if (bytes.size() < 8 || bytes.size() > 0xFFFFFFFFull) return false;
    bytes_ = bytes;
    return Index();
}

bool TTIFFDocument::Index() {
    if (bytes_.size() < 8) return false;
    if (!(bytes_[0] == 'I' && bytes_[1] == 'I') && !(bytes_[0] == 'M' && bytes_[1] == 'M')) return false;
    intel_ = bytes_[0] == 'I';
    // Version 42 only: the pages of other variants (BigTIFF) hold 8-byte offsets this copy does not move.
    if (TByteOrder{intel_}.Get16(&bytes_[2]) != 42) return false;
    IndexChain();
    return true;
}

void TTIFFDocument::IndexChain() {
    const TByteOrder bo{intel_};
    const uint64_t size = bytes_.size();
    std::unordered_set<uint32_t> visited;
    uint32_t off = bo.Get32(&bytes_[4]);
    while (off >= 8 && uint64_t{off} + 2 <= size && visited.insert(off).second) {
        const uint16_t n = bo.Get16(&bytes_[off]);
        const uint64_t link = uint64_t{off} + 2 + 12ull * n;
        if (n == 0 || link > size) break;
        ifds_.push_back(off);
        off = link + 4 <= size ? bo.Get32(&bytes_[static_cast<size_t>(link)]) : 0;
    }
}

int TIFFWritePages(TStream& out, std::span<const TTIFFPageRef> pages, TProgressRec& progress, const TTIFFDocument* headerOf) {
    if (!headerOf && !pages.empty()) headerOf = pages.front().doc;
    const bool intel = !headerOf || headerOf->IntelOrder();
    for (const TTIFFPageRef& p : pages)
        if (p.doc->IntelOrder() != intel || p.page < 0 || p.page >= p.doc->PageCount()) {
            progress.Abort();
            return 0;
        }
    TPageCopier copier(intel);
    std::vector<uint8_t>& buf = copier.Out();
    // Room for about what the pages take in their documents, so the output grows without moving.
    uint64_t expected = 8;
    for (const TTIFFPageRef& p : pages) expected += p.doc->Bytes().size() / static_cast<uint64_t>(p.doc->PageCount()) + 64;
    buf.reserve(static_cast<size_t>(std::min<uint64_t>(expected + expected / 16, 0xFFFFFFFFull)));
    if (headerOf) {
        buf.assign(headerOf->Header(), headerOf->Header() + 4);
    } else {
        const uint8_t header[4] = {'I', 'I', 42, 0};
        buf.assign(header, header + 4);
    }
    buf.resize(8, 0);
    size_t link = 4;
    int written = 0;
    for (const TTIFFPageRef& p : pages) {
        size_t next = 0;
        const uint32_t d = copier.CopyDirectory(*p.doc, p.doc->DirectoryOffset(p.page), 0, next, p.pageNumber, p.pageCount);
        if (d == 0) continue;
        copier.PatchLink(link, d);
        link = next;
        ++written;
        if (copier.Overflow()) {
            progress.Abort();
            return 0;
        }
        if (progress.fOnProgress) progress.Report(static_cast<int>(int64_t{written} * 100 / static_cast<int64_t>(pages.size())));
    }
    if (!out.WriteExact(buf.data(), static_cast<int64_t>(buf.size()))) {
        progress.Abort();
        return 0;
    }
    return written;
}

struct TTIFFPageAppender::TState {
    explicit TState(bool intel) : copier(intel) {}
    TPageCopier copier;
    uint64_t pendingLink = 4; // document offset of the link the next page's directory goes into
};

TTIFFPageAppender::TTIFFPageAppender(TStream& out, bool intel)
    : out_(out), start_(out.Position()), state_(std::make_unique<TState>(intel)) {
    uint8_t header[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    header[0] = header[1] = intel ? 'I' : 'M';
    state_->copier.Order().Put16(header + 2, 42);
    std::vector<uint8_t>& buf = state_->copier.Out();
    buf.assign(header, header + 8);
    failed_ = !out_.WriteExact(buf.data(), 8);
    state_->copier.Flushed();
}

TTIFFPageAppender::~TTIFFPageAppender() = default;

bool TTIFFPageAppender::Append(const TTIFFDocument& doc, int page, const TTIFFEntryEdit& edit, int pageNumber,
                               int pageCount) {
    TPageCopier& copier = state_->copier;
    if (failed_ || doc.IntelOrder() != copier.Order().intel || page < 0 || page >= doc.PageCount()) {
        failed_ = true;
        return false;
    }
    copier.SetEdit(&edit);
    size_t next = 0;
    const uint32_t d = copier.CopyDirectory(doc, doc.DirectoryOffset(page), 0, next, pageNumber, pageCount);
    copier.SetEdit(nullptr);
    std::vector<uint8_t>& buf = copier.Out();
    if (d == 0 || copier.Overflow()) {
        failed_ = true;
        return false;
    }
    const uint64_t base = static_cast<uint64_t>(out_.Position() - start_);
    // The page, then its directory's offset into the link of the page before.
    uint8_t link[4];
    copier.Order().Put32(link, d);
    const int64_t end = start_ + static_cast<int64_t>(base + buf.size());
    if (!out_.WriteExact(buf.data(), static_cast<int64_t>(buf.size())) ||
        out_.Seek(start_ + static_cast<int64_t>(state_->pendingLink), TSeekOrigin::soBeginning) < 0 ||
        !out_.WriteExact(link, 4) || out_.Seek(end, TSeekOrigin::soBeginning) != end) {
        failed_ = true;
        return false;
    }
    state_->pendingLink = base + next;
    copier.Flushed();
    ++pages_;
    return true;
}

namespace {
// The values of the main-directory entry `tag` of a page (SHORT or LONG); empty when absent or not
// wholly in the document.
std::vector<uint32_t> EntryValues(const TTIFFDocument& doc, int page, uint16_t tag) {
    const TByteOrder bo{doc.IntelOrder()};
    const std::span<const uint8_t> b = doc.Bytes();
    const uint32_t off = doc.DirectoryOffset(page);
    const uint16_t n = bo.Get16(&b[off]);
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* e = &b[off + 2 + 12u * i];
        if (bo.Get16(e) != tag) continue;
        const uint16_t type = bo.Get16(e + 2);
        const uint32_t count = bo.Get32(e + 4);
        if ((type != ftShort && type != ftLong) || count == 0) return {};
        const uint64_t size = type == ftShort ? 2 : 4;
        const uint8_t* p = e + 8;
        if (count * size > 4) {
            const uint32_t at = bo.Get32(e + 8);
            if (at > b.size() || count * size > b.size() - at) return {};
            p = &b[at];
        }
        std::vector<uint32_t> v(count);
        for (uint32_t k = 0; k < count; ++k) v[k] = size == 2 ? bo.Get16(p + 2 * k) : bo.Get32(p + 4 * k);
        return v;
    }
    return {};
}

uint32_t EntryValue(const TTIFFDocument& doc, int page, uint16_t tag, uint32_t def) {
    const std::vector<uint32_t> v = EntryValues(doc, page, tag);
    return v.empty() ? def : v[0];
}

int WritePages(TStream& out, const std::vector<TTIFFPageRef>& pages, const TTIFFDocument& headerOf) {
    bool aborting = false;
    TProgressRec rec;
    rec.Aborting = &aborting;
    const int n = TIFFWritePages(out, pages, rec, &headerOf);
    return aborting ? 0 : n;
}

std::vector<TTIFFPageRef> AllPages(const TTIFFDocument& doc) {
    std::vector<TTIFFPageRef> pages;
    for (int k = 0; k < doc.PageCount(); ++k) pages.push_back({&doc, k});
    return pages;
}
} // namespace

bool TIFFStoredG4Page(const TTIFFDocument& doc, int page, TTIFFStoredG4& out) {
    if (page < 0 || page >= doc.PageCount()) return false;
    constexpr uint32_t kAbsent = 0xFFFFFFFF;
    const uint32_t width = EntryValue(doc, page, tagImageWidth, 0);
    const uint32_t height = EntryValue(doc, page, tagImageLength, 0);
    const uint32_t photometric = EntryValue(doc, page, tagPhotometric, 0);
    const uint32_t fillOrder = EntryValue(doc, page, tagFillOrder, 1);
    if (EntryValue(doc, page, tagCompression, 1) != 4 || EntryValue(doc, page, tagBitsPerSample, 1) != 1 ||
        EntryValue(doc, page, tagSamplesPerPixel, 1) != 1 || EntryValue(doc, page, tagOrientation, 1) != 1 ||
        EntryValue(doc, page, tagTileWidth, kAbsent) != kAbsent || photometric > 1 || (fillOrder != 1 && fillOrder != 2) ||
        width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF ||
        EntryValue(doc, page, tagRowsPerStrip, kAbsent) < height)
        return false;
    const std::vector<uint32_t> offsets = EntryValues(doc, page, tagStripOffsets);
    const std::vector<uint32_t> counts = EntryValues(doc, page, tagStripByteCounts);
    // Strips each start from an all-white reference row, so several strips are not one Group 4 block.
    if (offsets.size() != 1 || counts.size() != 1 || counts[0] == 0) return false;
    const std::span<const uint8_t> b = doc.Bytes();
    if (offsets[0] > b.size() || counts[0] > b.size() - offsets[0]) return false;
    out.data = std::span<const uint8_t>(b.data() + offsets[0], counts[0]);
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.blackIs1 = photometric == 1;
    out.lsbFirst = fillOrder == 2;
    return true;
}

std::vector<TTIFFPageRef> TIFFPagesKept(const TTIFFDocument& doc, std::span<const int> deleted) {
    std::vector<TTIFFPageRef> kept;
    size_t next = 0;
    for (int k = 0; k < doc.PageCount(); ++k) {
        if (next < deleted.size() && deleted[next] == k) {
            ++next;
            continue;
        }
        kept.push_back({&doc, k});
    }
    return kept;
}

std::vector<TTIFFPageRef> TIFFPagesInserted(const TTIFFDocument& doc, const TTIFFDocument& inserted, int index) {
    std::vector<TTIFFPageRef> pages = AllPages(doc);
    if (index >= 0 && index <= doc.PageCount()) {
        const std::vector<TTIFFPageRef> ins = AllPages(inserted);
        pages.insert(pages.begin() + index, ins.begin(), ins.end());
    }
    return pages;
}

int _DeleteTIFFImStreamGroup(TStream& stream, std::span<const int> indexes) {
    const int64_t start = stream.Position();
    TTIFFDocument doc;
    if (!doc.Load(stream)) return 0;
    const std::vector<TTIFFPageRef> kept = TIFFPagesKept(doc, indexes);
    TMemoryStream out;
    const int n = WritePages(out, kept, doc);
    if (n != static_cast<int>(kept.size())) return 0;
    stream.SetPosition(start);
    if (!stream.WriteExact(out.Memory(), out.Size())) return 0;
    stream.SetSize(start + out.Size());
    return n;
}

int _DeleteTIFFImStream(TStream& stream, int index) { return _DeleteTIFFImStreamGroup(stream, std::span<const int>(&index, 1)); }

void _ExtractTIFFImStream(TStream& source, int index, TStream& out) {
    source.SetPosition(0);
    TTIFFDocument doc;
    if (!doc.Load(source)) return;
    std::vector<TTIFFPageRef> pages;
    if (index >= 0 && index < doc.PageCount()) pages.push_back({&doc, index});
    WritePages(out, pages, doc);
}

int _InsertTIFFImStream(TStream& stream, TStream& toInsert, int index, TStream& out) {
    stream.SetPosition(0);
    toInsert.SetPosition(0);
    TTIFFDocument a, b;
    if (!a.Load(stream) || !b.Load(toInsert)) return 0;
    // Pages of the other byte order would need every value and sample swapped: refused.
    if (a.IntelOrder() != b.IntelOrder()) return 0;
    return WritePages(out, TIFFPagesInserted(a, b, index), a);
}

namespace {

// Builds a directory at the end of `b` from entries in the document's byte order (their data
// appended first); returns its offset.
uint32_t AppendDirectory(std::vector<uint8_t>& b, const TByteOrder& bo, std::vector<TTIFFRawEntry> entries, uint32_t next) {
    std::stable_sort(entries.begin(), entries.end(), [](const TTIFFRawEntry& x, const TTIFFRawEntry& y) { return x.tag < y.tag; });
    std::vector<uint8_t> dir(2 + 12 * entries.size() + 4, 0);
    bo.Put16(dir.data(), static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const TTIFFRawEntry& e = entries[i];
        uint8_t* r = dir.data() + 2 + 12 * i;
        bo.Put16(r, e.tag);
        bo.Put16(r + 2, e.type);
        bo.Put32(r + 4, e.count);
        if (e.bytes.size() <= 4) {
            std::memcpy(r + 8, e.bytes.data(), e.bytes.size());
        } else {
            if (b.size() & 1) b.push_back(0);
            bo.Put32(r + 8, static_cast<uint32_t>(b.size()));
            b.insert(b.end(), e.bytes.begin(), e.bytes.end());
        }
    }
    bo.Put32(dir.data() + dir.size() - 4, next);
    if (b.size() & 1) b.push_back(0);
    const uint32_t at = static_cast<uint32_t>(b.size());
    b.insert(b.end(), dir.begin(), dir.end());
    return at;
}

TTIFFRawEntry OffsetEntry(const TByteOrder& bo, uint16_t tag, uint32_t offset) {
    TTIFFRawEntry e{tag, ftLong, 1, std::vector<uint8_t>(4)};
    bo.Put32(e.bytes.data(), offset);
    return e;
}

} // namespace

int TIFFInjectEXIF(const TTIFFDocument& doc, int index, const TIOParamsVals& params, TStream& out, TProgressRec& progress) {
    if (index < 0 || index >= doc.PageCount()) {
        progress.Abort();
        return 0;
    }
    const TByteOrder bo{doc.IntelOrder()};
    // The document's bytes with a new directory for the page appended and linked in its place; the
    // copy below then leaves the old directory (and what only it used) behind.
    std::vector<uint8_t> b(doc.Bytes().begin(), doc.Bytes().end());
    const uint32_t old = doc.DirectoryOffset(index);
    const uint16_t n = bo.Get16(&b[old]);
    const size_t linkAt = old + 2 + 12u * n;
    const uint32_t next = linkAt + 4 <= b.size() ? bo.Get32(&b[linkAt]) : 0;

    TTIFFMetaEntries m = TIFFMetadataEntries(params, doc.IntelOrder(), true);
    std::vector<TTIFFRawEntry> entries = m.main;
    if (!m.exif.empty()) entries.push_back(OffsetEntry(bo, tagExifIFD, AppendDirectory(b, bo, m.exif, 0)));
    if (!m.gps.empty()) entries.push_back(OffsetEntry(bo, tagGPSIFD, AppendDirectory(b, bo, m.gps, 0)));
    auto given = [&](uint16_t tag) {
        return std::any_of(m.main.begin(), m.main.end(), [tag](const TTIFFRawEntry& e) { return e.tag == tag; });
    };
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* r = &b[old + 2 + 12u * i];
        const uint16_t tag = bo.Get16(r);
        if (TIFFIsMainExifTag(tag) && (!TIFFIsLayoutExifTag(tag) || given(tag))) continue;
        // Kept as stored: the four bytes of its value field (the value, or the offset of data that
        // stays where it is and travels with the copy).
        entries.push_back(TTIFFRawEntry{tag, bo.Get16(r + 2), bo.Get32(r + 4), std::vector<uint8_t>(r + 8, r + 12)});
    }
    const uint32_t dir = AppendDirectory(b, bo, std::move(entries), next);
    if (b.size() > 0xFFFFFFF0u) {
        progress.Abort();
        return 0;
    }
    const size_t prevLink = index == 0 ? 4 : doc.DirectoryOffset(index - 1) + 2 + 12u * bo.Get16(&b[doc.DirectoryOffset(index - 1)]);
    bo.Put32(&b[prevLink], dir);
    TTIFFDocument patched;
    if (!patched.Load(b) || patched.PageCount() != doc.PageCount()) {
        progress.Abort();
        return 0;
    }
    const int written = TIFFWritePages(out, AllPages(patched), progress, &patched);
    return progress.Aborted() ? 0 : written;
}

void ExtractTIFFImageStream(TStream& stream, TStream& out, int index) { _ExtractTIFFImStream(stream, index, out); }

int InsertTIFFImageStream(TStream& stream, TStream& toInsert, TStream& out, int index) {
    return _InsertTIFFImStream(stream, toInsert, index, out);
}

} // namespace vellumor
