// GIF writing: one-frame files, frames inserted into existing files, frame removal, the looping
// extension, and whole documents written in one pass.
#include "codecs/gif/gif.h"
#include "imagecore/quantizer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace vellumor {

namespace {

// The two bytes at offsets 16 and 17 are the loop count, low byte first. Zero, as here, means
// looping without end. _GIFMakeAnimate patches them in a copy, while TGIFDocumentWriter inserts
// the array as it stands.
constexpr uint8_t kLoopExtension[19] = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                                        'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};

// GIF stores its numbers low byte first: 300 goes out as 0x2C 0x01. Higher bits are cut off
// without notice, so 65536 would be written as 0.
void Put16(std::vector<uint8_t>& out, int v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

// A frame ready to be written: its index bytes, its palette and the indices the headers name.
struct TPreparedFrame {
    int width = 0;
    int height = 0;
    // The colour tables written from this frame hold 2^bits entries, and the encoder is given the
    // same number.
    int bits = 8;          // b
    // 2^bits for an opaque page and one less with alpha: at 8 bits that is 256 or 255.
    int colors = 256;      // c, without the reserved transparent slot
    bool reserved = false; // index c is the transparent one
    std::array<TRGB, 256> palette{};
    // One byte per pixel, top row first, with no padding between rows: pixel (x, y) is at y *
    // width + x.
    std::vector<uint8_t> index;
    // Goes into the control extension even when the transparency flag is off.
    int transparentIndex = 0;
    int backgroundIndex = 0;
};

// Compares by the sum of the absolute channel differences, at most 765, so the starting distance
// loses to any real entry. Of equally near entries the lowest index wins, and a count of 0 gives
// index 0.
int NearestEntry(const std::array<TRGB, 256>& pal, int count, TRGB c) {
    int best = 0, bestD = 1 << 30;
    for (int i = 0; i < count; ++i) {
        const TRGB p = pal[static_cast<size_t>(i)];
        const int d = std::abs(p.b - c.b) + std::abs(p.g - c.g) + std::abs(p.r - c.r);
        if (d < bestD) {
            bestD = d;
            best = i;
        }
    }
    return best;
}

// Reduces the page to at most 2^b colours (one slot kept for transparency when the page has alpha)
// and fills the index bytes. forInsert: a page that does not reduce to two colours exactly keeps its
// colours (b = 8) instead of being thresholded to black and white.
bool PrepareFrame(const TIEBitmap& page, TIOParamsVals& params, bool forInsert, TPreparedFrame& f) {
    if (page.IsEmpty()) return false;
    int b = std::clamp<int>(params.BITSPERSAMPLE, 1, 8);
    const bool alpha = page.HasAlphaChannel();
    // Black, white and a transparent slot do not fit one bit.
    if (alpha && b == 1) b = 2;
    // work is what gets quantised: the page itself, or copy after a conversion. The page is not
    // changed.
    const TIEBitmap* work = &page;
    TIEBitmap copy;
    if (b == 1) {
        if (page.PixelFormat() != ie1g) {
            TRGB back, fore;
            if (_ConvertTo1bitEx(page, copy, back, fore)) {
                work = &copy;
            } else if (!forInsert) {
                if (!copy.CopyAndConvertFormat(page, ie1g)) return false;
                work = &copy;
            } else {
                // work still points at the page here, so its original colours go to the quantiser
                // with up to 256 entries.
                b = 8;
            }
        }
    } else if (page.PixelFormat() == ie1g) {
        // The one-bit path below neither quantises nor applies alpha, so a one-bit page that needs
        // more than one bit per pixel is widened to 24 bits first.
        if (!copy.CopyAndConvertFormat(page, ie24RGB)) return false;
        work = &copy;
    }
    // With alpha the last slot is taken from the colours: b = 8 leaves colours 0 to 254 and index
    // 255 for transparency, b = 2 leaves three colours and index 3.
    int c = 1 << b;
    if (alpha) {
        c -= 1;
        // This changes the caller's record. PutControl reads the flag from there, so the frame has
        // to be prepared before its control extension is written.
        params.GIF_TRANSPARENT = true;
    }
    f.width = work->Width();
    f.height = work->Height();
    f.bits = b;
    f.colors = c;
    f.reserved = alpha;
    // PutTable writes all 2^bits entries, so slots the quantiser leaves free, the transparent one
    // included, need a defined colour.
    f.palette.fill(kBlack);
    const size_t w = static_cast<size_t>(f.width);
    f.index.assign(w * static_cast<size_t>(f.height), 0);
    const TIEBitmap* pageAlpha = page.AlphaChannelOrNull();
    const bool is24 = work->PixelFormat() == ie24RGB;

    std::unique_ptr<TIEQuantizer> q;
    if (work->PixelFormat() == ie1g) {
        f.palette[0] = kBlack;
        f.palette[1] = kWhite;
        for (int y = 0; y < f.height; ++y) {
            const uint8_t* src = work->GetScanLine(y);
            uint8_t* dst = f.index.data() + static_cast<size_t>(y) * w;
            // The leftmost pixel is the highest bit. For x = 10 this takes byte 1 and shifts it
            // right by 5.
            for (size_t x = 0; x < w; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
        }
    } else {
        // The limit c, not 256, keeps the transparent slot out of the quantiser's reach.
        q = std::make_unique<TIEQuantizer>(*work, c);
        for (int i = 0; i < q->ColorCount() && i < 256; ++i)
            f.palette[static_cast<size_t>(i)] = q->PaletteEntry(i);
        if (work->PixelFormat() == ie8p) {
            // Entries beyond the ones kept go to the nearest kept colour.
            std::array<uint8_t, 256> lut;
            // With 16 kept colours, index 5 stays 5, and index 200 becomes the kept entry nearest
            // to its colour. The unchanged part relies on the quantiser leaving a palette page's
            // first entries in their places.
            for (int i = 0; i < 256; ++i)
                lut[static_cast<size_t>(i)] =
                    static_cast<uint8_t>(i < q->ColorCount() ? i : q->GetRGBIndex(work->PaletteEntry(i)));
            for (int y = 0; y < f.height; ++y) {
                const uint8_t* src = work->GetScanLine(y);
                uint8_t* dst = f.index.data() + static_cast<size_t>(y) * w;
                for (size_t x = 0; x < w; ++x) dst[x] = lut[src[x]];
            }
        } else {
            // MapRow takes BGR rows. A 24-bit row is passed straight from the bitmap, and other
            // formats are converted one row at a time into this buffer.
            std::vector<uint8_t> bgr(w * 3);
            for (int y = 0; y < f.height; ++y) {
                const uint8_t* row = work->GetScanLine(y);
                if (!is24) {
                    IEBitmapRowToBGR(*work, y, bgr.data());
                    row = bgr.data();
                }
                q->MapRow(row, f.index.data() + static_cast<size_t>(y) * w, f.width);
            }
        }
        // This runs after the colour mapping because it overwrites its result. GIF has no partial
        // transparency, so only alpha 255 stays visible: a pixel with alpha 254 vanishes just like
        // one with 0.
        if (pageAlpha) {
            for (int y = 0; y < f.height; ++y) {
                const uint8_t* a = pageAlpha->GetScanLine(y);
                uint8_t* dst = f.index.data() + static_cast<size_t>(y) * w;
                for (size_t x = 0; x < w; ++x)
                    if (a[x] < 255) dst[x] = static_cast<uint8_t>(c);
            }
        }
    }
    // Finds the palette index for a colour named in the parameters. A 24-bit page uses the
    // quantiser's own lookup, limited to c - 1 so that it cannot land on the transparent slot. The
    // other formats search the first c palette entries.
    auto indexOf = [&](TRGB color) {
        if (is24 && q) return std::min(q->GetRGBIndex(color), c - 1);
        return NearestEntry(f.palette, c, color);
    };
    f.backgroundIndex = indexOf(params.GIF_BACKGROUND);
    // With alpha the reserved slot wins and GIF_TRANSPCOLOR is ignored.
    f.transparentIndex = alpha ? c : indexOf(params.GIF_TRANSPCOLOR);
    return true;
}

// Writes the full 2^bits entries however few colours are in use, because the size field in the
// header or descriptor promises that many: 768 bytes at 8 bits. The order in the file is red,
// green, blue.
void PutTable(std::vector<uint8_t>& out, const TPreparedFrame& f) {
    const int n = 1 << f.bits;
    for (int i = 0; i < n; ++i) {
        const TRGB p = f.palette[static_cast<size_t>(i)];
        out.push_back(p.r);
        out.push_back(p.g);
        out.push_back(p.b);
    }
}

void PutControl(std::vector<uint8_t>& out, const TIOParamsVals& params, const TPreparedFrame& f) {
    out.insert(out.end(), {0x21, 0xF9, 0x04});
    // Bit 0 is the transparency flag, and bits 2 to 4 say what happens to the frame after its
    // display. GIF_ACTION 2 with transparency gives 1 | 8 = 9.
    out.push_back(static_cast<uint8_t>((params.GIF_TRANSPARENT ? 1 : 0) | ((params.GIF_ACTION & 7) << 2)));
    Put16(out, params.GIF_DELAYTIME);
    out.push_back(static_cast<uint8_t>(f.transparentIndex));
    out.push_back(0);
}

// Image descriptor; `local` adds the frame's own colour table.
void PutDescriptor(std::vector<uint8_t>& out, const TIOParamsVals& params, const TPreparedFrame& f,
                   bool local) {
    // This byte is how the readers below recognise the start of an image.
    out.push_back(0x2C);
    Put16(out, params.GIF_XPOS);
    Put16(out, params.GIF_YPOS);
    Put16(out, f.width);
    Put16(out, f.height);
    uint8_t packed = static_cast<uint8_t>(params.GIF_INTERLACED ? 0x40 : 0);
    // 0x80 announces the local table and the low three bits hold its size as bits - 1. Four bits
    // give 0x83 and a table of 16 entries, or 0xC3 when interlaced.
    if (local) packed = static_cast<uint8_t>(packed | 0x80 | (f.bits - 1));
    out.push_back(packed);
    if (local) PutTable(out, f);
}

// The comment extension: every string as sub-blocks of at most 255 bytes. A string whose length is a
// multiple of 255 closes the extension (a full sub-block says the string goes on), so the next one
// starts a new extension; empty strings are left out. Without any text there is no extension: one
// needs at least one data sub-block, and readers such as giflib reject an empty one.
void PutComments(std::vector<uint8_t>& out, const std::vector<std::string>& comments) {
    if (std::all_of(comments.begin(), comments.end(), [](const std::string& s) { return s.empty(); })) return;
    out.insert(out.end(), {0x21, 0xFE});
    for (size_t i = 0; i < comments.size(); ++i) {
        const std::string& s = comments[i];
        // A string of 600 bytes becomes sub-blocks of 255, 255 and 90 bytes.
        for (size_t at = 0; at < s.size(); at += 255) {
            const size_t n = std::min<size_t>(255, s.size() - at);
            out.push_back(static_cast<uint8_t>(n));
            out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(at),
                       s.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        const bool more = std::any_of(comments.begin() + static_cast<std::ptrdiff_t>(i) + 1, comments.end(),
                                      [](const std::string& t) { return !t.empty(); });
        // These three bytes end the running extension and open another. They are written only if
        // more text follows, otherwise the new extension would be empty. After the last text the
        // terminator below does the closing.
        if (!s.empty() && s.size() % 255 == 0 && more) out.insert(out.end(), {0x00, 0x21, 0xFE});
    }
    out.push_back(0);
}

// An encoder set in the record goes before the global default. Both may be null, which PutPixels
// turns into a failure.
TGIFLZWCompFunc Encoder(const TIOParamsVals& params) {
    return params.GIF_LZWCOMPFUNC ? params.GIF_LZWCOMPFUNC : DefGIF_LZWCOMPFUNC;
}

// Encodes the frame's pixel data (code size byte, sub-blocks, terminator) at the end of out.
bool PutPixels(std::vector<uint8_t>& out, const TIOParamsVals& params, const TPreparedFrame& f) {
    const TGIFLZWCompFunc encode = Encoder(params);
    if (!encode) return false;
    TMemoryStream ms;
    // The encoder takes the height before the width. Its output goes to a separate memory stream,
    // so nothing is added to out when it fails.
    if (!encode(ms, f.height, f.width, params.GIF_INTERLACED, f.index.data(), f.bits)) return false;
    out.insert(out.end(), ms.Data().begin(), ms.Data().end());
    return true;
}

// A frame as an insertion writes it: control extension, descriptor with its own table, pixel data.
bool InsertedFrameBytes(const TIOParamsVals& params, const TPreparedFrame& f, std::vector<uint8_t>& out) {
    // A control extension applies to the image that follows it, so it has to come before the
    // descriptor. The table is local because the file's global one belongs to another frame.
    PutControl(out, params, f);
    PutDescriptor(out, params, f, true);
    return PutPixels(out, params, f);
}

// The version the header carries: the record's when it names a GIF, else GIF89a.
std::string HeaderVersion(const TIOParamsVals& params) {
    const std::string& v = params.GIF_VERSION;
    // Anything after the sixth character is cut off, and a bare "GIF" is too short and falls back
    // to the default.
    if (v.size() >= 6 && v.compare(0, 3, "GIF") == 0) return v.substr(0, 6);
    return "GIF89a";
}

// Header, global table, control extension and descriptor of a one-frame file.
void PutFirstFrameHead(std::vector<uint8_t>& out, const TIOParamsVals& params, const TPreparedFrame& f) {
    const std::string v = HeaderVersion(params);
    out.insert(out.end(), v.begin(), v.end());
    // The logical screen gets the size of this first frame. Frames added later do not enlarge it;
    // _GIFMakeAnimate can.
    Put16(out, f.width);
    Put16(out, f.height);
    // 0x80 announces the global table, the low three bits give its size and bits 4 to 6 the colour
    // resolution. Eight bits give 0xF7.
    out.push_back(static_cast<uint8_t>(0x80 | (f.bits - 1) | ((f.bits - 1) << 4)));
    out.push_back(static_cast<uint8_t>(f.backgroundIndex));
    out.push_back(0);
    PutTable(out, f);
    PutControl(out, params, f);
    // No local table: the global one written just above belongs to this frame.
    PutDescriptor(out, params, f, false);
}

// ---- a byte cursor over a GIF held in memory (the editing routines walk a copy of the file)

struct TCursor {
    // A reference, so the vector must outlive the cursor and must not be resized while it is in
    // use.
    const std::vector<uint8_t>& d;
    size_t p = 0;
    bool AtEnd() const { return p >= d.size(); }
    // At the end this gives -1 without moving on, so repeated calls keep giving -1. The walking
    // loops rely on that to stop.
    int Byte() { return p < d.size() ? d[p++] : -1; }
    // Copies the sub-blocks up to the terminator into out; false when the data ended first (what
    // was there is copied).
    bool CopySubBlocks(std::vector<uint8_t>* out) {
        // The length bytes are copied along with the data, so out receives a valid chain, and a
        // null out just skips. If a sub-block announces 3 bytes and 2 are left, the length and
        // both bytes are copied and the result is false.
        for (;;) {
            if (p >= d.size()) return false;
            const size_t n = d[p];
            const size_t avail = std::min(n, d.size() - p - 1);
            if (out)
                out->insert(out->end(), d.begin() + static_cast<std::ptrdiff_t>(p),
                            d.begin() + static_cast<std::ptrdiff_t>(p + 1 + avail));
            p += 1 + avail;
            if (n == 0) return true;
            if (avail < n) return false;
        }
    }
    // Copies n bytes (fewer at the end); false when short.
    bool Copy(size_t n, std::vector<uint8_t>* out) {
        const size_t avail = std::min(n, d.size() - std::min(p, d.size()));
        if (out)
            out->insert(out->end(), d.begin() + static_cast<std::ptrdiff_t>(p),
                        d.begin() + static_cast<std::ptrdiff_t>(p + avail));
        p += avail;
        return avail == n;
    }
};

// Header (version forced to 89a) and global colour table of a GIF in memory; false when not a GIF.
bool CopyHead(TCursor& in, std::vector<uint8_t>& out) {
    // Only the three letters are checked, so any version is accepted. The cursor must stand at the
    // start of the data.
    if (in.d.size() < 3 || std::memcmp(in.d.data(), "GIF", 3) != 0) return false;
    const size_t start = out.size();
    in.Copy(13, &out);
    // A header cut short is filled up with zeros to its 13 bytes, so the flags byte can be read
    // and then announces no table.
    out.resize(start + 13, 0);
    std::memcpy(out.data() + start + 3, "89a", 3);
    const uint8_t flags = out[start + 10];
    // The size field n stands for 2^(n+1) entries of three bytes: 7 gives 768 bytes. A table cut
    // short is copied as far as it goes.
    if (flags & 0x80) in.Copy(3 * (size_t{2} << (flags & 7)), &out);
    return true;
}

// Takes everything from the current position to the end. The vector is cut to what was really
// read, and an error result leaves it empty.
std::vector<uint8_t> ReadAll(TStream& s) {
    std::vector<uint8_t> d(static_cast<size_t>(std::max<int64_t>(0, s.Size() - s.Position())));
    const int64_t got = s.Read(d.data(), static_cast<int64_t>(d.size()));
    d.resize(static_cast<size_t>(std::max<int64_t>(0, got)));
    return d;
}

bool ReadFile(const std::string& name, std::vector<uint8_t>& data) {
    try {
        TFileStream f(name, TFileMode::fmOpenRead);
        data = ReadAll(f);
        // A file that opens but is empty also counts as read. CopyHead rejects it later.
        return true;
    } catch (const EStreamError&) {
        return false;
    }
}

// Writes the bytes beside the file and renames them over it; false when any step failed (the file
// is then untouched).
bool ReplaceFileWith(const std::string& name, const std::vector<uint8_t>& data) {
    // Process id and counter together keep the temporary names of parallel writers apart, across
    // threads as well as processes.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    std::filesystem::path target(name);
    // Renaming over a symbolic link would replace the link itself, so the file it points to
    // becomes the target.
    if (std::filesystem::is_symlink(target, ec)) target = std::filesystem::canonical(target, ec);
    // The temporary file sits in the target's own directory because a rename does not work across
    // file systems.
    const std::filesystem::path tmp =
        target.parent_path() / (".vellumor-gif-" + std::to_string(::getpid()) + "-" +
                                std::to_string(counter++) + "-" + target.filename().string());
    bool ok = false;
    try {
        // The stream lives in this inner scope so that it is closed before the rename.
        TFileStream f(tmp.string(), TFileMode::fmCreate);
        ok = f.WriteExact(data.data(), static_cast<int64_t>(data.size())) && f.Flush();
    } catch (const EStreamError&) {
        ok = false;
    }
    if (ok) {
        std::filesystem::rename(tmp, target, ec);
        ok = !ec;
    }
    // Reached after a failed write or a failed rename, so that no temporary file stays behind.
    if (!ok) std::filesystem::remove(tmp, ec);
    return ok;
}

} // namespace

// ------------------------------------------------------------------------------------------ one frame

void WriteGIFStream(TStream& stream, const TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    progress.Report(0);
    if (progress.Aborted()) return;
    TPreparedFrame f;
    if (!PrepareFrame(bitmap, params, false, f)) {
        // The function returns nothing. Callers learn of a failure through progress.Aborted().
        progress.Abort();
        return;
    }
    progress.Report(30);
    if (progress.Aborted()) return;
    std::vector<uint8_t> out;
    out.reserve(f.index.size() / 4 + 1024);
    PutFirstFrameHead(out, params, f);
    if (!stream.WriteExact(out.data(), static_cast<int64_t>(out.size()))) progress.Abort();
    progress.Report(70);
    // Catches a failed write of the head as well as a stop by the user.
    if (progress.Aborted()) return;
    // The buffer is used again for the second half of the file: pixel data, comments, then the
    // trailer byte.
    out.clear();
    if (!PutPixels(out, params, f)) {
        progress.Abort();
        return;
    }
    PutComments(out, params.GIF_COMMENTS);
    out.push_back(0x3B);
    if (!stream.WriteExact(out.data(), static_cast<int64_t>(out.size()))) progress.Abort();
    progress.Report(100);
}

// ------------------------------------------------------------------------------------------ insertion

int _InsertGIFImStream(TStream& stream, const TIEBitmap& bitmap, TIOParamsVals& params,
                       TProgressRec& progress) {
    progress.Report(0);
    // The whole result is built in memory and written back from here at the end, so an insertion
    // that stops before that leaves the stream's contents as they were. The result is the number
    // of frames met plus the inserted one.
    const int64_t start = stream.Position();
    const std::vector<uint8_t> data = ReadAll(stream);
    TCursor in{data};
    std::vector<uint8_t> out;
    out.reserve(data.size() + 1024);
    if (!CopyHead(in, out)) {
        // Data that is no GIF is reported by the 0 alone, without an abort, and the position is
        // put back.
        stream.SetPosition(start);
        return 0;
    }
    TPreparedFrame f;
    if (!PrepareFrame(bitmap, params, true, f)) {
        progress.Abort();
        return 0;
    }
    progress.Report(30);
    if (progress.Aborted()) return 0;
    std::vector<uint8_t> frame;
    if (!InsertedFrameBytes(params, f, frame)) {
        progress.Abort();
        return 0;
    }
    auto putFrame = [&] { out.insert(out.end(), frame.begin(), frame.end()); };

    // k is set to -1 once the frame is placed, so it goes in at most once. i counts the frames in
    // out, the new one included. A negative index, or one beyond the number of existing frames,
    // matches nowhere, and the count of existing frames is returned.
    int k = params.GIF_IMAGEINDEX;
    int i = 0;
    bool met = false;
    for (;;) {
        const int b = in.Byte();
        if (b < 0 || b == 0x3B) {
            // At the end this matches only for index 0 in a file without any frame. Larger indices
            // match directly after a frame, further down.
            if (i == k) {
                putFrame();
                ++i;
            }
            // Written even when the data ended without a trailer, so the result is closed
            // properly.
            out.push_back(0x3B);
            break;
        }
        if (b == 0x2C) {
            // Index 0 goes in front of the first image. If that image has a control extension, the
            // branch for 0xF9 has already placed the frame ahead of it, so the extension stays
            // next to its own image.
            if (k == 0 && !met) {
                putFrame();
                i = 1;
                k = -1;
            }
            out.push_back(0x2C);
            const size_t at = out.size();
            bool whole = in.Copy(9, &out);
            // The ninth descriptor byte carries the local table flag and size. It is read from out
            // because the cursor has already moved past it.
            if (whole && (out[at + 8] & 0x80)) whole = in.Copy(3 * (size_t{2} << (out[at + 8] & 7)), &out);
            // The code size byte in front of the pixel data's sub-blocks.
            if (whole) whole = in.Copy(1, &out);
            if (!whole || !in.CopySubBlocks(&out)) {
                // An existing frame that is cut short stops the insertion, and the stream is not
                // rewritten.
                progress.Abort();
                break;
            }
            met = true;
            ++i;
            // With three frames and index 2, i reaches 2 after the second frame. The new one goes
            // in as the third, i becomes 3, and the last old frame makes the result 4.
            if (i == k) {
                progress.Report(70);
                if (progress.Aborted()) break;
                putFrame();
                k = -1;
                ++i;
            }
        } else if (b == 0x21) {
            const int label = in.Byte();
            if (label == 0xF9 && k == 0 && !met) {
                putFrame();
                i = 1;
                k = -1;
            }
            out.push_back(0x21);
            // The data ended right after the introducer. The next Byte() gives -1 and the loop
            // ends through the trailer branch.
            if (label < 0) continue;
            out.push_back(static_cast<uint8_t>(label));
            in.CopySubBlocks(&out);
        }
        // other bytes are dropped
    }
    if (!progress.Aborted()) {
        stream.SetPosition(start);
        if (!stream.WriteExact(out.data(), static_cast<int64_t>(out.size())))
            progress.Abort();
        else
            stream.SetSize(start + static_cast<int64_t>(out.size()));
    }
    progress.Report(100);
    return i;
}

int _InsertGIFIm(const std::string& fileName, const TIEBitmap& bitmap, TIOParamsVals& params,
                 TProgressRec& progress) {
    std::vector<uint8_t> data;
    if (!ReadFile(fileName, data)) {
        progress.Abort();
        return 0;
    }
    TMemoryStream ms(std::move(data));
    const int n = _InsertGIFImStream(ms, bitmap, params, progress);
    // Both cases leave the file alone: 0 means it was no GIF or the insertion failed.
    if (n == 0 || progress.Aborted()) return n;
    if (!ReplaceFileWith(fileName, ms.Data())) {
        progress.Abort();
        return 0;
    }
    return n;
}

// ------------------------------------------------------------------------------------------ deletion,
// counting

int _DeleteGIFIm(const std::string& fileName, int index, bool save) {
    // Deletes one frame or, with save false, only counts. The file is replaced at the end, after
    // the whole walk has succeeded.
    std::vector<uint8_t> data;
    if (!ReadFile(fileName, data)) return 0;
    TCursor in{data};
    std::vector<uint8_t> out;
    // A null sink makes the walk below parse everything without keeping it.
    std::vector<uint8_t>* sink = save ? &out : nullptr;
    std::vector<uint8_t> head;
    if (!CopyHead(in, head)) return 0;
    if (save) out = std::move(head);
    // i is the position in the original file and n the number of frames kept. They differ by one
    // after the dropped frame.
    int i = 0, n = 0;
    bool complete = true;
    for (;;) {
        const int b = in.Byte();
        if (b < 0 || b == 0x3B) {
            if (sink) sink->push_back(0x3B);
            break;
        }
        if (b == 0x21) {
            const int label = in.Byte();
            if (label < 0) {
                if (sink) sink->push_back(0x21);
                continue;
            }
            // i is still the number of the coming frame, so a control extension met now belongs to
            // that frame and goes with it. Comments and other extensions stay.
            const bool drop = label == 0xF9 && i == index;
            std::vector<uint8_t>* to = drop ? nullptr : sink;
            if (to) {
                to->push_back(0x21);
                to->push_back(static_cast<uint8_t>(label));
            }
            in.CopySubBlocks(to);
        } else if (b == 0x2C) {
            const bool drop = i == index;
            std::vector<uint8_t> frame{0x2C};
            bool whole = in.Copy(9, &frame);
            // The buffer begins with the 0x2C byte, so the packed flags of the descriptor are at
            // offset 9.
            if (whole && (frame[9] & 0x80)) whole = in.Copy(3 * (size_t{2} << (frame[9] & 7)), &frame);
            if (whole) whole = in.Copy(1, &frame);
            if (whole) whole = in.CopySubBlocks(&frame);
            if (!drop) {
                if (sink) sink->insert(sink->end(), frame.begin(), frame.end());
                ++n;
            }
            ++i;
            if (!whole && !drop) {
                // A kept frame cut short: counted, but the file is not rewritten from it.
                complete = false;
                break;
            }
        }
    }
    // An incomplete walk returns the count without touching the file. An index that matches no
    // frame still rewrites the file, with all its frames.
    if (save && complete && !ReplaceFileWith(fileName, out)) return 0;
    return n;
}

int EnumGIFIm(const std::string& fileName) {
    // Index -1 equals no frame position, so every frame is kept and counted, a last one cut short
    // included.
    return _DeleteGIFIm(fileName, -1, false);
}

int DeleteGIFIm(const std::string& fileName, int index) {
    return _DeleteGIFIm(fileName, index, true);
}

// ------------------------------------------------------------------------------------------ looping

bool _GIFMakeAnimate(const std::string& fileName, int loopCount, int width, int height) {
    std::vector<uint8_t> data;
    if (!ReadFile(fileName, data)) return false;
    TCursor in{data};
    std::vector<uint8_t> out;
    out.reserve(data.size() + 19);
    if (!CopyHead(in, out)) return false;
    // Only enlarges the logical screen, never shrinks it. A stored width of 100 raised to 320
    // becomes 0x40 0x01, and passing 0 changes nothing.
    auto raise = [&](size_t at, int v) {
        const int cur = out[at] | (out[at + 1] << 8);
        const int nv = std::clamp(std::max(cur, v), 0, 65535);
        out[at] = static_cast<uint8_t>(nv & 0xFF);
        out[at + 1] = static_cast<uint8_t>(nv >> 8);
    };
    raise(6, width);
    raise(8, height);
    const size_t p = in.p;
    // An existing looping extension is recognised only directly after the global table. It is
    // stepped over, so the new one replaces it instead of standing beside it.
    if (p + 14 <= data.size() && data[p] == 0x21 && data[p + 1] == 0xFF && data[p + 2] == 0x0B &&
        std::memcmp(data.data() + p + 3, "NETSCAPE2.0", 11) == 0)
        in.p = std::min(data.size(), p + 19);
    uint8_t ext[19];
    std::memcpy(ext, kLoopExtension, 19);
    // Only the low 16 bits of loopCount are kept: 300 is stored as 0x2C 0x01.
    ext[16] = static_cast<uint8_t>(loopCount & 0xFF);
    ext[17] = static_cast<uint8_t>((loopCount >> 8) & 0xFF);
    out.insert(out.end(), ext, ext + 19);
    // Everything after the extension is copied byte for byte, without being parsed.
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(std::min(in.p, data.size())),
               data.end());
    return ReplaceFileWith(fileName, out);
}

bool _CheckGIFAnimate(const std::string& fileName) {
    std::vector<uint8_t> data;
    if (!ReadFile(fileName, data)) return false;
    if (data.size() < 13 || std::memcmp(data.data(), "GIF", 3) != 0) return false;
    size_t p = 13;
    if (data[10] & 0x80) p += 3 * (size_t{2} << (data[10] & 7));
    // The extension counts only in the place where _GIFMakeAnimate and the document writer put it.
    // The size test covers all reads here, since the name ends at p + 14.
    return p + 14 <= data.size() && data[p] == 0x21 && data[p + 1] == 0xFF &&
           std::memcmp(data.data() + p + 3, "NETSCAPE2.0", 11) == 0;
}

bool CheckAniGIF(const std::string& fileName) {
    return _CheckGIFAnimate(fileName);
}

// ------------------------------------------------------------------------------------------ documents

void TGIFDocumentWriter::AddPage(int index, const TIEBitmap& bitmap, TIOParamsVals& params,
                                 TProgressRec& progress) {
    // Page 0 has to come first: it writes the header and sets start_ and tail_, which the later
    // pages and Finish depend on.
    if (progress.Aborted()) return;
    TPreparedFrame f;
    std::vector<uint8_t> out;
    if (index == 0) {
        progress.Report(0);
        // Kept because the GIF may begin in the middle of a stream, and the version is patched
        // relative to this position.
        start_ = stream_.Position();
        if (!PrepareFrame(bitmap, params, false, f)) {
            progress.Abort();
            return;
        }
        progress.Report(30);
        out.reserve(f.index.size() / 4 + 1024);
        PutFirstFrameHead(out, params, f);
        if (animate_) {
            // What the looping pass does to the finished file: version 89a, the extension after the
            // global table.
            std::memcpy(out.data() + 3, "89a", 3);
            // The 13 header bytes plus the global table: 13 + 768 = 781 at 8 bits.
            const size_t at = 13 + 3 * (size_t{1} << f.bits);
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), kLoopExtension, kLoopExtension + 19);
        }
        progress.Report(70);
        if (!PutPixels(out, params, f)) {
            progress.Abort();
            return;
        }
        tail_.clear();
        // Held back until Finish, because the frames of later pages still have to go in front of
        // the comments.
        PutComments(tail_, params.GIF_COMMENTS);
    } else {
        // An inserted frame goes after the last frame, in front of page 0's comments; insertion also
        // rewrites the version as 89a.
        if (pages_ == 1 && !animate_) {
            const int64_t here = stream_.Position();
            stream_.SetPosition(start_ + 3);
            if (!stream_.WriteExact("89a", 3)) progress.Abort();
            stream_.SetPosition(here);
        }
        progress.Report(0);
        if (!PrepareFrame(bitmap, params, true, f)) {
            progress.Abort();
            return;
        }
        progress.Report(30);
        if (!InsertedFrameBytes(params, f, out)) {
            progress.Abort();
            return;
        }
        progress.Report(70);
    }
    if (!stream_.WriteExact(out.data(), static_cast<int64_t>(out.size()))) progress.Abort();
    ++pages_;
    progress.Report(100);
}

bool TGIFDocumentWriter::Finish(TProgressRec& progress) {
    // Without pages no header was written, so a trailer would stand alone. Nothing is written, and
    // that counts as success.
    if (pages_ == 0) return true;
    std::vector<uint8_t> out = tail_;
    out.push_back(0x3B);
    const bool ok = stream_.WriteExact(out.data(), static_cast<int64_t>(out.size()));
    if (!ok) progress.Abort();
    return ok;
}

// ------------------------------------------------------------------------------------------ TImageIO row

void IEGIFWriteEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    WriteGIFStream(stream, bitmap, params, progress);
    // The caller's file type changes only after a complete write.
    if (!progress.Aborted()) params.FILETYPE = ioGIF;
}

} // namespace vellumor
