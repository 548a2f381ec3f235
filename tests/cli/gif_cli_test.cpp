// vellumor-cli on GIF documents: info lists the composed pages with their delays, export and edit
// read and write animations.
#include "codecs/gif/gif.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/cli_run.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellumor::test {
namespace {

// Three frames: a 30 x 20 screen, then two smaller frames with their own delays.
std::string Animation(const TempDir& dir) {
    const std::string path = dir.File("anim.gif");
    TImageMView view;
    TImageMIO& mio = view.GetImageMIO();
    const int sizes[3][2] = {{30, 20}, {10, 5}, {7, 7}};
    for (int i = 0; i < 3; ++i) {
        // AppendImage returns the index of the new page, and SetImageMove and GetParams both take
        // it, so the picture and its delay land on the same page.
        const int at = view.AppendImage();
        TIEBitmap b(sizes[i][0], sizes[i][1], ie24RGB);
        b.Fill(TRGB::FromRGB(static_cast<uint8_t>(80 * i), 100, 200));
        view.SetImageMove(at, std::move(b));
        // GIF counts delays in hundredths of a second, so the frames get 25, 0 and 75; info
        // reports milliseconds, which makes 250 and 750 of the first and last. The zero tests a
        // frame that carries no delay of its own.
        mio.GetParams(at)->GIF_DELAYTIME = i == 1 ? 0 : 25 * (i + 1);
        mio.GetParams(at)->GIF_ACTION = ioGIF_None;
    }
    mio.SaveToFile(path);
    // ASSERT macros can't be used in a function that returns a value, so a failed save is recorded
    // here and the path is returned all the same.
    EXPECT_FALSE(mio.Aborting);
    return path;
}

TEST(CliGif, InfoListsComposedPagesAndDelays) {
    TempDir dir;
    const std::string path = Animation(dir);
    TCliRun r = Cli("info --json '" + path + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["formatId"], ioGIF);
    ASSERT_EQ(j["pages"], 3);
    for (int i = 0; i < 3; ++i) {
        // The later frames were saved as 10 x 5 and 7 x 7, but each page must report the 30 x 20
        // screen it is composed on.
        EXPECT_EQ(j["pageInfo"][i]["width"], 30) << i;
        EXPECT_EQ(j["pageInfo"][i]["height"], 20) << i;
    }
    EXPECT_EQ(j["pageInfo"][0]["delay"], 250);
    EXPECT_EQ(j["pageInfo"][1]["delay"], 250) << "no delay: the page before's";
    EXPECT_EQ(j["pageInfo"][2]["delay"], 750);
    TCliRun text = Cli("info '" + path + "'", dir);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("delay 750 ms"), std::string::npos) << text.out;
}

TEST(CliGif, ExportAndEditAnimations) {
    TempDir dir;
    const std::string path = Animation(dir);
    const std::string tif = dir.File("pages.tif");
    TCliRun toTiff = Cli("export '" + path + "' '" + tif + "'", dir);
    ASSERT_EQ(toTiff.status, 0) << toTiff.err;
    const std::string back = dir.File("back.gif");
    TCliRun toGif = Cli("export '" + tif + "' '" + back + "'", dir);
    ASSERT_EQ(toGif.status, 0) << toGif.err;
    // The TIFF in between holds plain pages, so this checks that all three survive both
    // conversions and come back as an animation.
    EXPECT_EQ(EnumGIFIm(back), 3);
    EXPECT_TRUE(_CheckGIFAnimate(back));

    const std::string edited = dir.File("edited.gif");
    TCliRun edit = Cli("edit '" + path + "' -o '" + edited + "' --delete 0 --reverse", dir);
    ASSERT_EQ(edit.status, 0) << edit.err;
    EXPECT_EQ(EnumGIFIm(edited), 2);
    // One page of an animation: the composed frame.
    const std::string png = dir.File("page1.png");
    TCliRun page = Cli("export --page 2 '" + path + "' '" + png + "'", dir);
    ASSERT_EQ(page.status, 0) << page.err;
    TCliRun info = Cli("info --json '" + png + "'", dir);
    ASSERT_EQ(info.status, 0) << info.err;
    // Pages count from 0, so page 2 is the 7 x 7 frame; a width of 30 shows that the whole screen
    // was exported.
    EXPECT_EQ(nlohmann::json::parse(info.out)["pageInfo"][0]["width"], 30);
}

} // namespace
} // namespace vellumor::test
