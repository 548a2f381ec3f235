// The GIF LZW coder: round trips, code stream details, damaged streams, and giflib's reading of
// streams our encoder and hand-made coders write.
#include "codecs/gif/gif_lzw.h"
#include "codecs/gif/gif_support.h"

#include <gtest/gtest.h>
#include <random>

namespace vellumor::test {
namespace {

std::vector<uint8_t> Encode(const std::vector<uint8_t>& idx, int w, int h, int bits,
                            bool interlaced = false) {
    TMemoryStream ms;
    EXPECT_TRUE(GIFLZWCompress(ms, h, w, interlaced, idx.data(), bits));
    return ms.Data();
}

bool Decode(const std::vector<uint8_t>& data, int w, int h, std::vector<uint8_t>& out,
            bool interlaced = false, int64_t* endPos = nullptr) {
    TMemoryStream ms(data);
    out.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0xEE);
    const bool ok = GIFLZWDecompress(ms, h, w, interlaced, out.data());
    if (endPos) *endPos = ms.Position();
    return ok;
}

std::vector<uint8_t> Pattern(const std::string& kind, int w, int h, int bits, uint32_t seed = 7) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * static_cast<size_t>(h));
    std::mt19937 rng(seed);
    const int n = 1 << bits;
    for (size_t i = 0; i < v.size(); ++i) {
        if (kind == "noise")
            v[i] = static_cast<uint8_t>(rng() % static_cast<unsigned>(n));
        else if (kind == "run")
            v[i] = static_cast<uint8_t>(n - 1);
        else // stripes: runs of varying length, like scanned text
            v[i] = static_cast<uint8_t>(((i / (1 + (i / 97) % 13)) % static_cast<size_t>(n)));
    }
    return v;
}

struct RoundTrip {
    const char* kind;
    int w, h, bits;
    bool interlaced;
};

TEST(GifLzw, RoundTripsEveryDepthAndLayout) {
    const RoundTrip cases[] = {
        {"noise", 1, 1, 1, false},       {"noise", 17, 5, 1, false},    {"noise", 64, 64, 2, false},
        {"noise", 33, 21, 4, true},      {"noise", 300, 200, 8, false}, {"noise", 129, 77, 8, true},
        {"stripes", 640, 480, 3, false}, {"stripes", 255, 99, 5, true}, {"run", 2000, 1000, 1, false},
        {"run", 1000, 1000, 8, true},    {"stripes", 3, 3, 7, true},    {"noise", 1, 300, 6, true},
        {"noise", 300, 300, 1, false},   {"noise", 200, 100, 4, true},  {"stripes", 999, 101, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) + " bits " +
                     std::to_string(c.bits) + (c.interlaced ? " interlaced" : ""));
        const auto src = Pattern(c.kind, c.w, c.h, c.bits);
        const auto data = Encode(src, c.w, c.h, c.bits, c.interlaced);
        std::vector<uint8_t> back;
        int64_t end = 0;
        ASSERT_TRUE(Decode(data, c.w, c.h, back, c.interlaced, &end));
        EXPECT_EQ(back, src);
        EXPECT_EQ(end, static_cast<int64_t>(data.size()))
            << "the whole chain, terminator included, is consumed";
    }
}

// Sub-block layout and code size: every block but the last holds 254 bytes; a 1-bit image uses
// minimum code size 2 and starts with the 3-bit clear code 4.
TEST(GifLzw, EncoderLayout) {
    const auto src = Pattern("noise", 200, 200, 1);
    const auto data = Encode(src, 200, 200, 1);
    ASSERT_GE(data.size(), 3u);
    EXPECT_EQ(data[0], 2);
    EXPECT_EQ(data[2] & 7, 4) << "first code: clear (4) in 3 bits";
    size_t p = 1;
    std::vector<size_t> lengths;
    while (p < data.size() && data[p] != 0) {
        lengths.push_back(data[p]);
        p += 1 + data[p];
    }
    ASSERT_EQ(p + 1, data.size()) << "one zero terminator ends the data";
    ASSERT_GE(lengths.size(), 2u);
    for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 254u);
    EXPECT_LE(lengths.back(), 254u);
    EXPECT_GT(lengths.back(), 0u);
}

