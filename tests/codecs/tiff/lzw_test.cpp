#include "codecs/tiff/lzw.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libtiff_oracle.h"

namespace vellumor {
namespace {

// Writes codes of explicit widths, most significant bit first.
class CodeWriter {
public:
    void Put(int code, int width) {
        for (int i = width - 1; i >= 0; --i) {
            if (n_ % 8 == 0) bytes_.push_back(0);
            if ((code >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
            ++n_;
        }
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int64_t n_ = 0;
};

// Codes of a strip, read the way TIFF readers do (early change), for looking at what the encoder wrote.
std::vector<int> ParseCodes(const std::vector<uint8_t>& d) {
    std::vector<int> codes;
    int64_t pos = 0;
    int width = 9, next = 258;
    const int64_t bits = static_cast<int64_t>(d.size()) * 8;
    while (pos + width <= bits) {
        int c = 0;
        for (int i = 0; i < width; ++i, ++pos) c = (c << 1) | ((d[static_cast<size_t>(pos / 8)] >> (7 - pos % 8)) & 1);
        codes.push_back(c);
        if (c == 257) break;
        if (c == 256) {
            width = 9;
            next = 258;
            continue;
        }
        if (codes.size() >= 2 && codes[codes.size() - 2] != 256) ++next;
        width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
    }
    return codes;
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& data, int rowLen) {
    TMemoryStream s;
    std::unique_ptr<TLZWState> st;
    EXPECT_EQ(data.size() % static_cast<size_t>(rowLen), 0u);
    for (size_t at = 0; at + static_cast<size_t>(rowLen) <= data.size(); at += static_cast<size_t>(rowLen))
        EXPECT_TRUE(TIFFLZWCompress(data.data() + at, rowLen, &s, st));
    EXPECT_TRUE(TIFFLZWCompress(nullptr, 0, &s, st));
    EXPECT_EQ(st, nullptr);
    return s.TakeData();
}

std::vector<uint8_t> Decode(const std::vector<uint8_t>& strip, int rowLen, int rows, int fillOrder = 1) {
    std::vector<uint8_t> out;
    std::unique_ptr<TLZWState> st;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* row = TIFFLZWDecompress(strip.data(), static_cast<int64_t>(strip.size()), rowLen, st, fillOrder);
        if (!row) break;
        out.insert(out.end(), row, row + rowLen);
    }
    EXPECT_EQ(TIFFLZWDecompress(nullptr, 0, rowLen, st, fillOrder), nullptr);
    EXPECT_EQ(st, nullptr);
    return out;
}

std::vector<uint8_t> ReverseBits(std::vector<uint8_t> v) {
    for (auto& b : v) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
        b = r;
    }
    return v;
}

struct Sample {
    std::string name;
    std::vector<uint8_t> data;
    int rowLen;
};

std::vector<Sample> Samples() {
    std::mt19937 rng(42);
    std::vector<Sample> s;
    auto random = [&](size_t n, int alphabet) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng() % static_cast<unsigned>(alphabet));
        return v;
    };
    s.push_back({"100000 equal bytes", std::vector<uint8_t>(100000, 0x41), 1000});
    s.push_back({"100000 zero bytes in rows of 7", std::vector<uint8_t>(100002, 0), 7});
    s.push_back({"random bytes", random(100000, 256), 4000});
    s.push_back({"random over 4 values", random(333 * 180, 4), 333});
    s.push_back({"one byte", {0x7F}, 1});
    std::vector<uint8_t> fax;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) fax.push_back((x / 9 + y / 13) % 7 == 0 ? static_cast<uint8_t>(0xF0 >> (y % 5)) : 0);
    s.push_back({"fax-like rows", fax, 320});
    std::vector<uint8_t> text;
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    while (text.size() < 50000) text.insert(text.end(), words.begin(), words.end() - static_cast<long>(rng() % 10));
    text.resize(50000);
    s.push_back({"text", text, 50000});
    return s;
}

