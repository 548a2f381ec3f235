// PackBits rows.
//
// Runs and literals are written with fixed-size stores that cover exactly their bytes (two overlapping
// stores for lengths between the store sizes), so short runs cost no library call. The encoder finds
// the next place where four equal bytes start eight bytes at a time.
#include "codecs/tiff/packbits.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/tiff/bit_reverse.h"

namespace vellumor {
namespace {

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

using V16 = uint8_t __attribute__((vector_size(16)));
inline V16 Load16(const uint8_t* p) {
    V16 v;
    std::memcpy(&v, p, 16);
    return v;
}
inline void Store16(uint8_t* p, V16 v) { std::memcpy(p, &v, 16); }

// Copies n bytes (0..128) from src to dst, which do not overlap; reads and writes no byte outside them.
inline void CopyShort(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n >= 16) {
        const V16 tail = Load16(src + n - 16);
        for (size_t i = 0; i + 16 < n; i += 16) Store16(dst + i, Load16(src + i));
        Store16(dst + n - 16, tail);
    } else if (n >= 8) {
        const uint64_t a = Load64(src), b = Load64(src + n - 8);
        Store64(dst, a);
        Store64(dst + n - 8, b);
    } else if (n >= 4) {
        const uint32_t a = Load32(src), b = Load32(src + n - 4);
        Store32(dst, a);
        Store32(dst + n - 4, b);
    } else if (n > 0) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

// Sets n bytes (0..128) at dst to b; writes no byte outside them.
inline void FillShort(uint8_t* dst, uint8_t b, size_t n) {
    if (n >= 16) {
        const V16 v = V16{} + b;
        for (size_t i = 0; i + 16 < n; i += 16) Store16(dst + i, v);
        Store16(dst + n - 16, v);
    } else if (n >= 8) {
        const uint64_t v = 0x0101010101010101ull * b;
        Store64(dst, v);
        Store64(dst + n - 8, v);
    } else if (n >= 4) {
        const uint32_t v = 0x01010101u * b;
        Store32(dst, v);
        Store32(dst + n - 4, v);
    } else if (n > 0) {
        dst[0] = b;
        dst[n / 2] = b;
        dst[n - 1] = b;
    }
}

// Output of one row, written to the stream in large pieces.
class RowWriter {
public:
    RowWriter(TStream& stream, bool& aborting) : stream_(stream), aborting_(aborting) {}
    ~RowWriter() { Flush(); }
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    void Literal(const uint8_t* p, size_t n) { // 1..128 bytes
        Reserve(n + 1);
        buf_[n_++] = static_cast<uint8_t>(n - 1);
        CopyShort(buf_ + n_, p, n);
        n_ += n;
    }
    // Literal runs of at most 128 bytes for all n bytes.
    void Literals(const uint8_t* p, size_t n) {
        for (; n > 128; p += 128, n -= 128) Literal(p, 128);
        if (n) Literal(p, n);
    }
    void Repeat(uint8_t b, int count) { // 2..128
        Reserve(2);
        buf_[n_++] = static_cast<uint8_t>(1 - count);
        buf_[n_++] = b;
    }

private:
    void Reserve(size_t n) {
        if (n_ + n > sizeof(buf_)) Flush();
    }
    void Flush() {
        if (n_ && stream_.Write(buf_, static_cast<int64_t>(n_)) != static_cast<int64_t>(n_)) aborting_ = true;
        n_ = 0;
    }

    TStream& stream_;
    bool& aborting_;
    size_t n_ = 0;
    uint8_t buf_[4096];
};

// 0x80 in every byte of v that is zero, 0 in the others.
inline uint64_t ZeroBytes(uint64_t v) {
    constexpr uint64_t k7F = 0x7F7F7F7F7F7F7F7Full;
    return ~(((v & k7F) + k7F) | v | k7F);
}

// The first position q >= p where four equal bytes start (q + 4 <= n), or n.
inline int NextRepeat(const uint8_t* row, int p, int n) {
    if constexpr (std::endian::native == std::endian::little) {
        // Byte i of x ^ y is zero when bytes q + i and q + i + 1 are equal; three such in a row from i
        // start a repeat at q + i (i = 0..5, reading bytes q .. q + 8).
        for (; p + 9 <= n; p += 6) {
            const uint64_t z = ZeroBytes(Load64(row + p) ^ Load64(row + p + 1));
            const uint64_t three = z & (z >> 8) & (z >> 16) & 0x0000808080808080ull;
            if (three) return p + (std::countr_zero(three) >> 3);
        }
    }
    for (; p + 4 <= n; ++p)
        if (row[p] == row[p + 1] && row[p] == row[p + 2] && row[p] == row[p + 3]) return p;
    return n;
}

// Bytes equal to row[p] from p on, at most `limit`.
inline int RunLength(const uint8_t* row, int p, int limit) {
    const uint8_t b = row[p];
    const uint64_t pattern = 0x0101010101010101ull * b;
    int r = 0;
    for (; r + 8 <= limit; r += 8) {
        const uint64_t v = Load64(row + p + r) ^ pattern;
        if (v) {
            if constexpr (std::endian::native == std::endian::little) return r + (std::countr_zero(v) >> 3);
            else return r + (std::countl_zero(v) >> 3);
        }
    }
    while (r < limit && row[p + r] == b) ++r;
    return r;
}

} // namespace

int PackBitsDecodeRow(const uint8_t* block, int64_t blockLen, int64_t& srcPos, uint8_t* row, int rowLen,
                      int fillOrder) {
    if (!block || !row || rowLen <= 0 || srcPos < 0) return 0;
    const bool reverse = fillOrder == 2;
    int64_t pos = srcPos;
    int produced = 0;
    while (produced < rowLen && pos < blockLen) {
        uint8_t ctl = block[pos++];
        if (reverse) ctl = kTIFFReversedBits[ctl];
        const int n = static_cast<int8_t>(ctl);
        if (n >= 0) {
            const int64_t count = n + 1;
            const int64_t avail = std::min<int64_t>(count, blockLen - pos);
            const int take = static_cast<int>(std::min<int64_t>(avail, rowLen - produced));
            if (reverse) {
                for (int i = 0; i < take; ++i) row[produced + i] = kTIFFReversedBits[block[pos + i]];
            } else {
                CopyShort(row + produced, block + pos, static_cast<size_t>(take));
            }
            produced += take;
            pos += avail;
        } else if (n != -128) {
            if (pos >= blockLen) break;
            uint8_t b = block[pos++];
            if (reverse) b = kTIFFReversedBits[b];
            const int take = std::min(1 - n, rowLen - produced);
            FillShort(row + produced, b, static_cast<size_t>(take));
            produced += take;
        }
    }
    srcPos = pos;
    return produced;
}

void PackBitsEncodeRow(const uint8_t* row, int rowLen, TStream& stream, bool& aborting) {
    if (!row || rowLen <= 0) return;
    RowWriter out(stream, aborting);
    // Bytes that do not start four equal ones are literal runs, cut every 128 bytes; a repeat takes up to
    // 128 equal bytes, and what follows it is looked at afresh (a tail of fewer than 4 becomes literal).
    int p = 0;
    while (p < rowLen) {
        const int q = NextRepeat(row, p, rowLen);
        out.Literals(row + p, static_cast<size_t>(q - p));
        if (q >= rowLen) break;
        const int r = RunLength(row, q, std::min(128, rowLen - q));
        out.Repeat(row[q], r);
        p = q + r;
    }
}

} // namespace vellumor
