// Fuzz harness of the psd reader.
#include "codecs/psd/psd.h"
#include "read_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellumor::fuzz::ReadWith(vellumor::IEPsdReadStream, data, size);
    return 0;
}