TEST(LzwRoundTrip, EncodedRowsDecodeToTheSameBytesInBothFillOrders) {
    for (const auto& sm : Samples()) {
        const auto strip = Encode(sm.data, sm.rowLen);
        const int rows = static_cast<int>(sm.data.size() / static_cast<size_t>(sm.rowLen));
        EXPECT_EQ(Decode(strip, sm.rowLen, rows), sm.data) << sm.name;
        EXPECT_EQ(Decode(ReverseBits(strip), sm.rowLen, rows, 2), sm.data) << sm.name << " fill order 2";
        // Decoding with other row lengths gives the same byte stream.
        if (sm.data.size() % 10 == 0 && sm.data.size() > 10) {
            EXPECT_EQ(Decode(strip, static_cast<int>(sm.data.size() / 10), 10), sm.data) << sm.name;
        }
    }
}

TEST(LzwEncode, ClearsWhenTheTableFillsAndEveryCodeWidthIsRight) {
    std::mt19937 rng(1);
    std::vector<uint8_t> data(100000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const auto strip = Encode(data, 1000);
    const auto codes = ParseCodes(strip);
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes.front(), 256);
    EXPECT_EQ(codes.back(), 257);
    int clears = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == 256) ++clears;
        EXPECT_LT(codes[i], 4094) << "code " << i;
    }
    EXPECT_GT(clears, 3);
    // The same data decoded by a reader that changes widths early gives back the input.
    EXPECT_EQ(Decode(strip, 1000, 100), data);
}

TEST(LzwEncode, EqualBytesBuildOneLongerStringPerCode) {
    // 100,000 equal bytes: the k-th code after the first covers k bytes, so about 447 codes and no Clear.
    const auto strip = Encode(std::vector<uint8_t>(100000, 9), 100000);
    const auto codes = ParseCodes(strip);
    EXPECT_EQ(codes[0], 256);
    EXPECT_EQ(codes[1], 9);
    EXPECT_EQ(codes[2], 258); // KwKwK: "9 9" defined by this very code
    EXPECT_EQ(codes[3], 259);
    EXPECT_LT(codes.size(), 460u);
}

// The hashed coder written plainly (5003 slots, secondary probing that stops at keys that are not
// positive, Clear when the next free code passes 4093, early width change), without any of the fast
// paths of the real encoder. Byte for byte the same output is required.
std::vector<uint8_t> PlainHashedCoder(const std::vector<uint8_t>& data) {
    std::vector<int32_t> keys(5003, -1);
    std::vector<int> codes(5003, 0);
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int nacc = 0, width = 9, limit = 511, nextFree = 258;
    bool clearPending = false;
    auto output = [&](int code) {
        acc |= static_cast<uint32_t>(code) << (32 - nacc - width);
        nacc += width;
        while (nacc >= 8) {
            out.push_back(static_cast<uint8_t>(acc >> 24));
            acc <<= 8;
            nacc -= 8;
        }
        if (clearPending) {
            width = 9;
            limit = 511;
            clearPending = false;
        } else if (nextFree >= limit && width < 12) {
            ++width;
            limit = (1 << width) - 1;
        }
    };
    output(256);
    int prefix = data[0];
    for (size_t n = 1; n < data.size(); ++n) {
        const int c = data[n];
        const int32_t key = (c << 12) + prefix;
        int i = (c << 4) ^ prefix;
        bool found = keys[static_cast<size_t>(i)] == key;
        if (!found && keys[static_cast<size_t>(i)] >= 0) {
            const int disp = i == 0 ? 1 : 5003 - i;
            do {
                i -= disp;
                if (i < 0) i += 5003;
                found = keys[static_cast<size_t>(i)] == key;
            } while (!found && keys[static_cast<size_t>(i)] > 0);
        }
        if (found) {
            prefix = codes[static_cast<size_t>(i)];
            continue;
        }
        output(prefix);
        prefix = c;
        if (nextFree > 4093) {
            std::fill(keys.begin(), keys.end(), -1);
            nextFree = 258;
            clearPending = true;
            output(256);
        } else {
            keys[static_cast<size_t>(i)] = key;
            codes[static_cast<size_t>(i)] = nextFree++;
        }
    }
    output(prefix);
    output(257);
    if (nacc > 0) out.push_back(static_cast<uint8_t>(acc >> 24));
    return out;
}

