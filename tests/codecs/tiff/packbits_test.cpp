/*
 * Checks the PackBits row encoder and decoder first on hand-worked byte streams, then against
 * plain reference coders, and last against libtiff where it is built in. EncodeRow codes each row
 * into a fresh memory stream, and its result is compared with literal bytes or with PlainEncode.
 * The decoder reads rows from one block through a position that the caller keeps, so tests that
 * decode several rows must pass the same variable in row order. PlainDecode follows the same
 * protocol but returns the new position, which lets bytes and positions be compared after each
 * row.
 */
#include "codecs/tiff/packbits.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libtiff_oracle.h"

namespace vellumor {
namespace {

std::vector<uint8_t> EncodeRow(const std::vector<uint8_t>& row) {
    TMemoryStream s;
    bool abort = false;
    PackBitsEncodeRow(row.data(), static_cast<int>(row.size()), s, abort);
    EXPECT_FALSE(abort);
    return s.TakeData();
}

// Takes ints so that control bytes such as 0xFD can be listed without a narrowing error in the
// braces.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Values wrap at 256, so neighbours always differ and no run can form: Seq(44, 256) yields 0 to
// 43.
std::vector<uint8_t> Seq(int n, int start = 0) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(start + i));
    return b;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> r;
    for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// A literal's control byte is its length minus 1, so 43 announces 44 bytes. A repeat's is 257
// minus its length: 4 gives 0xFD, 72 gives 0xB9 and 128 gives 0x81.
TEST(PackBitsEncode, RunsAndLiterals) {
    struct Case {
        const char* why;
        std::vector<uint8_t> row;
        std::vector<uint8_t> expect;
    } cases[] = {
        {"300 bytes without repeats: literals of 128, 128 and 44", Seq(300),
         Cat({Bytes({127}), Seq(128), Bytes({127}), Seq(128, 128), Bytes({43}), Seq(44, 256)})},
        {"3 equal bytes stay literal", Bytes({5, 5, 5}), Bytes({2, 5, 5, 5})},
        {"4 equal bytes are a repeat of -3", Bytes({5, 5, 5, 5}), Bytes({0xFD, 5})},
        {"literal, repeat, literal", Bytes({1, 2, 7, 7, 7, 7, 7, 3}), Bytes({1, 1, 2, 0xFC, 7, 0, 3})},
        {"200 equal bytes: repeats of 128 and 72", std::vector<uint8_t>(200, 9), Bytes({0x81, 9, 0xB9, 9})},
        {"a repeat of 4 after 127 literals", Cat({Seq(127), std::vector<uint8_t>(4, 0xEE)}),
         Cat({Bytes({126}), Seq(127), Bytes({0xFD, 0xEE})})},
        {"pairs and triples inside a literal", Bytes({1, 1, 2, 2, 2, 3}), Bytes({5, 1, 1, 2, 2, 2, 3})},
        {"one byte", Bytes({0x42}), Bytes({0, 0x42})},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeRow(c.row), c.expect) << c.why;
}

// Worked through: 0xF0 is -16, a repeat of 17, of which a 4-byte row takes 4 while the position
// still moves past both bytes. With fill order 2, 0x80 reads as 1 (two literal bytes follow) and
// 0xFF stays -1 (two copies of the reversed 0x01, which is 0x80).
TEST(PackBitsDecode, ControlBytesRowEndAndBlockEnd) {
    struct Case {
        const char* why;
        std::vector<uint8_t> block;
        int rowLen;
        std::vector<uint8_t> expect; // the row; bytes not produced keep 0xAA
        int64_t srcPosAfter;
        int fillOrder;
    } cases[] = {
        {"-128 is skipped", Bytes({0x80, 0x01, 7, 8}), 2, Bytes({7, 8}), 4, 1},
        {"a repeat past the row end fills the row and drops the rest", Bytes({0xF0, 3, 0, 9}), 4, Bytes({3, 3, 3, 3}), 2, 1},
        {"a literal past the row end drops the rest and skips its bytes", Bytes({4, 1, 2, 3, 4, 5, 0, 9}), 2, Bytes({1, 2}), 6, 1},
        {"the block ends inside a literal", Bytes({4, 1, 2}), 5, Bytes({1, 2, 0xAA, 0xAA, 0xAA}), 3, 1},
        {"the block ends after a repeat's control byte", Bytes({0xFE}), 3, Bytes({0xAA, 0xAA, 0xAA}), 1, 1},
        {"fill order 2 reverses control and data bytes", Bytes({0x80, 0x80, 0x80, 0xFF, 0x01}), 4, Bytes({0x01, 0x01, 0x80, 0x80}), 5, 2},
    };
    for (const auto& c : cases) {
        // No case's data contains 0xAA, so a byte the decoder should have left alone shows up if
        // it was written.
        std::vector<uint8_t> row(static_cast<size_t>(c.rowLen), 0xAA);
        int64_t pos = 0;
        PackBitsDecodeRow(c.block.data(), static_cast<int64_t>(c.block.size()), pos, row.data(), c.rowLen, c.fillOrder);
        EXPECT_EQ(row, c.expect) << c.why;
        EXPECT_EQ(pos, c.srcPosAfter) << c.why;
    }
}

TEST(PackBitsRoundTrip, RandomRowsWithRuns) {
    std::mt19937 rng(3);
    // Lengths lie on both sides of the 4-byte minimum for a repeat and of the 128-byte limit, once
    // and twice over.
    for (int n : {1, 2, 3, 4, 5, 127, 128, 129, 130, 255, 256, 257, 1000, 5001}) {
        std::vector<uint8_t> strip, rows;
        for (int r = 0; r < 20; ++r) {
            std::vector<uint8_t> row;
            while (static_cast<int>(row.size()) < n) {
                const int len = 1 + static_cast<int>(rng() % (r % 3 == 0 ? 300 : 6));
                const uint8_t v = static_cast<uint8_t>(rng() % 4);
                for (int i = 0; i < len && static_cast<int>(row.size()) < n; ++i) row.push_back(r % 2 ? v : static_cast<uint8_t>(rng() % 3));
            }
            const auto enc = EncodeRow(row);
            strip.insert(strip.end(), enc.begin(), enc.end());
            rows.insert(rows.end(), row.begin(), row.end());
        }
        std::vector<uint8_t> back(rows.size());
        int64_t pos = 0;
        for (int r = 0; r < 20; ++r)
            EXPECT_EQ(PackBitsDecodeRow(strip.data(), static_cast<int64_t>(strip.size()), pos, back.data() + static_cast<size_t>(r) * n, n, 1), n);
        // Each row must consume exactly its own codes, or the next would start in the middle of
        // one; after the last row nothing may be left over.
        EXPECT_EQ(pos, static_cast<int64_t>(strip.size()));
        EXPECT_EQ(back, rows) << "row length " << n;
    }
}

// The row coder written plainly, byte by byte, as the format describes it.
std::vector<uint8_t> PlainEncode(const std::vector<uint8_t>& row) {
    std::vector<uint8_t> out;
    const int n = static_cast<int>(row.size());
    // Bytes from lit up to p are scanned but not yet written. That stretch never exceeds 128,
    // because it is flushed before p may move further.
    int p = 0, lit = 0;
    auto literal = [&](int end) {
        out.push_back(static_cast<uint8_t>(end - lit - 1));
        out.insert(out.end(), row.begin() + lit, row.begin() + end);
    };
    while (p < n) {
        int r = 1;
        while (r < 128 && p + r < n && row[static_cast<size_t>(p + r)] == row[static_cast<size_t>(p)]) ++r;
        if (r < 4) {
            // After this flush p stays put, so the same byte is measured again and opens the next
            // literal.
            if (p - lit >= 128) {
                literal(p);
                lit = p;
            } else {
                // Moves one byte rather than r, so a short run is measured again from its next
                // byte and joins the literal: 5 5 5 gives r = 3, 2, 1.
                ++p;
            }
        } else {
            if (p > lit) literal(p);
            // With r from 4 to 128 this is -3 to -127, so the skipped value -128 is never written.
            out.push_back(static_cast<uint8_t>(1 - r));
            out.push_back(row[static_cast<size_t>(p)]);
            p += r;
            lit = p;
        }
    }
    if (p > lit) literal(p);
    return out;
}

// The row decoder written plainly: bytes not produced keep what the row held.
int64_t PlainDecode(const std::vector<uint8_t>& block, int64_t pos, std::vector<uint8_t>& row, int fillOrder) {
    // Control and data bytes both go through here, so the bit order is handled in one place.
    auto byte = [&](int64_t i) {
        uint8_t b = block[static_cast<size_t>(i)];
        if (fillOrder == 2) {
            uint8_t r = 0;
            for (int k = 0; k < 8; ++k)
                if (b & (1 << k)) r |= static_cast<uint8_t>(0x80 >> k);
            b = r;
        }
        return b;
    };
    const int64_t len = static_cast<int64_t>(block.size());
    size_t produced = 0;
    // Once the row is full, a following -128 is left unread for the next call.
    while (produced < row.size() && pos < len) {
        const int n = static_cast<int8_t>(byte(pos++));
        if (n >= 0) {
            // The position advances even when the row is full, so the next row starts at a control
            // byte and not inside this literal.
            for (int i = 0; i <= n && pos < len; ++i, ++pos)
                if (produced < row.size()) row[produced++] = byte(pos);
        } else if (n != -128) {
            // The control byte is already consumed here, so the position returned is the end of
            // the block.
            if (pos >= len) break;
            const uint8_t b = byte(pos++);
            for (int i = 0; i < 1 - n && produced < row.size(); ++i) row[produced++] = b;
        }
    }
    return pos;
}

TEST(PackBitsEncode, SameBytesAsThePlainCoder) {
    // Runs of every length around the 4 that makes a repeat and the 128 that ends a run, pairs and
    // triples among literals, literal stretches around 128, and rows of every short length.
    std::mt19937 rng(17);
    for (int c = 0; c < 3000; ++c) {
        // The first 40 cases cover lengths 1 to 40 in turn; after that, odd cases stay short and
        // even ones reach 3000.
        const int n = c < 40 ? c + 1 : 1 + static_cast<int>(rng() % (c % 2 ? 40 : 3000));
        std::vector<uint8_t> row;
        const unsigned maxRun = c % 5 == 0 ? 300 : c % 5 == 1 ? 3 : c % 5 == 2 ? 6 : 140;
        while (static_cast<int>(row.size()) < n) {
            const size_t len = 1 + rng() % maxRun;
            // With only three values, neighbouring runs often merge into longer ones than maxRun.
            const uint8_t v = static_cast<uint8_t>(rng() % (c % 3 ? 3 : 256));
            for (size_t i = 0; i < len && static_cast<int>(row.size()) < n; ++i) row.push_back(v);
        }
        ASSERT_EQ(EncodeRow(row), PlainEncode(row)) << "case " << c << " length " << n;
    }
}

TEST(PackBitsDecode, SameRowsAsThePlainDecoder) {
    // Random blocks (runs past the row end, -128, a block that ends inside a run) decoded row after row
    // in both fill orders; the row's old bytes must stay where nothing was produced.
    std::mt19937 rng(23);
    for (int c = 0; c < 2000; ++c) {
        // The block may be empty or run out before the eighth row; those rows must then come back
        // unchanged, with the position at the end.
        std::vector<uint8_t> block(rng() % 600);
        for (auto& b : block) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x80 | rng() : rng() % 8 == 0 ? rng() % 130 : rng());
        const int rowLen = 1 + static_cast<int>(rng() % 200);
        const int fillOrder = c % 3 == 0 ? 2 : 1;
        int64_t ours = 0, plain = 0;
        for (int r = 0; r < 8; ++r) {
            std::vector<uint8_t> a(static_cast<size_t>(rowLen)), b;
            for (auto& x : a) x = static_cast<uint8_t>(rng());
            b = a;
            PackBitsDecodeRow(block.data(), static_cast<int64_t>(block.size()), ours, a.data(), rowLen, fillOrder);
            plain = PlainDecode(block, plain, b, fillOrder);
            ASSERT_EQ(a, b) << "case " << c << " row " << r;
            ASSERT_EQ(ours, plain) << "case " << c << " row " << r;
        }
    }
}

