// CCITT fax codings (modified Huffman, Group 3 one- and two-dimensional, Group 4).
//
// Decoding is table driven: the run-length code tables below are turned (at compile time) into one
// lookup table per colour indexed by the next 12 (white) or 13 (black) bits; codes that begin with eight
// or more zero bits (EOL codes with fill bits and the ignorable 8/9/10-zero codes) are recognised by
// counting leading zeros. Bits come from a 64-bit buffer refilled eight bytes at a time. Black runs are
// painted into a row prefilled white with whole-byte fills; changing pixels of the reference line are
// found a 64-bit word at a time, or taken over from the row decoded just before when the reference
// line is still that row (the two-dimensional decoder notes the changes as it decodes them).
#include "codecs/tiff/ccitt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace vellumor {
namespace {

// ------------------------------------------------------------------------------------ code tables

struct Code {
    uint16_t bits; // right-aligned
    uint8_t len;
};

// Terminating codes of white runs 0..63.
constexpr Code kWhiteTerm[64] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
};
// Make-up codes of white runs 64, 128, ..., 1728.
constexpr Code kWhiteMakeup[27] = {
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8}, {0x65, 8}, {0x68, 8},
    {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9}, {0xD4, 9}, {0xD5, 9}, {0xD6, 9}, {0xD7, 9},
    {0xD8, 9}, {0xD9, 9}, {0xDA, 9}, {0xDB, 9}, {0x98, 9}, {0x99, 9}, {0x9A, 9}, {0x18, 6}, {0x9B, 9},
};
// Terminating codes of black runs 0..63.
constexpr Code kBlackTerm[64] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},  {0x03, 5},
    {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},  {0x07, 8},  {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12},
};
// Make-up codes of black runs 64, 128, ..., 1728.
constexpr Code kBlackMakeup[27] = {
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13},
};
// Extended make-up codes 1792, 1856, ..., 2560, shared by both colours.
constexpr Code kExtMakeup[13] = {
    {0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12},
    {0x16, 12}, {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12},
};

constexpr int kLongestRun = 2560;
constexpr Code kEOL = {0x001, 12};
constexpr Code kPass = {0x1, 4};
constexpr Code kHorizontal = {0x1, 3};
// Vertical codes by b1 - a1 + 3 (VR3, VR2, VR1, V0, VL1, VL2, VL3).
constexpr Code kVertical[7] = {{0x03, 7}, {0x03, 6}, {0x3, 3}, {0x1, 1}, {0x2, 3}, {0x02, 6}, {0x02, 7}};

// Code of a make-up run (a multiple of 64 from 64 to 2560).
constexpr Code MakeupCode(bool black, int run) {
    const int k = run / 64;
    if (k <= 27) return black ? kBlackMakeup[k - 1] : kWhiteMakeup[k - 1];
    return kExtMakeup[k - 28];
}

// ------------------------------------------------------------------------------------ decode tables
//
// Entry: run value in the low 12 bits, code length in the high 4 bits; 0 = no code starts with these
// bits. Runs below 64 are terminating codes, the others make-up codes.

template <int Bits>
struct RunTable {
    std::array<uint16_t, (1u << Bits)> e{};
};

template <int Bits>
constexpr bool AddCode(RunTable<Bits>& t, Code c, int run) {
    if (c.len == 0 || c.len > Bits) return false;
    const uint32_t first = static_cast<uint32_t>(c.bits) << (Bits - c.len);
    const uint32_t count = 1u << (Bits - c.len);
    for (uint32_t i = 0; i < count; ++i) {
        if (t.e[first + i] != 0) return false; // two codes share a prefix
        t.e[first + i] = static_cast<uint16_t>(run | (c.len << 12));
    }
    return true;
}

template <int Bits>
constexpr RunTable<Bits> BuildRunTable(bool black, bool& ok) {
    RunTable<Bits> t{};
    ok = true;
    for (int r = 0; r < 64; ++r) ok = ok && AddCode(t, black ? kBlackTerm[r] : kWhiteTerm[r], r);
    for (int k = 1; k <= kLongestRun / 64; ++k) ok = ok && AddCode(t, MakeupCode(black, 64 * k), 64 * k);
    return t;
}

constexpr auto kWhiteChecked = [] {
    bool ok = false;
    auto t = BuildRunTable<12>(false, ok);
    return std::pair{t, ok};
}();
constexpr auto kBlackChecked = [] {
    bool ok = false;
    auto t = BuildRunTable<13>(true, ok);
    return std::pair{t, ok};
}();
static_assert(kWhiteChecked.second, "white run codes must be prefix-free and at most 12 bits");
static_assert(kBlackChecked.second, "black run codes must be prefix-free and at most 13 bits");
constexpr const RunTable<12>& kWhiteTable = kWhiteChecked.first;
constexpr const RunTable<13>& kBlackTable = kBlackChecked.first;

// Every one of the 2^12 (2^13) patterns that does not begin with 8 zero bits starts with exactly one
// code: the tables are complete apart from the zero-prefixed space.
template <int Bits>
constexpr int CountUncovered(const RunTable<Bits>& t) {
    int n = 0;
    for (uint32_t i = 1u << (Bits - 8); i < (1u << Bits); ++i)
        if (t.e[i] == 0) ++n;
    return n;
}

static_assert(CountUncovered(kWhiteTable) == 0 && CountUncovered(kBlackTable) == 0,
              "a code table has a hole: some code is mistyped");

// Mode codes of two-dimensional rows.
enum Mode : uint8_t { mInvalid, mPass, mHoriz, mV, mExt2D, mMaybeExt2D };

