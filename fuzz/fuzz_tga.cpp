// Fuzz harness of the tga reader.
#include "codecs/tga/tga.h"
#include "read_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellumor::fuzz::ReadWith(vellumor::IETgaReadStream, data, size);
    return 0;
}
