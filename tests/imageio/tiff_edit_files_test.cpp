// Page editing of TIFF files through the image components: deleting pages and replacing one write
// beside the file and replace it when complete; the pages not touched keep their stored bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/tiff/tiff.h"
#include "imageio/imageio.h"
#include "imageio/tiff_edit_files.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A page of the given width with a pattern told apart by `seed`.
TIEBitmap Page(int width, int seed) {
    TIEBitmap b(width, 20, ie1g);
    for (int y = 0; y < 20; ++y)
        for (size_t i = 0; i < b.RowLen(); ++i) b.GetScanLine(y)[i] = static_cast<uint8_t>((y + seed) % 3 ? 0xFF : 0x3C);
    return b;
}

// An image component writing a G4 page of `b` as page `index`.
void AsG4Page(TImageIO& io, int index) {
    io.Params().BITSPERSAMPLE = 1;
    io.Params().SAMPLESPERPIXEL = 1;
    io.Params().TIFF_COMPRESSION = ioTIFF_G4FAX;
    io.Params().TIFF_IMAGEINDEX = index;
}

// A G4 document of pages of widths 40, 50, 60.
std::string ThreePages(const TempDir& dir) {
    const std::string path = dir.File("three.tif");
    for (int k = 0; k < 3; ++k) {
        TIEBitmap b = Page(40 + 10 * k, k);
        TImageIO io(&b);
        AsG4Page(io, k);
        if (k == 0) io.SaveToFileTIFF(path);
        else io.InsertToFileTIFF(path);
        EXPECT_FALSE(io.Aborting);
    }
    return path;
}

std::vector<int> Widths(const std::string& path) {
    std::vector<int> w;
    const int n = EnumTIFFIm(path);
    for (int k = 0; k < n; ++k) {
        TIEBitmap b;
        TImageIO io(&b);
        io.Params().TIFF_IMAGEINDEX = k;
        io.LoadFromFileTIFF(path);
        w.push_back(b.Width());
    }
    return w;
}

TEST(TIFFEditFiles, DeleteExtractInsert) {
    TempDir dir;
    const std::string path = ThreePages(dir);
    const std::string copy = dir.File("copy.tif");
    std::filesystem::copy_file(path, copy);
    const std::vector<int> del = {0, 2};
    EXPECT_EQ(DeleteTIFFImGroup(copy, del), 1);
    EXPECT_EQ(Widths(copy), (std::vector<int>{50}));

    EXPECT_TRUE(ExtractTIFFImageFile(path, dir.File("one.tif"), 2));
    EXPECT_EQ(Widths(dir.File("one.tif")), (std::vector<int>{60}));

    // The output may be one of the sources.
    EXPECT_EQ(InsertTIFFImageFile(path, dir.File("one.tif"), path, 1), 4);
    EXPECT_EQ(Widths(path), (std::vector<int>{40, 60, 50, 60}));
    EXPECT_EQ(DeleteTIFFIm(path, 3), 3);
    EXPECT_EQ(Widths(path), (std::vector<int>{40, 60, 50}));
}

TEST(TIFFEditFiles, AFileThatIsNotATiffIsLeftAsItWas) {
    TempDir dir;
    const std::string path = dir.File("text.tif");
    std::ofstream(path) << "not a TIFF document at all";
    const std::vector<uint8_t> before = FileBytes(path);
    EXPECT_EQ(DeleteTIFFIm(path, 0), 0);
    EXPECT_EQ(FileBytes(path), before);
    EXPECT_FALSE(ExtractTIFFImageFile(path, dir.File("out.tif"), 0));
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.tif")));
    EXPECT_THROW(DeleteTIFFIm(dir.File("missing.tif"), 0), std::exception);
}

TEST(TIFFEditFiles, ReplaceSwapsOnePage) {
    TempDir dir;
    const std::string path = ThreePages(dir);
    TIEBitmap b = Page(72, 9);
    TImageIO io(&b);
    AsG4Page(io, 1);
    EXPECT_EQ(io.ReplaceFileTIFF(path), 3);
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(Widths(path), (std::vector<int>{40, 72, 60}));

    // A big-endian document is not touched: the writer appends little-endian pages only.
    const std::string big = dir.File("big.tif");
    std::vector<uint8_t> mm = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    std::ofstream(big, std::ios::binary).write(reinterpret_cast<const char*>(mm.data()), static_cast<std::streamsize>(mm.size()));
    TImageIO io2(&b);
    io2.Params().TIFF_IMAGEINDEX = 0;
    EXPECT_EQ(io2.ReplaceFileTIFF(big), 0);
    EXPECT_TRUE(io2.Aborting);
    EXPECT_EQ(FileBytes(big), mm);
}

} // namespace
} // namespace vellumor::test

