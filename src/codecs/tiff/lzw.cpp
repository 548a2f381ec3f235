// TIFF LZW.
//
// Decoder: every decoded byte of the strip since the last Clear stays in one history buffer, and a table
// entry is just (offset, length) of an occurrence of its string in that history: the string of a new
// entry (previous string + first byte of the current one) is exactly where the previous code was
// emitted, one byte longer. Decoding a code is therefore one forward copy from earlier output, with no
// allocation per code and no walking of prefix chains.
//
// Encoder: the hashed coder of the classic compress program (5003 slots, secondary probing), TIFF code
// order (most significant bit first) and the early change of code width. The table decides every code,
// but most lookups are answered without it: a memo of the last string per prefix, and for runs of equal
// bytes the codes of the runs themselves, which take a whole run in one step.
#include "codecs/tiff/lzw.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "codecs/tiff/bit_reverse.h"

namespace vellumor {
namespace {

constexpr int kClear = 256;
constexpr int kEOI = 257;
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4096;  // codes 0..4095; adding code 4096 overflows
constexpr int kMaxString = 4100;  // longest string an entry can hold, with room to spare
constexpr size_t kCopySlack = 16; // copies run in 16-byte steps and may write up to 15 bytes past the end

inline uint64_t LoadBE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

using V16 = uint8_t __attribute__((vector_size(16)));

// Forward copy of n bytes from src to dst (src + n <= dst) in 16-byte pieces; may write up to 15 bytes
// past dst + n (and read as far past src + n).
inline void CopyForward(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n > 512) {
        std::memcpy(dst, src, n);
        return;
    }
    size_t i = 0;
    do {
        V16 v;
        std::memcpy(&v, src + i, 16);
        std::memcpy(dst + i, &v, 16);
        i += 16;
    } while (i < n);
}

// The history starts with the 256 single bytes (the strings of the literal codes) and two bytes for
// the entry that a stream without a leading Clear adds first; decoded bytes follow from kBase.
constexpr uint32_t kExtraAt = 256;
constexpr size_t kBase = 258;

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
    size_t end = kBase;      // decoded bytes end here
    size_t rowStart = kBase; // first byte not yet handed out
    size_t clearPos = kBase; // where output started after the last Clear
    size_t prevEmit = kBase; // where the previous code's string was emitted
    uint32_t prevLen = 0;

    // the row handed out last, for rows that end early
    bool prevRowInHist = false;
    size_t prevRowPos = 0;
    std::vector<uint8_t> rowOut;

    struct Entry {
        uint32_t off; // where an occurrence of the string starts in hist
        uint32_t len;
    };
    std::array<Entry, kTableSize + 2> table{};

    DecoderState() : hist(kBase) { Reset(); }

    // Back to the start of a strip; the history keeps its memory. Every member with a starting value is
    // set here again: a member added to the state must be added here too.
    void Reset() {
        data = nullptr;
        len = 0;
        fillOrder = 1;
        nextByte = 0;
        buf = 0;
        nbits = 0;
        bitsLeft = 0;
        width = 9;
        prev = -1;
        nextFree = kFirstFree;
        overflow = false;
        end = rowStart = clearPos = prevEmit = kBase;
        prevLen = 0;
        prevRowInHist = false;
        prevRowPos = 0;
        rowOut.clear(); // a first row cut short is completed with zeros, not with an earlier strip's row
        for (uint32_t c = 0; c < 256; ++c) {
            hist[c] = static_cast<uint8_t>(c);
            table[c] = {c, 1};
        }
    }
};

// The state of the last strip decoded or encoded on this thread, kept when its strip ends for the next
// strip: the tables and the history keep their memory (already in the cache, no pages to fault in again)
// instead of being allocated afresh for every strip.
template <class State>
std::unique_ptr<State>& Spare() {
    thread_local std::unique_ptr<State> spare;
    return spare;
}

// A state for a new strip: the spare one, reset, or a new one.
template <class State>
std::unique_ptr<State> TakeState() {
    if (auto s = std::move(Spare<State>())) {
        s->Reset();
        return s;
    }
    return std::make_unique<State>();
}

