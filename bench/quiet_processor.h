// Measuring on a processor the host is not slowing down.
//
// The processors of this kind of machine (a virtual machine on a shared host) have phases of seconds to
// minutes, each processor its own, in which fast, branchy code runs 30-50% slower and slow code 10-20%
// (our fax decoders against libtiff's: 53 against 137 ms quiet, 74 against 159 ms slowed). A ratio of
// a fast coder over a slower one then moves with the phase its rounds fall in. A short fixed workload
// (a run-length decoder over random bits, no code of the product) shows the phase: about 12% slower on
// a slowed processor, within 3% of its best on a quiet one. Before a round the process moves to a quiet
// processor; after it, the same probe says whether the processor stayed quiet.
#pragma once

#include <cstddef>

namespace vellumor::bench {

// Remembers the processors this program may run on (call before anything is pinned) and learns the
// probe's time on a quiet processor of this machine: from the programs before when they left enough
// of their lowest probes in the workload folder, else from this one's (this one's is left there at
// its end).
void LearnProcessors();

// Moves the whole process (all its threads, and so the programs it starts) to a quiet processor of
// those it may run on, waiting up to `maxWaitSeconds` for one (and a minute in all in a program);
// true when the processor it holds on is quiet. With none quiet, it holds on the fastest.
bool HoldOnQuietProcessor(double maxWaitSeconds = 10);

// The same for a side that runs `count` programs at once: the process holds on the `count` quietest
// processors, waiting for that many to be quiet; true when they are. HeldProbeMs is then the slowest
// of them.
bool HoldOnQuietProcessors(unsigned count, double maxWaitSeconds = 10);

// How many processors a side that would take every one is held on: half of those the program may run
// on (four of eight), so that it can run on quiet ones while the host slows up to half of them, as it
// did for minutes at a time (on six of eight, two slowed ones were among them in every round of such a
// phase). Left to the scheduler on all eight, our batch and gs's rendering threads took a fifth to a
// third longer in the runs where two or three were slowed than in those where one was.
unsigned WideSideProcessors();

// Holds the process on a quiet processor unless it holds on one already (for comparisons whose sides
// run on one thread, from their first run).
void StayOnQuietProcessor();

// The probe's time on this thread's processor now, and on the processor held when it was chosen (ms).
double ProbeProcessorMs();
double HeldProbeMs();

// The probe on every processor the process holds, all at once (a thread on each): the slowest of their
// times (ms), to tell whether a side that runs on all of them had quiet ones before and after its time.
// On quiet processors it reads as one probe alone does: running side by side costs the probe nothing.
double ProbeHeldTogetherMs();

// Lets the process run on all the processors it may run on again.
void ReleaseProcessor();

// Holds the process on `count` quiet processors (HoldOnQuietProcessors) for the life of the object, then
// lets it run on all of them again.
class QuietHold {
public:
    explicit QuietHold(unsigned count = 1, double maxWaitSeconds = 10) { HoldOnQuietProcessors(count, maxWaitSeconds); }
    ~QuietHold() { ReleaseProcessor(); }
    QuietHold(const QuietHold&) = delete;
    QuietHold& operator=(const QuietHold&) = delete;
};

// The probe's quiet time in milliseconds and the limit of a quiet processor; the lowest probe this
// program has seen; how many programs before the quiet time comes from (0: from this one's lowest).
double QuietProbeMs();
double QuietLimitMs();
double LowestProbeMs();
size_t QuietProbePrograms();

// What holding on quiet processors took so far: moves to another processor (the one held being slowed),
// the time spent waiting for a quiet one, and the holds that found none within their wait.
struct QuietStats {
    int moves = 0;
    double waitedSeconds = 0;
    int noneQuiet = 0;
};
QuietStats QuietProcessorStats();

// True once the program has waited for quiet processors as long as it may (since its start, or since
// RenewQuietWait): the machine is in a slow phase as a whole, and rounds on slowed processors are no
// longer run again.
bool QuietWaitSpent();

// Gives the program its minute of waiting again (for a program whose comparisons each wait in rounds
// of their own, so that the first does not spend the time of those after it).
void RenewQuietWait();

} // namespace vellumor::bench
