// GIF reading: the block walk, frame decoding into a page bitmap, and frame composition.
#include "codecs/gif/gif.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vellumor {

namespace {

// Pixels a frame may take whatever the file's size; beyond this, the data that follows the
// descriptor must be able to describe them (a tiny file declaring a huge frame gets only the rows
// its data can reach).
constexpr uint64_t kFreePixels = 16u << 20;

// Builds the value from single bytes, so neither alignment nor the host's byte order matters: the
// bytes 0x2C 0x01 give 44 + 256 = 300.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Reads up to n bytes; the missing ones read as zero. Returns the bytes read.
int64_t ReadPadded(TStream& s, uint8_t* buf, int64_t n) {
    // A negative result from Read is taken as zero bytes, which keeps the fill offset below inside
    // the buffer.
    const int64_t got = std::max<int64_t>(0, s.Read(buf, n));
    if (got < n) std::memset(buf + got, 0, static_cast<size_t>(n - got));
    return got;
}

// Skips data sub-blocks up to the zero terminator or the end of the stream.
void SkipSubBlocks(TStream& s, int64_t size) {
    uint8_t len = 0;
    while (s.Read(&len, 1) == 1 && len != 0) {
        const int64_t to = s.Position() + len;
        // A length byte pointing at or past the end moves to the end itself, so the caller's next
        // read finds nothing and its walk stops there.
        if (to >= size) {
            s.Seek(0, TSeekOrigin::soEnd);
            return;
        }
        s.SetPosition(to);
    }
}

// A colour table in blue-green-red; a file without any table gets a gray ramp of its size.
std::vector<TRGB> ReadTable(TStream& s, int bits) {
    const int count = 1 << bits;
    std::vector<uint8_t> raw(static_cast<size_t>(count) * 3);
    // A table cut short by the end of the file still gets its full entry count; the missing
    // components are zero.
    ReadPadded(s, raw.data(), static_cast<int64_t>(raw.size()));
    std::vector<TRGB> t(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        t[static_cast<size_t>(i)] = TRGB::FromRGB(raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]);
    return t;
}

std::vector<TRGB> GrayRamp(int bits) {
    const int count = 1 << bits;
    std::vector<TRGB> t(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Spreads the entries evenly from 0 to 255: 2 bits give 0, 85, 170, 255. One bit gives 0
        // and 255, the black and white pair that ReadFrame can store as a two-level image. The
        // test on count keeps the divisor from being zero.
        const auto v = static_cast<uint8_t>(count > 1 ? i * 255 / (count - 1) : 0);
        t[static_cast<size_t>(i)] = TRGB{v, v, v};
    }
    return t;
}

} // namespace

uint64_t IEGIFCanvasBudget(uint64_t dataBytes) {
    // The budget is at least 16,777,216 pixels and grows with the data. It covers a whole file
    // rather than one frame, so the code size is a fixed 2 instead of one read from a frame.
    return std::max(kFreePixels, IEGIFMaxPixelsFor(dataBytes, 2));
}

// ------------------------------------------------------------------------------------------ block walk

