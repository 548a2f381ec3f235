// TImageIO: the single-image I/O component. Loads one image into its attached bitmap and saves it,
// choosing the codec by format id, by content or by extension.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imageio/formats.h"
#include "imagecore/params.h"

namespace vellumor {

class TImageIO : public TIOParamsOwner {
public:
    TImageIO();
    explicit TImageIO(TIEBitmap* attached);
    ~TImageIO() override;
    TImageIO(const TImageIO&) = delete;
    TImageIO& operator=(const TImageIO&) = delete;

    // The bitmap that loads fill and saves read (not owned); null: loads do nothing.
    void SetAttachedIEBitmap(TIEBitmap* bmp) { bitmap_ = bmp; }
    TIEBitmap* AttachedIEBitmap() const { return bitmap_; }

    TIOParamsVals& Params() { return params_; }
    const TIOParamsVals& Params() const { return params_; }

    bool Aborting = false;
    TIEProgressEvent OnProgress;
    TIEFinishWorkEvent OnFinishWork;
    bool AutoAdjustDPI = false;
    bool FilteredAdjustDPI = false;
    bool NativePixelFormat = false; // copied into ISNATIVEPIXELFORMAT before every read
    bool StreamHeaders = false;
    TIEDitherMethod DefaultDitherMethod = ieThreshold;
    // Called with the new resolution after loads (the attached view follows it).
    std::function<void(int dpiX, int dpiY)> OnDpiChanged;

    // Load by extension / by format id / by content (extension when the content says nothing).
    // Failures raise Aborting and leave the reason in LastError(); an unopenable file also throws the
    // stream's EFOpenError ("Cannot open file ...") after OnFinishWork, as file errors do everywhere.
    void LoadFromFile(const std::string& fileName);
    void LoadFromFileFormat(const std::string& fileName, int formatId);
    void LoadFromFileAuto(const std::string& fileName);
    // Load from a stream with the codec of a format id (the common loader steps). With StreamHeaders,
    // TIFF, JPEG and PCX data is expected inside the small header that SaveToStreamFormat writes.
    void LoadFromStreamFormat(TStream& stream, int formatId);
    // Load from a stream, recognising the format from the content.
    void LoadFromStream(TStream& stream);
    // Save by extension. The file is written beside the target and replaces it only on success; when
    // nothing can be written (unknown extension, no writer) Aborting is raised and no file is created.
    void SaveToFile(const std::string& fileName);
    // Save to a stream with the codec of a format id. With StreamHeaders, TIFF, JPEG and PCX data is
    // framed by a 12-byte header: the tag ("TIFF", "JFIF", "PCX2") padded with zeros to 8 bytes, then
    // the little-endian length of the data.
    void SaveToStreamFormat(TStream& stream, int formatId);

    // TIFF: page TIFF_IMAGEINDEX is loaded; saving writes a new single-page file (or stream); inserting
    // links the image into an existing little-endian TIFF as page TIFF_IMAGEINDEX and returns the new
    // page count (0 when the target is not a little-endian TIFF).
    void LoadFromFileTIFF(const std::string& fileName);
    void LoadFromStreamTIFF(TStream& stream);
    void SaveToFileTIFF(const std::string& fileName);
    void SaveToStreamTIFF(TStream& stream);
    int InsertToFileTIFF(const std::string& fileName);
    int InsertToStreamTIFF(TStream& stream);
    // Replace page TIFF_IMAGEINDEX of a little-endian TIFF by the current image (the other pages are
    // copied as stored). Return the page count; 0 with Aborting raised when the document is not a
    // little-endian TIFF or the page could not be written. The file is replaced only when complete.
    int ReplaceFileTIFF(const std::string& fileName);
    int ReplaceStreamTIFF(TStream& stream);

    // PCX: the file (or the rest of the stream; with StreamHeaders, the data inside a "PCX2" frame) is
    // one image.
    void LoadFromFilePCX(const std::string& fileName);
    void LoadFromStreamPCX(TStream& stream);
    void SaveToFilePCX(const std::string& fileName);
    void SaveToStreamPCX(TStream& stream);

