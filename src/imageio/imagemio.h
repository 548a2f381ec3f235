// TImageMIO: the multi-image I/O component. Loads whole documents into a page list (TImageMView) and
// saves its pages as one document, keeping one parameter record per page, parallel to the pages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"
#include "imageio/page_source.h"

namespace vellumor {

class TImageMView;
struct TIEMViewChange;
struct TIEPDFDocument;

class TImageMIO {
public:
    TImageMIO();
    ~TImageMIO();
    TImageMIO(const TImageMIO&) = delete;
    TImageMIO& operator=(const TImageMIO&) = delete;

    // Detaches from the old list, attaches to the new one (or none), follows its changes and appends
    // records until there is one per page.
    void SetAttachedMView(TImageMView* view);
    TImageMView* AttachedMView() const { return view_; }

    bool Aborting = false;
    // Why the last operation stopped, when it was not bad data (a route not available on this build).
    std::string AbortReason;
    TIEProgressEvent OnProgress;
    TIEFinishWorkEvent OnFinishWork;
    bool AutoAdjustDPI = false;
    bool FilteredAdjustDPI = false;
    bool NativePixelFormat = false;
    TIEDitherMethod DefaultDitherMethod = ieThreshold;
    // Asked by SaveToFileAVI without a codec: the four-character code of the compression the user picks
    // ("DIB " or "MJPG"), empty when the user cancels. Without it such a save is refused.
    std::function<std::string()> OnChooseAVICodec;
    // Bytes the pages of one whole-document load may take; 0 takes IEDefaultLoadMemoryLimit(). A load
    // that would go past it ends with the pages before, Aborting set and the reason in AbortReason.
    int64_t LoadMemoryLimit = 0;
    int64_t EffectiveLoadMemoryLimit() const;
    // Pages loaded from a TIFF file are held as references to it and take no memory until they are
    // decoded (into the page list's bounded cache). A limit set here or in VELLUMOR_LOAD_MEMORY_MB still
    // refuses such a document when its pages would need more than that decoded; without one, 0 (none).
    int64_t ReferenceLoadLimit() const;
    // Pages read from a TIFF file and unchanged since (pixels and parameters) are saved from their
    // stored bytes: copied as they are into TIFF documents, their Group 4 data placed as it is into
    // PDF documents saved with Group 4. Off: every page is encoded from its pixels.
    bool LosslessSave = true;

    // ---- loading (pages go to the insertion point: the selected page, else the end)
    void LoadFromFile(const std::string& fileName);
    void LoadFromFileFormat(const std::string& fileName, int formatId);
    void LoadFromFileAuto(const std::string& fileName);
    void LoadFromStream(TStream& stream);
    void LoadFromStreamFormat(TStream& stream, int formatId);
    void LoadFromFileTIFF(const std::string& fileName);
    void LoadFromFileICO(const std::string& fileName);
    void LoadFromFileDICOM(const std::string& fileName);
    void LoadFromFileGIF(const std::string& fileName);
    void LoadFromFileDCX(const std::string& fileName);
    void LoadFromFileAVI(const std::string& fileName);
    void LoadFromStreamTIFF(TStream& stream);
    void LoadFromStreamICO(TStream& stream);
    void LoadFromStreamDICOM(TStream& stream);
    void LoadFromStreamGIF(TStream& stream);
    void LoadFromStreamDCX(TStream& stream);

    // ---- saving (a file is written beside the target and renamed over it only when complete)
    void SaveToFile(const std::string& fileName);
    void SaveToFileTIFF(const std::string& fileName);
    void SaveToFilePS(const std::string& fileName);
    void SaveToFileICO(const std::string& fileName);
    void SaveToFileGIF(const std::string& fileName);
    void SaveToFileDCX(const std::string& fileName);
    void SaveToFilePDF(const std::string& fileName);
    void SaveToFileAVI(const std::string& fileName, const std::string& codec = "");
    void SaveToStreamTIFF(TStream& stream);
    void SaveToStreamPS(TStream& stream);
    void SaveToStreamICO(TStream& stream);
    void SaveToStreamGIF(TStream& stream);
    void SaveToStreamDCX(TStream& stream);
    void SaveToStreamPDF(TStream& stream);

    // ---- the parameter list
    TIOParamsVals* GetParams(int index);
    int GetParamsCount() const { return static_cast<int>(params_.size()); }
    void InsertIOParam(int index);
    void RemoveIOParam(int index);
    void MoveIOParams(int i, int j);
    void SwapIOParams(int i, int j);
    // Gives every page the compression settings of page 0.
    void DuplicateCompressionInfo();
    // Before an edited document is saved: every page gets a resolution (its neighbours' for pages added
    // in the editor) and the page number and count of the document as it stands.
    void DescribeOwnPages();

    // The origin of page `index` when the page is still exactly as it was read there (image and the
    // parameters that decide how it is stored); null otherwise.
    const TIEPageSource* UnchangedSource(int index);
    // Remembers that page `index` is page `page` of the file, as read (its image and record now).
    void RecordSource(int index, const std::shared_ptr<const TIESourceFile>& file, int page);

