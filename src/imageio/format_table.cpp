/*
 * Holds the registry of image formats as one constant table and answers lookups by format id and
 * by file extension. A row joins a format's names and extensions with its content tests, its
 * reader and writer and its document routes, and leaves out what the format does not have. Two
 * compile-time checks keep recognition steps and ids unique, so a bad edit to the table stops the
 * build. The extension queries all drop a leading dot and then search semicolon-separated lists
 * without regard to case. Start-up of this code also installs the default LZW coders for TIFF and
 * GIF.
 */
#include "imageio/format_table.h"

#include <cctype>

#include "codecs/bmp/bmp.h"
#include "codecs/gif/gif.h"
#include "codecs/ico/ico.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/jpeg2000/jpeg2000.h"
#include "codecs/pcx/dcx.h"
#include "codecs/pcx/pcx.h"
#include "codecs/pdf/pdf.h"
#include "codecs/png/png.h"
#include "codecs/pnm/pnm.h"
#include "codecs/postscript/postscript.h"
#include "codecs/psd/psd.h"
#include "codecs/tga/tga.h"
#include "codecs/tiff/lzw.h"
#include "codecs/tiff/tiff.h"
#include "codecs/wbmp/wbmp.h"
#include "imageio/content_tests.h"
#include "imageio/imagemio.h"

