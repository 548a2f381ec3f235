#include "imageio/imageio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <string_view>

#include "imagecore/finally.h"
#include "imagecore/transform.h"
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

// The tag of the image pack's stream frame for a format, or null when it has none.
const char* StreamHeaderTag(int formatId) {
    const TIEFormatRow* row = IEFormatRowOf(formatId);
    return row ? row->streamTag : nullptr;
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

// Ends an operation of the component, however it ends: DoFinishWork runs once, also when an exception
// leaves the operation (then after the reason was noted, and without hiding that exception).
class TFinishWork {
public:
    explicit TFinishWork(TImageIO& io) : io_(io), uncaught_(std::uncaught_exceptions()) {}
    ~TFinishWork() noexcept(false) {
        if (std::uncaught_exceptions() == uncaught_) {
            io_.DoFinishWork();
            return;
        }
        try {
            io_.DoFinishWork();
        } catch (...) {
        }
    }
    TFinishWork(const TFinishWork&) = delete;
    TFinishWork& operator=(const TFinishWork&) = delete;

private:
    TImageIO& io_;
    int uncaught_;
};

} // namespace

TImageIO::TImageIO() : params_(this) {}
TImageIO::TImageIO(TIEBitmap* attached) : bitmap_(attached), params_(this) { params_.SetDefaultParams(); }
TImageIO::~TImageIO() {
    try {
        ClosePDFFile();
    } catch (...) {
        // A destructor reports nothing; the target file is left as it was.
    }
}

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
    pr.Reason = &lastError_;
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

void TImageIO::Noting(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        Fail(e.what());
        throw;
    }
}

namespace {
// The single-image reader of a format: the registry's, or, for a format handled by name only (a
// video), its row's. Null when this build cannot read it.
TIECodecRead ReaderOf(int formatId) {
    if (const TIEFileFormatInfo* e = IECodecEntry(formatId, false)) return e->ReadEntry;
    const TIEFormatRow* row = IEFormatRowOf(formatId);
    return row && !row->registered ? row->read : nullptr;
}
} // namespace

void TImageIO::LoadWithCodec(TStream& stream, int formatId, const std::string& fileName) {
    Aborting = false;
    lastError_.clear();
    const TIECodecRead read = ReaderOf(formatId);
    if (!read) {
        Fail(kNotSupported);
        return;
    }
    params_.ResetInfo();
    params_.ISNATIVEPIXELFORMAT = NativePixelFormat;
    bitmap_->RemoveAlphaChannel();
    TProgressRec progress = MakeProgress();

    const char* tag = StreamHeaders && fileName.empty() ? StreamHeaderTag(formatId) : nullptr;
    if (!tag) {
        read(stream, *bitmap_, params_, progress, false);
    } else if (!ReadFramed(stream, formatId, tag, read, progress)) {
        return;
    }
    if (Aborting && lastError_.empty()) lastError_ = kDamaged;
    CheckDPI();
    if (AutoAdjustDPI) AdjustDPI();
    params_.FILETYPE = formatId;
    params_.FILENAME = fileName;
    OwnerDpiChanged(params_.DPIX, params_.DPIY);
}

bool TImageIO::ReadFramed(TStream& stream, int formatId, const char* tag, TIECodecRead read, TProgressRec& progress) {
    const int64_t start = stream.Position();
    uint8_t head[kStreamHeaderSize] = {};
    const bool got = stream.ReadExact(head, kStreamHeaderSize);
    if (got && formatId == ioPCX && std::memcmp(head, "PCX", 3) == 0 && head[3] != '2') {
        // The older PCX frame: "PCX" and one byte, then the data up to the end of the stream.
        stream.SetPosition(start + 4);
        read(stream, *bitmap_, params_, progress, false);
        return true;
    }
    if (!got || std::strncmp(reinterpret_cast<const char*>(head), tag, 8) != 0) {
        stream.SetPosition(start);
        Fail(kNoHeader);
        return false;
    }
    // The data sits inside the frame: read it alone so the codec cannot run past it.
    const uint32_t len = static_cast<uint32_t>(head[8]) | (static_cast<uint32_t>(head[9]) << 8) |
                         (static_cast<uint32_t>(head[10]) << 16) | (static_cast<uint32_t>(head[11]) << 24);
    const int64_t avail = std::max<int64_t>(0, stream.Size() - stream.Position());
    std::vector<uint8_t> data(static_cast<size_t>(std::min<int64_t>(len, avail)));
    const int64_t n = stream.Read(data.data(), static_cast<int64_t>(data.size()));
    data.resize(static_cast<size_t>(std::max<int64_t>(0, n)));
    TSpanStream inner(data);
    read(inner, *bitmap_, params_, progress, false);
    if (data.size() < len) Aborting = true; // truncated frame: what was decoded stays, the damage is reported
    return true;
}

