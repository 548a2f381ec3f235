// vellumor-cli info and export on documents written by our own TIFF writer.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/wait.h>

#include "codecs/tiff/tiff.h"
#include "imageio/imageio.h"
#include "support/cli_run.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// A two-page document: a 1-bit G4 page at 200 dpi, then a 24-bit LZW page at 150 dpi.
std::string TwoPages(const TempDir& dir) {
    const std::string path = dir.File("two.tif");
    // The sizes 40 x 30 and 25 x 12 differ on purpose in effect: the tests below tell the two
    // pages apart by width alone.
    TIEBitmap bw(40, 30, ie1g);
    bw.Fill(kWhite);
    bw.FillRect(5, 5, 20, 9, kBlack);
    TImageIO a(&bw);
    a.Params().BITSPERSAMPLE = 1;
    a.Params().SAMPLESPERPIXEL = 1;
    a.Params().TIFF_COMPRESSION = ioTIFF_G4FAX;
    a.Params().SetDpi(200);
    a.SaveToFileTIFF(path);
    TIEBitmap rgb(25, 12, ie24RGB);
    rgb.Fill(TRGB::FromRGB(10, 120, 250));
    TImageIO b(&rgb);
    b.Params().BITSPERSAMPLE = 8;
    b.Params().SAMPLESPERPIXEL = 3;
    b.Params().TIFF_COMPRESSION = ioTIFF_LZW;
    b.Params().SetDpi(150);
    // The index is zero-based and must be set before the insert; 1 puts this page after the one
    // already in the file.
    b.Params().TIFF_IMAGEINDEX = 1;
    b.InsertToFileTIFF(path);
    return path;
}

TEST(CliInfo, DescribesEveryPage) {
    TempDir dir;
    const std::string path = TwoPages(dir);
    TCliRun r = Cli("info --json '" + path + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["formatId"], 1);
    ASSERT_EQ(j["pages"], 2);
    const auto& p0 = j["pageInfo"][0];
    EXPECT_EQ(p0["width"], 40);
    EXPECT_EQ(p0["height"], 30);
    EXPECT_EQ(p0["dpiX"], 200);
    EXPECT_EQ(p0["bitsPerSample"], 1);
    EXPECT_EQ(p0["compression"], "g4");
    // TwoPages sets no photometric for either page, so these checks cover the values that are
    // stored when the caller leaves it alone.
    EXPECT_EQ(p0["photometric"], "whiteiszero");
    const auto& p1 = j["pageInfo"][1];
    EXPECT_EQ(p1["width"], 25);
    EXPECT_EQ(p1["samplesPerPixel"], 3);
    EXPECT_EQ(p1["compression"], "lzw");
    EXPECT_EQ(p1["photometric"], "rgb");
    EXPECT_EQ(p1["dpiY"], 150);

    TCliRun text = Cli("info '" + path + "'", dir);
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("pages: 2"), std::string::npos);
}

