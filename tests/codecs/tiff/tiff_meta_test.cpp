// Page metadata through the TIFF reader and writer: every EXIF and GPS field of the record, the side
// data, and what exiftool and libtiff make of the files we write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_builder.h"
#include "codecs/tiff/tiff_edit.h"
#include "codecs/tiff/tiff_meta.h"
#include "codecs/tiff/tiff_test_util.h"
#include "imagecore/metadata.h"
#include "support/documents.h"
#include "support/tempdir.h"

namespace vellumor::test {
namespace {

// Puts metadata through our TIFF writer and reader and compares what comes back. Several tests
// fill a TIOParamsVals, write it with a 5 by 3 pixel page through RoundTrip and look at the record
// the loader returns, or at the written directory itself where the presence of a tag matters.
// Others start from bytes made by TTiffBuilder and patch entries by hand. The IPTC, ICC and UTF-16
// helpers are tested on their own. The last groups let exiftool, tiffinfo and tiffdump judge saved
// files and replace the EXIF of one page in a two-page document; checks that need a tool are
// skipped without it.
TIEBitmap SmallPage() {
    TIEBitmap b;
    b.Allocate(5, 3, ie24RGB);
    // 15 bytes make 5 RGB pixels. The values wrap: the last one is 14 * 17 + 2 * 40 = 318, stored
    // as 62.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 15; ++x) b.GetScanLine(y)[x] = static_cast<uint8_t>(x * 17 + y * 40);
    return b;
}

// Writes `params` with a small page into memory and reads the page back.
TLoaded RoundTrip(TIOParamsVals params, std::vector<uint8_t>* file = nullptr) {
    const TIEBitmap page = SmallPage();
    TMemoryStream out;
    bool aborted = false;
    TProgressRec rec;
    // The writer reports an abort through this flag, so it has to outlive the call.
    rec.Aborting = &aborted;
    // EXPECT and not ASSERT, as ASSERT needs a function that returns void.
    EXPECT_EQ(TIFFWriteStream(out, false, &page, params, rec), 1);
    EXPECT_FALSE(aborted);
    std::vector<uint8_t> bytes(out.Memory(), out.Memory() + out.Size());
    if (file) *file = bytes;
    return LoadTIFFBytes(bytes);
}

// The flag marks the record as having EXIF; a page written with the plain parameters, which leave
// it unset, gets no EXIF directory.
TIOParamsVals ExifParams() {
    TIOParamsVals p = TIFFWriteParams(8, 3, ioTIFF_LZW, ioTIFF_RGB);
    p.EXIF_HASEXIF = true;
    return p;
}

enum class Kind { Int, Real, Str, Bool };
// One field of the record, reached through a member pointer. One of i, r, s and b is set and the
// others stay null, so Set and Get find the type by testing them; kind repeats the choice for the
// tests.
struct TFieldCase {
    std::string key;
    Kind kind;
    int32_t TIOParamsVals::*i = nullptr;
    double TIOParamsVals::*r = nullptr;
    std::string TIOParamsVals::*s = nullptr;
    bool TIOParamsVals::*b = nullptr;

