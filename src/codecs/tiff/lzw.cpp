// TIFF LZW.
//
// Decoder: every decoded byte of the strip since the last Clear stays in one history buffer, and a table
// entry is just (offset, length) of an occurrence of its string in that history: the string of a new
// entry (previous string + first byte of the current one) is exactly where the previous code was
// emitted, one byte longer. Decoding a code is therefore one forward copy from earlier output, with no
// allocation per code and no walking of prefix chains.
//
// Encoder: the hashed coder of the classic compress program (5003 slots, secondary probing), TIFF code
// order (most significant bit first) and the early change of code width.
#include "codecs/tiff/lzw.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace vellumor {
namespace {

constexpr int kClear = 256;
constexpr int kEOI = 257;
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4096;  // codes 0..4095; adding code 4096 overflows
constexpr int kMaxString = 4100;  // longest string an entry can hold, with room to spare
constexpr size_t kCopySlack = 16; // copies run in 8-byte steps and may write up to 15 bytes past the end

constexpr uint8_t Reverse8(uint8_t b) {
    b = static_cast<uint8_t>(((b >> 1) & 0x55) | ((b & 0x55) << 1));
    b = static_cast<uint8_t>(((b >> 2) & 0x33) | ((b & 0x33) << 2));
    return static_cast<uint8_t>((b >> 4) | (b << 4));
}

constexpr std::array<uint8_t, 256> kReverse = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = Reverse8(static_cast<uint8_t>(i));
    return t;
}();

inline uint64_t LoadBE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// Forward copy of n bytes from src to dst (src + n <= dst); may write up to 15 bytes past dst + n.
inline void CopyForward(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n <= 16) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + 8, &b, 8);
        return;
    }
    std::memcpy(dst, src, n);
}

constexpr uint32_t kExtraEntry = 0xFFFFFFFFu; // the entry lives in State::extra

struct DecoderState final : TLZWState {
    const uint8_t* data = nullptr;
    int64_t len = 0;
    int fillOrder = 1;

    // bit input
    int64_t nextByte = 0;
    uint64_t buf = 0;
    int nbits = 0;
    int64_t bitsLeft = 0; // bits not yet taken as codes

    int width = 9;
    int prev = -1;
    int nextFree = kFirstFree;
    bool overflow = false;

    // history of decoded bytes
    std::vector<uint8_t> hist;
    size_t end = 0;      // decoded bytes
    size_t rowStart = 0; // first byte not yet handed out
    size_t clearPos = 0; // where output started after the last Clear
    size_t prevEmit = 0; // where the previous code's string was emitted
    uint32_t prevLen = 0;

    // the row handed out last, for rows that end early
    bool prevRowInHist = false;
    size_t prevRowPos = 0;
    std::vector<uint8_t> rowOut;

    std::array<uint32_t, kTableSize + 2> off{};
    std::array<uint32_t, kTableSize + 2> slen{};
    uint8_t extra[2] = {0, 0};
};

template <bool Reverse>
inline int ReadCode(DecoderState& s, int width) {
    if (s.bitsLeft < width) return -1;
    if (s.nbits < width) {
        if (s.nextByte + 8 <= s.len) {
            uint64_t v = LoadBE64(s.data + s.nextByte);
            if constexpr (Reverse) {
                v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
                v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
                v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
            }
            s.buf |= v >> s.nbits;
            const int take = (63 - s.nbits) >> 3;
            s.nextByte += take;
            s.nbits += take * 8;
        } else {
            while (s.nbits <= 56 && s.nextByte < s.len) {
                uint64_t b = s.data[s.nextByte++];
                if constexpr (Reverse) b = kReverse[b];
                s.buf |= b << (56 - s.nbits);
                s.nbits += 8;
            }
        }
    }
    const int code = static_cast<int>(s.buf >> (64 - width));
    s.buf <<= width;
    s.nbits -= width;
    s.bitsLeft -= width;
    return code;
}

inline int WidthFor(int nextFree) { return nextFree >= 2047 ? 12 : nextFree >= 1023 ? 11 : nextFree >= 511 ? 10 : 9; }

// Drops history that no entry, no pending row and no earlier row still needs.
void Compact(DecoderState& s) {
    size_t keep = std::min(s.rowStart, s.clearPos);
    if (s.prevRowInHist) keep = std::min(keep, s.prevRowPos);
    if (s.prev >= 0) keep = std::min(keep, s.prevEmit);
    if (keep < (size_t{1} << 18) || keep < s.end / 2) return;
    std::memmove(s.hist.data(), s.hist.data() + keep, s.end - keep);
    s.end -= keep;
    s.rowStart -= keep;
    s.clearPos -= keep;
    if (s.prevRowInHist) s.prevRowPos -= keep;
    if (s.prev >= 0) s.prevEmit -= keep;
    for (int c = kFirstFree; c < s.nextFree; ++c)
        if (s.off[static_cast<size_t>(c)] != kExtraEntry) s.off[static_cast<size_t>(c)] -= static_cast<uint32_t>(keep);
}

