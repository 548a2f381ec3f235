// The command line never reports a failure as success, never leaves the user's file damaged, and says
// which file failed and the system's reason.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/cli_run.h"
#include "support/tempdir.h"
#include "support/tiff_patch.h"

namespace vellumor::test {
namespace {

namespace fs = std::filesystem;

std::string Q(const std::string& s) { return "'" + s + "'"; }

// Returns the file's bytes unchanged; a file that cannot be opened gives an empty string, just as
// an empty file does.
std::string ReadAll(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A TIFF document of `pages` white 1-bit G4 pages of width x height.
std::string Document(const TempDir& dir, const std::string& name, int pages, int width = 64, int height = 32) {
    TImageMView v;
    for (int i = 0; i < pages; ++i) {
        // The page slot is made first, then filled, and only then are its save parameters set, all
        // before the document is saved.
        v.InsertImageEx(i);
        TIEBitmap page(width, height, ie1g);
        page.Fill(kWhite);
        page.FillRect(1, 1, 9, 9, kBlack);
        v.SetImage(i, page);
        TIOParamsVals& rec = *v.GetImageMIO().GetParams(i);
        // The parameters belong to one page, so each page needs its own G4 and 1-bit settings.
        rec.TIFF_COMPRESSION = ioTIFF_G4FAX;
        rec.BITSPERSAMPLE = 1;
        rec.SAMPLESPERPIXEL = 1;
    }
    const std::string path = dir.File(name);
    v.GetImageMIO().SaveToFile(path);
    // A failed save is seen through this flag. EXPECT is used because gtest's ASSERT macros cannot
    // return from a function that has a return value.
    EXPECT_FALSE(v.GetImageMIO().Aborting);
    return path;
}

// Runs the command line under a shell prelude (limits, environment).
TCliRun CliWith(const std::string& prelude, const std::string& args, const TempDir& dir) {
    const std::string errFile = dir.File("stderr.txt");
    // The prelude runs in the same shell that starts the program, so limits, ignored signals and
    // exported variables are inherited. The program's stderr goes to a file to keep it apart from
    // the piped stdout.
    const std::string cmd = prelude + "; " + Q(BinaryFile("vellumor-cli")) + " " + args + " 2>" + Q(errFile);
    TCliRun r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    // pclose waits for the command to end, so the error file is complete when it is read next.
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = ReadAll(errFile);
    return r;
}

TEST(CliFailures, EditThatDeletesEveryPageWritesNothing) {
    TempDir dir;
    const std::string doc = Document(dir, "doc.tif", 2);
    const std::string before = ReadAll(doc);
    // Tries both the input itself as the output and a new name: the first must keep its bytes, the
    // second must never appear. Page 1 is deleted first, so the refusal comes at the second
    // deletion, when one page is left.
    for (const std::string& out : {doc, dir.File("new.tif")}) {
        TCliRun r = Cli("edit " + Q(doc) + " -o " + Q(out) + " --delete 1 --delete 0", dir);
        EXPECT_EQ(r.status, 1) << out;
        // Refused when the last page would go, before anything is written.
        EXPECT_NE(r.err.find("keeps at least one page"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadAll(doc), before);
    EXPECT_FALSE(fs::exists(dir.File("new.tif")));
}

TEST(CliFailures, InfoJsonStaysJsonWhateverTheName) {
    TempDir dir;
    const std::string good = Document(dir, "doc.tif", 1);
    // Latin-1 bytes and a lone continuation byte: not UTF-8.
    const std::string badName = dir.File("caf\xE9-\x80.tif");
    fs::copy_file(good, badName);
    TCliRun r = Cli("info --json " + Q(badName), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The parser throws on bytes that are not valid UTF-8, so a file name copied raw into the
    // output would fail here.
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
    EXPECT_EQ(j["pages"], 1);
    // Only the ASCII parts of the name are checked, which leaves open how the other bytes are
    // shown.
    const std::string shown = j["file"].get<std::string>();
    EXPECT_NE(shown.find("caf"), std::string::npos) << shown;
    EXPECT_NE(shown.find(".tif"), std::string::npos) << shown;
}

TEST(CliFailures, MessagesNameTheFileAndTheSystemsReason) {
    TempDir dir;
    const std::string doc = Document(dir, "doc.tif", 2);
    // A directory with an image's extension passes any check of the name, so the failure has to
    // come from the system.
    fs::create_directories(dir.Path() / "folder.tif");
    // A regular file used as a parent folder makes the system answer "Not a directory".
    std::ofstream(dir.File("plainfile")) << "x";
    struct Case {
        std::string args;
        std::string file;   // named in the message
        std::string reason; // the system's words
    } cases[] = {
        {"info " + Q(dir.File("missing.tif")), "missing.tif", "No such file or directory"},
        {"info " + Q(dir.File("folder.tif")), "folder.tif", "Is a directory"},
        {"export " + Q(doc) + " " + Q(dir.File("folder.tif")), "folder.tif", "Is a directory"},
        {"export --page 0 " + Q(doc) + " " + Q(dir.File("folder.tif")), "folder.tif", "Is a directory"},
        {"export " + Q(doc) + " " + Q(dir.File("nowhere/out.tif")), "out.tif", "No such file or directory"},
        {"edit " + Q(dir.File("missing.tif")) + " -o " + Q(dir.File("x.tif")) + " --reverse", "missing.tif",
         "No such file or directory"},
        {"convert --out " + Q(dir.File("plainfile/sub")) + " " + Q(doc), "plainfile", "Not a directory"},
    };
    for (const auto& c : cases) {
        TCliRun r = Cli(c.args, dir);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.file), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args << "\n" << r.err;
        // "Success" is the system's text for error number 0, and would show that the real reason
        // was lost before the message was built.
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.find("unknown format"), std::string::npos) << c.args << "\n" << r.err;
    }
    // The exports aimed at this folder must not have replaced it with a file.
    EXPECT_TRUE(fs::is_directory(dir.Path() / "folder.tif"));
}

TEST(CliFailures, FailedWriteKeepsTheOldFileAndSaysWhy) {
    // A file size limit fails the writes as a full disk would, with the system's reason.
    TempDir dir;
    // Uncompressed, a row of 2000 one-bit pixels takes 250 bytes and a page of 400 rows 100,000,
    // so even a single page is far beyond the limit set below.
    const std::string doc = Document(dir, "doc.tif", 3, 2000, 400);
    const std::string out = dir.File("out.tif");
    std::ofstream(out) << "the user's old file";
    // Runs once for the whole document and once for a single page; both must keep the old file.
    for (const std::string page : {"", "--page 0 "}) {
        // Passing the limit normally raises SIGXFSZ, which would kill the program. With the signal
        // ignored the write fails with an error instead, which the program can report. Turning
        // compression off keeps the output from shrinking under the limit.
        TCliRun r = CliWith("trap '' XFSZ; ulimit -f 1", "export " + page + "--compression none " + Q(doc) + " " + Q(out),
                            dir);
        EXPECT_EQ(r.status, 1) << page << r.err;
        EXPECT_NE(r.err.find("out.tif"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_EQ(ReadAll(out), "the user's old file");
    }
    // Counts names that begin with a dot, the form in which a leftover temporary file would show
    // up here.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.Path())) entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0) << "a temporary file was left";
}

TEST(CliFailures, DocumentBeyondTheMemoryLimitIsNotExportedAsIfComplete) {
    TempDir dir;
    // Three pages of 8192 x 1024 1-bit: 1 MB each in memory, a few hundred bytes each in the file.
    const std::string doc = Document(dir, "big.tif", 3, 8192, 1024);
    const std::string out = dir.File("out.tif");
    // A page takes 8192 / 8 * 1024 = 1,048,576 bytes, so 2 MB holds two pages and the third does
    // not fit; hence the "2 of its 3 pages" expected below.
    TCliRun r = CliWith("export VELLUMOR_LOAD_MEMORY_MB=2", "export " + Q(doc) + " " + Q(out), dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("big.tif"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 MB"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 of its 3 pages"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    // The three pages need 3 MB, so under a limit of 4 MB the same export must succeed and keep
    // them all.
    TCliRun enough = CliWith("export VELLUMOR_LOAD_MEMORY_MB=4", "export " + Q(doc) + " " + Q(out), dir);
    EXPECT_EQ(enough.status, 0) << enough.err;
    TImageMView back;
    back.GetImageMIO().LoadFromFile(out);
    EXPECT_EQ(back.GetImageCount(), 3);
}

TEST(CliFailures, PagesInACompressionTheReaderCannotDecodeAreRefusedNotBlank) {
    TempDir dir;
    // Page 2 of three in a compression no reader here decodes, and a one-page document in another.
    const std::string doc = Document(dir, "doc.tif", 3);
    // Tag 259 is the TIFF Compression tag. It is changed in the saved file at page index 1, so
    // pages 0 and 2 stay readable.
    ASSERT_TRUE(SetTiffShortTag(doc, 1, 259, 65535));
    const std::string single = Document(dir, "single.tif", 1);
    ASSERT_TRUE(SetTiffShortTag(single, 0, 259, 34712));
    struct Case {
        std::string args;
        int status;
        std::string message; // in the error output; empty: none expected
    } cases[] = {
        {"export " + Q(doc) + " " + Q(dir.File("out.tif")), 1, "compression 65535 is not supported"},
        {"export " + Q(doc) + " " + Q(dir.File("out.pdf")), 1, "compression 65535 is not supported"},
        {"export --page 1 " + Q(doc) + " " + Q(dir.File("out.png")), 1, "compression 65535 is not supported"},
        {"export --page 0 " + Q(single) + " " + Q(dir.File("out.bmp")), 1, "compression 34712 is not supported"},
        {"export " + Q(single) + " " + Q(dir.File("out.gif")), 1, "compression 34712 is not supported"},
        // The pages that can be read still export alone.
        {"export --page 2 " + Q(doc) + " " + Q(dir.File("page3.png")), 0, ""},
    };
    for (const auto& c : cases) {
        TCliRun r = Cli(c.args, dir);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        // The case that succeeds has no message to look for.
        if (c.message.empty()) continue;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
    // A refused export must leave no output in any of the formats, not even the pages before the
    // unreadable one.
    for (const char* name : {"out.tif", "out.pdf", "out.png", "out.bmp", "out.gif"})
        EXPECT_FALSE(fs::exists(dir.File(name))) << name;
    EXPECT_TRUE(fs::exists(dir.File("page3.png")));
    // Describing the page needs no decoding: info names its compression and succeeds.
    TCliRun info = Cli("info --json " + Q(doc), dir);
    EXPECT_EQ(info.status, 0) << info.err;
}

} // namespace
} // namespace vellumor::test
