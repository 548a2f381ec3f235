/*
 * Owns pixel storage for page images and implements the operations that depend on its layout.
 * Allocate is the gateway: it releases the old image, checks format, size and the process-wide
 * limit, and sets the dimensions only once memory is held, so a refusal leaves an empty bitmap.
 * Filling, pixel reads and comparison then switch on the format or work on row bytes, leaving row
 * padding out of comparisons. An optional alpha channel is itself an ie8g bitmap with a separate
 * opaque flag. TIEMask wraps another ie8g bitmap and keeps a similar flag, which direct row writes
 * do not update.
 */
#include "imagecore/bitmap.h"

#include "imagecore/colorconv.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace vellumor {

namespace {
// Atomic because the limit is shared by the whole process and may be changed while another thread
// allocates.
std::atomic<uint64_t> gMaxAllocation{uint64_t{2} << 30};

uint8_t Luminance(TRGB c) { return IEGray(c); }

// Fresh pixel buffers of this size and more ask for huge pages over the 2 MB blocks they cover entirely:
// one fault (and one TLB entry) per 2 MB instead of 512 of 4 KB. An A4 colour page at 300 dpi is some
// 6,400 small pages, which cost more to map in than to decode.
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Returns null when malloc fails, and the caller must release the result with free. The huge page
// advice is optional, so its outcome is not checked.
uint8_t* AllocatePixels(size_t size) {
    auto* p = static_cast<uint8_t*>(std::malloc(size));
#ifdef MADV_HUGEPAGE
    // Memory the allocator hands out again is in memory already and keeps its pages (advising it would
    // only split the heap's mapping). Fresh memory: only whole blocks, so the ends keep small pages and a
    // buffer never holds more memory than its size. A kernel without the advice (or with huge pages off)
    // refuses it and small pages are used.
    if (!p || size < kHugePage) return p;
    const auto start = reinterpret_cast<uintptr_t>(p);
    // Rounds the start up and the end down to 2 MB boundaries. A 5 MB buffer starting at 1 MB
    // gives first = 2 MB and last = 6 MB, so two whole blocks are advised.
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (start + size) & ~(kHugePage - 1);
    unsigned char resident = 0;
    // Probes just the first page of the range: bit 0 of the mincore result says whether it is in
    // memory. If the probe itself fails, no advice is given.
    if (last > first && mincore(reinterpret_cast<void*>(first), 1, &resident) == 0 && !(resident & 1))
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
    return p;
}

// Picks the entry with the smallest squared RGB distance; on a tie the lower index wins because
// the test is strict. Entry 0 is considered even when no entries are in use, so the result is a
// valid index.
int NearestPaletteIndex(const TIEBitmap& bmp, TRGB c) {
    const int n = std::max(1, bmp.PaletteUsed());
    int best = 0;
    int bestDist = INT32_MAX;
    for (int i = 0; i < n; ++i) {
        const TRGB p = bmp.PaletteEntry(i);
        const int dr = p.r - c.r, dg = p.g - c.g, db = p.b - c.b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDist) {
            bestDist = d;
            best = i;
        }
    }
    return best;
}
} // namespace

TIEBitmap::~TIEBitmap() = default;

void TIEBitmap::FreePixels::operator()(uint8_t* p) const noexcept { std::free(p); }

// The limit is read on each Allocate call, so lowering it leaves existing buffers alone.
void TIEBitmap::SetMaxAllocation(uint64_t bytes) { gMaxAllocation = bytes; }
uint64_t TIEBitmap::MaxAllocation() { return gMaxAllocation; }

uint64_t TIEBitmap::RowLengthFor(int width, TIEPixelFormat format) {
    const int bits = IEBitsPerPixel(format);
    if (width < 0 || bits == 0) return 0;
    // Rounds the row up to whole 32-bit words. Ten pixels of 24 bits are 240 bits; (240 + 31) / 32
    // = 8 words, or 32 bytes, two of them padding.
    return ((static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) + 31) / 32) * 4;
}

