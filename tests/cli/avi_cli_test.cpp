// vellumor-cli export to AVI and info on AVI files.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "imageio/imageio.h"
#include "support/cli_run.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// A TIFF document of two 24-bit pages of different sizes (the second is scaled into the video).
std::string TwoPageTiff(const TempDir& dir) {
    // The page saved first sets the size that the tests expect of the video, 40x30; the smaller
    // page then goes into the same file at index 1, behind it.
    const std::string path = dir.File("two.tif");
    TIEBitmap a(40, 30, ie24RGB);
    a.Fill(TRGB::FromRGB(200, 30, 30));
    TImageIO first(&a);
    first.SaveToFileTIFF(path);
    TIEBitmap b(20, 10, ie24RGB);
    b.Fill(TRGB::FromRGB(10, 120, 250));
    TImageIO second(&b);
    second.Params().TIFF_IMAGEINDEX = 1;
    second.InsertToFileTIFF(path);
    return path;
}

// The version text is thrown away, so "yes" is the whole output, and it is printed only when
// ffprobe ran and returned 0. Without ffprobe the output is empty and the caller skips that check.
bool HaveFfprobe() { return RunCommand("ffprobe -version >/dev/null 2>&1 && echo yes").find("yes") == 0; }

// Counting frames makes ffprobe read the stream through instead of relying on the header. The line
// comes back in ffprobe's own field order, with the rate before the frame count:
// "mjpeg,40,30,10/1,2" is two frames at 10 per second.
std::string Probe(const std::string& path) {
    return RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=codec_name,width,height,nb_read_frames,r_frame_rate -of csv=p=0 '" +
                      path + "' 2>/dev/null");
}

TEST(CliAvi, ExportWritesTheChosenCompressionAndInfoDescribesIt) {
    TempDir dir;
    const std::string tif = TwoPageTiff(dir);
    struct Case {
        const char* option;
        const char* codec; // as info reports it
        const char* probe; // as ffprobe reports it
    };
    // The lower-case "dib" must work like "DIB", and leaving the option out must give DIB as well.
    for (const Case c : {Case{"--avi-codec MJPG", "MJPG", "mjpeg,40,30,10/1,2\n"},
                         Case{"--avi-codec dib", "DIB", "rawvideo,40,30,10/1,2\n"},
                         Case{"", "DIB", "rawvideo,40,30,10/1,2\n"}}) {
        // The name is built from the codec's first letter and the option's length, so the two DIB
        // cases do not collide: docM16.avi, docD15.avi and docD0.avi.
        const std::string out = dir.File(std::string("doc") + c.codec[0] + std::to_string(std::strlen(c.option)) + ".avi");
        TCliRun r = Cli("export " + std::string(c.option) + " '" + tif + "' '" + out + "'", dir);
        ASSERT_EQ(r.status, 0) << c.option << ": " << r.err;
        TCliRun info = Cli("info --json '" + out + "'", dir);
        ASSERT_EQ(info.status, 0) << info.err;
        const auto j = nlohmann::json::parse(info.out);
        EXPECT_EQ(j["formatId"], 15);
        EXPECT_EQ(j["format"], "AVI Video");
        EXPECT_EQ(j["codec"], c.codec);
        // 100 ms a frame is the same rate that ffprobe gives as 10/1.
        EXPECT_EQ(j["frameDelayMs"], 100);
        ASSERT_EQ(j["pages"], 2);
        // The second page was 20x10 in the TIFF; in the video it has the size of the first.
        EXPECT_EQ(j["pageInfo"][1]["width"], 40);
        EXPECT_EQ(j["pageInfo"][1]["height"], 30);
        if (HaveFfprobe()) {
            EXPECT_EQ(Probe(out), c.probe) << c.option;
        }
    }
    // This reads the file of the MJPG case again, whose option is 16 characters long; changing
    // that option's text changes the name needed here.
    TCliRun text = Cli("info '" + dir.File("docM16.avi") + "'", dir);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("pages: 2"), std::string::npos) << text.out;
}

TEST(CliAvi, AnUnknownCodecIsAUsageError) {
    TempDir dir;
    const std::string tif = TwoPageTiff(dir);
    const std::string out = dir.File("doc.avi");
    TCliRun r = Cli("export --avi-codec XVID '" + tif + "' '" + out + "'", dir);
    EXPECT_NE(r.status, 0);
    // A refused codec must not leave even an empty output file.
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(CliAvi, InfoOnADamagedVideoFails) {
    TempDir dir;
    const std::string path = dir.File("bad.avi");
    // The length is given because the text holds zero bytes, at which a plain C string would end.
    // The RIFF size of 4 covers just the "AVI " type, so no chunk follows.
    WriteText(path, std::string("RIFF\x04\0\0\0AVI ", 12));
    TCliRun r = Cli("info '" + path + "'", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no video stream"), std::string::npos) << r.err;
}

} // namespace
} // namespace vellumor::test
