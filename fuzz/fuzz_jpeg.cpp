// Fuzz harness of the jpeg reader (the library wrapper's guards and error paths).
#include "codecs/jpeg/jpeg.h"
#include "read_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellumor::fuzz::ReadWith(vellumor::IEJpegReadStream, data, size);
    return 0;
}
