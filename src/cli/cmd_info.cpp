#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands.h"
#include "codecs/avi/avi.h"
#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_meta.h"
#include "codecs/tiff/tiff_tags.h"
#include "imagecore/metadata.h"
#include "imagecore/stream.h"
#include "imageio/formats.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

namespace vellumor::cli {

namespace {

// PCX pages (alone or in a DCX document) are run-length coded or raw; everything else says its TIFF setting.
const char* PageCompression(int formatId, const TIOParamsVals& p) {
    if (formatId == ioPCX || formatId == ioDCX) return p.PCX_COMPRESSION == ioPCX_UNCOMPRESSED ? "none" : "rle";
    return TIFFCompressionName(p.TIFF_COMPRESSION);
}

nlohmann::json PageJson(int index, const TIOParamsVals& p, int formatId = ioTIFF) {
    return {{"index", index},
            {"width", p.WIDTH},
            {"height", p.HEIGHT},
            {"dpiX", p.DPIX},
            {"dpiY", p.DPIY},
            {"bitsPerSample", p.BITSPERSAMPLE},
            {"samplesPerPixel", p.SAMPLESPERPIXEL},
            {"compression", PageCompression(formatId, p)},
            {"photometric", TIFFPhotometricName(p.TIFF_PHOTOMETINTEPRET)}};
}

// The entries of a TIFF page's directory by name (numbers for tags the codec does not know), and which
// side data the page carries.
void AddTIFFDirectory(TStream& fs, int64_t directory, nlohmann::json& page) {
    TTIFFEnv env;
    env.Stream = &fs;
    fs.SetPosition(0);
    uint8_t order[2] = {};
    fs.ReadExact(order, 2);
    env.IntelOrder = order[0] == 'I';
    if (!TIFFLoadDirectory(directory, env)) return;
    nlohmann::json tags = nlohmann::json::array();
    for (const TTIFFTAG& e : env.Entries) {
        const TTIFFTagInfo* info = TIFFTagInfo(e.IdTag);
        tags.push_back(info ? nlohmann::json(info->name) : nlohmann::json(e.IdTag));
    }
    page["tags"] = tags;
    auto has = [&](TIFFTag t) { return TIFFFindTAG(t, env) >= 0; };
    page["metadata"] = {{"exif", has(tagExifIFD)}, {"gps", has(tagGPSIFD)},          {"xmp", has(tagXMP)},
                        {"iptc", has(tagIPTC)},    {"icc", has(tagICCProfile)},      {"annotations", has(tagImagingAnnotations)}};
}

// The metadata values of a page: its EXIF fields (of its own directory and of its EXIF directory) and
// its GPS fields by parameter name, and its colour profile's description.
void AddTIFFMetadataValues(const TIOParamsVals& p, nlohmann::json& page) {
    auto object = [&p](std::initializer_list<TTIFFMetaDir> dirs) {
        nlohmann::json o = nlohmann::json::object();
        for (TTIFFMetaDir d : dirs)
            for (const TTIFFMetaValue& v : TIFFMetadataValues(p, d)) {
                if (v.isText) o[v.key] = v.text;
                else if (v.number == std::floor(v.number) && std::fabs(v.number) < 1e15) o[v.key] = static_cast<int64_t>(v.number);
                else o[v.key] = v.number;
            }
        return o;
    };
    page["exif"] = object({TTIFFMetaDir::Main, TTIFFMetaDir::Exif});
    page["gps"] = object({TTIFFMetaDir::Gps});
    if (!p.InputICCProfile.empty()) page["iccDescription"] = IEICCProfileDescription(p.InputICCProfile);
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
    out["pageInfo"] = std::move(pages);
    return {};
}

// Describes a file: its format, page count and the parameters of every page (with `directories`, also
// each TIFF page's tags and side data). Throws on open errors; returns an empty reason on success.
std::string Describe(const std::string& name, nlohmann::json& out, bool directories) {
    // A missing file, a folder or one without permission: the system's reason, not "unknown format".
    { TFileStream probe(name, TFileMode::fmOpenRead); }
    const int id = FindFileFormat(name, false);
    if (id == ioAVI) return DescribeAVI(name, out);
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(id);
    if (id == ioUnknown || !info) return "unknown format";
    out["file"] = name;
    out["format"] = info->DisplayName;
    out["formatId"] = id;
    nlohmann::json pages = nlohmann::json::array();
    if (id == ioTIFF) {
        // Directories lie at scattered offsets: each is read with one system call, without a seek.
        TBlockReadStream fs(name);
        // One walk of the directory chain serves every page.
        TTIFFChainIndex chain;
        TIFFIndexChain(fs, false, chain);
        const int count = static_cast<int>(chain.Directories.size());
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
            TIFFReadStream(nullptr, fs, numi, &params, progress, true, mask, false, true, false, &chain);
            if (aborting && params.WIDTH == 0) return "page " + std::to_string(i) + " cannot be read";
            nlohmann::json page = PageJson(i, params);
            if (directories) {
                AddTIFFDirectory(fs, chain.Directories[static_cast<size_t>(i)], page);
                AddTIFFMetadataValues(params, page);
            }
            pages.push_back(std::move(page));
        }
        if (count == 0) return "the document has no pages";
    } else if (id == ioGIF) {
        // An animation: every frame composed into its page, with the time it shows.
        TImageMView view;
        TImageMIO& mio = view.GetImageMIO();
        mio.LoadFromFileGIF(name);
        if (mio.Aborting) return "page " + std::to_string(view.GetImageCount()) + " cannot be read";
        if (view.GetImageCount() == 0) return "the document has no pages";
        for (int i = 0; i < view.GetImageCount(); ++i) {
            nlohmann::json page = PageJson(i, *mio.GetParams(i));
            page["width"] = view.GetImageWidth(i);
            page["height"] = view.GetImageHeight(i);
            page["delay"] = view.GetImageDelayTime(i);
            pages.push_back(page);
        }
    } else {
        // Every other format through its reader in preview mode, page by page: parameters only where
        // the format allows, so a huge image costs nothing to describe. The first page's record says
        // how many pages there are.
        const TIEFileFormatInfo* codec = IECodecEntry(id, false);
        if (!codec) return "this build cannot read " + info->DisplayName + " files";
        TFileStream fs(name, TFileMode::fmOpenRead);
        int count = 1;
        for (int i = 0; i < count; ++i) {
            TIEBitmap bmp;
            TIOParamsVals params;
            params.SetImageIndex(i);
            bool aborting = false;
            TProgressRec progress;
            progress.Aborting = &aborting;
            fs.SetPosition(0);
            codec->ReadEntry(fs, bmp, params, progress, true);
            if (aborting && params.WIDTH == 0) {
                const std::string why = "the file cannot be read";
                return i == 0 ? why : "page " + std::to_string(i) + ": " + why;
            }
            TImageMIO::CheckDPI(params);
            if (i == 0) count = std::max(1, TImageMIO::PagesReported(id, params));
            pages.push_back(PageJson(i, params, id));
        }
    }
    out["pages"] = pages.size();
    out["pageInfo"] = std::move(pages);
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
            // The text form shows no tag lists: they are not gathered for it.
            reason = Describe(*file, out, *json);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (!reason.empty()) {
            std::cerr << *file << ": " << reason << '\n';
            exitCode = 1;
            return;
        }
        if (*json) {
            // Names are bytes: one that is not UTF-8 is shown with replacement characters, and the
            // output stays JSON.
            std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else {
            std::cout << "file: " << *file << "\nformat: " << out["format"].get<std::string>() << "\npages: " << out["pages"] << '\n';
            for (const auto& p : out["pageInfo"])
                std::cout << "page " << p["index"] << ": " << p["width"] << " x " << p["height"] << ", " << p["dpiX"] << " x "
                          << p["dpiY"] << " dpi, " << p["bitsPerSample"] << " bits x " << p["samplesPerPixel"]
                          << " samples, compression " << p["compression"].get<std::string>() << ", photometric "
                          << p["photometric"].get<std::string>()
                          << (p.contains("delay") ? ", delay " + std::to_string(p["delay"].get<int>()) + " ms" : std::string())
                          << '\n';
        }
        exitCode = 0;
    });
}

} // namespace vellumor::cli
