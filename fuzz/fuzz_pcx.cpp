// Fuzz harness of the PCX reader.
#include "codecs/pcx/pcx.h"
#include "read_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellumor::fuzz::ReadWith(vellumor::IEPcxReadStream, data, size);
    return 0;
}
