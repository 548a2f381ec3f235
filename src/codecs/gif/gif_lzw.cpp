// GIF LZW. The decoder keeps, for every table entry, where its string was last written in the output
// and how long it is, so a code expands with one copy instead of a walk down its prefix chain. The
// encoder is the classic hashed LZW of GIF encoders (5003-slot open addressing).
#include "codecs/gif/gif_lzw.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace vellumor {

namespace {

constexpr int kMaxBits = 12;
constexpr int kTableSize = 1 << kMaxBits; // 4096

// Rows of a frame in the order an interlaced frame stores them.
template <class Fn> void ForEachInterlacedRow(int height, Fn&& fn) {
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    int i = 0;
    for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < height; y += kStep[pass]) fn(i++, y);
}

} // namespace

uint64_t IEGIFMaxPixelsFor(uint64_t codeBytes, int minCodeSize) {
    // At least minCodeSize + 1 bits per code; no string is longer than the table.
    const uint64_t codes = codeBytes * 8 / static_cast<uint64_t>(std::max(minCodeSize, 2) + 1) + 1;
    return codes * kTableSize;
}

bool IEGIFGatherSubBlocks(TStream& stream, std::vector<uint8_t>& out) {
    uint8_t len = 0;
    for (;;) {
        if (stream.Read(&len, 1) != 1) return false;
        if (len == 0) return true;
        const size_t old = out.size();
        out.resize(old + len);
        const int64_t got = stream.Read(out.data() + old, len);
        out.resize(old + static_cast<size_t>(std::max<int64_t>(0, got)));
        if (got < len) return false;
    }
}

bool IEGIFDecodeCodes(const uint8_t* codes, size_t codeLen, int s, uint8_t* out, size_t outLen,
                      size_t& produced) {
    produced = 0;
    if (s < 2 || s > 9) return false;
    if (outLen == 0) return true;
    const unsigned clear = 1u << s;
    const unsigned end = clear + 1;
    const uint64_t totalBits = static_cast<uint64_t>(codeLen) * 8;
    // Where each entry's string was written in the output, and its length (roots are written directly).
    std::array<size_t, kTableSize> start;
    std::array<uint32_t, kTableSize> length;

    uint64_t bitpos = 0;
    int size = s + 1;
    unsigned mask = (1u << size) - 1;
    unsigned limit = 1u << size;
    unsigned nextFree = clear + 2;
    bool full = false;
    bool havePrev = false;
    size_t prevPos = 0; // where the previous code's string was written
    uint32_t prevLen = 0;
    size_t pos = 0;

    auto readCode = [&]() -> unsigned {
        const size_t byte = static_cast<size_t>(bitpos >> 3);
        uint32_t v = 0;
        if (byte + 4 <= codeLen) {
            std::memcpy(&v, codes + byte, 4); // little-endian hosts, as everywhere in the codecs
        } else {
            for (size_t k = 0; byte + k < codeLen && k < 4; ++k)
                v |= static_cast<uint32_t>(codes[byte + k]) << (8 * k);
        }
        const unsigned code = (v >> (bitpos & 7)) & mask; // bits past the data read as zero
        bitpos += static_cast<unsigned>(size);
        return code;
    };
    // The new entry is the previous string plus the first byte of the current one, which is exactly
    // what the output holds from where the previous string was written.
    auto addEntry = [&]() {
        start[nextFree] = prevPos;
        length[nextFree] = prevLen + 1;
        ++nextFree;
        if (nextFree == limit) {
            if (size < kMaxBits) {
                ++size;
                mask = (1u << size) - 1;
                limit <<= 1;
            } else {
                full = true; // no entries until the next clear code; decoding goes on with this table
            }
        }
    };
    // Writes the string of an entry at pos (cut at the end of the output); returns its full length.
    auto copyEntry = [&](unsigned code) -> uint32_t {
        const size_t from = start[code];
        const uint32_t len = length[code];
        const size_t n = std::min<size_t>(len, outLen - pos);
        uint8_t* dst = out + pos;
        const uint8_t* src = out + from;
        if (pos - from >= n)
            std::memcpy(dst, src, n);
        else
            for (size_t k = 0; k < n; ++k) dst[k] = src[k]; // overlapping: the string repeats itself
        pos += n;
        return len;
    };
    auto root = [](unsigned code) { return static_cast<uint8_t>(std::min(code, 255u)); };

    unsigned code = readCode();
    while (code != end) {
        const size_t here = pos;
        uint32_t len = 1;
        if (code == clear) {
            size = s + 1;
            mask = (1u << size) - 1;
            limit = 1u << size;
            nextFree = clear + 2;
            full = false;
            do {
                if (bitpos >= totalBits) {
                    produced = pos;
                    return true;
                }
                code = readCode();
            } while (code == clear);
            if (code == end) {
                produced = pos;
                // A clear code and the end code with data still unread is not what an encoder writes.
                return ((bitpos + 7) >> 3) >= codeLen;
            }
            if (code >= nextFree) code = 0;
            out[pos++] = root(code);
        } else if (code < nextFree) {
            if (code < clear) {
                out[pos++] = root(code);
            } else {
                len = copyEntry(code);
            }
            if (havePrev && !full) addEntry();
        } else if (code == nextFree && havePrev && !full) {
            addEntry();
            len = copyEntry(code);
        } else {
            produced = pos;
            return false;
        }
        havePrev = true;
        prevPos = here;
        prevLen = len;
        if (bitpos >= totalBits || pos >= outLen) break;
        code = readCode();
    }
    produced = pos;
    return true;
}

