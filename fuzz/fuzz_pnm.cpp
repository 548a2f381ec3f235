// Fuzz harness of the pnm reader.
#include "codecs/pnm/pnm.h"
#include "read_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellumor::fuzz::ReadWith(vellumor::IEPnmReadStream, data, size);
    return 0;
}
