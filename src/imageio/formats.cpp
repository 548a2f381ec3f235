#include "imageio/formats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>

#include "imageio/content_tests.h"

namespace vellumor {

namespace {

struct BuiltIn {
    int id;
    const char* name;
    const char* extensions;
    bool read;
    bool write;
};

// The formats with a loader and saver of their own, in the order lookups walk them.
constexpr std::array<BuiltIn, 26> kBuiltIn = {{
    {ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", true, true},
    {ioGIF, "CompuServe Bitmap", "GIF", true, true},
    {ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", true, true},
    {ioPCX, "PaintBrush", "PCX", true, true},
    {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true},
    {ioBMPRAW, "Raw Bitmap", "", true, true},
    {ioICO, "Windows Icon", "ICO", true, true},
    {ioCUR, "Windows Cursor", "CUR", true, false},
    {ioPNG, "Portable Network Graphics", "PNG", true, true},
    {ioDICOM, "DICOM Bitmap", "DCM;DIC;DICOM", true, false},
    {ioWMF, "Windows Metafile", "WMF", true, false},
    {ioEMF, "Enhanced Windows Metafile", "EMF", true, false},
    {ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", true, true},
    {ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", true, true},
    {ioWBMP, "Wireless Bitmap", "WBMP", true, true},
    {ioJP2, "JPEG2000", "JP2", true, true},
    {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true},
    {ioPS, "PostScript Level 2", "PS;EPS", false, true},
    {ioPDF, "Adobe PDF", "PDF", false, true},
    {ioDCX, "Multipage PCX", "DCX", true, true},
    {ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", true, false},
    {ioPSD, "Photoshop PSD", "PSD", true, true},
    {ioIEV, "Vectorial objects", "IEV", true, true},
    {ioLYR, "Layers", "LYR", true, true},
    {ioALL, "Layers and objects", "ALL", true, true},
    {ioHDP, "Microsoft HD Photo", "WDP;HDP", true, true},
}};

std::vector<TIEFileFormatInfo> MakeBuiltInRegistry() {
    std::vector<TIEFileFormatInfo> r;
    r.reserve(kBuiltIn.size());
    for (const auto& b : kBuiltIn) {
        TIEFileFormatInfo e;
        e.FormatId = b.id;
        e.DisplayName = b.name;
        e.ExtensionList = b.extensions;
        e.HasOwnCodec = true;
        e.canRead_ = b.read;
        e.canWrite_ = b.write;
        r.push_back(std::move(e));
    }
    return r;
}

std::vector<TIEFileFormatInfo>& Registry() {
    static std::vector<TIEFileFormatInfo> registry = MakeBuiltInRegistry();
    return registry;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> SplitExtensions(const std::string& list) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= list.size()) {
        const size_t semi = list.find(';', pos);
        const size_t end = semi == std::string::npos ? list.size() : semi;
        if (end > pos) out.push_back(list.substr(pos, end - pos));
        if (semi == std::string::npos) break;
        pos = semi + 1;
    }
    return out;
}

// The first bytes of the stream as text up to the first zero byte among the first maxLen bytes.
std::string LeadingText(const uint8_t* head, size_t have, size_t maxLen) {
    std::string out;
    for (size_t i = 0; i < std::min(have, maxLen) && head[i] != 0; ++i) out.push_back(static_cast<char>(head[i]));
    return out;
}

// Runs one content test; the stream goes back to start whatever the test did.
template <typename Test> bool Probe(TStream& s, int64_t start, Test test) {
    s.SetPosition(start);
    const bool yes = test(s);
    s.SetPosition(start);
    return yes;
}

int DetectFrom(TStream& s, int64_t start) {
    const int64_t size = s.Size() - start;
    std::array<uint8_t, 16> head{};
    s.SetPosition(start);
    const int64_t got = s.Read(head.data(), static_cast<int64_t>(head.size()));
    s.SetPosition(start);
    const size_t have = got > 0 ? static_cast<size_t>(got) : 0;
    const auto at = [&](size_t i) -> int { return i < have ? head[i] : -1; };

    // The image pack's own stream headers first.
    if (size > 12 && LeadingText(head.data(), have, 5) == "JFIF") return ioJPEG;
    if (size > 13 && have >= 3 && std::memcmp(head.data(), "GIF", 3) == 0) return ioGIF;
    if (size > 12 && LeadingText(head.data(), have, 5) == "PCX2") return ioPCX;
    if (size > 4 && LeadingText(head.data(), have, 4) == "PCX") return ioPCX;
    if (size > 14 && at(0) == 'B' && at(1) == 'M') return ioBMP;
    if (size > 128 && at(0) == 0x0A && at(1) >= 0 && at(1) <= 5) return ioPCX;
    if (size > 12 && LeadingText(head.data(), have, 5) == "TIFF") return ioTIFF;
    if (Probe(s, start, IsHDPStream)) return ioHDP;
    if (Probe(s, start, IsTIFFStream) && !Probe(s, start, IsDNGStream)) return ioTIFF;
    if (size > 8 && Probe(s, start, IsPNGStream)) return ioPNG;
    if (Probe(s, start, IsDICOMStream)) return ioDICOM;
    if (Probe(s, start, IsICOStream)) return ioICO;
    if (Probe(s, start, IsCURStream)) return ioCUR;
    if (Probe(s, start, IsTGAStream)) return ioTGA;
    if (Probe(s, start, IsPXMStream)) return ioPXM;
    if (Probe(s, start, IsJP2Stream)) return ioJP2;
    if (Probe(s, start, IsJ2KStream)) return ioJ2K;
    if (have >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "AVI ", 4) == 0)
        return ioAVI;
    if (Probe(s, start, IEDCXTryStream)) return ioDCX;
    if (Probe(s, start, IsWMFStream)) return ioWMF;
    if (Probe(s, start, IsEMFStream)) return ioEMF;
    if (Probe(s, start, IsPSDStream)) return ioPSD;
    if (Probe(s, start, IsIEVStream)) return ioIEV;
    if (Probe(s, start, IsLYRStream)) return ioLYR;
    if (Probe(s, start, IsALLStream)) return ioALL;
    if (Probe(s, start, IsJPEGStream)) return ioJPEG;
    // Formats added from outside answer for themselves.
    for (const auto& e : Registry()) {
        if (!e.TryEntry) continue;
        s.SetPosition(start);
        const bool yes = e.TryEntry(s, e.FormatId);
        s.SetPosition(start);
        if (yes) return e.FormatId;
    }
    if (Probe(s, start, IsRAWStream)) return ioRAW;
    return ioUnknown;
}

} // namespace

void IEFileFormatAdd(const TIEFileFormatInfo& entry) { Registry().push_back(entry); }

void IEFileFormatRemove(int formatId) {
    auto& r = Registry();
    const auto it = std::find_if(r.begin(), r.end(), [&](const TIEFileFormatInfo& e) { return e.FormatId == formatId; });
    if (it != r.end()) r.erase(it);
}

const TIEFileFormatInfo* IEFileFormatGetInfo(int formatId) {
    for (const auto& e : Registry())
        if (e.FormatId == formatId) return &e;
    return nullptr;
}

const TIEFileFormatInfo* IEFileFormatGetInfo2(std::string extension) {
    extension = Lower(extension);
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    if (extension.empty()) return nullptr;
    for (const auto& e : Registry())
        for (const auto& x : SplitExtensions(e.ExtensionList))
            if (Lower(x) == extension) return &e;
    return nullptr;
}

std::string IEFileFormatGetExt(int formatId, int n) {
    const TIEFileFormatInfo* e = IEFileFormatGetInfo(formatId);
    if (!e || n < 0) return {};
    const auto exts = SplitExtensions(e->ExtensionList);
    return static_cast<size_t>(n) < exts.size() ? exts[static_cast<size_t>(n)] : std::string();
}

int IEFileFormatGetExtCount(int formatId) {
    const TIEFileFormatInfo* e = IEFileFormatGetInfo(formatId);
    return e ? static_cast<int>(SplitExtensions(e->ExtensionList).size()) : 0;
}

const std::vector<TIEFileFormatInfo>& IEFileFormats() { return Registry(); }

std::string IEExtractFileExtLower(const std::string& fileName) {
    // The extension belongs to the last path component only.
    const size_t slash = fileName.find_last_of('/');
    const size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return Lower(std::string_view(fileName).substr(dot));
}

bool IsKnownFormat(const std::string& fileName) {
    const TIEFileFormatInfo* e = IEFileFormatGetInfo2(IEExtractFileExtLower(fileName));
    return e && e->CanRead();
}

int FindStreamFormat(TStream& stream) {
    int64_t start = 0;
    try {
        start = stream.Position();
    } catch (const std::exception&) {
        return ioUnknown;
    }
    int result = ioUnknown;
    try {
        result = DetectFrom(stream, start);
    } catch (const std::exception&) {
        result = ioUnknown;
    }
    try {
        stream.SetPosition(start);
    } catch (const std::exception&) {
    }
    return result;
}

int FindFileFormat(const std::string& fileName, bool verifyExtension) {
    if (fileName.empty()) return ioUnknown;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fileName, ec)) return ioUnknown;
    int id = ioUnknown;
    try {
        TFileStream f(fileName, TFileMode::fmOpenRead);
        id = FindStreamFormat(f);
    } catch (const std::exception&) {
        return ioUnknown;
    }
    const TIEFileFormatInfo* byExt = IEFileFormatGetInfo2(IEExtractFileExtLower(fileName));
    // TIFF-based camera raw files (CR2, NEF, PEF, ...) are read as raw when named so.
    if (byExt && byExt->FormatId == ioRAW && id == ioTIFF) id = ioRAW;
    if (byExt && !byExt->HasOwnCodec) return byExt->FormatId;
    if (verifyExtension && id != ioUnknown) {
        if (!byExt) return ioUnknown;
        // Icons and cursors share one layout: either name fits either content.
        const bool iconPair = (id == ioICO || id == ioCUR) && (byExt->FormatId == ioICO || byExt->FormatId == ioCUR);
        if (iconPair) return byExt->FormatId;
        if (byExt->FormatId != id) return ioUnknown;
    }
    return id;
}

} // namespace vellumor
