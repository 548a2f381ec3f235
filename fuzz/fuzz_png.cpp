// Fuzz harness of the png reader (the library wrapper's guards and error paths).
#include "codecs/png/png.h"
#include "read_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellumor::fuzz::ReadWith(vellumor::IEPngReadStream, data, size);
    return 0;
}
