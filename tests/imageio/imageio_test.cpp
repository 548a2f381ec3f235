#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/codec_override.h"
#include "imageio/imageio.h"
#include "support/tempdir.h"

using namespace vellumor;
using vellumor::test::TIECodecOverride;
namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------ a tiny stand-in codec
// File layout: "FAKE", width, height, dpiX, dpiY (one byte each), then width*height grey bytes.
void FakeRead(TStream& s, TIEBitmap& bmp, TIOParamsVals& p, TProgressRec& progress, bool) {
    uint8_t h[8] = {};
    // A bad header aborts before the bitmap is touched, so the caller's image survives.
    if (!s.ReadExact(h, 8) || std::string(reinterpret_cast<char*>(h), 4) != "FAKE") {
        progress.Abort();
        return;
    }
    const int w = h[4], ht = h[5];
    // The bitmap gets its full size before the rows are read. A file cut short therefore still
    // yields the declared height, with the missing rows left undecoded.
    bmp.Allocate(w, ht, ie8g);
    p.WIDTH = w;
    p.HEIGHT = ht;
    // The resolution is passed on as stored, even 0 or 1, so that the loader's own correction can
    // be observed.
    p.DPIX = h[6];
    p.DPIY = h[7];
    for (int y = 0; y < ht; ++y)
        if (!s.ReadExact(bmp.GetScanLine(y), w)) {
            progress.Abort(); // keep the rows read so far
            return;
        }
}

void FakeWrite(TStream& s, TIEBitmap& bmp, TIOParamsVals& p, TProgressRec& progress) {
    // Each field is one byte, so larger values lose their upper bits: 300 dpi would be stored as
    // 44. Tests that read the data back have to stay below 256.
    const uint8_t h[8] = {'F', 'A', 'K', 'E', static_cast<uint8_t>(bmp.Width()), static_cast<uint8_t>(bmp.Height()),
                          static_cast<uint8_t>(p.DPIX), static_cast<uint8_t>(p.DPIY)};
    s.WriteExact(h, 8);
    // Takes one byte per pixel, which covers a full row only for 8-bit grey. With a 24-bit bitmap
    // only the first third of each row is written, which is enough for tests that look at the
    // header.
    for (int y = 0; y < bmp.Height(); ++y) s.WriteExact(bmp.GetScanLine(y), bmp.Width());
    // The abort comes after the pixels are out, so the saver has real output to throw away.
    if (p.PDF_TITLE == "fail") progress.Abort();
}

// The header announces h rows whatever rows says, so a smaller rows makes a truncated file; -1
// writes them all. The pixels count up from 10, so (x, y) holds 10 + y * w + x.
std::vector<uint8_t> FakeFile(int w, int h, int dx, int dy, int rows = -1) {
    std::vector<uint8_t> b = {'F', 'A', 'K', 'E', static_cast<uint8_t>(w), static_cast<uint8_t>(h),
                              static_cast<uint8_t>(dx), static_cast<uint8_t>(dy)};
    for (int i = 0; i < w * (rows < 0 ? h : rows); ++i) b.push_back(static_cast<uint8_t>(10 + i));
    return b;
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class ImageIOTest : public ::testing::Test {
protected:
    ImageIOTest() : io_(&bmp_) {
        bmp_.Allocate(2, 2, ie24RGB);
        bmp_.Fill(TRGB::FromRGB(1, 2, 3));
        original_ = bmp_;
        io_.OnFinishWork = [this](void*) { ++finished_; };
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& b) {
        const std::string path = dir_.File(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return path;
    }
    // Counts everything in the directory, including a temporary file that a save may have left
    // behind.
    size_t FilesInDir() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_.Path()), {})); }

    test::TempDir dir_;
    // io_ holds a pointer to this bitmap. Members are built in the order of declaration and
    // destroyed in reverse, so the bitmap has to stay declared before io_.
    TIEBitmap bmp_;
    TIEBitmap original_;
    TImageIO io_;
    int finished_ = 0;
};

// ------------------------------------------------------------------ refusals

TEST_F(ImageIOTest, LoadWithUnknownExtensionAbortsAndKeepsTheBitmap) {
    const std::string path = Write("picture.qqq", {1, 2, 3});
    io_.LoadFromFile(path);
    EXPECT_TRUE(io_.Aborting);
    EXPECT_EQ(io_.LastError(), "unknown file extension");
    EXPECT_TRUE(SamePixels(bmp_, original_));
    // The finish event fires exactly once even though nothing was loaded.
    EXPECT_EQ(finished_, 1);
}

