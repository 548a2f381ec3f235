// vellumor-cli info --json lists each TIFF page's metadata: EXIF and GPS values, XMP presence and the
// colour profile's description.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "imageio/imageio.h"
#include "support/cli_run.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// Builds the smallest ICC profile the test needs: a 128-byte header, a table with one tag, and a
// description tag holding the text. For "Studio RGB" the total is 167 bytes.
std::vector<uint8_t> ProfileNamed(const std::string& text) {
    // ICC numbers are big-endian, so the top byte goes first: 144 is written as 00 00 00 90.
    auto be32 = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    };
    std::vector<uint8_t> p(128, 0);
    // The signature 'acsp' at offset 36 marks the data as an ICC profile; the rest of the header
    // stays zero except for the size filled in at the end.
    p[36] = 'a', p[37] = 'c', p[38] = 's', p[39] = 'p';
    be32(p, 1);
    p.insert(p.end(), {'d', 'e', 's', 'c'});
    // The tag's data starts right behind the table: 128 header bytes, 4 for the tag count and 12
    // for the single entry make 144. Another entry would move this offset by 12.
    be32(p, 144);
    // The tag's length is 12 bytes of type, reserved field and character count, then the text and
    // its closing NUL: 12 + 10 + 1 = 23 for "Studio RGB".
    be32(p, static_cast<uint32_t>(12 + text.size() + 1));
    p.insert(p.end(), {'d', 'e', 's', 'c', 0, 0, 0, 0});
    be32(p, static_cast<uint32_t>(text.size() + 1));
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    // The header begins with the size of the whole profile, which is known only once the tag data
    // has been appended.
    const uint32_t size = static_cast<uint32_t>(p.size());
    for (int k = 0; k < 4; ++k) p[static_cast<size_t>(k)] = static_cast<uint8_t>(size >> (24 - 8 * k));
    return p;
}

TEST(CliInfo, ListsEachPagesMetadata) {
    TempDir dir;
    const std::string path = dir.File("meta.tif");
    TIEBitmap rgb(6, 4, ie24RGB);
    rgb.Fill(TRGB::FromRGB(200, 10, 10));
    {
        TImageIO io(&rgb);
        io.Params().BITSPERSAMPLE = 8;
        io.Params().SAMPLESPERPIXEL = 3;
        io.Params().TIFF_COMPRESSION = ioTIFF_LZW;
        io.Params().EXIF_HASEXIF = true;
        io.Params().EXIF_MAKE = "Maker";
        io.Params().EXIF_FNUMBER = 4.5;
        io.Params().EXIF_ISOSPEEDRATINGS0 = 800;
        io.Params().EXIF_GPSVERSIONID = "2.2.0.0";
        io.Params().EXIF_GPSLATITUDEREF = "S";
        io.Params().EXIF_GPSLATITUDEDEGREES = 33;
        io.Params().XMP_INFO = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
        io.Params().InputICCProfile = ProfileNamed("Studio RGB");
        io.SaveToFileTIFF(path);
        ASSERT_FALSE(io.Aborting);
    }
    {
        // A second page without any metadata.
        TImageIO io(&rgb);
        // This page uses a new TImageIO, because the one above still carries the EXIF, XMP and
        // profile values, and they would be written to this page too.
        io.Params().BITSPERSAMPLE = 8;
        io.Params().SAMPLESPERPIXEL = 3;
        io.Params().TIFF_COMPRESSION = ioTIFF_LZW;
        io.Params().TIFF_IMAGEINDEX = 1;
        io.InsertToFileTIFF(path);
        ASSERT_FALSE(io.Aborting);
    }
    TCliRun r = Cli("info --json '" + path + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["pages"], 2);
    const auto& p0 = j["pageInfo"][0];
    EXPECT_EQ(p0["exif"]["EXIF_MAKE"], "Maker");
    EXPECT_EQ(p0["exif"]["EXIF_FNUMBER"], 4.5);
    EXPECT_EQ(p0["exif"]["EXIF_ISOSPEEDRATINGS0"], 800);
    // The test never sets this field, so the value has to be supplied by the library.
    EXPECT_EQ(p0["exif"]["EXIF_EXIFVERSION"], "0220");
    EXPECT_EQ(p0["gps"]["EXIF_GPSLATITUDEREF"], "S");
    EXPECT_EQ(p0["gps"]["EXIF_GPSLATITUDEDEGREES"], 33);
    EXPECT_EQ(p0["iccDescription"], "Studio RGB");
    // The presence flags and the tag list stay as they were.
    EXPECT_EQ(p0["metadata"]["xmp"], true);
    EXPECT_EQ(p0["metadata"]["exif"], true);
    EXPECT_EQ(p0["metadata"]["gps"], true);
    EXPECT_EQ(p0["metadata"]["icc"], true);
    const auto& p1 = j["pageInfo"][1];
    // p1 is const, and indexing a const json object requires the key to exist. So exif and gps
    // must be present but empty, while iccDescription is left out altogether and is tested with
    // contains.
    EXPECT_TRUE(p1["exif"].empty());
    EXPECT_TRUE(p1["gps"].empty());
    EXPECT_FALSE(p1.contains("iccDescription"));
    EXPECT_EQ(p1["metadata"]["xmp"], false);
}

// A document tagged by exiftool keeps its metadata when vellumor-cli edit writes it again.
TEST(CliEdit, KeepsMetadataOtherProgramsWrote) {
    if (std::system("command -v exiftool >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
    TempDir dir;
    const std::string path = dir.File("tagged.tif");
    TIEBitmap rgb(6, 4, ie24RGB);
    rgb.Fill(TRGB::FromRGB(20, 200, 10));
    TImageIO io(&rgb);
    io.Params().BITSPERSAMPLE = 8;
    io.Params().SAMPLESPERPIXEL = 3;
    io.Params().TIFF_COMPRESSION = ioTIFF_LZW;
    io.SaveToFileTIFF(path);
    ASSERT_FALSE(io.Aborting);
    // Quiet mode and the redirected error stream make empty output mean success, and
    // -overwrite_original stops exiftool from leaving a backup copy.
    const std::string tag = "exiftool -q -overwrite_original -Make=Cam -FNumber=2 -GPSLatitude=1.5 -GPSLatitudeRef=N "
                            "-IPTC:Headline=Top -XMP-dc:Creator=Me '" + path + "' 2>&1";
    ASSERT_EQ(RunCommand(tag), "");
    const std::string out = dir.File("out.tif");
    // Appending a blank page makes edit write a new document, so the tags of the existing page
    // have to be carried over.
    TCliRun r = Cli("edit '" + path + "' --append-blank -o '" + out + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // With -s3 and -n exiftool prints bare values, one per line and numbers unformatted, so two
    // outputs can be compared as text. The string ends in an open quote that is closed after the
    // path.
    const std::string fields = " -s3 -n -Make -FNumber -GPSLatitude -GPSLatitudeRef -Headline -Creator '";
    const std::string before = RunCommand("exiftool" + fields + path + "'");
    // Checking the tagged file against a literal first means that two equally empty outputs can't
    // pass as a match.
    EXPECT_EQ(before, "Cam\n2\n1.5\nN\nTop\nMe\n");
    EXPECT_EQ(RunCommand("exiftool" + fields + out + "'"), before);
}

} // namespace
} // namespace vellumor::test