// Accepts no bytes: each write reports 0 written, which the encoder must notice.
class RefusingStream : public TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    int64_t Size() override { return 0; }
    void SetSize(int64_t) override {}
};

TEST(PackBitsEncode, RefusedWriteRaisesTheAbortFlag) {
    RefusingStream s;
    bool abort = false;
    const auto row = Seq(10);
    PackBitsEncodeRow(row.data(), 10, s, abort);
    EXPECT_TRUE(abort);
}

#ifdef VELLUMOR_HAVE_LIBTIFF

TEST(PackBitsInterop, BothWaysWithLibtiff) {
    std::mt19937 rng(8);
    for (const int width : {7, 1000, 2550}) {
        test::StripLayout l{width, 50, 8, 1, 32773};
        std::vector<uint8_t> px(static_cast<size_t>(width) * 50);
        // Noise stretches of 40 bytes alternate with 80 bytes of slowly changing value, so
        // literals and repeats both occur.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i / 40) % 3 == 0 ? rng() : (i / 200));
        // libtiff -> ours
        const auto strip = test::LibtiffEncodeStrip(l, px);
        std::vector<uint8_t> ours(px.size(), 0);
        int64_t pos = 0;
        for (int r = 0; r < 50; ++r)
            PackBitsDecodeRow(strip.data(), static_cast<int64_t>(strip.size()), pos, ours.data() + static_cast<size_t>(r) * static_cast<size_t>(width), width, 1);
        EXPECT_EQ(ours, px) << width;
        // ours -> libtiff
        TMemoryStream s;
        // The rows are appended to one stream with nothing between them, and that concatenation is
        // the whole strip libtiff reads.
        bool abort = false;
        for (int r = 0; r < 50; ++r) PackBitsEncodeRow(px.data() + static_cast<size_t>(r) * static_cast<size_t>(width), width, s, abort);
        EXPECT_EQ(test::LibtiffDecodeStrip(l, s.Data()), px) << width;
    }
}

#endif

} // namespace
} // namespace vellumor