bool TGIFReader::Open(TStream& stream, TIOParamsVals& params, TProgressRec& progress) {
    // The stream is kept by pointer and ReadFrame reads from it later, so it has to outlive the
    // reader's use. Calling Open again drops the frames and comments of the previous walk.
    stream_ = &stream;
    frames_.clear();
    comments_.clear();
    progress.Report(0);
    start_ = stream.Position();
    const int64_t size = stream.Size();
    dataBytes_ = static_cast<uint64_t>(std::max<int64_t>(0, size - start_));
    // Three signature bytes are enough to go on. The padding makes any screen field the file lacks
    // read as zero.
    const int64_t got = ReadPadded(stream, screen_, 13);
    if (got < 3 || std::memcmp(screen_, "GIF", 3) != 0) {
        progress.Abort();
        return false;
    }
    params.GIF_VERSION.assign(reinterpret_cast<const char*>(screen_), 6);
    params.GIF_WINWIDTH = Le16(screen_ + 6);
    params.GIF_WINHEIGHT = Le16(screen_ + 8);
    params.GIF_RATIO = screen_[12];
    params.SetDpiX(gDefaultDPIX);
    params.SetDpiY(gDefaultDPIY);
    params.SAMPLESPERPIXEL = 1;
    // The low three bits hold the table size less one: 0xF7 means a global table (top bit) of 7 +
    // 1 = 8 bits, or 256 entries. The size is kept even without a table, because ReadFrame then
    // builds its gray ramp from it.
    globalBits_ = (screen_[10] & 7) + 1;
    hasGlobal_ = (screen_[10] & 0x80) != 0;
    global_.clear();
    if (hasGlobal_) {
        global_ = ReadTable(stream, globalBits_);
        const size_t bg = screen_[11];
        // The background index comes straight from the file and may exceed the table, in which
        // case black is used. Without a global table the caller's background stays as it was.
        params.GIF_BACKGROUND = bg < global_.size() ? global_[bg] : kBlack;
    }
    // With nothing left after the header and table there are no blocks to walk; the abort skips
    // the loop and makes Open return false.
    if (stream.Position() >= size) progress.Abort();

    // One walk over the blocks: where every frame starts, the graphic control values met before it
    // (the last one wins), and every comment of the file.
    Frame pending;
    uint8_t b = 0;
    while (!progress.Aborted() && stream.Read(&b, 1) == 1) {
        if (b == 0x3B) break;
        if (b == 0x21) {
            uint8_t label = 0;
            if (stream.Read(&label, 1) != 1) break;
            if (label == 0xF9) {
                uint8_t n = 0;
                if (stream.Read(&n, 1) != 1) break;
                uint8_t data[255] = {};
                // The buffer starts zeroed, so a control block of fewer than four bytes yields
                // zero for the fields it lacks. Any further sub-blocks and the terminator are
                // consumed by the skip below.
                stream.Read(data, n);
                // The flags stay packed here; ReadFrame takes bit 0 as transparency and the three
                // bits from bit 2 as disposal.
                pending.gceFlags = data[0];
                pending.delay = Le16(data + 1);
                pending.transparentIndex = data[3];
                SkipSubBlocks(stream, size);
            } else if (label == 0xFE) {
                // A string ends with a sub-block shorter than 255 bytes: long comments span several.
                std::string text;
                bool open = false;
                uint8_t len = 0;
                uint8_t data[255];
                while (stream.Read(&len, 1) == 1 && len != 0) {
                    const int64_t n = std::max<int64_t>(0, stream.Read(data, len));
                    const auto* z = static_cast<const uint8_t*>(std::memchr(data, 0, static_cast<size_t>(n)));
                    // Text restarts when the previous string was complete, and also when a
                    // sub-block begins with a zero byte, which drops the unfinished string.
                    if (!open || z == data) text.clear();
                    text.append(reinterpret_cast<const char*>(data),
                                z ? static_cast<size_t>(z - data) : static_cast<size_t>(n));
                    // A full sub-block without a zero byte leaves the string open. A 300-byte
                    // comment arrives as 255 + 45 bytes: the first part sets open, the second is
                    // appended, clears it and stores all 300 characters as one comment.
                    open = n == 255 && !z;
                    if (!open && !text.empty()) comments_.push_back(text);
                    if (n < len) break;
                }
                // A string whose last sub-block was exactly 255 bytes is still open when the
                // terminator arrives, so it is stored here.
                if (open && !text.empty()) comments_.push_back(text);
            } else {
                SkipSubBlocks(stream, size);
            }
        } else if (b == 0x2C) {
            // This is the position just after the 0x2C byte, where ReadFrame seeks to read the
            // descriptor again.
            pending.descriptor = stream.Position();
            uint8_t d[9];
            if (stream.Read(d, 9) != 9) break;
            // The frame is counted before its colour table and data are checked, so a file cut off
            // inside them still lists it. Resetting pending afterwards keeps its control values
            // from leaking into the next frame.
            frames_.push_back(pending);
            pending = Frame{};
            if (d[8] & 0x80) {
                // Steps over the local table, three bytes per entry: size bits of 7 give 3 * (2 <<
                // 7) = 768 bytes.
                const int64_t to = stream.Position() + 3 * (int64_t{2} << (d[8] & 7));
                if (to >= size) break;
                stream.SetPosition(to);
            }
            // The minimum code size byte comes before the sub-blocks and has to be consumed first,
            // or it would be taken for a length.
            uint8_t codeSize = 0;
            if (stream.Read(&codeSize, 1) != 1) break;
            SkipSubBlocks(stream, size);
        }
        // any other byte is ignored
    }
    for (auto& c : comments_) params.GIF_COMMENTS.push_back(c);
    params.SetImageCount(FrameCount());
    // A walk that found no frames still returns true, so callers have to check their index against
    // FrameCount.
    return !progress.Aborted();
}