    // Takes all types as text, so that tables can hold their values in one form. Text that is no
    // number makes stoi or stod throw; for a bool anything but "1" is false.
    void Set(TIOParamsVals& p, const std::string& v) const {
        if (i) p.*i = std::stoi(v);
        if (r) p.*r = std::stod(v);
        if (s) p.*s = v;
        if (b) p.*b = v == "1";
    }
    std::string Get(const TIOParamsVals& p) const {
        if (i) return std::to_string(p.*i);
        if (r) {
            char buf[64];
            // 17 significant digits bring a double back exactly, but 0.1 then prints as
            // 0.10000000000000001. Tests therefore compare reals as numbers, not as text.
            std::snprintf(buf, sizeof buf, "%.17g", p.*r);
            return buf;
        }
        if (s) return p.*s;
        return p.*b ? "1" : "0";
    }
};

// Every field of the EXIF group, from the one list the record itself is built from.
const std::vector<TFieldCase>& AllExifFields() {
    // Built on the first call; later calls return the same vector, which lets a caller pair
    // begin() of one call with end() of another.
    static std::vector<TFieldCase> v;
    if (!v.empty()) return v;
// Each macro turns a list entry into a push_back with the field's name as text and its member
// pointer. The nullptrs skip the earlier pointers of TFieldCase, so these lines depend on its
// order i, r, s, b. A field added to the list is picked up by the tests without a change here.
#define IEX_INT(N) v.push_back({#N, Kind::Int, &TIOParamsVals::N});
#define IEX_REAL(N) v.push_back({#N, Kind::Real, nullptr, &TIOParamsVals::N});
#define IEX_STR(N) v.push_back({#N, Kind::Str, nullptr, nullptr, &TIOParamsVals::N});
#define IEX_BOOL(N) v.push_back({#N, Kind::Bool, nullptr, nullptr, nullptr, &TIOParamsVals::N});
#include "imagecore/exif_list.inc"
#undef IEX_INT
#undef IEX_REAL
#undef IEX_STR
#undef IEX_BOOL
    return v;
}

// Values with a fixed form: what is set, and what reading gives back when that differs.
struct TFixed {
    const char* set;
    const char* expected;
};
// Looked up by name; a field without an entry gets a generated value. An entry is needed where
// that wouldn't do, as for flags, negative numbers, version texts and fields the writer changes.
const std::map<std::string, TFixed>& FixedValues() {
    static const std::map<std::string, TFixed> m = {
        {"EXIF_HASEXIF", {"1", "1"}},
        {"EXIF_ORIENTATION", {"6", "6"}},          // set with TIFF_ORIENTATION, which the page stores
        {"EXIF_RESOLUTIONUNIT", {"3", "2"}},       // the writer stores inches, the resolution converted
        {"EXIF_EXIFVERSION", {"0231", "0231"}},
        {"EXIF_FLASHPIXVERSION", {"0100", "0100"}},
        {"EXIF_GPSVERSIONID", {"2.3.0.0", "2.3.0.0"}},
        {"EXIF_GPSALTITUDEREF", {"1", "1"}},
        {"EXIF_USERCOMMENTCODE", {"ASCII", "ASCII"}},
        {"EXIF_SHUTTERSPEEDVALUE", {"-3.5", "-3.5"}}, // signed rationals
        {"EXIF_BRIGHTNESSVALUE", {"-1.25", "-1.25"}},
        {"EXIF_EXPOSUREBIASVALUE", {"-0.75", "-0.75"}},
        {"EXIF_XPTITLE", {"Titel \xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", "Titel \xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"}},
        {"EXIF_XRESOLUTION", {"150.25", "150.25"}},
        {"EXIF_YRESOLUTION", {"99.25", "99.25"}},
    };
    return m;
}

TEST(TIFFMeta, EveryExifAndGpsFieldOfTheRecordRoundTrips) {
    const std::vector<TFieldCase> fields = AllExifFields();
    // Guards against a list that expands to nothing, with which the loops below would pass without
    // checking anything.
    ASSERT_GT(fields.size(), 100u);
    TIOParamsVals p = TIFFWriteParams(8, 3, ioTIFF_LZW, ioTIFF_RGB);
    std::map<std::string, std::string> expected;
    int n = 0;
    // n differs for each field, so two fields stored in each other's place come back with wrong
    // values. Without a fixed value the third field gets 4 as an integer, 3.25 as a real, or "v3 "
    // and its name as a string.
    for (const TFieldCase& f : fields) {
        ++n;
        std::string set, want;
        if (const auto it = FixedValues().find(f.key); it != FixedValues().end()) {
            set = it->second.set;
            want = it->second.expected;
        } else if (f.kind == Kind::Int) {
            set = want = std::to_string(n + 1); // fits every SHORT and one-byte field
        } else if (f.kind == Kind::Real) {
            // A quarter has an exact binary form and makes a small fraction (3.25 = 13/4), so
            // storing it as a rational loses nothing.
            set = want = std::to_string(n) + ".25";
        } else {
            // A Bool must have an entry in FixedValues: this text would set it to false and then
            // be expected back.
            set = want = "v" + std::to_string(n) + " " + f.key;
        }
        f.Set(p, set);
        expected[f.key] = want;
    }
    // Same value as the EXIF_ORIENTATION entry of FixedValues; the two must change together.
    p.SetTIFF_Orientation(6);
    const TLoaded r = RoundTrip(p);
    ASSERT_FALSE(r.aborted);
    for (const TFieldCase& f : fields) {
        SCOPED_TRACE(f.key);
        const std::string got = f.Get(r.params);
        if (f.kind == Kind::Real) EXPECT_NEAR(std::stod(got), std::stod(expected[f.key]), 1e-9);
        else EXPECT_EQ(got, expected[f.key]);
    }
    EXPECT_EQ(r.params.DPIX, 150); // 150.25 rounded
}

TEST(TIFFMeta, ColourDescriptionArraysRoundTripAndAbsentValuesStayAbsent) {
    TIOParamsVals p = ExifParams();
    p.SetEXIF_WhitePoint(0, 0.3127);
    p.SetEXIF_WhitePoint(1, 0.329);
    for (int i = 0; i < 6; ++i) p.SetEXIF_PrimaryChromaticities(i, 0.1 * (i + 1));
    // Pairs of 0 and 255. Whole numbers come back exactly, so they are compared without a
    // tolerance below.
    for (int i = 0; i < 6; ++i) p.SetEXIF_ReferenceBlackWhite(i, i % 2 ? 255 : 0);
    const TLoaded r = RoundTrip(p);
    ASSERT_FALSE(r.aborted);
    // TIFF keeps these as fractions of 32-bit integers, so 0.3127 may come back slightly off.
    EXPECT_NEAR(r.params.EXIF_WHITEPOINT[0], 0.3127, 1e-8);
    EXPECT_NEAR(r.params.EXIF_WHITEPOINT[1], 0.329, 1e-8);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(r.params.EXIF_PRIMARYCHROMATICITIES[static_cast<size_t>(i)], 0.1 * (i + 1), 1e-8);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.params.EXIF_REFERENCEBLACKWHITE[static_cast<size_t>(i)], i % 2 ? 255 : 0);
    // Not set above: -1 stands for a value the file doesn't have, and it must not turn into a
    // stored number on the way.
    for (double c : r.params.EXIF_YCBCRCOEFFICIENTS) EXPECT_EQ(c, -1);
    EXPECT_EQ(r.params.EXIF_XPRATING, -1); // not rated
}

// A value of 0 that the file had is written back; one it never had is not made up.
TEST(TIFFMeta, ZeroValuesTheFileHadAreKeptAndOthersAreNotInvented) {
    TTiffBuilder b;
    b.Long(256, 2);
    b.Long(257, 1);
    b.Short(258, 8);
    b.Short(262, 1);
    b.Strip({10, 20}, 1);
    b.Long(34665, 0); // patched below
    std::vector<uint8_t> file = b.Build();
    // An EXIF directory with Flash = 0 and ExposureMode = 0, appended to the file.
    const uint32_t at = static_cast<uint32_t>(file.size() + (file.size() & 1));
    // TIFF directories start at even offsets: a file of 135 bytes gets one zero byte and the
    // directory begins at 136.
    file.resize(at, 0);
    const uint8_t dir[] = {2, 0, 0x09, 0x92, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xA4, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Entry count, two entries of 12 bytes and the offset of the next directory: 30 bytes.
    static_assert(sizeof dir == 2 + 2 * 12 + 4);
    file.insert(file.end(), std::begin(dir), std::end(dir));
    // Point tag 34665 at it.
    for (size_t i = 8; i + 12 <= file.size(); ++i)
        if (file[i] == 0x69 && file[i + 1] == 0x87 && file[i + 2] == 4) {
            // The value field begins at byte 8 of an entry, and the low byte goes first because
            // the file is little-endian. The condition above matched tag 34665 (0x8769) with type
            // LONG, byte by byte.
            for (int k = 0; k < 4; ++k) file[i + 8 + static_cast<size_t>(k)] = static_cast<uint8_t>(at >> (8 * k));
            break;
        }
    const TLoaded in = LoadTIFFBytes(file);
    ASSERT_TRUE(in.params.EXIF_HASEXIF);
    std::vector<uint8_t> written;
    RoundTrip(in.params, &written);
    TMemoryStream ms(written.data(), written.size());
    TTIFFEnv env;
    int numi = 0;
    ASSERT_TRUE(TIFFLoadTags(ms, numi, 0, env));
    TTIFFEnv exif;
    // This directory is loaded by its offset, without going through the file's header, so stream
    // and byte order are set by hand; the check counts on the writer producing little-endian
    // files.
    exif.Stream = &ms;
    exif.IntelOrder = true;
    ASSERT_TRUE(TIFFLoadDirectory(TIFFReadSingleValDef(env, tagExifIFD, 0), exif));
    // TIFFFindTAG gives the entry's index, or a negative number when the tag is absent.
    EXPECT_GE(TIFFFindTAG(37385, exif), 0) << "Flash 0 was in the file";
    EXPECT_GE(TIFFFindTAG(41986, exif), 0) << "ExposureMode 0 was in the file";
    EXPECT_LT(TIFFFindTAG(37383, exif), 0) << "MeteringMode was not";
    EXPECT_LT(TIFFFindTAG(41987, exif), 0) << "WhiteBalance was not";
    EXPECT_GE(TIFFFindTAG(36864, exif), 0) << "every EXIF directory has its version";
}

TEST(TIFFMeta, PageWithoutExifDirectoryGetsNone) {
    TIOParamsVals p = TIFFWriteParams(8, 3, ioTIFF_LZW, ioTIFF_RGB);
    p.TIFF_IMAGEDESCRIPTION = "plain page";
    p.SetDpi(200);
    std::vector<uint8_t> file;
    const TLoaded r = RoundTrip(p, &file);
    EXPECT_FALSE(r.params.EXIF_HASEXIF);
    EXPECT_EQ(r.params.TIFF_IMAGEDESCRIPTION, "plain page");
    EXPECT_EQ(r.params.DPIX, 200);
    // Looks at the directory itself: a tag written with an empty value might not show in the
    // record.
    TMemoryStream ms(file.data(), file.size());
    TTIFFEnv env;
    int numi = 0;
    ASSERT_TRUE(TIFFLoadTags(ms, numi, 0, env));
    for (TIFFTag t : {tagExifIFD, tagGPSIFD, tagOrientation, tagRating, tagIPTC, tagXMP, tagICCProfile})
        EXPECT_LT(TIFFFindTAG(t, env), 0) << t;
}

// Edge cases of the reader, each on a directory built byte by byte.
TEST(TIFFMeta, ReaderEdgeCases) {
    struct TCase {
        const char* name;
        bool bigEndian;
        uint16_t tag, type;
        // Types 5 and 10 are rationals and take two numbers, numerator and denominator: {1, 250}
        // reads as 0.004.
        std::vector<uint32_t> values; // one per value of the type
        const char* key;
        const char* expected;
    };
    // A user comment starts with 8 bytes naming its code. With exactly 8 the text is empty; with 3
    // the code is incomplete and the reader falls back to UNICODE. In the big-endian case each
    // letter after the code takes two bytes, high byte first. The -2 is stored as its unsigned
    // 32-bit pattern and must be read as signed, giving -2/3.
    const TCase cases[] = {
        {"GPS version bytes", false, 0, 1, {2, 2, 0, 0}, "EXIF_GPSVERSIONID", "2.2.0.0"},
        {"GPS version bytes, big-endian", true, 0, 1, {2, 2, 0, 0}, "EXIF_GPSVERSIONID", "2.2.0.0"},
        {"reference letter with its zero", true, 1, 2, {'S', 0}, "EXIF_GPSLATITUDEREF", "S"},
        {"altitude reference as a number", false, 5, 1, {1}, "EXIF_GPSALTITUDEREF", "1"},
        {"short user comment", false, 37510, 7, {'A', 'S', 'C', 'I', 'I', 0, 0, 0}, "EXIF_USERCOMMENT", ""},
        {"short user comment's code", false, 37510, 7, {'A', 'S', 'C'}, "EXIF_USERCOMMENTCODE", "UNICODE"},
        {"unicode comment, big-endian", true, 37510, 7, {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 0, 'h', 0, 'i'}, "EXIF_USERCOMMENT", "hi"},
        {"ascii comment", false, 37510, 7, {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'o', 'k', 0}, "EXIF_USERCOMMENT", "ok"},
        {"ISO as a LONG", true, 34855, 4, {400}, "EXIF_ISOSPEEDRATINGS0", "400"},
        {"scene type as one undefined byte", true, 41729, 7, {1}, "EXIF_SCENETYPE", "1"},
        {"exposure time, big-endian rational", true, 33434, 5, {1, 250}, "EXIF_EXPOSURETIME", "0.004"},
        {"signed bias", true, 37380, 10, {static_cast<uint32_t>(-2), 3}, "EXIF_EXPOSUREBIASVALUE", "-0.6666666666666666"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The GPS tags in the table are numbered up to 5 and the lowest EXIF tag is 33434, so 32
        // parts the two groups.
        const bool gps = c.tag < 32;
        TTiffBuilder b(c.bigEndian);
        b.Long(256, 1);
        b.Long(257, 1);
        b.Short(258, 8);
        b.Short(262, 1);
        b.Strip({7}, 1);
        b.Long(gps ? 34853 : 34665, 0);
        // The sub-directory is built as a second page, then unlinked from the chain and pointed to.
        b.NewPage();
        b.Add(c.tag, c.type, c.values);
        std::vector<uint8_t> file = b.Build();
        TMemoryStream ms(file.data(), file.size());
        TTIFFChainIndex chain;
        ASSERT_TRUE(TIFFIndexChain(ms, false, chain));
        ASSERT_EQ(chain.Directories.size(), 2u);
        const uint32_t sub = static_cast<uint32_t>(chain.Directories[1]);
        auto put32 = [&](size_t at, uint32_t v) {
            // For 0x120 this writes 00 00 01 20 in big-endian order and 20 01 00 00 in
            // little-endian order.
            for (int k = 0; k < 4; ++k) file[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (c.bigEndian ? 24 - 8 * k : 8 * k));
        };
        auto get16 = [&](size_t at) { return c.bigEndian ? file[at] << 8 | file[at + 1] : file[at] | file[at + 1] << 8; };
        const size_t d0 = static_cast<size_t>(chain.Directories[0]);
        const int n = get16(d0);
        // The offset of the next directory follows the count (2 bytes) and n entries of 12 bytes.
        // Zero ends the chain after the first page; otherwise the sub-directory would be counted
        // as a second page.
        put32(d0 + 2 + 12 * static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i)
            if (get16(d0 + 2 + 12 * static_cast<size_t>(i)) == (gps ? 34853 : 34665)) put32(d0 + 2 + 12 * static_cast<size_t>(i) + 8, sub);
        const TLoaded r = LoadTIFFBytes(file);
        EXPECT_EQ(r.pages, 1);
        const auto field = std::find_if(AllExifFields().begin(), AllExifFields().end(),
                                        [&](const TFieldCase& f) { return f.key == c.key; });
        // A key misspelt in the table ends the test here, before the iterator is used.
        ASSERT_NE(field, AllExifFields().end());
        const std::string got = field->Get(r.params);
        // These two are reals, whose text from Get need not equal the table's.
        if (std::string(c.key) == "EXIF_EXPOSURETIME" || std::string(c.key) == "EXIF_EXPOSUREBIASVALUE")
            EXPECT_NEAR(std::stod(got), std::stod(c.expected), 1e-12);
        else
            EXPECT_EQ(got, c.expected);
    }
}

TEST(TIFFMeta, SideDataRoundTrips) {
    TIOParamsVals p = TIFFWriteParams(8, 3, ioTIFF_LZW, ioTIFF_RGB);
    p.IPTC_INFO = {{2, 5, {'T', 'i', 't', 'l', 'e'}}}; // 10 bytes as records
    p.XMP_INFO = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    p.IMAGINGANNOT = {1, 2, 3, 4, 5, 6, 7};
    // A 128-byte header and a tag count of 0. Byte 3 is the low byte of the big-endian size, so
    // the header says 132, the vector's length; "acsp" is the signature ICC puts at byte 36.
    std::vector<uint8_t> icc(132, 0);
    icc[3] = 132;
    std::memcpy(&icc[36], "acsp", 4);
    p.InputICCProfile = icc;
    std::vector<uint8_t> file;
    const TLoaded r = RoundTrip(p, &file);
    ASSERT_EQ(r.params.IPTC_INFO.size(), 1u);
    EXPECT_EQ(r.params.IPTC_INFO[0].record, 2);
    EXPECT_EQ(r.params.IPTC_INFO[0].dataset, 5);
    EXPECT_EQ(r.params.IPTC_INFO[0].data, p.IPTC_INFO[0].data);
    EXPECT_EQ(r.params.XMP_INFO, p.XMP_INFO);
    EXPECT_EQ(r.params.IMAGINGANNOT, p.IMAGINGANNOT);
    EXPECT_EQ(r.params.InputICCProfile, icc);
    // The 10 bytes of IPTC records are stored as 3 LONGs.
    TMemoryStream ms(file.data(), file.size());
    TTIFFEnv env;
    int numi = 0;
    ASSERT_TRUE(TIFFLoadTags(ms, numi, 0, env));
    const int i = TIFFFindTAG(tagIPTC, env);
    ASSERT_GE(i, 0);
    // One record came back above, so the 2 bytes that fill up the third LONG are not read as
    // another.
    EXPECT_EQ(env.Entries[static_cast<size_t>(i)].DataType, ftLong);
    EXPECT_EQ(env.Entries[static_cast<size_t>(i)].DataNum, 3u);

    // A profile that is not one is not written.
    p.InputICCProfile = {1, 2, 3};
    EXPECT_TRUE(RoundTrip(p).params.InputICCProfile.empty());
}

// The record of a page with EXIF, GPS and XMP is used again for a page without them; what the
// second file lacks must be cleared rather than left standing.
TEST(TIFFMeta, MetadataOfOnePageDoesNotLeakIntoTheNext) {
    TIOParamsVals p = ExifParams();
    p.EXIF_MAKE = "First";
    p.EXIF_GPSVERSIONID = "2.2.0.0";
    p.XMP_INFO = "<xmp/>";
    std::vector<uint8_t> file;
    const TLoaded first = RoundTrip(p, &file);
    ASSERT_EQ(first.params.EXIF_MAKE, "First");
    // Reading a plain page into the same record.
    TIOParamsVals plain = TIFFWriteParams(8, 3, ioTIFF_LZW, ioTIFF_RGB);
    std::vector<uint8_t> plainFile;
    RoundTrip(plain, &plainFile);
    // LoadTIFFBytes takes no record to fill, so the used one goes to TIFFReadStream directly.
    TIOParamsVals reused = first.params;
    TMemoryStream ms(plainFile.data(), plainFile.size());
    bool aborted = false;
    TProgressRec rec;
    rec.Aborting = &aborted;
    std::unique_ptr<TIEMask> mask;
    int numi = 0;
    reused.TIFF_IMAGEINDEX = 0;
    TIFFReadStream(nullptr, ms, numi, &reused, rec, true, mask, false, true, false);
    EXPECT_FALSE(reused.EXIF_HASEXIF);
    EXPECT_EQ(reused.EXIF_MAKE, "");
    EXPECT_EQ(reused.EXIF_GPSVERSIONID, "");
    EXPECT_EQ(reused.XMP_INFO, "");
}

// Hostile entries: counts far beyond the file take no memory and give nothing.
TEST(TIFFMeta, HugeCountsAreRefusedBeforeMemoryIsTaken) {
    TTiffBuilder b;
    b.Long(256, 1);
    b.Long(257, 1);
    b.Short(258, 8);
    b.Short(262, 1);
    b.Strip({7}, 1);
    // Five bytes don't fit the entry's 4-byte value field, so the entry holds an offset to them.
    b.Add(700, 1, {0, 0, 0, 0, 0}); // XMP, count patched below
    std::vector<uint8_t> file = b.Build();
    for (size_t i = 8; i + 12 <= file.size(); ++i)
        if (file[i] == 0xBC && file[i + 1] == 0x02 && file[i + 2] == 1) {
            // Bytes 4 to 7 of an entry are its count; it becomes 0x7FFFFFFF, about 2 GB for a type
            // of one byte.
            file[i + 4] = file[i + 5] = file[i + 6] = 0xFF;
            file[i + 7] = 0x7F;
        }
    const TLoaded r = LoadTIFFBytes(file);
    // The damaged entry costs its own value, not the page.
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.params.XMP_INFO, "");
}

TEST(IPTC, RecordsAndExtendedLengths) {
    // 40000 bytes don't fit the plain two-byte length, whose limit is 32767, so the second record
    // needs the extended form. The third checks a record with no data.
    std::vector<TIEIPTCItem> items = {{2, 25, {'a', 'b'}}, {2, 120, std::vector<uint8_t>(40000, 'x')}, {1, 90, {}}};
    const std::vector<uint8_t> bytes = IEIPTCToBytes(items);
    const std::vector<TIEIPTCItem> back = IEIPTCFromBytes(bytes);
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].record, items[i].record);
        EXPECT_EQ(back[i].dataset, items[i].dataset);
        EXPECT_EQ(back[i].data, items[i].data);
    }
    // Padding ends the records; a record cut short is not taken.
    std::vector<uint8_t> padded = IEIPTCToBytes({items[0]});
    padded.insert(padded.end(), {0, 0, 0});
    EXPECT_EQ(IEIPTCFromBytes(padded).size(), 1u);
    std::vector<uint8_t> cut = IEIPTCToBytes({items[0]});
    // The record's length still says 2 bytes, but one is left.
    cut.pop_back();
    EXPECT_TRUE(IEIPTCFromBytes(cut).empty());
}

