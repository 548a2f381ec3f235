// vellumor-cli convert, run as a program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor {
namespace {

namespace fs = std::filesystem;

struct TCliResult {
    int status = -1;
    std::string out; // standard output and error together
};

TCliResult Convert(const std::string& args, const std::string& stdinText = "") {
    const std::string cmd = "printf '" + stdinText + "' | '" + test::BinaryFile("vellumor-cli") + "' convert " + args +
                            " 2>&1; echo \"status=$?\"";
    TCliResult r;
    r.out = test::RunCommand(cmd);
    const auto pos = r.out.rfind("status=");
    if (pos != std::string::npos) r.status = std::stoi(r.out.substr(pos + 7));
    return r;
}

TEST(ConvertCommandTest, ConvertsEveryFileAndCreatesTheFolder) {
    test::TempDir dir;
    test::WritePostScript(dir.File("a.ps"), 2);
    ASSERT_TRUE(test::MakePdf(dir.File("a.ps"), dir.File("a.pdf")));
    const std::string out = dir.File("new/folder");
    const auto r = Convert("--mode '8-bit gray' --dpi 75 --out '" + out + "' '" + dir.File("a.ps") + "' '" +
                           dir.File("a.pdf") + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("converted " + dir.File("a.ps") + " -> " + out + "/a.tif"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("converted " + dir.File("a.pdf") + " -> " + out + "/a_1.tif"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("progress 100%"), std::string::npos) << r.out;
    for (const char* name : {"/a.tif", "/a_1.tif"}) {
        const auto facts = test::ReadTiffFacts(out + name);
        EXPECT_EQ(facts.pages, 2) << name;
        EXPECT_EQ(facts.bitsPerSample, 8) << name;
        EXPECT_EQ(facts.width, 638) << name;
    }
}

TEST(ConvertCommandTest, ExitStatusAndResultLines) {
    test::TempDir dir;
    test::WritePostScript(dir.File("good.ps"), 1);
    test::WriteText(dir.File("kept.tif"), "old");
    test::WritePostScript(dir.File("kept.ps"), 1);
    const std::string out = "--out '" + dir.Path().string() + "' ";
    struct Case {
        std::string args, stdinText;
        int status;
        std::string expect;
    } cases[] = {
        {out + "'" + dir.File("good.ps") + "' '" + dir.File("missing.ps") + "'", "", 1,
         "failed    " + dir.File("missing.ps") + ": File " + dir.File("missing.ps") + " does not exist."},
        {out + "--overwrite no '" + dir.File("kept.ps") + "'", "", 0, "kept      " + dir.File("kept.tif")},
        {out + "'" + dir.File("kept.ps") + "'", "n\\n", 0, "kept      " + dir.File("kept.tif")},
        {out + "'" + dir.File("kept.ps") + "'", "", 1, "cancelled"},
        {out + "--overwrite yes --stop-on-error '" + dir.File("missing.ps") + "' '" + dir.File("good.ps") + "'", "", 1,
         "skipped   " + dir.File("good.ps")},
        {out + "--mode tiff99 '" + dir.File("good.ps") + "'", "", 2, "unknown mode"},
        {out + "--dpi 0 '" + dir.File("good.ps") + "'", "", 2, "dpi"},
        {out + "--overwrite maybe '" + dir.File("good.ps") + "'", "", 2, "overwrite"},
        {out, "", 2, "FILE"},
    };
    for (const auto& c : cases) {
        const auto r = Convert(c.args, c.stdinText);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(test::RunCommand("cat '" + dir.File("kept.tif") + "'"), "old") << c.args;
    }
}

} // namespace
} // namespace vellumor