struct ModeEntry {
    uint8_t mode;
    int8_t delta; // vertical: a1 - b1
    uint8_t len;
};

// Indexed by the next 7 bits when they are not all zero.
constexpr std::array<ModeEntry, 128> kModeTable = [] {
    std::array<ModeEntry, 128> t{};
    auto add = [&t](uint32_t bits, int len, ModeEntry m) {
        const uint32_t first = bits << (7 - len);
        for (uint32_t i = 0; i < (1u << (7 - len)); ++i) t[first + i] = m;
    };
    add(0x1, 1, {mV, 0, 1});
    add(0x3, 3, {mV, 1, 3});
    add(0x2, 3, {mV, -1, 3});
    add(0x1, 3, {mHoriz, 0, 3});
    add(0x1, 4, {mPass, 0, 4});
    add(0x03, 6, {mV, 2, 6});
    add(0x02, 6, {mV, -2, 6});
    add(0x03, 7, {mV, 3, 7});
    add(0x02, 7, {mV, -3, 7});
    add(0x01, 7, {mMaybeExt2D, 0, 7});
    return t;
}();

// ------------------------------------------------------------------------------------ bit reader

constexpr uint64_t ReverseBitsInBytes(uint64_t v) {
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
    return v;
}

inline uint64_t LoadBE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// Reads bits most significant first from [data, data + len); bits past the end read as 0.
// Reverse: fill order 2 (each byte's bit order reversed).
template <bool Reverse>
class BitReader {
public:
    BitReader(const uint8_t* data, int64_t len, int64_t bitPos) : data_(data), len_(len < 0 ? 0 : len) {
        if (bitPos < 0) bitPos = 0;
        next_ = bitPos >> 3;
        Refill();
        Skip(static_cast<int>(bitPos & 7));
    }

    int64_t Pos() const { return next_ * 8 - nbits_; }

    // The next 32 bits.
    uint32_t Peek32() {
        if (nbits_ < 32) Refill();
        return static_cast<uint32_t>(buf_ >> 32);
    }
    // Drops n bits (n <= 32, after a Peek32).
    void Skip(int n) {
        buf_ <<= n;
        nbits_ -= n;
    }
    // Moves the position by any number of bits.
    void Advance(int64_t n) {
        while (n > 0) {
            Peek32();
            const int step = static_cast<int>(std::min<int64_t>(n, 32));
            Skip(step);
            n -= step;
        }
    }
    unsigned Bit() {
        const unsigned b = Peek32() >> 31;
        Skip(1);
        return b;
    }

private:
    void Refill() {
        if (next_ >= 0 && next_ + 8 <= len_) {
            uint64_t v = LoadBE64(data_ + next_);
            if constexpr (Reverse) v = ReverseBitsInBytes(v);
            buf_ |= v >> nbits_;
            const int take = (63 - nbits_) >> 3;
            next_ += take;
            nbits_ += take * 8;
        } else {
            while (nbits_ <= 56) {
                uint64_t b = next_ < len_ ? data_[next_] : 0;
                if constexpr (Reverse) b = ReverseBitsInBytes(b) & 0xFF;
                ++next_;
                buf_ |= b << (56 - nbits_);
                nbits_ += 8;
            }
        }
    }

    const uint8_t* data_;
    int64_t len_;
    int64_t next_ = 0; // next byte to load
    uint64_t buf_ = 0; // valid bits at the top
    int nbits_ = 0;
};

// ------------------------------------------------------------------------------------ row helpers

inline int RowBytes(int width) { return width > 0 ? (width + 7) / 8 : 0; }

// First pixel at or after s whose bit equals `one`, or width when there is none.
inline int FindBit(const uint8_t* row, int s, int width, bool one) {
    if (s < 0) s = 0;
    if (s >= width) return width;
    const uint8_t flip = one ? 0x00 : 0xFF;
    int byte = s >> 3;
    const uint8_t b = static_cast<uint8_t>((row[byte] ^ flip) & (0xFFu >> (s & 7)));
    if (b) return std::min(width, byte * 8 + std::countl_zero(b));
    ++byte;
    const int nbytes = RowBytes(width);
    const uint64_t flip64 = one ? 0 : ~0ull;
    while (byte + 8 <= nbytes) {
        const uint64_t v = LoadBE64(row + byte) ^ flip64;
        if (v) return std::min(width, byte * 8 + std::countl_zero(v));
        byte += 8;
    }
    while (byte < nbytes) {
        const uint8_t v = static_cast<uint8_t>(row[byte] ^ flip);
        if (v) return std::min(width, byte * 8 + std::countl_zero(v));
        ++byte;
    }
    return width;
}

inline void StoreBE64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Clears the bits of pixels [a, b) (paints them black in a decoded row of rowBytes bytes);
// 0 <= a, b <= width.
inline void PaintBlack(uint8_t* row, int rowBytes, int a, int b) {
    if (a >= b) return;
    const int ba = a >> 3;
    const int sh = a & 7;
    const int n = b - a;
    if (n <= 56 && ba + 8 <= rowBytes) { // short run: one 64-bit read-modify-write
        const uint64_t mask = (~0ull >> sh) & ~(~0ull >> (sh + n));
        StoreBE64(row + ba, LoadBE64(row + ba) & ~mask);
        return;
    }
    const int bb = b >> 3;
    const uint8_t head = static_cast<uint8_t>(0xFFu >> sh);
    if (ba == bb) {
        row[ba] &= static_cast<uint8_t>(~(head & ~(0xFFu >> (b & 7))));
        return;
    }
    row[ba] &= static_cast<uint8_t>(~head);
    const int mid = bb - ba - 1;
    if (mid > 0) std::memset(row + ba + 1, 0, static_cast<size_t>(mid));
    if (b & 7) row[bb] &= static_cast<uint8_t>(0xFFu >> (b & 7));
}

