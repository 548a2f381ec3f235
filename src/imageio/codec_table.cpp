#include "imageio/codec_table.h"

#include <array>

#include "codecs/jpeg/jpeg.h"
#include "codecs/tiff/tiff.h"

namespace vellumor {

namespace {
// Filled in as the codecs arrive; keep one row per format id.
constexpr std::array kCodecs = {
    TIECodecFuncs{ioTIFF, IETIFFReadEntry, IETIFFWriteEntry},
    TIECodecFuncs{ioGIF, nullptr, nullptr},
    TIECodecFuncs{ioJPEG, IEJpegReadStream, IEJpegWriteStream},
    TIECodecFuncs{ioPCX, nullptr, nullptr},
    TIECodecFuncs{ioBMP, nullptr, nullptr},
    TIECodecFuncs{ioICO, nullptr, nullptr},
    TIECodecFuncs{ioCUR, nullptr, nullptr},
    TIECodecFuncs{ioPNG, nullptr, nullptr},
    TIECodecFuncs{ioTGA, nullptr, nullptr},
    TIECodecFuncs{ioPXM, nullptr, nullptr},
    TIECodecFuncs{ioJP2, nullptr, nullptr},
    TIECodecFuncs{ioJ2K, nullptr, nullptr},
    TIECodecFuncs{ioWBMP, nullptr, nullptr},
    TIECodecFuncs{ioPS, nullptr, nullptr},
    TIECodecFuncs{ioPDF, nullptr, nullptr},
    TIECodecFuncs{ioDCX, nullptr, nullptr},
    TIECodecFuncs{ioPSD, nullptr, nullptr},
};
} // namespace

const TIECodecFuncs* IECodecFor(int formatId) {
    for (const auto& c : kCodecs)
        if (c.formatId == formatId) return (c.Read || c.Write) ? &c : nullptr;
    return nullptr;
}

} // namespace vellumor