// Filling the table: the code size grows to 12 bits and a clear code follows.
TEST(GifLzw, FullTableGrowsToTwelveBitsAndClears) {
    // Noise fills the table fast (one entry per code); 8-bit noise needs thousands of codes.
    const auto src = Pattern("noise", 400, 100, 8, 3);
    const auto data = Encode(src, 400, 100, 8);
    std::vector<uint8_t> codes;
    TMemoryStream ms(data);
    uint8_t s = 0;
    ms.Read(&s, 1);
    ASSERT_TRUE(IEGIFGatherSubBlocks(ms, codes));
    // Walk the codes like a decoder and watch the widths and clears.
    uint64_t bit = 0;
    int size = 9, clears = 0, maxSize = 9;
    unsigned next = 258, limit = 512;
    bool first = true;
    while (bit + static_cast<uint64_t>(size) <= codes.size() * 8) {
        unsigned code = 0;
        for (int k = 0; k < size; ++k)
            code |= static_cast<unsigned>((codes[(bit + static_cast<uint64_t>(k)) >> 3] >>
                                           ((bit + static_cast<uint64_t>(k)) & 7)) &
                                          1)
                    << k;
        bit += static_cast<uint64_t>(size);
        if (code == 257) break;
        if (code == 256) {
            ++clears;
            size = 9;
            next = 258;
            limit = 512;
            first = true;
            continue;
        }
        if (!first && next < 4096) {
            ++next;
            if (next == limit && size < 12) {
                ++size;
                limit <<= 1;
            }
        }
        first = false;
        maxSize = std::max(maxSize, size);
    }
    EXPECT_EQ(maxSize, 12);
    EXPECT_GE(clears, 2) << "the opening clear and at least one when the table filled";
    std::vector<uint8_t> back;
    ASSERT_TRUE(Decode(data, 400, 100, back));
    EXPECT_EQ(back, src);
}

// Codes written by hand, with the code width a decoder expects at each step.
struct HandCoder {
    explicit HandCoder(int s) : w(s), s(s), size(s + 1), next((1u << s) + 2), limit(1u << (s + 1)) {}
    // A data code (adds an entry unless it is the first after a clear or the table is full).
    void Data(unsigned code) {
        w.Put(code, size);
        if (!first && next < 4096) {
            ++next;
            if (next == limit && size < 12) {
                ++size;
                limit <<= 1;
            }
        }
        first = false;
    }
    void Clear() {
        w.Put(1u << s, size);
        size = s + 1;
        next = (1u << s) + 2;
        limit = 1u << (s + 1);
        first = true;
    }
    void End() { w.Put((1u << s) + 1, size); }
    CodeWriter w;
    int s;
    int size;
    unsigned next, limit;
    bool first = true;
};

