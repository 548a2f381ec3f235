#include "imageio/tiff_edit_files.h"

#include "codecs/tiff/tiff_edit.h"
#include "imageio/safe_save.h"

namespace vellumor {

namespace {

bool LoadFile(const std::string& fileName, TTIFFDocument& doc) {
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
    if (out.Size() == 0) return false;
    TSafeFileWriter w(outName);
    return w.Stream().WriteExact(out.Memory(), out.Size()) && w.Commit();
}

int InsertTIFFImageFile(const std::string& fileName, const std::string& insertName, const std::string& outName, int index) {
    TTIFFDocument doc, inserted;
    if (!LoadFile(fileName, doc) || !LoadFile(insertName, inserted)) return 0;
    if (doc.IntelOrder() != inserted.IntelOrder()) return 0;
    return WriteBeside(outName, TIFFPagesInserted(doc, inserted, index), doc);
}

} // namespace vellumor