TEST_F(ImageIOTest, LoadRefusalsTellWhy) {
    struct Case {
        std::string name;
        const char* reason;
    };
    // The upper-case "FTP" shows that the scheme is matched without regard to case. The entries
    // that call Write create real files, so those refusals are not caused by a missing file.
    const Case cases[] = {
        {"", "no file name given"},
        {"http://example.com/a.png", "network locations are not supported on this platform"},
        {"FTP://example.com/a.png", "network locations are not supported on this platform"},
        {Write("movie.avi", {1}), "the image data is damaged or in a form this reader does not handle"},
        {Write("photo.wdp", {1}), "format not supported on this platform"}, // HD Photo has no codec here
        {Write("doc.pdf", {1}), "this format cannot be read"},
    };
    for (const auto& c : cases) {
        io_.LoadFromFile(c.name);
        EXPECT_TRUE(io_.Aborting) << c.name;
        // One component serves all the cases, so each load has to replace the reason left by the
        // one before.
        EXPECT_EQ(io_.LastError(), c.reason) << c.name;
        EXPECT_TRUE(SamePixels(bmp_, original_)) << c.name;
    }
    EXPECT_EQ(finished_, static_cast<int>(std::size(cases)));
}

TEST_F(ImageIOTest, SaveWithoutAWriterAbortsAndCreatesNothing) {
    struct Case {
        const char* name;
        const char* reason;
    };
    // The reasons tell three situations apart: a registered format that has no writer, an
    // extension no saver claims, and a format whose codec is absent here.
    const Case cases[] = {
        {"page.cur", "this format cannot be written"},
        {"page.wmf", "this format cannot be written"},
        {"page.crw", "this format cannot be written"},
        {"page.qqq", "unknown file extension"},
        {"page.avi", "unknown file extension"},
        {"page.hdp", "format not supported on this platform"},
        {"page.iev", "format not supported on this platform"},
    };
    for (const auto& c : cases) {
        io_.SaveToFile(dir_.File(c.name));
        EXPECT_TRUE(io_.Aborting) << c.name;
        EXPECT_EQ(io_.LastError(), c.reason) << c.name;
    }
    // The refusal has to come before anything is created, temporary files included.
    EXPECT_EQ(FilesInDir(), 0u);
}

TEST_F(ImageIOTest, LoadFromFileFormatWithAnUnregisteredIdAborts) {
    const std::string path = Write("a.bin", {1, 2, 3});
    io_.LoadFromFileFormat(path, 777);
    EXPECT_TRUE(io_.Aborting);
    EXPECT_TRUE(SamePixels(bmp_, original_));
    EXPECT_EQ(finished_, 1);
}

// ------------------------------------------------------------------ the common loader steps

TEST_F(ImageIOTest, LoaderFillsTheRecordAndRepairsTheResolution) {
    TIECodecOverride fake({ioHDP, &FakeRead, &FakeWrite});
    // The last two arguments are the resolutions, 0 and 1, both under the limit of 2 checked
    // below.
    const std::string path = Write("scan.wdp", FakeFile(3, 2, 0, 1));
    io_.Params().TIFF_DOCUMENTNAME = "stale";
    int dpiSeen = 0;
    io_.OnDpiChanged = [&](int dx, int) { dpiSeen = dx; };
    io_.LoadFromFile(path);
    EXPECT_FALSE(io_.Aborting) << io_.LastError();
    EXPECT_EQ(io_.LastError(), "");
    EXPECT_EQ(bmp_.Width(), 3);
    EXPECT_EQ(bmp_.PixelFormat(), ie8g);
    EXPECT_EQ(io_.Params().DPIX, 300); // below 2 becomes 300
    EXPECT_EQ(io_.Params().DPIY, 300);
    EXPECT_EQ(io_.Params().FILETYPE, ioHDP);
    EXPECT_EQ(io_.Params().FILENAME, path);
    EXPECT_EQ(io_.Params().TIFF_DOCUMENTNAME, ""); // ResetInfo ran first
    EXPECT_EQ(dpiSeen, 300);
    EXPECT_EQ(finished_, 1);
}