TEST(LzwEncode, OutputIsExactlyThatOfThePlainHashedCoder) {
    // Zero bytes after zero bytes make the key 0, whose slot later entries may take over; long runs,
    // text and noise exercise the string cache, probing and Clear.
    for (const auto& sm : Samples()) EXPECT_EQ(Encode(sm.data, sm.rowLen), PlainHashedCoder(sm.data)) << sm.name;
    std::mt19937 rng(11);
    std::vector<uint8_t> zerosAndNoise(200000);
    for (auto& b : zerosAndNoise) b = rng() % 5 == 0 ? static_cast<uint8_t>(rng() % 4) : 0;
    EXPECT_EQ(Encode(zerosAndNoise, 1000), PlainHashedCoder(zerosAndNoise));
}

TEST(LzwEncode, RunsOfEqualBytesGiveThePlainHashedCodersOutput) {
    // The encoder takes a run of equal bytes in one step when the strings of shorter runs are known.
    // Runs cross row ends, reach past the longest run string known, straddle the Clear at 4093 codes,
    // come in several byte values at once, and the string of two zeros loses its slot to other keys.
    struct RunCase {
        const char* name;
        int rowLen;
        size_t maxRun;
        int values; // bytes 0x00, 0xFF, then others
        int noiseEvery; // a random byte among the runs every so many bytes (0: none)
        size_t size;
    };
    const RunCase cases[] = {
        {"short runs, short rows", 3, 9, 2, 0, 300000},
        {"runs of all lengths across rows", 310, 3000, 2, 0, 3000000},
        {"long runs, rows of 1", 1, 5000, 2, 0, 3000000},
        {"runs of many values", 97, 700, 40, 0, 300000},
        {"zero runs with noise", 1000, 60, 1, 7, 300000},
        {"fax-like rows", 310, 400, 3, 50, 300000},

    };
    for (const auto& rc : cases) {
        std::mt19937 rng(static_cast<uint32_t>(rc.rowLen * 31 + rc.values));
        std::vector<uint8_t> data;
        const size_t target = rc.size - rc.size % static_cast<size_t>(rc.rowLen);
        while (data.size() < target) {
            const int v = static_cast<int>(rng() % static_cast<unsigned>(rc.values));
            const uint8_t b = v == 0 ? 0x00 : v == 1 ? 0xFF : static_cast<uint8_t>(v * 37);
            const size_t len = 1 + rng() % rc.maxRun;
            for (size_t i = 0; i < len && data.size() < target; ++i) {
                const bool noise = rc.noiseEvery > 0 && rng() % static_cast<unsigned>(rc.noiseEvery) == 0;
                data.push_back(noise ? static_cast<uint8_t>(rng() % 4) : b);
            }
        }
        const auto strip = Encode(data, rc.rowLen);
        EXPECT_EQ(strip, PlainHashedCoder(data)) << rc.name;
        int clears = 0;
        for (const int code : ParseCodes(strip)) clears += code == 256;
        EXPECT_GT(clears, 1) << rc.name; // the table filled at least once
    }
    // Runs of any byte value, few of them zeros: strings of other bytes often take slot 0 before the
    // two zeros arrive, which then sit on a slot that later probes pass and take.
    std::mt19937 rng(494);
    for (int c = 0; c < 300; ++c) {
        const size_t rowLen = 1 + rng() % 400;
        std::vector<uint8_t> data(rowLen * (1 + rng() % 200));
        for (size_t i = 0; i < data.size();) {
            uint8_t b = static_cast<uint8_t>(rng());
            if (rng() % 12 == 0) b = 0;
            for (size_t n = 1 + rng() % 400; n > 0 && i < data.size(); --n) data[i++] = rng() % 50 ? b : static_cast<uint8_t>(rng());
        }
        ASSERT_EQ(Encode(data, static_cast<int>(rowLen)), PlainHashedCoder(data)) << "case " << c;
    }
}

