// One table of the EXIF and GPS fields of the parameter record drives both directions: reading the
// entries of a page (its own directory and its EXIF and GPS sub-directories) into the record, and
// producing the entries the writer stores from it.
#include "codecs/tiff/tiff_meta.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

#include "imagecore/metadata.h"

namespace vellumor {

namespace {

using P = TIOParamsVals;
using D = TTIFFMetaDir;

// How a field's value is stored.
enum class TKind : uint8_t {
    Text,       // ASCII
    Int,        // one integer (SHORT, LONG, BYTE or UNDEFINED of one byte)
    Real,       // value `index` of a RATIONAL or SRATIONAL entry
    Version,    // four characters as UNDEFINED bytes ("0220")
    GPSVersion, // four BYTEs, shown as "2.2.0.0"
    ByteText,   // one BYTE, shown as its decimal number
    Wide,       // UTF-16 little-endian text as BYTEs
};

// Row sets one of the three member pointers and leaves the other two null. The kind tells
// ReadField and DirectoryEntries which one to follow: `i` for Int, `r` for Real, `s` for the
// text-like kinds. A row whose kind and member type disagree still compiles, but would make them
// go through a null member pointer.
struct TField {
    D dir;
    uint16_t tag;
    uint16_t type; // the type written
    // Position of this field's value within the entry, from 0. Three GPS rows with one tag and
    // indexes 0, 1 and 2 share a single entry of three rationals.
    uint8_t index;
    TKind kind;
    // The member's own name as text, which TIFFMetadataValues hands out as the key of a listing.
    const char* key;
    int32_t P::*i = nullptr;
    double P::*r = nullptr;
    std::string P::*s = nullptr;
};

// The member's C++ type picks the overload, so a table row names its field once and the right
// pointer gets filled.
constexpr TField Row(D d, uint16_t tag, uint16_t type, TKind k, const char* key, int32_t P::*m, uint8_t index = 0) {
    return TField{d, tag, type, index, k, key, m, nullptr, nullptr};
}
constexpr TField Row(D d, uint16_t tag, uint16_t type, TKind k, const char* key, double P::*m, uint8_t index = 0) {
    return TField{d, tag, type, index, k, key, nullptr, m, nullptr};
}
constexpr TField Row(D d, uint16_t tag, uint16_t type, TKind k, const char* key, std::string P::*m, uint8_t index = 0) {
    return TField{d, tag, type, index, k, key, nullptr, nullptr, m};
}

// `#M` turns the member name into the key, so key and field can't drift apart. The short names are
// undefined again right after the table to keep them from clashing with other code.
#define TEXT(d, tag, M) Row(D::d, tag, ftAscii, TKind::Text, #M, &P::M)
#define SHORT(d, tag, M) Row(D::d, tag, ftShort, TKind::Int, #M, &P::M)
#define LONG(d, tag, M) Row(D::d, tag, ftLong, TKind::Int, #M, &P::M)
#define UNDEF1(d, tag, M) Row(D::d, tag, ftUndefined, TKind::Int, #M, &P::M)
// The optional last argument is the value index: RAT(Gps, 2, M, 1) ends in `&P::M, 1`, while
// without it the comma goes too and Row's default of 0 applies.
#define RAT(d, tag, M, ...) Row(D::d, tag, ftRational, TKind::Real, #M, &P::M __VA_OPT__(, ) __VA_ARGS__)
#define SRAT(d, tag, M) Row(D::d, tag, ftSRational, TKind::Real, #M, &P::M)
#define VERSION(d, tag, M) Row(D::d, tag, ftUndefined, TKind::Version, #M, &P::M)
#define WIDE(d, tag, M) Row(D::d, tag, ftByte, TKind::Wide, #M, &P::M)

// Rows of one tag follow each other, by value index; the tags of each directory ascend.
constexpr TField kFields[] = {
    // The page's own directory (ImageDescription, Orientation and the resolution are written with the
    // page's layout; the colour description arrays are handled apart).
    TEXT(Main, tagMake, EXIF_MAKE),
    TEXT(Main, tagModel, EXIF_MODEL),
    TEXT(Main, tagSoftware, EXIF_SOFTWARE),
    TEXT(Main, tagDateTime, EXIF_DATETIME),
    TEXT(Main, tagArtist, EXIF_ARTIST),
    SHORT(Main, tagYCbCrPositioning, EXIF_YCBCRPOSITIONING),
    SHORT(Main, tagRating, EXIF_XPRATING),
    TEXT(Main, tagCopyright, EXIF_COPYRIGHT),
    WIDE(Main, tagXPTitle, EXIF_XPTITLE),
    WIDE(Main, tagXPComment, EXIF_XPCOMMENT),
    WIDE(Main, tagXPAuthor, EXIF_XPAUTHOR),
    WIDE(Main, tagXPKeywords, EXIF_XPKEYWORDS),
    WIDE(Main, tagXPSubject, EXIF_XPSUBJECT),
    // The EXIF directory (the user comment and the maker note are handled apart).
    RAT(Exif, 33434, EXIF_EXPOSURETIME),
    RAT(Exif, 33437, EXIF_FNUMBER),
    SHORT(Exif, 34850, EXIF_EXPOSUREPROGRAM),
    Row(D::Exif, 34855, ftShort, TKind::Int, "EXIF_ISOSPEEDRATINGS0", &P::EXIF_ISOSPEEDRATINGS0, 0),
    Row(D::Exif, 34855, ftShort, TKind::Int, "EXIF_ISOSPEEDRATINGS1", &P::EXIF_ISOSPEEDRATINGS1, 1),
    VERSION(Exif, 36864, EXIF_EXIFVERSION),
    TEXT(Exif, 36867, EXIF_DATETIMEORIGINAL),
    TEXT(Exif, 36868, EXIF_DATETIMEDIGITIZED),
    RAT(Exif, 37122, EXIF_COMPRESSEDBITSPERPIXEL),
    SRAT(Exif, 37377, EXIF_SHUTTERSPEEDVALUE),
    RAT(Exif, 37378, EXIF_APERTUREVALUE),
    SRAT(Exif, 37379, EXIF_BRIGHTNESSVALUE),
    SRAT(Exif, 37380, EXIF_EXPOSUREBIASVALUE),
    RAT(Exif, 37381, EXIF_MAXAPERTUREVALUE),
    RAT(Exif, 37382, EXIF_SUBJECTDISTANCE),
    SHORT(Exif, 37383, EXIF_METERINGMODE),
    SHORT(Exif, 37384, EXIF_LIGHTSOURCE),
    SHORT(Exif, 37385, EXIF_FLASH),
    RAT(Exif, 37386, EXIF_FOCALLENGTH),
    TEXT(Exif, 37520, EXIF_SUBSECTIME),
    TEXT(Exif, 37521, EXIF_SUBSECTIMEORIGINAL),
    TEXT(Exif, 37522, EXIF_SUBSECTIMEDIGITIZED),
    VERSION(Exif, 40960, EXIF_FLASHPIXVERSION),
    SHORT(Exif, 40961, EXIF_COLORSPACE),
    LONG(Exif, 40962, EXIF_EXIFIMAGEWIDTH),
    LONG(Exif, 40963, EXIF_EXIFIMAGEHEIGHT),
    TEXT(Exif, 40964, EXIF_RELATEDSOUNDFILE),
    RAT(Exif, 41486, EXIF_FOCALPLANEXRESOLUTION),
    RAT(Exif, 41487, EXIF_FOCALPLANEYRESOLUTION),
    SHORT(Exif, 41488, EXIF_FOCALPLANERESOLUTIONUNIT),
    RAT(Exif, 41493, EXIF_EXPOSUREINDEX),
    SHORT(Exif, 41495, EXIF_SENSINGMETHOD),
    UNDEF1(Exif, 41728, EXIF_FILESOURCE),
    UNDEF1(Exif, 41729, EXIF_SCENETYPE),
    SHORT(Exif, 41986, EXIF_EXPOSUREMODE),
    SHORT(Exif, 41987, EXIF_WHITEBALANCE),
    RAT(Exif, 41988, EXIF_DIGITALZOOMRATIO),
    SHORT(Exif, 41989, EXIF_FOCALLENGTHIN35MMFILM),
    SHORT(Exif, 41990, EXIF_SCENECAPTURETYPE),
    SHORT(Exif, 41991, EXIF_GAINCONTROL),
    SHORT(Exif, 41992, EXIF_CONTRAST),
    SHORT(Exif, 41993, EXIF_SATURATION),
    SHORT(Exif, 41994, EXIF_SHARPNESS),
    SHORT(Exif, 41996, EXIF_SUBJECTDISTANCERANGE),
    TEXT(Exif, 42016, EXIF_IMAGEUNIQUEID),
    // The GPS directory.
    Row(D::Gps, 0, ftByte, TKind::GPSVersion, "EXIF_GPSVERSIONID", &P::EXIF_GPSVERSIONID),
    TEXT(Gps, 1, EXIF_GPSLATITUDEREF),
    RAT(Gps, 2, EXIF_GPSLATITUDEDEGREES, 0),
    RAT(Gps, 2, EXIF_GPSLATITUDEMINUTES, 1),
    RAT(Gps, 2, EXIF_GPSLATITUDESECONDS, 2),
    TEXT(Gps, 3, EXIF_GPSLONGITUDEREF),
    RAT(Gps, 4, EXIF_GPSLONGITUDEDEGREES, 0),
    RAT(Gps, 4, EXIF_GPSLONGITUDEMINUTES, 1),
    RAT(Gps, 4, EXIF_GPSLONGITUDESECONDS, 2),
    Row(D::Gps, 5, ftByte, TKind::ByteText, "EXIF_GPSALTITUDEREF", &P::EXIF_GPSALTITUDEREF),
    RAT(Gps, 6, EXIF_GPSALTITUDE),
    RAT(Gps, 7, EXIF_GPSTIMESTAMPHOUR, 0),
    RAT(Gps, 7, EXIF_GPSTIMESTAMPMINUTE, 1),
    RAT(Gps, 7, EXIF_GPSTIMESTAMPSECOND, 2),
    TEXT(Gps, 8, EXIF_GPSSATELLITES),
    TEXT(Gps, 9, EXIF_GPSSTATUS),
    TEXT(Gps, 10, EXIF_GPSMEASUREMODE),
    RAT(Gps, 11, EXIF_GPSDOP),
    TEXT(Gps, 12, EXIF_GPSSPEEDREF),
    RAT(Gps, 13, EXIF_GPSSPEED),
    TEXT(Gps, 14, EXIF_GPSTRACKREF),
    RAT(Gps, 15, EXIF_GPSTRACK),
    TEXT(Gps, 16, EXIF_GPSIMGDIRECTIONREF),
    RAT(Gps, 17, EXIF_GPSIMGDIRECTION),
    TEXT(Gps, 18, EXIF_GPSMAPDATUM),
    TEXT(Gps, 19, EXIF_GPSDESTLATITUDEREF),
    RAT(Gps, 20, EXIF_GPSDESTLATITUDEDEGREES, 0),
    RAT(Gps, 20, EXIF_GPSDESTLATITUDEMINUTES, 1),
    RAT(Gps, 20, EXIF_GPSDESTLATITUDESECONDS, 2),
    TEXT(Gps, 21, EXIF_GPSDESTLONGITUDEREF),
    RAT(Gps, 22, EXIF_GPSDESTLONGITUDEDEGREES, 0),
    RAT(Gps, 22, EXIF_GPSDESTLONGITUDEMINUTES, 1),
    RAT(Gps, 22, EXIF_GPSDESTLONGITUDESECONDS, 2),
    TEXT(Gps, 23, EXIF_GPSDESTBEARINGREF),
    RAT(Gps, 24, EXIF_GPSDESTBEARING),
    TEXT(Gps, 25, EXIF_GPSDESTDISTANCEREF),
    RAT(Gps, 26, EXIF_GPSDESTDISTANCE),
    TEXT(Gps, 29, EXIF_GPSDATESTAMP),
};

#undef TEXT
#undef SHORT
#undef LONG
#undef UNDEF1
#undef RAT
#undef SRAT
#undef VERSION
#undef WIDE

// Compile-time check of the order that DirectoryEntries builds on: it gathers the values of a tag
// from neighbouring rows, and its result comes out ascending without a sort. Two rows with one tag
// need consecutive indexes, so 0 then 1 passes, while 0 then 0 or 0 then 2 fails the build.
constexpr bool RowsOrdered() {
    for (size_t k = 1; k < std::size(kFields); ++k) {
        const TField &a = kFields[k - 1], &b = kFields[k];
        if (a.dir == b.dir && (a.tag > b.tag || (a.tag == b.tag && a.index + 1 != b.index))) return false;
        // The directories follow the order of the enum: Main, Exif, Gps.
        if (a.dir > b.dir) return false;
    }
    return true;
}
static_assert(RowsOrdered(), "rows ascend by directory, tag and value index");

constexpr uint16_t kTagUserComment = 37510;
constexpr uint16_t kTagMakerNote = 37500;
// EXIF_TAGSREAD holds the tags of both sub-directories in one list. Tags have 16 bits, so adding
// 0x10000 keeps GPS tags apart from the rest: GPS tag 2 is stored as 0x10002.
constexpr uint32_t kGpsKey = 0x10000;
constexpr uint16_t kTagExifVersion = 36864;
constexpr uint16_t kTagColorSpace = 40961;
constexpr int32_t kUncalibrated = 0xFFFF;
constexpr char kDefaultExifVersion[] = "0220";
constexpr char kDefaultFlashpixVersion[] = "0100";

uint32_t ReadKey(D dir, uint16_t tag) { return dir == D::Gps ? kGpsKey + tag : tag; }

// Tells a number that the file really held as 0 from one that nobody set. ReadDirectoryFields
// notes tags for the EXIF and GPS directories but not for the page's own.
bool WasRead(const P& p, D dir, uint16_t tag) {
    const uint32_t k = ReadKey(dir, tag);
    return std::find(p.EXIF_TAGSREAD.begin(), p.EXIF_TAGSREAD.end(), k) != p.EXIF_TAGSREAD.end();
}

// Clamps before the cast, because casting a double outside the int32_t range is undefined. A LONG
// of 4294967295 becomes 2147483647; fractions are cut towards zero.
int32_t ToInt(double v) { return v >= INT32_MAX ? INT32_MAX : v <= INT32_MIN ? INT32_MIN : static_cast<int32_t>(v); }

// Strips zeros at the end only; a zero between characters stays in the string.
std::string TrimZeros(std::string s) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// The bytes become the string as they are, with no character set conversion.
std::string EntryText(const TTIFFEnv& env, uint16_t tag) {
    const std::vector<uint8_t> b = TIFFReadEntryBytes(env, tag, 0xFFFFF);
    return TrimZeros(std::string(b.begin(), b.end()));
}

// The record field of a row, read from its directory.
void ReadField(const TTIFFEnv& env, const TField& f, P& p) {
    // Number kinds assign only when the read succeeds, so a missing entry leaves the field as
    // ResetEXIF left it. Text, Version, GPSVersion and Wide assign whatever came back.
    double v = 0;
    switch (f.kind) {
    case TKind::Text: p.*f.s = EntryText(env, f.tag); break;
    case TKind::Int:
        if (TIFFReadNumber(env, f.tag, f.index, v)) p.*f.i = ToInt(v);
        break;
    case TKind::Real:
        if (TIFFReadNumber(env, f.tag, f.index, v)) p.*f.r = v;
        break;
    case TKind::Version: p.*f.s = EntryText(env, f.tag); break;
    case TKind::GPSVersion: {
        std::string out;
        for (uint8_t b : TIFFReadEntryBytes(env, f.tag, 64)) out += (out.empty() ? "" : ".") + std::to_string(b);
        p.*f.s = out;
        break;
    }
    case TKind::ByteText:
        // A stored 0 becomes "0", which differs from the empty string that DirectoryEntries takes
        // as "no entry".
        if (TIFFReadNumber(env, f.tag, 0, v)) p.*f.s = std::to_string(ToInt(v));
        break;
    case TKind::Wide: p.*f.s = IEUTF16ToUTF8(TIFFReadWideString(env, f.tag)); break;
    }
}

// The user comment: an 8-byte code, then the text (UTF-16 in the file's byte order for "UNICODE").
void ReadUserComment(const TTIFFEnv& env, P& p) {
    // Returned bytes are still in file order, which is why the UTF-16 units are put together by
    // hand below.
    const std::vector<uint8_t> b = TIFFReadEntryBytes(env, kTagUserComment, 0xFFFFF);
    // Eight bytes are the code alone, so text needs at least nine. With fewer, the comment is left
    // empty and the writer then stores no entry, whatever the code says.
    if (b.size() < 9) {
        p.EXIF_USERCOMMENTCODE = "UNICODE";
        p.EXIF_USERCOMMENT.clear();
        return;
    }
    // The code is padded with zeros to eight bytes in the file; "ASCII" and three zeros compare as
    // plain "ASCII" after trimming.
    p.EXIF_USERCOMMENTCODE = TrimZeros(std::string(b.begin(), b.begin() + 8));
    if (p.EXIF_USERCOMMENTCODE == "UNICODE") {
        // Whole units only: 13 bytes leave 5 after the code, which make 2 units, and the odd last
        // byte is dropped. This also keeps the index `9 + 2 * k` inside the buffer.
        std::u16string u((b.size() - 8) / 2, u'\0');
        for (size_t k = 0; k < u.size(); ++k) {
            const uint8_t a = b[8 + 2 * k], c = b[9 + 2 * k];
            // The bytes 0x41 0x00 are the letter A in Intel order, and 0x00 0x41 are the same
            // letter in the other order.
            u[k] = static_cast<char16_t>(env.IntelOrder ? (a | c << 8) : (a << 8 | c));
        }
        while (!u.empty() && u.back() == u'\0') u.pop_back();
        p.EXIF_USERCOMMENT = IEUTF16ToUTF8(u);
    } else {
        // For the other codes the text bytes are taken over unconverted, less their trailing
        // zeros.
        p.EXIF_USERCOMMENT = TrimZeros(std::string(b.begin() + 8, b.end()));
    }
}

// Marks each value that can't be read with -1, since 0 is a legitimate value here. AddArray relies
// on that mark to know that an array is absent.
template <size_t N> void ReadArray(const TTIFFEnv& env, uint16_t tag, std::array<double, N>& a) {
    for (size_t k = 0; k < N; ++k) {
        double v = -1;
        a[k] = TIFFReadNumber(env, tag, static_cast<int>(k), v) ? v : -1;
    }
}

// A sub-directory of the page (same stream, byte order and base); false when absent or unreadable.
bool LoadSubDirectory(const TTIFFEnv& env, uint16_t tag, TTIFFEnv& sub) {
    // The offset is read through the number reader as a double, which holds any 32-bit offset
    // exactly.
    double off = 0;
    if (!TIFFReadNumber(env, tag, 0, off) || off == 0) return false;
    // The loader gets nothing but the offset and `sub`, so stream, byte order and base have to be
    // in place before the call.
    sub.Stream = env.Stream;
    sub.IntelOrder = env.IntelOrder;
    sub.BaseOffset = env.BaseOffset;
    return TIFFLoadDirectory(static_cast<int64_t>(off), sub);
}

// Fills the fields of one directory, then notes which tags it had. The note covers every entry of
// the directory, also those without a row in the table.
void ReadDirectoryFields(const TTIFFEnv& env, D dir, P& p) {
    for (const TField& f : kFields)
        if (f.dir == dir) ReadField(env, f, p);
    // Nothing is noted for the page's own directory, so its numbers are written back on their
    // value alone.
    if (dir == D::Main) return;
    for (const TTIFFTAG& e : env.Entries) {
        const uint32_t k = ReadKey(dir, e.IdTag);
        // A tag that occurs twice, or was noted before, is listed once.
        if (std::find(p.EXIF_TAGSREAD.begin(), p.EXIF_TAGSREAD.end(), k) == p.EXIF_TAGSREAD.end()) p.EXIF_TAGSREAD.push_back(k);
    }
}

// ---------------------------------------------------------------- writing

class TEntryWriter {
public:
    // Byte order applies to the members that encode numbers. Bytes and Text are static because
    // their content doesn't depend on it.
    explicit TEntryWriter(bool intel) : intel_(intel) {}

