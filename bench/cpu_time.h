// Processor time of a measurement, for comparisons whose sides keep one core busy and wait for nothing
// (loads from files in the page cache): unlike the elapsed time it does not grow while other work on the
// machine holds the core, which moves the two sides of a comparison by different amounts.
#pragma once

#include <ctime>
#include <sys/resource.h>

namespace vellumor::bench {

// User and system seconds of this process so far.
inline double OwnCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User and system seconds of the child processes that ended and were waited for so far (with their own
// children: the shell of std::system and the program it ran).
inline double ChildCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

} // namespace vellumor::bench