// Positions where the colour of a row changes, starting from the imaginary white pixel before it:
// entries 0, 2, 4, ... start black runs, entries 1, 3, 5, ... white runs. `white1`: 1 bits are white
// (decoded rows), else 1 bits are black (encoder rows). Three sentinels equal to width follow.
// chg must hold width + 4 entries. Returns the number of changes before the sentinels.
inline int ExtractChanges(const uint8_t* row, int width, bool white1, int* chg) {
    int n = 0;
    const int nbytes = RowBytes(width);
    const uint64_t flip = white1 ? 0 : ~0ull; // after flipping, 1 = white
    uint64_t prev = 1;                        // the imaginary white pixel
    int byte = 0;
    auto scan = [&](uint64_t w, int base) {
        uint64_t t = w ^ ((w >> 1) | (prev << 63));
        prev = w & 1;
        while (t) {
            const int b = std::countl_zero(t);
            chg[n++] = base + b;
            t ^= (uint64_t{1} << 63) >> b;
        }
    };
    for (; byte + 8 <= nbytes; byte += 8) {
        const uint64_t w = LoadBE64(row + byte) ^ flip;
        if (w == ~0ull && prev == 1) continue; // white word after white: no change
        if (w == 0 && prev == 0) continue;     // black after black
        scan(w, byte * 8);
    }
    if (byte < nbytes) {
        uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(tail, row + byte, static_cast<size_t>(nbytes - byte));
        scan(LoadBE64(tail) ^ flip, byte * 8);
    }
    while (n > 0 && chg[n - 1] >= width) --n; // changes in the pad bits
    chg[n] = chg[n + 1] = chg[n + 2] = width;
    return n;
}

// The changing pixels of the last two-dimensional row decoded on this thread, so that the next row of
// the strip does not have to find them again in its reference line. They stand for the reference line
// only while that line is the very buffer the row was copied into and still holds exactly that row.
struct ChangeCache {
    // Changes of the reference line and of the row being decoded. Entry 0 of each array is a guard
    // below every position (INT_MIN); the changes start at entry 1 and end with sentinels.
    std::vector<int> ref;
    std::vector<int> cur;
    std::vector<uint8_t> row;  // the row as it was copied into `owner`
    const uint8_t* owner = nullptr;
    int width = -1;
    bool valid = false;

    // Whether ref holds the changes of refLine; prepares both arrays for rows of this width.
    bool Take(const uint8_t* refLine, int w, int rowBytes) {
        const size_t need = static_cast<size_t>(w) + 8;
        if (ref.size() < need) {
            ref.assign(need, 0);
            cur.assign(need, 0);
            ref[0] = cur[0] = std::numeric_limits<int>::min();
            valid = false;
        }
        const bool hit = valid && owner == refLine && width == w &&
                         std::memcmp(refLine, row.data(), static_cast<size_t>(rowBytes)) == 0;
        valid = false;
        return hit;
    }
    // cur[0..n) (with sentinels) are the changes of `decoded`, just copied into refLine.
    void Keep(const uint8_t* refLine, const uint8_t* decoded, int w, int rowBytes) {
        row.assign(decoded, decoded + rowBytes);
        ref.swap(cur);
        owner = refLine;
        width = w;
        valid = true;
    }
};

ChangeCache& ThreadChangeCache() {
    thread_local ChangeCache cache;
    return cache;
}

constexpr int64_t kRunCap = int64_t{1} << 30; // runs and positions saturate here

// Index of b1 found from the start of the reference line's changes: the first change after a0 among
// the even entries (a0 white) or the odd ones (a0 black). a0 < width: the sentinels end the walk.
[[gnu::cold, gnu::noinline]] int SeekB1(const int* chg, int a0, bool black) {
    int j = black ? 1 : 0;
    while (chg[j] <= a0) j += 2;
    return j;
}

// ------------------------------------------------------------------------------------ run codes

enum Kind : uint8_t { kTerm, kMakeup, kEOLCode, kIgnore, kNone };

struct RunCode {
    Kind kind;
    int len;
    int run;
};

// Looks up the code of one colour at the reader's position. endBits: the input length in bits.
template <bool Reverse>
inline RunCode LookupRun(BitReader<Reverse>& br, bool black, int64_t endBits) {
    if (br.Pos() >= endBits) return {kEOLCode, 32, 0}; // past the end: EOL with 20 zeros before it
    const uint32_t w = br.Peek32();
    if ((w >> 24) == 0) {
        if (w == 0) return {kNone, 0, 0};
        const int lz = std::countl_zero(w);
        if (lz >= 11) return {kEOLCode, lz + 1, 0}; // EOL, possibly preceded by fill zeros
        return {kIgnore, lz + 1, 0};                // 8, 9 or 10 zeros and a one
    }
    const uint16_t e = black ? kBlackTable.e[w >> 19] : kWhiteTable.e[w >> 20];
    if (e == 0) return {kNone, 0, 0};
    const int run = e & 0xFFF;
    return {run < 64 ? kTerm : kMakeup, e >> 12, run};
}

// Where a one-dimensional row inside two-dimensional data notes its changing pixels for the next row:
// every terminating code changes the colour. While they rise strictly (regular) they are the changes
// of the decoded row (those at or past the width are dropped later); once not, n stops growing.
struct ChangeNotes {
    int* chg;
    int n = 0;
    bool regular = true;
};