// Ends a strip's state: it becomes this thread's spare (the state is of type State), unless its history
// grew beyond what is worth keeping between strips.
constexpr size_t kSpareHistoryLimit = size_t{8} << 20;

template <class State>
void ReleaseState(std::unique_ptr<TLZWState>& state) {
    std::unique_ptr<State> s(static_cast<State*>(state.release()));
    if constexpr (requires { s->hist; })
        if (s->hist.size() > kSpareHistoryLimit) return;
    Spare<State>() = std::move(s);
}

inline int WidthFor(int nextFree) { return nextFree >= 2047 ? 12 : nextFree >= 1023 ? 11 : nextFree >= 511 ? 10 : 9; }

// Drops history that no entry, no pending row and no earlier row still needs.
void Compact(DecoderState& s) {
    size_t keep = std::min(s.rowStart, s.clearPos);
    if (s.prevRowInHist) keep = std::min(keep, s.prevRowPos);
    if (s.prev >= 0) keep = std::min(keep, s.prevEmit);
    if (keep < (size_t{1} << 18) || keep < s.end / 2) return;
    const size_t shift = keep - kBase;
    std::memmove(s.hist.data() + kBase, s.hist.data() + keep, s.end - keep);
    s.end -= shift;
    s.rowStart -= shift;
    s.clearPos -= shift;
    if (s.prevRowInHist) s.prevRowPos -= shift;
    if (s.prev >= 0) s.prevEmit -= shift;
    for (int c = kFirstFree; c < s.nextFree; ++c)
        if (s.table[static_cast<size_t>(c)].off >= kBase) s.table[static_cast<size_t>(c)].off -= static_cast<uint32_t>(shift);
}

enum class Step { More, Stop, Fail };

// Decodes codes until at least rowLen bytes wait from rowStart, or the data, EOI or an invalid code
// ends them. Fail: the table would overflow or the code after a Clear is not in it.
// The state is copied into locals for the loop (stores into the byte history could otherwise alias it).
template <bool Reverse>
Step Fill(DecoderState& s, size_t rowLen) {
    uint8_t* const h = s.hist.data();
    const uint8_t* const data = s.data;
    const int64_t len = s.len;
    int64_t nextByte = s.nextByte;
    uint64_t buf = s.buf;
    int nbits = s.nbits;
    int64_t bitsLeft = s.bitsLeft;
    int width = s.width;
    int prev = s.prev;
    int nextFree = s.nextFree;
    size_t end = s.end;
    size_t prevEmit = s.prevEmit;
    uint32_t prevLen = s.prevLen;
    size_t clearPos = s.clearPos;
    DecoderState::Entry* const table = s.table.data();
    const size_t want = s.rowStart + rowLen;

    auto read = [&](int w) -> int {
        if (bitsLeft < w) return -1;
        if (nbits < w) {
            if (nextByte + 8 <= len) {
                uint64_t v = LoadBE64(data + nextByte);
                if constexpr (Reverse) {
                    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
                    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
                    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
                }
                buf |= v >> nbits;
                const int take = (63 - nbits) >> 3;
                nextByte += take;
                nbits += take * 8;
            } else {
                while (nbits <= 56 && nextByte < len) {
                    uint64_t b = data[nextByte++];
                    if constexpr (Reverse) b = kTIFFReversedBits[b];
                    buf |= b << (56 - nbits);
                    nbits += 8;
                }
            }
        }
        const int code = static_cast<int>(buf >> (64 - w));
        buf <<= w;
        nbits -= w;
        bitsLeft -= w;
        return code;
    };

    Step result = Step::More;
    while (end < want) {
        int code = read(width);
        if (code < 0) {
            result = Step::Stop;
            break;
        }
        if (code == kClear) {
            nextFree = kFirstFree;
            width = 9;
            clearPos = end;
            do {
                code = read(9);
            } while (code == kClear);
            if (code < 0 || code == kEOI) {
                prev = -1;
                result = Step::Stop;
                break;
            }
            if (code >= nextFree) {
                s.overflow = true;
                result = Step::Fail;
                break;
            }
            h[end] = static_cast<uint8_t>(code);
            prev = code;
            prevEmit = end;
            prevLen = 1;
            ++end;
            continue;
        }
        if (code == kEOI) {
            result = Step::Stop;
            break;
        }

        if (prev < 0) {
            // A stream that does not start with Clear: the first code is also taken as the previous
            // one, so its entry is its own string followed by its first byte.
            if (code > 255) {
                result = Step::Stop;
                break;
            }
            h[end] = static_cast<uint8_t>(code);
            h[kExtraAt] = h[kExtraAt + 1] = static_cast<uint8_t>(code);
            table[nextFree] = {kExtraAt, 2};
            ++nextFree;
            width = WidthFor(nextFree);
            prev = code;
            prevEmit = end;
            prevLen = 1;
            ++end;
            continue;
        }

        const size_t at = end;
        uint32_t n;
        if (code < nextFree) { // single bytes included: their strings lead the history
            const DecoderState::Entry e = table[code];
            n = e.len;
            CopyForward(h + at, h + e.off, n);
        } else if (code == nextFree) {
            // The string of the previous code followed by its own first byte.
            n = prevLen + 1;
            CopyForward(h + at, h + prevEmit, prevLen);
            h[at + prevLen] = h[prevEmit];
        } else {
            result = Step::Stop; // not in the table yet
            break;
        }
        if (nextFree >= kTableSize) {
            s.overflow = true;
            result = Step::Fail;
            break;
        }
        table[nextFree] = {static_cast<uint32_t>(prevEmit), prevLen + 1};
        ++nextFree;
        if (nextFree == 511 || nextFree == 1023 || nextFree == 2047) ++width;
        prev = code;
        prevEmit = at;
        prevLen = n;
        end = at + n;
    }

    s.nextByte = nextByte;
    s.buf = buf;
    s.nbits = nbits;
    s.bitsLeft = bitsLeft;
    s.width = width;
    s.prev = prev;
    s.nextFree = nextFree;
    s.end = end;
    s.prevEmit = prevEmit;
    s.prevLen = prevLen;
    s.clearPos = clearPos;
    return result;
}

