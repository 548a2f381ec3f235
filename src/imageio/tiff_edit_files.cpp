/*
 * Edits TIFF files by loading whole documents, choosing or changing their pages and writing the
 * result through a TSafeFileWriter. The output name is touched only by Commit, which comes last,
 * so any earlier return or exception drops the temporary file and leaves the old output in place.
 * Because sources are read before that point, an output may also be an input.
 */
#include "imageio/tiff_edit_files.h"

#include "codecs/tiff/tiff_edit.h"
#include "imageio/safe_save.h"

namespace vellumor {

namespace {

bool LoadFile(const std::string& fileName, TTIFFDocument& doc) {
    // The stream closes on return, so the file is no longer held open here when a later Commit
    // replaces it.
    TFileStream fs(fileName, TFileMode::fmOpenRead);
    return doc.Load(fs);
}

// Writes the pages to `target` through a file beside it. Returns the pages written; 0 when anything
// failed (the target is then untouched).
int WriteBeside(const std::string& target, const std::vector<TTIFFPageRef>& pages, const TTIFFDocument& headerOf) {
    TSafeFileWriter w(target);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    const int n = TIFFWritePages(w.Stream(), pages, progress, &headerOf);
    // Commit is tried only after a full, unaborted write. If 4 of 5 pages were written, the result
    // is 0 and the writer's destructor removes the temporary file.
    if (aborting || n != static_cast<int>(pages.size()) || !w.Commit()) return 0;
    return n;
}

} // namespace

int DeleteTIFFImGroup(const std::string& fileName, std::span<const int> indexes) {
    TTIFFDocument doc;
    if (!LoadFile(fileName, doc)) return 0;
    return WriteBeside(fileName, TIFFPagesKept(doc, indexes), doc);
}

int DeleteTIFFIm(const std::string& fileName, int index) { return DeleteTIFFImGroup(fileName, std::span<const int>(&index, 1)); }

bool ExtractTIFFImageFile(const std::string& fileName, const std::string& outName, int index) {
    TFileStream src(fileName, TFileMode::fmOpenRead);
    TMemoryStream out;
    _ExtractTIFFImStream(src, index, out);
    // Checked before the writer exists, so an empty result creates no file.
    if (out.Size() == 0) return false;
    TSafeFileWriter w(outName);
    return w.Stream().WriteExact(out.Memory(), out.Size()) && w.Commit();
}

int InsertTIFFImageFile(const std::string& fileName, const std::string& insertName, const std::string& outName, int index) {
    TTIFFDocument doc, inserted;
    if (!LoadFile(fileName, doc) || !LoadFile(insertName, inserted)) return 0;
    // A TIFF file has a single byte order, declared in its header, and the header here follows
    // doc.
    if (doc.IntelOrder() != inserted.IntelOrder()) return 0;
    return WriteBeside(outName, TIFFPagesInserted(doc, inserted, index), doc);
}

int IEInjectTIFFEXIF(TStream* input, TStream* output, const std::string& inName, const std::string& outName, int index,
                     const TIOParamsVals& params) {
    TTIFFDocument doc;
    // A given input stream takes precedence; inName is then ignored.
    if (input ? !doc.Load(*input) : !LoadFile(inName, doc)) return 0;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    if (output) {
        // Built in memory first: a failure leaves the output stream as it was.
        TMemoryStream mem;
        const int n = TIFFInjectEXIF(doc, index, params, mem, progress);
        if (aborting || n == 0 || !output->WriteExact(mem.Memory(), mem.Size())) return 0;
        return n;
    }
    TSafeFileWriter w(outName);
    const int n = TIFFInjectEXIF(doc, index, params, w.Stream(), progress);
    if (aborting || n == 0 || !w.Commit()) return 0;
    return n;
}

} // namespace vellumor
