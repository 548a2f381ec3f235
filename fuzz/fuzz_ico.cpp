// Fuzz harness of the ico reader.
#include "codecs/ico/ico.h"
#include "read_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellumor::fuzz::ReadWith(vellumor::IEIcoReadStream, data, size);
    return 0;
}