void TImageIO::LoadFileWithCodec(const std::string& fileName, int formatId) {
    Aborting = false;
    lastError_.clear();
    TFinishWork finish(*this);
    Noting([&] {
        if (!ReaderOf(formatId)) {
            Fail(kNotSupported); // nothing opened, nothing changed
            return;
        }
        TFileStream f(fileName, TFileMode::fmOpenRead);
        LoadWithCodec(f, formatId, fileName);
    });
}

void TImageIO::LoadFileWithEntry(const std::string& fileName, const TIEFileFormatInfo& entry, bool catchErrors) {
    Aborting = false;
    lastError_.clear();
    params_.FILENAME.clear();
    params_.FILETYPE = 0;
    params_.ResetInfo();
    TFinishWork finish(*this);
    if (!entry.ReadEntry) {
        Fail(kCannotRead);
        return;
    }
    Noting([&] {
        TFileStream f(fileName, TFileMode::fmOpenRead);
        params_.FILENAME = fileName;
        params_.FILETYPE = entry.FormatId;
        params_.ISNATIVEPIXELFORMAT = NativePixelFormat;
        TProgressRec progress = MakeProgress();
        try {
            entry.ReadEntry(f, *bitmap_, params_, progress, false);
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
    });
}

void TImageIO::FailAndFinish(const char* reason) {
    Fail(reason);
    DoFinishWork();
}

void TImageIO::LoadFromFile(const std::string& fileName) {
    if (!bitmap_) return;
    Aborting = false;
    lastError_.clear();
    if (fileName.empty()) return FailAndFinish(kNoFileName);
    if (IsNetworkName(fileName)) return FailAndFinish(kNoNetwork);
    const std::string ext = IEExtractFileExtLower(fileName);
    const TIEFormatRow* row = IEFormatRowForExtension(ext);
    // A video has no registry entry: frame IMAGEINDEX is read by name, when this build has the reader.
    if (row && !row->registered) {
        if (!row->read) return FailAndFinish(kNotSupported);
        LoadFileWithCodec(fileName, row->id);
        return;
    }
    const TIEFileFormatInfo* entry = IEFileFormatGetInfo2(ext);
    if (!entry) return FailAndFinish(kUnknownExtension);
    if (entry->HasOwnCodec && entry->CanRead()) {
        LoadFileWithCodec(fileName, entry->FormatId);
        return;
    }
    LoadFileWithEntry(fileName, TIEFileFormatInfo(*entry), true); // a copy: the registry may change meanwhile
}

void TImageIO::LoadFromFileFormat(const std::string& fileName, int formatId) {
    if (!bitmap_) return;
    const TIEFileFormatInfo* entry = IEFileFormatGetInfo(formatId);
    if (!entry) {
        // Not a registered format: a video is read by its codec alone; anything else is refused.
        Aborting = false;
        lastError_.clear();
        const TIEFormatRow* row = IEFormatRowOf(formatId);
        if (row && row->read) {
            LoadFileWithCodec(fileName, formatId);
            return;
        }
        return FailAndFinish(row ? kNotSupported : kUnknownFormat);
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
    TFinishWork finish(*this);
    Noting([&] { LoadWithCodec(stream, formatId, std::string()); });
}

// The format of the image pack's stream frame at the stream's position, or 0.
int TImageIO::FramedFormat(TStream& stream) const {
    uint8_t head[8] = {};
    const int64_t start = stream.Position();
    const int64_t got = stream.Read(head, 8);
    stream.SetPosition(start);
    if (got != 8) return ioUnknown;
    for (const auto& row : IEFormatTable())
        if (row.streamTag && std::strncmp(reinterpret_cast<const char*>(head), row.streamTag, 8) == 0) return row.id;
    return ioUnknown;
}

void TImageIO::LoadFromStream(TStream& stream) {
    if (!bitmap_) return;
    if (StreamHeaders) {
        // A header frame names its format; the data inside is recognised by the frame's tag.
        if (const int id = FramedFormat(stream)) return LoadFromStreamFormat(stream, id);
    }
    // Recognised by content, the stream is read as it is, without a frame.
    const bool headers = StreamHeaders;
    StreamHeaders = false;
    Finally restore{[&] { StreamHeaders = headers; }};
    const int id = FindStreamFormat(stream);
    if (id != ioUnknown) return LoadFromStreamFormat(stream, id);
    Aborting = false;
    lastError_.clear();
    FailAndFinish(kUnknownFormat);
}

void TImageIO::WriteAndCommit(const std::string& fileName, int formatId, TIECodecWrite write, TIEBitmap& image) {
    TSafeFileWriter out(fileName);
    TProgressRec progress = MakeProgress();
    write(out.Stream(), image, params_, progress);
    std::string error;
    if (!Aborting && !out.Commit(&error)) Fail(error);
    if (Aborting) {
        if (lastError_.empty()) lastError_ = out.WriteFailure();
        if (lastError_.empty()) lastError_ = kNotWritten;
    } else {
        params_.FILENAME = fileName;
        params_.FILETYPE = formatId;
    }
}

void TImageIO::SaveFileWithCodec(const std::string& fileName, int formatId) {
    Aborting = false;
    lastError_.clear();
    TFinishWork finish(*this);
    const TIEFileFormatInfo* codec = IECodecEntry(formatId, true);
    if (!codec) return Fail(kNotSupported); // no file is created
    const TIECodecWrite write = codec->WriteEntry;
    Noting([&] { WriteAndCommit(fileName, formatId, write, *bitmap_); });
}

void TImageIO::SaveFileWithEntry(const std::string& fileName, const TIEFileFormatInfo& entry) {
    Aborting = false;
    lastError_.clear();
    TFinishWork finish(*this);
    Noting([&] {
        // Writers added from outside take 24-bit colour or 1-bit images only.
        TIEBitmap converted;
        TIEBitmap* image = bitmap_;
        if (bitmap_->PixelFormat() != ie24RGB && bitmap_->PixelFormat() != ie1g) {
            if (!converted.CopyAndConvertFormat(*bitmap_, ie24RGB, DefaultDitherMethod)) return Fail(kNotWritten);
            image = &converted;
        }
        WriteAndCommit(fileName, entry.FormatId, entry.WriteEntry, *image);
    });
}

void TImageIO::SaveToFile(const std::string& fileName) {
    if (fileName.empty() || !bitmap_) return;
    Aborting = false;
    lastError_.clear();
    const std::string ext = IEExtractFileExtLower(fileName);
    // Every name of a built-in format (XIF, PIX and the saver's further names included) saves with
    // that format's own saver.
    const TIEFormatRow* row = IEFormatRowForExtension(ext);
    if (row && row->write) return SaveFileWithCodec(fileName, row->id);
    const TIEFileFormatInfo* entry = IEFileFormatGetInfo2(ext);
    if (!entry || !entry->CanWrite()) return FailAndFinish(entry ? kCannotWrite : kUnknownExtension);
    if (entry->HasOwnCodec) return SaveFileWithCodec(fileName, entry->FormatId);
    SaveFileWithEntry(fileName, TIEFileFormatInfo(*entry));
}

void TImageIO::WriteFramed(TStream& stream, const char* tag, TIECodecWrite write, TProgressRec& progress) {
    // Written into memory first: the frame's length is known before anything reaches the stream.
    TMemoryStream data;
    write(data, *bitmap_, params_, progress);
    if (!Aborting && data.Size() > static_cast<int64_t>(UINT32_MAX)) Fail(kNotWritten);
    if (Aborting) return;
    uint8_t head[kStreamHeaderSize] = {};
    std::memcpy(head, tag, std::strlen(tag));
    const auto len = static_cast<uint32_t>(data.Size());
    for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<uint8_t>(len >> (8 * i));
    if (!stream.WriteExact(head, kStreamHeaderSize) ||
        !stream.WriteExact(data.Data().data(), static_cast<int64_t>(data.Data().size())))
        Fail(kNotWritten);
}

void TImageIO::SaveToStreamFormat(TStream& stream, int formatId) {
    if (!bitmap_) return;
    Aborting = false;
    lastError_.clear();
    TFinishWork finish(*this);
    const TIEFileFormatInfo* codec = IECodecEntry(formatId, true);
    if (!codec) return Fail(kNotSupported);
    const TIECodecWrite write = codec->WriteEntry;
    Noting([&] {
        TProgressRec progress = MakeProgress();
        if (const char* tag = StreamHeaders ? StreamHeaderTag(formatId) : nullptr)
            WriteFramed(stream, tag, write, progress);
        else
            write(stream, *bitmap_, params_, progress);
        if (Aborting && lastError_.empty()) lastError_ = kNotWritten;
    });
}

} // namespace vellumor