// Encoders that never clear go on with a full table ("deferred clear"); the picture must come through.
TEST(GifLzw, FullTableWithoutClearKeepsDecoding) {
    HandCoder c(8);
    c.Clear();
    std::vector<uint8_t> expect;
    // 3839 codes after the clear fill entries 258..4095.
    for (int i = 0; i < 3839; ++i) {
        c.Data(static_cast<unsigned>(i % 251));
        expect.push_back(static_cast<uint8_t>(i % 251));
    }
    ASSERT_EQ(c.next, 4096u);
    ASSERT_EQ(c.size, 12);
    // More codes at 12 bits, no clear: a root, and entry 258 (the string "0 1").
    c.Data(7);
    expect.push_back(7);
    c.Data(258);
    expect.push_back(0);
    expect.push_back(1);
    c.Data(4095);
    // Entry 4095 was made from code 3837 ("235") and the first byte of code 3838 ("236").
    expect.push_back(static_cast<uint8_t>(3837 % 251));
    expect.push_back(static_cast<uint8_t>(3838 % 251));
    c.End();
    const auto data = c.w.Data();
    const int w = static_cast<int>(expect.size());
    std::vector<uint8_t> back;
    ASSERT_TRUE(Decode(data, w, 1, back));
    EXPECT_EQ(back, expect);

    // giflib reads the same stream the same way.
    std::vector<TRGB> pal(256);
    for (int i = 0; i < 256; ++i) pal[static_cast<size_t>(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    GifBuilder g(w, 1, pal);
    g.FrameRaw(0, 0, w, 1, data);
    g.Trailer();
    GiflibFile ref;
    std::string err;
    ASSERT_TRUE(GiflibDecode(g.d, ref, &err)) << err;
    EXPECT_EQ(ref.frames.at(0).index, expect);
}

struct Damaged {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
    std::vector<uint8_t> pixels; // what must be decoded (prefix), whatever the verdict
};

TEST(GifLzw, DamagedAndUnusualStreams) {
    auto codes = [](int s, const std::vector<std::pair<unsigned, int>>& list) {
        CodeWriter w(s);
        for (auto [c, n] : list) w.Put(c, n);
        return w.Data();
    };
    const std::vector<Damaged> cases = {
        // Minimum code size 9 works (codes of 10 bits); 1 and 10 fail.
        {"code size 9", codes(9, {{512, 10}, {5, 10}, {6, 10}, {513, 10}}), true, {5, 6}},
        {"code size 1", codes(1, {{2, 2}, {1, 2}, {3, 2}}), false, {}},
        {"code size 10", codes(10, {{1024, 11}, {1, 11}, {1025, 11}}), false, {}},
        // The first code after a clear beyond the table reads as index 0.
        {"first code beyond table", codes(2, {{4, 3}, {7, 3}, {1, 3}, {5, 3}}), true, {0, 1}},
        // A code above the next free one is corrupt.
        {"code above next free", codes(2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}}), false, {1}},
        // No clear code first: decoded as if there were one.
        {"no leading clear", codes(2, {{2, 3}, {3, 3}, {6, 3}, {5, 3}}), true, {2, 3, 2, 3}},
        // The stream ends early: what came through stays, and that is not a failure.
        {"ends early", codes(2, {{4, 3}, {1, 3}, {2, 3}}), true, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> back;
        int64_t end = -1;
        const bool ok = Decode(c.data, 4, 1, back, false, &end);
        EXPECT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(end, 0) << "a failed frame puts the stream back";
        }
        for (size_t i = 0; i < c.pixels.size(); ++i) EXPECT_EQ(back[i], c.pixels[i]) << "pixel " << i;
    }
}

TEST(GifLzw, InterlacedRowsGoInPassOrder) {
    // 2 x 3: rows 0, 1, 2 hold 0, 2, 1, so the stream (rows 0, 2, 1) reads 0, 1, 2.
    const std::vector<uint8_t> display = {0, 0, 2, 2, 1, 1};
    const auto data = Encode(display, 2, 3, 2, true);
    std::vector<uint8_t> linear;
    ASSERT_TRUE(Decode(data, 2, 3, linear, false));
    EXPECT_EQ(linear, (std::vector<uint8_t>{0, 0, 1, 1, 2, 2}))
        << "stream order of an interlaced height-3 frame: 0, 2, 1";
    std::vector<uint8_t> placed;
    ASSERT_TRUE(Decode(data, 2, 3, placed, true));
    EXPECT_EQ(placed, display);
}

// What we encode, giflib decodes to the same indices (and the reverse is covered by the reader tests).
TEST(GifLzw, GiflibReadsWhatWeEncode) {
    for (int bits : {1, 2, 5, 8}) {
        for (bool inter : {false, true}) {
            SCOPED_TRACE("bits " + std::to_string(bits) + (inter ? " interlaced" : ""));
            const int w = 123, h = 45;
            const auto src = Pattern(bits == 8 ? "noise" : "stripes", w, h, bits);
            std::vector<TRGB> pal(size_t{1} << bits);
            GifBuilder g(w, h, pal);
            g.Frame(0, 0, w, h, src, bits, inter);
            g.Trailer();
            GiflibFile ref;
            std::string err;
            ASSERT_TRUE(GiflibDecode(g.d, ref, &err)) << err;
            EXPECT_EQ(ref.frames.at(0).index, src);
        }
    }
}

} // namespace
} // namespace vellumor::test
