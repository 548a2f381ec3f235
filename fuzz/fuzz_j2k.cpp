// Fuzz harness of the j2k reader (the library wrapper's guards and error paths).
#include "codecs/jpeg2000/jpeg2000.h"
#include "read_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellumor::fuzz::ReadWith(vellumor::IEJ2kReadStream, data, size);
    return 0;
}
