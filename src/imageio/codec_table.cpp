#include "imageio/codec_table.h"

#include <algorithm>
#include <array>
#include <vector>

#include "codecs/bmp/bmp.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/png.h"
#include "codecs/tiff/tiff.h"

namespace vellumor {

namespace {
// Filled in as the codecs arrive; keep one row per format id.
constexpr std::array kCodecs = {
    TIECodecFuncs{ioTIFF, IETIFFReadEntry, IETIFFWriteEntry},
    TIECodecFuncs{ioGIF, nullptr, nullptr},
    TIECodecFuncs{ioJPEG, IEJpegReadStream, IEJpegWriteStream},
    TIECodecFuncs{ioPCX, nullptr, nullptr},
    TIECodecFuncs{ioBMP, IEBmpReadStream, IEBmpWriteStream},
    TIECodecFuncs{ioICO, nullptr, nullptr},
    TIECodecFuncs{ioCUR, nullptr, nullptr},
    TIECodecFuncs{ioPNG, IEPngReadStream, IEPngWriteStream},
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
std::vector<const TIECodecFuncs*>& Overrides() {
    static std::vector<const TIECodecFuncs*> overrides;
    return overrides;
}
} // namespace

TIECodecOverride::TIECodecOverride(const TIECodecFuncs& row) : row_(row) { Overrides().push_back(&row_); }
TIECodecOverride::~TIECodecOverride() {
    auto& o = Overrides();
    o.erase(std::remove(o.begin(), o.end(), &row_), o.end());
}

const TIECodecFuncs* IECodecFor(int formatId) {
    const auto& o = Overrides();
    for (auto it = o.rbegin(); it != o.rend(); ++it)
        if ((*it)->formatId == formatId) return ((*it)->Read || (*it)->Write) ? *it : nullptr;
    for (const auto& c : kCodecs)
        if (c.formatId == formatId) return (c.Read || c.Write) ? &c : nullptr;
    return nullptr;
}

} // namespace vellumor