// ------------------------------------------------------------------------------------------ one frame

bool TGIFReader::ReadFrame(int k, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                           bool paramsOnly, std::unique_ptr<TIEMask>& mask, bool ignoreTransparency) {
    // Needs an earlier Open for the stream and the frame list. Each call seeks to the frame's own
    // descriptor, so frames can be read in any order.
    if (!stream_ || k < 0 || k >= FrameCount()) return false;
    TStream& s = *stream_;
    const int64_t size = s.Size();
    const Frame& f = frames_[static_cast<size_t>(k)];
    progress.Report(30);
    if (progress.Aborted()) return false;
    s.SetPosition(f.descriptor);
    uint8_t d[9];
    ReadPadded(s, d, 9);
    const int x = Le16(d), y = Le16(d + 2), w = Le16(d + 4), h = Le16(d + 6);
    const bool hasLocal = (d[8] & 0x80) != 0;
    const bool interlaced = (d[8] & 0x40) != 0;
    const int bits = hasLocal ? (d[8] & 7) + 1 : globalBits_;
    // A local table wins over the global one, and the gray ramp stands in when there is neither.
    std::vector<TRGB> table = hasLocal ? ReadTable(s, bits) : hasGlobal_ ? global_ : GrayRamp(bits);
    // Guarantees exactly 1 << bits entries, which the access to entry 0 and the range copied in
    // setColorMap rely on.
    table.resize(static_cast<size_t>(1) << bits, kBlack);

    // An index outside the table reports the colour of entry 0. The mask further down compares raw
    // indices and is not affected by this fallback.
    params.GIF_TRANSPCOLOR = table[f.transparentIndex < table.size() ? f.transparentIndex : 0];
    params.GIF_XPOS = x;
    params.GIF_YPOS = y;
    params.WIDTH = params.ORIGINALWIDTH = w;
    params.HEIGHT = params.ORIGINALHEIGHT = h;
    params.GIF_DELAYTIME = f.delay;
    params.GIF_TRANSPARENT = (f.gceFlags & 1) != 0;
    params.GIF_INTERLACED = interlaced;
    params.GIF_ACTION = static_cast<TIEGIFAction>((f.gceFlags >> 2) & 3);
    // The action above takes two bits while the field has three. Flags of 0x14 hold disposal 5,
    // which the two-bit mask would turn into 1; testing the full value catches it.
    const int disposal = (f.gceFlags >> 2) & 7;
    if (disposal > 3) params.GIF_ACTION = ioGIF_None; // reserved values: leave the frame in place

    auto setColorMap = [&] {
        params.FreeColorMap();
        params.BITSPERSAMPLE = bits;
        params.COLORMAPCOUNT = 1 << bits;
        params.COLORMAP.assign(table.begin(), table.begin() + params.COLORMAPCOUNT);
    };
    // A parameter read ends here with the colour map filled in and the bitmap and mask untouched.
    if (paramsOnly) {
        setColorMap();
        return true;
    }

    // Rows the data after the descriptor can reach.
    const int64_t codeStart = s.Position();
    uint8_t peek = 2;
    s.Read(&peek, 1);
    // The decoder expects the stream at the minimum code size byte, so the peek has to be undone.
    // If the peek read nothing, the preset 2 is used.
    s.SetPosition(codeStart);
    const uint64_t left = static_cast<uint64_t>(std::max<int64_t>(0, size - codeStart));
    const uint64_t budget = std::max(kFreePixels, IEGIFMaxPixelsFor(left, peek));
    int rows = h;
    // The width test also guards the division. A 65535 x 65535 frame under the minimum budget
    // keeps 16777216 / 65535 = 256 rows; at least one row is kept however wide the frame is.
    if (w > 0 && static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > budget)
        rows = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(h),
                                                   std::max<uint64_t>(1, budget / static_cast<uint64_t>(w))));
    const size_t total = static_cast<size_t>(w) * static_cast<size_t>(h);
    const size_t kept = static_cast<size_t>(w) * static_cast<size_t>(rows);

    // A decoder set in the parameters takes precedence over the global default. With neither, the
    // frame fails, but its colour map has been filled in.
    TGIFLZWDecompFunc decode = params.GIF_LZWDECOMPFUNC ? params.GIF_LZWDECOMPFUNC : DefGIF_LZWDECOMPFUNC;
    if (!decode) {
        setColorMap();
        progress.Abort();
        return false;
    }
    // Pixels the data never reaches keep index 0.
    std::vector<uint8_t> index;
    bool decoded = true;
    if (rows == h) {
        index.assign(total, 0);
        // A decoder that reports success without moving the stream has consumed nothing, so that
        // counts as a failure too.
        decoded = decode(s, h, w, interlaced, index.data()) && s.Position() != codeStart;
    } else {
        // Decode only what fits the rows kept: the same code stream, cut at the buffer's end.
        index.assign(kept, 0);
        std::vector<uint8_t> codes;
        uint8_t minCode = 0;
        // The code size byte is read separately because IEGIFGatherSubBlocks starts at the first
        // length byte. This path calls IEGIFDecodeCodes directly, whose output limit is a pixel
        // count, and bypasses the configured decoder.
        s.Read(&minCode, 1);
        IEGIFGatherSubBlocks(s, codes);
        size_t produced = 0;
        if (!interlaced) {
            decoded = IEGIFDecodeCodes(codes.data(), codes.size(), minCode, index.data(), kept, produced);
        } else {
            // Interlaced data sends spaced-out rows over the full height first, so its opening
            // pixels would not fill the first rows of a shortened buffer. The index stays zero and
            // the frame counts as failed.
            decoded = false; // an interlaced frame this far beyond its data is not worth a guess
        }
    }
    setColorMap();
    // A failed decode aborts the progress but does not return: the pixels obtained so far still go
    // into the bitmap, and the false result comes at the end.
    if (!decoded) progress.Abort();
    progress.Report(70);

    // The order matters: with black at 0 and white at 1 the index itself is the pixel bit. The
    // reverse order is stored through the palette or as full colour.
    const bool twoLevel = bits == 1 && params.COLORMAPCOUNT == 2 && table[0] == kBlack && table[1] == kWhite;
    if (!twoLevel && (w > 65000 || h > 65000) && size - s.Position() < 2000) {
        progress.Abort();
        return false;
    }
    const TIEPixelFormat format = twoLevel ? ie1g : params.ISNATIVEPIXELFORMAT ? ie8p : ie24RGB;
    // Allocates the rows kept, not the rows declared. HEIGHT is then lowered to match, while
    // ORIGINALHEIGHT keeps the declared value.
    if (!bitmap.Allocate(w, rows, format)) {
        progress.Abort();
        return false;
    }
    params.HEIGHT = rows;
    const bool buildMask = !ignoreTransparency && params.GIF_TRANSPARENT;
    if (buildMask) {
        if (!mask) mask = std::make_unique<TIEMask>();
        if (!mask->Allocate(w, rows)) {
            // Without memory for the mask the frame is still delivered, just without transparency;
            // the row loop tests the pointer again for this case.
            mask.reset();
        } else {
            mask->Fill(255);
        }
    }
    const uint8_t ti = f.transparentIndex;
    // The array has an entry for every value of an index byte, so pixel data naming a colour
    // beyond the table still stays within bounds.
    std::array<TRGB, 256> lut{};
    for (size_t i = 0; i < table.size() && i < 256; ++i) lut[i] = table[i];
    if (format == ie8p) {
        bitmap.SetPalette(lut.data(), 256);
        bitmap.SetPaletteUsed(params.COLORMAPCOUNT);
    }
    const size_t uw = static_cast<size_t>(w);
    for (int r = 0; r < rows; ++r) {
        const uint8_t* src = index.data() + static_cast<size_t>(r) * uw;
        uint8_t* dst = bitmap.GetScanLine(r);
        switch (format) {
        case ie1g: {
            // The row is cleared first because the loop only sets bits. Pixels run from the top
            // bit down: column 10 goes to byte 1 with mask 0x80 >> 2 = 0x20.
            std::memset(dst, 0, bitmap.RowLen());
            for (int xx = 0; xx < w; ++xx)
                if (src[xx] == 1) dst[xx >> 3] |= static_cast<uint8_t>(0x80 >> (xx & 7));
            break;
        }
        case ie8p:
            std::memcpy(dst, src, uw);
            break;
        default:
            for (int xx = 0; xx < w; ++xx) {
                const TRGB c = lut[src[xx]];
                dst[3 * xx] = c.b;
                dst[3 * xx + 1] = c.g;
                dst[3 * xx + 2] = c.r;
            }
            break;
        }
        if (buildMask && mask) {
            uint8_t* m = mask->GetScanLine(r);
            // Transparency follows the index, not the colour, so another entry with the same
            // colour stays opaque.
            for (int xx = 0; xx < w; ++xx)
                if (src[xx] == ti) m[xx] = 0;
        }
    }
    // When SyncFull returns true the mask is dropped, and callers, which test the pointer, then
    // attach no alpha channel.
    if (mask && buildMask && mask->SyncFull()) mask.reset();
    return decoded;
}

