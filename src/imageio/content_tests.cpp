// Content tests of format recognition. Every test reads a few bytes from the stream's current position
// (the start of the candidate file) and puts the position back, whatever happens. Offsets inside a file
// (TIFF directories, icon entries, DCX pages) are relative to that start.
#include "imageio/content_tests.h"
#include "codecs/common/codec_util.h"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace vellumor {

using namespace std::string_view_literals;

namespace {

// Reads up to n bytes at start + offset; returns the bytes that were there.
std::vector<uint8_t> ReadAt(TStream& s, int64_t start, int64_t offset, size_t n) {
    const int64_t left = s.Size() - start - offset;
    if (offset < 0 || left <= 0) return {};
    if (static_cast<uint64_t>(left) < n) n = static_cast<size_t>(left); // never allocate beyond the data
    std::vector<uint8_t> buf(n);
    s.SetPosition(start + offset);
    const int64_t got = s.Read(buf.data(), static_cast<int64_t>(n));
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
}

// Bytes available from the start of the candidate file.
int64_t Available(TStream& s, int64_t start) {
    const int64_t size = s.Size();
    return size > start ? size - start : 0;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool StartsWith(const std::vector<uint8_t>& bytes, std::string_view magic, size_t at = 0) {
    if (bytes.size() < at + magic.size()) return false;
    return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// ------------------------------------------------------------------------------------------ TIFF
// One 12-byte directory entry with the numbers already in host order.
struct TIFFEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::array<uint8_t, 4> value{}; // the value field as stored in the file
};

struct TIFFFirstDirectory {
    bool bigEndian = false;
    std::vector<TIFFEntry> entries;

    const TIFFEntry* Find(uint16_t tag) const {
        for (const auto& e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
    // The inline value of an entry: 16 bits for SHORT, 8 bits for BYTE, the whole field otherwise.
    uint32_t SingleValue(uint16_t tag, uint32_t def) const {
        const TIFFEntry* e = Find(tag);
        if (!e) return def;
        const uint8_t* v = e->value.data();
        if (e->type == 3) return bigEndian ? Be16(v) : Le16(v);
        if (e->type == 1) return v[0];
        return bigEndian ? Be32(v) : Le32(v);
    }
};

// Reads the header and directory 0 of a TIFF-shaped file. Null when the header is not a candidate
// (byte-order mark, first directory offset outside the file, a big-endian file whose ninth byte is
// 0xBA) or directory 0 is empty or missing.
std::optional<TIFFFirstDirectory> ReadTIFFFirstDirectory(TStream& s, int64_t start) {
    const int64_t avail = Available(s, start);
    if (avail <= 8) return std::nullopt;
    const auto head = ReadAt(s, start, 0, 9);
    if (head.size() < 9) return std::nullopt;
    TIFFFirstDirectory dir;
    uint32_t first = 0;
    if (head[0] == 'I' && head[1] == 'I') {
        first = Le32(&head[4]);
    } else if (head[0] == 'M' && head[1] == 'M') {
        dir.bigEndian = true;
        first = Be32(&head[4]);
        if (head[8] == 0xBA) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Offset 0 ends a directory chain: such a file has no page the reader could load.
    if (first == 0 || static_cast<int64_t>(first) >= avail) return std::nullopt;
    const auto countBytes = ReadAt(s, start, first, 2);
    if (countBytes.size() < 2) return std::nullopt;
    const uint16_t n = dir.bigEndian ? Be16(countBytes.data()) : Le16(countBytes.data());
    if (n == 0) return std::nullopt;
    // Entries missing at the end of the file stay zero (tag 0), as a short read leaves them.
    const auto raw = ReadAt(s, start, static_cast<int64_t>(first) + 2, static_cast<size_t>(n) * 12);
    dir.entries.resize(n);
    for (size_t i = 0; i < n && (i + 1) * 12 <= raw.size(); ++i) {
        const uint8_t* p = raw.data() + i * 12;
        TIFFEntry& e = dir.entries[i];
        e.tag = dir.bigEndian ? Be16(p) : Le16(p);
        e.type = dir.bigEndian ? Be16(p + 2) : Le16(p + 2);
        e.count = dir.bigEndian ? Be32(p + 4) : Le32(p + 4);
        std::memcpy(e.value.data(), p + 8, 4);
    }
    return dir;
}

// A camera negative: the DNG version tag as 4 bytes, a colour-filter-array or linear-raw photometric,
// or sub-directories with a tiny main image (the preview) and DNG private data.
bool IsDNGDirectory(const TIFFFirstDirectory& dir) {
    if (const TIFFEntry* v = dir.Find(50706); v && v->type == 1 && v->count == 4) return true;
    if (const TIFFEntry* p = dir.Find(262); p && p->type == 3 && p->count == 1) {
        const uint32_t photometric = dir.SingleValue(262, 0);
        if (photometric == 32803 || photometric == 34892) return true;
    }
    if (dir.Find(330) && dir.Find(37398)) {
        if (dir.SingleValue(256, 0) <= 199 && dir.SingleValue(257, 0) <= 199) return true;
    }
    return false;
}

// ------------------------------------------------------------------------------------------ icon
// Icon and cursor directories: reserved word 0, the type word, a non-zero count, then count 16-byte
// entries each with a zero reserved byte, a non-zero data size and data that starts after the entry.
bool IsIconDirectory(TStream& s, uint16_t type) {
    PositionGuard guard(s);
    const int64_t start = guard.Start();
    if (Available(s, start) <= 22) return false;
    const auto head = ReadAt(s, start, 0, 6);
    if (head.size() < 6 || Le16(&head[0]) != 0 || Le16(&head[2]) != type) return false;
    const uint16_t count = Le16(&head[4]);
    if (count == 0) return false;
    const auto entries = ReadAt(s, start, 6, static_cast<size_t>(count) * 16);
    if (entries.size() < static_cast<size_t>(count) * 16) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = entries.data() + i * 16;
        const uint32_t afterEntry = 6 + (i + 1) * 16;
        if (e[3] != 0) return false;
        if (Le32(e + 8) == 0) return false;
        if (Le32(e + 12) < afterEntry) return false;
    }
    return true;
}

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first bytes as text, up to the first zero byte among the first maxLen bytes.
std::string LeadingText(TStream& s, int64_t start, size_t maxLen) {
    std::string out;
    for (uint8_t c : ReadAt(s, start, 0, maxLen)) {
        if (c == 0) break;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// The image pack's stream frame: its tag as text (zero-padded), on a stream long enough for the frame.
bool IsFramedBy(TStream& s, std::string_view tag, size_t maxLen, int64_t minSize) {
    PositionGuard guard(s);
    return Available(s, guard.Start()) > minSize && LeadingText(s, guard.Start(), maxLen) == tag;
}

} // namespace

// ------------------------------------------------------------------------------------------ public

bool IsJFIFFrame(TStream& s) { return IsFramedBy(s, "JFIF", 5, 12); }
bool IsPCX2Frame(TStream& s) { return IsFramedBy(s, "PCX2", 5, 12); }
bool IsOldPCXFrame(TStream& s) { return IsFramedBy(s, "PCX", 4, 4); }
bool IsTIFFFrame(TStream& s) { return IsFramedBy(s, "TIFF", 5, 12); }

bool IsGIFStream(TStream& s) {
    PositionGuard guard(s);
    return Available(s, guard.Start()) > 13 && StartsWith(ReadAt(s, guard.Start(), 0, 3), "GIF");
}

bool IsBMPStream(TStream& s) {
    PositionGuard guard(s);
    return Available(s, guard.Start()) > 14 && StartsWith(ReadAt(s, guard.Start(), 0, 2), "BM");
}

bool IsPCXStream(TStream& s) {
    PositionGuard guard(s);
    if (Available(s, guard.Start()) <= 128) return false;
    const auto head = ReadAt(s, guard.Start(), 0, 2);
    return head.size() == 2 && head[0] == 0x0A && head[1] <= 5;
}

bool IsPlainTIFFStream(TStream& s) { return IsTIFFStream(s) && !IsDNGStream(s); }

bool IsAVIStream(TStream& s) {
    PositionGuard guard(s);
    const auto head = ReadAt(s, guard.Start(), 0, 12);
    return StartsWith(head, "RIFF") && StartsWith(head, "AVI ", 8);
}

bool IsTIFFStream(TStream& s) {
    PositionGuard guard(s);
    const auto dir = ReadTIFFFirstDirectory(s, guard.Start());
    return dir && dir->Find(256) && dir->Find(257);
}

bool IsDNGStream(TStream& s) {
    PositionGuard guard(s);
    const auto dir = ReadTIFFFirstDirectory(s, guard.Start());
    return dir && IsDNGDirectory(*dir);
}

bool IsHDPStream(TStream& s) {
    PositionGuard guard(s);
    const auto head = ReadAt(s, guard.Start(), 0, 2);
    if (!StartsWith(head, "II")) return false;
    const auto dir = ReadTIFFFirstDirectory(s, guard.Start());
    if (!dir) return false;
    for (uint16_t tag : {48256, 48257, 48129, 48320, 48321})
        if (!dir->Find(tag)) return false;
    return true;
}

bool IsPNGStream(TStream& s) {
    PositionGuard guard(s);
    // The signature alone is no image: something must follow it.
    return Available(s, guard.Start()) > 8 && StartsWith(ReadAt(s, guard.Start(), 0, 8), "\x89PNG\r\n\x1a\n");
}

bool IsDICOMStream(TStream& s) {
    PositionGuard guard(s);
    // A 128-byte preamble, then "DICM".
    return StartsWith(ReadAt(s, guard.Start(), 128, 4), "DICM");
}

bool IsICOStream(TStream& s) { return IsIconDirectory(s, 1); }
bool IsCURStream(TStream& s) { return IsIconDirectory(s, 2); }

bool IsTGAStream(TStream& s) {
    PositionGuard guard(s);
    const int64_t start = guard.Start();
    const int64_t avail = Available(s, start);
    if (avail < 18) return false;
    // A version 2 file ends with a footer naming the format.
    if (avail >= 18 + 26) {
        const auto foot = ReadAt(s, start, avail - 18, 18);
        if (StartsWith(foot, "TRUEVISION-XFILE.\0"sv)) return true;
    }
    // Otherwise the 18-byte header must be consistent: Targa has no signature of its own.
    const auto h = ReadAt(s, start, 0, 18);
    if (h.size() < 18) return false;
    const uint8_t idLength = h[0], mapType = h[1], imageType = h[2];
    const uint16_t mapLength = Le16(&h[5]);
    const uint8_t mapBits = h[7];
    const uint16_t width = Le16(&h[12]), height = Le16(&h[14]);
    const uint8_t depth = h[16], descriptor = h[17];
    if (mapType > 1) return false;
    if (width == 0 || height == 0) return false;
    if ((descriptor & 0xC0) != 0) return false; // interleaving is not used by any writer
    switch (imageType) {
    case 1:
    case 9: // colour-mapped
        if (mapType != 1 || (depth != 8 && depth != 16) || mapLength == 0) return false;
        break;
    case 2:
    case 10: // true colour
        if (depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
        break;
    case 3:
    case 11: // grey
        if (depth != 8 && depth != 16) return false;
        break;
    default: return false;
    }
    if (mapType == 1 && mapBits != 15 && mapBits != 16 && mapBits != 24 && mapBits != 32) return false;
    const int64_t mapBytes = mapType == 1 ? static_cast<int64_t>(mapLength) * ((mapBits + 7) / 8) : 0;
    return 18 + idLength + mapBytes < avail;
}

bool IsPXMStream(TStream& s) {
    PositionGuard guard(s);
    const auto h = ReadAt(s, guard.Start(), 0, 3);
    if (h.size() < 3 || h[0] != 'P' || h[1] < '1' || h[1] > '6') return false;
    return IsSpace(h[2]) || h[2] == '#';
}

bool IsJP2Stream(TStream& s) {
    PositionGuard guard(s);
    // The signature box: length 12, type "jP  ", contents 0D 0A 87 0A.
    return StartsWith(ReadAt(s, guard.Start(), 0, 12), "\x00\x00\x00\x0cjP  \r\n\x87\n"sv);
}

bool IsJ2KStream(TStream& s) {
    PositionGuard guard(s);
    // Start of code stream followed by the image and tile size marker.
    return StartsWith(ReadAt(s, guard.Start(), 0, 4), "\xff\x4f\xff\x51"sv);
}

bool IsWMFStream(TStream& s) {
    PositionGuard guard(s);
    const auto h = ReadAt(s, guard.Start(), 0, 18);
    if (StartsWith(h, "\xd7\xcd\xc6\x9a"sv)) return true; // placeable metafile key
    // A plain metafile header: type 1 (memory) or 2 (disk), header size 9 words, version 1.0 or 3.0.
    if (h.size() < 18) return false;
    const uint16_t type = Le16(&h[0]), headerWords = Le16(&h[2]), version = Le16(&h[4]);
    return (type == 1 || type == 2) && headerWords == 9 && (version == 0x0100 || version == 0x0300);
}

bool IsEMFStream(TStream& s) {
    PositionGuard guard(s);
    // The first record is the header (type 1) with the signature " EMF" at offset 40.
    const auto h = ReadAt(s, guard.Start(), 0, 44);
    return h.size() >= 44 && Le32(&h[0]) == 1 && StartsWith(h, " EMF"sv, 40);
}

bool IsPSDStream(TStream& s) {
    PositionGuard guard(s);
    const auto h = ReadAt(s, guard.Start(), 0, 6);
    // Version 1 (PSD) or 2 (large document).
    return StartsWith(h, "8BPS"sv) && h.size() >= 6 && (Be16(&h[4]) == 1 || Be16(&h[4]) == 2);
}

// The image pack's own vector and layer files start with an 8-byte signature: "VMIEV", "VMLYR" or "VMALL",
// then 0x1A (stops a text viewer) and two zero bytes.
bool IsIEVStream(TStream& s) {
    PositionGuard guard(s);
    return StartsWith(ReadAt(s, guard.Start(), 0, 8), "VMIEV\x1a\0\0"sv);
}

bool IsLYRStream(TStream& s) {
    PositionGuard guard(s);
    return StartsWith(ReadAt(s, guard.Start(), 0, 8), "VMLYR\x1a\0\0"sv);
}

bool IsALLStream(TStream& s) {
    PositionGuard guard(s);
    return StartsWith(ReadAt(s, guard.Start(), 0, 8), "VMALL\x1a\0\0"sv);
}

bool IsJPEGStream(TStream& s) {
    PositionGuard guard(s);
    // Start of image followed by the start of another marker.
    return StartsWith(ReadAt(s, guard.Start(), 0, 3), "\xff\xd8\xff"sv);
}

bool IsRAWStream(TStream& s) {
    PositionGuard guard(s);
    const int64_t start = guard.Start();
    const auto h = ReadAt(s, start, 0, 16);
    if (StartsWith(h, "II\x1a\0\0\0HEAPCCDR"sv)) return true;          // Canon CRW
    if (StartsWith(h, "II*\0"sv) && StartsWith(h, "CR\x02"sv, 8)) return true; // Canon CR2
    if (StartsWith(h, "FUJIFILMCCD-RAW"sv)) return true;                 // Fujifilm RAF
    if (StartsWith(h, "\0MRM"sv)) return true;                           // Minolta MRW
    if (StartsWith(h, "FOVb"sv)) return true;                            // Sigma X3F
    if (StartsWith(h, "IIRO"sv) || StartsWith(h, "IIRS"sv) || StartsWith(h, "MMOR"sv)) return true; // Olympus ORF
    if (StartsWith(h, "IIU\0"sv)) return true;                           // Panasonic RW2
    // TIFF-based raw files the TIFF test turned away: camera negatives (DNG).
    if (const auto dir = ReadTIFFFirstDirectory(s, start)) return IsDNGDirectory(*dir);
    return false;
}

} // namespace vellumor
