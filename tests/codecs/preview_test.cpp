// Readers asked for a preview give the parameters of an image without decoding it (what `info` needs):
// the same parameters as a full read, and no pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "image_oracle.h"
#include "codecs/bmp/bmp.h"
#include "codecs/gif/gif.h"
#include "codecs/ico/ico.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/jpeg2000/jpeg2000.h"
#include "codecs/pcx/pcx.h"
#include "codecs/png/png.h"
#include "codecs/pnm/pnm.h"
#include "codecs/psd/psd.h"
#include "codecs/tga/tga.h"
#include "codecs/wbmp/wbmp.h"
#include "imagecore/stream.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

using TRead = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&, bool);
using TWrite = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&);

// Pairs a reader with its writer, so a single test body covers the whole table of formats. The
// function pointer types require all codecs listed to share the same signatures.
struct PreviewCase {
    const char* name;
    TRead read;
    TWrite write;
    TIEPixelFormat format;
    // Whether the pixels carry alpha is known only once they are read (icons' fourth byte).
    bool samplesFromPixels = false;
};

std::vector<uint8_t> Encode(const PreviewCase& c, int w, int h) {
    TIEBitmap bmp = SmoothPicture(w, h, c.format);
    TIOParamsVals params;
    // Unequal resolutions, so a reader that swaps the axes is caught. Formats that store no
    // resolution still pass, because the test compares preview with full read rather than with
    // these numbers.
    params.DPIX = 150;
    params.DPIY = 75;
    TMemoryStream ms;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    c.write(ms, bmp, params, progress);
    EXPECT_FALSE(aborting) << c.name;
    return ms.TakeData();
}

// Bitmap, parameters and abort flag of one read, starting from defaults so that nothing carries
// over between the full read and the preview.
struct ReadResult {
    TIEBitmap bitmap;
    TIOParamsVals params;
    bool aborted = false;
};

ReadResult Read(TRead read, const std::vector<uint8_t>& bytes, bool preview) {
    ReadResult r;
    TMemoryStream ms(bytes.data(), bytes.size());
    TProgressRec progress;
    // The flag lives in the result itself, so whatever the reader reports is returned with the
    // bitmap. The progress record is not used after the call.
    progress.Aborting = &r.aborted;
    read(ms, r.bitmap, r.params, progress, preview);
    return r;
}

// A PNG chunk with its length and CRC.
void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    const auto n = static_cast<uint32_t>(data.size());
    // Most significant byte first. The length counts the data alone: 13 bytes of IHDR data give 00
    // 00 00 0D.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    // Type and data are joined in one buffer because the checksum runs over both, without the
    // length.
    const uLong crc = crc32(0, body.data(), static_cast<uInt>(body.size()));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
}

} // namespace

