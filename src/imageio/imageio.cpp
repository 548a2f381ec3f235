#include "imageio/imageio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <string_view>

#include "imagecore/transform.h"
#include "imageio/codec_table.h"
#include "imageio/safe_save.h"

namespace vellumor {

namespace {

constexpr const char* kNotSupported = "format not supported on this platform";
constexpr const char* kUnknownExtension = "unknown file extension";
constexpr const char* kUnknownFormat = "unknown image format";
constexpr const char* kNoNetwork = "network locations are not supported on this platform";
constexpr const char* kNoFileName = "no file name given";
constexpr const char* kCannotRead = "this format cannot be read";
constexpr const char* kCannotWrite = "this format cannot be written";
constexpr const char* kDamaged = "the image data is damaged or in a form this reader does not handle";
constexpr const char* kNotWritten = "the image could not be written";
constexpr const char* kNoHeader = "the stream does not start with the expected image header";

bool IsNetworkName(const std::string& name) {
    std::string lower = name.substr(0, 8);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("ftp://");
}

struct SaverExtension {
    std::string_view ext;
    int id;
};

// The savers picked by extension, in the order they are tested.
constexpr SaverExtension kSavers[] = {
    {".jpg", ioJPEG},  {".jpeg", ioJPEG}, {".jpe", ioJPEG},  {".jif", ioJPEG},  {".jp2", ioJP2},   {".j2k", ioJ2K},
    {".jpc", ioJ2K},   {".j2c", ioJ2K},   {".pcx", ioPCX},   {".dcx", ioDCX},   {".gif", ioGIF},   {".tif", ioTIFF},
    {".tiff", ioTIFF}, {".fax", ioTIFF},  {".g3f", ioTIFF},  {".g3n", ioTIFF},  {".png", ioPNG},   {".bmp", ioBMP},
    {".dib", ioBMP},   {".rle", ioBMP},   {".tga", ioTGA},   {".targa", ioTGA}, {".vda", ioTGA},   {".icb", ioTGA},
    {".vst", ioTGA},   {".win", ioTGA},   {".pxm", ioPXM},   {".pbm", ioPXM},   {".pgm", ioPXM},   {".ppm", ioPXM},
    {".ico", ioICO},   {".wbmp", ioWBMP}, {".ps", ioPS},     {".eps", ioPS},    {".pdf", ioPDF},   {".psd", ioPSD},
    {".hdp", ioHDP},   {".wdp", ioHDP},
};

int SaverForExtension(std::string_view ext) {
    for (const auto& s : kSavers)
        if (s.ext == ext) return s.id;
    return 0;
}

// The formats whose stream saves can carry the image pack's header, and the tag of each.
const char* StreamHeaderTag(int formatId) {
    switch (formatId) {
    case ioTIFF: return "TIFF";
    case ioJPEG: return "JFIF";
    case ioPCX: return "PCX2";
    default: return nullptr;
    }
}

constexpr int kStreamHeaderSize = 12;

// Nearest-neighbour scaling of any supported pixel format, alpha channel included.
bool ResampleNearest(const TIEBitmap& src, int newWidth, int newHeight, TIEBitmap& dst) {
    if (!dst.Allocate(newWidth, newHeight, src.PixelFormat())) return false;
    dst.SetPalette(src.Palette().data(), 256);
    dst.SetPaletteUsed(src.PaletteUsed());
    const int bits = src.BitCount();
    const int64_t sw = src.Width(), sh = src.Height();
    std::vector<int> columns(static_cast<size_t>(newWidth));
    for (int x = 0; x < newWidth; ++x) columns[static_cast<size_t>(x)] = static_cast<int>(x * sw / newWidth);
    for (int y = 0; y < newHeight; ++y) {
        const uint8_t* in = src.GetScanLine(static_cast<int>(y * sh / newHeight));
        uint8_t* out = dst.GetScanLine(y);
        if (bits == 1) {
            std::memset(out, 0, dst.RowLen());
            for (int x = 0; x < newWidth; ++x) {
                const int sx = columns[static_cast<size_t>(x)];
                if (in[sx >> 3] & (0x80 >> (sx & 7))) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        } else {
            const size_t bpp = static_cast<size_t>(bits / 8);
            for (int x = 0; x < newWidth; ++x)
                std::memcpy(out + static_cast<size_t>(x) * bpp, in + static_cast<size_t>(columns[static_cast<size_t>(x)]) * bpp,
                            bpp);
        }
    }
    if (const TIEBitmap* alpha = src.AlphaChannelOrNull()) {
        TIEBitmap scaled;
        if (!ResampleNearest(*alpha, newWidth, newHeight, scaled)) return false;
        dst.AlphaChannel()->Assign(scaled);
        dst.SetAlphaFullOpaque(src.AlphaFullOpaque());
    }
    return true;
}

} // namespace

TImageIO::TImageIO() : params_(this) {}
TImageIO::TImageIO(TIEBitmap* attached) : bitmap_(attached), params_(this) { params_.SetDefaultParams(); }
TImageIO::~TImageIO() = default;

void TImageIO::OwnerDpiChanged(int dpiX, int dpiY) {
    if (OnDpiChanged) OnDpiChanged(dpiX, dpiY);
}

void TImageIO::DoFinishWork() {
    if (OnProgress) OnProgress(this, 100);
    if (OnFinishWork) OnFinishWork(this);
}

void TImageIO::Fail(const std::string& reason) {
    Aborting = true;
    if (lastError_.empty()) lastError_ = reason;
}

TProgressRec TImageIO::MakeProgress() {
    TProgressRec pr;
    pr.fOnProgress = &OnProgress;
    pr.Sender = this;
    pr.Aborting = &Aborting;
    return pr;
}

void TImageIO::CheckDPI() {
    if (params_.DPIX < 2) params_.DPIX = gDefaultDPIX;
    if (params_.DPIY < 2) params_.DPIY = gDefaultDPIY;
}

// Makes both resolutions equal by stretching the image along the axis with the lower resolution,
// so the picture keeps its proportions on a square-pixel screen. Nearest neighbour by default (keeps
// 1-bit and palette pages exact); FilteredAdjustDPI interpolates.
void TImageIO::AdjustDPI() {
    const int dx = params_.DPIX, dy = params_.DPIY;
    if (!bitmap_ || bitmap_->IsEmpty() || dx == dy || dx <= 0 || dy <= 0) return;
    int64_t w = bitmap_->Width(), h = bitmap_->Height();
    if (dx > dy)
        h = std::llround(static_cast<double>(h) * dx / dy);
    else
        w = std::llround(static_cast<double>(w) * dy / dx);
    if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) return;
    TIEBitmap scaled;
    const bool done = FilteredAdjustDPI ? IEResample(*bitmap_, static_cast<int>(w), static_cast<int>(h), scaled)
                                        : ResampleNearest(*bitmap_, static_cast<int>(w), static_cast<int>(h), scaled);
    if (!done) return; // too big: keep the image as read
    *bitmap_ = std::move(scaled);
    params_.WIDTH = bitmap_->Width();
    params_.HEIGHT = bitmap_->Height();
    params_.DPIX = params_.DPIY = std::max(dx, dy);
}

void TImageIO::LoadWithCodec(TStream& stream, int formatId, const std::string& fileName) {
    Aborting = false;
    lastError_.clear();
    const TIECodecFuncs* codec = IECodecFor(formatId);
    if (!codec || !codec->Read) {
        Fail(kNotSupported);
        return;
    }
    params_.ResetInfo();
    params_.ISNATIVEPIXELFORMAT = NativePixelFormat;
    bitmap_->RemoveAlphaChannel();
    TProgressRec progress = MakeProgress();

    const char* tag = StreamHeaders && fileName.empty() ? StreamHeaderTag(formatId) : nullptr;
    if (!tag) {
        codec->Read(stream, *bitmap_, params_, progress, false);
    } else {
        const int64_t start = stream.Position();
        uint8_t head[kStreamHeaderSize] = {};
        const bool read = stream.ReadExact(head, kStreamHeaderSize);
        if (read && formatId == ioPCX && std::memcmp(head, "PCX", 3) == 0 && head[3] != '2') {
            // The older PCX frame: "PCX" and one byte, then the data up to the end of the stream.
            stream.SetPosition(start + 4);
            codec->Read(stream, *bitmap_, params_, progress, false);
        } else if (!read || std::strncmp(reinterpret_cast<const char*>(head), tag, 8) != 0) {
            stream.SetPosition(start);
            Fail(kNoHeader);
            return;
        } else {
            // The data sits inside the frame: read it alone so the codec cannot run past it.
            const uint32_t len = static_cast<uint32_t>(head[8]) | (static_cast<uint32_t>(head[9]) << 8) |
                                 (static_cast<uint32_t>(head[10]) << 16) | (static_cast<uint32_t>(head[11]) << 24);
            const int64_t avail = std::max<int64_t>(0, stream.Size() - stream.Position());
            std::vector<uint8_t> data(static_cast<size_t>(std::min<int64_t>(len, avail)));
            const int64_t got = stream.Read(data.data(), static_cast<int64_t>(data.size()));
            data.resize(static_cast<size_t>(std::max<int64_t>(0, got)));
            TSpanStream inner(data);
            codec->Read(inner, *bitmap_, params_, progress, false);
            if (data.size() < len) Aborting = true; // truncated frame: what was decoded stays, the damage is reported
        }
    }
    if (Aborting && lastError_.empty()) lastError_ = kDamaged;
    CheckDPI();
    if (AutoAdjustDPI) AdjustDPI();
    params_.FILETYPE = formatId;
    params_.FILENAME = fileName;
    OwnerDpiChanged(params_.DPIX, params_.DPIY);
}

void TImageIO::LoadFileWithCodec(const std::string& fileName, int formatId) {
    Aborting = false;
    lastError_.clear();
    try {
        const TIECodecFuncs* codec = IECodecFor(formatId);
        if (!codec || !codec->Read) {
            Fail(kNotSupported); // nothing opened, nothing changed
        } else {
            TFileStream f(fileName, TFileMode::fmOpenRead);
            LoadWithCodec(f, formatId, fileName);
        }
    } catch (const std::exception& e) {
        Fail(e.what());
        DoFinishWork();
        throw;
    }
    DoFinishWork();
}

void TImageIO::LoadFileWithEntry(const std::string& fileName, const TIEFileFormatInfo& entry, bool catchErrors) {
    Aborting = false;
    lastError_.clear();
    params_.FILENAME.clear();
    params_.FILETYPE = 0;
    params_.ResetInfo();
    if (!entry.ReadEntry) {
        Fail(kCannotRead);
        DoFinishWork();
        return;
    }
    try {
        TFileStream f(fileName, TFileMode::fmOpenRead);
        params_.FILENAME = fileName;
        params_.FILETYPE = entry.FormatId;
        params_.ISNATIVEPIXELFORMAT = NativePixelFormat;
        TProgressRec progress = MakeProgress();
        try {
            entry.ReadEntry(f, *bitmap_, params_, false, progress);
        } catch (const std::exception& e) {
            if (!catchErrors) throw;
            Fail(e.what());
        }
        if (Aborting && lastError_.empty()) lastError_ = kDamaged;
        if (!Aborting) {
            CheckDPI();
            if (AutoAdjustDPI) AdjustDPI();
            OwnerDpiChanged(params_.DPIX, params_.DPIY);
        }
    } catch (const std::exception& e) {
        Fail(e.what());
        DoFinishWork();
        throw;
    }
    DoFinishWork();
}

void TImageIO::LoadFromFile(const std::string& fileName) {
    if (!bitmap_) return;
    Aborting = false;
    lastError_.clear();
    if (fileName.empty()) {
        Fail(kNoFileName);
        DoFinishWork();
        return;
    }
    if (IsNetworkName(fileName)) {
        Fail(kNoNetwork);
        DoFinishWork();
        return;
    }
    const std::string ext = IEExtractFileExtLower(fileName);
    if (ext == ".avi") {
        // A video has no registry entry: frame IMAGEINDEX is read by name.
        LoadFileWithCodec(fileName, ioAVI);
        return;
    }
    const TIEFileFormatInfo* entry = IEFileFormatGetInfo2(ext);
    if (!entry) {
        Fail(kUnknownExtension);
        DoFinishWork();
        return;
    }
    if (entry->HasOwnCodec && entry->CanRead()) {
        LoadFileWithCodec(fileName, entry->FormatId);
        return;
    }
    LoadFileWithEntry(fileName, TIEFileFormatInfo(*entry), true); // a copy: the registry may change meanwhile
}

void TImageIO::LoadFromFileFormat(const std::string& fileName, int formatId) {
    if (!bitmap_) return;
    if (formatId == ioAVI) {
        LoadFileWithCodec(fileName, ioAVI);
        return;
    }
    const TIEFileFormatInfo* entry = IEFileFormatGetInfo(formatId);
    if (!entry) {
        // Not a registered format: nothing is loaded, and the caller is told.
        Aborting = false;
        lastError_.clear();
        Fail(kUnknownFormat);
        DoFinishWork();
        return;
    }
    if (entry->HasOwnCodec) {
        if (entry->CanRead()) {
            LoadFileWithCodec(fileName, formatId);
        } else {
            LoadFromFile(fileName);
        }
        return;
    }
    LoadFileWithEntry(fileName, TIEFileFormatInfo(*entry), false);
}

void TImageIO::LoadFromFileAuto(const std::string& fileName) {
    const int id = FindFileFormat(fileName, false);
    if (id != ioUnknown)
        LoadFromFileFormat(fileName, id);
    else
        LoadFromFile(fileName);
}

void TImageIO::LoadFromStreamFormat(TStream& stream, int formatId) {
    if (!bitmap_) return;
    try {
        LoadWithCodec(stream, formatId, std::string());
    } catch (const std::exception& e) {
        Fail(e.what());
        DoFinishWork();
        throw;
    }
    DoFinishWork();
}

void TImageIO::LoadFromStream(TStream& stream) {
    if (!bitmap_) return;
    int id = ioUnknown;
    if (StreamHeaders) {
        // A header frame names its format; the data inside is recognised by the frame's tag.
        uint8_t head[8] = {};
        const int64_t start = stream.Position();
        const int64_t got = stream.Read(head, 8);
        stream.SetPosition(start);
        for (int candidate : {ioTIFF, ioJPEG, ioPCX})
            if (got == 8 && std::strncmp(reinterpret_cast<const char*>(head), StreamHeaderTag(candidate), 8) == 0)
                id = candidate;
    }
    if (id == ioUnknown) {
        const bool headers = StreamHeaders;
        StreamHeaders = false;
        id = FindStreamFormat(stream);
        if (id != ioUnknown) {
            try {
                LoadFromStreamFormat(stream, id);
            } catch (...) {
                StreamHeaders = headers;
                throw;
            }
            StreamHeaders = headers;
            return;
        }
        StreamHeaders = headers;
        Aborting = false;
        lastError_.clear();
        Fail(kUnknownFormat);
        DoFinishWork();
        return;
    }
    LoadFromStreamFormat(stream, id);
}

void TImageIO::SaveFileWithCodec(const std::string& fileName, int formatId) {
    Aborting = false;
    lastError_.clear();
    const TIECodecFuncs* codec = IECodecFor(formatId);
    if (!codec || !codec->Write) {
        Fail(kNotSupported); // no file is created
        DoFinishWork();
        return;
    }
    try {
        TSafeFileWriter out(fileName);
        TProgressRec progress = MakeProgress();
        codec->Write(out.Stream(), *bitmap_, params_, progress);
        std::string error;
        if (!Aborting && !out.Commit(&error)) Fail(error);
        if (Aborting) {
            if (lastError_.empty()) lastError_ = kNotWritten;
        } else {
            params_.FILENAME = fileName;
            params_.FILETYPE = formatId;
        }
    } catch (const std::exception& e) {
        Fail(e.what());
        DoFinishWork();
        throw;
    }
    DoFinishWork();
}

void TImageIO::SaveFileWithEntry(const std::string& fileName, const TIEFileFormatInfo& entry) {
    Aborting = false;
    lastError_.clear();
    try {
        // Writers added from outside take 24-bit colour or 1-bit images only.
        TIEBitmap converted;
        TIEBitmap* image = bitmap_;
        if (bitmap_->PixelFormat() != ie24RGB && bitmap_->PixelFormat() != ie1g) {
            if (!converted.CopyAndConvertFormat(*bitmap_, ie24RGB, DefaultDitherMethod)) {
                Fail(kNotWritten);
                DoFinishWork();
                return;
            }
            image = &converted;
        }
        TSafeFileWriter out(fileName);
        TProgressRec progress = MakeProgress();
        entry.WriteEntry(out.Stream(), *image, params_, progress);
        std::string error;
        if (!Aborting && !out.Commit(&error)) Fail(error);
        if (Aborting) {
            if (lastError_.empty()) lastError_ = kNotWritten;
        } else {
            params_.FILENAME = fileName;
            params_.FILETYPE = entry.FormatId;
        }
    } catch (const std::exception& e) {
        Fail(e.what());
        DoFinishWork();
        throw;
    }
    DoFinishWork();
}

void TImageIO::SaveToFile(const std::string& fileName) {
    if (fileName.empty() || !bitmap_) return;
    Aborting = false;
    lastError_.clear();
    const std::string ext = IEExtractFileExtLower(fileName);
    if (const int id = SaverForExtension(ext)) {
        SaveFileWithCodec(fileName, id);
        return;
    }
    const TIEFileFormatInfo* entry = IEFileFormatGetInfo2(ext);
    if (!entry || !entry->CanWrite()) {
        Fail(entry ? kCannotWrite : kUnknownExtension);
        DoFinishWork();
        return;
    }
    if (entry->HasOwnCodec) {
        // Other names of a format with its own saver (XIF, PIX, ...) save with that saver.
        SaveFileWithCodec(fileName, entry->FormatId);
        return;
    }
    SaveFileWithEntry(fileName, TIEFileFormatInfo(*entry));
}

void TImageIO::SaveToStreamFormat(TStream& stream, int formatId) {
    if (!bitmap_) return;
    Aborting = false;
    lastError_.clear();
    try {
        const TIECodecFuncs* codec = IECodecFor(formatId);
        if (!codec || !codec->Write) {
            Fail(kNotSupported);
        } else {
            TProgressRec progress = MakeProgress();
            const char* tag = StreamHeaders ? StreamHeaderTag(formatId) : nullptr;
            if (!tag) {
                codec->Write(stream, *bitmap_, params_, progress);
            } else {
                // Written into memory first: the frame's length is known before anything reaches the stream.
                TMemoryStream data;
                codec->Write(data, *bitmap_, params_, progress);
                if (!Aborting && data.Size() > static_cast<int64_t>(UINT32_MAX)) Fail(kNotWritten);
                if (!Aborting) {
                    uint8_t head[kStreamHeaderSize] = {};
                    std::memcpy(head, tag, std::strlen(tag));
                    const auto len = static_cast<uint32_t>(data.Size());
                    for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<uint8_t>(len >> (8 * i));
                    if (!stream.WriteExact(head, kStreamHeaderSize) ||
                        !stream.WriteExact(data.Data().data(), static_cast<int64_t>(data.Data().size())))
                        Fail(kNotWritten);
                }
            }
            if (Aborting && lastError_.empty()) lastError_ = kNotWritten;
        }
    } catch (const std::exception& e) {
        Fail(e.what());
        DoFinishWork();
        throw;
    }
    DoFinishWork();
}

} // namespace vellumor