    // 0x1234 is stored as 34 12 in Intel order and as 12 34 otherwise.
    void Put16(std::vector<uint8_t>& b, uint16_t v) const {
        const uint8_t x[2] = {static_cast<uint8_t>(intel_ ? v : v >> 8), static_cast<uint8_t>(intel_ ? v >> 8 : v)};
        b.insert(b.end(), x, x + 2);
    }
    // Shifts run 0, 8, 16, 24 in Intel order and 24, 16, 8, 0 otherwise.
    void Put32(std::vector<uint8_t>& b, uint32_t v) const {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * (intel_ ? i : 3 - i))));
    }

    // Wraps bytes that are already in file order and derives the value count from their size: 12
    // bytes of LONG are 3 values. The lower bound of 1 avoids dividing by zero for a type without
    // a size.
    static TTIFFRawEntry Bytes(uint16_t tag, uint16_t type, std::vector<uint8_t> bytes) {
        const uint32_t count = static_cast<uint32_t>(bytes.size() / static_cast<size_t>(std::max(1, TIFFTypeSize(type))));
        return TTIFFRawEntry{tag, type, count, std::move(bytes)};
    }
    // The closing zero belongs to an ASCII value and is counted: "abc" gives 4 bytes and a count
    // of 4.
    static TTIFFRawEntry Text(uint16_t tag, const std::string& s) {
        std::vector<uint8_t> b(s.begin(), s.end());
        b.push_back(0);
        return Bytes(tag, ftAscii, std::move(b));
    }
    // Encodes by the width of the type. SHORT and the one-byte types clamp instead of wrapping, so
    // 70000 becomes 65535 as SHORT and -5 becomes 0; LONG keeps the 32 bits as they are.
    TTIFFRawEntry Ints(uint16_t tag, uint16_t type, const std::vector<int32_t>& v) const {
        std::vector<uint8_t> b;
        for (int32_t x : v) {
            const uint32_t u = static_cast<uint32_t>(x);
            if (type == ftShort) Put16(b, static_cast<uint16_t>(std::clamp<int32_t>(x, 0, 0xFFFF)));
            else if (type == ftLong) Put32(b, u);
            else b.push_back(static_cast<uint8_t>(std::clamp<int32_t>(x, 0, 0xFF)));
        }
        return Bytes(tag, type, std::move(b));
    }
    // Eight bytes per value, numerator first. A negative SRATIONAL numerator arrives as its two's
    // complement in the unsigned half, so Put32 serves both types.
    TTIFFRawEntry Reals(uint16_t tag, uint16_t type, const std::vector<double>& v) const {
        std::vector<uint8_t> b;
        for (double x : v) {
            const auto [n, d] = TIFFRationalOf(x, type == ftSRational);
            Put32(b, n);
            Put32(b, d);
        }
        return Bytes(tag, type, std::move(b));
    }