// A profile with a text description (version 2) and one with a multi-language text (version 4).
std::vector<uint8_t> ProfileWithDescription(bool v4, const std::string& text) {
    // The tag is built first, because its size goes into the tag table. The header's version bytes
    // stay 0 in both forms, so the reader has to tell them apart by the tag's own type.
    std::vector<uint8_t> tag;
    auto be32 = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    };
    if (v4) {
        tag = {'m', 'l', 'u', 'c', 0, 0, 0, 0};
        be32(tag, 1);
        // There is one name record of 12 bytes; its text starts at 28, after 16 bytes of head and
        // that record.
        be32(tag, 12);
        tag.insert(tag.end(), {'e', 'n', 'U', 'S'});
        be32(tag, static_cast<uint32_t>(text.size() * 2));
        be32(tag, 28);
        // UTF-16 with a zero high byte, which is right for ASCII text; "Display P3" takes 20
        // bytes.
        for (char c : text) tag.insert(tag.end(), {0, static_cast<uint8_t>(c)});
    } else {
        tag = {'d', 'e', 's', 'c', 0, 0, 0, 0};
        // The count includes the final zero: 18 for the 17 characters of "sRGB IEC61966-2.1".
        be32(tag, static_cast<uint32_t>(text.size() + 1));
        tag.insert(tag.end(), text.begin(), text.end());
        tag.push_back(0);
    }
    std::vector<uint8_t> p(128, 0);
    std::memcpy(&p[36], "acsp", 4);
    be32(p, 1);
    p.insert(p.end(), {'d', 'e', 's', 'c'});
    // 128 bytes of header, 4 of tag count and one table entry of 12 bytes: the tag's data starts
    // at 144.
    be32(p, 144);
    be32(p, static_cast<uint32_t>(tag.size()));
    p.insert(p.end(), tag.begin(), tag.end());
    // The size in the first 4 bytes can be filled in now that nothing more is appended.
    const uint32_t size = static_cast<uint32_t>(p.size());
    for (int k = 0; k < 4; ++k) p[static_cast<size_t>(k)] = static_cast<uint8_t>(size >> (24 - 8 * k));
    return p;
}

