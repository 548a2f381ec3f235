// The TIFF entry points of TImageIO.
#include "codecs/tiff/tiff.h"
#include "imageio/imageio.h"

namespace vellumor {

void TImageIO::LoadFromFileTIFF(const std::string& fileName) { LoadFileWithCodec(fileName, ioTIFF); }

void TImageIO::LoadFromStreamTIFF(TStream& stream) {
    LoadFromStreamFormat(stream, ioTIFF);
}

void TImageIO::SaveToFileTIFF(const std::string& fileName) {
    if (!bitmap_) return;
    SaveFileWithCodec(fileName, ioTIFF);
}

void TImageIO::SaveToStreamTIFF(TStream& stream) { SaveToStreamFormat(stream, ioTIFF); }

int TImageIO::InsertToStreamTIFF(TStream& stream) {
    if (!bitmap_) return 0;
    Aborting = false;
    lastError_.clear();
    TProgressRec progress = MakeProgress();
    const int pages = TIFFWriteStream(stream, true, bitmap_, params_, progress);
    if (Aborting && lastError_.empty()) lastError_ = pages == 0 ? "not a little-endian TIFF document" : "the page could not be written";
    DoFinishWork();
    return pages;
}

int TImageIO::InsertToFileTIFF(const std::string& fileName) {
    if (!bitmap_) return 0;
    try {
        TFileStream f(fileName, TFileMode::fmOpenReadWrite);
        const int pages = InsertToStreamTIFF(f);
        if (!f.Flush() && !Aborting) {
            Fail("the page could not be written");
            return 0;
        }
        return pages;
    } catch (const EStreamError& e) {
        Aborting = true;
        Fail(e.what());
        DoFinishWork();
        throw;
    }
}

} // namespace vellumor
