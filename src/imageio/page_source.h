// Where a page of a page list came from: a page read from a TIFF file and not changed since can be
// saved again by copying its stored bytes (its directory and its coded data), which is faster than
// encoding it and loses nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "codecs/tiff/tiff_edit.h"
#include "imagecore/params.h"

namespace vellumor {

// A file as it was when pages were read from it.
struct TIESourceFile {
    std::string Path;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = -1;
    int64_t MTimeNs = 0;

    // The file's identity now; null when it cannot be looked at.
    static std::shared_ptr<const TIESourceFile> Identify(const std::string& path);
    // True when the file at Path is still this one: same file, size and modification time.
    bool Unchanged() const;
    bool SameAs(const TIESourceFile& other) const;
};

// A page's origin: page `Page` of `File`, with the fingerprint of its parameter record as it was read.
struct TIEPageSource {
    std::shared_ptr<const TIESourceFile> File;
    int Page = -1;
    uint64_t Params = 0;
};

// A fingerprint of the parameters that decide how a page is stored in a TIFF file (compression,
// sample layout, resolution, texts, metadata). What only describes the page's place in a document
// (page and image indexes and counts, file name) or the settings of other formats is left out, so a
// page keeps its fingerprint when it is moved or when a PDF or GIF option is set.
uint64_t IEStoredPageParams(const TIOParamsVals& params);

// The source files of one save, each opened once and mapped rather than read into memory. A file that
// changed since its pages were read gives none (its pages are then encoded from their pixels).
class TIEStoredDocuments {
public:
    TIEStoredDocuments();
    ~TIEStoredDocuments();
    TIEStoredDocuments(const TIEStoredDocuments&) = delete;
    TIEStoredDocuments& operator=(const TIEStoredDocuments&) = delete;
    // The document holding the page, or null when it cannot be used as it is stored.
    const TTIFFDocument* Document(const TIEPageSource& source);
    // Lets the system take back the memory of what was read from the files so far (a save of many
    // pages calls this after each page, so it does not hold the documents whole).
    void Drop();

private:
    struct TMapping;
    struct TLoaded {
        TIESourceFile file;
        std::unique_ptr<TMapping> map;
        std::unique_ptr<TTIFFDocument> doc; // null: unusable
    };
    std::map<std::string, TLoaded> docs_;
};

} // namespace vellumor
