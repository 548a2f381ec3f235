// Saves replace the user's file only when the new one is complete, and keep what the user had: the
// file's mode and owner, the symbolic links that lead to it. Interrupted saves leave nothing behind.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "imageio/imageio.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "imageio/safe_save.h"
#include "support/tempdir.h"

using namespace vellumor;
namespace fs = std::filesystem;

namespace {

TIEBitmap WhitePage(int w, int h = 16) {
    TIEBitmap b(w, h, ie1g);
    b.Fill(kWhite);
    return b;
}

std::string ReadAll(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

int Entries(const fs::path& dir) {
    int n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

// The three ways a file is saved: a whole document (edit, export, the viewer's Save), one page through
// the single-image component (export --page, the viewer's page save), and the bare writer.
struct SaveRoute {
    const char* name;
    std::function<bool(const std::string& target)> save; // true when the save reports success
};

const SaveRoute kRoutes[] = {
    {"document",
     [](const std::string& target) {
         TImageMView v;
         v.InsertImageEx(0);
         v.SetImage(0, WhitePage(24));
         v.InsertImageEx(1);
         v.SetImage(1, WhitePage(32));
         v.GetImageMIO().SaveToFile(target);
         return !v.GetImageMIO().Aborting;
     }},
    {"page",
     [](const std::string& target) {
         TIEBitmap page = WhitePage(40);
         TImageIO io(&page);
         io.SaveToFile(target);
         return !io.Aborting;
     }},
    {"writer",
     [](const std::string& target) {
         TSafeFileWriter w(target);
         const char text[] = "new content";
         w.Stream().Write(text, sizeof text - 1);
         return w.Commit();
     }},
};

TEST(SafeSave, ReplacedFileKeepsItsModeAndOwner) {
    for (const auto& route : kRoutes) {
        test::TempDir dir;
        const std::string target = dir.File("doc.tif");
        std::ofstream(target) << "old";
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        // Giving a file away needs privilege; without it the owner is the user's own either way.
        const bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown(target.c_str(), 12345, 23456), 0);
        }
        ASSERT_TRUE(route.save(target)) << route.name;
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << route.name;
        if (root) {
            EXPECT_EQ(st.st_uid, 12345u) << route.name;
            EXPECT_EQ(st.st_gid, 23456u) << route.name;
        }
        EXPECT_NE(ReadAll(target), "old") << route.name;
        EXPECT_EQ(Entries(dir.Path()), 1) << route.name << ": a temporary file was left";
    }
}

TEST(SafeSave, SymbolicLinksStayAndTheFileTheyLeadToIsReplaced) {
    for (const auto& route : kRoutes) {
        // link.tif -> sub/hop.tif -> real.tif (relative links, resolved from their own folder).
        test::TempDir dir;
        fs::create_directories(dir.Path() / "sub");
        const std::string real = dir.File("sub/real.tif");
        std::ofstream(real) << "old";
        fs::create_symlink("real.tif", dir.Path() / "sub/hop.tif");
        fs::create_symlink("sub/hop.tif", dir.Path() / "link.tif");
        ASSERT_TRUE(route.save(dir.File("link.tif"))) << route.name;
        EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.tif")) << route.name;
        EXPECT_TRUE(fs::is_symlink(dir.Path() / "sub/hop.tif")) << route.name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real))) << route.name;
        EXPECT_NE(ReadAll(real), "old") << route.name;
        EXPECT_EQ(Entries(dir.Path()), 4) << route.name; // sub, real, hop, link: no temporary file
    }
}

TEST(SafeSave, AFolderInTheWayIsRefusedWithTheSystemsReason) {
    test::TempDir dir;
    fs::create_directories(dir.Path() / "doc.tif");
    try {
        TSafeFileWriter w(dir.File("doc.tif"));
        FAIL() << "a folder was taken as a file";
    } catch (const EFCreateError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("doc.tif"), std::string::npos) << what;
        EXPECT_NE(what.find("Is a directory"), std::string::npos) << what;
    }
    TImageMView v;
    v.InsertImageEx(0);
    v.SetImage(0, WhitePage(8));
    EXPECT_THROW(v.GetImageMIO().SaveToFile(dir.File("doc.tif")), EFCreateError);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "doc.tif"));
    EXPECT_EQ(Entries(dir.Path()), 1);
}

// A child process starts a save and stops half way; the signal ends it. Its temporary file must be
// gone, the target untouched, and the child must still end by that signal.
TEST(SafeSave, InterruptedSaveRemovesItsTemporaryFile) {
    struct Case {
        int signal;
        bool ownHandler; // the program had its own handler, which must still run
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
    for (const auto& c : cases) {
        if (c.ownHandler) {
            // A handler of the program comes before the first save; once this process has saved, a
            // forked child can no longer show that order.
            struct sigaction current {};
            ::sigaction(c.signal, nullptr, &current);
            if (current.sa_flags & SA_SIGINFO) continue;
        }
        test::TempDir dir;
        const std::string target = dir.File("doc.tif");
        std::ofstream(target) << "old";
        const std::string marker = dir.File("handler-ran");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            static std::string markerName;
            markerName = marker;
            if (c.ownHandler) {
                // Installed before the first save, as an application's own handler would be.
                std::signal(c.signal, [](int sig) {
                    // Only calls a signal handler may make.
                    const int fd = ::open(markerName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    if (fd >= 0) {
                        (void)!::write(fd, "ran", 3);
                        ::close(fd);
                    }
                    std::signal(sig, SIG_DFL);
                    std::raise(sig);
                });
            }
            TSafeFileWriter w(target);
            std::string block(1 << 20, 'x');
            w.Stream().Write(block.data(), static_cast<int64_t>(block.size()));
            w.Stream().Flush();
            (void)!::write(ready[1], "r", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char got = 0;
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(Entries(dir.Path()), 2); // the target and the temporary file being written
        ::kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        EXPECT_EQ(ReadAll(target), "old");
        EXPECT_EQ(fs::exists(marker), c.ownHandler);
        EXPECT_EQ(Entries(dir.Path()), c.ownHandler ? 2 : 1) << "signal " << c.signal;
    }
}

TEST(SafeSave, WriteFailureKeepsTheOldFileAndNamesTheReason) {
    // A file size limit makes the writes fail as a full disk would (EFBIG instead of ENOSPC).
    test::TempDir dir;
    const std::string target = dir.File("doc.tif");
    std::ofstream(target) << "old";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        TImageMView v;
        v.InsertImageEx(0);
        TIEBitmap noise(400, 400, ie24RGB);
        for (int y = 0; y < 400; ++y)
            for (size_t x = 0; x < noise.RowLen(); ++x) noise.GetScanLine(y)[x] = static_cast<uint8_t>(x * 7 + y * 13);
        v.SetImage(0, noise);
        v.GetImageMIO().GetParams(0)->TIFF_COMPRESSION = ioTIFF_UNCOMPRESSED;
        v.GetImageMIO().SaveToFile(target);
        const TImageMIO& mio = v.GetImageMIO();
        const bool reasoned = mio.Aborting && mio.AbortReason.find("File too large") != std::string::npos &&
                              mio.AbortReason.find("doc.tif") != std::string::npos;
        ::_exit(reasoned ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failed save did not say why";
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(Entries(dir.Path()), 1);
}

} // namespace