bool TIEBitmap::Allocate(int width, int height, TIEPixelFormat format) {
    // The old pixels go before the new ones are requested, so both are never held at once, but a
    // failed call also loses the old image and its alpha channel.
    FreeImage();
    lastError_.clear();
    if (IEBitsPerPixel(format) == 0) {
        lastError_ = "unsupported pixel format";
        return false;
    }
    if (width < 0 || height < 0) {
        lastError_ = "negative image size";
        return false;
    }
    const uint64_t rowLen = RowLengthFor(width, format);
    const uint64_t total = rowLen * static_cast<uint64_t>(height); // width, height < 2^31, bits <= 48: no overflow
    if (total > gMaxAllocation.load()) {
        lastError_ = "image of " + std::to_string(width) + " x " + std::to_string(height) + " needs " +
                     std::to_string(total) + " bytes, above the limit of " + std::to_string(gMaxAllocation.load());
        return false;
    }
    // A zero width or height succeeds without a buffer: pixels_ stays null while the requested
    // dimensions are still stored.
    if (total > 0) {
        pixels_.reset(AllocatePixels(static_cast<size_t>(total)));
        if (!pixels_) {
            lastError_ = "out of memory for " + std::to_string(total) + " bytes";
            return false;
        }
    }
    width_ = width;
    height_ = height;
    format_ = format;
    rowLen_ = static_cast<size_t>(rowLen);
    // For ie8p the palette and its count are left as they were, so a caller can reallocate without
    // setting them again.
    if (format == ie1g) {
        palette_[0] = kBlack;
        palette_[1] = kWhite;
        paletteUsed_ = 2;
    } else if (format != ie8p) {
        paletteUsed_ = 0;
    }
    return true;
}