private:
    bool intel_;
};

// Judges a group of rationals as a whole: 0 degrees, 30 minutes, 0 seconds has to be stored with
// all three values, or the positions would shift.
bool AnyNonZero(const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double x) { return x != 0; });
}

// The entries of the rows of one directory.
std::vector<TTIFFRawEntry> DirectoryEntries(const P& p, D dir, const TEntryWriter& w) {
    // Walks the table group by group, one group being the neighbouring rows of one tag, and makes
    // at most one entry from each. The kind, type and tag of the first row stand for the whole
    // group.
    std::vector<TTIFFRawEntry> out;
    for (size_t k = 0; k < std::size(kFields);) {
        const TField& f = kFields[k];
        size_t end = k + 1;
        while (end < std::size(kFields) && kFields[end].dir == f.dir && kFields[end].tag == f.tag) ++end;
        const size_t first = k;
        // `k` moves on before the directory test, so the `continue` below can't loop on the same
        // group; `f`, `first` and `end` still describe the current one.
        k = end;
        if (f.dir != dir) continue;
        // Numbers the page read are written back whatever their value; others only when they say
        // something (not 0).
        const bool read = WasRead(p, dir, f.tag);
        switch (f.kind) {
        case TKind::Text:
            if (!(p.*f.s).empty()) out.push_back(TEntryWriter::Text(f.tag, p.*f.s));
            break;
        case TKind::Int: {
            std::vector<int32_t> v;
            // Values are gathered in index order, which the table check guarantees, so each lands
            // at its own place in the entry.
            for (size_t j = first; j < end; ++j) v.push_back(p.*kFields[j].i);
            // Trailing values of 0 are left out (ISO speed: one value unless the second is set).
            while (v.size() > 1 && v.back() == 0) v.pop_back();
            if (f.tag == tagRating) {
                // The rating of a page without one is -1, and 0 says "not rated": neither is written.
                if (v[0] > 0) out.push_back(w.Ints(f.tag, f.type, v));
            } else if (f.tag == kTagColorSpace && !read && v[0] == 0) {
                // Every EXIF directory says its colour space: one nobody gave is uncalibrated.
                out.push_back(w.Ints(f.tag, f.type, {kUncalibrated}));
            } else if (read || v[0] != 0 || v.size() > 1) {
                // Reached for a number that was in the file, even as 0, or that now says
                // something. Here a remaining second value counts too: ISO values 0 and 100 are
                // both written.
                out.push_back(w.Ints(f.tag, f.type, v));
            }
            break;
        }
        case TKind::Real: {
            std::vector<double> v;
            for (size_t j = first; j < end; ++j) v.push_back(p.*kFields[j].r);
            // One non-zero value, or a tag that had been read, brings in the whole group, zeros
            // included.
            if (read || AnyNonZero(v)) out.push_back(w.Reals(f.tag, f.type, v));
            break;
        }
        case TKind::Version: {
            // A copy, as the default and the padding below must not alter the record. Because an
            // empty version falls back to a default, the EXIF directory always gets entries, even
            // from an otherwise blank record.
            std::string s = p.*f.s;
            // Every EXIF directory says which versions it follows.
            if (s.empty()) s = f.tag == kTagExifVersion ? kDefaultExifVersion : kDefaultFlashpixVersion;
            if (s.empty()) break;
            // The entry has exactly four characters: "22" becomes "2200", and anything longer is
            // cut.
            s.resize(4, '0');
            out.push_back(TEntryWriter::Bytes(f.tag, ftUndefined, std::vector<uint8_t>(s.begin(), s.end())));
            break;
        }
        case TKind::GPSVersion: {
            const std::string& s = p.*f.s;
            if (s.empty()) break;
            std::vector<uint8_t> b;
            const char* c = s.data();
            const char* e = s.data() + s.size();
            // Takes up to four numbers and skips whatever is not a digit between them. "2.3" gives
            // 2, 3 and is then padded to 2, 3, 0, 0; a number such as 300 is held at 255. The
            // inner skip also guarantees progress when no number could be read.
            while (c < e && b.size() < 4) {
                unsigned n = 0;
                const auto r = std::from_chars(c, e, n);
                b.push_back(static_cast<uint8_t>(std::min(n, 255u)));
                c = r.ptr;
                while (c < e && (*c < '0' || *c > '9')) ++c;
            }
            b.resize(4, 0);
            out.push_back(TEntryWriter::Bytes(f.tag, ftByte, std::move(b)));
            break;
        }
        case TKind::ByteText: {
            const std::string& s = p.*f.s;
            int n = 0;
            // Empty text, or text that doesn't begin with a number, yields no entry. Values
            // outside a byte are clamped by Ints.
            if (s.empty() || std::from_chars(s.data(), s.data() + s.size(), n).ec != std::errc()) break;
            out.push_back(w.Ints(f.tag, ftByte, {n}));
            break;
        }
        case TKind::Wide: {
            if ((p.*f.s).empty()) break;
            std::u16string u = IEUTF8ToUTF16(p.*f.s);
            // The terminator is one full unit, thus two zero bytes.
            u.push_back(u'\0');
            std::vector<uint8_t> b;
            for (char16_t c : u) {
                // Low byte first whatever the byte order of the file: the entry has type BYTE, so
                // its content is not swapped with the file. That is why Put16 is not used here,
                // unlike for the user comment.
                b.push_back(static_cast<uint8_t>(c));
                b.push_back(static_cast<uint8_t>(c >> 8));
            }
            // The count is in bytes, not characters: "Hi" with its terminator has 6.
            out.push_back(TEntryWriter::Bytes(f.tag, ftByte, std::move(b)));
            break;
        }
        }
    }
    // Ascending by tag, as the table is. Callers that append further entries have to sort again.
    return out;
}

