// The TIFF entry points of TImageIO.
#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_edit.h"
#include "imageio/imageio.h"
#include "imageio/safe_save.h"

namespace vellumor {

// Routes plain TIFF loads and saves through the shared codec paths of TImageIO and adds page
// editing for little-endian documents. The stream versions do the editing and the file versions
// wrap them: inserting works on the open file itself, while replacing edits a copy in memory and
// commits it through a TSafeFileWriter.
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
    // Zero pages is taken as the wrong kind of document, any other count as a failed page.
    if (Aborting && lastError_.empty()) lastError_ = pages == 0 ? "not a little-endian TIFF document" : "the page could not be written";
    DoFinishWork();
    return pages;
}

int TImageIO::InsertToFileTIFF(const std::string& fileName) {
    if (!bitmap_) return 0;
    try {
        TFileStream f(fileName, TFileMode::fmOpenReadWrite);
        const int pages = InsertToStreamTIFF(f);
        // A failing Flush turns a finished insert into a failure; if Aborting is already set, the
        // earlier reason stands.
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

namespace {
// True for a little-endian TIFF at the stream position (position kept).
bool IsLittleEndianTIFF(TStream& stream) {
    const int64_t pos = stream.Position();
    uint8_t h[4] = {};
    // Big-endian files ("MM"), BigTIFF (43 in place of 42) and streams with fewer than 4 bytes
    // left all fail here.
    const bool ok = stream.ReadExact(h, 4) && h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0;
    stream.SetPosition(pos);
    return ok;
}
} // namespace

int TImageIO::ReplaceStreamTIFF(TStream& stream) {
    if (!bitmap_) return 0;
    const int64_t start = stream.Position();
    if (!IsLittleEndianTIFF(stream)) {
        Aborting = true;
        lastError_ = "not a little-endian TIFF document";
        return 0;
    }
    // Delete comes before insert: replacing page 1 of three moves old page 2 down to 1, and the
    // insert pushes it back to 2.
    _DeleteTIFFImStream(stream, params_.TIFF_IMAGEINDEX);
    // The insert must begin where the document does, wherever the delete left the stream.
    stream.SetPosition(start);
    return InsertToStreamTIFF(stream);
}

int TImageIO::ReplaceFileTIFF(const std::string& fileName) {
    if (!bitmap_) return 0;
    // The document is edited in memory and written beside the file.
    TMemoryStream doc;
    doc.LoadFromFile(fileName);
    const int pages = ReplaceStreamTIFF(doc);
    // The writer is created after the edit in memory has succeeded, so a refused document leaves
    // the file alone.
    if (Aborting || pages == 0) return 0;
    TSafeFileWriter w(fileName);
    std::string why;
    if (!w.Stream().WriteExact(doc.Memory(), doc.Size()) || !w.Commit(&why)) {
        // The reason is still empty when WriteExact fails, because Commit is then not reached.
        Fail(why.empty() ? "the document could not be written" : why);
        return 0;
    }
    return pages;
}

} // namespace vellumor