enum class Step { More, Stop, Fail };

// Decodes codes until at least rowLen bytes wait from rowStart, or the data, EOI or an invalid code
// ends them. Fail: the table would overflow or the code after a Clear is not in it.
template <bool Reverse>
Step Fill(DecoderState& s, size_t rowLen) {
    uint8_t* h = s.hist.data();
    while (s.end - s.rowStart < rowLen) {
        int code = ReadCode<Reverse>(s, s.width);
        if (code < 0) return Step::Stop;
        if (code == kClear) {
            s.nextFree = kFirstFree;
            s.width = 9;
            s.clearPos = s.end;
            do {
                code = ReadCode<Reverse>(s, 9);
            } while (code == kClear);
            if (code < 0 || code == kEOI) {
                s.prev = -1;
                return Step::Stop;
            }
            if (code >= s.nextFree) {
                s.overflow = true;
                return Step::Fail;
            }
            h[s.end] = static_cast<uint8_t>(code);
            s.prev = code;
            s.prevEmit = s.end;
            s.prevLen = 1;
            ++s.end;
            continue;
        }
        if (code == kEOI) return Step::Stop;

        if (s.prev < 0) {
            // A stream that does not start with Clear: the first code is also taken as the previous
            // one, so its entry is its own string followed by its first byte.
            if (code > 255) return Step::Stop;
            if (s.nextFree >= kTableSize) {
                s.overflow = true;
                return Step::Fail;
            }
            h[s.end] = static_cast<uint8_t>(code);
            s.extra[0] = s.extra[1] = static_cast<uint8_t>(code);
            s.off[static_cast<size_t>(s.nextFree)] = kExtraEntry;
            s.slen[static_cast<size_t>(s.nextFree)] = 2;
            ++s.nextFree;
            s.width = WidthFor(s.nextFree);
            s.prev = code;
            s.prevEmit = s.end;
            s.prevLen = 1;
            ++s.end;
            continue;
        }

        const size_t at = s.end;
        uint32_t n;
        if (code < 256) {
            h[at] = static_cast<uint8_t>(code);
            n = 1;
        } else if (code < s.nextFree) {
            n = s.slen[static_cast<size_t>(code)];
            const uint32_t o = s.off[static_cast<size_t>(code)];
            if (o == kExtraEntry) {
                h[at] = s.extra[0];
                h[at + 1] = s.extra[1];
            } else {
                CopyForward(h + at, h + o, n);
            }
        } else if (code == s.nextFree) {
            // The string of the previous code followed by its own first byte.
            n = s.prevLen + 1;
            CopyForward(h + at, h + s.prevEmit, s.prevLen);
            h[at + s.prevLen] = h[s.prevEmit];
        } else {
            return Step::Stop; // not in the table yet
        }
        if (s.nextFree >= kTableSize) {
            s.overflow = true;
            return Step::Fail;
        }
        s.off[static_cast<size_t>(s.nextFree)] = static_cast<uint32_t>(s.prevEmit);
        s.slen[static_cast<size_t>(s.nextFree)] = s.prevLen + 1;
        ++s.nextFree;
        if (s.nextFree == 511 || s.nextFree == 1023 || s.nextFree == 2047) ++s.width;
        s.prev = code;
        s.prevEmit = at;
        s.prevLen = n;
        s.end = at + n;
    }
    return Step::More;
}

// ------------------------------------------------------------------------------------ encoder

constexpr int kHashSize = 5003;
constexpr int kHashShift = 4;
constexpr int kMaxCode = 4093; // clear when the next free code passes this
constexpr size_t kPacketSize = 8192;

struct EncoderState final : TLZWState {
    std::array<int32_t, kHashSize> keys;
    std::array<uint16_t, kHashSize> codes{};
    int prefix = -1;
    int nextFree = kFirstFree;
    int width = 9;
    int limit = 511;
    bool clearPending = false;
    uint64_t acc = 0;
    int nacc = 0;
    size_t n = 0;
    bool failed = false;
    uint8_t packet[kPacketSize];

    EncoderState() { keys.fill(-1); }
};

inline void FlushPacket(EncoderState& s, TStream* stream) {
    if (s.n == 0) return;
    if (!stream || stream->Write(s.packet, static_cast<int64_t>(s.n)) != static_cast<int64_t>(s.n)) s.failed = true;
    s.n = 0;
}