// One-dimensional decoding of a row into out (already white) from the reader's position.
template <bool Reverse>
int64_t Decode1D(uint8_t* out, int width, BitReader<Reverse>& br, int64_t endBits, ChangeNotes* notes = nullptr) {
    const int rowBytes = RowBytes(width);
    int64_t start = br.Pos();
    int64_t x = 0;
    bool black = false;
    bool afterMakeup = false;
    auto ended = [&] { return x >= width && !afterMakeup; };
    // A run that ends at x: the colour changes there.
    auto note = [&] {
        if (notes) {
            notes->regular &= notes->n == 0 || notes->chg[notes->n - 1] < x;
            notes->chg[notes->n] = static_cast<int>(x);
            notes->n += notes->regular;
        }
    };
    // A code of a known colour with a one among its first eight bits (every run code has one there);
    // returns whether it ended the run (a terminating code).
    auto runCode = [&]<bool Black>(uint32_t w) __attribute__((always_inline)) -> bool {
        const uint16_t e = Black ? kBlackTable.e[w >> 19] : kWhiteTable.e[w >> 20];
        const int run = e & 0xFFF;
        if (Black && x < width) PaintBlack(out, rowBytes, static_cast<int>(x), static_cast<int>(std::min<int64_t>(x + run, width)));
        x = std::min(x + run, kRunCap);
        br.Skip(e >> 12);
        if (run >= 64) {
            afterMakeup = true;
            return false;
        }
        afterMakeup = false;
        black = !Black;
        note();
        return true;
    };

    // Runs read colour by colour, the colour held in where the code runs; codes that begin with eight
    // zeros (EOL, fill, ignorable and undecodable bits, the end of the data) go to the general handling,
    // which continues with the colour in `black`.
    uint32_t w;
    for (;;) {
        if (black) goto blackRuns;
        for (;;) {
            if (ended()) goto rowDone;
            w = br.Peek32();
            if ((w >> 24) == 0) break;
            if (!runCode.template operator()<false>(w)) continue;
        blackRuns:
            for (;;) {
                if (ended()) goto rowDone;
                w = br.Peek32();
                if ((w >> 24) == 0) goto general;
                if (runCode.template operator()<true>(w)) break;
            }
        }
    general:
        const int64_t pos = br.Pos();
        const RunCode c = LookupRun(br, black, endBits);
        switch (c.kind) {
        case kNone: // not a code: skip one bit, which does not count as decoded
            br.Peek32();
            br.Skip(1);
            ++start;
            continue;
        case kEOLCode:
            if (pos == start) { // EOL before anything of this row: skip it
                br.Peek32();
                br.Skip(c.len);
                continue;
            }
            if (black && x < width) PaintBlack(out, rowBytes, static_cast<int>(x), width);
            return pos; // the EOL stays for the next row
        case kIgnore:
            br.Skip(c.len);
            continue;
        case kTerm:
        case kMakeup:
            if (black && x < width) PaintBlack(out, rowBytes, static_cast<int>(x), static_cast<int>(std::min<int64_t>(x + c.run, width)));
            x = std::min(x + c.run, kRunCap);
            br.Skip(c.len);
            if (c.kind == kTerm) {
                black = !black;
                afterMakeup = false;
                note();
            } else {
                afterMakeup = true;
            }
            break;
        }
    }
rowDone:
    return br.Pos();
}

// Number of zero bits before the next one bit, at most `limit`.
template <bool Reverse>
[[gnu::always_inline]] inline int CountZeros(BitReader<Reverse>& br, int limit) {
    const uint32_t w = br.Peek32();
    if (w != 0) return std::min(limit, std::countl_zero(w));
    return std::min(limit, 32);
}

// A run of horizontal mode, of a known colour: make-up codes until a terminating code. Returns the run,
// or -1 when an EOL, the end of the data or an undecodable pattern comes first (those bits stay unread).
template <bool Black, bool Reverse>
[[gnu::always_inline]] inline int64_t ReadRunOf(BitReader<Reverse>& br) {
    int64_t sum = 0;
    for (;;) {
        const uint32_t w = br.Peek32(); // past the end of the data: zeros, taken for an EOL below
        const uint16_t e = Black ? kBlackTable.e[w >> 19] : kWhiteTable.e[w >> 20];
        if ((w >> 24) != 0) [[likely]] {
            const int run = e & 0xFFF;
            br.Skip(e >> 12);
            if (run < 64) return std::min(sum + run, kRunCap);
            sum = std::min(sum + run, kRunCap);
            continue;
        }
        if (w == 0) return -1;
        const int lz = std::countl_zero(w);
        if (lz >= 11) return -1; // EOL
        br.Skip(lz + 1);         // 8, 9 or 10 zeros and a one: ignored
    }
}

