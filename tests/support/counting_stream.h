// A memory stream that counts the bytes read from it and written to it (for tests that a save or a
// load makes one pass).
#pragma once

#include <algorithm>
#include <cstdint>

#include "imagecore/stream.h"

namespace vellumor::test {

class CountingStream final : public TStream {
public:
    int64_t Read(void* b, int64_t n) override {
        const int64_t r = inner.Read(b, n);
        read += std::max<int64_t>(0, r);
        return r;
    }
    int64_t Write(const void* b, int64_t n) override {
        written += n;
        return inner.Write(b, n);
    }
    int64_t Seek(int64_t o, TSeekOrigin w) override { return inner.Seek(o, w); }
    int64_t Size() override { return inner.Size(); }
    void SetSize(int64_t n) override { inner.SetSize(n); }
    TMemoryStream inner;
    int64_t read = 0, written = 0;
};

} // namespace vellumor::test
