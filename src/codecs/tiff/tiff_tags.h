// TIFF container: the header, the chain of image file directories and the typed values of their entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

// Field types of directory entries.
enum TIFFFieldType : uint16_t {
    ftByte = 1, ftAscii = 2, ftShort = 3, ftLong = 4, ftRational = 5, ftSByte = 6, ftUndefined = 7, ftSShort = 8,
    ftSLong = 9, ftSRational = 10, ftFloat = 11, ftDouble = 12
};

// The tags this codec reads, writes or looks for.
enum TIFFTag : uint16_t {
    tagNewSubfileType = 254,
    tagImageWidth = 256,
    tagImageLength = 257,
    tagBitsPerSample = 258,
    tagCompression = 259,
    tagPhotometric = 262,
    tagFillOrder = 266,
    tagDocumentName = 269,
    tagImageDescription = 270,
    tagMake = 271,
    tagModel = 272,
    tagStripOffsets = 273,
    tagOrientation = 274,
    tagSamplesPerPixel = 277,
    tagRowsPerStrip = 278,
    tagStripByteCounts = 279,
    tagXResolution = 282,
    tagYResolution = 283,
    tagPlanarConfig = 284,
    tagPageName = 285,
    tagXPosition = 286,
    tagYPosition = 287,
    tagT4Options = 292,
    tagT6Options = 293,
    tagResolutionUnit = 296,
    tagPageNumber = 297,
    tagSoftware = 305,
    tagDateTime = 306,
    tagArtist = 315,
    tagPredictor = 317,
    tagWhitePoint = 318,
    tagPrimaryChromaticities = 319,
    tagColorMap = 320,
    tagTileWidth = 322,
    tagTileLength = 323,
    tagTileOffsets = 324,
    tagTileByteCounts = 325,
    tagCleanFaxData = 327,
    tagSubIFDs = 330,
    tagExtraSamples = 338,
    tagJPEGTables = 347,
    tagJPEGProc = 512,
    tagJPEGInterchangeFormat = 513,
    tagJPEGInterchangeFormatLength = 514,
    tagYCbCrCoefficients = 529,
    tagYCbCrSubSampling = 530,
    tagYCbCrPositioning = 531,
    tagReferenceBlackWhite = 532,
    tagXMP = 700,
    tagRating = 18246,
    tagImagingAnnotations = 32932,
    tagCopyright = 33432,
    tagIPTC = 33723,
    tagExifIFD = 34665,
    tagICCProfile = 34675,
    tagGPSIFD = 34853,
    tagTIFFEPStandardID = 37398,
    tagXPTitle = 40091,
    tagXPComment = 40092,
    tagXPAuthor = 40093,
    tagXPKeywords = 40094,
    tagXPSubject = 40095,
    tagHDPPixelFormat = 48129,
    tagHDPImageWidth = 48256,
    tagHDPImageHeight = 48257,
    tagHDPImageOffset = 48320,
    tagHDPImageByteCount = 48321,
    tagDNGVersion = 50706,
};

// Values of the Compression tag.
enum TIFFCompressionTag : uint16_t {
    compNone = 1, compCCITT1D = 2, compGroup3 = 3, compGroup4 = 4, compLZW = 5, compOldJPEG = 6, compJPEG = 7,
    compDeflate = 8, compPackBits = 32773, compAdobeDeflate = 32946
};

// Values of the PhotometricInterpretation tag.
enum TIFFPhotometricTag : uint16_t {
    photoWhiteIsZero = 0, photoBlackIsZero = 1, photoRGB = 2, photoPalette = 3, photoMask = 4, photoSeparated = 5,
    photoYCbCr = 6, photoCIELab = 8, photoCFA = 32803, photoLinearRaw = 34892
};

// One known tag: its number, name, the type it is written with and the value a page has without it.
struct TTIFFTagInfo {
    TIFFTag tag;
    const char* name;
    TIFFFieldType type;
    uint32_t def;
};

