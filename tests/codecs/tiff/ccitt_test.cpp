#include "codecs/tiff/ccitt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "fax_rows.h"
#include "libtiff_oracle.h"

namespace vellumor {
namespace {

using test::BitString;
using test::FaxImage;
using test::FaxMode;

constexpr FaxMode kModes[] = {FaxMode::MH, FaxMode::G3_1D, FaxMode::G3_2D, FaxMode::G4};

std::vector<uint8_t> ReverseBytes(std::vector<uint8_t> v) {
    for (auto& b : v) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
        b = r;
    }
    return v;
}

// ---------------------------------------------------------------------------------- round trips

TEST(CcittRoundTrip, EveryModeFillOrderAndWidthReproducesTheRows) {
    std::vector<int> widths = {1,   2,   3,    5,    7,    8,    9,    15,   16,   17,   31,   32,   33,   63,
                               64,  65,  127,  128,  129,  511,  512,  1727, 1728, 1729, 2559, 2560, 2561, 2562,
                               2623, 2624, 2625, 4095, 4096, 4999, 5000};
    std::mt19937 rng(7);
    for (int i = 0; i < 12; ++i) widths.push_back(1 + static_cast<int>(rng() % 5000));
    for (const int width : widths) {
        const FaxImage img = test::MakeMixedImage(width, static_cast<uint32_t>(width));
        for (const FaxMode mode : kModes) {
            for (const int fillOrder : {1, 2}) {
                bool aborted = true;
                const auto strip = test::OurEncodeStrip(mode, img, fillOrder, &aborted);
                ASSERT_FALSE(aborted);
                const FaxImage back = test::OurDecodeStrip(mode, strip, width, img.height, fillOrder);
                ASSERT_EQ(test::FirstDifference(img, back), "")
                    << test::FaxModeName(mode) << " width " << width << " fill order " << fillOrder;
                // Pad bits of decoded rows are white.
                if (width % 8) {
                    const int pad = 0xFF >> (width % 8);
                    for (int y = 0; y < img.height; ++y) ASSERT_EQ(back.Row(y)[test::FaxRowBytes(width) - 1] & pad, pad);
                }
            }
        }
    }
}

TEST(CcittRoundTrip, FillOrderTwoIsFillOrderOneWithEveryByteReversed) {
    const FaxImage img = test::MakeMixedImage(1000, 3);
    for (const FaxMode mode : kModes) {
        const auto fo1 = test::OurEncodeStrip(mode, img, 1);
        const auto fo2 = test::OurEncodeStrip(mode, img, 2);
        EXPECT_EQ(fo2, ReverseBytes(fo1)) << test::FaxModeName(mode);
        const FaxImage back = test::OurDecodeStrip(mode, ReverseBytes(fo1), img.width, img.height, 2);
        EXPECT_EQ(test::FirstDifference(img, back), "") << test::FaxModeName(mode);
    }
}

// ---------------------------------------------------------------------------------- exact codes

TEST(CcittCodes, RunsAreCodedWithTheStandardCodes) {
    struct Case {
        const char* why;
        int white1, black, white2; // a row of white1 white, black black, white2 white pixels
        const char* bits;
    } cases[] = {
        {"2561 white: make-up 2560 then terminating 1", 2561, 0, 0, "000000011111 000111"},
        {"white 0 starts a row that starts black; black 1; white 1", 0, 1, 1, "00110101 010 000111"},
        {"make-up 64 + terminating 0 for white, black 64 = make-up + black 0", 64, 64, 0,
         "11011 00110101 0000001111 0000110111"},
        {"1728 white, 1792 black (extended make-up)", 1728, 1792, 0, "010011011 00110101 00000001000 0000110111"},
        {"5200 black: 2560 + 2560 + 64 + 16", 0, 5200, 0,
         "00110101 000000011111 000000011111 0000001111 0000010111"},
    };
    for (const auto& c : cases) {
        const int width = c.white1 + c.black + c.white2;
        std::vector<uint8_t> row(static_cast<size_t>(test::FaxRowBytes(width)), 0);
        test::PaintRun(row.data(), c.white1, c.white1 + c.black, true);
        std::vector<uint8_t> out(CCITTMaxRowBytes(width), 0);
        int64_t pos = 0;
        ASSERT_TRUE(_CCITTHuffmanPutLine(row.data(), width, out.data(), out.size(), 1, pos)) << c.why;
        BitString expect;
        expect.Add(c.bits);
        ASSERT_EQ(pos, expect.Count()) << c.why;
        out.resize(expect.Bytes().size());
        EXPECT_EQ(out, expect.Bytes()) << c.why;
    }
}

// The two-dimensional codes a coder following the textbook definitions picks, pixel by pixel: changing
// elements are pixels whose colour differs from the pixel before (an imaginary white one before the
// row); a1 is the first one after a0, b1 the first one of the reference line after a0 whose colour is
// opposite a0's, b2 the next one; pass when b2 < a1, vertical when |a1 - b1| <= 3, else horizontal.
// Run codes come from the one-dimensional coder (checked against the standard codes above).
class TextbookCoder {
public:
    std::string Row(const uint8_t* row, const uint8_t* ref, int width) {
        auto px = [width](const uint8_t* r, int x) { return x >= 0 && x < width && test::GetPixel(r, x); };
        auto nextChange = [&](const uint8_t* r, int after) {
            for (int x = std::max(after + 1, 0); x < width; ++x)
                if (px(r, x) != px(r, x - 1)) return x;
            return width;
        };
        std::string bits;
        int a0 = -1;
        bool colour = false; // of a0
        for (;;) {
            const int a1 = nextChange(row, a0);
            int b1 = nextChange(ref, a0);
            while (b1 < width && px(ref, b1) == colour) b1 = nextChange(ref, b1);
            const int b2 = nextChange(ref, b1);
            if (b2 < a1) {
                bits += "0001";
                a0 = b2;
            } else if (std::abs(a1 - b1) <= 3) {
                static const char* const kV[7] = {"0000011", "000011", "011", "1", "010", "000010", "0000010"};
                bits += kV[b1 - a1 + 3];
                a0 = a1;
                colour = !colour;
            } else {
                const int a2 = nextChange(row, a1);
                bits += "001" + Run(colour, a1 - std::max(a0, 0)) + Run(!colour, a2 - a1);
                a0 = a2;
            }
            if (a0 >= width) return bits;
        }
    }

private:
    // The code of one run: a row of that many pixels of the colour, coded one-dimensionally (a black
    // row starts with the code of a white run of 0, 00110101, dropped here).
    std::string Run(bool black, int n) {
        if (n == 0) return black ? "0000110111" : "00110101";
        std::vector<uint8_t> row(static_cast<size_t>(test::FaxRowBytes(n)), black ? 0xFF : 0x00);
        std::vector<uint8_t> out(CCITTMaxRowBytes(n) + 4, 0);
        int64_t pos = 0;
        EXPECT_TRUE(_CCITTHuffmanPutLine(row.data(), n, out.data(), out.size(), 1, pos));
        std::string bits;
        for (int64_t i = 0; i < pos; ++i) bits += (out[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1 ? '1' : '0';
        return black ? bits.substr(8) : bits;
    }
};

TEST(CcittCodes, TwoDimensionalCodesAreTheTextbookChoice) {
    std::vector<FaxImage> pages = {test::MakeTextPage(1000, 160, 11), test::MakeTextPage(333, 120, 12)};
    for (const int width : {1, 2, 7, 8, 9, 63, 65, 100, 1728, 2561, 2625, 5000})
        pages.push_back(test::MakeMixedImage(width, static_cast<uint32_t>(width) + 100));
    for (const auto& page : pages) {
        TextbookCoder coder;
        const std::vector<uint8_t> white(static_cast<size_t>(test::FaxRowBytes(page.width)), 0);
        BitString g4, g32d;
        for (int y = 0; y < page.height; ++y) {
            const uint8_t* ref = y ? page.Row(y - 1) : white.data();
            g4.Add(coder.Row(page.Row(y), ref, page.width));
            g32d.Add("000000000001");
            if (y == 0) {
                std::vector<uint8_t> out(CCITTMaxRowBytes(page.width), 0);
                int64_t pos = 0;
                ASSERT_TRUE(_CCITTHuffmanPutLine(page.Row(0), page.width, out.data(), out.size(), 1, pos));
                std::string bits = "1";
                for (int64_t i = 0; i < pos; ++i) bits += (out[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1 ? '1' : '0';
                g32d.Add(bits);
            } else {
                g32d.Add("0" + coder.Row(page.Row(y), ref, page.width));
            }
        }
        g4.Add("000000000001 000000000001");
        g32d.Add("000000000001");
        EXPECT_EQ(test::OurEncodeStrip(FaxMode::G4, page, 1), g4.Bytes()) << "G4 width " << page.width;
        EXPECT_EQ(test::OurEncodeStrip(FaxMode::G3_2D, page, 1), g32d.Bytes()) << "G3 2-D width " << page.width;
    }
}

TEST(CcittCodes, PutLineKeepsTheBitsBeforeThePositionAndReportsABufferTooSmall) {
    std::vector<uint8_t> row = {0x0F}; // 4 white, 4 black: 1011 0011
    std::vector<uint8_t> out = {0xA0, 0x55, 0x55};
    int64_t pos = 3; // "101" already there
    ASSERT_TRUE(_CCITTHuffmanPutLine(row.data(), 8, out.data(), out.size(), 1, pos));
    EXPECT_EQ(pos, 10);
    EXPECT_EQ(out[0], 0xB6); // 101 + white 4 (1011) + black 4 (011)
    EXPECT_EQ(out[1], 0xC0);
    int64_t tight = 0;
    std::vector<uint8_t> tiny(1);
    std::vector<uint8_t> wide(400, 0x55); // alternating pixels need far more than one byte
    EXPECT_FALSE(_CCITTHuffmanPutLine(wide.data(), 3200, tiny.data(), tiny.size(), 1, tight));
    EXPECT_EQ(tight, 0);
}

TEST(CcittCodes, EndOfStripCodes) {
    FaxImage img;
    img.width = 8;
    img.height = 1;
    img.bits = {0x00}; // one white row of 8: 10011
    // Group 4: V0 (the white row equals the white reference) then EOL EOL, padded.
    EXPECT_EQ(test::OurEncodeStrip(FaxMode::G4, img, 1), (std::vector<uint8_t>{0x80, 0x08, 0x00, 0x80}));
    // Group 3 2-D: EOL 1 10011, then the final EOL, padded.
    BitString g32d;
    g32d.Add("000000000001 1 10011 000000000001");
    auto expect = g32d.Bytes();
    EXPECT_EQ(test::OurEncodeStrip(FaxMode::G3_2D, img, 1), expect);
    // Group 3 1-D: EOL before the row's codes, padded; modified Huffman: the codes alone, padded.
    EXPECT_EQ(test::OurEncodeStrip(FaxMode::G3_1D, img, 1), (std::vector<uint8_t>{0x00, 0x19, 0x80}));
    EXPECT_EQ(test::OurEncodeStrip(FaxMode::MH, img, 1), (std::vector<uint8_t>{0x98}));
}

TEST(CcittCodes, CarriedByteIsInFileFormAndContinuesTheNextRow) {
    // Group 3 one-dimensional rows of 8 white pixels: EOL + 10011, 17 bits each.
    const uint8_t white = 0x00;
    for (const int fillOrder : {1, 2}) {
        TMemoryStream s;
        bool abort = false;
        int bits = 0;
        uint8_t byte = 0;
        CCITTHuffmanPutLineG3(&white, 8, s, fillOrder, abort, bits, byte);
        EXPECT_EQ(bits, 1);
        EXPECT_EQ(s.Size(), 2);
        EXPECT_EQ(byte, fillOrder == 1 ? 0x80 : 0x01);
        CCITTHuffmanPutLineG3(&white, 8, s, fillOrder, abort, bits, byte);
        EXPECT_EQ(bits, 2);
        EXPECT_EQ(s.Size(), 4);
        EXPECT_EQ(byte, fillOrder == 1 ? 0xC0 : 0x03);
        CCITTHuffmanPutLineG3(nullptr, 8, s, fillOrder, abort, bits, byte);
        EXPECT_EQ(bits, 0);
        EXPECT_EQ(byte, 0);
        std::vector<uint8_t> expect = {0x00, 0x19, 0x80, 0x0C, 0xC0};
        if (fillOrder == 2) expect = ReverseBytes(expect);
        EXPECT_EQ(s.Data(), expect);
        EXPECT_FALSE(abort);
    }
}

// A stream that accepts only a few bytes.
class RefusingStream : public TStream {
public:
    explicit RefusingStream(int64_t room) : room_(room) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t count) override {
        const int64_t n = std::min(count, room_);
        room_ -= n;
        return n;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    int64_t Size() override { return 0; }
    void SetSize(int64_t) override {}

private:
    int64_t room_;
};

TEST(CcittCodes, RefusedWritesRaiseTheAbortFlag) {
    const FaxImage img = test::MakeMixedImage(300, 1);
    for (const FaxMode mode : kModes) {
        RefusingStream s(10);
        bool abort = false;
        int bits = 0;
        uint8_t byte = 0;
        std::vector<uint8_t> ref;
        for (int y = 0; y < img.height; ++y) {
            switch (mode) {
            case FaxMode::MH: CCITTHuffmanPutLine(img.Row(y), img.width, s, 1, abort); break;
            case FaxMode::G3_1D: CCITTHuffmanPutLineG3(img.Row(y), img.width, s, 1, abort, bits, byte); break;
            case FaxMode::G3_2D: CCITTHuffmanPutLineG32D(img.Row(y), img.width, s, 1, abort, ref, bits, byte); break;
            case FaxMode::G4: CCITTHuffmanPutLineG4(img.Row(y), img.width, s, 1, abort, ref, bits, byte); break;
            }
        }
        EXPECT_TRUE(abort) << test::FaxModeName(mode);
    }
}

// ---------------------------------------------------------------------------------- decoder edge cases

TEST(CcittDecode, EolsWithFillBitsBeforeOneDimensionalRowsAreSkipped) {
    const FaxImage img = test::MakeMixedImage(203, 11);
    BitString plain, withEols;
    const int fills[] = {0, 1, 3, 4, 7, 12, 20, 33, 50};
    for (int y = 0; y < img.height; ++y) {
        plain.AddRow(img.Row(y), img.width);
        withEols.AddZeros(fills[y % 9]);
        withEols.Add("000000000001");
        withEols.AddRow(img.Row(y), img.width);
    }
    withEols.Add("000000000001 000000000001"); // trailing EOLs
    const FaxImage a = test::OurDecodeStrip(FaxMode::G3_1D, plain.Bytes(), img.width, img.height, 1);
    const FaxImage b = test::OurDecodeStrip(FaxMode::G3_1D, withEols.Bytes(), img.width, img.height, 1);
    EXPECT_EQ(test::FirstDifference(img, a), "");
    EXPECT_EQ(test::FirstDifference(img, b), "");
}

TEST(CcittDecode, TwoDimensionalRowsStartingWithEolAndTagOneAreOneDimensional) {
    // Rows A and B one-dimensional (tag 1), C two-dimensional against B (tag 0), with fill bits.
    const int width = 64;
    std::vector<uint8_t> a(8, 0), b(8, 0), c(8, 0);
    test::PaintRun(a.data(), 3, 20, true);
    test::PaintRun(b.data(), 10, 40, true);
    test::PaintRun(c.data(), 11, 42, true);
    BitString s;
    s.Add("000000000001 1");
    s.AddRow(a.data(), width);
    s.AddZeros(5);
    s.Add("000000000001 1");
    s.AddRow(b.data(), width);
    s.Add("000000000001 0");
    s.Add("011 000011 1"); // VR1 (a1 = 11), VR2 (a1 = 42), V0 (end of row)
    FaxImage img;
    img.width = width;
    img.height = 3;
    // Sized once and copied into: GCC 12 at -O3 reports a false -Warray-bounds inside vector's range
    // insert here.
    img.bits.resize(a.size() + b.size() + c.size());
    std::copy(c.begin(), c.end(), std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), img.bits.begin())));
    const FaxImage back = test::OurDecodeStrip(FaxMode::G3_2D, s.Bytes(), width, 3, 1);
    EXPECT_EQ(test::FirstDifference(img, back), "");
}

TEST(CcittDecode, RowCutShortByTheEndOfDataKeepsItsRunsAndLeavesTheRestWhite) {
    // (7 white, 2 black) x 8: each pair is 1111 11 (6 bits), so 4 pairs fill exactly 3 bytes.
    const int width = 100;
    std::vector<uint8_t> row(13, 0);
    for (int i = 0; i < 8; ++i) test::PaintRun(row.data(), i * 9 + 7, i * 9 + 9, true);
    std::vector<uint8_t> codes(64, 0);
    int64_t bits = 0;
    ASSERT_TRUE(_CCITTHuffmanPutLine(row.data(), width, codes.data(), codes.size(), 1, bits));
    std::vector<uint8_t> out(13, 0);
    _CCITTHuffmanGetLine(out.data(), codes.data(), 3, width, 0, 1);
    for (int x = 0; x < width; ++x) {
        const bool black = x < 36 && x % 9 >= 7;
        ASSERT_EQ(test::GetPixel(out.data(), x), !black) << "x " << x;
    }
    // Nothing at all: the row stays white and the decoder does not read past the data.
    std::vector<uint8_t> white(13, 0xFF);
    std::fill(out.begin(), out.end(), 0);
    _CCITTHuffmanGetLine(out.data(), codes.data(), 0, width, 0, 1);
    EXPECT_EQ(out, white);
}

TEST(CcittDecode, RunsPastTheRowEndAreClipped) {
    // A 10-pixel row coded as white 4, black 30, white 0: black is clipped at the row end.
    BitString s;
    s.Add("1011 000001101000 00110101");
    std::vector<uint8_t> out(2, 0);
    _CCITTHuffmanGetLine(out.data(), s.Bytes().data(), static_cast<int64_t>(s.Bytes().size()), 10, 0, 1);
    EXPECT_EQ(out[0], 0xF0);
    EXPECT_EQ(out[1], 0x3F); // pixels 8, 9 black; pad bits white
    // Horizontal mode with runs beyond the row: 001, white 4, black 30.
    BitString h;
    h.Add("001 1011 000001101000");
    std::vector<uint8_t> ref(2, 0xFF);
    std::fill(out.begin(), out.end(), 0);
    CCITT3_2D_GetLine(out.data(), h.Bytes().data(), static_cast<int64_t>(h.Bytes().size()), 10, ref.data(), 0, 1, false);
    EXPECT_EQ(out[0], 0xF0);
    EXPECT_EQ(out[1], 0x3F);
    EXPECT_EQ(ref, out);
}

TEST(CcittDecode, ModifiedHuffmanRowsConsumeWholeBytes) {
    // Two rows of 8 white (10011) each in its own byte.
    const std::vector<uint8_t> data = {0x98, 0x98};
    std::vector<uint8_t> out(1, 0);
    EXPECT_EQ(CCITTHuffmanGetLine(out.data(), data.data(), 2, 8, 1), 1);
    EXPECT_EQ(out[0], 0xFF);
    // A row that runs into the end of the data never reports more bytes than there are.
    const std::vector<uint8_t> zeros = {0x00};
    EXPECT_LE(CCITTHuffmanGetLine(out.data(), zeros.data(), 1, 8, 1), 1);
}

TEST(CcittDecode, UncompressedModeIsReadAsPixels) {
    // Extension code, "1" (black), "01" (white, black), "000001" (five white), exit "00000001" with one
    // white pixel and colour bit 0; then V0 against an all-white reference finishes the row white.
    BitString s;
    s.Add("0000001111 1 01 000001 00000001 0 1");
    const int width = 24;
    std::vector<uint8_t> ref(3, 0xFF), out(3, 0);
    CCITT3_2D_GetLine(out.data(), s.Bytes().data(), static_cast<int64_t>(s.Bytes().size()), width, ref.data(), 0, 1, false);
    EXPECT_EQ(out[0], 0x5F); // pixels 0 and 2 black
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);
}

TEST(CcittDecode, TwoDimensionalEolAfterTheRowBeganEndsItAndStaysForTheNextRow) {
    // Row 1: horizontal white 2 black 3, then EOL. Row 2 starts with that EOL, tag 1, 1-D codes.
    BitString s;
    s.Add("001 0111 10 000000000001 1 1011 11 1000"); // row 2: white 4, black 2, white 3 (9 pixels)
    const int width = 9;
    std::vector<uint8_t> ref(2, 0xFF), r1(2, 0), r2(2, 0);
    const auto& d = s.Bytes();
    const int64_t p = CCITT3_2D_GetLine(r1.data(), d.data(), static_cast<int64_t>(d.size()), width, ref.data(), 0, 1, true);
    EXPECT_EQ(p, 9); // at the EOL
    EXPECT_EQ(r1[0], 0xC7); // white 2, black 3, white rest... black 3 ends in colour white
    CCITT3_2D_GetLine(r2.data(), d.data(), static_cast<int64_t>(d.size()), width, ref.data(), p, 1, true);
    EXPECT_EQ(r2[0], 0xF3);
    EXPECT_EQ(r2[1] & 0x80, 0x80);
}

// ---------------------------------------------------------------------------------- reference line reuse

// Two-dimensional rows decoded in order, each against the row before it. With `sameBuffer` the
// reference line stays in one buffer, as the TIFF reader keeps it, and the decoder may reuse what it
// learnt from the previous row; otherwise the line is handed in from two buffers in turn, so every row
// is decoded from the reference line's bits alone. When a strip's data is used up, the next strip
// continues against the same reference line. editEvery > 0: the caller changes one byte of the
// reference line after every editEvery-th row.
struct TwoDResult {
    std::vector<uint8_t> rows;
    std::vector<int64_t> positions;
};

TwoDResult DecodeTwoD(const std::vector<std::vector<uint8_t>>& strips, int width, int rows, bool g3, int fillOrder,
                      bool sameBuffer, int editEvery) {
    const size_t rb = static_cast<size_t>(test::FaxRowBytes(width));
    std::vector<uint8_t> bufA(rb, 0xFF), bufB(rb, 0xFF), out(rb);
    TwoDResult r;
    size_t strip = 0;
    int64_t pos = 0;
    for (int y = 0; y < rows && strip < strips.size(); ++y) {
        uint8_t* ref = sameBuffer || y % 2 == 0 ? bufA.data() : bufB.data();
        if (ref != bufA.data()) std::memcpy(ref, bufA.data(), rb);
        const auto& d = strips[strip];
        pos = CCITT3_2D_GetLine(out.data(), d.data(), static_cast<int64_t>(d.size()), width, ref, pos, fillOrder, g3);
        if (ref != bufA.data()) std::memcpy(bufA.data(), ref, rb);
        r.rows.insert(r.rows.end(), out.begin(), out.end());
        r.positions.push_back(pos);
        if (editEvery > 0 && y % editEvery == editEvery - 1) bufA[static_cast<size_t>(y) % rb] ^= 0x24;
        if (pos >= static_cast<int64_t>(d.size()) * 8) {
            ++strip;
            pos = 0;
        }
    }
    return r;
}

TEST(CcittDecode, ReusingTheReferenceLineGivesTheRowsOfItsBits) {
    // Valid strips, strips with flipped bits, cut strips and random bytes: rows that end early, runs
    // past the row end, vertical codes that move backwards, uncompressed mode and EOLs all occur.
    std::mt19937 rng(2024);
    for (int c = 0; c < 1500; ++c) {
        const int width = 1 + static_cast<int>(rng() % (c % 3 == 0 ? 40 : 2600));
        const bool g3 = rng() % 2;
        std::vector<std::vector<uint8_t>> strips;
        for (int s = 0; s < 3; ++s) {
            std::vector<uint8_t> d;
            if (rng() % 4 == 0) {
                d.resize(rng() % 300);
                for (auto& b : d) b = static_cast<uint8_t>(rng() & rng()); // mostly zero bits: many codes
            } else {
                FaxImage img = test::MakeMixedImage(width, static_cast<uint32_t>(rng()));
                img.height = 1 + static_cast<int>(rng() % 16);
                img.bits.resize(static_cast<size_t>(test::FaxRowBytes(width)) * img.height);
                d = test::OurEncodeStrip(rng() % 2 ? FaxMode::G4 : FaxMode::G3_2D, img, 1);
                for (int m = static_cast<int>(rng() % 4); m > 0 && !d.empty(); --m) d[rng() % d.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                if (rng() % 3 == 0 && !d.empty()) d.resize(rng() % d.size());
            }
            strips.push_back(std::move(d));
        }
        const int fillOrder = c % 5 == 0 ? 2 : 1;
        const int edit = c % 4 == 0 ? 1 + static_cast<int>(rng() % 5) : 0;
        const TwoDResult fresh = DecodeTwoD(strips, width, 40, g3, fillOrder, false, edit);
        const TwoDResult reused = DecodeTwoD(strips, width, 40, g3, fillOrder, true, edit);
        ASSERT_EQ(reused.positions, fresh.positions) << "case " << c << " width " << width;
        ASSERT_EQ(reused.rows, fresh.rows) << "case " << c << " width " << width;
    }
}

TEST(CcittDecode, ReferenceLineReusedAcrossStripsOfDifferentWidths) {
    // One buffer, big enough for both widths, serves strips of 1000 and 999 pixels in turn: the second
    // strip's first row has the same bytes in front of it but is a different row.
    const FaxImage a = test::MakeTextPage(1000, 60, 5), b = test::MakeTextPage(999, 60, 6);
    const auto sa = test::OurEncodeStrip(FaxMode::G4, a, 1), sb = test::OurEncodeStrip(FaxMode::G4, b, 1);
    std::vector<uint8_t> ref(125), out(125);
    for (int round = 0; round < 2; ++round) {
        for (const FaxImage* img : {&a, &b}) {
            const auto& d = img == &a ? sa : sb;
            std::fill(ref.begin(), ref.end(), 0xFF);
            FaxImage got = *img;
            int64_t pos = 0;
            for (int y = 0; y < img->height; ++y) {
                pos = CCITT3_2D_GetLine(out.data(), d.data(), static_cast<int64_t>(d.size()), img->width, ref.data(), pos, 1, false);
                std::memcpy(got.Row(y), out.data(), static_cast<size_t>(test::FaxRowBytes(img->width)));
            }
            EXPECT_EQ(test::FirstDifference(*img, got), "") << "width " << img->width << " round " << round;
        }
    }
}

TEST(CcittDecode, EveryRowAgainstEveryReferenceRowOfASmallWidth) {
    // All pairs of rows of a few narrow widths: every vertical code against reference changes packed as
    // tightly as they can be (b1 one, two and three changes away, on either side), pass codes at the row's
    // start and end, horizontal runs over many reference changes, rows ending in either colour. Each
    // strip alternates one reference row with every row of the width, so every row is decoded once
    // against it and once as the reference of the next row.
    struct Case {
        int width;
        FaxMode mode;
    };
    for (const Case c : {Case{10, FaxMode::G4}, Case{7, FaxMode::G3_2D}, Case{9, FaxMode::G3_2D}}) {
        const int patterns = 1 << c.width;
        for (int ref = 0; ref < patterns; ++ref) {
            FaxImage img;
            img.width = c.width;
            img.height = 2 * patterns;
            img.bits.assign(static_cast<size_t>(test::FaxRowBytes(c.width)) * img.height, 0);
            for (int y = 0; y < img.height; ++y) {
                const int row = y % 2 ? y / 2 : ref;
                for (int x = 0; x < c.width; ++x) test::SetPixel(img.Row(y), x, (row >> (c.width - 1 - x)) & 1);
            }
            const auto strip = test::OurEncodeStrip(c.mode, img, 1);
            const FaxImage back = test::OurDecodeStrip(c.mode, strip, c.width, img.height, 1);
            ASSERT_EQ(test::FirstDifference(img, back), "")
                << test::FaxModeName(c.mode) << " width " << c.width << " reference row " << ref;
        }
    }
}

TEST(CcittDecode, VerticalAndPassCodesOtherThanTheEncodersChoiceAreFollowed) {
    // Other coders may send a vertical code where ours sends a pass code, or a right code over reference
    // changes packed pixel by pixel, so b1 can lie several changes past the last one. Random rows of such
    // codes, each one allowed where it keeps a0 inside the row, decoded against the pixel-by-pixel
    // reading of the textbook definitions (as in TextbookCoder above).
    std::mt19937 rng(31);
    static const char* const kV[7] = {"0000010", "000010", "010", "1", "011", "000011", "0000011"}; // a1 - b1 + 3
    for (int c = 0; c < 4000; ++c) {
        const int width = 1 + static_cast<int>(rng() % (c % 2 ? 12 : 70));
        const int rowBytes = test::FaxRowBytes(width);
        std::vector<uint8_t> ref(static_cast<size_t>(rowBytes), 0); // 1 = black
        const int density = 1 + static_cast<int>(rng() % 4);
        for (int x = 0; x < width; ++x) test::SetPixel(ref.data(), x, rng() % density == 0);
        auto px = [&](int x) { return x >= 0 && x < width && test::GetPixel(ref.data(), x); };
        auto nextChange = [&](int after) {
            for (int x = std::max(after + 1, 0); x < width; ++x)
                if (px(x) != px(x - 1)) return x;
            return width;
        };
        std::vector<uint8_t> want(static_cast<size_t>(rowBytes), 0);
        BitString bits;
        std::string codes;
        int a0 = -1;
        bool colour = false;
        while (a0 < width) {
            int b1 = nextChange(a0);
            while (b1 < width && px(b1) == colour) b1 = nextChange(b1);
            const int b2 = nextChange(b1);
            std::vector<int> allowed; // -1: pass; 0..6: vertical a1 - b1 + 3
            if (b2 < width) allowed.push_back(-1);
            for (int d = -3; d <= 3; ++d)
                if (b1 + d > a0 && b1 + d <= width) allowed.push_back(d + 3);
            const int pick = allowed[rng() % allowed.size()];
            const int to = pick < 0 ? b2 : b1 + pick - 3;
            test::PaintRun(want.data(), std::max(a0, 0), to, colour);
            bits.Add(pick < 0 ? "0001" : kV[pick]);
            codes += pick < 0 ? " P" : " V" + std::to_string(pick - 3);
            a0 = to;
            if (pick >= 0) colour = !colour;
        }
        std::vector<uint8_t> refLine(ref), out(static_cast<size_t>(rowBytes), 0);
        for (auto& b : refLine) b = static_cast<uint8_t>(~b);
        const auto& data = bits.Bytes();
        const int64_t end = CCITT3_2D_GetLine(out.data(), data.data(), static_cast<int64_t>(data.size()), width,
                                              refLine.data(), 0, 1, false);
        EXPECT_EQ(end, bits.Count()) << "case " << c << codes;
        FaxImage wantImg{width, 1, want}, got{width, 1, out};
        ASSERT_EQ(test::FirstDifference(wantImg, got), "") << "case " << c << " width " << width << codes;
    }
}

// ---------------------------------------------------------------------------------- libtiff interop

#ifdef VELLUMOR_HAVE_LIBTIFF

struct PeerMode {
    const char* name;
    FaxMode ours;
    int compression;
    uint32_t options;
};
constexpr PeerMode kPeerModes[] = {
    {"MH", FaxMode::MH, 2, 0},
    {"G3 1-D", FaxMode::G3_1D, 3, 0},
    {"G3 1-D fill bits", FaxMode::G3_1D, 3, 4},
    {"G3 2-D", FaxMode::G3_2D, 3, 1},
    {"G3 2-D fill bits", FaxMode::G3_2D, 3, 5},
    {"G4", FaxMode::G4, 4, 0},
};

TEST(CcittInterop, StripsWrittenByLibtiffDecodeToLibtiffsPixels) {
    const FaxImage pages[] = {test::MakeTextPage(1728, 300, 1), test::MakeTextPage(2550, 200, 2),
                              test::WithoutPadBits(test::MakeMixedImage(3001, 3)),
                              test::WithoutPadBits(test::MakeMixedImage(77, 4))};
    for (const auto& page : pages) {
        for (const auto& m : kPeerModes) {
            for (const int fillOrder : {1, 2}) {
                test::StripLayout l;
                l.width = page.width;
                l.height = page.height;
                l.compression = m.compression;
                l.group3Options = m.options;
                l.fillOrder = fillOrder;
                const auto strip = test::LibtiffEncodeStrip(l, page.bits);
                ASSERT_FALSE(strip.empty()) << m.name;
                const auto peer = test::LibtiffDecodeStrip(l, strip);
                ASSERT_EQ(peer, page.bits) << m.name << ": libtiff itself must give the page back";
                const FaxImage ours = test::OurDecodeStrip(m.ours, strip, page.width, page.height, fillOrder);
                EXPECT_EQ(test::FirstDifference(page, ours), "")
                    << m.name << " width " << page.width << " fill order " << fillOrder;
            }
        }
    }
}

TEST(CcittInterop, OurStripsDecodeWithLibtiffToOurInput) {
    const FaxImage pages[] = {test::MakeTextPage(1728, 300, 5), test::MakeMixedImage(2561, 6),
                              test::MakeMixedImage(5000, 7), test::MakeMixedImage(13, 8)};
    for (const auto& page : pages) {
        for (const auto& m : kPeerModes) {
            if (m.options & 4) continue; // our encoders write no fill bits
            for (const int fillOrder : {1, 2}) {
                test::StripLayout l;
                l.width = page.width;
                l.height = page.height;
                l.compression = m.compression;
                l.group3Options = m.options;
                l.fillOrder = fillOrder;
                const auto strip = test::OurEncodeStrip(m.ours, page, fillOrder);
                auto peer = test::LibtiffDecodeStrip(l, strip);
                ASSERT_EQ(peer.size(), page.bits.size()) << m.name << " width " << page.width;
                // Compare pixels only (our rows may carry pad bits libtiff does not give back).
                FaxImage got = page;
                got.bits = peer;
                for (auto& b : got.bits) b = static_cast<uint8_t>(~b);
                EXPECT_EQ(test::FirstDifference(page, got), "") << m.name << " width " << page.width << " fill order " << fillOrder;
            }
        }
    }
}

#endif

} // namespace
} // namespace vellumor
