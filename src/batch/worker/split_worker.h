// The worker's split mode: one document converted in page ranges by worker processes of its own, run
// side by side, then merged into the output file.
#pragma once

#include <string>
#include <vector>

#include "batch/page_split.h"

namespace vellumor {

struct TSplitJob {
    std::string program; // the worker executable the ranges run in
    std::string device, resolution, input, output;
    int pages = 0;                   // the document's page count (announced as the total)
    std::vector<TPageRange> ranges;  // at least two
};

// Runs one worker per range at once (each writes its range file in a private folder), relays their
// progress as pages of the whole document ("Processing pages 1 through N." then "Page n" as pages
// begin), and merges the range files into job.output. The range workers share this process's group,
// so whoever ends this worker's group ends them too; they also end when this process dies.
//
// Returns the exit status for the worker: 0 when every range ran (the output then holds the merged
// pages, or is not written when no range wrote a page); a range's own status when it failed, after
// its messages have been relayed and the other ranges ended; 1 when the merge failed. A range that
// died of a signal makes this process die of the same signal, as the whole-document worker would.
int ConvertInRanges(const TSplitJob& job);

} // namespace vellumor
