// `vellumor-cli edit`: operations applied in the order given, the result saved by the output's extension.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/tempdir.h"

using namespace vellumor;

namespace {

// Returns the exit status, or -1 when the program did not exit normally, so a crash matches none
// of the expected codes. Its stderr is discarded; callers quote the paths in args themselves.
int RunCli(const std::string& args) {
    const std::string cmd = test::BinaryFile("vellumor-cli") + " " + args + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

// Loads the document through the library and lists its page widths. The input pages are 40, 50 and
// 60 wide, so the widths alone tell which page ended up where.
std::vector<int> Widths(const std::string& file) {
    TImageMView v;
    v.GetImageMIO().LoadFromFile(file);
    std::vector<int> w;
    for (int i = 0; i < v.GetImageCount(); ++i) w.push_back(v.GetImageWidth(i));
    return w;
}

} // namespace

TEST(CliEdit, OperationsRunInCommandLineOrder) {
    test::TempDir dir;
    const std::string in = test::DataFile("viewer/three_pages_g4.tif"); // 40 50 60
    const std::string w24 = test::DataFile("viewer/page_w24.tif");
    const std::string w48 = test::DataFile("viewer/page_w48.tif");
    struct Case {
        const char* what;
        std::string ops;
        std::vector<int> widths;
    };
    // In the last case, inserting at 3, just after the last page, gives 40 50 60 24; deleting page
    // 0 gives 50 60 24; inserting at 0 gives 48 50 60 24. If all inserts ran before the delete,
    // the 48 page would be the one lost.
    const std::vector<Case> cases = {
        {"move", "--move 0:2", {50, 60, 40}},
        {"reverse", "--reverse", {60, 50, 40}},
        {"delete", "--delete 1", {40, 60}},
        {"append blank (size of page 0)", "--append-blank", {40, 50, 60, 40}},
        {"insert blank", "--insert-blank 1", {40, 40, 50, 60}},
        {"append a file", "--append " + Q(w24), {40, 50, 60, 24}},
        {"insert a file", "--insert " + Q(w24) + "@0", {24, 40, 50, 60}},
        // Order matters: the same operations in two orders give two documents.
        {"delete then reverse", "--delete 0 --reverse", {60, 50}},
        {"reverse then delete", "--reverse --delete 0", {50, 40}},
        {"repeated options keep their own values", "--insert " + Q(w24) + "@3 --delete 0 --insert " + Q(w48) + "@0",
         {48, 50, 60, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.File("out.tif");
        // Clears the previous case's result, so the widths read below come from this run.
        std::filesystem::remove(out);
        ASSERT_EQ(RunCli("edit " + Q(in) + " -o " + Q(out) + " " + c.ops), 0);
        EXPECT_EQ(Widths(out), c.widths);
    }
}

TEST(CliEdit, BadOperationsFailWithoutWriting) {
    test::TempDir dir;
    const std::string in = test::DataFile("viewer/three_pages_g4.tif");
    const std::string out = dir.File("out.tif");
    // With three pages, the entries cover a page index past the end, a move target past the end, a
    // move without a target, insert positions beyond the place after the last page, a value that
    // is not a number, and a file that does not exist.
    for (const std::string& ops : std::vector<std::string>{"--delete 3", "--move 0:9", "--move 1", "--insert-blank 4", "--delete x",
                                  "--append /no/such/image.png", "--insert " + Q(in) + "@7"}) {
        SCOPED_TRACE(ops);
        EXPECT_EQ(RunCli("edit " + Q(in) + " -o " + Q(out) + " " + ops), 1);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // An output name whose extension cannot hold a document, and an input that cannot be read.
    EXPECT_EQ(RunCli("edit " + Q(in) + " -o " + Q(dir.File("out.xyz")) + " --reverse"), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.xyz")));
    EXPECT_EQ(RunCli("edit /no/such.tif -o " + Q(out)), 1);
    // A mistake in the command line itself exits with 2, while an operation that fails exits with
    // 1.
    EXPECT_EQ(RunCli("edit " + Q(in)), 2); // -o is required
}

TEST(CliEdit, HelpShowsWhatEachOptionTakes) {
    // stderr is not redirected here, so only help printed to stdout is captured.
    const std::string cmd = test::BinaryFile("vellumor-cli") + " edit --help";
    std::string help;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) help.append(buf, n);
        ::pclose(p);
    }
    // Each option is paired with the placeholder its help must show. The loop joins them with a
    // single space, so "--move I:J" has to appear exactly like that.
    const std::pair<const char*, const char*> options[] = {
        {"--move", "I:J"},         {"--delete", "I[,J...]"}, {"--extract", "I"},        {"--insert-blank", "I"},
        {"--append", "FILE"},      {"--insert", "FILE@I"},   {"-o,--output", "OUT"},
    };
    for (const auto& [option, value] : options) {
        const std::string shown = std::string(option) + " " + value;
        EXPECT_NE(help.find(shown), std::string::npos) << shown << " in:\n" << help;
    }
    // Flags take nothing.
    EXPECT_EQ(help.find("--reverse "), help.find("--reverse  ")) << help;
}
