#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "imagecore/bitmap.h"

using namespace vellumor;

TEST(BitmapFill, BilevelRectanglesTouchExactlyTheirPixels) {
    struct Case {
        int x1, y1, x2, y2;
    };
    // Inside one byte, across one boundary, across many bytes, swapped corners, clipped on every side.
    const Case cases[] = {{2, 0, 5, 0}, {6, 1, 9, 2}, {3, 0, 36, 3}, {0, 0, 39, 3}, {17, 3, 8, 1},
                          {-5, -2, 4, 1}, {30, 2, 100, 10}, {7, 0, 7, 3}, {8, 0, 8, 0}, {50, 0, 60, 3}};
    for (const Case& c : cases)
        for (TRGB colour : {kWhite, kBlack}) {
            SCOPED_TRACE(std::to_string(c.x1) + "," + std::to_string(c.y1) + " - " + std::to_string(c.x2) + "," +
                         std::to_string(c.y2));
            TIEBitmap b(37, 4, ie1g);
            // Start from the opposite colour in a checker pattern, so both set and clear bits are seen.
            for (int y = 0; y < 4; ++y) std::memset(b.GetScanLine(y), y % 2 ? 0x55 : 0xAA, b.RowLen());
            const TIEBitmap before = b;
            b.FillRect(c.x1, c.y1, c.x2, c.y2, colour);
            const int lx = std::min(c.x1, c.x2), hx = std::max(c.x1, c.x2);
            const int ly = std::min(c.y1, c.y2), hy = std::max(c.y1, c.y2);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 37; ++x) {
                    const bool inside = x >= lx && x <= hx && y >= ly && y <= hy;
                    ASSERT_EQ(b.GetPixelRGB(x, y), inside ? colour : before.GetPixelRGB(x, y)) << x << "," << y;
                }
        }
}

TEST(BitmapFill, EveryFormatStoresTheColourItsWay) {
    const TRGB c = TRGB::FromRGB(10, 200, 30);
    TIEBitmap g16(2, 1, ie16g);
    g16.Fill(c);
    uint16_t v;
    std::memcpy(&v, g16.GetScanLine(0) + 2, 2);
    EXPECT_EQ(v, 0x7C7C); // gray (10 x 77 + 200 x 150 + 30 x 29 + 128) / 256 = 124, times 257
    TIEBitmap rgb48(1, 1, ie48RGB);
    rgb48.Fill(c);
    uint16_t px[3];
    std::memcpy(px, rgb48.GetScanLine(0), 6);
    EXPECT_EQ(px[0], 10 * 257); // red first
    EXPECT_EQ(px[2], 30 * 257);
    TIEBitmap rgb(1, 1, ie24RGB);
    rgb.Fill(c);
    EXPECT_EQ(rgb.GetScanLine(0)[0], 30); // blue first
    TIEBitmap pal(3, 1, ie8p);
    const TRGB entries[3] = {kBlack, TRGB::FromRGB(0, 190, 40), kWhite};
    pal.SetPalette(entries, 3);
    pal.Fill(c);
    EXPECT_EQ(pal.GetScanLine(0)[2], 1); // the nearest entry
    TIEBitmap cmyk(1, 1, ieCMYK);
    cmyk.Fill(c);
    EXPECT_EQ(cmyk.GetPixelRGB(0, 0), c);
}

namespace {

// The "VmFlags" of the mapping that holds addr, from /proc/self/smaps (empty when not found).
std::string MappingFlagsAt(const void* addr) {
    const auto a = reinterpret_cast<uintptr_t>(addr);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
            inside = a >= lo && a < hi;
            continue;
        }
        if (inside && line.compare(0, 8, "VmFlags:") == 0) return line.substr(8) + " ";
    }
    return {};
}

bool AdvisedHuge(const void* addr) { return MappingFlagsAt(addr).find(" hg ") != std::string::npos; }

} // namespace

// A colour page at 300 dpi is thousands of small memory pages; a fresh buffer of it asks for huge pages
// over the 2 MB blocks it covers entirely, but not at its ends: a buffer never holds more memory than
// its size. Small buffers are left to the allocator.
TEST(BitmapAllocate, FreshLargeBuffersAskForHugePagesOverTheirWhole2MBBlocksOnly) {
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no transparent huge pages";
    constexpr uintptr_t k2MB = uintptr_t{2} << 20;
    TIEBitmap page(2550, 3300, ie24RGB); // 25,245,000 bytes: at least 11 whole blocks
    ASSERT_FALSE(page.IsEmpty()) << page.LastError();
    const auto start = reinterpret_cast<uintptr_t>(page.Bits());
    const uintptr_t first = (start + k2MB - 1) & ~(k2MB - 1);
    const uintptr_t last = (start + page.ByteSize()) & ~(k2MB - 1);
    ASSERT_GE(last - first, 11 * k2MB);
    auto at = [](uintptr_t a) { return reinterpret_cast<const void*>(a); };
    EXPECT_TRUE(AdvisedHuge(at(first)));
    EXPECT_TRUE(AdvisedHuge(at(last - 1)));
    if (first > start) {
        EXPECT_FALSE(AdvisedHuge(at(first - 1))) << "the head before the first whole block";
    }
    EXPECT_FALSE(AdvisedHuge(at(last))) << "the tail past the last whole block";

    // Every byte is the bitmap's to use, and copies keep them.
    page.PrefaultPixels();
    for (int y = 0; y < page.Height(); ++y) std::memset(page.GetScanLine(y), y & 0xFF, page.RowLen());
    const TIEBitmap copy = page;
    EXPECT_TRUE(SamePixels(copy, page));
    EXPECT_EQ(copy.GetScanLine(3299)[page.RowLen() - 1], 3299 & 0xFF);

    // Under 2 MB: the allocator's memory as it comes.
    TIEBitmap fax(2550, 3300, ie1g); // 1,056,000 bytes
    ASSERT_FALSE(fax.IsEmpty());
    std::memset(fax.Bits(), 0xFF, fax.ByteSize());
    EXPECT_TRUE(SamePixels(TIEBitmap(fax), fax));
}

// Refusals keep their reasons whatever the size class.
TEST(BitmapAllocate, RefusalsLeaveAnEmptyBitmapWithTheReason) {
    const uint64_t old = TIEBitmap::MaxAllocation();
    TIEBitmap::SetMaxAllocation(uint64_t{8} << 20);
    TIEBitmap b(10, 10, ie8g);
    EXPECT_FALSE(b.Allocate(4000, 4000, ie24RGB));
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_NE(b.LastError().find("above the limit of 8388608"), std::string::npos) << b.LastError();
    EXPECT_TRUE(b.Allocate(2000, 1000, ie24RGB)) << b.LastError(); // 6 MB: under the limit, huge-page class
    EXPECT_TRUE(b.LastError().empty());
    TIEBitmap::SetMaxAllocation(old);
}