// Counterpart of ReadArray: an array of nothing but -1 was absent and is not written. In a partly
// filled one the gaps become 0, since a RATIONAL can't be negative: {0.31, -1} is stored as {0.31,
// 0}.
template <size_t N> void AddArray(std::vector<TTIFFRawEntry>& out, const TEntryWriter& w, uint16_t tag, const std::array<double, N>& a) {
    if (std::all_of(a.begin(), a.end(), [](double x) { return x == -1; })) return;
    std::vector<double> v(a.begin(), a.end());
    for (double& x : v) x = std::max(0.0, x);
    out.push_back(w.Reals(tag, ftRational, v));
}

// TIFF directories list their entries in ascending tag order. The sort is stable, so entries with
// equal tags stay in the order they were added.
void SortByTag(std::vector<TTIFFRawEntry>& v) {
    std::stable_sort(v.begin(), v.end(), [](const TTIFFRawEntry& a, const TTIFFRawEntry& b) { return a.tag < b.tag; });
}

} // namespace

// The signed case handles sign and range, then calls this function again for the magnitude; the
// unsigned case does the actual approximation.
std::pair<uint32_t, uint32_t> TIFFRationalOf(double x, bool isSigned) {
    if (isSigned) {
        // True for NaN alone, which becomes 0/1.
        if (!(x == x)) return {0, 1};
        const bool negative = x < 0;
        // The cap at 2^31 - 1 lets the numerator keep its size when the sign is put back.
        const double m = std::min(std::fabs(x), 2147483647.0);
        auto [n, d] = TIFFRationalOf(m, false);
        // Both halves must fit 31 bits.
        while (n > 0x7FFFFFFFu || d > 0x7FFFFFFFu) {
            // Halving both parts keeps their ratio nearly the same; the denominator stays at 1 or
            // more so that it can't become zero.
            n >>= 1;
            d = std::max<uint32_t>(1, d >> 1);
        }
        // The numerator carries the sign and the denominator stays positive: -2.5 becomes -5/2.
        const int32_t sn = negative ? -static_cast<int32_t>(n) : static_cast<int32_t>(n);
        return {static_cast<uint32_t>(sn), d};
    }
    // Written as a negation so that NaN ends here as well, along with 0 and negative values.
    if (!(x > 0)) return {0, 1};
    // Anything from 2^32 - 1 upwards, infinity included, saturates. Below that, the integer part
    // fits the casts that follow.
    if (x >= 4294967295.0) return {0xFFFFFFFFu, 1};
    // Continued fractions.
    uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    // Each round takes the integer part of `r`, updates the fraction h1/k1 and goes on with the
    // reciprocal of the rest. For 2.5: the first round gives 2/1 with rest 0.5, so `r` becomes 2;
    // the second gives (2*2+1)/(2*1+0) = 5/2, which is exact, and the loop ends.
    double r = x;
    for (int i = 0; i < 40; ++i) {
        const double a = std::floor(r);
        const uint64_t ai = static_cast<uint64_t>(a);
        const uint64_t h2 = ai * h1 + h0, k2 = ai * k1 + k0;
        // Tested before the shift below, so h1/k1 remains the last fraction whose parts both fit
        // 32 bits.
        if (h2 > 0xFFFFFFFFu || k2 > 0xFFFFFFFFu) break;
        h0 = h1;
        h1 = h2;
        k0 = k1;
        k1 = k2;
        // The tolerance is absolute, not relative: a value under 5e-9 already passes in the first
        // round as 0/1.
        if (std::fabs(x - static_cast<double>(h1) / static_cast<double>(k1)) < 5e-9) break;
        const double frac = r - a;
        // A rest this small is rounding noise, and its reciprocal would bring in a huge,
        // meaningless term.
        if (frac < 1e-12) break;
        r = 1.0 / frac;
    }
    if (k1 == 0) return {static_cast<uint32_t>(x), 1};
    return {static_cast<uint32_t>(h1), static_cast<uint32_t>(k1)};
}