TEST(LzwDecode, CodeWidthGrowsRightAfterThe511thCodeIsAdded) {
    // Clear, 254 literal codes at 9 bits (entries 258..510 are added: the next free code becomes 511),
    // then 300 (= bytes 42 43) and EOI at 10 bits.
    CodeWriter w;
    w.Put(256, 9);
    std::vector<uint8_t> expect;
    for (int i = 0; i < 254; ++i) {
        w.Put(i, 9);
        expect.push_back(static_cast<uint8_t>(i));
    }
    w.Put(300, 10);
    w.Put(257, 10);
    expect.push_back(42);
    expect.push_back(43);
    EXPECT_EQ(Decode(w.Bytes(), static_cast<int>(expect.size()), 1), expect);
    // The encoder agrees: 255 distinct pairs then a repeat make exactly this stream.
    std::vector<uint8_t> data(expect);
    TMemoryStream s;
    std::unique_ptr<TLZWState> st;
    TIFFLZWCompress(data.data(), static_cast<int>(data.size()), &s, st);
    TIFFLZWCompress(nullptr, 0, &s, st);
    CodeWriter w2;
    w2.Put(256, 9);
    for (int i = 0; i < 253; ++i) w2.Put(i, 9);
    w2.Put(253, 9);  // entry 510 (253 42) is added after this code: the width becomes 10
    w2.Put(300, 10); // "42 43"
    w2.Put(257, 10);
    EXPECT_EQ(s.Data(), w2.Bytes());
}

TEST(LzwDecode, RowEndingWithTheKwKwKCode) {
    CodeWriter k;
    k.Put(256, 9);
    k.Put('x', 9);
    k.Put(258, 9); // KwKwK: "x x"
    k.Put(257, 9);
    EXPECT_EQ(Decode(k.Bytes(), 3, 1), (std::vector<uint8_t>{'x', 'x', 'x'}));
    CodeWriter k2;
    k2.Put(256, 9);
    k2.Put('a', 9);
    k2.Put('b', 9);
    k2.Put(258, 9); // "ab", defines 259 = "b a"
    k2.Put(260, 9); // KwKwK: "ab" + 'a'
    k2.Put(257, 9);
    EXPECT_EQ(Decode(k2.Bytes(), 7, 1), (std::vector<uint8_t>{'a', 'b', 'a', 'b', 'a', 'b', 'a'}));
}

TEST(LzwDecode, FailuresAndShortRows) {
    struct Case {
        const char* why;
        std::vector<std::pair<int, int>> codes; // (code, width)
        int rowLen;
        int rows;
        std::vector<uint8_t> expect; // bytes of the rows returned before a null
        bool endsWithNull;
    } cases[] = {
        {"a code after Clear that is not in the table fails", {{256, 9}, {300, 9}}, 2, 1, {}, true},
        {"a code beyond the next free one ends the row; the rest keeps the previous row",
         {{256, 9}, {'A', 9}, {'B', 9}, {'C', 9}, {'D', 9}, {'E', 9}, {'F', 9}, {400, 9}},
         4, 2, {'A', 'B', 'C', 'D', 'E', 'F', 'C', 'D'}, false},
        {"a missing EOI ends the data like EOI", {{256, 9}, {'A', 9}, {'B', 9}}, 4, 1, {'A', 'B', 0, 0}, false},
        {"EOI in the middle: later rows repeat what the buffer held",
         {{256, 9}, {'A', 9}, {'B', 9}, {'C', 9}, {257, 9}}, 2, 3, {'A', 'B', 'C', 'B', 'C', 'B'}, false},
        {"a stream without Clear takes its first code as the previous one", {{'a', 9}, {258, 9}, {257, 9}}, 3, 1,
         {'a', 'a', 'a'}, false},
        {"Clear Clear is one Clear", {{256, 9}, {256, 9}, {'q', 9}, {257, 9}}, 1, 1, {'q'}, false},
    };
    for (const auto& c : cases) {
        CodeWriter w;
        for (auto [code, width] : c.codes) w.Put(code, width);
        std::vector<uint8_t> got;
        std::unique_ptr<TLZWState> st;
        bool sawNull = false;
        for (int r = 0; r < c.rows; ++r) {
            const uint8_t* row = TIFFLZWDecompress(w.Bytes().data(), static_cast<int64_t>(w.Bytes().size()), c.rowLen, st, 1);
            if (!row) {
                sawNull = true;
                break;
            }
            got.insert(got.end(), row, row + c.rowLen);
        }
        EXPECT_EQ(sawNull, c.endsWithNull) << c.why;
        EXPECT_EQ(got, c.expect) << c.why;
    }
}

