/*
 * Maps a format id to the pair of functions that read and write it. IECodecFor searches the
 * override rows first and the constant table second, and hands out a pointer to the row it finds.
 * TIECodecOverride objects add and remove their own row in a shared list, so a row found there is
 * valid only while its object lives.
 */
#include "imageio/codec_table.h"

#include <algorithm>
#include <array>
#include <vector>

#include "codecs/avi/avi.h"
#include "codecs/bmp/bmp.h"
#include "codecs/ico/ico.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/jpeg2000/jpeg2000.h"
#include "codecs/png/png.h"
#include "codecs/pnm/pnm.h"
#include "codecs/postscript/postscript.h"
#include "codecs/psd/psd.h"
#include "codecs/tga/tga.h"
#include "codecs/wbmp/wbmp.h"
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
    TIECodecFuncs{ioICO, IEIcoReadStream, IEIcoWriteStream},
    TIECodecFuncs{ioCUR, IECurReadStream, nullptr},
    TIECodecFuncs{ioPNG, IEPngReadStream, IEPngWriteStream},
    TIECodecFuncs{ioTGA, IETgaReadStream, IETgaWriteStream},
    TIECodecFuncs{ioPXM, IEPnmReadStream, IEPnmWriteStream},
    TIECodecFuncs{ioJP2, IEJp2ReadStream, IEJp2WriteStream},
    TIECodecFuncs{ioJ2K, IEJ2kReadStream, IEJ2kWriteStream},
    TIECodecFuncs{ioAVI, IEAVIReadStream, nullptr},
    TIECodecFuncs{ioWBMP, IEWbmpReadStream, IEWbmpWriteStream},
    TIECodecFuncs{ioPS, nullptr, IEPostScriptWriteStream},
    TIECodecFuncs{ioPDF, nullptr, nullptr},
    TIECodecFuncs{ioDCX, nullptr, nullptr},
    TIECodecFuncs{ioPSD, IEPsdReadStream, IEPsdWriteStream},
};
// The list is created on first use, so an override with static storage can register itself during
// start-up.
std::vector<const TIECodecFuncs*>& Overrides() {
    static std::vector<const TIECodecFuncs*> overrides;
    return overrides;
}
} // namespace

// The address of the member copy is registered, not that of the argument, so the caller may pass a
// temporary.
TIECodecOverride::TIECodecOverride(const TIECodecFuncs& row) : row_(row) { Overrides().push_back(&row_); }
TIECodecOverride::~TIECodecOverride() {
    // Removal goes by address, so overrides may end in any order, even two for the same format id.
    auto& o = Overrides();
    o.erase(std::remove(o.begin(), o.end(), &row_), o.end());
}

const TIECodecFuncs* IECodecFor(int formatId) {
    const auto& o = Overrides();
    // The newest row is met first. A matching row without reader and writer ends the search with
    // null, so an override can also hide a format.
    for (auto it = o.rbegin(); it != o.rend(); ++it)
        if ((*it)->formatId == formatId) return ((*it)->Read || (*it)->Write) ? *it : nullptr;
    for (const auto& c : kCodecs)
        if (c.formatId == formatId) return (c.Read || c.Write) ? &c : nullptr;
    return nullptr;
}

} // namespace vellumor
