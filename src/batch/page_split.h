// One long document converted by several workers at once: its pages are cut into contiguous ranges,
// each range is converted by a worker of its own, and the range files are merged in page order into
// the one output file by copying each page's compressed data and tags (nothing is decoded or encoded).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vellumor {

// Pages first..last of a document, 1-based; last 0 means to the end of the document.
struct TPageRange {
    int first = 1, last = 0;
    bool operator==(const TPageRange&) const = default;
};

// Every range gets at least this many pages: a range costs an interpreter start and, for PostScript,
// the interpretation of the pages before it.
constexpr int kMinPagesPerRange = 4;

// A PostScript document is cut into this many ranges at most: each range interprets the pages before
// its own again and pays an interpreter start of its own (the worker's ConvertSplit says what it costs).
constexpr unsigned kMostPostScriptRanges = 4;

// How many ranges a document converted with `parts` processes is cut into at most, and so how many
// programs convert it at once: every part for a PDF, kMostPostScriptRanges at most for PostScript.
constexpr unsigned MostRanges(bool pdf, unsigned parts) {
    return pdf || parts < kMostPostScriptRanges ? parts : kMostPostScriptRanges;
}

// Cuts `pages` pages into at most `parts` contiguous ranges of (nearly) equal size, none shorter than
// kMinPagesPerRange. The last range runs to the end of the document (last 0), so that a count that is
// too low loses no page. Fewer than two ranges: empty (the document is converted whole).
std::vector<TPageRange> SplitPages(int pages, unsigned parts);

// The ranges of a document converted by `workers` processes that each take the next range as they
// become free, in the order they are handed out (page order). A long enough document gets two waves:
// the first, one range a worker, covers half the pages; the rest is cut into ranges that shrink as the
// pages left do (each about a (2 x workers)th of them, from kLongestLateRange pages down to
// kMinPagesPerLateRange), so that workers that finish early take the pages a slow one would otherwise
// leave last and all of them finish close together. Workers are slowed down by other work on the
// machine far more than pages differ in cost (the bench document's ranges of 33 pages cost 0.37 to
// 0.45 s alone, but 0.6 to 1.0 s side by side on a busy machine), hence a first wave of only half. A
// PDF's ranges after a worker's first cost a few milliseconds each (they run in the worker's
// interpreter session). Otherwise SplitPages(pages, workers).
constexpr int kMinPagesPerLateRange = 3;
constexpr int kLongestLateRange = 24;
std::vector<TPageRange> PlanRanges(int pages, unsigned workers);

// The page count a PostScript document declares in its "%%Pages:" comment (in its header, or in its
// trailer when the header says "(atend)"); 0 when it declares none. Only a hint: the ranges cut from it
// are checked against what the interpreter writes.
int DeclaredPageCount(const std::string& path);

// The page count a PDF's page tree declares (the /Count of its root /Pages node, the number the
// interpreter's own page count gives), read without the interpreter when the file keeps it in plain
// sight: one root node, no object streams, no incremental updates. 0 otherwise. Like the count of a
// PostScript comment, only a hint: the last range runs to the end and ranges past the end come back empty.
int PdfPageCountHint(const std::string& path);

// Merges range files into one new output file as they come, in page order: every page copied as it is
// stored, its page number tag (297) renumbered for the whole document. A range file that is missing or
// holds no page is allowed only after every range that holds pages. The output is created with the
// first range that holds a page; one that is not finished (no Finish, or a failure) is removed.
class TRangeMerger {
public:
    explicit TRangeMerger(std::string output);
    ~TRangeMerger();
    TRangeMerger(const TRangeMerger&) = delete;
    TRangeMerger& operator=(const TRangeMerger&) = delete;

    // Appends the pages of the next range file. Returns an empty string, or why the merge failed (every
    // later call fails too).
    std::string Add(const std::string& rangeFile);
    // Completes the output file; an empty string, or why it failed. No output when no range held a page.
    std::string Finish();
    // The pages written so far.
    int Pages() const;

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

// Merges the range files, in order, into a new file `output`: every page copied as it is stored, its
// page number tag (297) renumbered for the whole document. A range file that is missing or holds no
// page is allowed only after every range that holds pages (the document ended before that range;
// the count was a hint). Returns an empty string, or why the merge failed (the output is then removed).
// `pages` receives the number of pages written.
std::string MergeRangeFiles(const std::vector<std::string>& rangeFiles, const std::string& output, int& pages);

} // namespace vellumor
