// vellumor-cli convert, run as a program.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor {
namespace {

namespace fs = std::filesystem;

struct TCliResult {
    int status = -1;
    std::string out; // standard output and error together
};

// Standard output alone (the JSON results), with the exit status.
TCliResult ConvertStdout(const std::string& args) {
    TCliResult r;
    r.out = test::RunCommand("'" + test::BinaryFile("vellumor-cli") + "' convert " + args +
                             " 2>/dev/null </dev/null; echo \"status=$?\"");
    const auto pos = r.out.rfind("status=");
    if (pos != std::string::npos) r.status = std::stoi(r.out.substr(pos + 7));
    return r;
}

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
         "failed    File " + dir.File("missing.ps") + " does not exist."},
        {out + "--overwrite no '" + dir.File("kept.ps") + "'", "", 0, "kept      " + dir.File("kept.tif")},
        {out + "'" + dir.File("kept.ps") + "'", "n\\n", 0, "kept      " + dir.File("kept.tif")},
        // Without a terminal and without an answer left, nobody can be asked: a usage error at once.
        {out + "'" + dir.File("kept.ps") + "'", "", 2, "use --overwrite yes or --overwrite no"},
        {out + "--overwrite yes --stop-on-error '" + dir.File("missing.ps") + "' '" + dir.File("good.ps") + "'", "", 1,
         "skipped   " + dir.File("good.ps")},
        {out + "--mode tiff99 '" + dir.File("good.ps") + "'", "", 2, "unknown mode"},
        {out + "--dpi 0 '" + dir.File("good.ps") + "'", "", 2, "dpi"},
        {out + "--dpi 5000 '" + dir.File("good.ps") + "'", "", 2, "not in range 10 to 2400"},
        {out + "--shard 3/2 '" + dir.File("good.ps") + "'", "", 2, "--shard takes I/N"},
        {out + "--files-from '" + dir.File("no-such-list") + "'", "", 1, "cannot read the list"},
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

// Shares of one list, run one after the other as the tasks of an array job would: every document is
// converted exactly once, under the name the whole list gives it, and each JSON line describes one.
TEST(ConvertCommandTest, SharesConvertEachDocumentOnceUnderTheWholeListsNames) {
    test::TempDir dir;
    std::string list;
    for (const char* sub : {"x", "y", "z"}) {
        fs::create_directories(dir.File(sub));
        test::WritePostScript(dir.File(std::string(sub) + "/a.ps"), 1);
        list += dir.File(std::string(sub) + "/a.ps") + "\n";
    }
    test::WritePostScript(dir.File("b.ps"), 2);
    list += dir.File("b.ps") + "\n";
    test::WriteText(dir.File("list.txt"), list);
    const std::string out = dir.File("out");
    std::map<std::string, std::string> outputs; // input -> output, over every share
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        const auto r = ConvertStdout("--json --dpi 75 --shard " + std::string(shard) + " --out '" + out +
                                     "' --files-from '" + dir.File("list.txt") + "'");
        ASSERT_EQ(r.status, 0) << shard << "\n" << r.out;
        std::istringstream lines(r.out.substr(0, r.out.rfind("status=")));
        for (std::string line; std::getline(lines, line);) {
            const auto j = nlohmann::json::parse(line); // nothing but JSON on stdout
            EXPECT_EQ(j["status"], "converted") << line;
            EXPECT_GE(j["pages"].get<int>(), 1) << line;
            EXPECT_TRUE(outputs.emplace(j["input"], j["output"]).second) << "converted twice: " << line;
        }
    }
    const std::map<std::string, std::string> expected = {
        {dir.File("x/a.ps"), out + "/a.tif"}, {dir.File("y/a.ps"), out + "/a_1.tif"},
        {dir.File("z/a.ps"), out + "/a_2.tif"}, {dir.File("b.ps"), out + "/b.tif"}};
    EXPECT_EQ(outputs, expected);
    for (const auto& [input, output] : expected) EXPECT_TRUE(fs::exists(output)) << output;

    // A share run again with --overwrite no converts nothing and says so.
    const auto again = ConvertStdout("--json --overwrite no --shard 1/3 --out '" + out + "' --files-from '" +
                                     dir.File("list.txt") + "'");
    EXPECT_EQ(again.status, 0) << again.out;
    std::istringstream lines(again.out.substr(0, again.out.rfind("status=")));
    int reported = 0;
    for (std::string line; std::getline(lines, line); ++reported) EXPECT_EQ(nlohmann::json::parse(line)["status"], "kept");
    EXPECT_EQ(reported, 2); // rows 1 and 4 of the list
}

} // namespace
} // namespace vellumor