template <bool Reverse>
int64_t Decode2D(uint8_t* out, const uint8_t* input, int64_t inputLen, int width, uint8_t* ref, int64_t bitPos,
                 bool g3) {
    const int rowBytes = RowBytes(width);
    std::memset(out, 0xFF, static_cast<size_t>(rowBytes));
    const int64_t endBits = std::max<int64_t>(inputLen, 0) * 8;
    BitReader<Reverse> br(input, inputLen, bitPos);

    int a0 = -1;          // -1: the imaginary white pixel before the row; never above width
    bool black = false;   // colour of a0
    bool firstCode = true;

    // Changes of the reference line; bi walks them with a0. b1 is the first change after a0 to the colour
    // opposite a0's (black starts at even entries), b2 the change after it.
    ChangeCache& cache = ThreadChangeCache();
    const bool cached = cache.Take(ref, width, rowBytes); // (Take sizes the arrays: pointers after it)
    int* const chg = cache.ref.data() + 1;
    if (!cached) ExtractChanges(ref, width, true, chg);
    // While a0 < width, b1 = chg[bi]: the first change after a0 among the even entries when a0 is white,
    // the odd ones when it is black. Every code moves bi along with a0, mostly by a step or two.
    int bi = 0;
    int b1 = chg[0];

    int* const cur = cache.cur.data() + 1;
    int* cp = cur; // next free note
    bool regular = true;
    auto irregular = [&]() __attribute__((noinline, cold)) {
        regular = false;
        return cur;
    };
    auto finish = [&](int64_t pos, bool endedEarly) __attribute__((always_inline)) -> int64_t {
        std::memcpy(ref, out, static_cast<size_t>(rowBytes));
        if (!regular) return pos;
        int ncur = static_cast<int>(cp - cur);
        if (endedEarly && (ncur & 1) && a0 < width) { // the black run that a0 started was never painted
            const int at = std::max(a0, 0);
            if (ncur > 0 && cur[ncur - 1] == at) --ncur;
            else cur[ncur++] = at;
        }
        while (ncur > 0 && cur[ncur - 1] >= width) --ncur;
        cur[ncur] = cur[ncur + 1] = cur[ncur + 2] = width;
        cache.Keep(ref, out, width, rowBytes);
        return pos;
    };
    auto vertical = [&]<bool Black>(ModeEntry code) __attribute__((always_inline)) {
        br.Skip(code.len);
        const int a1 = b1 + code.delta;
        if constexpr (Black) {
            const int s0 = a0 < 0 ? 0 : a0;
            const int e0 = a1 > width ? width : a1;
            if (s0 < e0) PaintBlack(out, rowBytes, s0, e0);
        }
        black = !Black;
        // a0 < a1 <= width in one unsigned comparison (a0 >= -1)
        if (static_cast<unsigned>(a1 - a0 - 1) >= static_cast<unsigned>(width - a0)) [[unlikely]] {
            cp = irregular();
            *cp++ = a1;
            a0 = a1 < -1 ? -1 : a1;
            if (a0 < width) {
                bi = SeekB1(chg, a0, !Black);
                b1 = chg[bi];
            }
            return;
        }
        *cp++ = a1;
        a0 = a1;
        // The colour changes, so the next b1 is an odd number of entries away: the entry before the old
        // b1 when a left code put a1 below it (no earlier one can be: the changes rise strictly and a1
        // is at most three before the old b1), else the entry after it, else the third after it (right
        // codes); further only after a right code over three tightly packed changes, or at the end of
        // the row. The three candidates are read before a1 is known and chosen without branches.
        const int before = chg[bi - 1], next = chg[bi + 1], third = chg[bi + 3];
        int nj = bi + 3, nv = third;
        nj = next > a1 ? bi + 1 : nj;
        nv = next > a1 ? next : nv;
        nj = before > a1 ? bi - 1 : nj;
        nv = before > a1 ? before : nv;
        if (nv <= a1 && a1 < width) [[unlikely]] {
            while (chg[nj] <= a1) nj += 2;
            nv = chg[nj];
        }
        bi = nj;
        b1 = nv;
    };

    // Bits past the end of the data read as zeros, which no mode code starts with: the end of the data
    // is noticed among the codes that begin with zeros.
    // Vertical codes, most of the codes, come in pairs (white a0, then black a0) with the colour held in
    // where the code runs rather than tested per code; any other code leaves the pair for the general
    // handling below, which continues with the colour in `black`.
    uint32_t w;
    ModeEntry v;
    for (;;) {
        if (black) goto blackA0;
        for (;;) {
            if (a0 >= width) goto rowDone;
            w = br.Peek32();
            v = kModeTable[w >> 25];
            if (v.mode != mV) break;
            vertical.template operator()<false>(v);
        blackA0:
            if (a0 >= width) goto rowDone;
            w = br.Peek32();
            v = kModeTable[w >> 25];
            if (v.mode != mV) break;
            vertical.template operator()<true>(v);
        }
        if (v.mode == mHoriz) {
            br.Skip(v.len);
            firstCode = false;
            int64_t r1, r2;
            if (black) {
                r1 = ReadRunOf<true>(br);
                if (r1 < 0) continue; // an EOL inside: the mode is ignored
                r2 = ReadRunOf<false>(br);
            } else {
                r1 = ReadRunOf<false>(br);
                if (r1 < 0) continue;
                r2 = ReadRunOf<true>(br);
            }
            if (r2 < 0) continue;
            const int64_t s = std::max(a0, 0);
            const int64_t m1 = std::min<int64_t>(s + r1, width);
            const int64_t m2 = std::min<int64_t>(s + r1 + r2, width);
            if (black) {
                if (s < m1) PaintBlack(out, rowBytes, static_cast<int>(s), static_cast<int>(m1));
            } else {
                if (m1 < m2) PaintBlack(out, rowBytes, static_cast<int>(m1), static_cast<int>(m2));
            }
            if (!((s + r1 > a0) & (r2 > 0) & (s + r1 + r2 <= width))) [[unlikely]] {
                cp = irregular();
            } else {
                cp[0] = static_cast<int>(m1);
                cp[1] = static_cast<int>(m2);
                cp += 2;
            }
            a0 = static_cast<int>(m2);
            if (a0 < width) { // the colour stays and a0 only moved forward
                while (chg[bi] <= a0) bi += 2;
                b1 = chg[bi];
            }
            continue;
        }
        if (v.mode == mPass) {
            br.Skip(v.len);
            firstCode = false;
            const int b2 = chg[bi + 1];
            if (black) PaintBlack(out, rowBytes, std::max(a0, 0), b2);
            a0 = b2;
            bi += 2; // the colour stays, and the entry after b2 lies beyond it
            b1 = chg[bi];
            continue;
        }

        const int64_t pos = br.Pos();
        if (pos >= endBits) break;
        ModeEntry m{mInvalid, 0, 0};
        bool eol = false;
        bool ext = false;
        if ((w >> 25) != 0) {
            if (((w >> 22) & 7) == 7) { // 0000001111: two-dimensional extension
                ext = true;
                m.len = 10;
            }
        } else {
            const int lz = w ? std::countl_zero(w) : 32;
            if (lz == 8 && ((w >> 20) & 0xF) == 0xF) {
                ext = true; // one-dimensional extension 000000001111
                m.len = 12;
            } else if (lz == 11) {
                eol = true;
                m.len = 12;
            } else if (lz >= 12) {
                if (g3) {
                    // Fill bits: zeros up to the one that ends the EOL.
                    br.Skip(12);
                    while (br.Pos() < endBits) {
                        const int z = CountZeros(br, 32);
                        if (z < 32) {
                            br.Skip(z + 1);
                            break;
                        }
                        br.Skip(32);
                    }
                    eol = true;
                    m.len = 0;
                } else {
                    br.Skip(12); // twelve zeros: skipped
                    continue;
                }
            }
        }

        if (eol) {
            if (m.len) br.Skip(m.len);
            if (firstCode && cp == cur && regular) {
                firstCode = false;
                if (br.Bit()) { // tag bit 1: the row is coded one-dimensionally
                    std::memset(out, 0xFF, static_cast<size_t>(rowBytes));
                    BitReader<Reverse> rest = br; // a copy: the reader of the 2-D loop stays in registers
                    ChangeNotes notes{cur};
                    const int64_t p = Decode1D(out, width, rest, endBits, &notes);
                    cp = cur + notes.n;
                    regular = notes.regular;
                    return finish(p, false);
                }
                continue;
            }
            if (black && a0 < width) PaintBlack(out, rowBytes, std::max(a0, 0), width);
            return finish(pos, false); // the next row starts with this EOL
        }

        if (ext) {
            br.Skip(m.len);
            firstCode = false;
            cp = irregular();
            // Uncompressed mode: 0..4 zeros and a one = that many white pixels and one black; 5 zeros
            // and a one = five white pixels; 6..10 zeros and a one = leave with (zeros - 6) white pixels,
            // then one bit gives the colour of the next run.
            int64_t x = std::max(a0, 0);
            for (;;) {
                if (br.Pos() >= endBits || x >= width) break;
                const int z = CountZeros(br, 32);
                if (z <= 4) {
                    br.Skip(z + 1);
                    x += z;
                    if (x < width) PaintBlack(out, rowBytes, static_cast<int>(x), static_cast<int>(x + 1));
                    x += 1;
                } else if (z == 5) {
                    br.Skip(6);
                    x += 5;
                } else if (z <= 10) {
                    br.Skip(z + 1);
                    x += z - 6;
                    black = br.Bit() != 0;
                    break;
                } else {
                    break; // not an uncompressed-mode code: back to the mode codes
                }
            }
            a0 = static_cast<int>(std::min<int64_t>(x, width));
            if (a0 < width) {
                bi = SeekB1(chg, a0, black);
                b1 = chg[bi];
            }
            continue;
        }

        // no mode code matches: skip twelve bits
        br.Skip(12);
    }
rowDone:
    return finish(br.Pos(), true);
}

