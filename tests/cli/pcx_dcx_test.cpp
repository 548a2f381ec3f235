// vellumor-cli info, export and edit on PCX images and DCX documents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codecs/pcx/dcx.h"
#include "imageio/imageio.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/cli_run.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// A three-page DCX: page k is 30 + 10k pixels wide at 100 + 50k dpi; page 1 is 24-bit, the others 1-bit.
std::string ThreePages(const TempDir& dir) {
    TImageMView v;
    for (int k = 0; k < 3; ++k) {
        TIEBitmap page(30 + 10 * k, 20, k == 1 ? ie24RGB : ie1g);
        page.Fill(kWhite);
        page.FillRect(2, 2, 8 + k, 9, k == 1 ? TRGB::FromRGB(200, 10, 10) : kBlack);
        // The page has to exist before SetImage and GetParams can address it. Since k counts up
        // from 0, each insert lands at the end.
        v.InsertImageEx(k);
        v.SetImage(k, page);
        TIOParamsVals* rec = v.GetImageMIO().GetParams(k);
        // Depth and sample count follow the bitmap: 8 bits x 3 samples for the 24-bit page 1, and
        // 1 x 1 for the two-level pages.
        rec->BITSPERSAMPLE = k == 1 ? 8 : 1;
        rec->SAMPLESPERPIXEL = k == 1 ? 3 : 1;
        // The resolutions are 100, 150 and 200 dpi, so a page that took its neighbour's record
        // would show up in the info test.
        rec->DPIX = rec->DPIY = 100 + 50 * k;
    }
    const std::string path = dir.File("three.dcx");
    v.GetImageMIO().SaveToFile(path);
    EXPECT_FALSE(v.GetImageMIO().Aborting);
    return path;
}

// Loads the document through the library, not the CLI, and returns the page widths in order. The
// pages made here have different widths, so the list tells which pages are present and in what
// order.
std::vector<int> Widths(const std::string& dcx) {
    TImageMView v;
    v.GetImageMIO().LoadFromFile(dcx);
    std::vector<int> w;
    for (int i = 0; i < v.GetImageCount(); ++i) w.push_back(v.GetImageWidth(i));
    return w;
}

} // namespace

TEST(CliPcxDcx, InfoDescribesEveryPageOfADocument) {
    TempDir dir;
    const std::string path = ThreePages(dir);
    TCliRun r = Cli("info --json '" + path + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["formatId"], ioDCX);
    ASSERT_EQ(j["pages"], 3);
    for (int k = 0; k < 3; ++k) {
        const auto& p = j["pageInfo"][static_cast<size_t>(k)];
        EXPECT_EQ(p["width"], 30 + 10 * k);
        EXPECT_EQ(p["dpiX"], 100 + 50 * k);
        EXPECT_EQ(p["bitsPerSample"], k == 1 ? 8 : 1);
        EXPECT_EQ(p["samplesPerPixel"], k == 1 ? 3 : 1);
        // No compression was requested when the document was saved; rle is what each page must
        // report.
        EXPECT_EQ(p["compression"], "rle");
    }
}

TEST(CliPcxDcx, ExportGoesBetweenTiffPcxAndDcx) {
    TempDir dir;
    const std::string dcx = ThreePages(dir);
    // The whole document to TIFF and back to DCX keeps every page.
    TCliRun r = Cli("export '" + dcx + "' '" + dir.File("doc.tif") + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = Cli("export '" + dir.File("doc.tif") + "' '" + dir.File("again.dcx") + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Widths(dir.File("again.dcx")), (std::vector<int>{30, 40, 50}));

    // One page to PCX, and a PCX to a one-page DCX.
    r = Cli("export --page 2 '" + dcx + "' '" + dir.File("page2.pcx") + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = Cli("info --json '" + dir.File("page2.pcx") + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["formatId"], ioPCX);
    // Page 2 is the last of the zero-based pages, 30 + 10 * 2 = 50 pixels wide, and it must stay
    // 1-bit on the way to PCX.
    EXPECT_EQ(j["pageInfo"][0]["width"], 50);
    EXPECT_EQ(j["pageInfo"][0]["bitsPerSample"], 1);
    r = Cli("export '" + dir.File("page2.pcx") + "' '" + dir.File("one.dcx") + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Widths(dir.File("one.dcx")), (std::vector<int>{50}));
}

TEST(CliPcxDcx, EditChangesThePagesOfADocument) {
    TempDir dir;
    const std::string dcx = ThreePages(dir);
    // A width of 70 occurs in no page of ThreePages, so the inserted page can be recognised in the
    // result.
    TIEBitmap extra(70, 20, ie1g);
    extra.Fill(kBlack);
    TImageIO io(&extra);
    io.Params().BITSPERSAMPLE = 1;
    io.SaveToFile(dir.File("extra.pcx"));
    ASSERT_FALSE(io.Aborting);
    // The options take effect from left to right, so @1 counts positions after the delete. The
    // expected list has one page from --append, the 30 pixel wide first page, although the file
    // named there has three.
    TCliRun r = Cli("edit '" + dcx + "' -o '" + dir.File("edited.dcx") + "' --delete 0 --insert '" + dir.File("extra.pcx") +
                        "@1' --append '" + dcx + "' --reverse",
                    dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // [40, 50] -> [40, 70, 50] -> [40, 70, 50, 30] -> reversed.
    EXPECT_EQ(Widths(dir.File("edited.dcx")), (std::vector<int>{30, 50, 70, 40}));
}

TEST(CliPcxDcx, ADamagedDocumentFailsWithAReason) {
    TempDir dir;
    const std::string path = dir.File("bad.dcx");
    {
        // The inner scope closes the stream before the CLI opens the file. The 15 bytes are fewer
        // than the 128 of one PCX header, so no page can be read from them.
        TFileStream f(path, TFileMode::fmCreate);
        const uint8_t bytes[] = {0xB1, 0x68, 0xDE, 0x3A, 0x0C, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
        f.Write(bytes, sizeof bytes);
    }
    TCliRun r = Cli("info '" + path + "'", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    // Export has to load the page itself and not just describe it, so it is checked separately for
    // a failure status and a message.
    r = Cli("export '" + path + "' '" + dir.File("out.tif") + "'", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
}

} // namespace vellumor::test
