// Metadata written by other programs survives a document load and save through the multi-image
// component: exiftool finds the same values in what we save.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "imageio/imageio.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// exiftool's values of one page ("-IFD0:all" and its sub-directories by default), numbers as numbers.
std::map<std::string, std::string> ExifTool(const std::string& path) {
    std::map<std::string, std::string> m;
    std::istringstream in(RunCommand("exiftool -args -n '" + path + "' 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (!line.empty() && line[0] == '-' && eq != std::string::npos) m.emplace(line.substr(1, eq - 1), line.substr(eq + 1));
    }
    return m;
}

// Loads the document through the multi-image component and saves it as a new TIFF.
void LoadAndSave(const std::string& in, const std::string& out) {
    TImageMView view;
    TImageMIO& mio = view.GetImageMIO();
    mio.LoadFromFile(in);
    ASSERT_FALSE(mio.Aborting);
    ASSERT_EQ(view.GetImageCount(), 2);
    mio.SaveToFile(out);
    ASSERT_FALSE(mio.Aborting);
}

// Two LZW pages of our own, the first one then given metadata by `command` (the file's name appended).
std::string Document(const TempDir& dir, const std::string& command) {
    const std::string path = dir.File("doc.tif");
    for (int k = 0; k < 2; ++k) {
        TIEBitmap b(9 + k, 5, ie24RGB);
        b.Fill(TRGB::FromRGB(static_cast<uint8_t>(40 * k), 90, 200));
        TImageIO io(&b);
        io.Params().BITSPERSAMPLE = 8;
        io.Params().SAMPLESPERPIXEL = 3;
        io.Params().TIFF_COMPRESSION = ioTIFF_LZW;
        io.Params().TIFF_IMAGEINDEX = k;
        if (k == 0) io.SaveToFileTIFF(path);
        else io.InsertToFileTIFF(path);
    }
    if (RunCommand(command + " '" + path + "' 2>&1; echo status=$?").find("status=0") == std::string::npos) return {};
    return path;
}

TEST(TIFFMetadataDocument, ExiftoolMetadataSurvivesLoadAndSave) {
    if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    TempDir dir;
    const std::string src = Document(
        dir, "exiftool -q -overwrite_original -Make=Scanner -Model=S-100 -Copyright='(c) Owner' -ExposureTime=1/60 "
             "-FNumber=4 -ISO=100 -DateTimeOriginal='2023:10:11 12:13:14' -UserComment=comment "
             "-GPSLatitude=45.25 -GPSLatitudeRef=N -GPSLongitude=3.5 -GPSLongitudeRef=W -GPSAltitude=100 "
             "-IPTC:Headline=News -IPTC:Keywords=one -IPTC:Keywords=two -XMP-dc:Creator=Writer");
    ASSERT_FALSE(src.empty()) << "exiftool failed";
    const std::string out = dir.File("saved.tif");
    LoadAndSave(src, out);
    const auto before = ExifTool(src), after = ExifTool(out);
    for (const char* key : {"Make", "Model", "Copyright", "ExposureTime", "FNumber", "ISO", "DateTimeOriginal", "UserComment",
                            "GPSLatitude", "GPSLatitudeRef", "GPSLongitude", "GPSLongitudeRef", "GPSAltitude",
                            "GPSVersionID", "Headline", "Keywords", "Creator"}) {
        ASSERT_EQ(before.count(key), 1u) << key;
        EXPECT_EQ(after.count(key) ? after.at(key) : "<missing>", before.at(key)) << key;
    }
}

// ImageMagick keeps a colour profile, a description and the colour description of the page directory.
TEST(TIFFMetadataDocument, ImageMagickMetadataSurvivesLoadAndSave) {
    const std::string icc = "/usr/share/color/icc/ghostscript/srgb.icc";
    if (!HaveTool("convert") || !HaveTool("exiftool")) GTEST_SKIP() << "ImageMagick's convert or exiftool is not installed";
    if (!std::filesystem::exists(icc)) GTEST_SKIP() << "no ICC profile at " << icc;
    TempDir dir;
    const std::string src = dir.File("im.tif");
    const std::string made = RunCommand("convert -size 8x6 xc:'#336699' -size 7x6 xc:red -depth 8 -profile '" + icc +
                                        "' -set comment 'IM words' -compress lzw '" + src + "' 2>&1; echo status=$?");
    ASSERT_NE(made.find("status=0"), std::string::npos) << made;
    const std::string out = dir.File("saved.tif");
    LoadAndSave(src, out);
    const auto before = ExifTool(src), after = ExifTool(out);
    for (const char* key : {"ImageDescription", "ProfileDescription", "ProfileCopyright", "MediaWhitePoint", "RedMatrixColumn"}) {
        ASSERT_EQ(before.count(key), 1u) << key;
        EXPECT_EQ(after.count(key) ? after.at(key) : "<missing>", before.at(key)) << key;
    }
    // Rationals are stored again as the nearest fraction within 5e-9.
    for (const char* key : {"WhitePoint", "PrimaryChromaticities"}) {
        ASSERT_EQ(before.count(key), 1u) << key;
        ASSERT_EQ(after.count(key), 1u) << key;
        std::istringstream a(before.at(key)), b(after.at(key));
        double x = 0, y = 0;
        int n = 0;
        while (a >> x && b >> y) {
            EXPECT_NEAR(x, y, 1e-8) << key;
            ++n;
        }
        EXPECT_EQ(n, std::string(key) == "WhitePoint" ? 2 : 6);
    }
}

} // namespace
} // namespace vellumor::test
