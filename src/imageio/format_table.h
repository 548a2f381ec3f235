// The format table: every fact about an image format in one row - its id, name and extensions, how its
// content is recognised, its single-image reader and writer and its document routes. The registry,
// recognition, TImageIO, TImageMIO, the command line and the windows all read it; adding a format is one
// row here and one folder under codecs/.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "imagecore/params.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"

namespace vellumor {

class TImageMIO;

// Reads the image selected by the params (IMAGEINDEX and the format's own index) from the stream's
// current position. Bad data: raise progress.Aborting, keep what was decoded, never throw for data.
using TIECodecRead = void (*)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                              bool preview);
// Writes the bitmap at the stream's current position with the params; may store back what it decided.
using TIECodecWrite = void (*)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
// Answers whether the stream, at its position, holds the format; puts the position back.
using TIEContentTest = bool (*)(TStream& stream);

// One place in the recognition order (1 is tried first; see FindStreamFormat) and the test run there.
struct TIERecognition {
    int step = 0;
    TIEContentTest test = nullptr;
};

// The step at which the try entries of formats added from outside are asked; the camera RAW test
// comes after them.
inline constexpr int kIETryEntriesStep = 27;

struct TIEFormatRow {
    int id = 0;
    const char* name = "";       // the registry's display name
    const char* extensions = ""; // without dots, separated by ";"; the first one names the format
    const char* alsoSaves = "";  // further extensions the single-image saver answers to
    const char* documentReadOnly = ""; // extensions a document is read from but never written to
    bool registered = true;      // has a registry entry (a video is handled by name only)
    bool marksRead = false;      // the registry's ability marks, whether or not this build has the code
    bool marksWrite = false;
    std::array<TIERecognition, 3> recognition{};
    TIECodecRead read = nullptr; // the single-image codec (null: not in this build)
    TIECodecWrite write = nullptr;
    const char* streamTag = nullptr; // the tag of the image pack's stream frame, for formats that have one
    // The document routes of TImageMIO (null: a file of the format is one page, read by the codec; a
    // document is not written in it).
    void (*loadFile)(TImageMIO& mio, const std::string& fileName) = nullptr;
    void (*loadStream)(TImageMIO& mio, TStream& stream) = nullptr;
    void (*saveFile)(TImageMIO& mio, const std::string& fileName) = nullptr;
};

// Rows in registry order.
std::span<const TIEFormatRow> IEFormatTable();
// The row of a format id, or null.
const TIEFormatRow* IEFormatRowOf(int formatId);
// The row that answers to an extension (with or without its dot, any case): the registry's extensions
// first, then the saver's further names. Null when no row does.
const TIEFormatRow* IEFormatRowForExtension(std::string_view extension);
// True when the extension (any case, with or without dot) is one of the row's own extensions.
bool IEFormatHasExtension(const TIEFormatRow& row, std::string_view extension);
// True when a document is read from the extension but never written to it.
bool IEFormatDocumentReadOnly(const TIEFormatRow& row, std::string_view extension);

// Installs the default coders of the replaceable hooks (TIFF and GIF LZW) into the global defaults
// that every new parameter record copies. Done once, before the registry is first used; idempotent.
void IEInstallDefaultCodecs();

} // namespace vellumor
