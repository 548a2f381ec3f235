#include <algorithm>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands.h"
#include "codecs/avi/avi.h"
#include "codecs/tiff/tiff.h"
#include "imagecore/stream.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imageio/imagemio.h"

namespace vellumor::cli {

namespace {

const char* CompressionName(TIOTIFFCompression c) {
    switch (c) {
    case ioTIFF_UNCOMPRESSED: return "none";
    case ioTIFF_CCITT1D: return "ccitt1d";
    case ioTIFF_G3FAX1D: return "g3";
    case ioTIFF_G3FAX2D: return "g3-2d";
    case ioTIFF_G4FAX: return "g4";
    case ioTIFF_LZW: return "lzw";
    case ioTIFF_OLDJPEG: return "oldjpeg";
    case ioTIFF_JPEG: return "jpeg";
    case ioTIFF_PACKBITS: return "packbits";
    case ioTIFF_ZIP: return "zip";
    case ioTIFF_DEFLATE: return "deflate";
    default: return "unknown";
    }
}

const char* PhotometricName(TIOTIFFPhotometInterpret p) {
    switch (p) {
    case ioTIFF_WHITEISZERO: return "whiteiszero";
    case ioTIFF_BLACKISZERO: return "blackiszero";
    case ioTIFF_RGB: return "rgb";
    case ioTIFF_RGBPALETTE: return "palette";
    case ioTIFF_TRANSPMASK: return "transparencymask";
    case ioTIFF_CMYK: return "cmyk";
    case ioTIFF_YCBCR: return "ycbcr";
    case ioTIFF_CIELAB: return "cielab";
    }
    return "unknown";
}

nlohmann::json PageJson(int index, const TIOParamsVals& p) {
    return {{"index", index},
            {"width", p.WIDTH},
            {"height", p.HEIGHT},
            {"dpiX", p.DPIX},
            {"dpiY", p.DPIY},
            {"bitsPerSample", p.BITSPERSAMPLE},
            {"samplesPerPixel", p.SAMPLESPERPIXEL},
            {"compression", CompressionName(p.TIFF_COMPRESSION)},
            {"photometric", PhotometricName(p.TIFF_PHOTOMETINTEPRET)}};
}

// A video from its headers and index alone: one page per frame, the compression, the frame rate and
// the time each frame shows. Frames are not decoded.
std::string DescribeAVI(const std::string& name, nlohmann::json& out) {
    TFileStream fs(name, TFileMode::fmOpenRead);
    TIEAVIReader reader;
    if (!reader.Open(fs)) return reader.Error();
    const TIEAVIVideoInfo& v = reader.Info();
    out["file"] = name;
    out["format"] = "AVI Video";
    out["formatId"] = ioAVI;
    // The code as the export option names it: "DIB" for uncompressed frames, trailing blanks dropped.
    std::string codec = v.compression == 0 ? std::string("DIB") : IEFourCCText(v.compression);
    codec.erase(codec.find_last_not_of(' ') + 1);
    out["codec"] = codec;
    out["frameRate"] = v.scale > 0 ? static_cast<double>(v.rate) / v.scale : 0.0;
    out["frameDelayMs"] = reader.FrameDelayMs();
    if (std::string why; !reader.Decodable(&why)) out["warning"] = why;
    TIOParamsVals params;
    params.SetDefaultParams();
    params.WIDTH = v.width;
    params.HEIGHT = v.height;
    params.DPIX = gDefaultDPIX;
    params.DPIY = gDefaultDPIY;
    IEAVISetSampleLayout(params, v.bitCount);
    nlohmann::json pages = nlohmann::json::array();
    for (int i = 0; i < reader.FrameCount(); ++i) {
        nlohmann::json page = PageJson(i, params);
        page["compression"] = out["codec"];
        page["photometric"] = v.bitCount <= 8 && v.compression == 0 ? "palette" : "rgb";
        pages.push_back(std::move(page));
    }
    out["pages"] = pages.size();
    out["pageInfo"] = pages;
    return {};
}

// Describes a file: its format, page count and the parameters of every page. Throws on open errors;
// returns an empty reason on success.
std::string Describe(const std::string& name, nlohmann::json& out) {
    const int id = FindFileFormat(name, false);
    if (id == ioAVI) return DescribeAVI(name, out);
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(id);
    if (id == ioUnknown || !info) return "unknown format";
    out["file"] = name;
    out["format"] = info->DisplayName;
    out["formatId"] = id;
    nlohmann::json pages = nlohmann::json::array();
    if (id == ioTIFF) {
        TFileStream fs(name, TFileMode::fmOpenRead);
        const int count = _EnumTIFFImStream(fs);
        for (int i = 0; i < count; ++i) {
            TIOParamsVals params;
            params.SetDefaultParams();
            params.TIFF_IMAGEINDEX = i;
            bool aborting = false;
            TProgressRec progress;
            progress.Aborting = &aborting;
            std::unique_ptr<TIEMask> mask;
            int numi = 0;
            fs.SetPosition(0);
            TIFFReadStream(nullptr, fs, numi, &params, progress, true, mask, false, true, false);
            if (aborting && params.WIDTH == 0) return "page " + std::to_string(i) + " cannot be read";
            pages.push_back(PageJson(i, params));
        }
        if (count == 0) return "the document has no pages";
    } else {
        // Every other format through the single-image loader, page by page: the first page's record
        // says how many there are.
        int count = 1;
        for (int i = 0; i < count; ++i) {
            TIEBitmap bmp;
            TImageIO io(&bmp);
            io.Params().SetImageIndex(i);
            io.LoadFromFileFormat(name, id);
            if (io.Aborting) {
                const std::string why = io.LastError().empty() ? "the file cannot be read" : io.LastError();
                return i == 0 ? why : "page " + std::to_string(i) + ": " + why;
            }
            if (i == 0) count = std::max(1, TImageMIO::PagesReported(id, io.Params()));
            pages.push_back(PageJson(i, io.Params()));
        }
    }
    out["pages"] = pages.size();
    out["pageInfo"] = pages;
    return {};
}

} // namespace

// Format, page count and per page size, resolution, bits and samples, compression and photometric.
// Exit status 1 with the reason on stderr when the file cannot be read.
void SetupInfoCommand(CLI::App& app, int& exitCode) {
    auto* sub = app.add_subcommand("info", "Show the format, pages and page parameters of an image file");
    auto file = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    sub->add_flag("--json", *json, "Print the description as JSON");
    sub->add_option("FILE", *file, "Image file")->required();
    sub->callback([&exitCode, file, json] {
        nlohmann::json out;
        std::string reason;
        try {
            reason = Describe(*file, out);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (!reason.empty()) {
            std::cerr << *file << ": " << reason << '\n';
            exitCode = 1;
            return;
        }
        if (*json) {
            std::cout << out.dump(2) << '\n';
        } else {
            std::cout << "file: " << *file << "\nformat: " << out["format"].get<std::string>() << "\npages: " << out["pages"] << '\n';
            for (const auto& p : out["pageInfo"])
                std::cout << "page " << p["index"] << ": " << p["width"] << " x " << p["height"] << ", " << p["dpiX"] << " x "
                          << p["dpiY"] << " dpi, " << p["bitsPerSample"] << " bits x " << p["samplesPerPixel"]
                          << " samples, compression " << p["compression"].get<std::string>() << ", photometric "
                          << p["photometric"].get<std::string>() << '\n';
        }
        exitCode = 0;
    });
}

} // namespace vellumor::cli
