/*
 * Keeps the list of known image formats and works out which format a stream or file holds. The
 * list is filled from the format table on first use, and entries can then be added or removed;
 * lookups by id or extension return the first match in list order. Recognition by content runs the
 * table's tests in step order, rewinding the stream around each one, and asks added entries at
 * their own step. Recognition of a file starts from its content and then lets the extension adjust
 * or reject the answer.
 */
#include "imageio/formats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>


namespace vellumor {

namespace {

std::vector<TIEFileFormatInfo> MakeBuiltInRegistry() {
    IEInstallDefaultCodecs();
    std::vector<TIEFileFormatInfo> r;
    for (const auto& row : IEFormatTable()) {
        // Unregistered rows get no entry here, so lookups by id or extension in this list never
        // find them.
        if (!row.registered) continue;
        TIEFileFormatInfo e;
        e.FormatId = row.id;
        e.DisplayName = row.name;
        e.ExtensionList = row.extensions;
        e.HasOwnCodec = true;
        e.ReadEntry = row.read;
        e.WriteEntry = row.write;
        e.canRead_ = row.marksRead;
        e.canWrite_ = row.marksWrite;
        r.push_back(std::move(e));
    }
    return r;
}

// Built on the first call. Lookups hand out pointers into this vector, so adding or removing an
// entry can leave them dangling: copy an entry that must outlive a change.
std::vector<TIEFileFormatInfo>& Registry() {
    static std::vector<TIEFileFormatInfo> registry = MakeBuiltInRegistry();
    return registry;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 127 can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Empty pieces are dropped: "tif;;fax" gives "tif" and "fax", and a trailing ";" adds nothing.
std::vector<std::string> SplitExtensions(const std::string& list) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= list.size()) {
        const size_t semi = list.find(';', pos);
        const size_t end = semi == std::string::npos ? list.size() : semi;
        if (end > pos) out.push_back(list.substr(pos, end - pos));
        if (semi == std::string::npos) break;
        pos = semi + 1;
    }
    return out;
}

// The content tests of the table in recognition order, with the format each one names.
struct RecognitionStep {
    int step;
    TIEContentTest test;
    int formatId;
};

std::vector<RecognitionStep> RecognitionOrder() {
    std::vector<RecognitionStep> steps;
    for (const auto& row : IEFormatTable())
        for (const auto& r : row.recognition)
            if (r.step != 0) steps.push_back({r.step, r.test, row.id});
    // The null test marks the place where DetectFrom turns from the table's tests to the
    // registry's try entries.
    steps.push_back({kIETryEntriesStep, nullptr, ioUnknown});
    std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.step < b.step; });
    return steps;
}

// Runs one test from the start; the stream goes back to start whatever the test did.
bool Probe(TStream& s, int64_t start, TIEContentTest test) {
    s.SetPosition(start);
    const bool yes = test(s);
    s.SetPosition(start);
    return yes;
}

int DetectFrom(TStream& s, int64_t start) {
    // The order is computed once and kept, while the registry is walked on each call, so entries
    // added later still take part.
    static const std::vector<RecognitionStep> order = RecognitionOrder();
    for (const auto& step : order) {
        if (step.test) {
            if (Probe(s, start, step.test)) return step.formatId;
            continue;
        }
        // Formats added from outside answer for themselves.
        for (const auto& e : Registry()) {
            if (!e.TryEntry) continue;
            s.SetPosition(start);
            const bool yes = e.TryEntry(s, e.FormatId);
            s.SetPosition(start);
            if (yes) return e.FormatId;
        }
    }
    return ioUnknown;
}

} // namespace

// Duplicates are not checked. An entry that repeats an id or extension stays hidden behind the
// earlier one.
void IEFileFormatAdd(const TIEFileFormatInfo& entry) { Registry().push_back(entry); }

// Removes the first entry with the id, if there is one; a later duplicate then becomes the one
// found.
void IEFileFormatRemove(int formatId) {
    auto& r = Registry();
    const auto it = std::find_if(r.begin(), r.end(), [&](const TIEFileFormatInfo& e) { return e.FormatId == formatId; });
    if (it != r.end()) r.erase(it);
}

const TIEFileFormatInfo* IEFileFormatGetInfo(int formatId) {
    for (const auto& e : Registry())
        if (e.FormatId == formatId) return &e;
    return nullptr;
}