TEST(LzwCoders, AStripStartsAfreshWhateverTheStripBeforeItLeft) {
    // The state of an ended strip is taken over by the next strip on the thread: nothing of the earlier
    // strip (strings, runs, pending bits, a row cut short) may show in the next one.
    const auto samples = Samples();
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& sm : samples) EXPECT_EQ(Encode(sm.data, sm.rowLen), PlainHashedCoder(sm.data)) << sm.name;

    auto decodeRows = [](const std::vector<std::pair<int, int>>& codes, int rowLen, int rows) {
        CodeWriter w;
        for (auto [code, width] : codes) w.Put(code, width);
        return Decode(w.Bytes(), rowLen, rows);
    };
    // A strip whose first row is cut short after three bytes, then one cut short after two: the second
    // is completed with zeros, not with the first strip's third byte.
    EXPECT_EQ(decodeRows({{256, 9}, {'X', 9}, {'Y', 9}, {'Z', 9}, {257, 9}}, 4, 1), (std::vector<uint8_t>{'X', 'Y', 'Z', 0}));
    EXPECT_EQ(decodeRows({{256, 9}, {'A', 9}, {'B', 9}}, 4, 1), (std::vector<uint8_t>{'A', 'B', 0, 0}));
    // A strip that ends with its table nearly full, then a short one: codes are 9 bits wide again.
    const auto& text = samples.back();
    EXPECT_EQ(Decode(Encode(text.data, text.rowLen), text.rowLen, 1), text.data);
    EXPECT_EQ(decodeRows({{256, 9}, {'a', 9}, {'b', 9}, {258, 9}, {257, 9}}, 4, 1), (std::vector<uint8_t>{'a', 'b', 'a', 'b'}));
}

TEST(LzwDecode, TableOverflowFails) {
    // 4000 literal codes without Clear: the table runs out of codes and the decoder gives up.
    CodeWriter w;
    w.Put(256, 9);
    int next = 258;
    for (int i = 0; i < 4000; ++i) {
        const int width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
        w.Put(i % 256, width);
        if (i > 0) ++next;
    }
    std::unique_ptr<TLZWState> st;
    EXPECT_EQ(TIFFLZWDecompress(w.Bytes().data(), static_cast<int64_t>(w.Bytes().size()), 4000, st, 1), nullptr);
    // It stays failed for the rest of the strip.
    EXPECT_EQ(TIFFLZWDecompress(w.Bytes().data(), static_cast<int64_t>(w.Bytes().size()), 1, st, 1), nullptr);
}

TEST(LzwHooks, DefaultsAreInstalled) {
    EXPECT_EQ(DefTIFF_LZWDECOMPFUNC, &TIFFLZWDecompress);
    EXPECT_EQ(DefTIFF_LZWCOMPFUNC, &TIFFLZWCompress);
}

