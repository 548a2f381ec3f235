/*
 * Checks how a TJobList turns input paths into rows and keeps each row's output name stable. Paths
 * go in through AddFiles, which trims them, drops duplicates and fixes an output name from the
 * base name and the rows already there. Later removals and sorting must leave those names alone,
 * since a name belongs to its row and not to its position. Locking blocks changes to the set and
 * order of rows, while done marks still get through.
 */
#include "batch/joblist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumor {
namespace {

std::vector<std::string> OutputNames(const TJobList& list) {
    std::vector<std::string> names;
    for (const auto& j : list.Jobs()) names.push_back(j.OutputName.value_or("<none>"));
    return names;
}

std::vector<std::string> Captions(const TJobList& list) {
    std::vector<std::string> names;
    for (const auto& j : list.Jobs()) names.push_back(j.Caption);
    return names;
}

TEST(JobListTest, OutputNamesCountEarlierRowsOfTheSameBaseName) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> names;
        const char* why;
    } cases[] = {
        {{"/d1/a.ps", "/d1/a.pdf", "/d2/a.eps"}, {"a.tif", "a_1.tif", "a_2.tif"}, "same base name in two folders"},
        {{"/d/report.final.ps"}, {"report.tif"}, "base name ends at the first dot"},
        {{"/d/README"}, {".tif"}, "no dot: empty base name"},
        {{"/d/Report.ps", "/d/report.ps"}, {"Report.tif", "report.tif"}, "base names compare case-sensitively"},
        {{"/d/.hidden.ps", "/d/x.ps", "/d/README"}, {".tif", "x.tif", "_1.tif"}, "empty base names count too"},
    };
    // Each case starts from an empty list, because names depend on the rows already present. In
    // the last case ".hidden.ps" and "README" both have an empty base name, so the second of them
    // becomes "_1.tif".
    for (const auto& c : cases) {
        TJobList list;
        list.AddFiles(c.files);
        EXPECT_EQ(OutputNames(list), c.names) << c.why;
    }
}

TEST(JobListTest, RowsSplitTheTrimmedPathIntoFolderAndName) {
    TJobList list;
    // Trimming makes the first path equal to the second, so three inputs give two rows. The inner
    // spaces must survive.
    EXPECT_EQ(list.AddFiles({"  /docs/in put/a b.ps\t\r\n", "/docs/in put/a b.ps", "/other/a b.ps"}), 2u);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Job(0).Caption, "a b.ps");
    EXPECT_EQ(list.Job(0).Folder, "/docs/in put/");
    EXPECT_EQ(list.Job(0).InputPath(), "/docs/in put/a b.ps");
    EXPECT_EQ(list.Job(1).Folder, "/other/");
    // The same document added again leaves one row.
    EXPECT_EQ(list.AddFiles({"/other/a b.ps"}), 0u);
    EXPECT_EQ(list.Count(), 2u);
}

TEST(JobListTest, OutputNamesAreNeverRecomputed) {
    TJobList list;
    list.AddFiles({"/d/a.ps", "/d/a.pdf", "/e/a.eps"});
    ASSERT_TRUE(list.RemoveRows({1})); // the row with a_1.tif
    list.AddFiles({"/d/a.ai"});
    // Two rows above the new one share its base name; a_2.tif is a.eps's already, so it gets a_3.tif
    // instead of writing over the other document's result.
    EXPECT_EQ(OutputNames(list), (std::vector<std::string>{"a.tif", "a_2.tif", "a_3.tif"}));
}

