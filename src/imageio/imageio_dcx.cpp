// The PCX and DCX entry points of TImageIO, and the DCX file edits.
#include "codecs/pcx/dcx.h"
#include "imageio/imageio.h"
#include "imageio/safe_save.h"

namespace vellumor {

// Forwards PCX and DCX loads and saves to the shared codec paths of TImageIO, and edits DCX
// documents by writing a changed copy beside the original. Insert and delete both read the
// existing file while a TSafeFileWriter collects the new one, which replaces the original at
// Commit.
void TImageIO::LoadFromFilePCX(const std::string& fileName) { LoadFileWithCodec(fileName, ioPCX); }
void TImageIO::LoadFromStreamPCX(TStream& stream) { LoadFromStreamFormat(stream, ioPCX); }
void TImageIO::SaveToFilePCX(const std::string& fileName) {
    // With no bitmap the call returns at once, leaving Aborting, LastError() and the target file
    // as they were.
    if (!bitmap_) return;
    SaveFileWithCodec(fileName, ioPCX);
}
void TImageIO::SaveToStreamPCX(TStream& stream) { SaveToStreamFormat(stream, ioPCX); }

void TImageIO::LoadFromFileDCX(const std::string& fileName) { LoadFileWithCodec(fileName, ioDCX); }
void TImageIO::LoadFromStreamDCX(TStream& stream) { LoadFromStreamFormat(stream, ioDCX); }
void TImageIO::SaveToFileDCX(const std::string& fileName) {
    if (!bitmap_) return;
    SaveFileWithCodec(fileName, ioDCX);
}
void TImageIO::SaveToStreamDCX(TStream& stream) { SaveToStreamFormat(stream, ioDCX); }

void TImageIO::InsertToFileDCX(const std::string& fileName) {
    if (!bitmap_) return;
    Aborting = false;
    lastError_.clear();
    try {
        // Opened for writing although only read: a file that may not be changed is refused here.
        TFileStream in(fileName, TFileMode::fmOpenReadWrite);
        TSafeFileWriter out(fileName);
        TProgressRec progress = MakeProgress();
        if (IEDCXInsertInto(in, out.Stream(), *bitmap_, params_, progress)) {
            std::string error;
            if (!out.Commit(&error)) Fail(error);
        }
        // Covers an abort that came without a reason; a more exact text noted earlier is kept.
        if (Aborting && lastError_.empty()) lastError_ = "the page could not be inserted into the DCX document";
    } catch (const std::exception& e) {
        Fail(e.what());
        // The finish event goes out before the exception travels on, so listeners hear of failed
        // inserts too.
        DoFinishWork();
        throw;
    }
    DoFinishWork();
}

int EnumDCXIm(const std::string& fileName) {
    TFileStream f(fileName, TFileMode::fmOpenRead);
    // The probe comes first, so a file that is no DCX gives 0 instead of being counted.
    return IEDCXTryStream(f) ? IEDCXCountStream(f) : 0;
}

bool DeleteDCXIm(const std::string& fileName, int index) {
    TFileStream in(fileName, TFileMode::fmOpenReadWrite);
    TSafeFileWriter out(fileName);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    // Returning here leaves the writer uncommitted, so the original document stays.
    if (!IEDCXDeleteInto(in, out.Stream(), index, progress)) return false;
    return out.Commit();
}

} // namespace vellumor