TEST_F(ImageIOTest, NativePixelFormatReachesTheReader) {
    // Static because the codec entry is a plain function pointer: only a lambda without captures
    // converts to one, and such a lambda cannot reach an ordinary local.
    static bool seen = false;
    TIECodecOverride fake({ioHDP,
                           [](TStream&, TIEBitmap& b, TIOParamsVals& p, TProgressRec&, bool) {
                               seen = p.ISNATIVEPIXELFORMAT;
                               b.Allocate(1, 1, ie8g);
                           },
                           nullptr});
    const std::string path = Write("a.hdp", {0});
    // True comes first because seen starts out false; the second round shows that the setting is
    // passed on anew for each load.
    for (bool native : {true, false}) {
        io_.NativePixelFormat = native;
        io_.LoadFromFile(path);
        EXPECT_EQ(seen, native);
    }
}

TEST_F(ImageIOTest, AutoAdjustDPIStretchesTheLowResolutionAxis) {
    TIECodecOverride fake({ioHDP, &FakeRead, nullptr});
    io_.AutoAdjustDPI = true;
    // 100 dpi across and 200 down: the width grows to 3 * 200 / 100 = 6 and the height stays at 2.
    io_.LoadFromFile(Write("a.hdp", FakeFile(3, 2, 100, 200)));
    ASSERT_FALSE(io_.Aborting);
    EXPECT_EQ(bmp_.Width(), 6);
    EXPECT_EQ(bmp_.Height(), 2);
    EXPECT_EQ(io_.Params().DPIX, 200);
    EXPECT_EQ(io_.Params().DPIY, 200);
    // Nearest neighbour: each source pixel twice.
    EXPECT_EQ(bmp_.GetScanLine(1)[4], bmp_.GetScanLine(1)[5]);
    // Row 1 of the source holds 13, 14 and 15. Columns 4 and 5 both come from source column 2,
    // hence 15.
    EXPECT_EQ(bmp_.GetScanLine(1)[5], 10 + 3 + 2);
}

TEST_F(ImageIOTest, FilteredAutoAdjustDPIResamplesToTheSameSize) {
    TIECodecOverride fake({ioHDP, &FakeRead, nullptr});
    io_.AutoAdjustDPI = true;
    io_.FilteredAdjustDPI = true;
    // Here the vertical axis is the low one, so the height becomes 4 * 150 / 50 = 12. The record
    // has to follow the bitmap, which the HEIGHT check covers.
    io_.LoadFromFile(Write("a.hdp", FakeFile(2, 4, 150, 50)));
    ASSERT_FALSE(io_.Aborting) << io_.LastError();
    EXPECT_EQ(bmp_.Width(), 2);
    EXPECT_EQ(bmp_.Height(), 12);
    EXPECT_EQ(io_.Params().HEIGHT, 12);
    EXPECT_EQ(io_.Params().DPIY, 150);
}

TEST_F(ImageIOTest, DamagedDataAbortsButKeepsTheDecodedRows) {
    TIECodecOverride fake({ioHDP, &FakeRead, nullptr});
    // The header promises three rows but only one follows. That row holds 10 to 13, which is why
    // its last pixel is 13 below.
    io_.LoadFromFile(Write("a.hdp", FakeFile(4, 3, 72, 72, 1)));
    EXPECT_TRUE(io_.Aborting);
    EXPECT_FALSE(io_.LastError().empty());
    ASSERT_EQ(bmp_.Height(), 3);
    EXPECT_EQ(bmp_.GetScanLine(0)[3], 13);
}

TEST_F(ImageIOTest, ContentWinsOverTheExtensionInAutoLoads) {
    // A PNG-signature file named .bmp goes to the PNG loader.
    TIECodecOverride fakePng({ioPNG, [](TStream&, TIEBitmap& b, TIOParamsVals&, TProgressRec&, bool) { b.Allocate(9, 9, ie8g); },
                              nullptr});
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.resize(40);
    io_.LoadFromFileAuto(Write("really-png.bmp", png));
    EXPECT_FALSE(io_.Aborting) << io_.LastError();
    EXPECT_EQ(bmp_.Width(), 9);
    EXPECT_EQ(io_.Params().FILETYPE, ioPNG);
}

TEST_F(ImageIOTest, MissingFileThrowsTheStreamErrorAfterFinishing) {
    TIECodecOverride fake({ioHDP, &FakeRead, nullptr});
    EXPECT_THROW(io_.LoadFromFile(dir_.File("missing.hdp")), EFOpenError);
    EXPECT_TRUE(io_.Aborting);
    EXPECT_NE(io_.LastError().find("Cannot open file"), std::string::npos);
    EXPECT_EQ(finished_, 1);
}

