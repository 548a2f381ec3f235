// One long document converted by several workers at once: its pages are cut into contiguous ranges,
// each range is converted by a worker of its own, and the range files are merged in page order into
// the one output file by copying each page's compressed data and tags (nothing is decoded or encoded).
#pragma once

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

// Cuts `pages` pages into at most `parts` contiguous ranges of (nearly) equal size, none shorter than
// kMinPagesPerRange. The last range runs to the end of the document (last 0), so that a count that is
// too low loses no page. Fewer than two ranges: empty (the document is converted whole).
std::vector<TPageRange> SplitPages(int pages, unsigned parts);

// The page count a PostScript document declares in its "%%Pages:" comment (in its header, or in its
// trailer when the header says "(atend)"); 0 when it declares none. Only a hint: the ranges cut from it
// are checked against what the interpreter writes.
int DeclaredPageCount(const std::string& path);

// Merges the range files, in order, into a new file `output`: every page copied as it is stored, its
// page number tag (297) renumbered for the whole document. A range file that is missing or holds no
// page is allowed only after every range that holds pages (the document ended before that range;
// the count was a hint). Returns an empty string, or why the merge failed (the output is then removed).
// `pages` receives the number of pages written.
std::string MergeRangeFiles(const std::vector<std::string>& rangeFiles, const std::string& output, int& pages);

} // namespace vellumor
