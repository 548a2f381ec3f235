/*
 * Runs the command line's formats and detect commands and checks their tab-separated output, exit
 * status and error text. The formats test splits the listing into lines and then fields, and
 * checks the order, the field count and the read and write abilities. The detect tests write small
 * files holding little more than a recognisable beginning, so the answer depends on content and
 * not on a complete image. Each test works in its own temporary directory.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/cli_run.h"
#include "support/tempdir.h"

namespace {

using vellumor::test::Cli;
using CliRun = vellumor::test::TCliRun;

std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Splits at every tab and keeps empty fields, including one at the end of the line. A format
// without extensions has two tabs in a row and so still gives five fields, with the third one
// empty.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        const size_t tab = line.find('\t', pos);
        out.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) return out;
        pos = tab + 1;
    }
}

TEST(CliFormats, ListsTheRegistryInOrderWithAbilities) {
    vellumor::test::TempDir dir;
    const CliRun r = Cli("formats", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 26u);
    // The inner rfind finds the last tab and the outer one the tab before it, so the two ability
    // fields are cut off and only number, name and extensions are compared.
    EXPECT_EQ(lines[0].substr(0, lines[0].rfind('\t', lines[0].rfind('\t') - 1)), "1\tTIFF Bitmap\tTIF;TIFF;FAX;G3N;G3F;XIF");
    const auto raw = Fields(lines[5]);
    ASSERT_EQ(raw.size(), 5u);
    EXPECT_EQ(raw[0], "21");
    EXPECT_EQ(raw[2], ""); // no extensions
    for (const auto& line : lines) {
        const auto f = Fields(line);
        ASSERT_EQ(f.size(), 5u) << line;
        EXPECT_TRUE(f[3] == "yes" || f[3] == "no") << line;
        EXPECT_TRUE(f[4] == "yes" || f[4] == "no") << line;
        if (f[0] == "7" || f[0] == "9" || f[0] == "20") {
            EXPECT_EQ(f[4], "no") << line; // never written
        }
        if (f[0] == "17" || f[0] == "18") {
            EXPECT_EQ(f[3], "no") << line; // never read
        }
        if (f[0] == "29") {
            // Joining the two fields checks both at once: "nono" means neither read nor written.
            EXPECT_EQ(f[3] + f[4], "nono") << line; // no codec here
        }
    }
    EXPECT_EQ(Fields(lines.back())[0], "29");
}

TEST(CliDetect, OneLinePerFileAndFailureForUnknownOrUnreadable) {
    vellumor::test::TempDir dir;
    const std::string png = dir.File("pic.dat");
    {
        std::ofstream f(png, std::ios::binary);
        // The PNG signature followed by zero bytes, under a name ending in .dat, so only the
        // content can identify it.
        f << "\x89PNG\r\n\x1a\n" << std::string(20, '\0');
    }
    const std::string text = dir.File("notes.txt");
    std::ofstream(text) << "just words\n";

    CliRun ok = Cli("detect '" + png + "'", dir);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, png + "\t8\tPortable Network Graphics\n");

    const std::string missing = dir.File("missing.tif");
    // One recognised file does not hide the other two: the status is 1, yet each file still gets
    // its line, in the order given.
    CliRun bad = Cli("detect '" + png + "' '" + text + "' '" + missing + "'", dir);
    EXPECT_EQ(bad.status, 1);
    const auto lines = Lines(bad.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], text + "\t0\tunknown");
    EXPECT_EQ(lines[2], missing + "\t0\tunknown");
    // The two failures share the same line on stdout, and only stderr tells an unrecognised file
    // from one that cannot be opened.
    EXPECT_NE(bad.err.find(text + ": unknown format"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("Cannot open file \"" + missing + "\""), std::string::npos) << bad.err;

    CliRun none = Cli("detect", dir);
    EXPECT_NE(none.status, 0);
}

TEST(CliDetect, NamesTheDocumentsConvertTakes) {
    vellumor::test::TempDir dir;
    const struct {
        const char* name;
        const char* head;
        const char* line;
    } cases[] = {
        {"a.ps", "%!PS-Adobe-3.0\n", "\t17\tPostScript document (vellumor-cli convert takes it)"},
        {"b.eps", "%!PS-Adobe-3.0 EPSF-3.0\n", "\t17\tPostScript document (vellumor-cli convert takes it)"},
        {"c.pdf", "%PDF-1.4\n", "\t18\tPDF document (vellumor-cli convert takes it)"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.File(c.name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the program reads it.
        std::ofstream(path) << c.head << "%%EOF\n";
        CliRun r = Cli("detect '" + path + "'", dir);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(r.out, path + c.line + "\n");
    }
}

} // namespace