namespace vellumor::test {
namespace {

std::vector<std::vector<uint8_t>> PagePixels(const std::string& path) {
    std::vector<std::vector<uint8_t>> pages;
    const int n = EnumTIFFIm(path);
    for (int k = 0; k < n; ++k) {
        TIEBitmap b;
        TImageIO io(&b);
        io.Params().TIFF_IMAGEINDEX = k;
        io.LoadFromFileTIFF(path);
        // One byte per pixel: the bits of the row padding are not part of the page.
        std::vector<uint8_t> px;
        for (int y = 0; y < b.Height(); ++y)
            for (int x = 0; x < b.Width(); ++x) px.push_back(static_cast<uint8_t>(b.GetScanLine(y)[x / 8] >> (7 - x % 8) & 1));
        pages.push_back(std::move(px));
    }
    return pages;
}

TIOParamsVals PageParams(const std::string& path, int index) {
    TIEBitmap b;
    TImageIO io(&b);
    io.Params().TIFF_IMAGEINDEX = index;
    io.LoadFromFileTIFF(path);
    return io.Params();
}

TEST(TIFFEditFiles, InjectEXIFReplacesTheMetadataOfOnePageInPlace) {
    TempDir dir;
    const std::string path = ThreePages(dir);
    const auto pixels = PagePixels(path);
    TIOParamsVals p;
    p.EXIF_HASEXIF = true;
    p.EXIF_MAKE = "Scanner Co";
    p.EXIF_DATETIMEORIGINAL = "2024:02:03 04:05:06";
    p.EXIF_GPSVERSIONID = "2.2.0.0";
    p.EXIF_GPSLATITUDEREF = "N";
    p.EXIF_GPSLATITUDEDEGREES = 10;
    ASSERT_EQ(IEInjectTIFFEXIF(nullptr, nullptr, path, path, 1, p), 3);
    EXPECT_EQ(PagePixels(path), pixels);
    EXPECT_EQ(Widths(path), (std::vector<int>{40, 50, 60}));
    TIOParamsVals got = PageParams(path, 1);
    EXPECT_TRUE(got.EXIF_HASEXIF);
    EXPECT_EQ(got.EXIF_MAKE, "Scanner Co");
    EXPECT_EQ(got.EXIF_DATETIMEORIGINAL, "2024:02:03 04:05:06");
    EXPECT_EQ(got.EXIF_GPSLATITUDEDEGREES, 10);
    EXPECT_FALSE(PageParams(path, 0).EXIF_HASEXIF);
    EXPECT_FALSE(PageParams(path, 2).EXIF_HASEXIF);
    const auto size1 = std::filesystem::file_size(path);

    // A second replacement takes the first one's place: nothing of it is left, nothing piles up.
    TIOParamsVals q;
    q.EXIF_HASEXIF = true;
    q.EXIF_MAKE = "Other";
    ASSERT_EQ(IEInjectTIFFEXIF(nullptr, nullptr, path, path, 1, q), 3);
    got = PageParams(path, 1);
    EXPECT_EQ(got.EXIF_MAKE, "Other");
    EXPECT_EQ(got.EXIF_DATETIMEORIGINAL, "");
    EXPECT_EQ(got.EXIF_GPSVERSIONID, "");
    EXPECT_LE(std::filesystem::file_size(path), size1);
    EXPECT_EQ(PagePixels(path), pixels);

    // A page that is not there: nothing written, the file as it was.
    const auto before = FileBytes(path);
    EXPECT_EQ(IEInjectTIFFEXIF(nullptr, nullptr, path, path, 3, q), 0);
    EXPECT_EQ(FileBytes(path), before);
}

TEST(TIFFEditFiles, InjectEXIFBetweenStreams) {
    TempDir dir;
    const std::string path = ThreePages(dir);
    TFileStream in(path, TFileMode::fmOpenRead);
    TMemoryStream out;
    TIOParamsVals p;
    p.EXIF_HASEXIF = true;
    p.EXIF_ARTIST = "Someone";
    ASSERT_EQ(IEInjectTIFFEXIF(&in, &out, "", "", 0, p), 3);
    const std::string copy = dir.File("copy.tif");
    {
        std::ofstream o(copy, std::ios::binary);
        o.write(reinterpret_cast<const char*>(out.Memory()), static_cast<std::streamsize>(out.Size()));
    }
    EXPECT_EQ(PageParams(copy, 0).EXIF_ARTIST, "Someone");
    EXPECT_EQ(PagePixels(copy), PagePixels(path));
}

} // namespace
} // namespace vellumor::test