TEST(ICCProfile, Description) {
    EXPECT_EQ(IEICCProfileDescription(ProfileWithDescription(false, "sRGB IEC61966-2.1")), "sRGB IEC61966-2.1");
    EXPECT_EQ(IEICCProfileDescription(ProfileWithDescription(true, "Display P3")), "Display P3");
    std::vector<uint8_t> broken = ProfileWithDescription(false, "x");
    // The table entry starts at 132, its offset field at 136, and 139 is that field's low byte.
    // 144 (0x90) becomes 240, beyond the 158 bytes of this profile.
    broken[128 + 4 + 4 + 3] = 0xF0; // the tag's offset beyond the profile
    EXPECT_EQ(IEICCProfileDescription(broken), "");
    EXPECT_EQ(IEICCProfileDescription(std::vector<uint8_t>(10, 0)), "");
    // Padding after the size the header gives is allowed (and not read).
    std::vector<uint8_t> padded = ProfileWithDescription(false, "padded");
    padded.resize(padded.size() + 7, 0);
    EXPECT_TRUE(IEICCProfileIsValid(padded));
    EXPECT_EQ(IEICCProfileDescription(padded), "padded");
    // A size beyond the bytes is not a profile.
    std::vector<uint8_t> cut = ProfileWithDescription(false, "cut");
    cut.pop_back();
    EXPECT_FALSE(IEICCProfileIsValid(cut));
}