// ------------------------------------------------------------------------------------ bit writer

// The code of every run of 0 .. kCombinedRuns - 1 pixels as one bit string: its make-up code (if any)
// followed by its terminating code, at most 13 + 12 bits.
struct RunCode32 {
    uint32_t bits;
    uint32_t len;
};
constexpr int kCombinedRuns = kLongestRun + 64;
using RunCodes = std::array<RunCode32, kCombinedRuns>;

constexpr RunCodes BuildRunCodes(bool black) {
    RunCodes t{};
    for (int r = 0; r < kCombinedRuns; ++r) {
        const int m = r < 64 ? 0 : r <= kLongestRun ? (r & ~63) : kLongestRun;
        const Code term = black ? kBlackTerm[r - m] : kWhiteTerm[r - m];
        if (m == 0) {
            t[static_cast<size_t>(r)] = {term.bits, term.len};
        } else {
            const Code mk = MakeupCode(black, m);
            t[static_cast<size_t>(r)] = {static_cast<uint32_t>(mk.bits) << term.len | term.bits,
                                         static_cast<uint32_t>(mk.len + term.len)};
        }
    }
    return t;
}
constexpr RunCodes kWhiteRunCodes = BuildRunCodes(false);
constexpr RunCodes kBlackRunCodes = BuildRunCodes(true);

// Collects codes most significant bit first and writes whole bytes to a stream through a small buffer.
// The partial last byte is handed back to the caller (in file form) by Finish.
class BitWriter {
public:
    BitWriter(TStream& stream, int fillOrder, bool& aborting, int carriedBits, uint8_t carriedByte)
        : stream_(stream), reverse_(fillOrder == 2), aborting_(aborting) {
        if (carriedBits > 0 && carriedBits < 8) {
            uint8_t b = carriedByte;
            if (reverse_) b = static_cast<uint8_t>(ReverseBitsInBytes(b));
            b &= static_cast<uint8_t>(0xFF00u >> carriedBits);
            acc_ = static_cast<uint64_t>(b) << 56;
            nacc_ = carriedBits;
        }
    }

