/*
 * Exercises the file, memory and block-reading streams through their calls for reading, writing
 * and seeking. File tests work in their own temporary folder and check returned byte counts as
 * well as the contents that follow. Opening failures are expected as exceptions, while a short
 * read or refused write shows in the returned count.
 */
#include <gtest/gtest.h>

#include "imagecore/stream.h"
#include "support/tempdir.h"

using namespace vellumor;

TEST(FileStream, OpenErrorNamesFileAndReason) {
    test::TempDir dir;
    const std::string missing = dir.File("missing.tif");
    try {
        TFileStream s(missing, TFileMode::fmOpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        // The whole message is compared, including the POSIX text for a missing file, so a change
        // in wording fails here.
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + missing + "\". No such file or directory");
    }
    try {
        TFileStream s(dir.File("no/such/folder/x.tif"), TFileMode::fmCreate);
        FAIL() << "created a file in a missing folder";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"", 0), 0u);
    }
}

TEST(FileStream, WriteSeekReadRoundTrip) {
    test::TempDir dir;
    const std::string name = dir.File("a.bin");
    {
        TFileStream s(name, TFileMode::fmCreate);
        EXPECT_TRUE(s.WriteString("hello world"));
        s.SetPosition(6);
        char buf[5];
        EXPECT_TRUE(s.ReadExact(buf, 5));
        EXPECT_EQ(std::string(buf, 5), "world");
        s.SetPosition(0);
        EXPECT_TRUE(s.WriteString("HELLO"));
        EXPECT_EQ(s.Size(), 11);
    }
    TMemoryStream m;
    m.LoadFromFile(name);
    EXPECT_EQ(std::string(m.Data().begin(), m.Data().end()), "HELLO world");
}

TEST(MemoryStream, ShortReadsAndClampedSeeks) {
    TMemoryStream m(std::vector<uint8_t>{1, 2, 3});
    uint8_t buf[8];
    EXPECT_EQ(m.Read(buf, 8), 3);
    EXPECT_EQ(m.Read(buf, 8), 0);
    // Position 3 - 10 would be negative and is held at 0, while the seek to 10 below may pass the
    // end, and the write there grows the stream from 3 bytes to 11.
    EXPECT_EQ(m.Seek(-10, TSeekOrigin::soCurrent), 0);
    m.Seek(10, TSeekOrigin::soBeginning);
    EXPECT_EQ(m.Write(buf, 1), 1);
    EXPECT_EQ(m.Size(), 11);
}

// Reads at any position and of any length give the file's bytes: inside one block, across block
// boundaries, larger than a block, backwards after a later read, and cut short at the end.
TEST(BlockReadStream, ReadsWhatTheFileHolds) {
    test::TempDir dir;
    const std::string name = dir.File("data.bin");
    std::vector<uint8_t> bytes(3 * 4096 + 123);
    // 7 * 4096 is a multiple of 256, so i * 7 alone would repeat in each 4096-byte stretch. The
    // term i / 251 adds 16 or 17 more per stretch, which exposes data taken from the wrong one.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    {
        TMemoryStream m(bytes.data(), bytes.size());
        m.SaveToFile(name);
    }
    TBlockReadStream s(name);
    EXPECT_EQ(s.Size(), static_cast<int64_t>(bytes.size()));
    // The file has 12411 bytes, so 200 from 12300 yields 111 and a read at 12411 yields 0. The
    // order matters: the read at 8 follows one that ended at 9100, to test going back.
    const struct {
        int64_t at, count, expected;
    } reads[] = {
        {0, 2, 2},         {10, 12, 12},         {4090, 12, 12},  {100, 9000, 9000}, {8, 4, 4},
        {12000, 400, 400}, {12300, 200, 111},    {12411, 10, 0},  {5000, 4096, 4096}, {4096, 1, 1},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(std::to_string(r.at) + " + " + std::to_string(r.count));
        std::vector<uint8_t> got(static_cast<size_t>(r.count), 0xEE);
        s.SetPosition(r.at);
        ASSERT_EQ(s.Read(got.data(), r.count), r.expected);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + r.expected, bytes.begin() + r.at));
        EXPECT_EQ(s.Position(), r.at + r.expected);
    }
    // Writes are refused; the file stays as it was.
    EXPECT_EQ(s.Write("x", 1), 0);
    try {
        TBlockReadStream missing(dir.File("missing.bin"));
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.bin"), std::string::npos);
    }
    // A read-only open of a folder can succeed on POSIX systems, so a successful open alone does
    // not prove that the name is a file.
    EXPECT_THROW(TBlockReadStream folder(dir.Path().string()), EFOpenError);
}
