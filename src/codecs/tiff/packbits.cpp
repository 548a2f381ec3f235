// PackBits rows.
#include "codecs/tiff/packbits.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vellumor {
namespace {

constexpr std::array<uint8_t, 256> kReverse = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) r |= 0x80 >> b;
        t[static_cast<size_t>(i)] = static_cast<uint8_t>(r);
    }
    return t;
}();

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
        std::memcpy(buf_ + n_, p, n);
        n_ += n;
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

} // namespace

int PackBitsDecodeRow(const uint8_t* block, int64_t blockLen, int64_t& srcPos, uint8_t* row, int rowLen,
                      int fillOrder) {
    if (!block || !row || rowLen <= 0 || srcPos < 0) return 0;
    const bool reverse = fillOrder == 2;
    int64_t pos = srcPos;
    int produced = 0;
    while (produced < rowLen && pos < blockLen) {
        uint8_t ctl = block[pos++];
        if (reverse) ctl = kReverse[ctl];
        const int n = static_cast<int8_t>(ctl);
        if (n >= 0) {
            const int64_t count = n + 1;
            const int64_t avail = std::min<int64_t>(count, blockLen - pos);
            const int take = static_cast<int>(std::min<int64_t>(avail, rowLen - produced));
            if (reverse) {
                for (int i = 0; i < take; ++i) row[produced + i] = kReverse[block[pos + i]];
            } else {
                std::memcpy(row + produced, block + pos, static_cast<size_t>(take));
            }
            produced += take;
            pos += avail;
        } else if (n != -128) {
            if (pos >= blockLen) break;
            uint8_t b = block[pos++];
            if (reverse) b = kReverse[b];
            const int take = std::min(1 - n, rowLen - produced);
            std::memset(row + produced, b, static_cast<size_t>(take));
            produced += take;
        }
    }
    srcPos = pos;
    return produced;
}

void PackBitsEncodeRow(const uint8_t* row, int rowLen, TStream& stream, bool& aborting) {
    if (!row || rowLen <= 0) return;
    RowWriter out(stream, aborting);
    int p = 0;
    int lit = 0; // start of the pending literal run
    while (p < rowLen) {
        const uint8_t b = row[p];
        const int maxRun = std::min(128, rowLen - p);
        int r = 1;
        while (r < maxRun && row[p + r] == b) ++r;
        if (r < 4) {
            if (p - lit >= 128) {
                out.Literal(row + lit, static_cast<size_t>(p - lit));
                lit = p;
            } else {
                ++p;
            }
        } else {
            if (p > lit) out.Literal(row + lit, static_cast<size_t>(p - lit));
            out.Repeat(b, r);
            p += r;
            lit = p;
        }
    }
    if (p > lit) out.Literal(row + lit, static_cast<size_t>(p - lit));
}

} // namespace vellumor