TEST(UTF16, RoundTripAndBadInput) {
    const std::string s = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(IEUTF16ToUTF8(IEUTF8ToUTF16(s)), s);
    EXPECT_EQ(IEUTF8ToUTF16(s).size(), 5u); // the emoji takes a surrogate pair
    // A lead byte without its second gives one replacement character; the overlong pair below
    // gives one for each byte.
    EXPECT_EQ(IEUTF8ToUTF16("\xC3"), std::u16string(1, u'\xFFFD'));
    EXPECT_EQ(IEUTF8ToUTF16("\xC0\xAF"), std::u16string(2, u'\xFFFD')); // overlong
    // Half a surrogate pair has no UTF-8 form, so U+FFFD takes its place.
    EXPECT_EQ(IEUTF16ToUTF8(std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
}

// ---------------------------------------------------------------- exiftool and libtiff

bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// exiftool's values of a file, numbers as numbers: "Make" -> "Canon". The first of equal names wins.
std::map<std::string, std::string> ExifTool(const std::string& path, const std::string& options = "") {
    std::map<std::string, std::string> m;
    // With -args exiftool prints lines like -Make=Canon; -n gives raw numbers and -a keeps
    // repeated names.
    std::istringstream in(RunCommand("exiftool -args -n -a " + options + " '" + path + "' 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        // The split is at the first '=', so a value may contain more of them. Lines of another
        // form are skipped.
        if (line.empty() || line[0] != '-' || eq == std::string::npos) continue;
        // emplace doesn't replace an entry, which is why the first of equal names stays.
        m.emplace(line.substr(1, eq - 1), line.substr(eq + 1));
    }
    return m;
}

// ExiftoolReadsWhatWeWrite holds the matching expected texts, so a value changed here has to
// change there too.
TIOParamsVals CameraParams() {
    TIOParamsVals p = ExifParams();
    p.EXIF_MAKE = "Vellumor Camera";
    p.EXIF_MODEL = "VC-1";
    p.EXIF_DATETIME = "2025:01:02 03:04:05";
    p.EXIF_ARTIST = "A. Painter";
    p.EXIF_COPYRIGHT = "(c) 2025";
    p.EXIF_EXPOSURETIME = 0.004;
    p.EXIF_FNUMBER = 2.8;
    p.EXIF_ISOSPEEDRATINGS0 = 400;
    p.EXIF_FLASH = 16;
    p.EXIF_FOCALLENGTH = 35;
    p.EXIF_EXPOSUREBIASVALUE = -0.5;
    p.EXIF_DATETIMEORIGINAL = "2025:01:02 03:04:05";
    p.EXIF_USERCOMMENTCODE = "UNICODE";
    // The literal is split because \x9Fe would be read as one hex escape.
    p.EXIF_USERCOMMENT = "Gr\xC3\xBC\xC3\x9F" "e";
    p.EXIF_XPTITLE = "Titel \xE2\x82\xAC";
    p.EXIF_GPSVERSIONID = "2.2.0.0";
    p.EXIF_GPSLATITUDEREF = "N";
    // exiftool gives the three fields as a single number: 48 + 8/60 + 30/3600 = 48.14166...
    p.EXIF_GPSLATITUDEDEGREES = 48;
    p.EXIF_GPSLATITUDEMINUTES = 8;
    p.EXIF_GPSLATITUDESECONDS = 30;
    p.EXIF_GPSLONGITUDEREF = "W";
    p.EXIF_GPSLONGITUDEDEGREES = 11;
    p.EXIF_GPSLONGITUDEMINUTES = 34;
    p.EXIF_GPSLONGITUDESECONDS = 15;
    p.EXIF_GPSALTITUDEREF = "0";
    p.EXIF_GPSALTITUDE = 519.5;
    p.EXIF_GPSMAPDATUM = "WGS-84";
    p.EXIF_GPSDATESTAMP = "2025:01:02";
    // The last two records share a dataset; exiftool joins them as "key1, key2".
    p.IPTC_INFO = {{2, 5, {'O', 'b', 'j', 'e', 'c', 't'}}, {2, 25, {'k', 'e', 'y', '1'}}, {2, 25, {'k', 'e', 'y', '2'}}};
    p.XMP_INFO = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                 "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                 "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
                 "<dc:format>image/tiff</dc:format></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
    return p;
}

TEST(TIFFMetaInterop, ExiftoolReadsWhatWeWrite) {
    if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    TempDir dir;
    const std::string path = dir.File("camera.tif");
    TIOParamsVals p = CameraParams();
    ASSERT_TRUE(SaveTIFFFile(path, SmallPage(), p));
    const auto m = ExifTool(path);
    const std::pair<const char*, const char*> want[] = {
        {"Make", "Vellumor Camera"}, {"Model", "VC-1"}, {"ModifyDate", "2025:01:02 03:04:05"},
        {"Artist", "A. Painter"}, {"Copyright", "(c) 2025"}, {"ExposureTime", "0.004"}, {"FNumber", "2.8"},
        {"ISO", "400"}, {"Flash", "16"}, {"FocalLength", "35"}, {"ExposureCompensation", "-0.5"},
        {"DateTimeOriginal", "2025:01:02 03:04:05"}, {"UserComment", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"XPTitle", "Titel \xE2\x82\xAC"}, {"GPSVersionID", "2 2 0 0"}, {"GPSLatitudeRef", "N"},
        {"GPSLatitude", "48.1416666666667"}, {"GPSLongitudeRef", "W"}, {"GPSLongitude", "11.5708333333333"},
        {"GPSAltitudeRef", "0"}, {"GPSAltitude", "519.5"}, {"GPSMapDatum", "WGS-84"}, {"GPSDateStamp", "2025:01:02"},
        {"ObjectName", "Object"}, {"Keywords", "key1, key2"}, {"Format", "image/tiff"}, {"ExifVersion", "0220"},
    };
    // The placeholder keeps at() from throwing for an absent key and makes the gap plain in the
    // failure message.
    for (const auto& [key, value] : want) EXPECT_EQ(m.count(key) ? m.at(key) : "<missing>", value) << key;
    EXPECT_EQ(m.count("ColorSpace") ? m.at("ColorSpace") : "<missing>", "65535"); // required, nobody gave one
    EXPECT_EQ(m.count("FlashpixVersion") ? m.at("FlashpixVersion") : "<missing>", "0100");
    // exiftool's validation finds nothing wrong but the GPS processing method (which only cameras know)
    // and the XP title's standing as a Windows tag.
    std::istringstream v(RunCommand("exiftool -validate -warning -a -s3 '" + path + "' 2>&1"));
    // Lines that pass are the summary, which starts with a digit and contains " Warning", and the
    // two known exceptions. Anything else fails, errors of the tool included, as 2>&1 brings them
    // in.
    for (std::string line; std::getline(v, line);)
        if (!(std::isdigit(static_cast<unsigned char>(line[0])) && line.find(" Warning") != std::string::npos) &&
            line.find("GPSProcessingMethod") == std::string::npos &&
            line.find("XPTitle") == std::string::npos)
            ADD_FAILURE() << "exiftool -validate: " << line;
}

TEST(TIFFMetaInterop, LibtiffReadsOurMetadataWithoutWarnings) {
    if (!HaveTool("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
    TempDir dir;
    const std::string path = dir.File("camera.tif");
    TIOParamsVals p = CameraParams();
    p.EXIF_XPTITLE.clear(); // a Windows tag libtiff does not know (it warns about it)
    std::vector<uint8_t> icc = ProfileWithDescription(false, "Test RGB");
    p.InputICCProfile = icc;
    ASSERT_TRUE(SaveTIFFFile(path, SmallPage(), p));
    // libtiff sends its warnings to stderr, so without 2>&1 the searches below would miss them.
    const std::string info = RunCommand("tiffinfo '" + path + "' 2>&1");
    EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    EXPECT_NE(info.find("Make: Vellumor Camera"), std::string::npos) << info;
    EXPECT_NE(info.find("ICC Profile: <present>, " + std::to_string(icc.size()) + " bytes"), std::string::npos) << info;
    const std::string dump = RunCommand("tiffdump '" + path + "' 2>&1");
    EXPECT_EQ(dump.find("Warning"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Error"), std::string::npos) << dump;
}

// exiftool writes EXIF, GPS, IPTC and XMP into a file (in both byte orders); we read it, write it
// again, and exiftool finds the same values in our file.
TEST(TIFFMetaInterop, ExiftoolMetadataSurvivesOurReadAndWrite) {
    if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "MM" : "II");
        TempDir dir;
        const std::string src = dir.File("src.tif");
        // The source page from libtiff-free bytes: our builder, in the wanted byte order.
        TTiffBuilder b(bigEndian);
        b.Long(256, 2);
        b.Long(257, 2);
        b.Short(258, 8);
        b.Short(262, 1);
        b.Strip({1, 2, 3, 4}, 2);
        const std::vector<uint8_t> bytes = b.Build();
        {
            std::ofstream o(src, std::ios::binary);
            o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        // Flash# sets the raw number instead of a description. The single quotes keep values with
        // blanks whole in the shell.
        const std::string set =
            "exiftool -q -overwrite_original -Make=Maker -Model=M2 -Artist=Someone -ExposureTime=1/125 -FNumber=5.6 "
            "-ISO=200 -ExposureCompensation=-1/3 -Flash#=1 -DateTimeOriginal='2024:05:06 07:08:09' "
            "-UserComment='hello there' -GPSLatitude=51.5 -GPSLatitudeRef=S -GPSLongitude=0.125 -GPSLongitudeRef=E "
            "-GPSAltitude=12 -GPSAltitudeRef=1 -GPSMapDatum=WGS-84 -IPTC:ObjectName=Thing -IPTC:Keywords=alpha "
            "-XMP-dc:Title=Heading -XPComment='wide text' -IFD0:Rating=3 '" + src + "' 2>&1";
        // -q silences exiftool when all goes well and 2>&1 adds its errors, so any output is a
        // failure.
        ASSERT_EQ(RunCommand(set), "");
        const auto before = ExifTool(src);
        ASSERT_EQ(before.count("GPSLatitude"), 1u) << "exiftool did not write GPS";

        const TLoaded in = LoadTIFFFile(src);
        ASSERT_FALSE(in.aborted);
        EXPECT_TRUE(in.params.EXIF_HASEXIF);
        EXPECT_EQ(in.params.EXIF_MAKE, "Maker");
        EXPECT_EQ(in.params.EXIF_ISOSPEEDRATINGS0, 200);
        EXPECT_EQ(in.params.EXIF_USERCOMMENT, "hello there");
        EXPECT_EQ(in.params.EXIF_GPSLATITUDEREF, "S");
        EXPECT_EQ(in.params.EXIF_GPSVERSIONID, "2.3.0.0");
        EXPECT_EQ(in.params.EXIF_XPCOMMENT, "wide text");
        EXPECT_EQ(in.params.EXIF_XPRATING, 3);
        EXPECT_NE(in.params.XMP_INFO.find("Heading"), std::string::npos);

        const std::string out = dir.File("out.tif");
        TIOParamsVals p = in.params;
        ASSERT_TRUE(SaveTIFFFile(out, in.bmp, p));
        const auto after = ExifTool(out);
        // Both sides are exiftool's own readings, so the way it prints numbers doesn't matter.
        for (const char* key : {"Make", "Model", "Artist", "ExposureTime", "FNumber", "ISO", "ExposureCompensation", "Flash",
                                "DateTimeOriginal", "UserComment", "GPSLatitude", "GPSLatitudeRef", "GPSLongitude",
                                "GPSLongitudeRef", "GPSAltitude", "GPSAltitudeRef", "GPSMapDatum", "GPSVersionID",
                                "ObjectName", "Keywords", "Title", "XPComment", "Rating", "ExifVersion"}) {
            ASSERT_EQ(before.count(key), 1u) << key;
            EXPECT_EQ(after.count(key) ? after.at(key) : "<missing>", before.at(key)) << key;
        }
    }
}

// The EXIF of one page of a big-endian document replaced: the document stays big-endian, the other
// page keeps its bytes, and exiftool reads the new values.
TEST(TIFFMetaInject, BigEndianDocumentKeepsItsOrderAndOtherPages) {
    TTiffBuilder b(true);
    for (int k = 0; k < 2; ++k) {
        b.NewPage();
        b.Long(256, 3);
        b.Long(257, 2);
        b.Short(258, 8);
        b.Short(262, 1);
        b.Add(271, 2, {'O', 'l', 'd', 'M', 'a', 'k', 'e', 0});
        // The first pixel is the page number, so the two pages differ in their pixels.
        b.Strip({static_cast<uint8_t>(k), 2, 3, 4, 5, 6}, 2);
    }
    const std::vector<uint8_t> src = b.Build();
    TTIFFDocument doc;
    ASSERT_TRUE(doc.Load(src));
    TIOParamsVals p;
    p.EXIF_HASEXIF = true;
    p.EXIF_MODEL = "New Model";
    p.EXIF_FNUMBER = 8;
    p.EXIF_GPSVERSIONID = "2.2.0.0";
    p.EXIF_GPSLONGITUDEREF = "E";
    p.EXIF_GPSLONGITUDEDEGREES = 7.5;
    TMemoryStream out;
    bool aborted = false;
    TProgressRec rec;
    rec.Aborting = &aborted;
    // Pages count from 0, so this is the second one. The call returns 2 here, and 0 for a page out
    // of range.
    ASSERT_EQ(TIFFInjectEXIF(doc, 1, p, out, rec), 2);
    ASSERT_FALSE(aborted);
    const std::vector<uint8_t> bytes(out.Memory(), out.Memory() + out.Size());
    ASSERT_EQ(bytes[0], 'M');
    const TLoaded first = LoadTIFFBytes(bytes, 0), second = LoadTIFFBytes(bytes, 1);
    const TLoaded srcFirst = LoadTIFFBytes(src, 0), srcSecond = LoadTIFFBytes(src, 1);
    EXPECT_EQ(first.params.EXIF_MAKE, "OldMake");
    // Its Make is an ordinary tag of the page; with no EXIF directory the flag stays false.
    EXPECT_FALSE(first.params.EXIF_HASEXIF);
    // The EXIF group of the page replaced, Make included (the record has none).
    EXPECT_EQ(second.params.EXIF_MAKE, "");
    EXPECT_EQ(second.params.EXIF_MODEL, "New Model");
    EXPECT_EQ(second.params.EXIF_FNUMBER, 8);
    EXPECT_EQ(second.params.EXIF_GPSLONGITUDEDEGREES, 7.5);
    // The rows' pixel bytes (not their padding).
    auto pixels = [](const TIEBitmap& bmp) {
        std::vector<uint8_t> v;
        // Rounded up to whole bytes: 3 pixels of 8 bits give 3 bytes, 3 pixels of 24 bits give 9.
        const size_t n = (static_cast<size_t>(bmp.Width()) * static_cast<size_t>(IEBitsPerPixel(bmp.PixelFormat())) + 7) / 8;
        for (int y = 0; y < bmp.Height(); ++y) v.insert(v.end(), bmp.GetScanLine(y), bmp.GetScanLine(y) + n);
        return v;
    };
    EXPECT_EQ(pixels(first.bmp), pixels(srcFirst.bmp));
    EXPECT_EQ(pixels(second.bmp), pixels(srcSecond.bmp));
    // Shows that the two comparisons above could tell mixed-up pages apart.
    EXPECT_NE(pixels(first.bmp), pixels(second.bmp));
    // Comes after the checks that need no tool, so those run without exiftool too.
    if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    TempDir dir;
    const std::string path = dir.File("injected.tif");
    {
        std::ofstream o(path, std::ios::binary);
        o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // IFD0, the first page, is left out, so Model is that of the second.
    const auto m = ExifTool(path, "-IFD1:all -GPS:all -ExifIFD:all");
    EXPECT_EQ(m.count("Model") ? m.at("Model") : "<missing>", "New Model");
    EXPECT_EQ(m.count("FNumber") ? m.at("FNumber") : "<missing>", "8");
    EXPECT_EQ(m.count("GPSLongitude") ? m.at("GPSLongitude") : "<missing>", "7.5");
}

TEST(TIFFMetaInject, PageOutOfRangeWritesNothing) {
    TTiffBuilder b;
    b.Long(256, 1);
    b.Long(257, 1);
    b.Short(258, 8);
    b.Strip({9}, 1);
    TTIFFDocument doc;
    ASSERT_TRUE(doc.Load(b.Build()));
    TMemoryStream out;
    bool aborted = false;
    TProgressRec rec;
    rec.Aborting = &aborted;
    // The document has one page, so index 1 is one past the end. The caller can see this from the
    // result 0, the aborted flag and the empty stream.
    EXPECT_EQ(TIFFInjectEXIF(doc, 1, TIOParamsVals(), out, rec), 0);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(out.Size(), 0);
}

} // namespace
} // namespace vellumor::test