inline constexpr TTIFFTagInfo kTIFFTags[] = {
    {tagNewSubfileType, "NewSubfileType", ftLong, 0},
    {tagImageWidth, "ImageWidth", ftLong, 0},
    {tagImageLength, "ImageLength", ftLong, 0},
    {tagBitsPerSample, "BitsPerSample", ftShort, 1},
    {tagCompression, "Compression", ftShort, compNone},
    {tagPhotometric, "PhotometricInterpretation", ftShort, photoRGB},
    {tagFillOrder, "FillOrder", ftShort, 1},
    {tagDocumentName, "DocumentName", ftAscii, 0},
    {tagImageDescription, "ImageDescription", ftAscii, 0},
    {tagMake, "Make", ftAscii, 0},
    {tagModel, "Model", ftAscii, 0},
    {tagStripOffsets, "StripOffsets", ftLong, 0},
    {tagOrientation, "Orientation", ftShort, 1},
    {tagSamplesPerPixel, "SamplesPerPixel", ftShort, 1},
    {tagRowsPerStrip, "RowsPerStrip", ftLong, 0},
    {tagStripByteCounts, "StripByteCounts", ftLong, 0},
    {tagXResolution, "XResolution", ftRational, 0},
    {tagYResolution, "YResolution", ftRational, 0},
    {tagPlanarConfig, "PlanarConfiguration", ftShort, 1},
    {tagPageName, "PageName", ftAscii, 0},
    {tagXPosition, "XPosition", ftRational, 0},
    {tagYPosition, "YPosition", ftRational, 0},
    {tagT4Options, "T4Options", ftLong, 0},
    {tagT6Options, "T6Options", ftLong, 0},
    {tagResolutionUnit, "ResolutionUnit", ftShort, 2},
    {tagPageNumber, "PageNumber", ftShort, 0},
    {tagSoftware, "Software", ftAscii, 0},
    {tagDateTime, "DateTime", ftAscii, 0},
    {tagArtist, "Artist", ftAscii, 0},
    {tagPredictor, "Predictor", ftShort, 1},
    {tagWhitePoint, "WhitePoint", ftRational, 0},
    {tagPrimaryChromaticities, "PrimaryChromaticities", ftRational, 0},
    {tagColorMap, "ColorMap", ftShort, 0},
    {tagTileWidth, "TileWidth", ftLong, 0},
    {tagTileLength, "TileLength", ftLong, 0},
    {tagTileOffsets, "TileOffsets", ftLong, 0},
    {tagTileByteCounts, "TileByteCounts", ftLong, 0},
    {tagCleanFaxData, "CleanFaxData", ftShort, 0},
    {tagSubIFDs, "SubIFDs", ftLong, 0},
    {tagExtraSamples, "ExtraSamples", ftShort, 0},
    {tagJPEGTables, "JPEGTables", ftUndefined, 0},
    {tagJPEGProc, "JPEGProc", ftShort, 0},
    {tagJPEGInterchangeFormat, "JPEGInterchangeFormat", ftLong, 0},
    {tagJPEGInterchangeFormatLength, "JPEGInterchangeFormatLength", ftLong, 0},
    {tagYCbCrCoefficients, "YCbCrCoefficients", ftRational, 0},
    {tagYCbCrSubSampling, "YCbCrSubSampling", ftShort, 2},
    {tagYCbCrPositioning, "YCbCrPositioning", ftShort, 1},
    {tagReferenceBlackWhite, "ReferenceBlackWhite", ftRational, 0},
    {tagXMP, "XMP", ftByte, 0},
    {tagRating, "Rating", ftShort, 0},
    {tagImagingAnnotations, "ImagingAnnotations", ftByte, 0},
    {tagCopyright, "Copyright", ftAscii, 0},
    {tagIPTC, "IPTC", ftLong, 0},
    {tagExifIFD, "ExifIFD", ftLong, 0},
    {tagICCProfile, "ICCProfile", ftUndefined, 0},
    {tagGPSIFD, "GPSIFD", ftLong, 0},
    {tagTIFFEPStandardID, "TIFFEPStandardID", ftByte, 0},
    {tagXPTitle, "XPTitle", ftByte, 0},
    {tagXPComment, "XPComment", ftByte, 0},
    {tagXPAuthor, "XPAuthor", ftByte, 0},
    {tagXPKeywords, "XPKeywords", ftByte, 0},
    {tagXPSubject, "XPSubject", ftByte, 0},
    {tagHDPPixelFormat, "HDPPixelFormat", ftByte, 0},
    {tagHDPImageWidth, "HDPImageWidth", ftLong, 0},
    {tagHDPImageHeight, "HDPImageHeight", ftLong, 0},
    {tagHDPImageOffset, "HDPImageOffset", ftLong, 0},
    {tagHDPImageByteCount, "HDPImageByteCount", ftLong, 0},
    {tagDNGVersion, "DNGVersion", ftByte, 0},
};

