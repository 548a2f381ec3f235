// The format name of a parameter record: it needs the registry's names, so it lives with the registry.
#include <cctype>

#include "imagecore/params.h"
#include "imageio/formats.h"

namespace vellumor {

namespace {

// TIFF_COMPRESSION indexes this table directly, so the order must follow the values of the
// compression constants up to ioTIFF_DEFLATE. The leading spaces separate each word from the text
// it is appended to.
constexpr const char* kTIFFCompressionWords[] = {" Uncompressed", " Huffman", " Group 3 Fax", " Group 3 Fax 2D",
                                                 " Group 4 Fax",  " LZW",     " Jpeg v.5",    " Jpeg",
                                                 " PackBits RLE", " ZIP",     " Deflate"};

} // namespace

std::string TIOParamsVals::GetFileTypeStr() const {
    std::string out;
    // A format the registry does not know leaves the name empty, but the switch below can still
    // append its detail.
    if (const TIEFileFormatInfo* info = IEFileFormatGetInfo(FILETYPE)) {
        std::string ext = IEFileFormatGetExt(FILETYPE, 0);
        // The cast matters because toupper is undefined for negative char values.
        for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out = info->DisplayName + " (" + ext + ")";
    }
    switch (FILETYPE) {
    case ioTIFF:
        if (TIFF_COMPRESSION <= ioTIFF_DEFLATE) out += kTIFFCompressionWords[TIFF_COMPRESSION];
        break;
    case ioGIF:
        if (GIF_INTERLACED) out += " Interlaced";
        break;
    case ioPCX:
        if (PCX_COMPRESSION == ioPCX_UNCOMPRESSED) out += " Uncompressed";
        break;
    default: break;
    }
    return out;
}

} // namespace vellumor