void TIFFReadMetadata(const TTIFFEnv& env, TIOParamsVals& p) {
    // Must come first: ReadField leaves numbers alone when their entry is missing, so values of a
    // page read earlier would otherwise survive.
    p.ResetEXIF();
    ReadDirectoryFields(env, D::Main, p);
    // Separates "no rating" (-1) from a stored rating of 0, which stays 0.
    p.EXIF_XPRATING = TIFFFindTAG(tagRating, env) >= 0 ? p.EXIF_XPRATING : -1;
    ReadArray(env, tagWhitePoint, p.EXIF_WHITEPOINT);
    ReadArray(env, tagPrimaryChromaticities, p.EXIF_PRIMARYCHROMATICITIES);
    ReadArray(env, tagYCbCrCoefficients, p.EXIF_YCBCRCOEFFICIENTS);
    ReadArray(env, tagReferenceBlackWhite, p.EXIF_REFERENCEBLACKWHITE);

    TTIFFEnv sub;
    if (LoadSubDirectory(env, tagExifIFD, sub)) {
        // Set once the sub-directory has loaded, not merely because the page points to one. The
        // writer and the listing produce EXIF fields only with this flag.
        p.EXIF_HASEXIF = true;
        ReadDirectoryFields(sub, D::Exif, p);
        ReadUserComment(sub, p);
        p.EXIF_MAKERNOTE = TIFFReadEntryBytes(sub, kTagMakerNote);
    }
    // GPS has no flag of its own: a non-empty EXIF_GPSVERSIONID is what later makes the writer and
    // the listing treat the group as present.
    if (LoadSubDirectory(env, tagGPSIFD, sub)) ReadDirectoryFields(sub, D::Gps, p);

    // Side data: raw bytes into the record's objects.
    const std::vector<uint8_t> iptc = TIFFReadEntryBytes(env, tagIPTC);
    p.IPTC_INFO = IEIPTCFromBytes(iptc);
    // Cleared up front, so a page without XMP, or with XMP in an unexpected type, doesn't keep the
    // packet of an earlier page.
    p.XMP_INFO.clear();
    const int x = TIFFFindTAG(tagXMP, env);
    if (x >= 0) {
        const uint16_t type = env.Entries[static_cast<size_t>(x)].DataType;
        if (type == ftByte || type == ftUndefined) {
            const std::vector<uint8_t> b = TIFFReadEntryBytes(env, tagXMP);
            p.XMP_INFO.assign(b.begin(), b.end());
        }
    }
    p.IMAGINGANNOT = TIFFReadEntryBytes(env, tagImagingAnnotations);
    p.InputICCProfile = TIFFReadEntryBytes(env, tagICCProfile);
}

