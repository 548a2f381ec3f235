// Fuzz harness of the AVI reader: the headers, every index path and the first frames.
#include <cstddef>
#include <cstdint>

#include "codecs/avi/avi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellumor;
    TIEBitmap::SetMaxAllocation(64u << 20);
    TSpanStream stream({data, size});
    TIEAVIReader reader;
    if (!reader.Open(stream)) return 0;
    for (int k = 0; k < reader.FrameCount() && k < 4; ++k) {
        TIEBitmap bmp;
        reader.ReadFrame(k, bmp);
    }
    return 0;
}