namespace vellumor {

namespace {

// Document routes of TImageMIO, as the table stores them.
template <void (TImageMIO::*Route)(const std::string&)> void FileRoute(TImageMIO& m, const std::string& f) {
    (m.*Route)(f);
}
// The member pointer is a template argument, so each route becomes an ordinary function of its
// own, and its address is a constant the constexpr table can hold.
template <void (TImageMIO::*Route)(TStream&)> void StreamRoute(TImageMIO& m, TStream& s) { (m.*Route)(s); }
// A video saved without a codec name lets the user choose one.
void SaveAVIAsking(TImageMIO& m, const std::string& f) { m.SaveToFileAVI(f, ""); }

// Registry order; the recognition steps give the order in which content is tested (FindStreamFormat).
constexpr TIEFormatRow kFormats[] = {
    {.id = ioTIFF, .name = "TIFF Bitmap", .extensions = "TIF;TIFF;FAX;G3N;G3F;XIF", .documentReadOnly = "XIF",
     .marksRead = true,
     .marksWrite = true, .recognition = {{{7, IsTIFFFrame}, {9, IsPlainTIFFStream}}}, .read = IETIFFReadEntry,
     .write = IETIFFWriteEntry, .streamTag = "TIFF", .loadFile = FileRoute<&TImageMIO::LoadFromFileTIFF>,
     .loadStream = StreamRoute<&TImageMIO::LoadFromStreamTIFF>, .saveFile = FileRoute<&TImageMIO::SaveToFileTIFF>},
    {.id = ioGIF, .name = "CompuServe Bitmap", .extensions = "GIF", .marksRead = true, .marksWrite = true,
     .recognition = {{{2, IsGIFStream}}}, .read = IEGIFReadEntry, .write = IEGIFWriteEntry,
     .loadFile = FileRoute<&TImageMIO::LoadFromFileGIF>,
     .loadStream = StreamRoute<&TImageMIO::LoadFromStreamGIF>, .saveFile = FileRoute<&TImageMIO::SaveToFileGIF>},
    {.id = ioJPEG, .name = "JPEG Bitmap", .extensions = "JPG;JPEG;JPE;JIF", .marksRead = true, .marksWrite = true,
     .recognition = {{{1, IsJFIFFrame}, {26, IsJPEGStream}}}, .read = IEJpegReadStream, .write = IEJpegWriteStream,
     .streamTag = "JFIF"},
    {.id = ioPCX, .name = "PaintBrush", .extensions = "PCX", .marksRead = true, .marksWrite = true,
     .recognition = {{{3, IsPCX2Frame}, {4, IsOldPCXFrame}, {6, IsPCXStream}}}, .read = IEPcxReadStream,
     .write = IEPcxWriteStream, .streamTag = "PCX2"},
    {.id = ioBMP, .name = "Windows Bitmap", .extensions = "BMP;DIB;RLE", .marksRead = true, .marksWrite = true,
     .recognition = {{{5, IsBMPStream}}}, .read = IEBmpReadStream, .write = IEBmpWriteStream},
    {.id = ioBMPRAW, .name = "Raw Bitmap", .extensions = "", .marksRead = true, .marksWrite = true},
    {.id = ioICO, .name = "Windows Icon", .extensions = "ICO", .marksRead = true, .marksWrite = true,
     .recognition = {{{12, IsICOStream}}}, .read = IEIcoReadStream, .write = IEIcoWriteStream,
     .loadFile = FileRoute<&TImageMIO::LoadFromFileICO>, .loadStream = StreamRoute<&TImageMIO::LoadFromStreamICO>,
     .saveFile = FileRoute<&TImageMIO::SaveToFileICO>},
    {.id = ioCUR, .name = "Windows Cursor", .extensions = "CUR", .marksRead = true,
     .recognition = {{{13, IsCURStream}}}, .read = IECurReadStream},
    {.id = ioPNG, .name = "Portable Network Graphics", .extensions = "PNG", .marksRead = true, .marksWrite = true,
     .recognition = {{{10, IsPNGStream}}}, .read = IEPngReadStream, .write = IEPngWriteStream},
    {.id = ioDICOM, .name = "DICOM Bitmap", .extensions = "DCM;DIC;DICOM", .marksRead = true,
     .recognition = {{{11, IsDICOMStream}}}, .loadFile = FileRoute<&TImageMIO::LoadFromFileDICOM>,
     .loadStream = StreamRoute<&TImageMIO::LoadFromStreamDICOM>},
    {.id = ioWMF, .name = "Windows Metafile", .extensions = "WMF", .marksRead = true,
     .recognition = {{{20, IsWMFStream}}}},
    {.id = ioEMF, .name = "Enhanced Windows Metafile", .extensions = "EMF", .marksRead = true,
     .recognition = {{{21, IsEMFStream}}}},
    {.id = ioTGA, .name = "Targa Bitmap", .extensions = "TGA;TARGA;VDA;ICB;VST;PIX", .alsoSaves = "WIN",
     .marksRead = true, .marksWrite = true, .recognition = {{{14, IsTGAStream}}}, .read = IETgaReadStream,
     .write = IETgaWriteStream},
    {.id = ioPXM, .name = "Portable Pixmap, GrayMap, BitMap", .extensions = "PXM;PPM;PGM;PBM", .marksRead = true,
     .marksWrite = true, .recognition = {{{15, IsPXMStream}}}, .read = IEPnmReadStream, .write = IEPnmWriteStream},
    {.id = ioWBMP, .name = "Wireless Bitmap", .extensions = "WBMP", .marksRead = true, .marksWrite = true,
     .read = IEWbmpReadStream, .write = IEWbmpWriteStream},
    {.id = ioJP2, .name = "JPEG2000", .extensions = "JP2", .marksRead = true, .marksWrite = true,
     .recognition = {{{16, IsJP2Stream}}}, .read = IEJp2ReadStream, .write = IEJp2WriteStream},
    {.id = ioJ2K, .name = "JPEG2000 Code Stream", .extensions = "J2K;JPC;J2C", .marksRead = true, .marksWrite = true,
     .recognition = {{{17, IsJ2KStream}}}, .read = IEJ2kReadStream, .write = IEJ2kWriteStream},
    {.id = ioPS, .name = "PostScript Level 2", .extensions = "PS;EPS", .marksWrite = true,
     .write = IEPostScriptWriteStream, .saveFile = FileRoute<&TImageMIO::SaveToFilePS>},
    {.id = ioPDF, .name = "Adobe PDF", .extensions = "PDF", .marksWrite = true, .write = IEPDFWriteStream,
     .saveFile = FileRoute<&TImageMIO::SaveToFilePDF>},
    {.id = ioDCX, .name = "Multipage PCX", .extensions = "DCX", .marksRead = true, .marksWrite = true,
     .recognition = {{{19, IEDCXTryStream}}}, .read = IEDCXReadEntry, .write = IEDCXWriteEntry,
     .loadFile = FileRoute<&TImageMIO::LoadFromFileDCX>,
     .loadStream = StreamRoute<&TImageMIO::LoadFromStreamDCX>, .saveFile = FileRoute<&TImageMIO::SaveToFileDCX>},
    {.id = ioRAW, .name = "Camera RAW", .extensions = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2",
     .marksRead = true, .recognition = {{{28, IsRAWStream}}}},
    {.id = ioPSD, .name = "Photoshop PSD", .extensions = "PSD", .marksRead = true, .marksWrite = true,
     .recognition = {{{22, IsPSDStream}}}, .read = IEPsdReadStream, .write = IEPsdWriteStream},
    {.id = ioIEV, .name = "Vectorial objects", .extensions = "IEV", .marksRead = true, .marksWrite = true,
     .recognition = {{{23, IsIEVStream}}}},
    {.id = ioLYR, .name = "Layers", .extensions = "LYR", .marksRead = true, .marksWrite = true,
     .recognition = {{{24, IsLYRStream}}}},
    {.id = ioALL, .name = "Layers and objects", .extensions = "ALL", .marksRead = true, .marksWrite = true,
     .recognition = {{{25, IsALLStream}}}},
    {.id = ioHDP, .name = "Microsoft HD Photo", .extensions = "WDP;HDP", .marksRead = true, .marksWrite = true,
     .recognition = {{{8, IsHDPStream}}}},
    {.id = ioAVI, .name = "Video for Windows", .extensions = "AVI", .registered = false,
     .recognition = {{{18, IsAVIStream}}}, .loadFile = FileRoute<&TImageMIO::LoadFromFileAVI>,
     .saveFile = SaveAVIAsking},
};

// Every recognition step is taken by one test only, and the try entries keep their own step.
constexpr bool StepsAreUnique() {
    // One flag for each step from 0 to 63. For example, the TIFF row sets flags 7 and 9; a later
    // row that also used 9 would find its flag set and make the check fail.
    bool seen[64] = {};
    for (const auto& row : kFormats)
        for (const auto& r : row.recognition) {
            // Step 0 stands for no test, so it may occur any number of times.
            if (r.step == 0) continue;
            // The range comparisons must stay ahead of seen[r.step], because the short-circuit
            // keeps an out-of-range step from indexing the array. A step of 64 or more needs a
            // larger array and a new limit here.
            if (r.step < 0 || r.step >= 64 || r.step == kIETryEntriesStep || seen[r.step]) return false;
            seen[r.step] = true;
        }
    return true;
}
static_assert(StepsAreUnique(), "two content tests share a recognition step");

// Compares each pair of rows once. IEFormatRowOf returns the first match, so a second row with the
// same id could never be reached through it.
constexpr bool IdsAreUnique() {
    for (size_t i = 0; i < std::size(kFormats); ++i)
        for (size_t j = i + 1; j < std::size(kFormats); ++j)
            if (kFormats[i].id == kFormats[j].id) return false;
    return true;
}
static_assert(IdsAreUnique(), "a format id has two rows");

// Matches whole items only, ignoring case. With the list "TIF;TIFF;FAX" and "tiff", the first item
// is passed over because 3 characters are not 4, and the second one matches; "TI" would match
// nothing. An empty list gives false.
bool ListHas(std::string_view list, std::string_view ext) {
    while (!list.empty()) {
        const size_t semi = list.find(';');
        // For the last item semi is npos, and substr then takes everything that is left.
        const std::string_view item = list.substr(0, semi);
        if (item.size() == ext.size()) {
            bool same = true;
            // The casts to unsigned char are needed because std::tolower is undefined for negative
            // values, which a plain char above 127 can have.
            for (size_t i = 0; i < ext.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(item[i])) == std::tolower(static_cast<unsigned char>(ext[i]));
            if (same) return true;
        }
        // This exit has to come before the prefix is removed: npos + 1 wraps to 0, so nothing
        // would be removed and the loop would test the last item forever.
        if (semi == std::string_view::npos) break;
        list.remove_prefix(semi + 1);
    }
    return false;
}

// Drops one dot at most: ".tif" becomes "tif", "..tif" becomes ".tif", and "." becomes empty,
// which the callers treat as no extension. The result points into the caller's text and owns
// nothing.
std::string_view WithoutDot(std::string_view ext) {
    if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    return ext;
}

// Any program that reaches the table has its coders installed before its first parameter record.
[[maybe_unused]] const bool kDefaultsInstalled = (IEInstallDefaultCodecs(), true);

} // namespace

// The span covers the static array in registry order, so it and pointers to its rows stay valid
// for the whole run.
std::span<const TIEFormatRow> IEFormatTable() { return kFormats; }

// A linear search that gives null for an unknown id. Rows with registered set to false are found
// as well, so a caller that cares must look at that field itself.
const TIEFormatRow* IEFormatRowOf(int formatId) {
    for (const auto& row : kFormats)
        if (row.id == formatId) return &row;
    return nullptr;
}

// Looks at the extensions list only, not at alsoSaves: for the Targa row ".tga" gives true and
// "win" gives false, although IEFormatRowForExtension leads from "win" to that row.
bool IEFormatHasExtension(const TIEFormatRow& row, std::string_view extension) {
    const std::string_view ext = WithoutDot(extension);
    return !ext.empty() && ListHas(row.extensions, ext);
}

// Tests the extension against the row's documentReadOnly list, which only the TIFF row sets: there
// "xif" gives true and "tif" false.
bool IEFormatDocumentReadOnly(const TIEFormatRow& row, std::string_view extension) {
    const std::string_view ext = WithoutDot(extension);
    return !ext.empty() && ListHas(row.documentReadOnly, ext);
}

// The lookup takes two passes, so a main extension in any row wins over an alsoSaves entry,
// wherever the rows stand. Within a pass the first row in table order wins. ".win" is in no
// extensions list, so the first pass finds nothing and the second returns the Targa row.
const TIEFormatRow* IEFormatRowForExtension(std::string_view extension) {
    const std::string_view ext = WithoutDot(extension);
    if (ext.empty()) return nullptr;
    for (const auto& row : kFormats)
        if (ListHas(row.extensions, ext)) return &row;
    for (const auto& row : kFormats)
        if (ListHas(row.alsoSaves, ext)) return &row;
    return nullptr;
}

// Runs during static initialisation through kDefaultsInstalled and may be called again. Each call
// overwrites all four function pointers, so a different coder has to be set after it, and a later
// call puts the defaults back.
void IEInstallDefaultCodecs() {
    DefTIFF_LZWDECOMPFUNC = TIFFLZWDecompress;
    DefTIFF_LZWCOMPFUNC = TIFFLZWCompress;
    DefGIF_LZWDECOMPFUNC = GIFLZWDecompress;
    DefGIF_LZWCOMPFUNC = GIFLZWCompress;
}

} // namespace vellumor