TEST(Preview, GivesTheParametersOfAFullReadWithoutPixels) {
    const PreviewCase cases[] = {
        {"png grey", IEPngReadStream, IEPngWriteStream, ie8g},
        {"png rgb", IEPngReadStream, IEPngWriteStream, ie24RGB},
        {"png 16-bit grey", IEPngReadStream, IEPngWriteStream, ie16g},
        {"png palette", IEPngReadStream, IEPngWriteStream, ie8p},
        {"png bilevel", IEPngReadStream, IEPngWriteStream, ie1g},
        {"jpeg grey", IEJpegReadStream, IEJpegWriteStream, ie8g},
        {"jpeg rgb", IEJpegReadStream, IEJpegWriteStream, ie24RGB},
        {"bmp rgb", IEBmpReadStream, IEBmpWriteStream, ie24RGB},
        {"bmp palette", IEBmpReadStream, IEBmpWriteStream, ie8p},
        {"bmp bilevel", IEBmpReadStream, IEBmpWriteStream, ie1g},
        {"gif palette", IEGIFReadEntry, IEGIFWriteEntry, ie8p},
        {"pcx rgb", IEPcxReadStream, IEPcxWriteStream, ie24RGB},
        {"pcx bilevel", IEPcxReadStream, IEPcxWriteStream, ie1g},
        {"tga rgb", IETgaReadStream, IETgaWriteStream, ie24RGB},
        {"pnm rgb", IEPnmReadStream, IEPnmWriteStream, ie24RGB},
        {"pnm grey", IEPnmReadStream, IEPnmWriteStream, ie8g},
        {"pnm bilevel", IEPnmReadStream, IEPnmWriteStream, ie1g},
        {"psd rgb", IEPsdReadStream, IEPsdWriteStream, ie24RGB},
        {"ico rgb", IEIcoReadStream, IEIcoWriteStream, ie24RGB, true},
        {"wbmp", IEWbmpReadStream, IEWbmpWriteStream, ie1g},
        {"jpeg 2000 file", IEJp2ReadStream, IEJp2WriteStream, ie24RGB},
        {"jpeg 2000 code stream grey", IEJ2kReadStream, IEJ2kWriteStream, ie8g},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At an odd width such as 37, one-bit rows end inside a byte and some formats pad their
        // rows. A size derived from the row length instead of the header would therefore be wrong.
        const std::vector<uint8_t> bytes = Encode(c, 37, 21);
        const ReadResult full = Read(c.read, bytes, false);
        ASSERT_FALSE(full.aborted);
        ASSERT_FALSE(full.bitmap.IsEmpty());
        const ReadResult preview = Read(c.read, bytes, true);
        EXPECT_FALSE(preview.aborted);
        EXPECT_TRUE(preview.bitmap.IsEmpty());
        // Checked against the literal size as well as the full read, since both reads could agree
        // on the same wrong value.
        EXPECT_EQ(preview.params.WIDTH, 37);
        EXPECT_EQ(preview.params.HEIGHT, 21);
        EXPECT_EQ(preview.params.WIDTH, full.params.WIDTH);
        EXPECT_EQ(preview.params.HEIGHT, full.params.HEIGHT);
        EXPECT_EQ(preview.params.BITSPERSAMPLE, full.params.BITSPERSAMPLE);
        if (!c.samplesFromPixels) {
            EXPECT_EQ(preview.params.SAMPLESPERPIXEL, full.params.SAMPLESPERPIXEL);
        }
        EXPECT_EQ(preview.params.DPIX, full.params.DPIX);
        EXPECT_EQ(preview.params.DPIY, full.params.DPIY);
        EXPECT_EQ(preview.params.COLORMAPCOUNT, full.params.COLORMAPCOUNT);
    }
}

