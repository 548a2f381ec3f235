// Page metadata of TIFF files: the EXIF fields of a page's own directory, its EXIF and GPS
// sub-directories and its side data (IPTC, XMP, imaging annotations, ICC profile), between directory
// entries and the parameter record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codecs/tiff/tiff_tags.h"
#include "imagecore/params.h"

namespace vellumor {

// One directory entry to write: its values as the file stores them, in the file's byte order.
struct TTIFFRawEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
};

// The entries a page's record gives, ascending by tag within each group.
struct TTIFFMetaEntries {
    // EXIF fields of the page's own directory. ImageDescription and the resolution only when asked for
    // (the writer stores them with every page).
    std::vector<TTIFFRawEntry> main;
    std::vector<TTIFFRawEntry> exif; // the EXIF sub-directory; empty: the page gets none
    std::vector<TTIFFRawEntry> gps;  // the GPS sub-directory; empty: the page gets none
    std::vector<TTIFFRawEntry> side; // IPTC, XMP, imaging annotations, ICC profile
};
TTIFFMetaEntries TIFFMetadataEntries(const TIOParamsVals& p, bool intelOrder, bool withDescriptionAndResolution = false);

// Reads the loaded page directory's metadata into the record: the EXIF group is reset first, then
// filled from the page's directory and its EXIF and GPS sub-directories; IPTC, XMP, annotations and
// the ICC profile replace what the record held. The fields that the plain TIFF reader fills
// (description, software, artist, orientation, resolution) are left to it.
void TIFFReadMetadata(const TTIFFEnv& env, TIOParamsVals& p);

// The tags of a page's own directory that the EXIF group owns. A replacement of a page's EXIF takes
// them away before it adds what the record gives, except the layout ones (description, orientation,
// resolution, YCbCr coefficients and reference levels), which stay unless the record gives them.
bool TIFFIsMainExifTag(uint16_t tag);
bool TIFFIsLayoutExifTag(uint16_t tag);

// Where a metadata field is stored.
enum class TTIFFMetaDir : uint8_t { Main, Exif, Gps };

// A field of the record that a page carries, for listings: its key and its value as text or number.
struct TTIFFMetaValue {
    std::string key;
    bool isText = false;
    std::string text;
    double number = 0;
};
// The fields of one directory that the record holds (those the writer would write), in tag order.
std::vector<TTIFFMetaValue> TIFFMetadataValues(const TIOParamsVals& p, TTIFFMetaDir dir);

// Numerator and denominator of a rational within 5e-9 (signed for SRATIONAL values).
std::pair<uint32_t, uint32_t> TIFFRationalOf(double x, bool isSigned = false);

} // namespace vellumor