// ------------------------------------------------------------------------------------ encoder

constexpr int kHashSize = 5003;
constexpr int kHashShift = 4;
constexpr int kMaxCode = 4093; // clear when the next free code passes this
constexpr size_t kPacketSize = 8192;
constexpr uint32_t kEmptyKey = 0xFFFFF;
constexpr int kPairBits = 13;
constexpr size_t kPairSlots = size_t{1} << kPairBits;

inline size_t PairIndex(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kPairBits); }

struct EncoderState final : TLZWState {
    // A slot packs the key (c * 4096 + prefix, below 2^20 - 1 since prefixes stay below 4094) above the
    // 12-bit code; the key field kEmptyKey marks an empty slot.
    std::array<uint32_t, kHashSize> slots;
    // The last string found or added per prefix code: 0x80000000 | c << 16 | code. Once a key other than
    // 0 is in the hash table it is found by every later lookup until the next Clear (probing only ever
    // passes positive keys, and only empty or zero-key slots are written), so a matching memo entry gives
    // exactly what the lookup would. Key 0 (byte 0 after code 0) is never memoised: its slot can be taken.
    std::array<uint32_t, kTableSize> memo;
    // Strings found or added since the last Clear, direct-mapped by key: key << 12 | code, all ones when
    // empty. For the same reason as the memo a matching entry is the lookup's answer; key 0 is never kept.
    std::array<uint32_t, kPairSlots> pairs;
    // Strings of equal bytes: runs[b][k - 1] is the code of k bytes b (k = 1: the byte itself), for every
    // k up to the longest such string a lookup finds now. Each longer one is added only while the one
    // before is the prefix, so they come in order; only the string of two zero bytes (key 0) can be lost
    // again, when its slot is taken, and with it every longer run of zeros.
    std::array<std::vector<uint16_t>, 256> runs;
    std::array<uint16_t, 256> longestRun; // runs[b].back()
    int prefix = -1;
    uint32_t prefixRun = 0; // k << 8 | b when the prefix is known to be the run of k bytes b, else 0
    int nextFree = kFirstFree;
    int width = 9;
    int limit = 511;
    bool clearPending = false;
    uint64_t acc = 0; // collected bits at the top
    int nacc = 0;
    size_t n = 0; // bytes in the packet
    bool failed = false;
    uint8_t packet[kPacketSize];