void ReadGIFStream(TStream& stream, TIEBitmap& bitmap, int& frameCount, TIOParamsVals& params,
                   TProgressRec& progress, bool paramsOnly, std::unique_ptr<TIEMask>& mask,
                   bool ignoreTransparency) {
    frameCount = 0;
    if (progress.Aborted()) return;
    TGIFReader reader;
    const bool opened = reader.Open(stream, params, progress);
    // The count is passed on before the result is checked, so the caller gets the number of frames
    // found even when Open fails.
    frameCount = reader.FrameCount();
    if (!opened) return;
    const int k = params.GIF_IMAGEINDEX;
    if (k >= 0 && k < frameCount) {
        // A failure at frame 3 sets the count to 3, leaving frames 0 to 2. A failed parameter read
        // leaves the count alone.
        if (!reader.ReadFrame(k, bitmap, params, progress, paramsOnly, mask, ignoreTransparency) &&
            !paramsOnly) {
            // The frames after a damaged one are not counted.
            frameCount = k;
            params.SetImageCount(frameCount);
        }
    }
    if (!progress.Aborted()) progress.Report(100);
}

// ------------------------------------------------------------------------------------------ composition

namespace {

void FillAlpha(TIEBitmap& alpha, int x, int y, int w, int h, uint8_t v) {
    // Does no clipping: the rectangle has to lie inside the alpha bitmap, which holds one byte per
    // pixel.
    for (int r = y; r < y + h; ++r) std::memset(alpha.GetScanLine(r) + x, v, static_cast<size_t>(w));
}

} // namespace