#ifdef VELLUMOR_HAVE_LIBTIFF

// Undoes horizontal differencing of 8-bit samples in place.
void UndoPredictor(std::vector<uint8_t>& d, int rowLen, int spp) {
    for (size_t r = 0; r + static_cast<size_t>(rowLen) <= d.size(); r += static_cast<size_t>(rowLen))
        for (int i = spp; i < rowLen; ++i) d[r + static_cast<size_t>(i)] = static_cast<uint8_t>(d[r + static_cast<size_t>(i)] + d[r + static_cast<size_t>(i - spp)]);
}
void ApplyPredictor(std::vector<uint8_t>& d, int rowLen, int spp) {
    for (size_t r = 0; r + static_cast<size_t>(rowLen) <= d.size(); r += static_cast<size_t>(rowLen))
        for (int i = rowLen - 1; i >= spp; --i) d[r + static_cast<size_t>(i)] = static_cast<uint8_t>(d[r + static_cast<size_t>(i)] - d[r + static_cast<size_t>(i - spp)]);
}

struct PeerCase {
    const char* name;
    int width, height, bits, spp, predictor, fillOrder;
};
constexpr PeerCase kPeer[] = {
    {"gray", 613, 97, 8, 1, 1, 1},        {"gray predictor", 613, 97, 8, 1, 2, 1},
    {"rgb predictor", 301, 80, 8, 3, 2, 1}, {"rgb", 301, 80, 8, 3, 1, 1},
    {"bilevel", 2550, 120, 1, 1, 1, 1},   {"bilevel fill order 2", 2550, 120, 1, 1, 1, 2},
};

std::vector<uint8_t> PeerPixels(const PeerCase& c) {
    std::mt19937 rng(static_cast<uint32_t>(c.width * 31 + c.spp));
    test::StripLayout l{c.width, c.height, c.bits, c.spp};
    std::vector<uint8_t> px(static_cast<size_t>(test::StripRowBytes(l)) * static_cast<size_t>(c.height));
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i / 17 % 5 == 0) ? rng() : (i / 300) * 7);
    return px;
}

TEST(LzwInterop, LibtiffStripsDecodeToLibtiffsPixels) {
    for (const auto& c : kPeer) {
        test::StripLayout l{c.width, c.height, c.bits, c.spp, 5, c.fillOrder, 0, c.predictor};
        const auto px = PeerPixels(c);
        const auto strip = test::LibtiffEncodeStrip(l, px);
        ASSERT_FALSE(strip.empty()) << c.name;
        ASSERT_EQ(test::LibtiffDecodeStrip(l, strip), px) << c.name;
        const int rowLen = test::StripRowBytes(l);
        auto ours = Decode(strip, rowLen, c.height, c.fillOrder);
        if (c.predictor == 2) UndoPredictor(ours, rowLen, c.spp);
        EXPECT_EQ(ours, px) << c.name;
    }
}

TEST(LzwInterop, OurStripsDecodeWithLibtiffToOurInput) {
    for (const auto& c : kPeer) {
        if (c.fillOrder != 1) continue; // the encoder writes fill order 1
        test::StripLayout l{c.width, c.height, c.bits, c.spp, 5, 1, 0, c.predictor};
        const auto px = PeerPixels(c);
        auto coded = px;
        const int rowLen = test::StripRowBytes(l);
        if (c.predictor == 2) ApplyPredictor(coded, rowLen, c.spp);
        const auto strip = Encode(coded, rowLen);
        EXPECT_EQ(test::LibtiffDecodeStrip(l, strip), px) << c.name;
    }
    // Long strips that clear the table many times.
    std::mt19937 rng(5);
    std::vector<uint8_t> noise(300 * 1000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0x80);
    test::StripLayout l{1000, 300, 8, 1, 5};
    EXPECT_EQ(test::LibtiffDecodeStrip(l, Encode(noise, 1000)), noise);
}

#endif

} // namespace
} // namespace vellumor