    EncoderState() {
        for (auto& r : runs) r.reserve(64);
        Reset();
    }
    // Back to the start of a strip (before its Clear code). Every member with a starting value is set here
    // again: a member added to the state must be added here too.
    void Reset() {
        ClearSlots();
        prefix = -1;
        prefixRun = 0;
        nextFree = kFirstFree;
        width = 9;
        limit = 511;
        clearPending = false;
        acc = 0;
        nacc = 0;
        n = 0;
        failed = false;
    }
    void ClearSlots() {
        slots.fill(0xFFFFFFFFu);
        memo.fill(0);
        pairs.fill(0xFFFFFFFFu);
        for (int b = 0; b < 256; ++b) {
            runs[static_cast<size_t>(b)].assign(1, static_cast<uint16_t>(b));
            longestRun[static_cast<size_t>(b)] = static_cast<uint16_t>(b);
        }
    }
};

inline void FlushPacket(EncoderState& s, TStream* stream, size_t n) {
    if (n == 0) return;
    if (!stream || stream->Write(s.packet, static_cast<int64_t>(n)) != static_cast<int64_t>(n)) s.failed = true;
}

// The coder's working registers, copied out of the state while it works.
struct EncoderRegs {
    uint64_t acc;
    int nacc;
    size_t n;
    int width;
    int limit;
    int nextFree;
    bool clearPending;
};

// Appends a code: the collected bits are stored as they are and the whole bytes among them kept.
inline void Output(EncoderState& s, EncoderRegs& r, TStream* stream, int code) {
    r.acc |= static_cast<uint64_t>(code) << (64 - r.nacc - r.width);
    r.nacc += r.width;
    uint64_t be = r.acc;
    if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
    std::memcpy(s.packet + r.n, &be, 8);
    const int whole = r.nacc >> 3; // at most 2: fewer than 8 bits stay between codes
    r.n += static_cast<size_t>(whole);
    r.acc <<= whole * 8;
    r.nacc &= 7;
    if (r.n > kPacketSize - 16) [[unlikely]] {
        FlushPacket(s, stream, r.n);
        r.n = 0;
    }
    if (r.clearPending) {
        r.width = 9;
        r.limit = 511;
        r.clearPending = false;
    } else if (r.nextFree >= r.limit && r.width < 12) {
        ++r.width;
        r.limit = (1 << r.width) - 1;
    }
}

EncoderRegs Load(const EncoderState& s) { return {s.acc, s.nacc, s.n, s.width, s.limit, s.nextFree, s.clearPending}; }
void Store(EncoderState& s, const EncoderRegs& r) {
    s.acc = r.acc;
    s.nacc = r.nacc;
    s.n = r.n;
    s.width = r.width;
    s.limit = r.limit;
    s.nextFree = r.nextFree;
    s.clearPending = r.clearPending;
}

// The hashed lookup of key = c * 4096 + prefix from slot i = (c << 4) ^ prefix. Returns the slot that holds
// the key, or (missing = true) the slot where the probe stopped, the one a new entry goes to. Most
// lookups end at the first slot; after it the probe positions do not depend on what is read, so four
// of them are read at once.
inline int FindSlot(const uint32_t* slots, uint32_t key, int i, bool& missing) {
    // On whole slots: the key matches when slot ^ (key << 12) < 4096; a slot stops the probe when its
    // key is 0 (slot < 4096) or empty (slot >= kEmptyKey << 12), both caught by one unsigned compare.
    const uint32_t keyBits = key << 12;
    auto stops = [](uint32_t slot) { return slot - 4096u >= (kEmptyKey << 12) - 4096u; };
    const uint32_t first = slots[i];
    if ((first ^ keyBits) < 4096u || first >= (kEmptyKey << 12)) {
        missing = (first ^ keyBits) >= 4096u;
        return i;
    }
    // Occupied: probe until the key or a slot whose key is not positive (0 or empty).
    const int disp = i == 0 ? 1 : kHashSize - i;
    for (;;) {
        int at[4];
        unsigned hit = 0, stop = 0;
        for (int j = 0; j < 4; ++j) {
            i -= disp;
            if (i < 0) i += kHashSize;
            at[j] = i;
            const uint32_t slot = slots[i];
            hit |= static_cast<unsigned>((slot ^ keyBits) < 4096u) << j;
            stop |= static_cast<unsigned>(stops(slot)) << j;
        }
        if (const unsigned any = hit | stop) {
            const int j = std::countr_zero(any);
            missing = ((hit >> j) & 1) == 0;
            return at[j];
        }
    }
}