// Frames have to be added in file order, since each call first disposes of the one before it from
// the prev fields. The steps are: choose the page size, dispose, enlarge the canvas, save what
// will be covered, draw, and write the page. On success params describes the page instead of the
// frame, so it must be filled again before the next call.
bool TGIFCanvas::AddFrame(const TIEBitmap& frame, TIOParamsVals& params, TIEBitmap& page) {
    const TRGB bg = params.GIF_BACKGROUND;
    const int fx = params.GIF_XPOS, fy = params.GIF_YPOS;
    if (fx < 0 || fy < 0 || frame.IsEmpty()) return false;

    // The page size: the logical screen, or at least the frame. A screen no file of this size could
    // paint is not taken at its word.
    int needW = std::max<int>(params.GIF_WINWIDTH, frame.Width());
    int needH = std::max<int>(params.GIF_WINHEIGHT, frame.Height());
    if (static_cast<uint64_t>(needW) * static_cast<uint64_t>(needH) > IEGIFCanvasBudget(dataBytes_)) {
        needW = std::max(frame.Width(), Width());
        needH = std::max(frame.Height(), Height());
    }
    // Has to run after page is written, because it reports the page's size. Inside it, the frame's
    // action is stored before params is overwritten, and its rectangle is clipped to the canvas.
    auto finish = [&] {
        prevX_ = fx;
        prevY_ = fy;
        prevW_ = std::max(0, std::min(frame.Width(), Width() - fx));
        prevH_ = std::max(0, std::min(frame.Height(), Height() - fy));
        prevAction_ = params.GIF_ACTION;
        prevBackground_ = bg;
        params.GIF_ACTION = ioGIF_DrawBackground;
        params.GIF_XPOS = 0;
        params.GIF_YPOS = 0;
        params.WIDTH = page.Width();
        params.HEIGHT = page.Height();
    };

    // An opaque frame covering the whole page (every page of a scanned document) is the page: the
    // canvas is only built again when a later frame leaves part of it showing.
    if (fx == 0 && fy == 0 && frame.Width() == needW && frame.Height() == needH && !frame.HasAlphaChannel() &&
        params.GIF_ACTION != ioGIF_RestorePrev && (Width() == 0 || (Width() == needW && Height() == needH))) {
        // The old canvas can go because every pixel is covered. A restore-to-previous frame is
        // kept off this path, since what lies beneath it must be saved for its disposal.
        whole_ = frame;
        canvas_.FreeImage();
        saved_.FreeImage();
        page = frame;
        finish();
        return true;
    }
    if (!whole_.IsEmpty()) {
        // A later frame needs a drawable canvas, so the kept page becomes 24-bit with full alpha.
        // It is released afterwards so that it is not expanded again over newer drawing.
        if (!canvas_.CopyAndConvertFormat(whole_, ie24RGB)) return false;
        FillAlpha(*canvas_.AlphaChannel(), 0, 0, canvas_.Width(), canvas_.Height(), 255);
        whole_.FreeImage();
    }
    // Dispose of the previous frame.
    if (!canvas_.IsEmpty() && prevW_ > 0 && prevH_ > 0) {
        const int x1 = std::min(prevX_ + prevW_, canvas_.Width()),
                  y1 = std::min(prevY_ + prevH_, canvas_.Height());
        if (prevAction_ == ioGIF_DrawBackground && prevX_ < x1 && prevY_ < y1) {
            // FillRect takes inclusive corners: a frame at column 10 and 20 wide has x1 = 30 and
            // fills columns 10 to 29. The area gets the background colour but alpha 0, so it
            // counts as unpainted.
            canvas_.FillRect(prevX_, prevY_, x1 - 1, y1 - 1, prevBackground_);
            FillAlpha(*canvas_.AlphaChannel(), prevX_, prevY_, x1 - prevX_, y1 - prevY_, 0);
        } else if (prevAction_ == ioGIF_RestorePrev && !saved_.IsEmpty()) {
            // The saved block starts at the previous frame's corner, and both its colours and its
            // alpha go back, so areas that were transparent before that frame are transparent
            // again.
            const int w = std::min(saved_.Width(), canvas_.Width() - prevX_);
            const int h = std::min(saved_.Height(), canvas_.Height() - prevY_);
            const TIEBitmap* sa = saved_.AlphaChannelOrNull();
            TIEBitmap* ca = canvas_.AlphaChannel();
            for (int r = 0; r < h; ++r) {
                std::memcpy(canvas_.GetScanLine(prevY_ + r) + 3 * prevX_, saved_.GetScanLine(r),
                            3 * static_cast<size_t>(w));
                if (sa)
                    std::memcpy(ca->GetScanLine(prevY_ + r) + prevX_, sa->GetScanLine(r),
                                static_cast<size_t>(w));
            }
        }
    }

    if (needW <= 0 || needH <= 0) return false;
    // The canvas grows here but does not shrink. Old content keeps its top-left position, and the
    // added area holds the background colour with alpha 0.
    if (canvas_.IsEmpty() || canvas_.Width() < needW || canvas_.Height() < needH) {
        TIEBitmap bigger;
        const int nw = std::max(needW, canvas_.Width()), nh = std::max(needH, canvas_.Height());
        if (!bigger.Allocate(nw, nh, ie24RGB)) return false;
        bigger.Fill(bg);
        TIEBitmap* a = bigger.AlphaChannel();
        FillAlpha(*a, 0, 0, nw, nh, 0);
        if (!canvas_.IsEmpty()) {
            const TIEBitmap* oa = canvas_.AlphaChannelOrNull();
            for (int r = 0; r < canvas_.Height(); ++r) {
                std::memcpy(bigger.GetScanLine(r), canvas_.GetScanLine(r),
                            3 * static_cast<size_t>(canvas_.Width()));
                if (oa)
                    std::memcpy(a->GetScanLine(r), oa->GetScanLine(r), static_cast<size_t>(canvas_.Width()));
            }
        }
        canvas_ = std::move(bigger);
        // The new bitmap began with alpha 0 throughout, so it is marked as not opaque until the
        // scan near the end settles it.
        canvas_.SetAlphaFullOpaque(false);
    }

    // Clips the frame to the canvas: 50 columns placed at 80 on a canvas 100 wide leave 20. A
    // frame wholly outside gives 0, and nothing is saved or drawn.
    const int w = std::max(0, std::min(frame.Width(), canvas_.Width() - fx));
    const int h = std::max(0, std::min(frame.Height(), canvas_.Height() - fy));
    // Fetched after any enlargement, since replacing the canvas also replaces its alpha channel.
    TIEBitmap* ca = canvas_.AlphaChannel();

    // What the frame covers, kept for a restore-to-previous disposal.
    saved_.FreeImage();
    // The copy has to be taken after the previous disposal and before drawing. If its allocation
    // fails, saved_ stays empty and the later restore is skipped.
    if (params.GIF_ACTION == ioGIF_RestorePrev && w > 0 && h > 0 && saved_.Allocate(w, h, ie24RGB)) {
        TIEBitmap* sa = saved_.AlphaChannel();
        for (int r = 0; r < h; ++r) {
            std::memcpy(saved_.GetScanLine(r), canvas_.GetScanLine(fy + r) + 3 * fx,
                        3 * static_cast<size_t>(w));
            std::memcpy(sa->GetScanLine(r), ca->GetScanLine(fy + r) + fx, static_cast<size_t>(w));
        }
    }

    // Draw the frame: opaque pixels replace the canvas, transparent ones leave it.
    if (w > 0 && h > 0) {
        // Sized for the full frame width because a whole row is converted at a time, even when
        // clipping means fewer pixels are copied.
        std::vector<uint8_t> bgr(static_cast<size_t>(frame.Width()) * 3);
        const TIEBitmap* fa = frame.AlphaChannelOrNull();
        for (int r = 0; r < h; ++r) {
            IEBitmapRowToBGR(frame, r, bgr.data());
            uint8_t* dst = canvas_.GetScanLine(fy + r) + 3 * fx;
            uint8_t* da = ca->GetScanLine(fy + r) + fx;
            if (!fa) {
                std::memcpy(dst, bgr.data(), 3 * static_cast<size_t>(w));
                std::memset(da, 255, static_cast<size_t>(w));
            } else {
                const uint8_t* sa = fa->GetScanLine(r);
                for (int xx = 0; xx < w; ++xx) {
                    if (sa[xx] == 0) continue;
                    std::memcpy(dst + 3 * xx, bgr.data() + 3 * xx, 3);
                    // Colour is replaced outright rather than blended, while alpha keeps the
                    // higher value, so drawing cannot make a painted pixel more transparent.
                    da[xx] = std::max(da[xx], sa[xx]);
                }
            }
        }
    }

    // The page: the canvas in the frame's pixel format.
    bool opaque = true;
    // One alpha value below 255 settles the question, so both loops stop at the first. An opaque
    // canvas gives a page without an alpha channel.
    for (int r = 0; r < canvas_.Height() && opaque; ++r) {
        const uint8_t* a = ca->GetScanLine(r);
        for (int xx = 0; xx < canvas_.Width(); ++xx)
            if (a[xx] != 255) {
                opaque = false;
                break;
            }
    }
    canvas_.SetAlphaFullOpaque(opaque);
    const TIEPixelFormat format = frame.PixelFormat() == ienull ? ie24RGB : frame.PixelFormat();
    if (!page.CopyAndConvertFormat(canvas_, format)) return false;
    if (opaque) page.RemoveAlphaChannel();
    finish();
    return true;
}