    void Put(Code c) { Put(c.bits, c.len); }
    void Put(uint32_t bits, int len) {
        acc_ |= static_cast<uint64_t>(bits) << (64 - nacc_ - len);
        nacc_ += len;
        if (nacc_ >= 32) {
            uint32_t word = static_cast<uint32_t>(acc_ >> 32);
            if (reverse_) word = static_cast<uint32_t>(ReverseBitsInBytes(word));
            buf_[n_] = static_cast<uint8_t>(word >> 24);
            buf_[n_ + 1] = static_cast<uint8_t>(word >> 16);
            buf_[n_ + 2] = static_cast<uint8_t>(word >> 8);
            buf_[n_ + 3] = static_cast<uint8_t>(word);
            n_ += 4;
            acc_ <<= 32;
            nacc_ -= 32;
            if (n_ > sizeof(buf_) - 4) Flush();
        }
    }

    // A run of any length: make-up codes of 2560 while the rest is beyond the table of combined codes.
    void PutRun(bool black, int64_t r) {
        const RunCodes& t = black ? kBlackRunCodes : kWhiteRunCodes;
        while (r >= kCombinedRuns) [[unlikely]] {
            Put(MakeupCode(black, kLongestRun));
            r -= kLongestRun;
        }
        const RunCode32 c = t[static_cast<size_t>(r)];
        Put(c.bits, static_cast<int>(c.len));
    }

    // Writes every whole byte; returns the bits (0..7) left in the partial byte and that byte.
    int Finish(uint8_t& partial) {
        while (nacc_ >= 8) {
            uint8_t b = static_cast<uint8_t>(acc_ >> 56);
            if (reverse_) b = static_cast<uint8_t>(ReverseBitsInBytes(b));
            buf_[n_++] = b;
            acc_ <<= 8;
            nacc_ -= 8;
        }
        Flush();
        uint8_t b = static_cast<uint8_t>(acc_ >> 56);
        if (reverse_) b = static_cast<uint8_t>(ReverseBitsInBytes(b));
        partial = nacc_ ? b : 0;
        return nacc_;
    }
    // Pads the partial byte with zero bits and writes everything.
    void FinishPadded() {
        if (nacc_ & 7) nacc_ = (nacc_ + 7) & ~7;
        uint8_t unused = 0;
        Finish(unused);
    }

private:
    void Flush() {
        if (n_ == 0) return;
        if (stream_.Write(buf_, static_cast<int64_t>(n_)) != static_cast<int64_t>(n_)) aborting_ = true;
        n_ = 0;
    }

    TStream& stream_;
    bool reverse_;
    bool& aborting_;
    uint64_t acc_ = 0;
    int nacc_ = 0;
    size_t n_ = 0;
    uint8_t buf_[4096];
};

// Changing pixels of encoder rows (1 = black), kept per thread so that rows need no allocation.
struct EncoderChanges {
    std::vector<int> row, ref;
    void Fit(int width) {
        const size_t need = static_cast<size_t>(std::max(width, 0)) + 8;
        if (row.size() < need) {
            row.assign(need, 0);
            ref.assign(need, 0);
        }
    }
};

EncoderChanges& ThreadEncoderChanges(int width) {
    thread_local EncoderChanges c;
    c.Fit(width);
    return c;
}

// Runs of a row from its n changes: white, black, ... from a white run (of 0 when the row starts black).
void EncodeRuns(BitWriter& bw, const int* chg, int n, int width) {
    if (width <= 0) return;
    int prev = 0;
    for (int i = 0; i < n; ++i) {
        bw.PutRun(i & 1, chg[i] - prev);
        prev = chg[i];
    }
    bw.PutRun(n & 1, width - prev);
}

void EncodeRuns(BitWriter& bw, const uint8_t* row, int width) {
    EncoderChanges& c = ThreadEncoderChanges(width);
    const int n = ExtractChanges(row, width, false, c.row.data());
    EncodeRuns(bw, c.row.data(), n, width);
}

// Two-dimensional coding of a row against its reference line, both given by their changes (with the
// sentinels). a0 starts on the imaginary white pixel before the row; a1 is the first change of the row
// after a0, b1 the first change of the reference line after a0 to the colour opposite a0's (black
// starts at even entries), b2 the one after b1.
void Encode2D(BitWriter& bw, const int* cur, const int* ref, int width) {
    int a0 = -1;
    bool black = false; // colour of a0
    int ai = 0;         // index of a1 in cur
    int rj = 0;         // index of the first change of ref after a0
    for (;;) {
        const int a1 = cur[ai];
        while (ref[rj] <= a0) ++rj;
        const int bj = rj + ((rj ^ static_cast<int>(black)) & 1);
        const int b1 = ref[bj];
        const int b2 = ref[bj + 1];
        if (b2 < a1) {
            bw.Put(kPass);
            a0 = b2;
        } else if (const int d = b1 - a1; d >= -3 && d <= 3) {
            bw.Put(kVertical[d + 3]);
            a0 = a1;
            black = !black;
            ++ai;
        } else {
            const int a2 = cur[ai + 1];
            bw.Put(kHorizontal);
            bw.PutRun(black, a1 - std::max(a0, 0));
            bw.PutRun(!black, a2 - a1);
            a0 = a2;
            ai += 2;
        }
        if (a0 >= width) break;
    }
}

void Encode2D(BitWriter& bw, const uint8_t* row, const uint8_t* ref, int width) {
    EncoderChanges& c = ThreadEncoderChanges(width);
    ExtractChanges(row, width, false, c.row.data());
    ExtractChanges(ref, width, false, c.ref.data());
    Encode2D(bw, c.row.data(), c.ref.data(), width);
}

} // namespace

