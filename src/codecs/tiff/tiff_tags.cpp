/*
 * Decodes the directories of a TIFF stream and turns their entries into typed values. A load reads
 * the "II" or "MM" mark, follows the linked directories and copies one of them into a TTIFFEnv,
 * whose byte order, base offset and stream size the value readers then use. The readers look an
 * entry up by tag and take its value from the entry's own four-byte field when it fits there, else
 * from the stream at the stored offset. A directory must therefore be loaded before a value is
 * asked for, and the stream must outlive the TTIFFEnv. The content tests at the end run the same
 * load on directory 0 and look for telling tags.
 */
#include "codecs/tiff/tiff_tags.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace vellumor {

namespace {

// Reads n bytes at file offset `offset` (BaseOffset added) when the stream holds all of them.
bool ReadAt(const TTIFFEnv& env, int64_t offset, void* buf, int64_t n) {
    // StreamSize is filled in by TIFFReadIFD or TIFFLoadDirectory; before either has run it is 0
    // and no data can be read through here.
    if (!env.Stream || offset < 0 || n < 0) return false;
    const int64_t pos = offset + env.BaseOffset;
    // The length is compared with the room left after pos rather than added to pos, so a huge n
    // cannot overflow the sum.
    if (pos < 0 || pos > env.StreamSize || n > env.StreamSize - pos) return false;
    env.Stream->SetPosition(pos);
    return env.Stream->ReadExact(buf, n);
}

// The value is built by shifts from single bytes, so the result is the same on a host of either
// byte order and p needs no alignment.
uint16_t Get16(const TTIFFEnv& env, const uint8_t* p) {
    return env.IntelOrder ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Get32(const TTIFFEnv& env, const uint8_t* p) {
    // Each byte is widened to unsigned 32 bits before its shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return env.IntelOrder ? (uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24))
                          : ((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

// The pointer leads into env.Entries, so it is valid only until the next load or TIFFFreeTags on
// the same env.
const TTIFFTAG* FindEntry(const TTIFFEnv& env, uint16_t tag) {
    const int i = TIFFFindTAG(tag, env);
    return i < 0 ? nullptr : &env.Entries[static_cast<size_t>(i)];
}

// The inline SHORT of an entry: low half for "II", high half for "MM" (the value field was swapped whole).
uint32_t InlineShort(const TTIFFEnv& env, const TTIFFTAG& e) { return env.IntelOrder ? (e.DataPos & 0xFFFF) : (e.DataPos >> 16); }
uint32_t InlineByte(const TTIFFEnv& env, const TTIFFTAG& e) { return env.IntelOrder ? (e.DataPos & 0xFF) : (e.DataPos >> 24); }

// The value field's four bytes in file order.
void ValueFieldBytes(const TTIFFEnv& env, const TTIFFTAG& e, uint8_t out[4]) {
    const uint32_t v = e.DataPos;
    if (env.IntelOrder) {
        out[0] = static_cast<uint8_t>(v);
        out[1] = static_cast<uint8_t>(v >> 8);
        out[2] = static_cast<uint8_t>(v >> 16);
        out[3] = static_cast<uint8_t>(v >> 24);
    } else {
        out[0] = static_cast<uint8_t>(v >> 24);
        out[1] = static_cast<uint8_t>(v >> 16);
        out[2] = static_cast<uint8_t>(v >> 8);
        out[3] = static_cast<uint8_t>(v);
    }
}

// Upper limit in bytes for text data; it also bounds the memory TIFFReadString takes before it
// knows whether the stream holds the text.
constexpr uint32_t kMaxString = 0xFFFFF;

} // namespace

// Callers use the 0 of an unknown type as a sign to reject the entry, so it must stay distinct
// from the real sizes.
int TIFFTypeSize(uint16_t type) {
    switch (type) {
    case ftByte: case ftAscii: case ftSByte: case ftUndefined: return 1;
    case ftShort: case ftSShort: return 2;
    case ftLong: case ftSLong: case ftFloat: return 4;
    case ftRational: case ftSRational: case ftDouble: return 8;
    default: return 0;
    }
}

namespace {
// Loads the entries of the directory at stream position pos that the stream holds (n announced),
// converted to host order. Returns whether any was loaded.
bool LoadEntries(TTIFFEnv& env, int64_t pos, uint16_t n) {
    TStream& s = *env.Stream;
    // A directory cut off by the end of the stream yields its complete entries. With a stream of
    // 100 bytes, pos 50 and 10 entries announced, 48 bytes remain after the count, so 4 entries
    // are loaded.
    const int64_t avail = std::max<int64_t>(0, env.StreamSize - (pos + 2));
    const int64_t have = std::min<int64_t>(n, avail / 12);
    std::vector<uint8_t> raw(static_cast<size_t>(have * 12));
    s.SetPosition(pos + 2);
    if (have > 0 && !s.ReadExact(raw.data(), have * 12)) return false;
    env.Entries.resize(static_cast<size_t>(have));
    for (int64_t i = 0; i < have; ++i) {
        const uint8_t* p = raw.data() + i * 12;
        TTIFFTAG& t = env.Entries[static_cast<size_t>(i)];
        t.IdTag = Get16(env, p);
        t.DataType = Get16(env, p + 2);
        t.DataNum = Get32(env, p + 4);
        // The value field is converted as one 32-bit number whatever the type, which is right for
        // offsets and LONGs; shorter values need InlineShort, InlineByte or ValueFieldBytes to be
        // picked out again.
        t.DataPos = Get32(env, p + 8);
    }
    env.EntryCount = static_cast<uint16_t>(have);
    return have > 0;
}
} // namespace

bool TIFFReadIFD(int index, int64_t offset, TTIFFEnv& env, int& numi, std::vector<int64_t>* offsets) {
    numi = 0;
    env.Entries.clear();
    env.EntryCount = 0;
    if (offsets) offsets->clear();
    // The outputs are cleared before this test, so a failed call leaves no entries or offsets from
    // an earlier directory.
    if (!env.Stream) return false;
    TStream& s = *env.Stream;
    env.StreamSize = s.Size();
    std::unordered_set<int64_t> visited;
    bool loaded = false;
    while (offset != 0) {
        // The current offset is recorded before its link is read, so a directory that links to
        // itself also ends the walk.
        visited.insert(offset);
        const int64_t pos = offset + env.BaseOffset;
        if (pos < 0 || pos + 2 > env.StreamSize) break;
        s.SetPosition(pos);
        uint8_t b2[2];
        if (!s.ReadExact(b2, 2)) break;
        const uint16_t n = Get16(env, b2);
        if (n == 0) break;
        const int64_t linkPos = pos + 2 + int64_t{n} * 12;
        // Loading comes before the link is read, so a directory whose link field is cut off can
        // still be loaded, although it is then neither counted in numi nor added to offsets. With
        // index -1 this never matches and the walk only counts.
        if (numi == index) loaded = LoadEntries(env, pos, n);
        if (linkPos >= env.StreamSize) break;
        s.SetPosition(linkPos);
        uint8_t b4[4];
        if (!s.ReadExact(b4, 4)) break;
        int64_t next = Get32(env, b4);
        // A link is relative to BaseOffset and must point past the 8-byte header. With BaseOffset
        // 100 and a stream of 1000 bytes, 4 falls in the header and 950 lands at 1050, so both
        // become 0 and end the loop.
        if (visited.count(next) || next + env.BaseOffset < env.BaseOffset + 8 || next + env.BaseOffset >= env.StreamSize) next = 0;
        if (offsets) offsets->push_back(offset);
        ++numi;
        offset = next;
    }
    // Reached without a load when the chain is shorter than index or the wanted directory holds no
    // complete entry; numi still tells how many directories were counted.
    if (!loaded) {
        env.Entries.clear();
        env.EntryCount = 0;
        return false;
    }
    return true;
}

// Stream, BaseOffset and IntelOrder must already be set, for instance from a TTIFFChainIndex,
// because no header is read here.
bool TIFFLoadDirectory(int64_t offset, TTIFFEnv& env) {
    env.Entries.clear();
    env.EntryCount = 0;
    if (!env.Stream) return false;
    env.StreamSize = env.Stream->Size();
    const int64_t pos = offset + env.BaseOffset;
    if (pos < 0 || pos + 2 > env.StreamSize) return false;
    env.Stream->SetPosition(pos);
    uint8_t b2[2];
    if (!env.Stream->ReadExact(b2, 2)) return false;
    const uint16_t n = Get16(env, b2);
    return n != 0 && LoadEntries(env, pos, n);
}

bool TIFFIndexChain(TStream& stream, bool translateBase, TTIFFChainIndex& index) {
    index = TTIFFChainIndex{};
    TTIFFEnv env;
    env.Stream = &stream;
    // Taken before the header is read, since reading moves the position.
    env.BaseOffset = translateBase ? stream.Position() : 0;
    index.BaseOffset = env.BaseOffset;
    uint8_t h[8];
    if (!stream.ReadExact(h, 8) || !((h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M'))) return false;
    env.IntelOrder = h[0] == 'I';
    index.IntelOrder = env.IntelOrder;
    const uint32_t first = Get32(env, h + 4);
    int numi = 0;
    // The result is ignored because index -1 loads nothing and so always returns false; what
    // counts is the list of offsets. They are stored without BaseOffset. A valid header with no
    // usable directory still gives true with an empty list.
    if (first != 0) TIFFReadIFD(-1, first, env, numi, &index.Directories);
    return true;
}

// The header is read at the current position, but offsets count from the start of the stream.
// Bytes 2 and 3 of the header are not examined.
bool TIFFLoadTags(TStream& stream, int& numi, int index, TTIFFEnv& env) {
    numi = 0;
    env.Stream = &stream;
    env.BaseOffset = 0;
    env.Entries.clear();
    env.EntryCount = 0;
    uint8_t h[8];
    if (!stream.ReadExact(h, 8)) return false;
    if (h[0] == 'I' && h[1] == 'I') env.IntelOrder = true;
    else if (h[0] == 'M' && h[1] == 'M') env.IntelOrder = false;
    else return false;
    const uint32_t first = Get32(env, h + 4);
    if (first == 0) return false;
    return TIFFReadIFD(index, first, env, numi);
}

void TIFFFreeTags(TTIFFEnv& env) {
    // Only the entries are dropped; stream, byte order and offsets stay, so the env can be used
    // for another TIFFLoadDirectory.
    env.Entries.clear();
    env.Entries.shrink_to_fit();
    env.EntryCount = 0;
}

// A linear search that does not rely on the entries being sorted; when a tag occurs twice, the
// first entry wins.
int TIFFFindTAG(uint16_t tag, const TTIFFEnv& env) {
    for (size_t i = 0; i < env.Entries.size(); ++i)
        if (env.Entries[i].IdTag == tag) return static_cast<int>(i);
    return -1;
}

int TIFFGetDataLength(const TTIFFEnv& env, uint16_t tag) {
    const TTIFFTAG* e = FindEntry(env, tag);
    // The count is a number of values, not bytes, and is capped so that it cannot turn negative as
    // an int.
    return e ? static_cast<int>(std::min<uint32_t>(e->DataNum, INT32_MAX)) : 0;
}

// Neither the count nor the size of the type is checked, so the result is a value only for entries
// stored inline; for others it comes from the data offset.
uint32_t TIFFReadSingleValDef(const TTIFFEnv& env, uint16_t tag, uint32_t def) {
    const TTIFFTAG* e = FindEntry(env, tag);
    if (!e) return def;
    if (e->DataType == ftShort) return InlineShort(env, *e);
    if (e->DataType == ftByte) return InlineByte(env, *e);
    return e->DataPos;
}

double TIFFReadRationalIndex(const TTIFFEnv& env, uint16_t tag, int index, double def) {
    const TTIFFTAG* e = FindEntry(env, tag);
    if (!e || index < 0 || static_cast<uint32_t>(index) >= e->DataNum) return def;
    uint8_t b[8];
    // A rational takes 8 bytes and never fits in the value field, so DataPos is always an offset
    // here.
    if (!ReadAt(env, int64_t{e->DataPos} + 8 * int64_t{index}, b, 8)) return def;
    const uint32_t num = Get32(env, b);
    uint32_t den = Get32(env, b + 4);
    // A zero denominator counts as 1, so 72/0 reads as 72; TIFFReadNumber gives 0 for the same
    // data.
    if (den == 0) den = 1;
    if (e->DataType == ftSRational) return static_cast<double>(static_cast<int32_t>(num)) / static_cast<int32_t>(den);
    return static_cast<double>(num) / den;
}

double TIFFReadSingleRational(const TTIFFEnv& env, uint16_t tag) { return TIFFReadRationalIndex(env, tag, 0, 0.0); }

uint32_t TIFFReadIndexValN(const TTIFFEnv& env, uint16_t tag, int index, uint32_t def) {
    const TTIFFTAG* e = FindEntry(env, tag);
    if (!e || index < 0 || static_cast<uint32_t>(index) >= e->DataNum) return def;
    if (e->DataType == ftLong) {
        if (e->DataNum == 1) return e->DataPos;
        uint8_t b[4];
        return ReadAt(env, int64_t{e->DataPos} + 4 * int64_t{index}, b, 4) ? Get32(env, b) : def;
    }
    if (e->DataType == ftShort) {
        if (e->DataNum == 1) return InlineShort(env, *e);
        if (e->DataNum == 2) {
            // Two SHORTs fill the value field, and the first lies in the low half only for "II".
            // With "MM", the bytes 00 08 00 10 give DataPos 0x00080010: index 0 takes the high
            // half, 8, and index 1 the low half, 16.
            const bool low = (index == 0) == env.IntelOrder;
            return low ? (e->DataPos & 0xFFFF) : (e->DataPos >> 16);
        }
        uint8_t b[2];
        return ReadAt(env, int64_t{e->DataPos} + 2 * int64_t{index}, b, 2) ? Get16(env, b) : def;
    }
    return def;
}

int TIFFReadArrayIntegers(const TTIFFEnv& env, std::vector<uint32_t>& values, uint16_t tag) {
    values.clear();
    const TTIFFTAG* e = FindEntry(env, tag);
    if (!e || e->DataNum == 0) return 0;
    if (e->DataNum == 1) {
        values.push_back(e->DataType == ftShort ? InlineShort(env, *e) : e->DataPos);
        return 1;
    }
    if (e->DataType == ftShort && e->DataNum == 2) {
        values.push_back(TIFFReadIndexValN(env, tag, 0, 0));
        values.push_back(TIFFReadIndexValN(env, tag, 1, 0));
        return 2;
    }
    if (e->DataType != ftShort && e->DataType != ftLong) {
        // Neither SHORT nor LONG: every value takes the default of the indexed reader.
        return 0;
    }
    const int size = TIFFTypeSize(e->DataType);
    const int64_t pos = int64_t{e->DataPos} + env.BaseOffset;
    if (pos < 0 || pos >= env.StreamSize) return 0;
    // The count comes from the file and may be far too large, so it is limited to the whole values
    // left in the stream before memory is taken. With 10 bytes left, a LONG array announced as 5
    // values yields 2.
    const int64_t have = std::min<int64_t>(e->DataNum, (env.StreamSize - pos) / size);
    std::vector<uint8_t> raw(static_cast<size_t>(have * size));
    if (have == 0 || !ReadAt(env, e->DataPos, raw.data(), have * size)) return 0;
    values.resize(static_cast<size_t>(have));
    for (int64_t i = 0; i < have; ++i)
        values[static_cast<size_t>(i)] = size == 2 ? Get16(env, raw.data() + i * 2) : Get32(env, raw.data() + i * 4);
    return static_cast<int>(have);
}

std::vector<uint8_t> TIFFReadRawData(const TTIFFEnv& env, uint16_t tag) {
    std::vector<uint8_t> out;
    const TTIFFTAG* e = FindEntry(env, tag);
    if (!e || e->DataNum == 0) return out;
    const int64_t bytes = int64_t{e->DataNum} * std::max(1, TIFFTypeSize(e->DataType));
    // The count is taken as a byte count; data of 4 bytes or less sits in the value field.
    const int64_t n = e->DataNum;
    if (bytes <= 4) {
        uint8_t f[4];
        ValueFieldBytes(env, *e, f);
        out.assign(f, f + n);
        return out;
    }
    // Keeps a false count from causing an allocation larger than the stream itself.
    if (n > env.StreamSize) return out;
    out.resize(static_cast<size_t>(n));
    if (!ReadAt(env, e->DataPos, out.data(), n)) out.clear();
    return out;
}

std::string TIFFReadMiniString(const TTIFFEnv& env, uint16_t tag) {
    const TTIFFTAG* e = FindEntry(env, tag);
    if (!e || e->DataNum < 1 || e->DataNum > 4) return {};
    uint8_t f[4];
    ValueFieldBytes(env, *e, f);
    // The length is the entry's count, so a NUL that is counted stays in the string.
    return std::string(reinterpret_cast<const char*>(f), e->DataNum);
}

std::string TIFFReadString(const TTIFFEnv& env, uint16_t tag) {
    const TTIFFTAG* e = FindEntry(env, tag);
    if (!e) return {};
    if (e->DataNum <= 4) return TIFFReadMiniString(env, tag);
    if (e->DataNum > kMaxString) return {};
    std::string s(e->DataNum, '\0');
    if (!ReadAt(env, e->DataPos, s.data(), e->DataNum)) return {};
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

std::u16string TIFFReadWideString(const TTIFFEnv& env, uint16_t tag) {
    // Texts of one code unit sit in the value field: read as stored, in either byte order.
    const std::vector<uint8_t> raw = TIFFReadEntryBytes(env, tag, kMaxString);
    std::u16string s(raw.size() / 2, u'\0');
    // The XP texts are UTF-16 little-endian whatever the file's byte order.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(raw[i * 2] | (raw[i * 2 + 1] << 8));
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
}

std::vector<uint8_t> TIFFReadEntryBytes(const TTIFFEnv& env, uint16_t tag, uint32_t maxBytes) {
    std::vector<uint8_t> out;
    const TTIFFTAG* e = FindEntry(env, tag);
    const int size = e ? TIFFTypeSize(e->DataType) : 0;
    if (!e || size == 0 || e->DataNum == 0) return out;
    // Computed in 64 bits, because a large count times 8 would wrap in 32 bits and could pass the
    // limit below.
    const uint64_t bytes = uint64_t{e->DataNum} * static_cast<uint64_t>(size);
    if (bytes > maxBytes) return out;
    if (bytes <= 4) {
        uint8_t f[4];
        ValueFieldBytes(env, *e, f);
        out.assign(f, f + bytes);
        return out;
    }
    // Checked against the stream before the memory is taken.
    const int64_t pos = int64_t{e->DataPos} + env.BaseOffset;
    if (pos < 0 || pos > env.StreamSize || static_cast<int64_t>(bytes) > env.StreamSize - pos) return out;
    out.resize(static_cast<size_t>(bytes));
    if (!ReadAt(env, e->DataPos, out.data(), static_cast<int64_t>(bytes))) out.clear();
    return out;
}

// Value is written only when the result is true, so a caller can preset a fallback.
bool TIFFReadNumber(const TTIFFEnv& env, uint16_t tag, int index, double& value) {
    const TTIFFTAG* e = FindEntry(env, tag);
    const int size = e ? TIFFTypeSize(e->DataType) : 0;
    if (!e || size == 0 || e->DataType == ftAscii || index < 0 || static_cast<uint32_t>(index) >= e->DataNum) return false;
    uint8_t b[8];
    if (uint64_t{e->DataNum} * static_cast<uint64_t>(size) <= 4) {
        uint8_t f[4];
        ValueFieldBytes(env, *e, f);
        // The bytes are copied in file order, which lets the decoding below treat inline and
        // stream data alike. Since index is below the count and all values together fit in 4
        // bytes, the copy stays inside f.
        std::memcpy(b, f + index * size, static_cast<size_t>(size));
    } else if (!ReadAt(env, int64_t{e->DataPos} + int64_t{index} * size, b, size)) {
        return false;
    }
    switch (e->DataType) {
    case ftByte: case ftUndefined: value = b[0]; return true;
    case ftSByte: value = static_cast<int8_t>(b[0]); return true;
    case ftShort: value = Get16(env, b); return true;
    case ftSShort: value = static_cast<int16_t>(Get16(env, b)); return true;
    case ftLong: value = Get32(env, b); return true;
    case ftSLong: value = static_cast<int32_t>(Get32(env, b)); return true;
    case ftRational: {
        const uint32_t d = Get32(env, b + 4);
        value = d == 0 ? 0.0 : static_cast<double>(Get32(env, b)) / d;
        return true;
    }
    case ftSRational: {
        const int32_t d = static_cast<int32_t>(Get32(env, b + 4));
        value = d == 0 ? 0.0 : static_cast<double>(static_cast<int32_t>(Get32(env, b))) / d;
        return true;
    }
    case ftFloat: {
        const uint32_t u = Get32(env, b);
        float f;
        std::memcpy(&f, &u, 4);
        value = f;
        return true;
    }
    case ftDouble: {
        // The two halves of a double are swapped along with the bytes inside them: "II" stores the
        // low half first, "MM" the high half. Get32 only puts the bytes within each half right.
        const uint64_t hi = Get32(env, env.IntelOrder ? b + 4 : b), lo = Get32(env, env.IntelOrder ? b : b + 4);
        const uint64_t u = hi << 32 | lo;
        std::memcpy(&value, &u, 8);
        return true;
    }
    default: return false;
    }
}

// ---------------------------------------------------------------- content tests

namespace {
// Puts the stream back where it was on every return path of a content test, so several tests can
// be run in turn on one stream.
struct PositionKeeper {
    TStream& s;
    int64_t pos;
    explicit PositionKeeper(TStream& st) : s(st), pos(st.Position()) {}
    ~PositionKeeper() { s.SetPosition(pos); }
};

// Loads directory 0 of the TIFF at the stream position (offsets relative to 0, as the tests read them).
bool LoadFirstDirectory(TStream& stream, TTIFFEnv& env) {
    int numi = 0;
    return TIFFLoadTags(stream, numi, 0, env);
}
} // namespace

bool TIFFIsTIFF(TStream& stream) {
    PositionKeeper keep(stream);
    const int64_t start = keep.pos;
    const int64_t size = stream.Size();
    // Nine bytes are needed, as the test for "MM" also looks at the byte after the 8-byte header.
    if (size - start <= 8) return false;
    uint8_t h[9];
    if (!stream.ReadExact(h, 9)) return false;
    TTIFFEnv env;
    env.Stream = &stream;
    bool candidate = false;
    if (h[0] == 'I' && h[1] == 'I') {
        env.IntelOrder = true;
        candidate = Get32(env, h + 4) < static_cast<uint64_t>(size);
    } else if (h[0] == 'M' && h[1] == 'M') {
        env.IntelOrder = false;
        candidate = Get32(env, h + 4) < static_cast<uint64_t>(size) && h[8] != 0xBA;
    } else {
        return false;
    }
    if (!candidate) return false;
    // TIFFLoadTags reads the header again from the current position, so the bytes consumed above
    // must be given back first.
    stream.SetPosition(start);
    if (!LoadFirstDirectory(stream, env)) return false;
    return TIFFFindTAG(tagImageWidth, env) >= 0 && TIFFFindTAG(tagImageLength, env) >= 0;
}

// Any one of three signs is enough: a DNGVersion of four bytes, a single SHORT photometric value
// for CFA or linear raw data, or SubIFDs together with a TIFF/EP identifier and a small first
// image.
bool TIFFIsDNG(TStream& stream) {
    PositionKeeper keep(stream);
    TTIFFEnv env;
    if (!LoadFirstDirectory(stream, env)) return false;
    const int i = TIFFFindTAG(tagDNGVersion, env);
    if (i >= 0 && env.Entries[static_cast<size_t>(i)].DataType == ftByte && env.Entries[static_cast<size_t>(i)].DataNum == 4)
        return true;
    const int p = TIFFFindTAG(tagPhotometric, env);
    if (p >= 0) {
        const TTIFFTAG& e = env.Entries[static_cast<size_t>(p)];
        if (e.DataType == ftShort && e.DataNum == 1) {
            const uint32_t v = TIFFReadSingleValDef(env, tagPhotometric, 0);
            if (v == photoCFA || v == photoLinearRaw) return true;
        }
    }
    if (TIFFFindTAG(tagSubIFDs, env) >= 0 && TIFFFindTAG(tagTIFFEPStandardID, env) >= 0) {
        const uint32_t w = TIFFReadSingleVal(env, tagImageWidth);
        const uint32_t h = TIFFReadSingleVal(env, tagImageLength);
        // A missing size tag reads as its table default of 0 and so also counts as small.
        if (w <= 199 && h <= 199) return true;
    }
    return false;
}

bool TIFFIsHDP(TStream& stream) {
    PositionKeeper keep(stream);
    uint8_t h[2];
    if (!stream.ReadExact(h, 2) || h[0] != 'I' || h[1] != 'I') return false;
    stream.SetPosition(keep.pos);
    TTIFFEnv env;
    if (!LoadFirstDirectory(stream, env)) return false;
    // All five tags must be present, since the byte order mark alone would also accept an ordinary
    // "II" TIFF.
    for (TIFFTag t : {tagHDPImageWidth, tagHDPImageHeight, tagHDPPixelFormat, tagHDPImageOffset, tagHDPImageByteCount})
        if (TIFFFindTAG(t, env) < 0) return false;
    return true;
}

} // namespace vellumor