TEST(CliInfo, UnreadableFileFailsWithReason) {
    TempDir dir;
    // Nothing creates this file, so the run must end with status 1 and some text on the error
    // stream.
    TCliRun missing = Cli("info '" + dir.File("nothing.tif") + "'", dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(missing.err.empty());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the CLI opens it.
    std::ofstream(dir.File("junk.tif")) << "not an image at all";
    TCliRun junk = Cli("info '" + dir.File("junk.tif") + "'", dir);
    EXPECT_EQ(junk.status, 1);
    EXPECT_NE(junk.err.find("unknown format"), std::string::npos);
}

TEST(CliInfo, PageCountOfOtherMultiImageAndSingleImageFormats) {
    // The icon is made by ImageMagick's convert, so the test needs that program and stops at the
    // assertion if the command fails.
    TempDir dir;
    // An icon of three images (one page each), and a PNG (one page).
    ASSERT_EQ(std::system(("convert -size 16x16 xc:red -size 32x32 xc:blue -size 48x48 xc:lime '" + dir.File("three.ico") +
                           "' 2>/dev/null").c_str()),
              0);
    TIEBitmap rgb(21, 9, ie24RGB);
    rgb.Fill(TRGB::FromRGB(1, 2, 3));
    TImageIO png(&rgb);
    // Only the resolution is set here; the 8 bits and 3 samples expected below have to follow from
    // the 24-bit bitmap.
    png.Params().SetDpi(96);
    png.SaveToFile(dir.File("one.png"));
    ASSERT_FALSE(png.Aborting);

    TCliRun ico = Cli("info --json '" + dir.File("three.ico") + "'", dir);
    ASSERT_EQ(ico.status, 0) << ico.err;
    const auto ij = nlohmann::json::parse(ico.out);
    EXPECT_EQ(ij["formatId"], ioICO);
    ASSERT_EQ(ij["pages"], 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ij["pageInfo"][i]["index"], i);
        // The images were given to convert in growing order, so the sizes 16, 32 and 48 also prove
        // that pages keep the order of the icon's entries.
        EXPECT_EQ(ij["pageInfo"][i]["width"], 16 * (i + 1));
        EXPECT_EQ(ij["pageInfo"][i]["height"], 16 * (i + 1));
    }

    TCliRun one = Cli("info --json '" + dir.File("one.png") + "'", dir);
    ASSERT_EQ(one.status, 0) << one.err;
    const auto pj = nlohmann::json::parse(one.out);
    EXPECT_EQ(pj["formatId"], ioPNG);
    ASSERT_EQ(pj["pages"], 1);
    EXPECT_EQ(pj["pageInfo"][0]["width"], 21);
    EXPECT_EQ(pj["pageInfo"][0]["height"], 9);
    EXPECT_EQ(pj["pageInfo"][0]["bitsPerSample"], 8);
    EXPECT_EQ(pj["pageInfo"][0]["samplesPerPixel"], 3);
    // PNG stores density per metre: 96 dpi becomes about 3780 pixels per metre, and info must turn
    // that back into a whole 96.
    EXPECT_EQ(pj["pageInfo"][0]["dpiX"], 96);
}

TEST(CliInfo, SmallFilesDeclaringHugeImagesAreDescribed) {
    // A few dozen bytes each, declaring 60000 x 60000 pixels (about 10 GB as RGB): info reports the
    // header without decoding, so it needs no memory for the pixels and does not call the file damaged.
    TempDir dir;
    // Appends the low bytes of v, least significant first, as BMP and TGA headers want them: 60000
    // is 0xEA60, so two bytes give 60 EA and four give 60 EA 00 00.
    auto le = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string bmp = "BM";
    // The sizes must agree with each other: 14 bytes of file header and 40 of info header put the
    // pixels at 54, and 16 bytes of pixel data make 70 in all.
    le(bmp, 70, 4);
    le(bmp, 0, 4);
    le(bmp, 54, 4);
    le(bmp, 40, 4);
    le(bmp, 60000, 4);
    le(bmp, 60000, 4);
    le(bmp, 1, 2);
    le(bmp, 24, 2);
    // The first 24 zeros complete the 40-byte info header, of which 16 bytes are written above;
    // the other 16 stand in the place of the pixels.
    bmp += std::string(24 + 16, '\0');
    // The length is passed explicitly because the literal starts with a NUL, which would otherwise
    // end the string at once. With the nine zeros, the two sizes and the two bytes after them, the
    // header comes to the 18 bytes of a TGA.
    std::string tga("\0\0\x02", 3);
    tga += std::string(9, '\0');
    le(tga, 60000, 2);
    le(tga, 60000, 2);
    tga += std::string("\x18\x20", 2) + std::string(16, '\0');
    // The header promises 60000 x 60000 x 3 bytes and 16 follow, so a reader that tried to decode
    // the pixels would run out of data.
    const std::string pnm = "P6\n60000 60000\n255\n" + std::string(16, '\0');
    const std::pair<const char*, const std::string*> files[] = {{"huge.bmp", &bmp}, {"huge.tga", &tga}, {"huge.ppm", &pnm}};
    for (const auto& [name, bytes] : files) {
        // Binary mode keeps the header bytes unchanged, and the temporary stream closes the file
        // before the CLI reads it.
        std::ofstream(dir.File(name), std::ios::binary) << *bytes;
        TCliRun r = Cli("info --json '" + dir.File(name) + "'", dir);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        const auto j = nlohmann::json::parse(r.out);
        ASSERT_EQ(j["pages"], 1) << name;
        EXPECT_EQ(j["pageInfo"][0]["width"], 60000) << name;
        EXPECT_EQ(j["pageInfo"][0]["height"], 60000) << name;
    }
}

