/*
 * Loads multi-page documents into an attached image view and saves them from it, with one
 * parameter record per page. Calls by extension, content or format id go through the format table
 * to a format's own loader or saver, or to a single-image load. LoadPages and SavePages hold the
 * common page loops, and readers and writers report failure to them through Aborting and
 * AbortReason. The view's change notifications keep params_ in step with its pages, which
 * LoadPages relies on when it fetches the record of a page it has just inserted.
 */
#include "imageio/imagemio.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "imagecore/finally.h"
#include "imageio/format_table.h"
#include "imageio/formats.h"
#include "imageio/imagemview.h"
#include "imageio/page_store.h"
#include "imageio/safe_save.h"
#include "codecs/tiff/tiff_tags.h"

namespace vellumor {

namespace {

std::string Trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    // A name of nothing but blanks becomes empty, which LoadFromFile and SaveToFile refuse.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string LowerExt(const std::string& fileName) {
    const auto slash = fileName.find_last_of('/');
    const auto dot = fileName.find_last_of('.');
    // A dot before the last slash belongs to a directory: "a.b/page" has no extension, while
    // "dir/Page.TIF" gives ".tif", dot included.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = fileName.substr(dot);
    // The cast matters for non-ASCII bytes: tolower is undefined for the negative values a plain
    // char may hold.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i)
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

} // namespace

std::string IETempNameBeside(const std::string& target) {
    // The process id keeps names of different processes apart, the atomic counter those of threads
    // and repeated saves within one process.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path p(IESaveTarget(target));
    // Hidden, unique, and ending in the target's own name so that its extension still picks the format.
    const std::string name = ".vellumor-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                             p.filename().string();
    const std::string tmp = (p.parent_path() / name).string();
    // The name is registered before the caller can create the file; IEReplaceFile ends the
    // registration on success and on failure.
    IEWatchTempFile(tmp);
    return tmp;
}

void IEReplaceFile(const std::string& tmp, const std::string& target) {
    std::string error;
    // On failure the temporary file and its registration are cleared away first, and then the
    // error text is thrown.
    if (!IEReplaceWithTemp(tmp, IESaveTarget(target), &error)) {
        ::unlink(tmp.c_str());
        IEForgetTempFile(tmp);
        throw EFCreateError(error);
    }
    IEForgetTempFile(tmp);
}

int64_t IEDefaultLoadMemoryLimit() { return IEMemoryShare("VELLUMOR_LOAD_MEMORY_MB", 4, int64_t{1} << 30); }

int64_t IEPageMemory(const TIEBitmap& page) {
    const TIEBitmap* alpha = page.AlphaChannelOrNull();
    // The alpha channel is a bitmap of its own; without its bytes, pages with transparency would
    // count too little against the load limit.
    return static_cast<int64_t>(page.ByteSize() + (alpha ? alpha->ByteSize() : 0));
}

std::string IEMemoryLimitReason(int pagesLoaded, int pageCount, int64_t limit) {
    // The limit is in bytes, and the shift by 20 gives whole megabytes: 1073741824 reads as 1024
    // MB.
    return "the document needs more than the " + std::to_string(limit >> 20) + " MB of memory a load may take; " +
           std::to_string(pagesLoaded) + " of its " + std::to_string(pageCount) + " pages were loaded";
}

int64_t TImageMIO::EffectiveLoadMemoryLimit() const {
    // A LoadMemoryLimit of zero or less counts as not set.
    return LoadMemoryLimit > 0 ? LoadMemoryLimit : IEDefaultLoadMemoryLimit();
}

int64_t TImageMIO::ReferenceLoadLimit() const {
    if (LoadMemoryLimit > 0) return LoadMemoryLimit;
    // Only a limit the user set (a valid number of MB); the machine's share does not refuse documents
    // whose pages stay in their file.
    const char* mb = std::getenv("VELLUMOR_LOAD_MEMORY_MB");
    if (!mb) return 0;
    char* end = nullptr;
    const long long v = std::strtoll(mb, &end, 10);
    // The whole text must be a positive number: "512" counts, while "", "512MB" and "-1" give 0.
    // The parsed value serves as a check; the limit itself comes from IEDefaultLoadMemoryLimit,
    // which is given the same variable name.
    return end != mb && *end == 0 && v > 0 ? IEDefaultLoadMemoryLimit() : 0;
}

TImageMIO::TImageMIO() = default;

TImageMIO::~TImageMIO() { Detach(); }

void TImageMIO::Detach() {
    // The handler captures this, so it has to be removed before the component dies or moves to
    // another view.
    if (view_ && changeHandle_) view_->RemoveChangeHandler(changeHandle_);
    view_ = nullptr;
    changeHandle_ = 0;
}

void TImageMIO::SetAttachedMView(TImageMView* view) {
    Detach();
    view_ = view;
    if (!view_) return;
    // From here on, page changes in the view are mirrored in params_. The loop below adds missing
    // records but removes none: with 2 records and 5 pages, 3 are appended.
    changeHandle_ = view_->AddChangeHandler([this](const TIEMViewChange& c) { OnViewChange(c); });
    while (GetParamsCount() < view_->GetImageCount()) params_.push_back(std::make_unique<TIOParamsVals>());
}

// Repeats on params_ the change the view made to its pages, so that record i keeps describing page
// i.
void TImageMIO::OnViewChange(const TIEMViewChange& c) {
    switch (c.Kind) {
    case iemvInsert: InsertIOParam(c.Index); break;
    case iemvDelete: RemoveIOParam(c.Index); break;
    case iemvMove: MoveIOParams(c.Index, c.Index2); break;
    case iemvSwap: SwapIOParams(c.Index, c.Index2); break;
    case iemvDestroy:
        // The list goes away: forget it, keep the records.
        changeHandle_ = 0;
        view_ = nullptr;
        break;
    default: break;
    }
}

// ---------------------------------------------------------------- parameter list

TIOParamsVals* TImageMIO::GetParams(int index) {
    if (index < 0 || index >= GetParamsCount()) return nullptr;
    // Each record is its own heap object, so the pointer survives inserts and moves of other
    // records, until RemoveIOParam deletes this one.
    return params_[static_cast<size_t>(index)].get();
}

void TImageMIO::InsertIOParam(int index) {
    const int count = GetParamsCount();
    if (index < 0 || index > count) index = count;
    // The neighbour is the record now at the index, or the last one when appending: with three
    // records, index 1 copies from record 1 and index 3 from record 2.
    auto rec = std::make_unique<TIOParamsVals>();
    // A page added to a document is saved like its neighbours (a page inserted into a G4 document
    // is written as G4).
    if (count > 0) rec->AssignCompressionInfo(*params_[static_cast<size_t>(index < count ? index : count - 1)]);
    params_.insert(params_.begin() + index, std::move(rec));
}

void TImageMIO::RemoveIOParam(int index) {
    if (index >= 0 && index < GetParamsCount()) params_.erase(params_.begin() + index);
}

void TImageMIO::MoveIOParams(int i, int j) {
    const int count = GetParamsCount();
    // The source must exist, but a target past the end is accepted and means append.
    if (i < 0 || i >= count || j < 0 || i == j) return;
    auto rec = std::move(params_[static_cast<size_t>(i)]);
    params_.erase(params_.begin() + i);
    // The target counts positions after the removal: moving 0 to 2 in A B C D gives B C A D.
    if (j < count)
        params_.insert(params_.begin() + j, std::move(rec));
    else
        params_.push_back(std::move(rec));
}

void TImageMIO::SwapIOParams(int i, int j) {
    const int count = GetParamsCount();
    if (i < 0 || j < 0 || i >= count || j >= count) return;
    std::swap(params_[static_cast<size_t>(i)], params_[static_cast<size_t>(j)]);
}

// Spreads the compression settings of the first page over the others; fields that
// AssignCompressionInfo does not copy keep their values.
void TImageMIO::DuplicateCompressionInfo() {
    if (params_.empty()) return;
    TIOParamsVals first;
    first.AssignCompressionInfo(*params_[0]);
    for (size_t i = 1; i < params_.size(); ++i) params_[i]->AssignCompressionInfo(first);
}

void TImageMIO::CheckDPI(TIOParamsVals& params) {
    // Values below 2 are taken as no resolution, and each axis is checked on its own.
    // DescribeOwnPages uses the same bound.
    if (params.DPIX < 2) params.SetDpiX(gDefaultDPIX);
    if (params.DPIY < 2) params.SetDpiY(gDefaultDPIY);
}

void TImageMIO::Update() {
    if (view_) view_->Update();
}

void TImageMIO::DoFinishWork() {
    // Progress is brought to 100 before the finish event, after an aborted run as well.
    if (OnProgress) OnProgress(this, 100);
    if (OnFinishWork) OnFinishWork(this);
}

int TImageMIO::InsertionPoint() const {
    if (!view_) return 0;
    const int sel = view_->SelectedImage();
    // New pages take the index of the selected image and push it back; without a valid selection
    // they go to the end.
    return sel >= 0 && sel < view_->GetImageCount() ? sel : view_->GetImageCount();
}

// Needs an attached view, because the pointer is dereferenced here; callers test it first.
TImageMIO::TLoadScope::TLoadScope(TImageMIO& mio) : mio_(mio), view_(*mio.view_) { view_.LockPaint(); }

TImageMIO::TLoadScope::~TLoadScope() {
    // Runs on each way out of a load, exceptions included. The view is brought up to date while
    // painting is still locked, and listeners hear of the end after the unlock.
    view_.Update();
    view_.UnlockPaint();
    mio_.DoFinishWork();
}

TProgressRec TImageMIO::MakeProgress() {
    // The record stores a pointer to this copy, so it has to be a member: a local would be gone
    // when the codec reports progress.
    progressEvent_ = OnProgress;
    TProgressRec p;
    p.fOnProgress = &progressEvent_;
    p.Sender = this;
    p.Aborting = &Aborting;
    p.Reason = &AbortReason;
    return p;
}

void TImageMIO::NotSupported(const char* what) {
    Aborting = true;
    // The text passed in brings its own verb: "Reading media files is" becomes "Reading media
    // files is not supported yet".
    AbortReason = std::string(what) + " not supported yet";
}

// ---------------------------------------------------------------- loading

void TImageMIO::LoadFromFile(const std::string& fileName) {
    if (Trimmed(fileName).empty()) {
        Aborting = true;
        return;
    }
    AbortReason.clear();
    // Tested before the extension, so that a URL ending in ".tif" is refused here and not opened
    // as a local file.
    if (StartsWithNoCase(fileName, "http://") || StartsWithNoCase(fileName, "https://") ||
        StartsWithNoCase(fileName, "ftp://")) {
        NotSupported("Loading from a URL is");
        return;
    }
    Aborting = false;
    const std::string ext = LowerExt(fileName);
    const TIEFormatRow* row = IEFormatRowForExtension(ext);
    if (row && row->loadFile && IEFormatHasExtension(*row, ext)) {
        row->loadFile(*this, fileName);
    } else if (view_ && IsKnownFormat(fileName)) {
        // A format without a document loader is read as one image. The page is inserted first
        // because LoadImageFromFile fills an existing index.
        const int pos = InsertionPoint();
        view_->InsertImageEx(pos);
        if (!view_->LoadImageFromFile(pos, fileName, 0)) {
            // Nothing was read: no page (as the document loaders leave none for a page they could not read).
            view_->DeleteImage(pos);
            Aborting = true;
        }
    } else
        NotSupported("Reading media files is");
}

void TImageMIO::LoadFromFileFormat(const std::string& fileName, int formatId) {
    const TIEFormatRow* row = IEFormatRowOf(formatId);
    // An id without a file loader of its own falls back to the choice by extension.
    if (row && row->loadFile)
        row->loadFile(*this, fileName);
    else
        LoadFromFile(fileName);
}

void TImageMIO::LoadFromFileAuto(const std::string& fileName) {
    const int fmt = FindFileFormat(fileName, false);
    // Zero means the format was not recognised, and the extension decides instead.
    if (fmt != 0)
        LoadFromFileFormat(fileName, fmt);
    else
        LoadFromFile(fileName);
}

void TImageMIO::LoadFromStream(TStream& stream) {
    const int64_t pos = stream.Position();
    const int fmt = FindStreamFormat(stream);
    // Recognising the format may move the stream, and the loader has to start at the first byte of
    // the data.
    stream.SetPosition(pos);
    LoadFromStreamFormat(stream, fmt);
}

void TImageMIO::LoadFromStreamFormat(TStream& stream, int formatId) {
    if (formatId == ioUnknown) return;
    const TIEFormatRow* row = IEFormatRowOf(formatId);
    if (row && row->loadStream) {
        row->loadStream(*this, stream);
        return;
    }
    if (!view_) return;
    Aborting = false;
    const int pos = InsertionPoint();
    view_->InsertImageEx(pos);
    if (!view_->LoadImageFromStream(pos, stream, formatId, 0)) Aborting = true;
}

// The file loaders: open for reading, remember the name during the load, always close and forget it.
#define VELLUMOR_FILE_LOADER(NAME, STREAMLOADER)                                                           \
    void TImageMIO::NAME(const std::string& fileName) {                                                  \
        TFileStream fs(fileName, TFileMode::fmOpenRead);                                                 \
        currentFileName_ = fileName;                                                                     \
        Finally forget{[this] { currentFileName_.clear(); }};                                            \
        STREAMLOADER(fs);                                                                                \
    }
// LoadPages copies currentFileName_ into the FILENAME of each page; as it is cleared afterwards, a
// direct stream load leaves that field empty.
VELLUMOR_FILE_LOADER(LoadFromFileTIFF, LoadFromStreamTIFF)
VELLUMOR_FILE_LOADER(LoadFromFileICO, LoadFromStreamICO)
VELLUMOR_FILE_LOADER(LoadFromFileDICOM, LoadFromStreamDICOM)
VELLUMOR_FILE_LOADER(LoadFromFileGIF, LoadFromStreamGIF)
VELLUMOR_FILE_LOADER(LoadFromFileDCX, LoadFromStreamDCX)
#undef VELLUMOR_FILE_LOADER


void TImageMIO::LoadFromStreamICO(TStream& stream) { LoadPagesWithCodec(stream, ioICO); }

void TImageMIO::LoadPagesWithCodec(TStream& stream, int fileType) {
    const TIEFileFormatInfo* codec = IECodecEntry(fileType, false);
    // No TLoadScope exists on this path, so the finish event is sent by hand.
    if (!codec) {
        if (!view_) return;
        Aborting = false;
        NotSupported("Reading this document format is");
        DoFinishWork();
        return;
    }
    const TIECodecRead read = codec->ReadEntry;
    // Adapts the codec to the reader LoadPages expects: fill the bitmap and the record, then
    // return the page count the codec noted there.
    LoadPages(stream, fileType, [read, fileType](TStream& s, TIEBitmap& bmp, TIOParamsVals& rec, TProgressRec& p) {
        read(s, bmp, rec, p, false);
        return PagesReported(fileType, rec);
    });
}

// Where a format has two count fields, the larger wins, so it is enough that one was filled: 0 and
// 3 give 3. Formats not listed count as one page.
int TImageMIO::PagesReported(int fileType, const TIOParamsVals& firstPage) {
    switch (fileType) {
    case ioGIF: return std::max(firstPage.IMAGECOUNT, firstPage.GIF_IMAGECOUNT);
    case ioTIFF: return std::max(firstPage.IMAGECOUNT, firstPage.TIFF_IMAGECOUNT);
    case ioICO:
    case ioDCX: return firstPage.IMAGECOUNT;
    case ioAVI: return firstPage.AVI_FRAMECOUNT;
    default: return 1;
    }
}
// LoadFromFileDICOM opens the file before it gets here, so a file that cannot be opened throws
// before this refusal.
void TImageMIO::LoadFromStreamDICOM(TStream& /*stream*/) { NotSupported("Reading DICOM documents is"); }

void TImageMIO::LoadPages(TStream& stream, int fileType, const TPageReader& reader,
                          const std::function<void(int, int)>& loaded) {
    // This test must stay ahead of the TLoadScope, which dereferences the view.
    if (!view_) return;
    TImageMView& view = *view_;
    TLoadScope scope(*this);
    Aborting = false;
    AbortReason.clear();
    const int64_t p0 = stream.Position();
    TProgressRec progress = MakeProgress();
    int pos = InsertionPoint();
    // Starts at 1 so that the loop reaches the first page, whose reader tells the real count.
    int pageCount = 1;
    const int64_t memoryLimit = EffectiveLoadMemoryLimit();
    int64_t memoryUsed = 0;
    for (int k = 0; k < pageCount; ++k, ++pos) {
        view.InsertImageEx(pos);
        TIEBitmap bmp;
        // The insert above made the view notify OnViewChange, which created this record; without
        // that handler there would be nothing to fetch.
        TIOParamsVals& rec = *GetParams(pos);
        // Each read starts over at the beginning of the document, and the codec picks the page by
        // the image index set next.
        stream.SetPosition(p0);
        rec.SetImageIndex(k);
        rec.ISNATIVEPIXELFORMAT = NativePixelFormat;
        const int reported = reader(stream, bmp, rec, progress);
        if (k == 0) pageCount = reported;
        CheckDPI(rec);
        if (AutoAdjustDPI && !Aborting) AdjustDPI(bmp, rec);
        // The index meant the page in the document during the read and now means the place in the
        // view: a two-page document loaded at position 3 is read as 0 and 1 and recorded as 3 and
        // 4.
        rec.SetImageIndex(pos);
        rec.FILETYPE = fileType;
        rec.FILENAME = currentFileName_;
        if (Aborting || pageCount == 0) {
            // Deleting the page also removes its record through OnViewChange, so rec must not be
            // used after this.
            view.DeleteImage(pos);
            if (Aborting && k > 0 && !AbortReason.empty()) AbortReason = "page " + std::to_string(k + 1) + ": " + AbortReason;
            break;
        }
        memoryUsed += IEPageMemory(bmp);
        // The page is measured after any DPI adjustment and before it is kept. With a limit of 100
        // MB and pages of 40 MB, two pages stay (80 MB), the third would make 120 MB and is
        // dropped, and the reason reports 2 pages loaded.
        if (memoryUsed > memoryLimit) {
            view.DeleteImage(pos);
            Aborting = true;
            AbortReason = IEMemoryLimitReason(k, pageCount, memoryLimit);
            break;
        }
        view.SetImageMove(pos, std::move(bmp));
        view.SetImageDelayTime(pos, 100);
        // Called once the page is in the view, with its place there and its number in the
        // document, so the callback can change what was just set, such as the delay time.
        if (loaded) loaded(pos, k);
        // Four pages report 0, 25, 50 and 75; the 100 comes from DoFinishWork.
        if (OnProgress) OnProgress(this, static_cast<int>(std::trunc(k * (100.0 / pageCount))));
        // A handler may have raised Aborting just now; the page already placed stays in the view.
        if (Aborting) break;
    }
}

// Repeats pixels along the axis of lower resolution until both axes have the higher one. A 1728 x
// 1100 page at 204 x 98 dpi becomes 1728 x 2289 at 204 x 204, as 1100 * 204 / 98 is cut to 2289.
void TImageMIO::AdjustDPI(TIEBitmap& bmp, TIOParamsVals& params) const {
    const int dx = params.DPIX, dy = params.DPIY;
    if (dx == dy || dx <= 0 || dy <= 0 || bmp.IsEmpty()) return;
    const int target = std::max(dx, dy);
    const int64_t nw = static_cast<int64_t>(bmp.Width()) * target / dx;
    const int64_t nh = static_cast<int64_t>(bmp.Height()) * target / dy;
    // The products are computed in 64 bits, so a size too large for an int is noticed here and the
    // page stays unadjusted.
    if (nw <= 0 || nh <= 0 || nw > INT32_MAX || nh > INT32_MAX) return;
    TIEBitmap out;
    if (!out.Allocate(static_cast<int>(nw), static_cast<int>(nh), bmp.PixelFormat())) return;
    out.SetPalette(bmp.Palette().data(), 256);
    out.SetPaletteUsed(bmp.PaletteUsed());
    const int bits = bmp.BitCount();
    const int w = bmp.Width(), h = bmp.Height();
    for (int y = 0; y < out.Height(); ++y) {
        // Rounding down keeps the source row within 0 to h - 1: two rows stretched to four are
        // read as 0, 0, 1, 1.
        const uint8_t* src = bmp.GetScanLine(static_cast<int>(static_cast<int64_t>(y) * h / out.Height()));
        uint8_t* dst = out.GetScanLine(y);
        if (bits == 1) {
            // The loop below sets bits but clears none, so the row must start at zero.
            std::fill(dst, dst + out.RowLen(), 0);
            for (int x = 0; x < out.Width(); ++x) {
                const int sx = static_cast<int>(static_cast<int64_t>(x) * w / out.Width());
                // The leftmost pixel is the highest bit of a byte: column 10 lies in byte 1 under
                // mask 0x20.
                if (src[sx >> 3] & (0x80 >> (sx & 7))) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        } else {
            // Other depths are copied as whole bytes per pixel, such as 1 for 8 bits and 3 for 24.
            const int bpp = bits / 8;
            for (int x = 0; x < out.Width(); ++x) {
                const int sx = static_cast<int>(static_cast<int64_t>(x) * w / out.Width());
                std::copy_n(src + static_cast<size_t>(sx) * bpp, bpp, dst + static_cast<size_t>(x) * bpp);
            }
        }
    }
    // The old bitmap is the source up to this point, so it is replaced after the last row, and the
    // record then follows the new size and resolution.
    bmp = std::move(out);
    params.SetDpiX(target);
    params.SetDpiY(target);
    params.WIDTH = bmp.Width();
    params.HEIGHT = bmp.Height();
}

// ---------------------------------------------------------------- saving

void TImageMIO::SaveFileBeside(const std::string& fileName, const std::function<void(TStream&)>& streamSaver) {
    // Throws EFCreateError (with the system's reason) when the file cannot be created; the writer
    // removes its temporary file on every way out but a complete commit.
    TSafeFileWriter out(fileName);
    streamSaver(out.Stream());
    // The saver returns nothing, so Aborting is what tells a complete stream from a broken one,
    // and it must be tested before the commit.
    if (Aborting) {
        // A save that did not complete leaves the old file as it was. A write the system refused is
        // the cause of whatever the writer then gave up with, so its reason is the one told.
        const std::string why = out.WriteFailure();
        if (!why.empty()) AbortReason = why;
        return;
    }
    std::string error;
    if (!out.Commit(&error)) {
        Aborting = true;
        AbortReason = error;
    }
}

// Needs an attached view; SavePages checks that before calling.
bool TImageMIO::AllPagesHavePixels() {
    // A page without pixels cannot be written in any format (a TIFF page without ImageLength is no
    // page): refuse the document before anything is written.
    for (int i = 0; i < view_->GetImageCount(); ++i) {
        if (!view_->HasImage(i) || view_->GetImageWidth(i) <= 0 || view_->GetImageHeight(i) <= 0) {
            Aborting = true;
            AbortReason = "page " + std::to_string(i + 1) + " is empty (0 x 0 pixels)";
            return false;
        }
    }
    return true;
}

bool TImageMIO::ReadPageForSave(int index, TIEBitmap& work) {
    std::string reason;
    if (view_->ReadPage(index, work, reason)) return true;
    // No page is written from stale or substitute pixels: the save stops and says why.
    Aborting = true;
    AbortReason = reason;
    // Drops whatever the failed read left in the work bitmap, so that it cannot be taken for the
    // page.
    work.FreeImage();
    return false;
}

const TIEPageSource* TImageMIO::UnchangedSource(int index) {
    const TIEPageSource* source = view_ ? view_->PageSource(index) : nullptr;
    const TIOParamsVals* rec = GetParams(index);
    // The page counts as unchanged while its stored-page parameters equal those kept with the
    // source; any difference gives null.
    return source && rec && IEStoredPageParams(*rec) == source->Params ? source : nullptr;
}

void TImageMIO::RecordSource(int index, const std::shared_ptr<const TIESourceFile>& file, int page) {
    const TIOParamsVals* rec = GetParams(index);
    if (!view_ || !file || !rec) return;
    // The parameters are captured as they are now and compared later by UnchangedSource, so the
    // record must already hold its final values.
    view_->SetPageSource(index, TIEPageSource{file, page, IEStoredPageParams(*rec)});
}

void TImageMIO::SavePages(TStream& stream, bool seekBack, const TPageWriter& writePage,
                          const std::function<void(TStream&)>& afterLoop, const TStoredPageWriter& storedPage) {
    // Set up before the first return, so the finish event also follows an empty or refused
    // document and an exception from a writer.
    Finally done{[this] { DoFinishWork(); }};
    Aborting = false;
    if (!view_ || view_->GetImageCount() == 0) return;
    const int count = view_->GetImageCount();
    if (!AllPagesHavePixels()) return;
    const int64_t p0 = stream.Position();
    TProgressRec progress = MakeProgress();
    const double step = 100.0 / count;
    TIEBitmap work;
    for (int i = 0; i < count; ++i) {
        TIOParamsVals* rec = GetParams(i);
        if (!rec) break;
        // With seekBack each writer call begins at the start of the document; otherwise a page
        // follows where the previous one ended.
        if (seekBack) stream.SetPosition(p0);
        // A true result means the page has been dealt with, so it is neither read into memory nor
        // passed to writePage.
        if (storedPage && storedPage(stream, i, *rec, progress)) {
            if (OnProgress) OnProgress(this, static_cast<int>(std::trunc(i * step)));
            if (Aborting) break;
            continue;
        }
        // One page in memory at a time: a page kept in a file is read for this write alone.
        if (!ReadPageForSave(i, work)) break;
        writePage(stream, i, work, *rec, progress);
        if (OnProgress) OnProgress(this, static_cast<int>(std::trunc(i * step)));
        if (Aborting) break;
    }
    // Runs after an early break too, so afterLoop cannot take a complete document for granted.
    if (afterLoop) afterLoop(stream);
}

void TImageMIO::DescribeOwnPages() {
    const int count = GetParamsCount();
    // Pages added in the editor have no resolution of their own: they take the one of the nearest
    // page before them that has one, else after them, else the default.
    const auto hasDpi = [this](int i) { return GetParams(i)->DPIX >= 2 && GetParams(i)->DPIY >= 2; };
    for (int i = 0; i < count; ++i) {
        TIOParamsVals& rec = *GetParams(i);
        if (hasDpi(i)) continue;
        int from = -1;
        // Pages are filled in order, so one just filled serves the next: with resolutions on pages
        // 0 and 3, page 1 takes that of page 0, and page 2 takes that of page 1. Page 0 has none
        // before it and looks ahead.
        for (int d = 1; d < count && from < 0; ++d) {
            if (i - d >= 0 && hasDpi(i - d)) from = i - d;
            else if (i + d < count && hasDpi(i + d)) from = i + d;
        }
        rec.SetDpiX(from >= 0 ? GetParams(from)->DPIX : gDefaultDPIX);
        rec.SetDpiY(from >= 0 ? GetParams(from)->DPIY : gDefaultDPIY);
    }
    // The page numbers describe the document as it is now, not where the pages came from.
    for (int i = 0; i < count; ++i) {
        GetParams(i)->TIFF_PAGENUMBER = i;
        GetParams(i)->TIFF_PAGECOUNT = count;
    }
}

void TImageMIO::SaveToFile(const std::string& fileName) {
    if (Trimmed(fileName).empty()) {
        Aborting = true;
        return;
    }
    Aborting = false;
    AbortReason.clear();
    const std::string ext = LowerExt(fileName);
    const TIEFormatRow* row = IEFormatRowForExtension(ext);
    if (row && row->saveFile && IEFormatHasExtension(*row, ext) && !IEFormatDocumentReadOnly(*row, ext))
        row->saveFile(*this, fileName);
    // Any other extension: nothing is written.
}

void TImageMIO::SaveToFileTIFF(const std::string& fileName) {
    // FollowSavedTIFF compares the size of storedAt_ with the page count, so entries left from an
    // earlier save would mislead it.
    storedAt_.clear();
    SaveFileBeside(fileName, [this](TStream& s) { SaveToStreamTIFF(s); });
    // Follows the commit, because the target must hold the new document before it is opened and
    // indexed.
    if (!Aborting) FollowSavedTIFF(fileName);
    storedAt_.clear();
}

void TImageMIO::FollowSavedTIFF(const std::string& fileName) {
    if (!view_ || storedAt_.size() != static_cast<size_t>(view_->GetImageCount())) return;
    // When each entry is negative, no page has a place in the saved file, and opening it would
    // gain nothing.
    if (std::all_of(storedAt_.begin(), storedAt_.end(), [](int k) { return k < 0; })) return;
    std::shared_ptr<TIESourceHandle> file = TIESourceHandle::Open(IESaveTarget(fileName));
    if (!file) return;
    auto chain = std::make_shared<TTIFFChainIndex>();
    try {
        TBlockReadStream s(file->Descriptor(), fileName);
        // Failures from here on stay quiet: the document is already saved, and all that is skipped
        // is pointing the view's pages to it.
        if (!TIFFIndexChain(s, false, *chain)) return;
    } catch (const EStreamError&) {
        return;
    }
    view_->RebaseStoredPages(file, chain, storedAt_);
}
void TImageMIO::SaveToFilePS(const std::string& fileName) {
    SaveFileBeside(fileName, [this](TStream& s) { SaveToStreamPS(s); });
}
// Refused before a file is opened, so an existing target stays as it is.
void TImageMIO::SaveToFileICO(const std::string& /*fileName*/) { NotSupported("Writing icon documents is"); }
void TImageMIO::SaveToStreamICO(TStream& /*stream*/) { NotSupported("Writing icon documents is"); }

} // namespace vellumor