TTIFFMetaEntries TIFFMetadataEntries(const TIOParamsVals& p, bool intelOrder, bool withDescriptionAndResolution) {
    const TEntryWriter w(intelOrder);
    TTIFFMetaEntries m;
    // The table gives the plain fields; description, resolution, orientation and the colour arrays
    // are appended below, out of order, until the sort.
    m.main = DirectoryEntries(p, D::Main, w);
    if (withDescriptionAndResolution) {
        if (!p.EXIF_IMAGEDESCRIPTION.empty()) m.main.push_back(TEntryWriter::Text(tagImageDescription, p.EXIF_IMAGEDESCRIPTION));
        // The horizontal value decides for all three entries. A missing vertical one is taken from
        // it: 300 and 0 are written as 300 and 300 with the unit.
        if (p.EXIF_XRESOLUTION > 0) {
            m.main.push_back(w.Reals(tagXResolution, ftRational, {p.EXIF_XRESOLUTION}));
            m.main.push_back(w.Reals(tagYResolution, ftRational, {p.EXIF_YRESOLUTION > 0 ? p.EXIF_YRESOLUTION : p.EXIF_XRESOLUTION}));
            m.main.push_back(w.Ints(tagResolutionUnit, ftShort, {2})); // inches
        }
    }
    // Orientation travels with EXIF pages and with every page not shown as stored.
    if (p.EXIF_HASEXIF || (p.TIFF_ORIENTATION >= 2 && p.TIFF_ORIENTATION <= 8))
        m.main.push_back(w.Ints(tagOrientation, ftShort, {std::clamp(p.TIFF_ORIENTATION, 1, 8)}));
    AddArray(m.main, w, tagWhitePoint, p.EXIF_WHITEPOINT);
    AddArray(m.main, w, tagPrimaryChromaticities, p.EXIF_PRIMARYCHROMATICITIES);
    AddArray(m.main, w, tagYCbCrCoefficients, p.EXIF_YCBCRCOEFFICIENTS);
    AddArray(m.main, w, tagReferenceBlackWhite, p.EXIF_REFERENCEBLACKWHITE);
    // Needed because the entries appended above have lower tags than some table rows; orientation,
    // for one, comes after the XP fields until here.
    SortByTag(m.main);

    if (p.EXIF_HASEXIF) {
        m.exif = DirectoryEntries(p, D::Exif, w);
        if (!p.EXIF_USERCOMMENT.empty()) {
            // A comment without a code is plain text.
            std::string code = p.EXIF_USERCOMMENTCODE.empty() ? std::string("ASCII") : p.EXIF_USERCOMMENTCODE;
            // The code fills exactly eight bytes, as ReadUserComment expects: shorter ones get
            // zeros, longer ones are cut.
            code.resize(8, '\0');
            std::vector<uint8_t> b(code.begin(), code.end());
            if (p.EXIF_USERCOMMENTCODE == "UNICODE") {
                // Units go out in the byte order of the file, matching how ReadUserComment puts
                // them together again.
                for (char16_t c : IEUTF8ToUTF16(p.EXIF_USERCOMMENT)) w.Put16(b, c);
                w.Put16(b, 0);
            } else {
                b.insert(b.end(), p.EXIF_USERCOMMENT.begin(), p.EXIF_USERCOMMENT.end());
                b.push_back(0);
            }
            m.exif.push_back(TEntryWriter::Bytes(kTagUserComment, ftUndefined, std::move(b)));
        }
        // The maker note goes back byte for byte, with no adjustment to its new place in the file.
        if (!p.EXIF_MAKERNOTE.empty()) m.exif.push_back(TEntryWriter::Bytes(kTagMakerNote, ftUndefined, p.EXIF_MAKERNOTE));
        // The maker note (37500) was added after the user comment (37510), and both belong in the
        // middle of the table's tags.
        SortByTag(m.exif);
    }
    // Without a version ID no GPS entries are made, even if other GPS fields are set. No sort is
    // needed, as nothing is appended to the table's order.
    if (!p.EXIF_GPSVERSIONID.empty()) m.gps = DirectoryEntries(p, D::Gps, w);

    if (!p.IPTC_INFO.empty()) {
        // LONG values: the records padded to a multiple of 4 bytes, as they are (no byte swapping).
        std::vector<uint8_t> b = IEIPTCToBytes(p.IPTC_INFO);
        // Rounds up to whole LONGs: 10 bytes become 12, which Bytes then counts as 3 values.
        b.resize((b.size() + 3) / 4 * 4, 0);
        m.side.push_back(TEntryWriter::Bytes(tagIPTC, ftLong, std::move(b)));
    }
    if (!p.XMP_INFO.empty())
        m.side.push_back(TEntryWriter::Bytes(tagXMP, ftByte, std::vector<uint8_t>(p.XMP_INFO.begin(), p.XMP_INFO.end())));
    if (!p.IMAGINGANNOT.empty()) m.side.push_back(TEntryWriter::Bytes(tagImagingAnnotations, ftByte, p.IMAGINGANNOT));
    // The colour profile is never applied to the pixels here, so a valid one still describes them.
    if (IEICCProfileIsValid(p.InputICCProfile)) m.side.push_back(TEntryWriter::Bytes(tagICCProfile, ftUndefined, p.InputICCProfile));
    SortByTag(m.side);
    return m;
}