    // A resolution below 2 becomes the global default.
    static void CheckDPI(TIOParamsVals& params);
    // The number of pages a document of a format holds, from the record its reader filled for page 0:
    // the count the multi-page readers (TIFF, GIF, icon, DCX) report, 1 for single-image formats.
    static int PagesReported(int fileType, const TIOParamsVals& firstPage);
    void Update();
    void DoFinishWork();

private:
    void OnViewChange(const TIEMViewChange& change);
    void Detach();
    int InsertionPoint() const;
    TProgressRec MakeProgress();
    void NotSupported(const char* what);
    // The frame of every document load: the list does not paint while pages come in; at the end (also
    // when an exception leaves the load) it is refreshed and the component's end-of-work step runs.
    class TLoadScope {
    public:
        explicit TLoadScope(TImageMIO& mio);
        ~TLoadScope();
        TLoadScope(const TLoadScope&) = delete;
        TLoadScope& operator=(const TLoadScope&) = delete;

    private:
        TImageMIO& mio_;
        TImageMView& view_;
    };
    // Reads one page (params' image index selects it) and returns the page count the file reports.
    using TPageReader = std::function<int(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                                          TProgressRec& progress)>;
    // Reads page after page into the list from the insertion point on (TIFF, icon, DCX share this loop).
    // `loaded` (when given) runs for every page put into the list: (list position, page of the file).
    void LoadPages(TStream& stream, int fileType, const TPageReader& reader,
                   const std::function<void(int, int)>& loaded = {});
    // Lists the pages of the TIFF file being loaded as references to it; false when it cannot (a stream
    // that is not a whole file, a document that is not a TIFF), and nothing was done.
    bool LoadTIFFReferences(TStream& stream);
    // Reads with the codec table's reader of a format (page count from the params).
    void LoadPagesWithCodec(TStream& stream, int fileType);
    // Writes every page: writePage(stream, page index, working bitmap, record). seekBack: return to the
    // start position before each page (writers that reread what they wrote).
    using TPageWriter = std::function<void(TStream& stream, int index, TIEBitmap& bitmap, TIOParamsVals& params,
                                           TProgressRec& progress)>;
    // `storedPage` (when given) is tried first for every page: true when it wrote the page without its
    // pixels (which are then not read at all).
    using TStoredPageWriter = std::function<bool(TStream& stream, int index, TIOParamsVals& params, TProgressRec& progress)>;
    void SavePages(TStream& stream, bool seekBack, const TPageWriter& writePage,
                   const std::function<void(TStream&)>& afterLoop = {}, const TStoredPageWriter& storedPage = {});

    // Runs a stream saver on a file written beside the target, then renames it over the target.
    // The TIFF save, one pass over the pages: unchanged pages copied as stored (when LosslessSave),
    // others encoded alone and appended; false (nothing written) for a document without pages.
    bool SaveStoredTIFF(TStream& stream);
    // Adds page `index` to a PDF from its stored Group 4 data when it asks for Group 4 and is unchanged
    // since it was read from such a page; false (nothing added) otherwise.
    bool SaveStoredG4(TIEPDFDocument& doc, TIEStoredDocuments& sources, int index, TIOParamsVals& rec,
                      TProgressRec& progress);
    // Reads page `index` into `work` for a save; false (Aborting, AbortReason) when it cannot be read.
    bool ReadPageForSave(int index, TIEBitmap& work);
    // Refuses (Aborting, AbortReason) a document with a page without pixels. False when refused.
    bool AllPagesHavePixels();

    void SaveFileBeside(const std::string& fileName, const std::function<void(TStream&)>& streamSaver);
    // Resamples the bitmap so that both resolutions are equal (the larger one).
    void AdjustDPI(TIEBitmap& bmp, TIOParamsVals& params) const;
    // Writes every page as one GIF; endlessLoop adds the extension that makes the animation repeat.
    void SaveGIFPages(TStream& stream, bool endlessLoop);

    // After a save that copied stored pages: page i of the list is storedAt_[i] of the file written
    // (-1: encoded).
    std::vector<int> storedAt_;
    // Makes the pages copied as they were stored into the TIFF file just saved read from it from now
    // on (its bytes are theirs), so that the file they came from is no longer needed.
    void FollowSavedTIFF(const std::string& fileName);

    TImageMView* view_ = nullptr;
    int changeHandle_ = 0;
    std::vector<std::unique_ptr<TIOParamsVals>> params_;
    std::string currentFileName_;
    TIEProgressEvent progressEvent_; // what the progress record points at
};

// What a document load may take by default: a quarter of the physical memory, or the number of MB in
// the environment variable VELLUMOR_LOAD_MEMORY_MB when that is set.
int64_t IEDefaultLoadMemoryLimit();
// The memory a page holds in a page list (pixels and alpha channel).
int64_t IEPageMemory(const TIEBitmap& page);
// The message of a load ended by the limit after `pagesLoaded` pages of `pageCount`.
std::string IEMemoryLimitReason(int pagesLoaded, int pageCount, int64_t limit);

// Renames tmp over target after a complete write. Throws EFCreateError when the rename fails.
void IEReplaceFile(const std::string& tmp, const std::string& target);
// A temporary name in the same folder as target (so the final rename stays on one file system).
std::string IETempNameBeside(const std::string& target);

} // namespace vellumor