    // DCX: page DCX_IMAGEINDEX is loaded; saving writes a new one-page document; inserting adds the
    // image as page DCX_IMAGEINDEX (the page count appends) of an existing document, written beside
    // the file and renamed over it once complete.
    void LoadFromFileDCX(const std::string& fileName);
    void LoadFromStreamDCX(TStream& stream);
    void SaveToFileDCX(const std::string& fileName);
    void SaveToStreamDCX(TStream& stream);
    void InsertToFileDCX(const std::string& fileName);

    // GIF: frame GIF_IMAGEINDEX is loaded as it shows in the animation (composed from the frames
    // before it); saving writes a one-frame file (or stream).
    void LoadFromFileGIF(const std::string& fileName);
    void LoadFromStreamGIF(TStream& stream);
    void SaveToFileGIF(const std::string& fileName);
    void SaveToStreamGIF(TStream& stream);

    // PDF: saving writes a one-page document (BITSPERSAMPLE / SAMPLESPERPIXEL and PDF_COMPRESSION may be
    // changed to what the page took). Page by page: CreatePDFFile starts a document that goes to the
    // file (written beside it) on ClosePDFFile; SaveToPDF adds the attached bitmap as a page. A
    // document still open when the component goes away is closed then.
    void SaveToFilePDF(const std::string& fileName);
    void SaveToStreamPDF(TStream& stream);
    void CreatePDFFile(const std::string& fileName);
    void SaveToPDF();
    void ClosePDFFile();

    // Why the last load or save aborted ("" after a success).
    const std::string& LastError() const { return lastError_; }

    // TIOParamsOwner
    const TIEBitmap* OwnerBitmap() const override { return bitmap_; }
    void OwnerDpiChanged(int dpiX, int dpiY) override;

    void DoFinishWork();

private:
    void Fail(const std::string& reason);
    void FailAndFinish(const char* reason);
    // Runs an operation; an exception leaving it is noted as the reason of the failure and goes on.
    void Noting(const std::function<void()>& operation);
    TProgressRec MakeProgress();
    // The common steps of the format loaders; fileName is empty for stream loads.
    void LoadWithCodec(TStream& stream, int formatId, const std::string& fileName);
    // Loads a file with the loader of one of the formats that have their own.
    void LoadFileWithCodec(const std::string& fileName, int formatId);
    // Loads a file through the read entry point of a registry entry (formats added from outside).
    void LoadFileWithEntry(const std::string& fileName, const TIEFileFormatInfo& entry, bool catchErrors);
    // Reads the codec's data from inside the image pack's stream frame; false when there is no frame.
    bool ReadFramed(TStream& stream, int formatId, const char* tag, TIECodecRead read, TProgressRec& progress);
    int FramedFormat(TStream& stream) const;
    void WriteFramed(TStream& stream, const char* tag, TIECodecWrite write, TProgressRec& progress);
    // Writes beside the file and replaces it when complete; notes the file in the record on success.
    void WriteAndCommit(const std::string& fileName, int formatId, TIECodecWrite write, TIEBitmap& image);
    void SaveFileWithCodec(const std::string& fileName, int formatId);
    void SaveFileWithEntry(const std::string& fileName, const TIEFileFormatInfo& entry);
    void CheckDPI();
    void AdjustDPI();

    TIEBitmap* bitmap_ = nullptr;
    TIOParamsVals params_;
    struct TPDFFile;
    // Between CreatePDFFile and ClosePDFFile (shared_ptr: it is released where its type is known).
    std::shared_ptr<TPDFFile> pdfFile_;
    std::string lastError_;
};

// The page count of a DCX file (0 when it has none or is no DCX). Throws EFOpenError.
int EnumDCXIm(const std::string& fileName);
// Removes page `index` (clamped to the pages there are) from a DCX file; the new document is written
// beside the file and replaces it only when complete. False when nothing changed (not a DCX, no
// pages, or the new file could not be written). Throws EFOpenError.
bool DeleteDCXIm(const std::string& fileName, int index);

} // namespace vellumor
