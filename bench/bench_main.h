// Shared pieces of the benchmark programs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/stream.h"
#include "quiet_processor.h"

namespace vellumor::bench {

// Adds a ratio line computed by the program itself (for comparisons that are not a simple
// ours/peer pair of benchmarks, such as a time over a peer's time).
void ReportRatio(const std::string& name, double value);

// Runs the comparison NAME/ours, NAME/peer `rounds` rounds, whatever they cost (for peers that take many
// seconds a run and vary from run to run, such as external programs, where the time limit of a pair
// would leave one or two). Call it at static
// initialisation, beside the benchmark's registration.
bool FixedRounds(const std::string& name, int rounds);

// Runs fn at the end of main, after the benchmarks and before the static objects go (for objects such as
// a QApplication that must not outlive main).
void AtEnd(std::function<void()> fn);

// Folder for generated workloads, shared by the benchmark programs of one run (VELLUMOR_BENCH_DATA or
// build/bench-data).
std::string WorkloadDir();

// A folder of memory-backed files (/dev/shm/vellumor-bench-NAME-PID) where the system has them, removed at
// the end of the program; WorkloadDir() otherwise. For outputs of measurements whose disk wait (a save's
// fsync, the writeback of the last output, freeing its blocks) varies more than the work measured.
std::string MemoryOutputDir(const std::string& name);

// The path of a file of the fax workload in WorkloadDir() (fax40_g4.tif, fax40.ps, ...), made with
// bench/make-fax-workload when it is missing (the path is returned either way).
std::string FaxWorkload(const std::string& name);

// The path of a G4 document of `pages` pages cycling through the 40 of the fax workload, their stored
// bytes copied (fax<pages>_g4.tif in WorkloadDir()), made when it is missing (the path is returned either way).
std::string FaxDocument(int pages);

// Every page of a TIFF stream decoded by our reader; ok is false when there is none or one was refused.
std::vector<TIEBitmap> ReadTiffPages(TStream& s, bool& ok);

// Writes the data of every file still waiting in memory to the disk, so that the next measurement does
// not pay for the writes of the one before it (the kernel's writeback of an earlier output, or an fsync
// that must wait for it). Call it outside the timed part.
void FlushWrites();

// Takes `bytes` of fresh memory, writes to every page of it and gives it back. On this kind of machine
// (a virtual machine whose free memory goes back to the host) a page the system hands out afresh costs
// some 5 us the first time it is written, more or less with the host's state: a program that takes
// gigabytes in every run waits on the host for much of its time, and for a different part of it in each
// run. Called untimed right before such a run, the pages it will take are ready for it.
void ProvideMemory(size_t bytes);

// Runs a program (no shell between) with its standard output and error thrown away and waits for it:
// its exit status, or -1 when it could not start or did not exit. With `cpuSeconds`, also the processor
// time (user and system) of that one process.
int RunProgram(const std::vector<std::string>& args, double* cpuSeconds = nullptr);

} // namespace vellumor::bench