bool GIFLZWDecompress(TStream& stream, int height, int width, bool interlaced, uint8_t* dest) {
    const int64_t p = stream.Position();
    uint8_t s = 0;
    if (stream.Read(&s, 1) != 1 || s < 2 || s > 9) {
        stream.SetPosition(p);
        return false;
    }
    std::vector<uint8_t> codes;
    const int64_t left = stream.Size() - stream.Position();
    codes.reserve(static_cast<size_t>(std::max<int64_t>(0, left)));
    IEGIFGatherSubBlocks(stream, codes);
    if (codes.empty() || width <= 0 || height <= 0) return true;
    const size_t total = static_cast<size_t>(width) * static_cast<size_t>(height);
    size_t produced = 0;
    bool ok = false;
    if (!interlaced) {
        ok = IEGIFDecodeCodes(codes.data(), codes.size(), s, dest, total, produced);
    } else {
        const std::unique_ptr<uint8_t[]> linear(new (std::nothrow) uint8_t[total]);
        if (!linear) {
            stream.SetPosition(p);
            return false;
        }
        ok = IEGIFDecodeCodes(codes.data(), codes.size(), s, linear.get(), total, produced);
        const size_t w = static_cast<size_t>(width);
        ForEachInterlacedRow(height, [&](int i, int y) {
            const size_t from = static_cast<size_t>(i) * w;
            if (from >= produced) return;
            std::memcpy(dest + static_cast<size_t>(y) * w, linear.get() + from, std::min(w, produced - from));
        });
    }
    if (!ok) stream.SetPosition(p);
    return ok;
}

namespace {

// The classic hashed LZW of GIF encoders, writing sub-blocks of 254 bytes into a buffer.
class TGIFEncoder {
public:
    TGIFEncoder(int initBits, std::vector<uint8_t>& out) : out_(out), initBits_(initBits) {
        clear_ = 1 << (initBits - 1);
        eof_ = clear_ + 1;
        nBits_ = initBits;
        maxcode_ = (1 << nBits_) - 1;
        free_ = clear_ + 2;
        htab_.fill(-1);
    }

    // Small alphabets (up to 16 colours: fax pages, line art) look strings up in a direct table of
    // 4096 x colours entries instead of the hash; the codes written are those of the same dictionary.
    void RunSmall(const uint8_t* const* rows, int height, int width) {
        const size_t colors = static_cast<size_t>(clear_);
        // colors is a power of two: a shift keeps the multiply out of the lookup chain.
        const int shift = std::countr_zero(colors);
        const unsigned pixMask = static_cast<unsigned>(clear_ - 1);
        std::vector<uint16_t> child(static_cast<size_t>(kTableSize) * colors, 0);
        int ent = static_cast<int>(rows[0][0] & pixMask);
        Output(clear_);
        bool first = true;
        for (int r = 0; r < height; ++r) {
            const uint8_t* row = rows[r];
            for (int x = first ? 1 : 0; x < width; ++x) {
                const unsigned c = row[x] & pixMask;
                uint16_t& slot = child[(static_cast<size_t>(ent) << shift) | c];
                if (slot != 0) {
                    ent = slot;
                    continue;
                }
                Output(ent);
                ent = static_cast<int>(c);
                if (free_ < kTableSize) {
                    slot = static_cast<uint16_t>(free_++);
                } else {
                    std::fill(child.begin(), child.end(), uint16_t{0});
                    free_ = clear_ + 2;
                    clearFlag_ = true;
                    Output(clear_);
                }
            }
            first = false;
        }
        Output(ent);
        Output(eof_);
    }