// The index of the first row of a table that `match` accepts; -1 when none does.
template <class Row, size_t N, class Match>
constexpr int TIFFFindRow(const Row (&table)[N], Match match) {
    for (size_t i = 0; i < N; ++i)
        if (match(table[i])) return static_cast<int>(i);
    return -1;
}

constexpr int TIFFTagRow(uint16_t tag) {
    return TIFFFindRow(kTIFFTags, [tag](const TTIFFTagInfo& t) { return t.tag == tag; });
}
// The row of a known tag; null for tags the table does not hold.
constexpr const TTIFFTagInfo* TIFFTagInfo(uint16_t tag) {
    const int i = TIFFTagRow(tag);
    return i < 0 ? nullptr : &kTIFFTags[i];
}
// The value a page has when the tag is absent.
constexpr uint32_t TIFFTagDefault(TIFFTag tag) {
    const int i = TIFFTagRow(tag);
    return i < 0 ? 0 : kTIFFTags[i].def;
}
// The type the writer gives the tag.
constexpr TIFFFieldType TIFFTagType(TIFFTag tag) {
    const int i = TIFFTagRow(tag);
    return i < 0 ? ftUndefined : kTIFFTags[i].type;
}

// A Compression value as the parameter record holds it, with its name on the command line.
struct TTIFFCompressionInfo {
    TIOTIFFCompression param;
    TIFFCompressionTag read;    // the tag value read as this parameter
    TIFFCompressionTag written; // the tag value it is written with
    const char* name;
};

inline constexpr TTIFFCompressionInfo kTIFFCompressions[] = {
    {ioTIFF_UNCOMPRESSED, compNone, compNone, "none"},
    {ioTIFF_CCITT1D, compCCITT1D, compCCITT1D, "ccitt1d"},
    {ioTIFF_G3FAX1D, compGroup3, compGroup3, "g3"},
    {ioTIFF_G3FAX2D, compGroup3, compGroup3, "g3-2d"},
    {ioTIFF_G4FAX, compGroup4, compGroup4, "g4"},
    {ioTIFF_LZW, compLZW, compLZW, "lzw"},
    {ioTIFF_OLDJPEG, compOldJPEG, compOldJPEG, "oldjpeg"},
    {ioTIFF_JPEG, compJPEG, compJPEG, "jpeg"},
    {ioTIFF_PACKBITS, compPackBits, compPackBits, "packbits"},
    {ioTIFF_ZIP, compAdobeDeflate, compAdobeDeflate, "zip"},
    // Deflate data is always written under the Adobe number, which every reader knows.
    {ioTIFF_DEFLATE, compDeflate, compAdobeDeflate, "deflate"},
};

