// Format recognition on arbitrary bytes: every content test and FindStreamFormat must stay inside the
// data, never throw and always put the stream position back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "imageio/content_tests.h"
#include "imageio/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellumor;
    TSpanStream s(std::span<const uint8_t>(data, size));
    // Start inside the data too: offsets count from where the candidate file begins.
    for (int64_t start : {int64_t{0}, static_cast<int64_t>(size / 3)}) {
        s.SetPosition(start);
        (void)FindStreamFormat(s);
        if (s.Position() != start) std::abort();
        using Test = bool (*)(TStream&);
        for (Test t : {IsTIFFStream, IsDNGStream, IsHDPStream, IsPNGStream, IsDICOMStream, IsICOStream, IsCURStream,
                       IsTGAStream, IsPXMStream, IsJP2Stream, IsJ2KStream, IEDCXTryStream, IsWMFStream, IsEMFStream,
                       IsPSDStream, IsIEVStream, IsLYRStream, IsALLStream, IsJPEGStream, IsRAWStream}) {
            (void)t(s);
            if (s.Position() != start) std::abort();
        }
    }
    return 0;
}
