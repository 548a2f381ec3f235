// Lines of a child's output read through a pipe, and whole writes to one.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace vellumor {

// The longest line of a worker's output that is kept; the rest of a longer line is dropped, so a
// document printing without end (with or without newlines) costs neither memory nor time.
inline constexpr size_t kMaxPipeLine = 4096;

// Adds the bytes [p, end) to the partial line `acc` and hands every line they complete to take(line),
// without its newline; what follows the last newline stays in `acc`.
template <class Take> void IESplitPipeLines(std::string& acc, const char* p, const char* const end, Take&& take) {
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl : end;
        const size_t room = kMaxPipeLine - std::min(kMaxPipeLine, acc.size());
        acc.append(p, std::min(room, static_cast<size_t>(stop - p)));
        if (!nl) break;
        take(std::exchange(acc, std::string()));
        p = nl + 1;
    }
}

// Writes all of `text` to `fd`, going on after interruptions; gives up at the first error.
inline void IEWriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace vellumor
