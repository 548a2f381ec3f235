// A page whose compressed data cannot encode the rows it declares is refused before its memory is
// taken: a few bytes must not make the reader allocate gigabytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/tiff/tiff_builder.h"
#include "codecs/tiff/tiff_test_util.h"

namespace vellumor::test {
namespace {

struct BoundCase {
    const char* name;
    uint32_t compression;
    uint32_t width, height, bits, samples;
    size_t dataBytes;
    bool refused;
};

TEST(TIFFBounds, PageLargerThanItsDataCanEncodeIsRefusedBeforeAllocation) {
    const BoundCase cases[] = {
        // 100000 x 100000 bilevel (1.25 GB) over one 16-byte strip: every fax row costs at least a bit.
        {"g4", 4, 100000, 100000, 1, 1, 16, true},
        {"g3", 3, 100000, 100000, 1, 1, 16, true},
        {"modified huffman", 2, 100000, 100000, 1, 1, 16, true},
        {"packbits", 32773, 20000, 20000, 8, 1, 100, true},
        {"lzw", 5, 20000, 20000, 8, 3, 100, true},
        {"deflate", 8, 20000, 20000, 8, 4, 100, true},
        {"adobe deflate", 32946, 20000, 20000, 8, 4, 100, true},
        // Data that could hold the rows is decoded as before (here: damaged, so the page is partial).
        {"g4 small", 4, 64, 100, 1, 1, 16, false},
        {"packbits small", 32773, 64, 8, 8, 1, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTiffBuilder b;
        b.Long(256, c.width);
        b.Long(257, c.height);
        b.Add(258, 3, std::vector<uint32_t>(c.samples, c.bits));
        b.Short(259, c.compression);
        b.Short(262, c.samples >= 3 ? 2 : 0);
        b.Short(277, c.samples);
        if (c.samples == 4) b.Short(338, 2);
        b.Strip(std::vector<uint8_t>(c.dataBytes, 0), c.height);
        TLoaded r = LoadTIFFBytes(b.Build());
        EXPECT_EQ(r.params.WIDTH, static_cast<int>(c.width)); // the parameters are still read
        EXPECT_EQ(r.params.HEIGHT, static_cast<int>(c.height));
        if (c.refused) {
            EXPECT_TRUE(r.aborted);
            EXPECT_NE(r.reason.find("more than its image data can hold"), std::string::npos) << r.reason;
            EXPECT_TRUE(r.bmp.IsEmpty());
            EXPECT_TRUE(!r.mask || r.mask->Width() == 0);
        } else {
            EXPECT_EQ(r.bmp.Width(), static_cast<int>(c.width));
            EXPECT_EQ(r.bmp.Height(), static_cast<int>(c.height));
        }
    }
}

} // namespace
} // namespace vellumor::test
