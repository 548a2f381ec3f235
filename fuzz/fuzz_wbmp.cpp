// Fuzz harness of the wbmp reader.
#include "codecs/wbmp/wbmp.h"
#include "read_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellumor::fuzz::ReadWith(vellumor::IEWbmpReadStream, data, size);
    return 0;
}