void TIEBitmap::PrefaultPixels() {
#ifdef MADV_POPULATE_WRITE
    // Small buffers mostly come from memory the process already has.
    constexpr size_t kMinBytes = size_t{256} << 10;
    const size_t size = ByteSize();
    if (!pixels_ || size < kMinBytes) return;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return;
    const uintptr_t mask = static_cast<uintptr_t>(pageSize) - 1;
    const uintptr_t start = reinterpret_cast<uintptr_t>(pixels_.get());
    // Rounds inwards to whole pages. With 4096-byte pages, a 1 MiB buffer at offset 16 gives first
    // = 4096 and last = 1048576, which is 255 pages.
    const uintptr_t first = (start + mask) & ~mask;
    const uintptr_t last = (start + size) & ~mask;
    if (last <= first) return;
    // A buffer the allocator hands out again (the previous page's, during a save) is in memory already:
    // walking all its pages once more would cost more than the faults it saves.
    unsigned char head = 0, tail = 0;
    // Only the first and last whole pages are probed, as a cheap sign for the entire buffer. If
    // either probe fails or finds its page absent, the range is populated.
    if (mincore(reinterpret_cast<void*>(first), static_cast<size_t>(pageSize), &head) == 0 &&
        mincore(reinterpret_cast<void*>(last - static_cast<uintptr_t>(pageSize)), static_cast<size_t>(pageSize), &tail) == 0 &&
        (head & 1) && (tail & 1))
        return;
    // Only whole pages inside the buffer. A kernel without this advice refuses it: the pages then come
    // in on first write as usual.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}

// Leaves the palette entries, their count and lastError_ in place; Allocate relies on this for
// ie8p.
void TIEBitmap::FreeImage() {
    pixels_.reset();
    width_ = height_ = 0;
    rowLen_ = 0;
    format_ = ienull;
    alpha_.reset();
    fullOpaque_ = true;
}

void TIEBitmap::SetPalette(const TRGB* colors, int count) {
    // Entries from count upwards keep their earlier colours; only paletteUsed_ marks them as
    // unused.
    count = std::clamp(count, 0, 256);
    for (int i = 0; i < count; ++i) palette_[static_cast<size_t>(i)] = colors[i];
    paletteUsed_ = count;
}

TRGB TIEBitmap::GetPixelRGB(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return kBlack;
    const uint8_t* row = GetScanLine(y);
    switch (format_) {
    // The leftmost pixel is the top bit: x = 10 reads byte 1 with mask 0x80 >> 2 = 0x20. The
    // colour is fixed black or white, whatever the palette holds.
    case ie1g: return (row[x >> 3] & (0x80 >> (x & 7))) ? kWhite : kBlack;
    case ie8p: return palette_[row[x]];
    case ie8g: return TRGB{row[x], row[x], row[x]};
    case ie16g: {
        uint16_t v;
        // Samples are stored in the machine's byte order; memcpy reads them without a pointer
        // cast, and the shift keeps the high byte.
        std::memcpy(&v, row + 2 * x, 2);
        const auto g = static_cast<uint8_t>(v >> 8);
        return TRGB{g, g, g};
    }
    case ie24RGB: return TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    case ieCMYK: return IECMYKToRGB(row + 4 * x);
    case ie48RGB: {
        uint16_t v[3];
        std::memcpy(v, row + 6 * x, 6);
        return TRGB::FromRGB(static_cast<uint8_t>(v[0] >> 8), static_cast<uint8_t>(v[1] >> 8),
                             static_cast<uint8_t>(v[2] >> 8));
    }
    default: return kBlack;
    }
}

void TIEBitmap::Fill(TRGB color) { FillRect(0, 0, width_ - 1, height_ - 1, color); }

void TIEBitmap::FillRect(int x1, int y1, int x2, int y2, TRGB color) {
    if (IsEmpty()) return;
    // Corners may come in either order, so they are sorted before clipping. After clipping, a
    // rectangle wholly outside the image has its corners crossed and is dropped.
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, width_ - 1);
    y2 = std::min(y2, height_ - 1);
    if (x1 > x2 || y1 > y2) return;
    for (int y = y1; y <= y2; ++y) {
        uint8_t* row = GetScanLine(y);
        switch (format_) {
        case ie1g: {
            // Whole bytes at once, the partial bytes at both ends through a mask.
            const uint8_t value = Luminance(color) >= 128 ? 0xFF : 0x00;
            const int b1 = x1 >> 3, b2 = x2 >> 3;
            // Pixels 3 to 12 give head = 0x1F in byte 0 and tail = 0xF8 in byte 1. When both ends
            // share a byte, the masks are combined: pixels 2 to 5 give 0x3F & 0xFC = 0x3C.
            const auto head = static_cast<uint8_t>(0xFF >> (x1 & 7));
            const auto tail = static_cast<uint8_t>(0xFF << (7 - (x2 & 7)));
            auto put = [&](int i, uint8_t mask) {
                row[i] = static_cast<uint8_t>((row[i] & ~mask) | (value & mask));
            };
            if (b1 == b2) {
                put(b1, static_cast<uint8_t>(head & tail));
            } else {
                put(b1, head);
                if (b2 > b1 + 1) std::memset(row + b1 + 1, value, static_cast<size_t>(b2 - b1 - 1));
                put(b2, tail);
            }
            break;
        }
        case ie8p: std::memset(row + x1, NearestPaletteIndex(*this, color), static_cast<size_t>(x2 - x1 + 1)); break;
        case ie8g: std::memset(row + x1, Luminance(color), static_cast<size_t>(x2 - x1 + 1)); break;
        case ie16g: {
            // Multiplying by 257 repeats the byte in both halves, so 0x80 becomes 0x8080 and 255
            // reaches 65535. Taking the high byte gives back the original value.
            const auto v = static_cast<uint16_t>(Luminance(color) * 257);
            for (int x = x1; x <= x2; ++x) std::memcpy(row + 2 * x, &v, 2);
            break;
        }
        case ie24RGB:
            // Copies the first three bytes of the colour as they lie in memory, so the layout of
            // TRGB must match the pixel layout.
            for (int x = x1; x <= x2; ++x) std::memcpy(row + 3 * x, &color, 3);
            break;
        case ieCMYK: {
            uint8_t px[4];
            IERGBToCMYK(color, px);
            for (int x = x1; x <= x2; ++x) std::memcpy(row + 4 * x, px, 4);
            break;
        }
        case ie48RGB: {
            const uint16_t px[3] = {static_cast<uint16_t>(color.r * 257), static_cast<uint16_t>(color.g * 257),
                                    static_cast<uint16_t>(color.b * 257)};
            for (int x = x1; x <= x2; ++x) std::memcpy(row + 6 * x, px, 6);
            break;
        }
        default: break;
        }
    }
}

void TIEBitmap::Assign(const TIEBitmap& src) {
    if (this == &src) return;
    // If the allocation is refused, this bitmap ends up empty but still takes the source's
    // palette, and its alpha channel is not copied.
    if (!Allocate(src.width_, src.height_, src.format_)) {
        if (src.format_ == ienull) FreeImage();
        palette_ = src.palette_;
        paletteUsed_ = src.paletteUsed_;
        return;
    }
    // Both bitmaps have the same size and format, hence the same row length, so one copy covers
    // all rows including padding.
    if (src.pixels_ && ByteSize() > 0) std::memcpy(pixels_.get(), src.pixels_.get(), ByteSize());
    palette_ = src.palette_;
    paletteUsed_ = src.paletteUsed_;
    fullOpaque_ = src.fullOpaque_;
    // Allocate has already dropped any previous alpha channel, so a source without one leaves none
    // here.
    if (src.alpha_) alpha_ = std::make_unique<TIEBitmap>(*src.alpha_);
}