TEST(Preview, HugeDeclaredPngIsDescribedWithoutTakingItsMemory) {
    // 16000 x 16000 RGB declared over a few bytes of image data: a full read refuses it before
    // allocating; a preview describes it and allocates nothing.
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // 0x3E80 is 16000, followed by 8 bits per sample and colour type 2, RGB. The pixels would take
    // 16000 * 16000 * 3 = 768 million bytes.
    Chunk(png, "IHDR", {0, 0, 0x3E, 0x80, 0, 0, 0x3E, 0x80, 8, 2, 0, 0, 0});
    Chunk(png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    Chunk(png, "IEND", {});
    const ReadResult preview = Read(IEPngReadStream, png, true);
    EXPECT_FALSE(preview.aborted);
    EXPECT_TRUE(preview.bitmap.IsEmpty());
    EXPECT_EQ(preview.params.WIDTH, 16000);
    EXPECT_EQ(preview.params.HEIGHT, 16000);
    EXPECT_EQ(preview.params.SAMPLESPERPIXEL, 3);
    const ReadResult full = Read(IEPngReadStream, png, false);
    EXPECT_TRUE(full.aborted);
    EXPECT_TRUE(full.bitmap.IsEmpty());
}

namespace {

// Keeps the low 16 bits and drops the rest: 60000 is 0xEA60 and is written as 60 EA.
void U16LE(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void U32LE(std::vector<uint8_t>& v, uint32_t x) {
    U16LE(v, x & 0xFFFF);
    U16LE(v, x >> 16);
}
void U16BE(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
// High half first, and high byte first within each half, so 60000 becomes 00 00 EA 60.
void U32BE(std::vector<uint8_t>& v, uint32_t x) {
    U16BE(v, x >> 16);
    U16BE(v, x & 0xFFFF);
}

// Fits the unsigned 16-bit size fields of TGA, GIF and PCX, whose limit is 65535, but would turn
// negative in a signed one. Its square, 3.6 billion, also exceeds a signed 32-bit integer.
constexpr uint32_t kHuge = 60000;

// A 40-byte bitmap info header of kHuge x height pixels.
void DibHeader(std::vector<uint8_t>& v, uint32_t height, uint32_t bits) {
    U32LE(v, 40);
    U32LE(v, kHuge);
    U32LE(v, height);
    U16LE(v, 1);
    U16LE(v, bits);
    // The fields above take 16 bytes; six zero fields of 4 bytes bring the header to the 40 it
    // declares.
    for (int i = 0; i < 6; ++i) U32LE(v, 0);
}

std::vector<uint8_t> HugeBmp() {
    std::vector<uint8_t> v = {'B', 'M'};
    // File size, then a reserved field, then the offset of the pixels: 14 bytes of file header and
    // 40 of info header make 54. The 16 filler bytes stand where the raster should be.
    U32LE(v, 54 + 16);
    U32LE(v, 0);
    U32LE(v, 54);
    DibHeader(v, kHuge, 24);
    v.resize(v.size() + 16, 0x80);
    return v;
}

std::vector<uint8_t> HugeIco() {
    // The 6-byte icon header announces one entry, which begins with zero width and height. Those
    // one-byte fields cannot express 60000, so the reported size has to come from the bitmap
    // header.
    std::vector<uint8_t> v = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0};
    U16LE(v, 1);
    U16LE(v, 32);
    // Size of the image data, then its offset: 6 bytes of header and 16 of directory entry make
    // 22.
    U32LE(v, 40 + 16);
    U32LE(v, 22);
    DibHeader(v, 2 * kHuge, 32); // an icon entry counts its mask rows too
    v.resize(v.size() + 16, 0x80);
    return v;
}

std::vector<uint8_t> HugeTga() {
    // Type 2 is uncompressed true colour, with no colour map. These 12 bytes come before the width
    // and height in the 18-byte header.
    std::vector<uint8_t> v = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    U16LE(v, kHuge);
    U16LE(v, kHuge);
    v.push_back(24);
    // Bit 5 of the descriptor puts the first row at the top.
    v.push_back(0x20);
    v.resize(v.size() + 16, 0x80);
    return v;
}

std::vector<uint8_t> HugePnm() {
    const std::string head = "P6\n" + std::to_string(kHuge) + " " + std::to_string(kHuge) + "\n255\n";
    std::vector<uint8_t> v(head.begin(), head.end());
    v.resize(v.size() + 16, 0x80);
    return v;
}

std::vector<uint8_t> HugePsd() {
    std::vector<uint8_t> v = {'8', 'B', 'P', 'S'};
    U16BE(v, 1);
    // Six reserved bytes, which have to be zero, lie between the version and the channel count.
    v.resize(v.size() + 6, 0);
    U16BE(v, 3);
    // Height comes before width in this format; here they are equal.
    U32BE(v, kHuge);
    U32BE(v, kHuge);
    U16BE(v, 8);
    U16BE(v, 3);
    U32BE(v, 0); // colour mode data
    U32BE(v, 0); // image resources
    U32BE(v, 0); // layers
    U16BE(v, 0); // raw planes
    v.resize(v.size() + 16, 0x80);
    return v;
}

std::vector<uint8_t> HugeWbmp() {
    std::vector<uint8_t> v = {0, 0};
    for (int i = 0; i < 2; ++i) { // kHuge in seven-bit groups, most significant first
        // The top bit marks that another byte follows. 60000 = 3 * 16384 + 84 * 128 + 96, so the
        // bytes are 83 D4 60. Three groups hold 21 bits, enough for any value below 2097152.
        v.push_back(static_cast<uint8_t>(0x80 | (kHuge >> 14)));
        v.push_back(static_cast<uint8_t>(0x80 | ((kHuge >> 7) & 0x7F)));
        v.push_back(static_cast<uint8_t>(kHuge & 0x7F));
    }
    v.resize(v.size() + 16, 0x55);
    return v;
}

std::vector<uint8_t> HugePcx() {
    std::vector<uint8_t> v(128, 0);
    v[0] = 10;
    v[1] = 5;
    v[2] = 1;
    v[3] = 8;
    // The header stores the last column and row, not the size: with the first ones left at 0,
    // 59999 means 60000 pixels. These are the low bytes, 5F, and the next line writes the high
    // ones, EA.
    v[8] = v[10] = (kHuge - 1) & 0xFF;
    v[9] = v[11] = (kHuge - 1) >> 8;
    v[65] = 3;
    // Bytes per row of one plane, low byte first. With 8 bits per sample this equals the width,
    // and the three planes follow one another.
    v[66] = kHuge & 0xFF;
    v[67] = kHuge >> 8;
    v.resize(v.size() + 16, 0xC1);
    return v;
}

std::vector<uint8_t> HugeGif() {
    std::vector<uint8_t> v = {'G', 'I', 'F', '8', '9', 'a'};
    U16LE(v, kHuge);
    U16LE(v, kHuge);
    // A two-colour global table, black and white, then the comma that opens an image descriptor.
    // The four zero bytes after it are the left and top position.
    v.insert(v.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','});
    U32LE(v, 0);
    U16LE(v, kHuge);
    U16LE(v, kHuge);
    // No local table, then the code size, one data block of 2 bytes, its terminator and the
    // trailer. The structure is complete, though the block holds far too few codes for the
    // picture.
    v.insert(v.end(), {0, 2, 2, 0x4C, 0x01, 0, ';'});
    return v;
}

// A small code stream whose size marker is rewritten to declare kHuge x kHuge pixels in one tile.
std::vector<uint8_t> HugeJ2k() {
    TIEBitmap bmp = SmoothPicture(8, 8, ie8g);
    TIOParamsVals params;
    std::vector<uint8_t> v = SaveWith(IEJ2kWriteStream, bmp, params);
    // The size marker FF 51 has to follow the start marker directly, or the offsets below would
    // hit other fields. The empty result then fails the caller's check instead of testing a file
    // that was never altered.
    if (v.size() < 30 || v[2] != 0xFF || v[3] != 0x51) return {};
    // The tile size is raised along with the image size; tiles left at 8 x 8 would instead declare
    // 7500 * 7500 of them. The image and tile origins at 16 and 20 in between stay as written.
    for (size_t at : {8u, 12u, 24u, 28u}) { // Xsiz, Ysiz, XTsiz, YTsiz
        v[at] = 0;
        v[at + 1] = 0;
        v[at + 2] = static_cast<uint8_t>(kHuge >> 8);
        v[at + 3] = static_cast<uint8_t>(kHuge);
    }
    return v;
}

} // namespace

TEST(Preview, SmallFilesDeclaringHugeImagesAreDescribedWithoutDecoding) {
    // Each file is a few dozen bytes; the image it declares would take gigabytes. A preview reports
    // its size and takes no pixel memory, whatever a full read makes of it.
    const struct {
        const char* name;
        TRead read;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"bmp", IEBmpReadStream, HugeBmp()},  {"ico", IEIcoReadStream, HugeIco()},  {"tga", IETgaReadStream, HugeTga()},
        {"pnm", IEPnmReadStream, HugePnm()},  {"psd", IEPsdReadStream, HugePsd()},  {"wbmp", IEWbmpReadStream, HugeWbmp()},
        {"pcx", IEPcxReadStream, HugePcx()},  {"gif", IEGIFReadEntry, HugeGif()},   {"j2k", IEJ2kReadStream, HugeJ2k()},
    };
    // An attempt to allocate the image would fail the preview.
    struct TLimit {
        // The member initialiser runs before the constructor body, so it saves the limit in force
        // before the new one is set. The limit is shared by the whole process, and the destructor
        // restores it even when an ASSERT leaves the test early.
        uint64_t old = TIEBitmap::MaxAllocation();
        // 64 << 20 is 64 MiB, far above what these tiny files need and far below what any of the
        // declared images would take.
        TLimit() { TIEBitmap::SetMaxAllocation(uint64_t{64} << 20); }
        ~TLimit() { TIEBitmap::SetMaxAllocation(old); }
    } limit;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const ReadResult preview = Read(c.read, c.bytes, true);
        EXPECT_FALSE(preview.aborted);
        EXPECT_TRUE(preview.bitmap.IsEmpty());
        EXPECT_EQ(preview.params.WIDTH, static_cast<int>(kHuge));
        EXPECT_EQ(preview.params.HEIGHT, static_cast<int>(kHuge));
        const ReadResult full = Read(c.read, c.bytes, false);
        // A full read may refuse the file or return a smaller picture; it must just not deliver
        // the declared one. The casts matter, as 60000 * 60000 would overflow an int.
        EXPECT_LT(static_cast<uint64_t>(full.bitmap.Width()) * static_cast<uint64_t>(full.bitmap.Height()), uint64_t{kHuge} * kHuge);
    }
}