// ------------------------------------------------------------------ saving

TEST_F(ImageIOTest, SaveReplacesTheFileOnlyOnSuccess) {
    TIECodecOverride fake({ioHDP, &FakeRead, &FakeWrite});
    const std::string path = Write("out.hdp", {'o', 'l', 'd'});
    ::chmod(path.c_str(), 0640);
    bmp_.Allocate(2, 1, ie8g);
    bmp_.GetScanLine(0)[0] = 7;
    bmp_.GetScanLine(0)[1] = 8;

    io_.Params().PDF_TITLE = "fail"; // the stand-in writer aborts half-way
    io_.SaveToFile(path);
    EXPECT_TRUE(io_.Aborting);
    // The old content must survive a failed save, so the new data cannot go straight into the
    // target file.
    EXPECT_EQ(ReadAll(path), "old");
    EXPECT_EQ(FilesInDir(), 1u); // no temporary file left behind

    // The title triggers the abort in FakeWrite and stays in the record, so it has to be cleared
    // for the second save to succeed.
    io_.Params().PDF_TITLE.clear();
    io_.SaveToFile(path);
    EXPECT_FALSE(io_.Aborting) << io_.LastError();
    EXPECT_EQ(ReadAll(path).substr(0, 4), "FAKE");
    // Eight header bytes plus two pixels.
    EXPECT_EQ(ReadAll(path).size(), 10u);
    EXPECT_EQ(io_.Params().FILETYPE, ioHDP);
    EXPECT_EQ(io_.Params().FILENAME, path);
    EXPECT_EQ(FilesInDir(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The permissions set on the old file carry over to its replacement instead of the defaults
    // for a new file.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ImageIOTest, SaveIntoAMissingFolderThrowsCannotCreate) {
    // Saving needs only the writer, so the reader may be null.
    TIECodecOverride fake({ioHDP, nullptr, &FakeWrite});
    EXPECT_THROW(io_.SaveToFile(dir_.File("no/such/folder/x.hdp")), EFCreateError);
    EXPECT_TRUE(io_.Aborting);
    EXPECT_NE(io_.LastError().find("Cannot create file"), std::string::npos);
    EXPECT_EQ(finished_, 1);
}

TEST_F(ImageIOTest, OtherNamesOfAFormatSaveWithItsSaver) {
    TIECodecOverride fake({ioTGA, nullptr, &FakeWrite});
    const std::string path = dir_.File("x.pix"); // not in the saver list, Targa in the registry
    io_.SaveToFile(path);
    EXPECT_FALSE(io_.Aborting) << io_.LastError();
    EXPECT_EQ(ReadAll(path).substr(0, 4), "FAKE");
    EXPECT_EQ(io_.Params().FILETYPE, ioTGA);
}

TEST_F(ImageIOTest, StreamHeadersFrameTheDataAndLoadBack) {
    TIECodecOverride fake({ioTIFF, &FakeRead, &FakeWrite});
    bmp_.Allocate(3, 1, ie8g);
    bmp_.GetScanLine(0)[2] = 42;
    io_.StreamHeaders = true;
    TMemoryStream s;
    io_.SaveToStreamFormat(s, ioTIFF);
    ASSERT_FALSE(io_.Aborting) << io_.LastError();
    const auto& d = s.Data();
    ASSERT_EQ(d.size(), 12u + 8u + 3u);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 8), std::string("TIFF\0\0\0\0", 8));
    // The length counts only what follows the frame, 8 + 3 = 11, low byte first.
    EXPECT_EQ(d[8], 11);
    EXPECT_EQ(d[9], 0);
    s.SetPosition(0);
    // The frame alone identifies the format here, since the body starts with "FAKE" and is no
    // TIFF.
    EXPECT_EQ(FindStreamFormat(s), ioTIFF);

    TIEBitmap back;
    TImageIO reader(&back);
    reader.StreamHeaders = true;
    s.SetPosition(0);
    reader.LoadFromStream(s);
    ASSERT_FALSE(reader.Aborting) << reader.LastError();
    EXPECT_EQ(back.GetScanLine(0)[2], 42);
    EXPECT_EQ(reader.Params().FILENAME, "");
    // The load stops right behind the framed data, 12 + 11 = 23, so whatever follows in a stream
    // could be read next.
    EXPECT_EQ(s.Position(), 23);

    // A frame cut short: the reader sees only what is there and the load reports the damage.
    TMemoryStream cut(std::vector<uint8_t>(d.begin(), d.end() - 1));
    // The frame still announces 11 bytes but only 10 are left, so the last row cannot be read in
    // full.
    reader.LoadFromStreamFormat(cut, ioTIFF);
    EXPECT_TRUE(reader.Aborting);
}