// The byte c after the prefix when the memo does not know it: the lookup, and on a miss the output of
// the prefix and a new entry (or a Clear). Returns the new prefix: the code found, or c after a miss.
inline int MemoMiss(EncoderState& s, EncoderRegs& r, TStream* stream, int prefix, uint32_t c) {
    const uint32_t key = (c << 12) + static_cast<uint32_t>(prefix);
    const uint32_t memoValue = 0x80000000u | c << 16;
    bool missing;
    const int i = FindSlot(s.slots.data(), key, static_cast<int>((c << kHashShift) ^ static_cast<uint32_t>(prefix)), missing);
    uint32_t& slot = s.slots[static_cast<size_t>(i)];
    if (!missing) {
        const uint32_t code = slot & 0xFFF;
        if (key) {
            s.memo[static_cast<size_t>(prefix)] = memoValue | code;
            s.pairs[PairIndex(key)] = key << 12 | code;
        }
        return static_cast<int>(code);
    }
    Output(s, r, stream, prefix);
    if (r.nextFree > kMaxCode) {
        s.ClearSlots();
        r.nextFree = kFirstFree;
        r.clearPending = true;
        Output(s, r, stream, kClear);
    } else {
        const uint32_t code = static_cast<uint32_t>(r.nextFree++);
        if ((slot >> 12) == 0) { // the string of two zeros loses its slot
            s.runs[0].resize(1);
            s.longestRun[0] = 0;
        }
        slot = (key << 12) | code;
        if (key) {
            s.memo[static_cast<size_t>(prefix)] = memoValue | code;
            s.pairs[PairIndex(key)] = key << 12 | code;
        }
        if (s.longestRun[c] == prefix) {
            s.runs[c].push_back(static_cast<uint16_t>(code));
            s.longestRun[c] = static_cast<uint16_t>(code);
        }
    }
    return static_cast<int>(c);
}

// Number of bytes equal to b from p on, counting at most `limit`.
inline size_t EqualBytes(const uint8_t* p, const uint8_t* e, uint8_t b, size_t limit) {
    const uint64_t pattern = 0x0101010101010101ull * b;
    const uint8_t* const stop = p + std::min<size_t>(limit, static_cast<size_t>(e - p));
    const uint8_t* q = p;
    while (stop - q >= 8) {
        uint64_t v;
        std::memcpy(&v, q, 8);
        v ^= pattern;
        if (v) {
            if constexpr (std::endian::native == std::endian::little) q += std::countr_zero(v) >> 3;
            else q += std::countl_zero(v) >> 3;
            return static_cast<size_t>(q - p);
        }
        q += 8;
    }
    while (q < stop && *q == b) ++q;
    return static_cast<size_t>(q - p);
}

// The prefix is the run of k bytes b and b follows: the longest run in the table that the data continues
// is taken in one step, since every lookup on the way would find the next run (they are in the table for
// good) and the one after the longest misses. Returns the new prefix; runInfo describes it.
inline int SkipRun(const EncoderState& s, int prefix, uint32_t& runInfo, const uint8_t*& p, const uint8_t* e) {
    const uint8_t b = static_cast<uint8_t>(runInfo);
    const std::vector<uint16_t>& run = s.runs[b];
    const size_t k = runInfo >> 8;
    const size_t longest = run.size();
    if (k == 0 || k > longest || run[k - 1] != prefix) { // not the current run of b
        runInfo = 0;
        return prefix;
    }
    const size_t n = EqualBytes(p, e, b, longest - k);
    p += n;
    runInfo = static_cast<uint32_t>(k + n) << 8 | b;
    return run[k - 1 + n];
}