// ---------------------------------------------------------------------------------------- decoders

int64_t _CCITTHuffmanGetLine(uint8_t* output, const uint8_t* input, int64_t inputLen, int width, int64_t bitPos,
                             int fillOrder) {
    if (width <= 0) return bitPos;
    std::memset(output, 0xFF, static_cast<size_t>(RowBytes(width)));
    const int64_t endBits = std::max<int64_t>(inputLen, 0) * 8;
    if (fillOrder == 2) {
        BitReader<true> br(input, inputLen, bitPos);
        return Decode1D(output, width, br, endBits);
    }
    BitReader<false> br(input, inputLen, bitPos);
    return Decode1D(output, width, br, endBits);
}

int64_t CCITTHuffmanGetLine(uint8_t* output, const uint8_t* input, int64_t inputLen, int width, int fillOrder) {
    const int64_t bits = _CCITTHuffmanGetLine(output, input, inputLen, width, 0, fillOrder);
    return std::clamp<int64_t>((bits + 7) / 8, 0, std::max<int64_t>(inputLen, 0));
}

int64_t CCITT3_2D_GetLine(uint8_t* output, const uint8_t* input, int64_t inputLen, int width, uint8_t* refLine,
                          int64_t bitPos, int fillOrder, bool g3Mode) {
    if (width <= 0) return bitPos;
    if (fillOrder == 2) return Decode2D<true>(output, input, inputLen, width, refLine, bitPos, g3Mode);
    return Decode2D<false>(output, input, inputLen, width, refLine, bitPos, g3Mode);
}

// ---------------------------------------------------------------------------------------- encoders

void CCITTHuffmanPutLine(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& aborting) {
    if (!row) return;
    BitWriter bw(stream, fillOrder, aborting, 0, 0);
    EncodeRuns(bw, row, std::max(width, 0));
    bw.FinishPadded();
}

void CCITTHuffmanPutLineG3(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& aborting,
                           int& carriedBits, uint8_t& carriedByte) {
    BitWriter bw(stream, fillOrder, aborting, carriedBits, carriedByte);
    if (!row) {
        bw.FinishPadded();
        carriedBits = 0;
        carriedByte = 0;
        return;
    }
    bw.Put(kEOL); // every Group 3 row starts with an EOL: readers synchronise on it
    EncodeRuns(bw, row, std::max(width, 0));
    carriedBits = bw.Finish(carriedByte);
}

void CCITTHuffmanPutLineG32D(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& aborting,
                             std::vector<uint8_t>& refLine, int& carriedBits, uint8_t& carriedByte) {
    BitWriter bw(stream, fillOrder, aborting, carriedBits, carriedByte);
    bw.Put(kEOL);
    if (!row) {
        bw.FinishPadded();
        carriedBits = 0;
        carriedByte = 0;
        refLine.clear();
        refLine.shrink_to_fit();
        return;
    }
    width = std::max(width, 0);
    const size_t rowBytes = static_cast<size_t>(RowBytes(width));
    if (refLine.size() < rowBytes) {
        bw.Put(1, 1); // tag bit 1: one-dimensional row
        EncodeRuns(bw, row, width);
    } else {
        bw.Put(0, 1);
        Encode2D(bw, row, refLine.data(), width);
    }
    refLine.assign(row, row + rowBytes);
    carriedBits = bw.Finish(carriedByte);
}

void CCITTHuffmanPutLineG4(const uint8_t* row, int width, TStream& stream, int fillOrder, bool& aborting,
                           std::vector<uint8_t>& refLine, int& carriedBits, uint8_t& carriedByte) {
    BitWriter bw(stream, fillOrder, aborting, carriedBits, carriedByte);
    if (!row) {
        bw.Put(kEOL);
        bw.Put(kEOL);
        bw.FinishPadded();
        carriedBits = 0;
        carriedByte = 0;
        refLine.clear();
        refLine.shrink_to_fit();
        return;
    }
    width = std::max(width, 0);
    const size_t rowBytes = static_cast<size_t>(RowBytes(width));
    if (refLine.size() < rowBytes) refLine.assign(rowBytes, 0); // all white before the first row
    Encode2D(bw, row, refLine.data(), width);
    std::memcpy(refLine.data(), row, rowBytes);
    carriedBits = bw.Finish(carriedByte);
}

bool _CCITTHuffmanPutLine(const uint8_t* row, int width, uint8_t* out, size_t outSize, int fillOrder,
                          int64_t& bitPos) {
    if (!row || !out || bitPos < 0) return false;
    const size_t first = static_cast<size_t>(bitPos / 8);
    const int carried = static_cast<int>(bitPos % 8);
    if (first > outSize || (carried && first >= outSize)) return false;
    TMemoryStream mem;
    bool failed = false;
    BitWriter bw(mem, fillOrder, failed, carried, carried ? out[first] : 0);
    EncodeRuns(bw, row, std::max(width, 0));
    uint8_t partial = 0;
    const int bits = bw.Finish(partial);
    const size_t whole = mem.Data().size();
    if (failed || first + whole + (bits ? 1 : 0) > outSize) return false;
    if (whole) std::memcpy(out + first, mem.Data().data(), whole);
    if (bits) out[first + whole] = partial;
    bitPos = static_cast<int64_t>(first + whole) * 8 + bits;
    return true;
}

size_t CCITTMaxRowBytes(int width) {
    // At most two codes of at most 13 bits plus a 3-bit mode code per changing pixel, make-up codes for
    // long runs, and the EOL, tag bit and end-of-block codes around the row.
    const size_t w = static_cast<size_t>(std::max(width, 0));
    return 4 * w + 16;
}

} // namespace vellumor