TEST_F(ImageIOTest, OlderPcxFrameRunsToTheEndOfTheStream) {
    TIECodecOverride fake({ioPCX, &FakeRead, nullptr});
    // This frame is just four bytes with no length, so the data is taken to reach the end of the
    // stream.
    std::vector<uint8_t> framed = {'P', 'C', 'X', 0};
    const auto body = FakeFile(2, 2, 72, 72);
    framed.insert(framed.end(), body.begin(), body.end());
    TMemoryStream s(framed);
    io_.StreamHeaders = true;
    io_.LoadFromStreamFormat(s, ioPCX);
    ASSERT_FALSE(io_.Aborting) << io_.LastError();
    EXPECT_EQ(bmp_.Width(), 2);
    // Without any frame the load is refused and the stream left where it was.
    TMemoryStream bare(body);
    // With StreamHeaders on, a frame is required; data that the reader could decode on its own is
    // still refused.
    io_.LoadFromStreamFormat(bare, ioPCX);
    EXPECT_TRUE(io_.Aborting);
    EXPECT_EQ(bare.Position(), 0);
}

// ------------------------------------------------------------------ formats added from outside

void OutsideRead(TStream&, TIEBitmap& b, TIOParamsVals& p, TProgressRec&, bool) {
    // The author field serves as a switch. It works because the load keeps it, while
    // TIFF_DOCUMENTNAME is cleared before reading.
    if (p.PDF_AUTHOR == "throw") throw std::runtime_error("reader exploded");
    b.Allocate(5, 5, ie24RGB);
}
void OutsideWrite(TStream& s, TIEBitmap& b, TIOParamsVals&, TProgressRec&) {
    // The output is a single byte naming the pixel format received, so a test can see what the
    // saver handed over.
    const uint8_t fmt = static_cast<uint8_t>(b.PixelFormat());
    s.WriteExact(&fmt, 1);
}

TEST_F(ImageIOTest, FormatsAddedFromOutsideUseTheirEntryPoints) {
    TIEFileFormatInfo e;
    e.FormatId = 600;
    e.DisplayName = "Outside";
    e.ExtensionList = "OUTX";
    e.ReadEntry = &OutsideRead;
    e.WriteEntry = &OutsideWrite;
    // The entry stays in the shared registry until the removal at the end. The checks in between
    // are EXPECTs, so a failed one does not return early and leave it behind.
    IEFileFormatAdd(e);

    const std::string path = Write("a.outx", {0});
    io_.LoadFromFile(path);
    EXPECT_FALSE(io_.Aborting) << io_.LastError();
    EXPECT_EQ(bmp_.Width(), 5);
    EXPECT_EQ(io_.Params().FILETYPE, 600);

    // A reader that throws: LoadFromFile turns it into Aborting, LoadFromFileFormat lets it through.
    io_.Params().PDF_AUTHOR = "throw";
    io_.LoadFromFile(path);
    EXPECT_TRUE(io_.Aborting);
    EXPECT_EQ(io_.LastError(), "reader exploded");
    // The exception type matters as well: the caller gets the reader's own std::runtime_error, not
    // a stream error.
    EXPECT_THROW(io_.LoadFromFileFormat(path, 600), std::runtime_error);
    io_.Params().PDF_AUTHOR.clear();

    // The writer gets 24-bit colour (or 1-bit) only.
    bmp_.Allocate(2, 2, ie8g);
    const std::string out = dir_.File("b.outx");
    io_.SaveToFile(out);
    EXPECT_FALSE(io_.Aborting) << io_.LastError();
    // The bitmap was 8-bit grey, so a byte equal to ie24RGB proves that it was converted before
    // the writer ran.
    EXPECT_EQ(ReadAll(out), std::string(1, static_cast<char>(ie24RGB)));
    IEFileFormatRemove(600);
}

} // namespace