// ------------------------------------------------------------------------------------------ TImageIO rows

void IEGIFReadEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    bool preview) {
    TGIFReader reader;
    if (!reader.Open(stream, params, progress)) return;
    const int count = reader.FrameCount();
    const int k = params.GIF_IMAGEINDEX;
    if (k < 0 || k >= count) {
        if (!progress.Aborted()) progress.Report(100);
        return;
    }
    // A lone frame is returned at its own size, not placed on the logical screen. A preview of any
    // frame also goes this way, as it needs parameters rather than pixels.
    if (preview || count == 1) {
        std::unique_ptr<TIEMask> mask;
        reader.ReadFrame(k, bitmap, params, progress, preview, mask, false);
        if (mask && !preview) bitmap.SetAlphaFromMask(*mask);
    } else {
        // Frame k of an animation is what shows after frames 0..k have been drawn.
        TGIFCanvas canvas(reader.DataBytes());
        // For an animation the callback is removed from the copy, so the steps reported inside
        // ReadFrame do not mix with the per-frame percentage below. Frame 0 is a single read and
        // keeps its callback.
        TProgressRec quiet = progress;
        quiet.fOnProgress = k == 0 ? progress.fOnProgress : nullptr;
        for (int j = 0; j <= k && !progress.Aborted(); ++j) {
            TIEBitmap frame;
            std::unique_ptr<TIEMask> mask;
            const bool ok = reader.ReadFrame(j, frame, params, quiet, false, mask, false);
            if (frame.IsEmpty()) break;
            if (mask) frame.SetAlphaFromMask(*mask);
            if (!canvas.AddFrame(frame, params, bitmap)) {
                progress.Abort();
                break;
            }
            // Progress is measured against all frames of the file: after j = 2 of 8 it reports 25.
            if (k > 0) progress.Report(j * 100 / count);
            // A damaged frame that still produced a bitmap is drawn before the loop stops, so the
            // page shows what could be decoded.
            if (!ok) break;
        }
    }
    params.SetImageIndex(k);
    if (!progress.Aborted()) progress.Report(100);
}

} // namespace vellumor