// The parameter of a Compression tag value (Group 3 two-dimensional when bit 0 of T4Options is set);
// ioTIFF_UNKNOWN for values the codec does not know.
constexpr TIOTIFFCompression TIFFCompressionParam(uint32_t value, uint32_t t4Options) {
    if (value == compGroup3) return (t4Options & 1) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    const int i = TIFFFindRow(kTIFFCompressions, [value](const TTIFFCompressionInfo& r) { return r.read == value; });
    return i < 0 ? ioTIFF_UNKNOWN : kTIFFCompressions[i].param;
}
constexpr int TIFFCompressionRow(TIOTIFFCompression param) {
    return TIFFFindRow(kTIFFCompressions, [param](const TTIFFCompressionInfo& r) { return r.param == param; });
}
// The tag value a compression parameter is written with (uncompressed for ioTIFF_UNKNOWN).
constexpr TIFFCompressionTag TIFFCompressionWritten(TIOTIFFCompression param) {
    const int i = TIFFCompressionRow(param);
    return i < 0 ? compNone : kTIFFCompressions[i].written;
}
// "g4", "lzw", ...; "unknown" for ioTIFF_UNKNOWN.
constexpr const char* TIFFCompressionName(TIOTIFFCompression param) {
    const int i = TIFFCompressionRow(param);
    return i < 0 ? "unknown" : kTIFFCompressions[i].name;
}
// The parameter named `name`; false when no compression has that name.
constexpr bool TIFFCompressionByName(std::string_view name, TIOTIFFCompression& param) {
    const int i = TIFFFindRow(kTIFFCompressions, [name](const TTIFFCompressionInfo& r) { return name == r.name; });
    if (i >= 0) param = kTIFFCompressions[i].param;
    return i >= 0;
}

// A PhotometricInterpretation value as the parameter record holds it, with its name.
struct TTIFFPhotometricInfo {
    TIOTIFFPhotometInterpret param;
    TIFFPhotometricTag value;
    const char* name;
};

inline constexpr TTIFFPhotometricInfo kTIFFPhotometrics[] = {
    {ioTIFF_WHITEISZERO, photoWhiteIsZero, "whiteiszero"},
    {ioTIFF_BLACKISZERO, photoBlackIsZero, "blackiszero"},
    {ioTIFF_RGB, photoRGB, "rgb"},
    {ioTIFF_RGBPALETTE, photoPalette, "palette"},
    {ioTIFF_TRANSPMASK, photoMask, "transparencymask"},
    {ioTIFF_CMYK, photoSeparated, "cmyk"},
    {ioTIFF_YCBCR, photoYCbCr, "ycbcr"},
    {ioTIFF_CIELAB, photoCIELab, "cielab"},
};

// The parameter of a photometric tag value; false for values the parameter record has no name for.
constexpr bool TIFFPhotometricParam(uint32_t value, TIOTIFFPhotometInterpret& param) {
    const int i = TIFFFindRow(kTIFFPhotometrics, [value](const TTIFFPhotometricInfo& r) { return r.value == value; });
    if (i >= 0) param = kTIFFPhotometrics[i].param;
    return i >= 0;
}
constexpr const char* TIFFPhotometricName(TIOTIFFPhotometInterpret param) {
    const int i = TIFFFindRow(kTIFFPhotometrics, [param](const TTIFFPhotometricInfo& r) { return r.param == param; });
    return i < 0 ? "unknown" : kTIFFPhotometrics[i].name;
}

namespace tifftags_checks {
constexpr bool Ascending() {
    for (size_t i = 1; i < std::size(kTIFFTags); ++i)
        if (kTIFFTags[i - 1].tag >= kTIFFTags[i].tag) return false;
    return true;
}
static_assert(Ascending(), "the tag table is sorted and holds each tag once");
static_assert(TIFFCompressionParam(compGroup3, 1) == ioTIFF_G3FAX2D && TIFFCompressionParam(compDeflate, 0) == ioTIFF_DEFLATE);
static_assert(TIFFCompressionWritten(ioTIFF_DEFLATE) == compAdobeDeflate && TIFFCompressionWritten(ioTIFF_UNKNOWN) == compNone);
} // namespace tifftags_checks

// One directory entry, 12 bytes as stored (converted to host order when the file is big-endian).
struct TTIFFTAG {
    uint16_t IdTag = 0;
    uint16_t DataType = 0;
    uint32_t DataNum = 0; // number of values
    uint32_t DataPos = 0; // the value itself when it fits in 4 bytes, else the offset of the data
};
static_assert(sizeof(TTIFFTAG) == 12);

// Directory context: the loaded entries of one directory and how to reach their data.
struct TTIFFEnv {
    bool IntelOrder = false;   // "II"
    TStream* Stream = nullptr; // not owned
    std::vector<TTIFFTAG> Entries;
    uint16_t EntryCount = 0;
    int64_t BaseOffset = 0; // added to every file offset before seeking
    int64_t StreamSize = 0; // size of Stream, taken when a directory is walked
};