void EncodeBytes(EncoderState& s, TStream* stream, const uint8_t* p, const uint8_t* e) {
    int prefix = s.prefix;
    uint32_t runInfo = s.prefixRun;
    if (prefix < 0) {
        if (p == e) return;
        prefix = *p++;
        runInfo = 1u << 8 | static_cast<uint32_t>(prefix);
    }
    uint32_t* const memo = s.memo.data();
    const uint32_t* const pairs = s.pairs.data();
    EncoderRegs r = Load(s);
    if (p < e && runInfo != 0 && *p == (runInfo & 0xFF)) prefix = SkipRun(s, prefix, runInfo, p, e);
    while (p < e) {
        const uint32_t c = *p++;
        const uint32_t m = memo[prefix];
        runInfo = 0;
        if ((m >> 16) == (0x8000u | c)) {
            prefix = static_cast<int>(m & 0xFFFF);
            continue;
        }
        const uint32_t key = (c << 12) + static_cast<uint32_t>(prefix);
        if (const uint32_t hit = pairs[PairIndex(key)]; (hit >> 12) == key) {
            memo[prefix] = 0x80000000u | c << 16 | (hit & 0xFFF);
            prefix = static_cast<int>(hit & 0xFFF);
            continue;
        }
        prefix = MemoMiss(s, r, stream, prefix, c);
        if (prefix < 256) { // a miss: a new string starts at c
            runInfo = 1u << 8 | c;
            if (p < e && *p == c) prefix = SkipRun(s, prefix, runInfo, p, e);
        }
    }
    Store(s, r);
    s.prefix = prefix;
    s.prefixRun = runInfo;
}

} // namespace

const uint8_t* TIFFLZWDecompress(const uint8_t* stripData, int64_t stripLen, int rowLen,
                                 std::unique_ptr<TLZWState>& state, int fillOrder) {
    if (!stripData) {
        if (state && typeid(*state) == typeid(DecoderState)) ReleaseState<DecoderState>(state);
        state.reset();
        return nullptr;
    }
    if (rowLen < 0) return nullptr;
    if (!state) {
        auto s = TakeState<DecoderState>();
        s->data = stripData;
        s->len = std::max<int64_t>(stripLen, 0);
        s->bitsLeft = s->len * 8;
        s->fillOrder = fillOrder == 2 ? 2 : 1;
        state = std::move(s);
    }
    // The state is the decoder's own unless a caller mixed up states; checked without a cast search.
    if (typeid(*state) != typeid(DecoderState)) return nullptr;
    auto* s = static_cast<DecoderState*>(state.get());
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
        auto s = TakeState<EncoderState>();
        EncoderRegs r = Load(*s);
        Output(*s, r, stream, kClear);
        Store(*s, r);
        state = std::move(s);
    }
    if (typeid(*state) != typeid(EncoderState)) return false;
    auto* s = static_cast<EncoderState*>(state.get());
    if (!s) return false;
    if (row) {
        if (rowLen > 0) EncodeBytes(*s, stream, row, row + rowLen);
        return !s->failed;
    }
    // End of strip: pending code, EOI, last byte padded, flush.
    EncoderRegs r = Load(*s);
    if (s->prefix >= 0) Output(*s, r, stream, s->prefix);
    Output(*s, r, stream, kEOI);
    while (r.nacc > 0) {
        s->packet[r.n++] = static_cast<uint8_t>(r.acc >> 56);
        r.acc <<= 8;
        r.nacc = std::max(0, r.nacc - 8);
        if (r.n == kPacketSize) {
            FlushPacket(*s, stream, r.n);
            r.n = 0;
        }
    }
    FlushPacket(*s, stream, r.n);
    const bool ok = !s->failed;
    ReleaseState<EncoderState>(state);
    return ok;
}

} // namespace vellumor
