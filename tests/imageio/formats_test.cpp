/*
 * Checks that an image format is identified from a file name, from the bytes of a stream, and from
 * both together. The helpers at the top build byte images in memory with just enough header to
 * satisfy one content test, and Detect runs FindStreamFormat over such an image. The registry
 * tests look entries up by id and extension; one of them adds an entry to the shared table and has
 * to take it out again. The content tests set accepted images against near misses that differ in a
 * field or in length. The last group writes images to a temporary directory, because
 * FindFileFormat weighs the name against the content.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/content_tests.h"
#include "imageio/formats.h"
#include "support/tempdir.h"

using namespace vellumor;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The first argument is taken by value, so the caller's buffer stays as it was and calls can be
// nested.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Grows only: a buffer already at or above size comes back whole, never cut. The zero fill can
// matter to a test, since "JFIF" is accepted when a zero follows it and "JFIFX" is not.
Bytes Pad(Bytes a, size_t size, uint8_t fill = 0) {
    if (a.size() < size) a.resize(size, fill);
    return a;
}
// Grows the buffer as needed, and any gap it opens is filled with zeros, so fields can be written
// in any order. With v = 0x0300 at offset 4, little-endian stores 0 at 4 and 3 at 5, while
// big-endian swaps the two.
void Put16(Bytes& b, size_t at, uint16_t v, bool be = false) {
    b.resize(std::max(b.size(), at + 2));
    b[at + (be ? 1 : 0)] = static_cast<uint8_t>(v);
    b[at + (be ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v, bool be = false) {
    b.resize(std::max(b.size(), at + 4));
    // i runs from the least significant byte, and big-endian mirrors the index. 987654321 is
    // 0x3ADE68B1, so little-endian order stores B1 68 DE 3A.
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(be ? 3 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A TIFF with one directory at offset 8 holding the given (tag, type, count, value) entries.
struct Entry {
    // Declared in the order of the fields on disk, which take 2 + 2 + 4 + 4 = 12 bytes. The brace
    // lists below rely on that order: {256, 3, 1, 4} is tag 256, type 3, one value, value 4.
    uint16_t tag, type;
    uint32_t count, value;
};
// A size of 0 means "choose one": the end of the directory, 4 bytes for the next-directory offset
// and 16 spare bytes. Three entries end at 10 + 3 * 12 = 46, which gives a file of 66 bytes.
Bytes Tiff(const std::vector<Entry>& entries, bool be = false, size_t size = 0) {
    Bytes b = Text(be ? "MM" : "II");
    Put16(b, 2, 42, be);
    Put32(b, 4, 8, be);
    Put16(b, 8, static_cast<uint16_t>(entries.size()), be);
    size_t at = 10;
    for (const auto& e : entries) {
        Put16(b, at, e.tag, be);
        Put16(b, at + 2, e.type, be);
        Put32(b, at + 4, e.count, be);
        // The distinction matters in big-endian files. Written as 32 bits, the value 4 would
        // become 00 00 00 04, and a reader taking the first two bytes would see 0.
        if (e.type == 3 && e.count == 1)
            Put16(b, at + 8, static_cast<uint16_t>(e.value), be); // a SHORT sits in the first half
        else
            Put32(b, at + 8, e.value, be);
        at += 12;
    }
    // A next-directory offset of 0 ends the chain of directories.
    Put32(b, at, 0, be);
    return Pad(b, size ? size : at + 4 + 16);
}
// A 4 by 4 image described by width (256), length (257) and photometric interpretation (262). The
// near miss that leaves out 257 is no longer taken for a TIFF.
Bytes PlainTiff(bool be = false) { return Tiff({{256, 3, 1, 4}, {257, 3, 1, 4}, {262, 3, 1, 1}}, be); }

// An icon or cursor directory with one entry whose data starts right after the directory.
Bytes Icon(uint16_t type, uint8_t reserved = 0, uint32_t dataSize = 40, uint32_t offset = 22) {
    // Six bytes of header and one 16-byte entry make 22, which is why the default data offset is
    // 22.
    Bytes b(6 + 16, 0);
    Put16(b, 2, type);
    Put16(b, 4, 1);
    b[6] = 16;
    b[7] = 16;
    b[6 + 3] = reserved;
    Put32(b, 6 + 8, dataSize);
    Put32(b, 6 + 12, offset);
    // The buffer ends exactly where the default entry's data ends, 22 + 40 = 62 bytes. An offset
    // of 21 would place the data one byte inside the directory, which the near misses use.
    return Pad(b, 22 + dataSize);
}

Bytes Targa() {
    // The header is 18 bytes. The fields set below describe 2 by 2 pixels of 24 bits, hence the 12
    // bytes of pixel data added at the end.
    Bytes b(18, 0);
    b[2] = 2; // true colour
    Put16(b, 12, 2);
    Put16(b, 14, 2);
    b[16] = 24;
    return Pad(b, 18 + 12);
}

// Lays out the magic number, the page offsets and a closing zero. An empty list with a size of 8
// therefore gives a complete file with no pages. The offsets are written as given, so a test can
// point one past the end.
Bytes Dcx(std::vector<uint32_t> offsets, size_t size) {
    Bytes b;
    Put32(b, 0, 987654321u);
    for (size_t i = 0; i < offsets.size(); ++i) Put32(b, 4 + 4 * i, offsets[i]);
    Put32(b, 4 + 4 * offsets.size(), 0);
    return Pad(b, size);
}

Bytes Emf() {
    Bytes b;
    Put32(b, 0, 1);
    Put32(b, 4, 108);
    // Zero-fills up to byte 40 so that the signature appended next lands at offset 40, its place
    // in an EMF header. Without this step it would follow the record size at offset 8.
    b.resize(40);
    b = Cat(b, Text(" EMF"));
    return Pad(b, 108);
}

// The three words are the file type, the header size in words and the version. The version 0x0300
// is stored as 00 03, so the near miss that sets b[5] to 2 turns it into 0x0200.
Bytes Wmf() {
    Bytes b;
    Put16(b, 0, 1);
    Put16(b, 2, 9);
    Put16(b, 4, 0x0300);
    return Pad(b, 40);
}

int Detect(const Bytes& b) {
    TMemoryStream s(b);
    return FindStreamFormat(s);
}

// ---------------------------------------------------------------------------------------- registry

TEST(Registry, ListsTheFormatsInTheirFixedOrder) {
    // The order is part of the contract, because an extension claimed by two entries goes to the
    // earlier one. A format added or moved in the registry has to be reflected here.
    const std::vector<int> expected = {1, 2, 3, 4, 5, 21, 6, 7, 8, 28, 9, 10, 11, 12, 16, 13, 14, 17, 18, 19, 20, 24, 25, 26, 27, 29};
    std::vector<int> ids;
    for (const auto& e : IEFileFormats()) ids.push_back(e.FormatId);
    EXPECT_EQ(ids, expected);
    const TIEFileFormatInfo* cur = IEFileFormatGetInfo(ioCUR);
    ASSERT_NE(cur, nullptr);
    EXPECT_TRUE(cur->CanRead());
    EXPECT_FALSE(cur->CanWrite());
    EXPECT_FALSE(IEFileFormatGetInfo(ioPDF)->CanRead());
    EXPECT_TRUE(IEFileFormatGetInfo(ioPDF)->CanWrite());
    // AVI has no registry entry, yet FindStreamFormat still answers ioAVI for AVI content. Code
    // that looks up a detected id must therefore expect a null pointer.
    EXPECT_EQ(IEFileFormatGetInfo(ioAVI), nullptr);
}

TEST(Registry, ExtensionLookupIgnoresCaseAndOneLeadingDot) {
    for (const char* ext : {"JPE", "jpe", ".Jpe", ".JPE"}) {
        const TIEFileFormatInfo* e = IEFileFormatGetInfo2(ext);
        ASSERT_NE(e, nullptr) << ext;
        EXPECT_EQ(e->FormatId, ioJPEG) << ext;
    }
    // One dot is dropped and the rest is compared as it stands, so a second dot remains and
    // matches no extension.
    EXPECT_EQ(IEFileFormatGetInfo2("..jpe"), nullptr);
    EXPECT_EQ(IEFileFormatGetInfo2(""), nullptr);
    EXPECT_EQ(IEFileFormatGetInfo2("."), nullptr);
    EXPECT_EQ(IEFileFormatGetInfo2("jp"), nullptr); // whole extensions only
    EXPECT_EQ(IEFileFormatGetInfo2("pix")->FormatId, ioTGA);
    EXPECT_EQ(IEFileFormatGetInfo2("sr2")->FormatId, ioRAW);
}

TEST(Registry, ExtensionsByIndex) {
    EXPECT_EQ(IEFileFormatGetExtCount(ioTIFF), 6);
    EXPECT_EQ(IEFileFormatGetExt(ioTIFF, 0), "TIF");
    EXPECT_EQ(IEFileFormatGetExt(ioTIFF, 5), "XIF");
    // Valid indexes run from 0 to count - 1. Outside that range, on either side, the answer is an
    // empty string rather than an error.
    EXPECT_EQ(IEFileFormatGetExt(ioTIFF, 6), "");
    EXPECT_EQ(IEFileFormatGetExt(ioTIFF, -1), "");
    EXPECT_EQ(IEFileFormatGetExtCount(ioBMPRAW), 0);
    EXPECT_EQ(IEFileFormatGetExtCount(ioAVI), 0);
}

TEST(Registry, IsKnownFormatNeedsAReadableEntry) {
    // This test creates none of these files, so the answers have to come from the name alone.
    EXPECT_TRUE(IsKnownFormat("/a/b/scan.TIF"));
    EXPECT_TRUE(IsKnownFormat("photo.cur"));
    EXPECT_FALSE(IsKnownFormat("doc.pdf")); // written only
    EXPECT_FALSE(IsKnownFormat("movie.avi"));
    EXPECT_FALSE(IsKnownFormat("noextension"));
    // The dot belongs to the directory, so the file itself has no extension.
    EXPECT_FALSE(IsKnownFormat("/dir.tif/noextension"));
}

// Formats added from outside: their try entry answers in recognition, their extension wins over content.
bool TryMagic(TStream& s, int) {
    uint8_t b[4] = {};
    // The count is compared first, so a stream with fewer than four bytes left answers false.
    return s.Read(b, 4) == 4 && b[0] == 'Q' && b[1] == 'Z' && b[2] == 'F' && b[3] == '1';
}

// The entry goes into the table the other tests read. All the checks before the removal are
// EXPECTs; an ASSERT there could return early and leave format 500 behind, which would break the
// test of the fixed order.
TEST(Registry, AddedFormatsTakePartInRecognitionAndCanBeRemoved) {
    TIEFileFormatInfo e;
    e.FormatId = 500;
    e.DisplayName = "Test format";
    e.ExtensionList = "QZF;GIF";
    e.TryEntry = &TryMagic;
    IEFileFormatAdd(e);
    EXPECT_EQ(Detect(Pad(Text("QZF1"), 32)), 500);
    EXPECT_EQ(IEFileFormatGetInfo2("qzf")->FormatId, 500);
    EXPECT_EQ(IEFileFormatGetInfo2("gif")->FormatId, ioGIF); // earlier entries win
    test::TempDir dir;
    const std::string png = dir.File("really.qzf");
    // The content carries a PNG signature while the name belongs to the added format. Even with
    // verification on the answer is 500, whereas a PNG named .gif gives 0 further down.
    std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1a\n0123456789";
    EXPECT_EQ(FindFileFormat(png, true), 500);
    IEFileFormatRemove(500);
    EXPECT_EQ(IEFileFormatGetInfo(500), nullptr);
    EXPECT_EQ(Detect(Pad(Text("QZF1"), 32)), 0);
}

// ---------------------------------------------------------------------------------------- content tests

struct ContentCase {
    // The label is printed when a case fails. An expected value of 0 stands for content that is
    // not recognised.
    const char* what;
    Bytes bytes;
    int expected;
};

TEST(FindStreamFormat, RecognisesEachFormatFromItsContent) {
    // Many images are padded beyond their signature because the tests also ask for a minimum
    // length. The camera negative stores tag 50706 as four BYTE values, so 0x00000401 lies in the
    // file as 1, 4, 0, 0.
    const ContentCase cases[] = {
        {"JFIF stream header", Pad(Text("JFIF"), 20), ioJPEG},
        {"GIF", Pad(Text("GIF89a"), 20), ioGIF},
        {"PCX2 stream header", Pad(Text("PCX2"), 20), ioPCX},
        {"PCX stream header", Pad(Text("PCX"), 8), ioPCX},
        {"BMP", Pad(Text("BM"), 20), ioBMP},
        {"PCX header", Pad(Bytes{10, 5, 1, 8}, 200), ioPCX},
        {"TIFF stream header", Pad(Text("TIFF"), 20), ioTIFF},
        {"HD Photo", Tiff({{48256, 4, 1, 0}, {48257, 4, 1, 0}, {48129, 4, 1, 0}, {48320, 4, 1, 0}, {48321, 4, 1, 0}}), ioHDP},
        {"TIFF little-endian", PlainTiff(false), ioTIFF},
        {"TIFF big-endian", PlainTiff(true), ioTIFF},
        {"PNG", Pad(Text("\x89PNG\r\n\x1a\n"), 30), ioPNG},
        {"DICOM", Cat(Bytes(128, 0), Pad(Text("DICM"), 20)), ioDICOM},
        {"icon", Icon(1), ioICO},
        {"cursor", Icon(2), ioCUR},
        {"Targa", Targa(), ioTGA},
        {"PNM", Text("P5\n2 2\n255\n\1\2\3\4"), ioPXM},
        {"PNM with comment", Text("P1#c\n1 1\n1"), ioPXM},
        {"JPEG 2000 file", Pad(Bytes{0, 0, 0, 12, 'j', 'P', ' ', ' ', 13, 10, 0x87, 10}, 40), ioJP2},
        {"JPEG 2000 code stream", Pad(Bytes{0xFF, 0x4F, 0xFF, 0x51}, 40), ioJ2K},
        {"AVI", Pad(Cat(Cat(Text("RIFF"), Bytes{0, 0, 0, 0}), Text("AVI LIST")), 40), ioAVI},
        {"DCX", Dcx({12, 30}, 60), ioDCX},
        {"DCX without pages", Dcx({}, 8), ioDCX},
        {"placeable WMF", Pad(Bytes{0xD7, 0xCD, 0xC6, 0x9A}, 40), ioWMF},
        {"plain WMF", Wmf(), ioWMF},
        {"EMF", Emf(), ioEMF},
        {"PSD", Pad(Cat(Text("8BPS"), Bytes{0, 1}), 40), ioPSD},
        {"vector objects", Pad(Bytes{'V', 'M', 'I', 'E', 'V', 0x1A, 0, 0}, 40), ioIEV},
        {"layers", Pad(Bytes{'V', 'M', 'L', 'Y', 'R', 0x1A, 0, 0}, 40), ioLYR},
        {"layers and objects", Pad(Bytes{'V', 'M', 'A', 'L', 'L', 0x1A, 0, 0}, 40), ioALL},
        {"JPEG", Pad(Bytes{0xFF, 0xD8, 0xFF, 0xE0}, 40), ioJPEG},
        {"Canon CRW", Pad(Cat(Bytes{'I', 'I', 0x1A, 0, 0, 0}, Text("HEAPCCDR")), 40), ioRAW},
        {"Fujifilm RAF", Pad(Text("FUJIFILMCCD-RAW 0201"), 40), ioRAW},
        {"Minolta MRW", Pad(Bytes{0, 'M', 'R', 'M'}, 40), ioRAW},
        {"Sigma X3F", Pad(Text("FOVb"), 40), ioRAW},
        {"Olympus ORF", Pad(Text("IIRO"), 40), ioRAW},
        {"camera negative", Tiff({{256, 3, 1, 4}, {257, 3, 1, 4}, {50706, 1, 4, 0x00000401}}), ioRAW},
    };
    for (const auto& c : cases) EXPECT_EQ(Detect(c.bytes), c.expected) << c.what;
}

TEST(FindStreamFormat, RejectsNearMisses) {
    // Most rows take an accepted image and break one thing. "JFIF" passes with 20 bytes and fails
    // with 12; the TIFF directory offset 00 01 00 00 is 256, beyond a file of 64 bytes; the DCX
    // page at 4000 lies outside 60 bytes.
    const ContentCase cases[] = {
        {"empty", {}, 0},
        {"text", Text("hello, world, this is plain text"), 0},
        {"JFIF header too short", Pad(Text("JFIF"), 12), 0},
        {"JFIF without its zero", Pad(Text("JFIFX"), 20), 0},
        {"GIF too short", Pad(Text("GIF89a"), 13), 0},
        {"PCX2 too short", Pad(Text("PCX2"), 12), 0},
        {"BM too short", Pad(Text("BM"), 14), 0},
        {"PCX header of 100 bytes", Pad(Bytes{10, 5, 1, 8}, 100), 0},
        {"PCX header with version 6", Pad(Bytes{10, 6, 1, 8}, 200), 0},
        {"TIFF without image length", Tiff({{256, 3, 1, 4}, {262, 3, 1, 1}}), 0},
        {"TIFF of 8 bytes", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}, 0},
        {"TIFF directory beyond the end", Pad(Bytes{'I', 'I', 42, 0, 0, 1, 0, 0}, 64), 0},
        {"big-endian TIFF with 0xBA ninth byte", [] { Bytes b = PlainTiff(true); b[8] = 0xBA; return b; }(), 0},
        {"PNG signature damaged", Pad(Text("\x89PNG\r\n\x1a\r"), 30), 0},
        {"PNG of 8 bytes", Text("\x89PNG\r\n\x1a\n"), 0},
        {"icon with reserved byte set", Icon(1, 1), 0},
        {"icon with empty data", Icon(1, 0, 0), 0},
        {"icon data inside its directory", Icon(1, 0, 40, 21), 0},
        {"icon of 22 bytes", Bytes{0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0}, 0},
        {"PNM with a letter", Text("P5x 2 2 255"), 0},
        {"PNM type 8", Text("P8\n2 2\n"), 0},
        {"DCX page beyond the end", Dcx({12, 4000}, 60), 0},
        {"PSD version 3", Pad(Cat(Text("8BPS"), Bytes{0, 3}), 40), 0},
        {"EMF without signature", Pad(Bytes{1, 0, 0, 0}, 108), 0},
        {"JPEG SOI alone", Pad(Bytes{0xFF, 0xD8, 0x00}, 40), 0},
        {"DICM one byte early", Cat(Bytes(127, 0), Pad(Text("DICM"), 20)), 0},
        {"JPEG 2000 box of another type", Pad(Bytes{0, 0, 0, 12, 'j', 'P', ' ', 'x', 13, 10, 0x87, 10}, 40), 0},
        {"code stream without size marker", Pad(Bytes{0xFF, 0x4F, 0xFF, 0x52}, 40), 0},
        {"WMF header of 8 words", [] { Bytes b = Wmf(); b[2] = 8; return b; }(), 0},
        {"WMF of version 2", [] { Bytes b = Wmf(); b[5] = 2; return b; }(), 0},
        {"vector objects signature damaged", Pad(Bytes{'V', 'M', 'I', 'E', 'V', 0x1B, 0, 0}, 40), 0},
        {"HD Photo tags without one", Tiff({{48256, 4, 1, 0}, {48257, 4, 1, 0}, {48129, 4, 1, 0}, {48320, 4, 1, 0}}), 0},
        {"Targa of depth 12", [] { Bytes b = Targa(); b[16] = 12; return b; }(), 0},
        {"Targa colour-mapped without a map", [] { Bytes b = Targa(); b[2] = 1; return b; }(), 0},
        {"Targa of width 0", [] { Bytes b = Targa(); b[12] = 0; return b; }(), 0},
        {"RIFF of another kind", Pad(Cat(Cat(Text("RIFF"), Bytes{0, 0, 0, 0}), Text("WAVE")), 40), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Detect(c.bytes), c.expected) << c.what;
}

// The first test that succeeds decides, so a file matching several tests gets the earlier one.
TEST(FindStreamFormat, EarlierTestsWin) {
    // Bytes 10 and 5 then anything: a PCX header from 129 bytes on, even when it looks like a TIFF later.
    Bytes pcx = Pad(Bytes{10, 5}, 129);
    EXPECT_EQ(Detect(pcx), ioPCX);
    // Dropping a single zero byte is enough to lose the match, which pins the minimum length at
    // 129.
    pcx.resize(128);
    EXPECT_EQ(Detect(pcx), 0);
    // A camera negative is not a plain TIFF.
    EXPECT_EQ(Detect(Tiff({{256, 3, 1, 4}, {257, 3, 1, 4}, {262, 3, 1, 32803}})), ioRAW);
    // Only tag 256 differs from the next case, 100 here and 400 there, and that alone moves the
    // answer from camera raw to TIFF.
    EXPECT_EQ(Detect(Tiff({{256, 3, 1, 100}, {257, 3, 1, 100}, {330, 4, 1, 0}, {37398, 1, 4, 0}})), ioRAW);
    EXPECT_EQ(Detect(Tiff({{256, 3, 1, 400}, {257, 3, 1, 100}, {330, 4, 1, 0}, {37398, 1, 4, 0}})), ioTIFF);
    // "GIF" comes before the BMP test; "BM" before the PCX header test.
    EXPECT_EQ(Detect(Pad(Text("BM"), 200)), ioBMP);
}

TEST(FindStreamFormat, LeavesThePositionWhereItWas) {
    Bytes junk(5, 'x');
    const Bytes tiff = PlainTiff();
    // With five bytes in front, the directory offset 8 stored in the TIFF means stream position
    // 13.
    TMemoryStream s(Cat(junk, tiff));
    s.SetPosition(5);
    EXPECT_EQ(FindStreamFormat(s), ioTIFF); // offsets count from where the candidate file starts
    EXPECT_EQ(s.Position(), 5);
    s.SetPosition(0);
    // From position 0 the stream starts with the junk, so nothing matches; the position has to
    // come back after a failed search too.
    EXPECT_EQ(FindStreamFormat(s), 0);
    EXPECT_EQ(s.Position(), 0);
}

TEST(ContentTests, EachTestRestoresThePosition) {
    using Test = bool (*)(TStream&);
    const Test tests[] = {IsTIFFStream, IsDNGStream, IsHDPStream, IsPNGStream, IsDICOMStream, IsICOStream,
                          IsCURStream,  IsTGAStream, IsPXMStream, IsJP2Stream, IsJ2KStream,   IEDCXTryStream,
                          IsWMFStream,  IsEMFStream, IsPSDStream, IsIEVStream, IsLYRStream,   IsALLStream,
                          IsJPEGStream, IsRAWStream};
    for (const Bytes& b : {PlainTiff(), Icon(1), Dcx({12}, 40), Targa(), Bytes{1, 2}}) {
        TMemoryStream s(b);
        // Starting at 1 tells a restored position from a plain rewind to 0. It also leaves one
        // byte of the two-byte image, so the tests meet a stream that runs out at once.
        s.SetPosition(1);
        for (Test t : tests) {
            (void)t(s);
            EXPECT_EQ(s.Position(), 1);
        }
    }
}

// ---------------------------------------------------------------------------------------- files

class FindFileFormatTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const Bytes& b) {
        const std::string path = dir_.File(name);
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the path is handed to FindFileFormat.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return path;
    }
    test::TempDir dir_;
};

TEST_F(FindFileFormatTest, ExtensionAdjustsTheContent) {
    const Bytes png = Pad(Text("\x89PNG\r\n\x1a\n"), 30);
    struct Case {
        const char* name;
        Bytes bytes;
        bool verify;
        int expected;
    };
    // Rows with equal bytes and names differ only in verify, as with png.gif. For icons and
    // cursors the name decides between the two: type 1 in a .cur file gives ioCUR, and type 2 in
    // an .ico file gives ioICO.
    const Case cases[] = {
        {"raw.crw", PlainTiff(), false, ioRAW},   // a TIFF named as camera raw is camera raw
        {"raw.NEF", PlainTiff(), true, ioRAW},
        {"scan.tif", PlainTiff(), true, ioTIFF},
        {"png.gif", png, true, 0},                // content and name disagree
        {"png.gif", png, false, ioPNG},           // without verification the content decides
        {"png.nothing", png, true, 0},            // no entry for the name
        {"png.nothing", png, false, ioPNG},
        {"icon.cur", Icon(1), true, ioCUR},       // icons and cursors share a layout
        {"cursor.ico", Icon(2), true, ioICO},
        {"icon.bmp", Icon(1), true, 0},
        {"unknown.png", Text("nothing to see here"), true, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(FindFileFormat(Write(c.name, c.bytes), c.verify), c.expected) << c.name;
}

TEST_F(FindFileFormatTest, MissingOrUnreadableFilesGiveZero) {
    EXPECT_EQ(FindFileFormat("", false), 0);
    EXPECT_EQ(FindFileFormat(dir_.File("missing.tif"), false), 0);
    // The path of an existing directory must also answer 0 instead of throwing.
    EXPECT_EQ(FindFileFormat(dir_.Path().string(), false), 0);
}

// Files written by an independent program are recognised.
TEST_F(FindFileFormatTest, RecognisesFilesWrittenByImageMagick) {
    if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick not installed";
    struct Case {
        const char* name;
        int expected;
    };
    const Case cases[] = {
        {"a.png", ioPNG}, {"a.gif", ioGIF}, {"a.jpg", ioJPEG}, {"a.bmp", ioBMP},  {"a.tif", ioTIFF},
        {"a.pcx", ioPCX}, {"a.tga", ioTGA}, {"a.ppm", ioPXM},  {"a.pbm", ioPXM},  {"a.ico", ioICO},
        {"a.psd", ioPSD}, {"a.jp2", ioJP2}, {"a.j2k", ioJ2K},  {"a.dcx", ioDCX},
    };
    for (const auto& c : cases) {
        const std::string path = dir_.File(c.name);
        const std::string cmd = "convert -size 5x3 gradient:red-blue '" + path + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "ImageMagick could not write " << c.name;
            // Without this the missing file would be reported a second time, as a wrong format.
            continue;
        }
        // Verification is on, so both the content and the extension have to lead to the expected
        // format.
        EXPECT_EQ(FindFileFormat(path, true), c.expected) << c.name;
    }
}

} // namespace