// No two rows get the same output name, whatever names the inputs already have.
TEST(JobListTest, OutputNamesAreUniqueWithinTheList) {
    struct Case {
        std::vector<std::vector<std::string>> adds; // one AddFiles call each
        std::vector<std::string> names;
        const char* why;
    } cases[] = {
        {{{"/d1/a.ps", "/d2/a.ps", "/d1/a_1.ps"}}, {"a.tif", "a_1.tif", "a_1_1.tif"}, "a_1.ps after the second a.ps"},
        {{{"/d/a_1.ps", "/d/a.ps", "/e/a.ps"}}, {"a_1.tif", "a.tif", "a_2.tif"}, "a_1.tif given before a.ps's turn"},
        {{{"/d/a.ps", "/e/a.ps"}, {"/d/a_1.ps", "/f/a.ps"}}, {"a.tif", "a_1.tif", "a_1_1.tif", "a_2.tif"},
         "names given in an earlier addition count"},
        {{{"/d/a_1.ps", "/e/a_1.ps", "/d/a.ps", "/e/a.ps", "/f/a.ps"}},
         {"a_1.tif", "a_1_1.tif", "a.tif", "a_2.tif", "a_3.tif"}, "several names passed over"},
    };
    // In the last case "/e/a.ps" has one earlier row with base "a", but a_1.tif is taken, so it
    // gets a_2.tif. "/f/a.ps" then counts two, finds a_2.tif taken and moves on to a_3.tif.
    for (const auto& c : cases) {
        TJobList list;
        for (const auto& files : c.adds) list.AddFiles(files);
        EXPECT_EQ(OutputNames(list), c.names) << c.why;
    }
}

TEST(JobListTest, RemoveSortAndClear) {
    TJobList list;
    EXPECT_TRUE(list.RemoveRows({}));
    EXPECT_TRUE(list.Sort());
    EXPECT_EQ(list.Count(), 0u);
    list.AddFiles({"/d/banana.ps", "/d/Apple.ps", "/d/apple.ps", "/d/Banana.ps", "/d/cherry.ps", "/d/10.ps", "/d/9.ps"});
    // This has to be a copy taken before Sort, as it records which name each caption had. The
    // captions are all different, so matching by caption finds exactly one row.
    const auto before = list.Jobs();
    list.SetDone(0, true);
    ASSERT_TRUE(list.Sort());
    // Alphabetical, lower case before upper case, digits by code; names and marks move with their rows.
    EXPECT_EQ(Captions(list), (std::vector<std::string>{"10.ps", "9.ps", "apple.ps", "Apple.ps", "banana.ps",
                                                        "Banana.ps", "cherry.ps"}));
    for (const auto& j : list.Jobs()) {
        for (const auto& b : before)
            if (b.Caption == j.Caption) {
                EXPECT_EQ(j.OutputName, b.OutputName) << j.Caption;
            }
        EXPECT_EQ(j.Done, j.Caption == "banana.ps") << j.Caption;
    }
    // Indexes refer to the list as it was before the call: 0 is 10.ps and 6 is cherry.ps. Deleting
    // in the given order without adjustment would shift cherry.ps to 5 and miss it. The repeated 6
    // and the out-of-range 99 are ignored, and the call still succeeds.
    ASSERT_TRUE(list.RemoveRows({0, 6, 6, 99}));
    EXPECT_EQ(Captions(list), (std::vector<std::string>{"9.ps", "apple.ps", "Apple.ps", "banana.ps", "Banana.ps"}));
    ASSERT_TRUE(list.Clear());
    EXPECT_EQ(list.Count(), 0u);
}

TEST(JobListTest, LockedListRefusesStructuralChangesButTakesMarks) {
    TJobList list;
    list.AddFiles({"/d/b.ps", "/d/a.ps"});
    list.Lock(true);
    // The path is new to the list, so the 0 comes from the lock and not from duplicate handling.
    EXPECT_EQ(list.AddFiles({"/d/c.ps"}), 0u);
    EXPECT_FALSE(list.RemoveRows({0}));
    EXPECT_FALSE(list.Sort());
    EXPECT_FALSE(list.Clear());
    list.SetDone(1, true);
    EXPECT_EQ(Captions(list), (std::vector<std::string>{"b.ps", "a.ps"}));
    EXPECT_TRUE(list.Job(1).Done);
    list.Lock(false);
    EXPECT_TRUE(list.Clear());
}

TEST(JobListTest, OutputPathGetsOneSeparator) {
    EXPECT_EQ(JobOutputPath("/out", "a.tif"), "/out/a.tif");
    EXPECT_EQ(JobOutputPath("/out/", "a.tif"), "/out/a.tif");
    EXPECT_EQ(JobBaseName("report.final.ps"), "report");
    EXPECT_EQ(JobBaseName("README"), "");
}

} // namespace
} // namespace vellumor