const TIEFileFormatInfo* IEFileFormatGetInfo2(std::string extension) {
    extension = Lower(extension);
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    if (extension.empty()) return nullptr;
    for (const auto& e : Registry())
        for (const auto& x : SplitExtensions(e.ExtensionList))
            if (Lower(x) == extension) return &e;
    return nullptr;
}

// n counts from 0: for "jpg;jpeg", 1 gives "jpeg". An unknown id or an n out of range gives an
// empty string.
std::string IEFileFormatGetExt(int formatId, int n) {
    const TIEFileFormatInfo* e = IEFileFormatGetInfo(formatId);
    if (!e || n < 0) return {};
    const auto exts = SplitExtensions(e->ExtensionList);
    return static_cast<size_t>(n) < exts.size() ? exts[static_cast<size_t>(n)] : std::string();
}

int IEFileFormatGetExtCount(int formatId) {
    const TIEFileFormatInfo* e = IEFileFormatGetInfo(formatId);
    return e ? static_cast<int>(SplitExtensions(e->ExtensionList).size()) : 0;
}

const std::vector<TIEFileFormatInfo>& IEFileFormats() { return Registry(); }

const TIEFileFormatInfo* IECodecEntry(int formatId, bool write) {
    const TIEFileFormatInfo* e = IEFileFormatGetInfo(formatId);
    if (!e || !e->HasOwnCodec) return nullptr;
    return (write ? e->WriteEntry != nullptr : e->ReadEntry != nullptr) ? e : nullptr;
}

std::string IEExtractFileExtLower(const std::string& fileName) {
    // The extension belongs to the last path component only.
    const size_t slash = fileName.find_last_of('/');
    const size_t dot = fileName.find_last_of('.');
    // A dot before the last slash belongs to a folder: "dir.v1/scan" has no extension, while
    // "dir.v1/scan.TIF" gives ".tif".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return Lower(std::string_view(fileName).substr(dot));
}

// Judged by name alone; the file is not opened.
bool IsKnownFormat(const std::string& fileName) {
    const TIEFileFormatInfo* e = IEFileFormatGetInfo2(IEExtractFileExtLower(fileName));
    return e && e->CanRead();
}

int FindStreamFormat(TStream& stream) {
    int64_t start = 0;
    try {
        start = stream.Position();
    } catch (const std::exception&) {
        return ioUnknown;
    }
    int result = ioUnknown;
    try {
        result = DetectFrom(stream, start);
    } catch (const std::exception&) {
        // An exception from a test ends the whole search; later steps are not tried.
        result = ioUnknown;
    }
    // A throwing test skips the rewind in Probe, so the position is restored here as well.
    try {
        stream.SetPosition(start);
    } catch (const std::exception&) {
    }
    return result;
}

int FindFileFormat(const std::string& fileName, bool verifyExtension) {
    if (fileName.empty()) return ioUnknown;
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing.
    if (!std::filesystem::is_regular_file(fileName, ec)) return ioUnknown;
    int id = ioUnknown;
    try {
        TFileStream f(fileName, TFileMode::fmOpenRead);
        id = FindStreamFormat(f);
    } catch (const std::exception&) {
        return ioUnknown;
    }
    const TIEFileFormatInfo* byExt = IEFileFormatGetInfo2(IEExtractFileExtLower(fileName));
    // TIFF-based camera raw files (CR2, NEF, PEF, ...) are read as raw when named so.
    if (byExt && byExt->FormatId == ioRAW && id == ioTIFF) id = ioRAW;
    // For an entry without its own codec the extension decides, even when the content was not
    // recognised or pointed to another format.
    if (byExt && !byExt->HasOwnCodec) return byExt->FormatId;
    if (verifyExtension && id != ioUnknown) {
        if (!byExt) return ioUnknown;
        // Icons and cursors share one layout: either name fits either content.
        const bool iconPair = (id == ioICO || id == ioCUR) && (byExt->FormatId == ioICO || byExt->FormatId == ioCUR);
        // The name wins within the pair: cursor content in a file named as an icon returns ioICO.
        if (iconPair) return byExt->FormatId;
        if (byExt->FormatId != id) return ioUnknown;
    }
    return id;
}

} // namespace vellumor
