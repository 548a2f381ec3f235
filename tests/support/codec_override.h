// Puts a stand-in codec in place of a built-in format's reader and writer while the object lives, the
// way a format plugged in from outside would replace it: through the registry's own add and remove.
// The registry comes back as it was, in its order, when the object goes.
#pragma once

#include <vector>

#include "imageio/formats.h"

namespace vellumor::test {

struct TIECodecFuncs {
    int formatId = 0;
    TIECodecRead Read = nullptr;
    TIECodecWrite Write = nullptr;
};

class TIECodecOverride {
public:
    explicit TIECodecOverride(const TIECodecFuncs& row);
    ~TIECodecOverride();
    TIECodecOverride(const TIECodecOverride&) = delete;
    TIECodecOverride& operator=(const TIECodecOverride&) = delete;

private:
    std::vector<TIEFileFormatInfo> saved_;
};

} // namespace vellumor::test
