// libtiff as an independent peer for the TIFF strip codecs: it encodes strips that our decoders read and
// decodes strips that our encoders wrote, all in memory.
#pragma once

#include <cstdint>
#include <vector>

namespace vellumor::test {

struct StripLayout {
    int width = 0;
    int height = 0;
    int bitsPerSample = 1;
    int samplesPerPixel = 1;
    int compression = 1; // TIFF tag value
    int fillOrder = 1;
    uint32_t group3Options = 0; // T4Options for compression 3
    int predictor = 1;          // 2 = horizontal differencing (LZW)
    int faxMode = -1;           // libtiff's pseudo tag FAXMODE, -1 = its default
};

// Row length in bytes of the layout.
int StripRowBytes(const StripLayout& l);

// Encodes `pixels` (height rows of StripRowBytes bytes, as libtiff takes them: for bilevel data with
// photometric min-is-white 1 = black) as one strip; returns the raw strip bytes as stored in the file.
std::vector<uint8_t> LibtiffEncodeStrip(const StripLayout& l, const std::vector<uint8_t>& pixels);

// Decodes one raw strip with libtiff; returns height rows of StripRowBytes bytes, or an empty vector
// when libtiff reports an error.
std::vector<uint8_t> LibtiffDecodeStrip(const StripLayout& l, const std::vector<uint8_t>& strip);

} // namespace vellumor::test