// Covers the Main rows of the table, the fields handled apart and the pointers to the EXIF and GPS
// sub-directories. A new Main row needs its tag here too, or a replacement would leave the old
// entry beside the new one. IPTC, XMP, annotations and the ICC profile are not part of the group.
bool TIFFIsMainExifTag(uint16_t tag) {
    switch (tag) {
    case tagImageDescription: case tagMake: case tagModel: case tagOrientation: case tagXResolution: case tagYResolution:
    case tagResolutionUnit: case tagSoftware: case tagDateTime: case tagArtist: case tagWhitePoint:
    case tagPrimaryChromaticities: case tagYCbCrCoefficients: case tagYCbCrPositioning: case tagReferenceBlackWhite:
    case tagRating: case tagCopyright: case tagExifIFD: case tagGPSIFD: case tagXPTitle: case tagXPComment:
    case tagXPAuthor: case tagXPKeywords: case tagXPSubject: return true;
    default: return false;
    }
}

// A subset of the tags above. White point and primary chromaticities are not in it, so a
// replacement takes those away.
bool TIFFIsLayoutExifTag(uint16_t tag) {
    switch (tag) {
    case tagImageDescription: case tagOrientation: case tagXResolution: case tagYResolution: case tagResolutionUnit:
    case tagYCbCrCoefficients: case tagReferenceBlackWhite: return true;
    default: return false;
    }
}

