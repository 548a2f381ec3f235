// vellumor-cli export to PDF: compression, paper and the information fields from the command line.
#include <gtest/gtest.h>

#include <string>

#include "imageio/imageio.h"
#include "support/cli_run.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

std::string TwoLevelTiff(const TempDir& dir) {
    const std::string path = dir.File("in.tif");
    TIEBitmap bw(80, 60, ie1g);
    bw.Fill(kWhite);
    bw.FillRect(5, 5, 40, 20, kBlack);
    TImageIO io(&bw);
    io.Params().BITSPERSAMPLE = 1;
    io.Params().SAMPLESPERPIXEL = 1;
    io.Params().TIFF_COMPRESSION = ioTIFF_G4FAX;
    io.SaveToFileTIFF(path);
    io.Params().TIFF_IMAGEINDEX = 1;
    io.InsertToFileTIFF(path);
    return path;
}

bool HavePdfInfo() { return std::system("command -v pdfinfo >/dev/null 2>&1") == 0; }

} // namespace

TEST(CliExportPdf, OptionsReachTheDocument) {
    if (!HavePdfInfo()) GTEST_SKIP() << "pdfinfo is needed";
    TempDir dir;
    const std::string in = TwoLevelTiff(dir);
    const struct {
        std::string options;
        std::string size;
        std::string filter;
    } cases[] = {
        {"", "595 x 842", "/CCITTFaxDecode"},
        {"--paper Letter --pdf-compression lzw", "612 x 792", "/LZWDecode"},
        {"--paper a4 --pdf-compression rle", "595 x 842", "/RunLengthDecode"},
        {"--paper 300x200 --pdf-compression g3-2d", "300 x 200", "/CCITTFaxDecode"},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string out = dir.File("out" + std::to_string(k++) + ".pdf");
        TCliRun r = Cli("export " + c.options +
                            " --title 'A (title)' --author Me --subject S --keywords 'k1 k2' --creator C --producer P '" +
                            in + "' '" + out + "'",
                        dir);
        ASSERT_EQ(r.status, 0) << c.options << ": " << r.err;
        const std::string info = RunCommand("pdfinfo '" + out + "'");
        EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
        EXPECT_NE(info.find("Page size:       " + c.size), std::string::npos) << c.options << "\n" << info;
        EXPECT_NE(info.find("Title:           A (title)"), std::string::npos) << info;
        EXPECT_NE(info.find("Author:          Me"), std::string::npos) << info;
        EXPECT_NE(info.find("Keywords:        k1 k2"), std::string::npos) << info;
        EXPECT_NE(info.find("Producer:        P"), std::string::npos) << info;
        EXPECT_NE(RunCommand("grep -c -a '" + c.filter + "' '" + out + "'"), "0\n") << c.options;
    }
    // One page alone goes through the single-image writer.
    const std::string page = dir.File("page.pdf");
    TCliRun r = Cli("export --page 1 --paper 100x100 --title One '" + in + "' '" + page + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = RunCommand("pdfinfo '" + page + "'");
    EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
    EXPECT_NE(info.find("Page size:       100 x 100"), std::string::npos) << info;
}

TEST(CliExportPdf, BadPaperAndCompressionAreRefused) {
    TempDir dir;
    const std::string in = TwoLevelTiff(dir);
    for (const char* bad : {"--paper A5", "--paper 0x100", "--paper 100x", "--paper 20000x100", "--pdf-compression zip"}) {
        TCliRun r = Cli(std::string("export ") + bad + " '" + in + "' '" + dir.File("bad.pdf") + "'", dir);
        EXPECT_NE(r.status, 0) << bad;
    }
}

} // namespace vellumor::test