inline void Output(EncoderState& s, TStream* stream, int code) {
    s.acc |= static_cast<uint64_t>(code) << (64 - s.nacc - s.width);
    s.nacc += s.width;
    if (s.nacc >= 32) {
        const uint32_t w = static_cast<uint32_t>(s.acc >> 32);
        uint8_t* p = s.packet + s.n;
        p[0] = static_cast<uint8_t>(w >> 24);
        p[1] = static_cast<uint8_t>(w >> 16);
        p[2] = static_cast<uint8_t>(w >> 8);
        p[3] = static_cast<uint8_t>(w);
        s.n += 4;
        s.acc <<= 32;
        s.nacc -= 32;
        if (s.n > kPacketSize - 4) FlushPacket(s, stream);
    }
    if (s.clearPending) {
        s.width = 9;
        s.limit = 511;
        s.clearPending = false;
    } else if (s.nextFree >= s.limit && s.width < 12) {
        ++s.width;
        s.limit = (1 << s.width) - 1;
    }
}

void EncodeBytes(EncoderState& s, TStream* stream, const uint8_t* p, const uint8_t* e) {
    int prefix = s.prefix;
    if (prefix < 0) {
        if (p == e) return;
        prefix = *p++;
    }
    int32_t* keys = s.keys.data();
    uint16_t* codes = s.codes.data();
    for (; p < e; ++p) {
        const int c = *p;
        const int32_t key = (c << 12) + prefix;
        int i = (c << kHashShift) ^ prefix;
        if (keys[i] == key) {
            prefix = codes[i];
            continue;
        }
        if (keys[i] >= 0) {
            const int disp = i == 0 ? 1 : kHashSize - i;
            bool found = false;
            do {
                i -= disp;
                if (i < 0) i += kHashSize;
                if (keys[i] == key) {
                    found = true;
                    break;
                }
            } while (keys[i] > 0);
            if (found) {
                prefix = codes[i];
                continue;
            }
        }
        Output(s, stream, prefix);
        prefix = c;
        if (s.nextFree > kMaxCode) {
            s.keys.fill(-1);
            s.nextFree = kFirstFree;
            s.clearPending = true;
            Output(s, stream, kClear);
        } else {
            keys[i] = key;
            codes[i] = static_cast<uint16_t>(s.nextFree++);
        }
    }
    s.prefix = prefix;
}

} // namespace

const uint8_t* TIFFLZWDecompress(const uint8_t* stripData, int64_t stripLen, int rowLen,
                                 std::unique_ptr<TLZWState>& state, int fillOrder) {
    if (!stripData) {
        state.reset();
        return nullptr;
    }
    if (rowLen < 0) return nullptr;
    if (!state) {
        auto s = std::make_unique<DecoderState>();
        s->data = stripData;
        s->len = std::max<int64_t>(stripLen, 0);
        s->bitsLeft = s->len * 8;
        s->fillOrder = fillOrder == 2 ? 2 : 1;
        state = std::move(s);
    }
    auto* s = dynamic_cast<DecoderState*>(state.get());
    if (!s || s->overflow) return nullptr;

    const size_t L = static_cast<size_t>(rowLen);
    Compact(*s);
    const size_t need = s->rowStart + L + kMaxString + kCopySlack;
    if (s->hist.size() < need) s->hist.resize(std::max(need, s->hist.size() * 2));

    const Step step = s->fillOrder == 2 ? Fill<true>(*s, L) : Fill<false>(*s, L);
    if (step == Step::Fail) return nullptr;

    if (s->end - s->rowStart >= L) {
        const uint8_t* row = s->hist.data() + s->rowStart;
        s->prevRowInHist = true;
        s->prevRowPos = s->rowStart;
        s->rowStart += L;
        return row;
    }
    // Cut short: the decoded bytes, then what the previous row held at those places.
    const size_t got = s->end - s->rowStart;
    if (s->rowOut.size() != L) s->rowOut.assign(L, 0);
    if (s->prevRowInHist) std::memcpy(s->rowOut.data(), s->hist.data() + s->prevRowPos, L);
    if (got) std::memcpy(s->rowOut.data(), s->hist.data() + s->rowStart, got);
    s->rowStart = s->end;
    s->prevRowInHist = false;
    return s->rowOut.data();
}

bool TIFFLZWCompress(const uint8_t* row, int rowLen, TStream* stream, std::unique_ptr<TLZWState>& state) {
    if (!state) {
        if (!row) return true; // nothing was started
        auto s = std::make_unique<EncoderState>();
        Output(*s, stream, kClear);
        state = std::move(s);
    }
    auto* s = dynamic_cast<EncoderState*>(state.get());
    if (!s) return false;
    if (row) {
        if (rowLen > 0) EncodeBytes(*s, stream, row, row + rowLen);
        return !s->failed;
    }
    // End of strip: pending code, EOI, last byte padded, flush.
    if (s->prefix >= 0) Output(*s, stream, s->prefix);
    Output(*s, stream, kEOI);
    while (s->nacc > 0) {
        s->packet[s->n++] = static_cast<uint8_t>(s->acc >> 56);
        s->acc <<= 8;
        s->nacc = std::max(0, s->nacc - 8);
        if (s->n == kPacketSize) FlushPacket(*s, stream);
    }
    FlushPacket(*s, stream);
    const bool ok = !s->failed;
    state.reset();
    return ok;
}

} // namespace vellumor