std::vector<TTIFFMetaValue> TIFFMetadataValues(const TIOParamsVals& p, TTIFFMetaDir dir) {
    std::vector<TTIFFMetaValue> out;
    // The same conditions under which TIFFMetadataEntries fills the two sub-directories.
    if (dir == D::Exif && !p.EXIF_HASEXIF) return out;
    if (dir == D::Gps && p.EXIF_GPSVERSIONID.empty()) return out;
    for (const TField& f : kFields) {
        if (f.dir != dir) continue;
        TTIFFMetaValue v;
        v.key = f.key;
        // The member pointer that is set decides between text and number; empty text counts as not
        // held.
        if (f.s) {
            v.isText = true;
            v.text = p.*f.s;
            if (v.text.empty()) continue;
        } else {
            v.number = f.i ? p.*f.i : p.*f.r;
            if (f.kind == TKind::Int && f.index > 0 && v.number == 0) continue; // an optional second value
            // Follows the writer's rule for numbers: a rating must be above 0, others must be
            // non-zero or have been read from the file.
            const bool shown = f.tag == tagRating ? v.number > 0 : WasRead(p, dir, f.tag) || v.number != 0;
            if (!shown) continue;
        }
        out.push_back(std::move(v));
    }
    // The user comment has no table row, so it is added by hand, with its code first and under the
    // same condition as in the writer.
    if (dir == D::Exif && !p.EXIF_USERCOMMENT.empty()) {
        out.push_back({"EXIF_USERCOMMENTCODE", true, p.EXIF_USERCOMMENTCODE, 0});
        out.push_back({"EXIF_USERCOMMENT", true, p.EXIF_USERCOMMENT, 0});
    }
    return out;
}

} // namespace vellumor
