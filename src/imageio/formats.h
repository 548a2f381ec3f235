// The registry of image file formats and the recognition of a file's format from its content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"
#include "imageio/format_table.h"

namespace vellumor {

// Entry points of a format: a reader fills bitmap and params from the stream at its position (the
// codec's own reader for the built-in formats); a writer stores the bitmap with the params; a try
// entry answers whether the stream holds the format.
using TIEReadEntry = TIECodecRead;
using TIEWriteEntry = TIECodecWrite;
using TIETryEntry = bool (*)(TStream& stream, int formatId);

// Pages of the parameter dialog a format uses (kept for completeness; no dialog reads them yet).
using TIEDialogPages = uint32_t;

struct TIEFileFormatInfo {
    int FormatId = 0;
    std::string DisplayName;
    std::string ExtensionList; // without dots, separated by ";"
    bool HasOwnCodec = false;
    TIEDialogPages DialogPages = 0;
    TIEReadEntry ReadEntry = nullptr;
    TIEWriteEntry WriteEntry = nullptr;
    TIETryEntry TryEntry = nullptr;
    // The registry's ability marks: a built-in format may be marked readable before this build has
    // its reader (ReadEntry null).
    bool CanRead() const { return ReadEntry != nullptr || canRead_; }
    bool CanWrite() const { return WriteEntry != nullptr || canWrite_; }
    bool canRead_ = false;
    bool canWrite_ = false;
};

// The registry, built from the format table on first use, in its order. Not thread-safe for changes (done at start-up).
void IEFileFormatAdd(const TIEFileFormatInfo& entry);
void IEFileFormatRemove(int formatId);
const TIEFileFormatInfo* IEFileFormatGetInfo(int formatId);
const TIEFileFormatInfo* IEFileFormatGetInfo2(std::string extension);
std::string IEFileFormatGetExt(int formatId, int n);
int IEFileFormatGetExtCount(int formatId);
// The entry of a built-in format whose reader (or writer) this build has, or null.
const TIEFileFormatInfo* IECodecEntry(int formatId, bool write);
// Entries in registry order.
const std::vector<TIEFileFormatInfo>& IEFileFormats();
bool IsKnownFormat(const std::string& fileName);

// Format id from the content; 0 when unknown. The stream position is unchanged.
int FindStreamFormat(TStream& stream);
// Format id from the content of a file, adjusted by its extension.
int FindFileFormat(const std::string& fileName, bool verifyExtension);

// Lower-case extension of a file name including its dot ("" when none).
std::string IEExtractFileExtLower(const std::string& fileName);

} // namespace vellumor