// Size in bytes of one value of a field type; 0 for unknown types.
int TIFFTypeSize(uint16_t type);

// Reads the header at the stream position (BaseOffset 0) and loads directory `index`, counting the chain.
bool TIFFLoadTags(TStream& stream, int& numi, int index, TTIFFEnv& env);
// Walks the chain from `offset`, loading directory `index` (-1 loads none) and counting the directories;
// `offsets` (when given) receives the offset of every directory counted. A link back to a directory
// already met, or out of the stream, ends the chain.
bool TIFFReadIFD(int index, int64_t offset, TTIFFEnv& env, int& numi, std::vector<int64_t>* offsets = nullptr);
// Loads the one directory at `offset` (BaseOffset added) without walking on.
bool TIFFLoadDirectory(int64_t offset, TTIFFEnv& env);

// The directories of a document's main chain, found by one walk: page k is read without walking the
// chain again.
struct TTIFFChainIndex {
    bool IntelOrder = true;
    int64_t BaseOffset = 0;
    std::vector<int64_t> Directories;
};
// Indexes the TIFF at the stream position (offsets relative to it with translateBase, else to 0).
// False when it is not a TIFF.
bool TIFFIndexChain(TStream& stream, bool translateBase, TTIFFChainIndex& index);
void TIFFFreeTags(TTIFFEnv& env);

int TIFFFindTAG(uint16_t tag, const TTIFFEnv& env);
int TIFFGetDataLength(const TTIFFEnv& env, uint16_t tag);
uint32_t TIFFReadSingleValDef(const TTIFFEnv& env, uint16_t tag, uint32_t def);
// The inline value of a known tag, its table default when absent.
inline uint32_t TIFFReadSingleVal(const TTIFFEnv& env, TIFFTag tag) { return TIFFReadSingleValDef(env, tag, TIFFTagDefault(tag)); }
double TIFFReadSingleRational(const TTIFFEnv& env, uint16_t tag);
double TIFFReadRationalIndex(const TTIFFEnv& env, uint16_t tag, int index, double def);
uint32_t TIFFReadIndexValN(const TTIFFEnv& env, uint16_t tag, int index, uint32_t def);
// All values of a SHORT or LONG entry. Values the stream does not hold are left out, so the result may
// be shorter than the entry's count. Returns the number of values.
int TIFFReadArrayIntegers(const TTIFFEnv& env, std::vector<uint32_t>& values, uint16_t tag);
// The entry's count as bytes from its offset (or from the value field when they fit in 4 bytes);
// empty when absent or not all there.
std::vector<uint8_t> TIFFReadRawData(const TTIFFEnv& env, uint16_t tag);
std::string TIFFReadString(const TTIFFEnv& env, uint16_t tag);
std::string TIFFReadMiniString(const TTIFFEnv& env, uint16_t tag);
// All count x type-size bytes of an entry as the file stores them (from the value field when they fit in
// 4 bytes); empty when absent, of an unknown type, longer than maxBytes or not all in the stream.
std::vector<uint8_t> TIFFReadEntryBytes(const TTIFFEnv& env, uint16_t tag, uint32_t maxBytes = 0x4000000);
// Value `index` of a numeric entry of any type (BYTE to DOUBLE, signed or not, rationals as quotients);
// false when absent, not numeric or not in the stream.
bool TIFFReadNumber(const TTIFFEnv& env, uint16_t tag, int index, double& value);
// The UTF-16 texts of tags 40091..40095, as code units.
std::u16string TIFFReadWideString(const TTIFFEnv& env, uint16_t tag);

// Content tests on a stream (position restored).
bool TIFFIsTIFF(TStream& stream);
bool TIFFIsDNG(TStream& stream);
bool TIFFIsHDP(TStream& stream);

// Byte order helpers.
inline uint16_t TIFFSwap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t TIFFSwap32(uint32_t v) { return __builtin_bswap32(v); }

} // namespace vellumor
