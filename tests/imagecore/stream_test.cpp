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
    EXPECT_EQ(m.Seek(-10, TSeekOrigin::soCurrent), 0);
    m.Seek(10, TSeekOrigin::soBeginning);
    EXPECT_EQ(m.Write(buf, 1), 1);
    EXPECT_EQ(m.Size(), 11);
}