TEST(CliInfo, BrokenTiffFailsWithReason) {
    TempDir dir;
    // A TIFF header whose first directory lies past the end of the file.
    const std::string path = dir.File("cut.tif");
    // The directory offset is 0xF0, or 240, while the file is 8 + 20 = 28 bytes long. The explicit
    // length 8 keeps the NUL bytes inside the literal.
    std::ofstream(path, std::ios::binary) << std::string("II*\0\xF0\0\0\0", 8) << std::string(20, '\0');
    TCliRun r = Cli("info '" + path + "'", dir);
    EXPECT_EQ(r.status, 1);
    // The message has to name the file, and standard output has to stay empty, so a script never
    // gets half a description along with the failure status.
    EXPECT_NE(r.err.find("cut.tif"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST(CliExport, PageWithCompressionAndDepth) {
    TempDir dir;
    const std::string path = TwoPages(dir);
    const std::string out = dir.File("page1.tif");
    // Page 1 is the second page, the 25 pixel wide RGB one; asking for 8 bits and 1 sample forces
    // it down to one byte per pixel.
    TCliRun r = Cli("export --page 1 --compression packbits --bits 8 --samples 1 '" + path + "' '" + out + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    TIEBitmap bmp;
    TImageIO io(&bmp);
    // Loading also fills Params from the file, so the checks below see what was really stored and
    // not what was asked for.
    io.LoadFromFileTIFF(out);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(bmp.Width(), 25);
    EXPECT_EQ(io.Params().TIFF_COMPRESSION, ioTIFF_PACKBITS);
    EXPECT_EQ(io.Params().SAMPLESPERPIXEL, 1);
    EXPECT_EQ(io.Params().TIFF_PHOTOMETINTEPRET, ioTIFF_RGBPALETTE);
    // The page has a single colour, which fits in a palette, so the reduction must give back
    // exactly the same RGB value.
    EXPECT_EQ(bmp.GetPixelRGB(3, 3), TRGB::FromRGB(10, 120, 250));

    // The document has pages 0 and 1, so 4 is out of range and must fail instead of falling back
    // to another page.
    TCliRun beyond = Cli("export --page 4 '" + path + "' '" + dir.File("x.tif") + "'", dir);
    EXPECT_EQ(beyond.status, 1);
    EXPECT_FALSE(beyond.err.empty());
    TCliRun badOption = Cli("export --compression rle '" + path + "' '" + dir.File("y.tif") + "'", dir);
    EXPECT_NE(badOption.status, 0);
}

TEST(CliExport, WholeDocumentWithoutPage) {
    TempDir dir;
    const std::string path = TwoPages(dir);
    const std::string out = dir.File("both.tif");
    TCliRun r = Cli("export --compression lzw '" + path + "' '" + out + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    TCliRun info = Cli("info --json '" + out + "'", dir);
    ASSERT_EQ(info.status, 0) << info.err;
    const auto j = nlohmann::json::parse(info.out);
    ASSERT_EQ(j["pages"], 2);
    EXPECT_EQ(j["pageInfo"][0]["width"], 40);
    EXPECT_EQ(j["pageInfo"][1]["width"], 25);
    // The first page was stored as G4, so lzw here shows that the option applies to the whole
    // document and replaces the pages' own compression.
    EXPECT_EQ(j["pageInfo"][0]["compression"], "lzw");
    EXPECT_EQ(j["pageInfo"][1]["compression"], "lzw");
}

} // namespace
} // namespace vellumor::test
