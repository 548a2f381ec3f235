// Text access to the parameter record: GetProperty / SetProperty with one table built from the
// parameter lists, plus the keys that need special handling (setters, read-only keys, aliases,
// colour-map entries). Numbers use the C locale's notation whatever the process locale is.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "imagecore/params.h"

namespace vellumor {

namespace {

// The returned view points into the caller's text, so it lasts only as long as that text does.
// Characters pass through unsigned char because isspace is undefined for negative values; text
// made only of blanks ends as an empty view.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A whole decimal integer within 32 bits, with an optional sign and surrounding blanks.
std::optional<int32_t> ParseInt(std::string_view text) {
    text = Trim(text);
    // from_chars accepts a leading minus but no plus, so one plus is dropped by hand. A lone "+"
    // becomes empty and is rejected by the next test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // ec reports text without digits as well as overflow, such as "3000000000". The end test
    // rejects leftovers, so "12px" fails instead of giving 12.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// A finite decimal real with a point as separator.
std::optional<double> ParseReal(std::string_view text) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars also reads "inf" and "nan" without an error, which is why the value itself is
    // tested too.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Without a precision argument to_chars writes the shortest text that reads back as the same
// double, so 0.1 gives "0.1" and a get followed by a set loses nothing.
std::string FormatReal(double v) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

bool ParseBool(std::string_view text) {
    // A number decides first: "0" is false and "2" or "-1" is true. Other text counts as true only
    // when it spells "true" in some mix of letter case, so "yes" and empty text are false.
    if (const auto n = ParseInt(text)) return *n != 0;
    text = Trim(text);
    std::string up;
    for (char c : text) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return up == "TRUE";
}

std::string FormatRGB(TRGB c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }

// "r,g,b", red first; components outside 0..255 are clamped; anything else gives black.
TRGB ParseRGB(std::string_view text) {
    int comp[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const size_t comma = text.find(',');
        // The first two components must be followed by a comma and the third must not. "1,2"
        // therefore fails in the second pass and "1,2,3,4" in the third.
        if ((i < 2) != (comma != std::string_view::npos)) return kBlack;
        // For the last component comma is npos, and substr then takes the whole rest of the text.
        const auto v = ParseInt(text.substr(0, comma));
        if (!v) return kBlack;
        // "300,-5,10" becomes 255,0,10. A component too large for 32 bits never gets this far,
        // because ParseInt refuses it and the result is black.
        comp[i] = *v < 0 ? 0 : *v > 255 ? 255 : *v;
        if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
    }
    return TRGB::FromRGB(static_cast<uint8_t>(comp[0]), static_cast<uint8_t>(comp[1]), static_cast<uint8_t>(comp[2]));
}

// TGA_DATE travels as "YYYY-MM-DD HH:MM:SS" in UTC.
std::string FormatDate(std::time_t t) {
    std::tm tm{};
    // gmtime_r returns null when the year does not fit in tm_year; the text of time 0 stands in
    // for such a value.
    if (!gmtime_r(&t, &tm)) return "1970-01-01 00:00:00";
    // Six ints of up to 11 characters, five separators and the terminator need 72 bytes, so even
    // extreme years fit.
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::time_t ParseDate(std::string_view text) {
    const std::string s(Trim(text));
    std::tm tm{};
    int consumed = 0;
    // %n stores how many characters were read and does not count towards the result, so a full
    // match returns 6. Comparing consumed with the length then rejects trailing text, and the ||
    // keeps consumed from being used after a partial match.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        static_cast<size_t>(consumed) != s.size())
        return 0;
    // These limits apply to the numbers as written, with months 1..12, so the test has to come
    // before the shift to tm's own counting below. Second 60 is let through for leap seconds.
    // Rejected text gives 0, the same value as the start of 1970.
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return 0;
    // tm counts years from 1900 and months from 0; FormatDate adds the same offsets back.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC, matching gmtime_r in FormatDate; mktime would shift the
    // value by the local time zone. It also carries second 60 over into the next minute.
    return timegm(&tm);
}

// The last value of each one-byte enumeration: text outside 0..last gives the key's fallback.
template <typename E> constexpr int EnumLast();
// The general template has no body, so an enumeration used in SetEnum without a line here does not
// build. When an enumerator is added after the last one, its line must change too, or SetEnum
// replaces the new value with the fallback.
template <> constexpr int EnumLast<TIOTIFFCompression>() { return ioTIFF_UNKNOWN; }
template <> constexpr int EnumLast<TIOTIFFPhotometInterpret>() { return ioTIFF_CIELAB; }
template <> constexpr int EnumLast<TIOJPEGColorspace>() { return ioJPEG_YCbCrK; }
template <> constexpr int EnumLast<TIOByteOrder>() { return ioLittleEndian; }
template <> constexpr int EnumLast<TIOPCXCompression>() { return ioPCX_RLE; }
template <> constexpr int EnumLast<TIOPDFCompression>() { return ioPDF_LZW; }
template <> constexpr int EnumLast<TIOPSCompression>() { return ioPS_JPEG; }
template <> constexpr int EnumLast<TIOJPEGDctMethod>() { return ioJPEG_FLOAT; }
template <> constexpr int EnumLast<TIOJPEGCromaSubsampling>() { return ioJPEG_NONE; }
template <> constexpr int EnumLast<TIOJPEGScale>() { return ioJPEG_EIGHTH; }
template <> constexpr int EnumLast<TIOJ2000ColorSpace>() { return ioJ2000_YCbCr; }
template <> constexpr int EnumLast<TIOJ2000ScalableBy>() { return ioJ2000_Resolution; }
template <> constexpr int EnumLast<TIOBMPVersion>() { return ioBMP_BMOS2V2; }
template <> constexpr int EnumLast<TIOBMPCompression>() { return ioBMP_RLE; }
template <> constexpr int EnumLast<TIOBMPRAWChannelOrder>() { return coBGR; }
template <> constexpr int EnumLast<TIOBMPRAWPlanes>() { return plPlanar; }
template <> constexpr int EnumLast<TIOBMPRAWDataFormat>() { return dfTextHex; }

using P = TIOParamsVals;
using Getter = std::string (*)(const P&);
using Setter = void (*)(P&, const std::string&);
// Plain function pointers are enough because the lambdas in BuildKeys capture nothing. The getter
// must be present, since GetProperty calls it untested; SetProperty tests only the setter.
struct Accessor {
    Getter get = nullptr;
    Setter set = nullptr; // null: read-only
};

// M is a pointer to a member given as a template argument, so each field gets its own ordinary
// function and a table entry needs no further data.
template <auto M> std::string GetInt(const P& p) { return std::to_string(p.*M); }
// Text that does not parse still overwrites the field, with F; the old value is not kept.
template <auto M, int F> void SetInt(P& p, const std::string& v) { p.*M = ParseInt(v).value_or(F); }
template <auto M> std::string GetBool(const P& p) { return p.*M ? "1" : "0"; }
template <auto M> void SetBool(P& p, const std::string& v) { p.*M = ParseBool(v); }
template <auto M> std::string GetReal(const P& p) { return FormatReal(p.*M); }
template <auto M> void SetReal(P& p, const std::string& v) { p.*M = ParseReal(v).value_or(0.0); }
template <auto M> std::string GetStr(const P& p) { return p.*M; }
template <auto M> void SetStr(P& p, const std::string& v) { p.*M = v; }
template <auto M> std::string GetRGB(const P& p) { return FormatRGB(p.*M); }
template <auto M> void SetRGB(P& p, const std::string& v) { p.*M = ParseRGB(v); }
template <auto M> std::string GetEnum(const P& p) { return std::to_string(static_cast<int>(p.*M)); }
template <auto M, int F> void SetEnum(P& p, const std::string& v) {
    using E = std::remove_reference_t<decltype(p.*M)>;
    // p.*M is an lvalue, so its decltype is a reference that has to be stripped before EnumLast
    // can be chosen. Unreadable text becomes F here, and a readable number outside the range, such
    // as "-1", becomes F in the next line.
    const int32_t n = ParseInt(v).value_or(F);
    p.*M = static_cast<E>(n >= 0 && n <= EnumLast<E>() ? n : F);
}

std::unordered_map<std::string, Accessor> BuildKeys() {
    std::unordered_map<std::string, Accessor> m;
    // Keys with special handling come first; the generic rows below do not replace them.
    m.emplace("FILENAME", Accessor{[](const P& p) { return p.FILENAME; }, nullptr});
    m.emplace("FILETYPE", Accessor{[](const P& p) { return std::to_string(p.FILETYPE); }, nullptr});
    m.emplace("FILETYPESTR", Accessor{[](const P& p) { return p.GetFileTypeStr(); }, nullptr});
    m.emplace("COLORMAPCOUNT", Accessor{[](const P& p) { return std::to_string(p.COLORMAPCOUNT); }, nullptr});
    // With a null setter a write to the key is ignored without any notice, while reads work as
    // usual.
    m.emplace("TIFF_IMAGECOUNT", Accessor{&GetInt<&P::TIFF_IMAGECOUNT>, nullptr});
    m.emplace("GIF_IMAGECOUNT", Accessor{&GetInt<&P::GIF_IMAGECOUNT>, nullptr});
    m.emplace("PSD_HASPREMULTIPLIEDALPHA", Accessor{&GetBool<&P::PSD_HASPREMULTIPLIEDALPHA>, nullptr});
    // All four index keys write through SetImageIndex, so none of them sets its field directly.
    // Each still reads its own field, and unreadable text selects index 0.
    const Setter setIndex = [](P& p, const std::string& v) { p.SetImageIndex(ParseInt(v).value_or(0)); };
    m.emplace("IMAGEINDEX", Accessor{&GetInt<&P::IMAGEINDEX>, setIndex});
    m.emplace("TIFF_IMAGEINDEX", Accessor{&GetInt<&P::TIFF_IMAGEINDEX>, setIndex});
    m.emplace("GIF_IMAGEINDEX", Accessor{&GetInt<&P::GIF_IMAGEINDEX>, setIndex});
    m.emplace("DCX_IMAGEINDEX", Accessor{&GetInt<&P::DCX_IMAGEINDEX>, setIndex});
    m.emplace("IMAGECOUNT", Accessor{&GetInt<&P::IMAGECOUNT>,
                                     [](P& p, const std::string& v) { p.SetImageCount(ParseInt(v).value_or(0)); }});
    // Resolutions also go through their setters, and unreadable text asks for 1, not 0.
    m.emplace("DPIX", Accessor{&GetInt<&P::DPIX>, [](P& p, const std::string& v) { p.SetDpiX(ParseInt(v).value_or(1)); }});
    m.emplace("DPIY", Accessor{&GetInt<&P::DPIY>, [](P& p, const std::string& v) { p.SetDpiY(ParseInt(v).value_or(1)); }});
    m.emplace("TIFF_ORIENTATION",
              Accessor{&GetInt<&P::TIFF_ORIENTATION>,
                       [](P& p, const std::string& v) { p.SetTIFF_Orientation(ParseInt(v).value_or(1)); }});
    m.emplace("ENABLEADJUSTORIENTATION",
              Accessor{&GetBool<&P::ENABLEADJUSTORIENTATION>,
                       [](P& p, const std::string& v) { p.SetEnableAdjustOrientation(ParseBool(v)); }});
    // The key differs from the field name here, so the macros below, which use one name for both,
    // could not produce this entry.
    m.emplace("JPEG_ORIGINALWIDTH", Accessor{&GetInt<&P::ORIGINALWIDTH>, &SetInt<&P::ORIGINALWIDTH, 0>});
    m.emplace("JPEG_ORIGINALHEIGHT", Accessor{&GetInt<&P::ORIGINALHEIGHT>, &SetInt<&P::ORIGINALHEIGHT, 0>});
    m.emplace("TGA_DATE", Accessor{[](const P& p) { return FormatDate(p.TGA_DATE); },
                                   [](P& p, const std::string& v) { p.TGA_DATE = ParseDate(v); }});

// The list included below expands to one emplace per row. N serves both as the key text and as the
// member name, F is the fallback for unreadable text, and the default D is not needed here.
#define IEP_INT(N, D, F) m.emplace(#N, Accessor{&GetInt<&P::N>, &SetInt<&P::N, F>});
#define IEP_BOOL(N, D) m.emplace(#N, Accessor{&GetBool<&P::N>, &SetBool<&P::N>});
#define IEP_REAL(N, D) m.emplace(#N, Accessor{&GetReal<&P::N>, &SetReal<&P::N>});
#define IEP_STR(N, D) m.emplace(#N, Accessor{&GetStr<&P::N>, &SetStr<&P::N>});
#define IEP_RGB(N, D) m.emplace(#N, Accessor{&GetRGB<&P::N>, &SetRGB<&P::N>});
#define IEP_ENUM(N, T, D, F) m.emplace(#N, Accessor{&GetEnum<&P::N>, &SetEnum<&P::N, F>});
#include "imagecore/params_list.inc"
#undef IEP_INT
#undef IEP_BOOL
#undef IEP_REAL
#undef IEP_STR
#undef IEP_RGB
#undef IEP_ENUM
// Rows of this second list carry no fallback, so unreadable integers are stored as 0.
#define IEX_INT(N) m.emplace(#N, Accessor{&GetInt<&P::N>, &SetInt<&P::N, 0>});
#define IEX_REAL(N) m.emplace(#N, Accessor{&GetReal<&P::N>, &SetReal<&P::N>});
#define IEX_STR(N) m.emplace(#N, Accessor{&GetStr<&P::N>, &SetStr<&P::N>});
#define IEX_BOOL(N) m.emplace(#N, Accessor{&GetBool<&P::N>, &SetBool<&P::N>});
#include "imagecore/exif_list.inc"
#undef IEX_INT
#undef IEX_REAL
#undef IEX_STR
#undef IEX_BOOL
    return m;
}

const std::unordered_map<std::string, Accessor>& Keys() {
    // The table is built on the first call, which the language guarantees happens once even with
    // several threads, and it is const afterwards, so lookups need no lock.
    static const std::unordered_map<std::string, Accessor> keys = BuildKeys();
    return keys;
}

// Upper case, control characters removed.
std::string NormalizeKey(const std::string& key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        const auto u = static_cast<unsigned char>(c);
        // "dpix" followed by a line break thus finds "DPIX". Spaces are kept, so "DPI X" does not
        // match. As lookups are upper case, a table key containing a lower-case letter could not
        // be reached.
        if (u < 0x20 || u == 0x7F) continue;
        out.push_back(static_cast<char>(std::toupper(u)));
    }
    return out;
}

constexpr std::string_view kColorMapItem = "COLORMAPITEM";
constexpr const char* kInvalidProperty = "INVALID PROPERTY";

// Index of a "COLORMAPITEMn" key, or nullopt for any other key.
std::optional<int32_t> ColorMapIndex(const std::string& key) {
    // A bare "COLORMAPITEM" has no digits and is treated as an ordinary key; "COLORMAPITEM12"
    // gives 12.
    if (key.size() <= kColorMapItem.size() || key.compare(0, kColorMapItem.size(), kColorMapItem) != 0)
        return std::nullopt;
    const std::string_view digits = std::string_view(key).substr(kColorMapItem.size());
    // from_chars would accept a minus sign, so digits are checked first. Callers rely on the index
    // never being negative when they cast it to size_t.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

} // namespace

std::string TIOParamsVals::GetProperty(const std::string& key) const {
    const std::string k = NormalizeKey(key);
    if (const auto idx = ColorMapIndex(k)) {
        // The count and the vector are separate members that can disagree, so the index has to lie
        // below both before the vector is read.
        if (*idx < COLORMAPCOUNT && static_cast<size_t>(*idx) < COLORMAP.size())
            return FormatRGB(COLORMAP[static_cast<size_t>(*idx)]);
        return kInvalidProperty;
    }
    const auto& keys = Keys();
    const auto it = keys.find(k);
    // An unknown key is reported through the returned text itself, not by an exception or a flag.
    return it == keys.end() ? std::string(kInvalidProperty) : it->second.get(*this);
}

void TIOParamsVals::SetProperty(const std::string& key, const std::string& value) {
    const std::string k = NormalizeKey(key);
    if (const auto idx = ColorMapIndex(k)) {
        // Only entries that exist can be set: the colour map never grows through text access.
        if (*idx < COLORMAPCOUNT && static_cast<size_t>(*idx) < COLORMAP.size())
            COLORMAP[static_cast<size_t>(*idx)] = ParseRGB(value);
        return;
    }
    const auto& keys = Keys();
    const auto it = keys.find(k);
    // Unknown and read-only keys are both skipped silently, so a caller who needs to know must
    // read the property back.
    if (it != keys.end() && it->second.set) it->second.set(*this, value);
}

} // namespace vellumor