TIEBitmap* TIEBitmap::AlphaChannel() {
    if (!alpha_) {
        alpha_ = std::make_unique<TIEBitmap>();
        // If this allocation is refused, the caller still gets a non-null pointer, but to an empty
        // bitmap.
        if (alpha_->Allocate(width_, height_, ie8g) && alpha_->ByteSize() > 0)
            std::memset(alpha_->Bits(), 255, alpha_->ByteSize());
        fullOpaque_ = true;
    }
    return alpha_.get();
}

void TIEBitmap::SetAlphaFromMask(const TIEMask& mask) {
    TIEBitmap* a = AlphaChannel();
    // Only the overlapping area is copied. Where the mask is smaller, the remaining alpha pixels
    // keep their values, which are 255 in a newly created channel.
    const int w = std::min(width_, mask.Width());
    const int h = std::min(height_, mask.Height());
    for (int y = 0; y < h; ++y) std::memcpy(a->GetScanLine(y), mask.GetScanLine(y), static_cast<size_t>(w));
    fullOpaque_ = mask.Full();
}

// Alpha channels are not compared. For ie8p the palettes must agree up to the larger of the two
// counts, even in entries no pixel uses.
bool SamePixels(const TIEBitmap& a, const TIEBitmap& b) {
    if (a.width_ != b.width_ || a.height_ != b.height_ || a.format_ != b.format_) return false;
    if (a.format_ == ie8p) {
        const int n = std::max(a.paletteUsed_, b.paletteUsed_);
        for (int i = 0; i < n; ++i)
            if (!(a.palette_[static_cast<size_t>(i)] == b.palette_[static_cast<size_t>(i)])) return false;
    }
    if (a.IsEmpty()) return true; // no pixel buffers to compare
    // Splits the row into whole bytes and leftover bits so padding is never compared. An ie1g row
    // of 10 pixels has one full byte and two bits, checked through mask 0xC0.
    const uint64_t bits = static_cast<uint64_t>(a.width_) * static_cast<uint64_t>(a.BitCount());
    const size_t fullBytes = static_cast<size_t>(bits / 8);
    const int restBits = static_cast<int>(bits % 8);
    for (int y = 0; y < a.height_; ++y) {
        const uint8_t* ra = a.GetScanLine(y);
        const uint8_t* rb = b.GetScanLine(y);
        if (std::memcmp(ra, rb, fullBytes) != 0) return false;
        if (restBits) {
            const auto m = static_cast<uint8_t>(0xFF << (8 - restBits));
            if ((ra[fullBytes] & m) != (rb[fullBytes] & m)) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- TIEMask

bool TIEMask::Allocate(int width, int height) {
    // The new pixels are uninitialised, so the flag describes them only after Fill, or after
    // writing every row and calling SyncFull.
    full_ = true;
    return bmp_.Allocate(width, height, ie8g);
}

void TIEMask::Fill(uint8_t value) {
    if (bmp_.ByteSize()) std::memset(bmp_.Bits(), value, bmp_.ByteSize());
    full_ = value == 255;
}

void TIEMask::SetPixel(int x, int y, uint8_t value) {
    if (x < 0 || y < 0 || x >= Width() || y >= Height()) return;
    bmp_.GetScanLine(y)[x] = value;
    // The flag is only ever lowered here. Setting the last non-opaque pixel back to 255 leaves it
    // false until SyncFull or Fill runs.
    if (value != 255) full_ = false;
}

uint8_t TIEMask::GetPixel(int x, int y) const {
    // Outside the mask counts as fully transparent.
    if (x < 0 || y < 0 || x >= Width() || y >= Height()) return 0;
    return bmp_.GetScanLine(y)[x];
}

// Needed after rows are written through GetScanLine, which bypasses the flag. The scan stops at
// the first value other than 255; an empty mask counts as opaque.
bool TIEMask::SyncFull() {
    full_ = true;
    // The break below leaves only the inner loop, so full_ is tested here to end the outer one.
    for (int y = 0; y < Height() && full_; ++y) {
        const uint8_t* row = bmp_.GetScanLine(y);
        for (int x = 0; x < Width(); ++x)
            if (row[x] != 255) {
                full_ = false;
                break;
            }
    }
    return full_;
}

} // namespace vellumor