    void Run(const uint8_t* const* rows, int height, int width) {
        const unsigned pixMask = static_cast<unsigned>(clear_ - 1);
        int ent = static_cast<int>(rows[0][0] & pixMask);
        Output(clear_);
        bool first = true;
        for (int r = 0; r < height; ++r) {
            const uint8_t* row = rows[r];
            for (int x = first ? 1 : 0; x < width; ++x) {
                const int c = static_cast<int>(row[x] & pixMask);
                const int32_t fcode = (c << kMaxBits) + ent;
                int i = (c << kHShift) ^ ent;
                if (htab_[static_cast<size_t>(i)] == fcode) {
                    ent = codetab_[static_cast<size_t>(i)];
                    continue;
                }
                if (htab_[static_cast<size_t>(i)] >= 0) {
                    const int disp = i == 0 ? 1 : kHSize - i;
                    bool found = false;
                    do {
                        i -= disp;
                        if (i < 0) i += kHSize;
                        if (htab_[static_cast<size_t>(i)] == fcode) {
                            ent = codetab_[static_cast<size_t>(i)];
                            found = true;
                            break;
                        }
                    } while (htab_[static_cast<size_t>(i)] > 0);
                    if (found) continue;
                }
                Output(ent);
                ent = c;
                if (free_ < kTableSize) {
                    codetab_[static_cast<size_t>(i)] = static_cast<uint16_t>(free_++);
                    htab_[static_cast<size_t>(i)] = fcode;
                } else {
                    htab_.fill(-1);
                    free_ = clear_ + 2;
                    clearFlag_ = true;
                    Output(clear_);
                }
            }
            first = false;
        }
        Output(ent);
        Output(eof_);
    }

private:
    static constexpr int kHSize = 5003;
    static constexpr int kHShift = 4;

    void Output(int code) {
        accum_ |= static_cast<uint64_t>(code) << cur_bits_;
        cur_bits_ += nBits_;
        while (cur_bits_ >= 8) {
            flat_.push_back(static_cast<uint8_t>(accum_ & 0xFF));
            accum_ >>= 8;
            cur_bits_ -= 8;
        }
        if (free_ > maxcode_ || clearFlag_) {
            if (clearFlag_) {
                nBits_ = initBits_;
                maxcode_ = (1 << nBits_) - 1;
                clearFlag_ = false;
            } else {
                ++nBits_;
                maxcode_ = nBits_ == kMaxBits ? kTableSize : (1 << nBits_) - 1;
            }
        }
        if (code == eof_) {
            if (cur_bits_ > 0) flat_.push_back(static_cast<uint8_t>(accum_ & 0xFF));
            accum_ = 0;
            cur_bits_ = 0;
            // Sub-blocks of 254 bytes, the last one shorter.
            out_.reserve(out_.size() + flat_.size() + flat_.size() / 254 + 2);
            for (size_t at = 0; at < flat_.size(); at += 254) {
                const size_t n = std::min<size_t>(254, flat_.size() - at);
                out_.push_back(static_cast<uint8_t>(n));
                out_.insert(out_.end(), flat_.begin() + static_cast<std::ptrdiff_t>(at),
                            flat_.begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            flat_.clear();
        }
    }

    std::vector<uint8_t>& out_;
    const int initBits_;
    int clear_ = 0, eof_ = 0, nBits_ = 0, maxcode_ = 0, free_ = 0;
    bool clearFlag_ = false;
    uint64_t accum_ = 0;
    int cur_bits_ = 0;
    std::vector<uint8_t> flat_; // code bytes before they are cut into sub-blocks
    std::array<int32_t, kHSize> htab_;
    std::array<uint16_t, kHSize> codetab_{};
};

} // namespace

bool GIFLZWCompress(TStream& stream, int height, int width, bool interlaced, const uint8_t* src,
                    int bitsPerPixel) {
    const int bpp = std::clamp(bitsPerPixel, 2, 8);
    std::vector<uint8_t> out;
    out.reserve(1024);
    out.push_back(static_cast<uint8_t>(bpp));
    if (width > 0 && height > 0 && src) {
        std::vector<const uint8_t*> rows(static_cast<size_t>(height));
        const size_t w = static_cast<size_t>(width);
        if (interlaced)
            ForEachInterlacedRow(height, [&](int i, int y) {
                rows[static_cast<size_t>(i)] = src + static_cast<size_t>(y) * w;
            });
        else
            for (int y = 0; y < height; ++y) rows[static_cast<size_t>(y)] = src + static_cast<size_t>(y) * w;
        TGIFEncoder enc(bpp + 1, out);
        if (bpp <= 4)
            enc.RunSmall(rows.data(), height, width);
        else
            enc.Run(rows.data(), height, width);
    }
    out.push_back(0);
    return stream.WriteExact(out.data(), static_cast<int64_t>(out.size()));
}

} // namespace vellumor
