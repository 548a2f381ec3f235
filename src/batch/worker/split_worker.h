// The worker's split mode: one document converted in page ranges by worker processes of its own, run
// side by side, then merged into the output file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "batch/page_split.h"

namespace vellumor {

struct TSplitJob {
    std::string program; // the worker executable the ranges run in
    std::string device, resolution, input, output;
    unsigned workers = 2; // range workers at most
    // The range workers are started before the ranges are planned, so that they load the interpreter
    // library while the interpreter counts the pages.
    bool startFirst = false;
    // The page count is announced as the document's total ("Processing pages 1 through N."): false when
    // it is only a hint that may be wrong, so that the run does not take it for pages it must find.
    bool announce = true;
};

// Plans the ranges (in page order) and gives the document's page count; empty: not split.
using TRangePlanner = std::function<std::vector<TPageRange>(int& pages)>;

// ConvertInRanges' answer when the planner gave no ranges: the caller converts the document whole.
constexpr int kConvertWhole = -1;

// Converts a document in page ranges by range workers of its own ("vellumor-worker --ranges"), run side
// by side: each worker takes the next range as soon as it has finished one, so that a worker that is
// slowed down (heavier pages, a busy core) holds up no other. The range files (in a private folder) are
// merged into job.output as they complete in page order, so that little is left to merge at the end.
// Progress is relayed as pages of the whole document ("Processing pages 1 through N." then "Page n" as
// pages begin). The range workers share this process's group, so whoever ends this worker's group ends
// them too; they also end when this process dies.
//
// Returns the exit status for the worker: 0 when every range ran (the output then holds the merged
// pages, or is not written when no range wrote a page); a range worker's own status when it failed,
// after its messages have been relayed and the other workers ended; 1 when the merge failed. A range
// worker that died of a signal makes this process die of the same signal, as the whole-document
// worker would. kConvertWhole when the planner gave no ranges.
int ConvertInRanges(const TSplitJob& job, const TRangePlanner& plan);

} // namespace vellumor
