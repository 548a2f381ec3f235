// AVI reader and writer. Layout of the files we read and write:
//
//   RIFF 'AVI '
//     LIST 'hdrl'  avih (main header), LIST 'strl' per stream (strh, strf, optional indx), LIST 'odml'
//     LIST 'movi'  frame chunks "NNdb" (uncompressed) / "NNdc" (compressed), optionally in LIST 'rec '
//     idx1         16-byte entries (id, flags, offset from the 'movi' code or from the file start, size)
//   RIFF 'AVIX'    (OpenDML continuation, each about 1 GB)
//     LIST 'movi'  more frame chunks, and an 'ixNN' chunk index
//
// An OpenDML super index ('indx' in the stream list) names the 'ixNN' chunks that list every frame of
// the stream; it is preferred over idx1, which covers the first RIFF list only.
#include "codecs/avi/avi.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "codecs/common/codec_util.h"
#include "codecs/jpeg/jpeg.h"

namespace vellumor {

namespace {

// Codes are held with the first character in the low byte, the order GetU32 gives when it reads
// them from the file, so a chunk id compares directly with these constants.
constexpr uint32_t kRIFF = IEFourCC("RIFF");
constexpr uint32_t kLIST = IEFourCC("LIST");
constexpr uint32_t kAVI = IEFourCC("AVI ");
constexpr uint32_t kAVIX = IEFourCC("AVIX");
constexpr uint32_t kHdrl = IEFourCC("hdrl");
constexpr uint32_t kStrl = IEFourCC("strl");
constexpr uint32_t kMovi = IEFourCC("movi");
constexpr uint32_t kRec = IEFourCC("rec ");
constexpr uint32_t kAvih = IEFourCC("avih");
constexpr uint32_t kStrh = IEFourCC("strh");
constexpr uint32_t kStrf = IEFourCC("strf");
constexpr uint32_t kIndx = IEFourCC("indx");
constexpr uint32_t kIdx1 = IEFourCC("idx1");
constexpr uint32_t kVids = IEFourCC("vids");
constexpr uint32_t kDIB = IEFourCC("DIB ");
constexpr uint32_t kRGB = IEFourCC("RGB ");
constexpr uint32_t kRaw = IEFourCC("raw ");
constexpr uint32_t kMJPG = IEFourCC("MJPG");

// Compression values of the Windows bitmap header. They are plain numbers and not character codes,
// which is why IsUncompressed also has to list the codes that mean the same as 0.
constexpr uint32_t kBI_RGB = 0;
constexpr uint32_t kBI_BITFIELDS = 3;

// The kind of an 'indx' or 'ixNN' chunk, held in the fourth byte of its body: one lists further
// indexes, the other lists frames.
constexpr uint8_t kIndexOfIndexes = 0;
constexpr uint8_t kIndexOfChunks = 1;
// Set on each idx1 entry the writer makes: every frame is stored as a complete picture and needs
// no earlier one.
constexpr uint32_t kIdx1KeyFrame = 0x10;
constexpr uint32_t kAvifHasIndex = 0x10;
// The header reserves the whole table before the number of lists is known, 16 * 256 = 4096 bytes
// of entries, and OpenRiff refuses a list that would have no entry.
constexpr int kSuperIndexEntries = 256; // room in the super index: 256 RIFF lists of 1 GB
// Bounds the recursion of WalkMovi, so nested 'rec ' lists in a file cannot use up the stack.
constexpr int kMaxListDepth = 4;

// These readers put values together byte by byte, so neither the alignment of p nor the byte order
// of the machine matters. The caller must have checked that the bytes are there.
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint64_t GetU64(const uint8_t* p) { return GetU32(p) | static_cast<uint64_t>(GetU32(p + 4)) << 32; }
// JPEG segment lengths are big-endian, unlike all other numbers in an AVI file.
uint16_t GetU16Be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutU64LE(std::vector<uint8_t>& v, uint64_t x) {
    PutU32LE(v, static_cast<uint32_t>(x));
    PutU32LE(v, static_cast<uint32_t>(x >> 32));
}
void PutCode(std::vector<uint8_t>& v, uint32_t code) { PutU32LE(v, code); }

bool IsMotionJpeg(uint32_t c) {
    return c == kMJPG || c == IEFourCC("mjpg") || c == IEFourCC("AVRn") || c == IEFourCC("dmb1");
}
bool IsUncompressed(uint32_t c) { return c == kBI_RGB || c == kDIB || c == kRGB || c == kRaw; }

// Widens a colour value of `bits` bits to 8 bits by repeating its bit pattern (5 bits: v << 3 | v >> 2).
uint8_t Widen(uint32_t v, int bits) {
    // A colour without a mask has no bits and comes out as 0.
    if (bits <= 0) return 0;
    // Wide values keep their top eight bits: a 10-bit value is shifted right by 2.
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    uint32_t r = 0;
    // Copies of v are laid side by side from the top bit down until eight bits are full. For 5
    // bits the shifts are 3 and -2: 17 gives 136 | 4 = 140, and 31 gives 248 | 7 = 255, so full
    // brightness stays full. For one bit the shifts run from 7 to 0, and 1 becomes 255.
    for (int shift = 8 - bits; shift > -bits; shift -= bits) r |= shift >= 0 ? v << shift : v >> -shift;
    return static_cast<uint8_t>(r);
}

// One colour mask split into a position and a width. The width is the number of set bits, so the
// mask must be one unbroken run: 0x07E0 gives shift 5 and bits 6.
struct MaskField {
    int shift = 0;
    int bits = 0;
    explicit MaskField(uint32_t mask) {
        // Must come first: the lowest set bit of 0 would be reported at 32, and shifting a 32-bit
        // value that far is undefined.
        if (mask == 0) return;
        shift = std::countr_zero(mask);
        bits = std::popcount(mask >> shift);
    }
    uint8_t Get(uint32_t px) const {
        // The 32-bit mask is a case of its own because 1u << 32 is undefined.
        return bits ? Widen((px >> shift) & ((bits >= 32) ? 0xFFFFFFFFu : ((1u << bits) - 1)), bits) : 0;
    }
};

// The Huffman tables of the JPEG standard (Annex K.3), which Motion-JPEG frames leave out.
constexpr uint8_t kStdDht[] = {
    0xFF, 0xC4, 0x01, 0xA2,
    // luminance DC, class 0 id 0
    0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    // chrominance DC, class 0 id 1
    0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    // luminance AC, class 1 id 0
    0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
    // chrominance AC, class 1 id 1
    0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0,
    0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
};
// The segment length counts everything after the marker; each table is its class byte, 16 counts and
// as many values as the counts add up to.
static_assert(sizeof(kStdDht) == 2 + 0x01A2);
// Counts the bytes table by table: 4 + 29 * 2 + 179 * 2 = 420, the same as 2 + 0x01A2. A value
// lost or added while editing the table stops the build here.
static_assert(sizeof(kStdDht) == 4 + (17 + 12) * 2 + (17 + 162) * 2);

// Where the scan of a JPEG stream starts, and whether Huffman tables come before it. Returns the
// position of the SOS marker, or 0 when the data is not a JPEG stream with a scan.
size_t FindScan(const std::vector<uint8_t>& d, bool& haveTables) {
    haveTables = false;
    // A JPEG stream begins with the marker FF D8; anything else is left for the decoder to judge.
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return 0;
    size_t p = 2;
    while (p + 1 < d.size()) {
        if (d[p] != 0xFF) {
            ++p; // stray byte between segments
            continue;
        }
        const uint8_t m = d[p + 1];
        if (m == 0xFF) {
            ++p; // fill byte
            continue;
        }
        // Tables are looked for in front of the first scan, since that is where the decoder needs
        // them and where DecodeJpeg inserts them.
        if (m == 0xDA) return p;
        // These markers stand alone without a length field, so only their two bytes are skipped.
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            p += 2;
            continue;
        }
        // The picture ended before a scan, or the data stops within the segment's length field.
        if (m == 0xD9 || p + 3 >= d.size()) return 0;
        if (m == 0xC4) haveTables = true;
        // The length counts its own two bytes but not the marker: a length of 16 moves p by 18.
        // Even a length of 0 moves it by 2, so the loop comes to an end.
        p += 2 + GetU16Be(d.data() + p + 2);
    }
    return 0;
}


// BITSPERSAMPLE and SAMPLESPERPIXEL of a frame of `bitCount` bits; other counts leave them.
void SetSampleLayout(TIOParamsVals& params, int bitCount) {
    switch (bitCount) {
    case 1: case 4: case 8:
        params.BITSPERSAMPLE = bitCount;
        params.SAMPLESPERPIXEL = 1;
        break;
    case 15:
        params.BITSPERSAMPLE = 5;
        params.SAMPLESPERPIXEL = 3;
        break;
    case 16: case 24: case 32:
        params.BITSPERSAMPLE = 8;
        params.SAMPLESPERPIXEL = 3;
        break;
    default: break;
    }
}

} // namespace

// Gives the four characters for messages, or the decimal number when one of them is not printable
// ASCII. 0x47504A4D becomes "MJPG", while the bitmap value 3 becomes "3".
std::string IEFourCCText(uint32_t code) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        if (c < 0x20 || c > 0x7E) return std::to_string(code);
        s += c;
    }
    return s;
}

std::string IEAVIUnsupportedText(uint32_t compression) {
    return "AVI video compression '" + IEFourCCText(compression) + "' is not supported";
}

void IEAVISetSampleLayout(TIOParamsVals& params, int bitCount) { SetSampleLayout(params, bitCount); }

// ------------------------------------------------------------------ reader

bool TIEAVIReader::Fail(std::string why) {
    error_ = std::move(why);
    return false;
}

// Positions count from base_, where the AVI data begins, not from the start of the stream. The
// second test subtracts instead of adding, so a huge pos or count taken from the file cannot wrap:
// with 100 bytes, a read of 20 at 90 fails because 20 > 10.
bool TIEAVIReader::ReadAt(uint64_t pos, void* buffer, size_t count) {
    if (pos > fileSize_ || count > fileSize_ - pos) return false;
    stream_->SetPosition(static_cast<int64_t>(base_ + pos));
    return stream_->ReadExact(buffer, static_cast<int64_t>(count));
}

// Builds the frame list without reading any picture. The stream is kept by pointer and must
// outlive the reader, as ReadFrame goes back to it. Reading starts at the stream's current
// position, so an AVI file placed behind other data works too.
bool TIEAVIReader::Open(TStream& stream) {
    stream_ = &stream;
    base_ = static_cast<uint64_t>(std::max<int64_t>(0, stream.Position()));
    const int64_t size = stream.Size();
    fileSize_ = size > static_cast<int64_t>(base_) ? static_cast<uint64_t>(size) - base_ : 0;
    // Everything learnt from an earlier file is dropped, so one reader can open several files in
    // turn.
    info_ = {};
    frames_.clear();
    movis_.clear();
    lastEnd_ = 0;
    error_.clear();
    uint64_t idx1Pos = 0;
    uint32_t idx1Size = 0;

    uint8_t h[12];
    if (!ReadAt(0, h, 12) || GetU32(h) != kRIFF || GetU32(h + 8) != kAVI) return Fail("not an AVI file");

    // The RIFF lists one after the other: 'AVI ' first, then any 'AVIX' continuations.
    uint64_t pos = 0;
    int riff = 0;
    while (pos + 12 <= fileSize_ && ReadAt(pos, h, 12) && GetU32(h) == kRIFF) {
        const uint32_t form = GetU32(h + 8);
        // Order is checked as well as kind: the first list must be 'AVI ' and later ones 'AVIX'.
        // Anything else ends the search but keeps the lists found so far.
        if ((riff == 0 && form != kAVI) || (riff > 0 && form != kAVIX)) break;
        const uint32_t riffSize = GetU32(h + 4);
        // A list that claims more than the file holds (or nothing, as an unfinished recording does)
        // ends with the file.
        uint64_t end = pos + 8 + riffSize;
        if (riffSize < 4 || end > fileSize_) end = fileSize_;
        uint64_t c = pos + 12;
        while (c + 8 <= end && ReadAt(c, h, 8)) {
            const uint32_t id = GetU32(h), csize = GetU32(h + 4);
            const uint64_t data = c + 8;
            const uint64_t cend = data + csize;
            if (id == kLIST && csize >= 4 && ReadAt(data, h + 8, 4)) {
                const uint32_t type = GetU32(h + 8);
                const uint64_t lend = std::min(cend, end);
                // A header list is read in the first RIFF list, and just until one of them has
                // produced a video stream.
                if (type == kHdrl && riff == 0 && info_.streamNumber < 0) {
                    if (!ParseHeaderList(data + 4, lend)) return false;
                } else if (type == kMovi) {
                    // The position kept is that of the 'movi' code itself, because idx1 offsets
                    // count from there. Walking starts four bytes later.
                    movis_.push_back({data, cend > end ? end : lend, riff});
                }
            } else if (id == kLIST && csize == 0 && ReadAt(data, h + 8, 4) && GetU32(h + 8) == kMovi) {
                movis_.push_back({data, end, riff}); // a recording that never wrote its sizes
            } else if (id == kIdx1 && riff == 0) {
                idx1Pos = data;
                // Cut to the bytes that the RIFF list really holds, so a damaged size cannot make
                // ParseIdx1 set aside more memory than the file could fill.
                idx1Size = static_cast<uint32_t>(std::min<uint64_t>(csize, end > data ? end - data : 0));
            }
            // A chunk that reaches or passes the end of its list is the last one; going on would
            // read bytes of whatever follows.
            if (cend >= end) break;
            // Chunks start at even positions: a body of 5 bytes is followed by one pad byte that
            // its size does not count.
            c = cend + (csize & 1);
        }
        ++riff;
        pos = end + ((end - pos) & 1);
    }
    info_.riffCount = riff;
    if (info_.streamNumber < 0) return Fail("the AVI file has no video stream");

    // The frames: from the OpenDML index when there is one, else from idx1 (first RIFF list) and the
    // continuation lists, else by walking every 'movi' list.
    if (!frames_.empty()) {
        info_.indexSource = TIEAVIIndexSource::OpenDML;
        return true;
    }
    // idx1 needs the first frame list as the origin of its offsets. When no entry yields a frame,
    // control falls through to the walk below.
    if (idx1Size >= 16 && !movis_.empty() && movis_.front().riff == 0) {
        ParseIdx1(idx1Pos, idx1Size, movis_.front().fourccPos);
        if (!frames_.empty()) {
            // The idx1 of the first list says nothing about later lists, so their frames are found
            // by walking. Lists are visited in file order, which AddFrame requires.
            for (const MoviList& m : movis_)
                if (m.riff > 0) WalkMovi(m.fourccPos + 4, m.end, 0);
            info_.indexSource = TIEAVIIndexSource::Idx1;
            return true;
        }
    }
    // The last resort needs no index at all. Open succeeds even if the walk finds no frame:
    // FrameCount is then 0 and ReadFrame refuses each index.
    lastEnd_ = 0;
    for (const MoviList& m : movis_) WalkMovi(m.fourccPos + 4, m.end, 0);
    info_.indexSource = TIEAVIIndexSource::MoviWalk;
    return true;
}

// Goes through the header list up to the first stream that ParseStreamList accepts as video.
// Finding none is not reported here: the result is true all the same, and Open notices that
// streamNumber is still negative.
bool TIEAVIReader::ParseHeaderList(uint64_t begin, uint64_t end) {
    uint8_t h[12];
    int streamNumber = 0;
    uint64_t c = begin;
    while (c + 8 <= end && ReadAt(c, h, 8)) {
        const uint32_t id = GetU32(h), csize = GetU32(h + 4);
        const uint64_t data = c + 8, cend = data + csize;
        // Just the first field is used, the microseconds per frame, as a fallback for
        // FrameDelayMs.
        if (id == kAvih && csize >= 40) {
            uint8_t a[40];
            if (ReadAt(data, a, sizeof a)) info_.microSecPerFrame = GetU32(a);
        } else if (id == kLIST && csize >= 4 && ReadAt(data, h + 8, 4) && GetU32(h + 8) == kStrl) {
            if (ParseStreamList(data + 4, std::min(cend, end), streamNumber)) return true;
            // Streams that are not accepted are counted too, because frame chunks carry the
            // stream's place in the header: a video after one sound stream has chunks named
            // "01dc".
            ++streamNumber;
        }
        if (cend >= end) break;
        c = cend + (csize & 1);
    }
    return true;
}

// Notes where the chunks are first and interprets them after the loop, so their order in the list
// does not matter. A false result leaves info_ untouched, and the caller tries the next stream.
bool TIEAVIReader::ParseStreamList(uint64_t begin, uint64_t end, int streamNumber) {
    uint8_t h[8];
    uint64_t strfPos = 0, indxPos = 0;
    uint32_t strfSize = 0, indxSize = 0;
    bool video = false;
    uint8_t strh[36] = {};
    uint64_t c = begin;
    while (c + 8 <= end && ReadAt(c, h, 8)) {
        const uint32_t id = GetU32(h), csize = GetU32(h + 4);
        const uint64_t data = c + 8, cend = data + csize;
        const uint32_t avail = static_cast<uint32_t>(std::min<uint64_t>(csize, end > data ? end - data : 0));
        // 36 bytes reach just past the last field used, the length at offset 32.
        if (id == kStrh && avail >= sizeof strh && ReadAt(data, strh, sizeof strh)) {
            video = GetU32(strh) == kVids;
        } else if (id == kStrf) {
            strfPos = data;
            strfSize = avail;
        } else if (id == kIndx) {
            indxPos = data;
            indxSize = avail;
        }
        if (cend >= end) break;
        c = cend + (csize & 1);
    }
    // A bitmap header shorter than 40 bytes cannot hold the fields read below.
    if (!video || strfSize < 40) return false;

    // The bitmap header (40 bytes, or up to 124 in its later versions), then masks or up to 256 colours.
    std::vector<uint8_t> bih(std::min<uint32_t>(strfSize, 124 + 12 + 256 * 4));
    if (!ReadAt(strfPos, bih.data(), bih.size())) return false;
    info_.streamNumber = streamNumber;
    info_.handler = GetU32(strh + 4);
    info_.scale = GetU32(strh + 20);
    info_.rate = GetU32(strh + 24);
    info_.length = GetU32(strh + 32);
    // Held between 40 and the bytes read, so the colour table start computed from it stays inside
    // the buffer and the subtraction below cannot go negative.
    const uint32_t headerSize = std::clamp<uint32_t>(GetU32(bih.data()), 40, static_cast<uint32_t>(bih.size()));
    const int32_t w = static_cast<int32_t>(GetU32(bih.data() + 4));
    // Widened to 64 bits before the sign is turned: the lowest 32-bit value has no positive
    // counterpart in 32 bits. Its magnitude, 2147483648, is then cut to INT_MAX.
    const int64_t hgt = static_cast<int32_t>(GetU32(bih.data() + 8));
    info_.width = w > 0 ? w : 0;
    // In a bitmap header a negative height means that the rows are stored from the top down.
    info_.topDown = hgt < 0;
    info_.height = static_cast<int>(std::min<int64_t>(hgt < 0 ? -hgt : hgt, INT_MAX));
    info_.bitCount = GetU16(bih.data() + 14);
    info_.compression = GetU32(bih.data() + 16);
    // The three masks occupy bytes 40 to 51, right after the basic header. If they are missing,
    // the masks keep their initial values and Decodable decides.
    if (info_.compression == kBI_BITFIELDS && bih.size() >= 52)
        for (int i = 0; i < 3; ++i) info_.masks[i] = GetU32(bih.data() + 40 + 4 * i);
    if (info_.bitCount >= 1 && info_.bitCount <= 8) {
        const uint32_t clrUsed = GetU32(bih.data() + 32);
        // A count of 0 stands for the full table, 16 colours at 4 bits.
        uint32_t n = clrUsed ? clrUsed : (1u << info_.bitCount);
        // The count is limited by what the header says, by 256 and by the bytes present. With 1064
        // bytes read and a header of 40, there is room for (1064 - 40) / 4 = 256 colours.
        n = std::min<uint32_t>({n, 256, static_cast<uint32_t>((bih.size() - headerSize) / 4)});
        for (uint32_t i = 0; i < n; ++i) {
            // Entries are four bytes in the order blue, green, red and a reserved byte that is
            // dropped.
            const uint8_t* q = bih.data() + headerSize + 4 * i;
            info_.palette.push_back(TRGB{q[0], q[1], q[2]});
        }
        if (info_.palette.empty()) // no colours given: a grey ramp
            for (int i = 0, m = (1 << info_.bitCount) - 1; i <= m; ++i) {
                // Spreads the indexes evenly from black to white: with 4 bits m is 15, so index 1
                // becomes 17 and index 15 becomes 255.
                const auto v = static_cast<uint8_t>(i * 255 / m);
                info_.palette.push_back(TRGB{v, v, v});
            }
    }
    // Comes last because the index is matched against streamNumber through IsFrameChunk, which
    // must be set by then.
    if (indxSize >= 24) ParseSuperIndex(indxPos, indxSize);
    return true;
}

// Reads the 24-byte index header, then follows each entry to a chunk index elsewhere in the file.
// What cannot be read is passed over silently, as Open has other ways to find the frames.
void TIEAVIReader::ParseSuperIndex(uint64_t begin, uint32_t size) {
    uint8_t h[24];
    if (!ReadAt(begin, h, sizeof h)) return;
    const uint16_t longsPerEntry = GetU16(h);
    const uint8_t type = h[3];
    if (type == kIndexOfChunks) { // a chunk index standing in the stream list itself
        // ParseChunkIndex expects the position of the chunk header, which stands 8 bytes before
        // the body.
        ParseChunkIndex(begin - 8, size);
        return;
    }
    // An entry has four 32-bit values: a 64-bit offset, a size and a duration. Longer entries are
    // accepted, and their extra values are stepped over by the stride.
    if (type != kIndexOfIndexes || longsPerEntry < 4) return;
    const uint32_t stride = longsPerEntry * 4u;
    // The claimed count is cut to what the chunk can hold: a size of 4120 with a stride of 16
    // allows (4120 - 24) / 16 = 256 entries.
    const uint32_t n = std::min<uint32_t>(GetU32(h + 4), (size - 24) / stride);
    std::vector<uint8_t> entries(static_cast<size_t>(n) * stride);
    if (n == 0 || !ReadAt(begin + 24, entries.data(), entries.size())) return;
    // The chunk indexes follow one another through the file; one that starts inside the one before is
    // skipped, so that no index is read twice (which would cost time without adding a frame).
    uint64_t nextFree = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = entries.data() + static_cast<size_t>(i) * stride;
        const uint64_t offset = GetU64(e);
        uint8_t ch[8];
        if (offset < nextFree || offset > fileSize_ || !ReadAt(offset, ch, 8)) continue;
        // The read just above proves that 8 bytes exist at offset, so this subtraction cannot
        // wrap. The size comes from the chunk's own header, not from the super index entry.
        const uint64_t avail = fileSize_ - offset - 8;
        const auto indexSize = static_cast<uint32_t>(std::min<uint64_t>(GetU32(ch + 4), avail));
        // A refused index reports 0 bytes used, so the next one may begin right behind its header.
        nextFree = offset + 8 + ParseChunkIndex(offset, indexSize);
    }
}

// A standard index: its chunk header at `chunk`, `size` bytes of body after it. Returns the bytes of
// the body it used.
uint32_t TIEAVIReader::ParseChunkIndex(uint64_t chunk, uint32_t size) {
    uint8_t h[24];
    if (size < 24 || !ReadAt(chunk + 8, h, sizeof h)) return 0;
    const uint16_t longsPerEntry = GetU16(h);
    // Frame entries need two values, an offset and a size.
    if (h[3] != kIndexOfChunks || longsPerEntry < 2) return 0;
    const uint32_t chunkId = GetU32(h + 8);
    // An index made for another stream, such as sound, is refused. An id of 0 is accepted as not
    // naming a stream.
    if (chunkId != 0 && !IsFrameChunk(chunkId)) return 0;
    const uint64_t baseOffset = GetU64(h + 12);
    const uint32_t stride = longsPerEntry * 4u;
    const uint32_t n = std::min<uint32_t>(GetU32(h + 4), (size - 24) / stride);
    std::vector<uint8_t> entries(static_cast<size_t>(n) * stride);
    if (n == 0 || !ReadAt(chunk + 8 + 24, entries.data(), entries.size())) return 24;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = entries.data() + static_cast<size_t>(i) * stride;
        // Offsets here lead to the frame's bytes, not to its chunk header, so nothing is added for
        // the header as ParseIdx1 has to.
        const uint64_t offset = baseOffset + GetU32(e);
        if (offset < baseOffset) continue; // wrapped
        // A stored size of 0x80000400 therefore means a frame of 1024 bytes.
        AddFrame(offset, GetU32(e + 4) & 0x7FFFFFFFu); // the top bit marks frames that are not key frames
    }
    return 24 + n * stride;
}

// Turns idx1 entries into frames in two passes: the first settles what the offsets count from, the
// second adds the frames. An incomplete entry at the end is dropped by the division.
void TIEAVIReader::ParseIdx1(uint64_t begin, uint32_t size, uint64_t moviFourcc) {
    const uint32_t n = size / 16;
    std::vector<uint8_t> entries(static_cast<size_t>(n) * 16);
    if (!ReadAt(begin, entries.data(), entries.size())) return;
    // Offsets count from the 'movi' code, or (in some writers' files) from the start of the file:
    // the first frame entry tells which by the chunk id found there.
    uint64_t base = moviFourcc;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = entries.data() + static_cast<size_t>(i) * 16;
        if (!IsFrameChunk(GetU32(e))) continue;
        uint8_t id[4];
        const uint64_t off = GetU32(e + 8);
        // With the 'movi' code at 4608 and a frame chunk directly behind it, the usual offset is
        // 4, while a writer counting from the file start stores 4612.
        if (ReadAt(moviFourcc + off, id, 4) && GetU32(id) == GetU32(e)) break;
        if (ReadAt(off, id, 4) && GetU32(id) == GetU32(e)) base = 0;
        // One frame entry settles the question for the whole index. If its id is found at neither
        // place, the usual origin stays in force.
        break;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = entries.data() + static_cast<size_t>(i) * 16;
        // idx1 points at the chunk header, so 8 bytes are added to reach the picture: 4608 + 4 + 8
        // = 4620.
        if (IsFrameChunk(GetU32(e))) AddFrame(base + GetU32(e + 8) + 8, GetU32(e + 12));
    }
}

// Collects the frame chunks between begin and end in file order, going down into 'rec ' lists.
// Other chunks, among them sound and 'ixNN' indexes, are stepped over by their size.
void TIEAVIReader::WalkMovi(uint64_t begin, uint64_t end, int depth) {
    uint8_t h[12];
    uint64_t c = begin;
    while (c + 8 <= end && ReadAt(c, h, 8)) {
        const uint32_t id = GetU32(h), csize = GetU32(h + 4);
        const uint64_t data = c + 8, cend = data + csize;
        if (id == kLIST && csize >= 4 && depth < kMaxListDepth && ReadAt(data, h + 8, 4) && GetU32(h + 8) == kRec)
            WalkMovi(data + 4, std::min(cend, end), depth + 1);
        else if (IsFrameChunk(id))
            AddFrame(data, csize);
        if (cend >= end) break;
        c = cend + (csize & 1);
    }
}

// A frame chunk is named by two decimal digits for the stream, then "db" or "dc" in either case.
// Stream 12 matches "12dc" but not "01dc" or "12wb". Numbers above 99 do not fit into two digits
// and match nothing.
bool TIEAVIReader::IsFrameChunk(uint32_t id) const {
    const int n = info_.streamNumber;
    if (n < 0 || n > 99) return false;
    const auto c0 = static_cast<char>(id & 0xFF), c1 = static_cast<char>((id >> 8) & 0xFF);
    const auto c2 = static_cast<char>((id >> 16) & 0xFF), c3 = static_cast<char>(id >> 24);
    return c0 == '0' + n / 10 && c1 == '0' + n % 10 && (c2 == 'd' || c2 == 'D') &&
           (c3 == 'b' || c3 == 'c' || c3 == 'B' || c3 == 'C');
}

// Takes a frame when its bytes lie inside the file and after those of the frame before: an index
// that points past the file, backwards or into data already used (which would let a small file
// claim any number of frames) loses those entries. Empty chunks (dropped frames) carry no picture.
void TIEAVIReader::AddFrame(uint64_t offset, uint32_t size) {
    // All index readers and the walk add their frames here, so these rules hold for every entry of
    // frames_. The offset is compared with the file size before it is subtracted, which keeps the
    // last test from wrapping.
    if (size == 0 || offset < lastEnd_ || offset > fileSize_ || size > fileSize_ - offset) return;
    frames_.push_back({offset, size});
    lastEnd_ = offset + size;
}

// The stream header comes first: rate / scale is frames per second, so a rate of 30000 and a scale
// of 1001 give 1001000 / 30000 = 33 ms. The main header is next, and without either value the
// delay is 100 ms. The product is taken in 64 bits to hold large scales.
int TIEAVIReader::FrameDelayMs() const {
    if (info_.rate > 0 && info_.scale > 0)
        return static_cast<int>(std::min<uint64_t>(uint64_t{1000} * info_.scale / info_.rate, INT_MAX));
    if (info_.microSecPerFrame > 0) return static_cast<int>(info_.microSecPerFrame / 1000);
    return 100;
}

// Answers from the headers alone, so it can be asked after Open without reading a frame. The
// reason is written only on failure and may be left out by passing null. Motion-JPEG ignores the
// bit count since the picture data carry their own.
bool TIEAVIReader::Decodable(std::string* why) const {
    const uint32_t c = info_.compression;
    const int b = info_.bitCount;
    bool ok = false;
    if (IsMotionJpeg(c))
        ok = true;
    else if (IsUncompressed(c))
        ok = b == 1 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32;
    else if (c == kBI_BITFIELDS)
        ok = (b == 16 || b == 32) && (info_.masks[0] | info_.masks[1] | info_.masks[2]) != 0;
    if (!ok) {
        if (why) *why = IEAVIUnsupportedText(c);
        return false;
    }
    if (info_.width <= 0 || info_.height <= 0) {
        if (why) *why = "the AVI video has no picture size";
        return false;
    }
    return true;
}

bool TIEAVIReader::ReadFrame(int index, TIEBitmap& bmp) {
    if (!stream_) return Fail("no AVI file is open");
    // Must precede decoding: DecodeDib relies on a bit count it knows and on a picture size above
    // zero.
    if (std::string why; !Decodable(&why)) return Fail(why);
    if (index < 0 || index >= FrameCount()) return Fail("frame " + std::to_string(index) + " is not in the file");
    const TIEAVIFrameRef& f = frames_[static_cast<size_t>(index)];
    // Checked before the buffer grows, so an oversized frame gives a message instead of a failed
    // allocation.
    if (f.size > TIEBitmap::MaxAllocation()) return Fail("frame " + std::to_string(index) + " is too large");
    // One buffer for every frame: its memory is mapped once, not again for each frame.
    buffer_.resize(f.size);
    if (!ReadAt(f.offset, buffer_.data(), buffer_.size()))
        return Fail("frame " + std::to_string(index) + " cannot be read");
    const bool ok = IsMotionJpeg(info_.compression) ? DecodeJpeg(buffer_, bmp) : DecodeDib(buffer_, bmp);
    // The decoders clear the error before they start and normally set their own text; this one is
    // used when they left none.
    if (!ok && error_.empty()) error_ = "frame " + std::to_string(index) + " is damaged";
    return ok;
}

// Unpacks an uncompressed frame into 8-bit palette pixels for up to 8 bits, and into 24-bit colour
// above that. Sizes are checked against the data before the bitmap is allocated, so the row loops
// need no checks of their own.
bool TIEAVIReader::DecodeDib(const std::vector<uint8_t>& data, TIEBitmap& bmp) {
    error_.clear();
    const int w = info_.width, h = info_.height, bits = info_.bitCount;
    const TIEPixelFormat fmt = bits <= 8 ? ie8p : ie24RGB;
    const uint64_t rowBytes = TIEBitmap::RowLengthFor(w, fmt);
    if (w <= 0 || h <= 0 || rowBytes == 0 || rowBytes * static_cast<uint64_t>(h) > TIEBitmap::MaxAllocation())
        return Fail("the AVI frame size is too large");
    // Rows are padded to four bytes; some writers store them without the padding.
    const uint64_t padded = (static_cast<uint64_t>(w) * bits + 31) / 32 * 4;
    const uint64_t packed = (static_cast<uint64_t>(w) * bits + 7) / 8;
    uint64_t stride = padded;
    // The length of the whole frame tells which form was used. Rows without padding are accepted
    // when the padded form does not fit; data too short for both are refused.
    if (data.size() < padded * static_cast<uint64_t>(h)) {
        if (data.size() < packed * static_cast<uint64_t>(h)) return Fail("an AVI frame is shorter than its picture");
        stride = packed;
    }
    if (!bmp.Allocate(w, h, fmt)) return Fail(bmp.LastError());
    bmp.PrefaultPixels();
    if (fmt == ie8p) {
        bmp.SetPalette(info_.palette.data(), static_cast<int>(info_.palette.size()));
        bmp.SetPaletteUsed(static_cast<int>(info_.palette.size()));
    }
    const bool fields = info_.compression == kBI_BITFIELDS;
    // Without masks a 16-bit pixel has five bits per colour, red highest and the top bit unused,
    // which is what the three default masks say.
    const MaskField r(fields ? info_.masks[0] : 0x7C00), g(fields ? info_.masks[1] : 0x03E0),
        b(fields ? info_.masks[2] : 0x001F);
    for (int y = 0; y < h; ++y) {
        // Rows usually run from the bottom up: in a picture of 3 rows, the top row is the third
        // one stored.
        const uint8_t* src = data.data() + stride * static_cast<uint64_t>(info_.topDown ? y : h - 1 - y);
        uint8_t* dst = bmp.GetScanLine(y);
        switch (bits) {
        case 1:
            // The leftmost pixel is the highest bit of its byte: pixel 0 is shifted by 7, pixel 7
            // by 0.
            for (int x = 0; x < w; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
            break;
        case 4:
            // Two pixels share a byte, with the left one in the upper half.
            for (int x = 0; x < w; ++x) dst[x] = (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4);
            break;
        case 8: std::memcpy(dst, src, static_cast<size_t>(w)); break;
        case 16:
            for (int x = 0; x < w; ++x, dst += 3) {
                const uint32_t px = GetU16(src + 2 * x);
                // Pixels are written blue first, the order in which 24-bit rows are copied below.
                dst[0] = b.Get(px);
                dst[1] = g.Get(px);
                dst[2] = r.Get(px);
            }
            break;
        case 24: std::memcpy(dst, src, static_cast<size_t>(w) * 3); break;
        case 32:
            if (fields) {
                for (int x = 0; x < w; ++x, dst += 3) {
                    const uint32_t px = GetU32(src + 4 * x);
                    dst[0] = b.Get(px);
                    dst[1] = g.Get(px);
                    dst[2] = r.Get(px);
                }
            } else {
                // Without masks the first three bytes already have the right order, and the fourth
                // is skipped.
                for (int x = 0; x < w; ++x, dst += 3, src += 4) {
                    dst[0] = src[0];
                    dst[1] = src[1];
                    dst[2] = src[2];
                }
            }
            break;
        default: return Fail(IEAVIUnsupportedText(info_.compression));
        }
    }
    return true;
}

// Decodes one Motion-JPEG frame, completing it with Huffman tables when it brings none. Data in
// which no scan was found go to the decoder unchanged, so the message comes from there.
bool TIEAVIReader::DecodeJpeg(const std::vector<uint8_t>& data, TIEBitmap& bmp) {
    error_.clear();
    bool haveTables = false;
    const size_t scan = FindScan(data, haveTables);
    TIEJpegInfo info;
    bool ok;
    if (scan != 0 && !haveTables) {
        // Motion-JPEG frames rely on the standard tables; put them in front of the scan.
        std::vector<uint8_t> full;
        full.reserve(data.size() + sizeof kStdDht);
        // The parts are everything up to the scan marker, then the tables, then the marker and the
        // rest. The tables may not come later, as the scan data cannot be read without them.
        full.insert(full.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(scan));
        full.insert(full.end(), std::begin(kStdDht), std::end(kStdDht));
        full.insert(full.end(), data.begin() + static_cast<std::ptrdiff_t>(scan), data.end());
        ok = IEJpegDecode(full, bmp, info);
    } else {
        ok = IEJpegDecode(data, bmp, info);
    }
    if (!ok) return Fail("an AVI frame is not a readable JPEG picture" + (info.error.empty() ? "" : ": " + info.error));
    // A decoder that reports success but leaves no picture still counts as a failure.
    return !bmp.IsEmpty() || Fail("an AVI frame is empty");
}

// Reads the frame chosen by IMAGEINDEX and describes it in params. Failures are signalled through
// progress.Abort. The frame count and delay are set before the frame is read, so they remain
// available when that one frame is bad.
void IEAVIReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool /*preview*/) {
    TIEAVIReader reader;
    if (!reader.Open(stream) || !reader.Decodable()) {
        progress.Abort();
        return;
    }
    params.AVI_FRAMECOUNT = reader.FrameCount();
    params.IMAGECOUNT = reader.FrameCount();
    params.AVI_FRAMEDELAYTIME = reader.FrameDelayMs();
    if (!reader.ReadFrame(params.IMAGEINDEX, bitmap)) {
        progress.Abort();
        return;
    }
    params.WIDTH = bitmap.Width();
    params.HEIGHT = bitmap.Height();
    // DecodeDib never produces this format, so it comes from a JPEG picture. The bit count in the
    // AVI header would then describe the wrong layout.
    if (bitmap.PixelFormat() == ie8g) {
        params.BITSPERSAMPLE = 8;
        params.SAMPLESPERPIXEL = 1;
    } else {
        SetSampleLayout(params, reader.Info().bitCount);
    }
    if (bitmap.PixelFormat() == ie8p)
        IESetColorMap(params, bitmap.Palette().data(), bitmap.PaletteUsed());
    IEApplyNativePixelFormat(bitmap, params);
    progress.Report(100);
}

// ------------------------------------------------------------------ writer

bool TIEAVIWriter::Fail(std::string why) {
    if (!failed_) error_ = std::move(why);
    failed_ = true;
    return false;
}

// Appends at the end of the file. pos_ moves only after a complete write and counts from base_, so
// the positions noted by the other methods stay right for a file that starts in the middle of a
// stream.
bool TIEAVIWriter::Put(const std::vector<uint8_t>& bytes) {
    if (failed_) return false;
    if (!stream_->WriteBytes(bytes)) return Fail("the AVI file could not be written");
    pos_ += bytes.size();
    return true;
}

// Overwrites a value that was not known when its place was written. The stream then returns to the
// end, because Put writes wherever the stream stands; it must therefore be able to seek.
bool TIEAVIWriter::PatchU32(uint64_t pos, uint32_t value) {
    if (failed_) return false;
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)};
    stream_->SetPosition(static_cast<int64_t>(base_ + pos));
    const bool ok = stream_->WriteExact(b, 4);
    stream_->SetPosition(static_cast<int64_t>(base_ + pos_));
    return ok || Fail("the AVI file could not be written");
}

// Checks the options and writes all headers with zeros where values are still unknown. Frames
// follow through AddFrame, and Finish fills the gaps. The stream is kept by pointer and must live
// until then.
bool TIEAVIWriter::Begin(TStream& stream, const TIEAVIWriteOptions& options) {
    stream_ = &stream;
    opt_ = options;
    failed_ = false;
    error_.clear();
    if (opt_.codec != kDIB && opt_.codec != kMJPG) return Fail(IEAVIUnsupportedText(opt_.codec));
    if (opt_.width <= 0 || opt_.height <= 0) return Fail("an AVI frame needs a width and a height");
    // Rows are rounded up to four bytes: a width of 5 needs 15 bytes and takes 16.
    const uint64_t stride = (static_cast<uint64_t>(opt_.width) * 3 + 3) & ~uint64_t{3};
    // Keeps the uncompressed size within the 32-bit size fields; the 64-bit product makes the test
    // itself reliable.
    if (stride * static_cast<uint64_t>(opt_.height) > 0x7FFFFFF0u) return Fail("the AVI frame size is too large");
    if (opt_.rate == 0 || opt_.scale == 0) return Fail("the AVI frame rate must be positive");
    base_ = static_cast<uint64_t>(std::max<int64_t>(0, stream.Position()));
    pos_ = 0;
    riffStart_ = 0;
    firstRiff_ = true;
    riffFrames_.clear();
    superEntries_.clear();
    maxChunk_ = 0;
    total_ = 0;
    firstRiffFrames_ = 0;
    // The file has one stream, number 0. The ending follows the codec, and IsFrameChunk accepts
    // both on reading.
    chunkId_ = opt_.codec == kDIB ? IEFourCC("00db") : IEFourCC("00dc");
    const uint32_t imageSize = static_cast<uint32_t>(stride * static_cast<uint64_t>(opt_.height));
    const auto w = static_cast<uint32_t>(opt_.width), h = static_cast<uint32_t>(opt_.height);

    // List sizes are worked out beforehand because each stands in front of its content. They come
    // to 4120, 4244, 260 and 4588 bytes, which puts the first frame list at 12 + 8 + 4588 = 4608.
    // A field added or removed below must be matched here, or readers lose their place.
    constexpr uint32_t kIndxSize = 24 + 16 * kSuperIndexEntries;
    constexpr uint32_t kStrlSize = 4 + (8 + 56) + (8 + 40) + (8 + kIndxSize);
    constexpr uint32_t kOdmlSize = 4 + 8 + 248;
    constexpr uint32_t kHdrlSize = 4 + (8 + 56) + (8 + kStrlSize) + (8 + kOdmlSize);
    std::vector<uint8_t> v;
    PutCode(v, kRIFF);
    PutU32LE(v, 0); // patched by Finish
    PutCode(v, kAVI);
    PutCode(v, kLIST);
    PutU32LE(v, kHdrlSize);
    PutCode(v, kHdrl);
    // main header
    PutCode(v, kAvih);
    PutU32LE(v, 56);
    // The header is the first thing written, so an index into v is also a position in the file.
    // Finish adds field offsets to this and to the similar positions below.
    avihPos_ = v.size();
    // A scale of 1 and a rate of 25 give 40000 microseconds per frame.
    PutU32LE(v, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{1000000} * opt_.scale / opt_.rate, UINT32_MAX)));
    PutU32LE(v, 0); // bytes per second, patched
    PutU32LE(v, 0); // padding granularity
    PutU32LE(v, kAvifHasIndex);
    PutU32LE(v, 0); // frames in the first RIFF list, patched
    PutU32LE(v, 0); // initial frames
    PutU32LE(v, 1); // streams
    PutU32LE(v, 0); // suggested buffer, patched
    PutU32LE(v, w);
    PutU32LE(v, h);
    for (int i = 0; i < 4; ++i) PutU32LE(v, 0);
    // the video stream
    PutCode(v, kLIST);
    PutU32LE(v, kStrlSize);
    PutCode(v, kStrl);
    PutCode(v, kStrh);
    PutU32LE(v, 56);
    strhPos_ = v.size();
    PutCode(v, kVids);
    PutCode(v, opt_.codec);
    PutU32LE(v, 0); // flags
    PutU16LE(v, 0); // priority
    PutU16LE(v, 0); // language
    PutU32LE(v, 0); // initial frames
    PutU32LE(v, opt_.scale);
    PutU32LE(v, opt_.rate);
    PutU32LE(v, 0);          // start
    PutU32LE(v, 0);          // length, patched
    PutU32LE(v, 0);          // suggested buffer, patched
    PutU32LE(v, 0xFFFFFFFF); // default quality
    PutU32LE(v, 0);          // sample size: frames vary
    PutU16LE(v, 0);
    PutU16LE(v, 0);
    // The picture rectangle has 16-bit fields, so large sizes are capped here; the full size
    // stands in the bitmap header.
    PutU16LE(v, std::min<uint32_t>(w, 0x7FFF));
    PutU16LE(v, std::min<uint32_t>(h, 0x7FFF));
    // the bitmap header; uncompressed frames are stored bottom-up
    PutCode(v, kStrf);
    PutU32LE(v, 40);
    PutU32LE(v, 40);
    PutU32LE(v, w);
    PutU32LE(v, h);
    PutU16LE(v, 1);
    PutU16LE(v, 24);
    // Uncompressed video is marked by 0 in the bitmap header, although the stream header above
    // names it by its code.
    PutU32LE(v, opt_.codec == kDIB ? kBI_RGB : opt_.codec);
    PutU32LE(v, imageSize);
    for (int i = 0; i < 4; ++i) PutU32LE(v, 0);
    // the super index, filled by Finish
    PutCode(v, kIndx);
    PutU32LE(v, kIndxSize);
    indxPos_ = v.size();
    PutU16LE(v, 4);
    PutU8(v, 0);
    PutU8(v, kIndexOfIndexes);
    PutU32LE(v, 0); // entries in use, patched
    PutCode(v, chunkId_);
    // The 12 bytes complete the 24-byte index header. The zeroed entries after them stay unused
    // unless Finish counts them in.
    v.resize(v.size() + 12 + 16 * kSuperIndexEntries, 0);
    // OpenDML header: the frame count of the whole file
    PutCode(v, kLIST);
    PutU32LE(v, kOdmlSize);
    PutCode(v, IEFourCC("odml"));
    PutCode(v, IEFourCC("dmlh"));
    PutU32LE(v, 248);
    dmlhPos_ = v.size();
    v.resize(v.size() + 248, 0);
    // the first frame list
    moviStart_ = v.size();
    PutCode(v, kLIST);
    PutU32LE(v, 0);
    PutCode(v, kMovi);
    // Set only when the headers were written, so AddFrame and Finish refuse to work after a failed
    // start.
    begun_ = Put(v);
    return begun_;
}

// Fills out with the bytes of one frame chunk, without its header. Uncompressed rows go in
// bottom-up as 24-bit colour, whatever the bitmap's format; the JPEG path hands the bitmap to the
// encoder.
bool TIEAVIWriter::EncodeFrame(const TIEBitmap& bmp, std::vector<uint8_t>& out) {
    const int w = bmp.Width(), h = bmp.Height();
    if (opt_.codec == kDIB) {
        const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
        // Zeroes the buffer first, so that the padding at the row ends has a fixed value even when
        // the buffer is reused.
        out.assign(stride * static_cast<size_t>(h), 0);
        for (int y = 0; y < h; ++y) {
            uint8_t* dst = out.data() + stride * static_cast<size_t>(h - 1 - y);
            if (bmp.PixelFormat() == ie24RGB)
                std::memcpy(dst, bmp.GetScanLine(y), static_cast<size_t>(w) * 3);
            else
                IEBitmapRowToBGR(bmp, y, dst);
        }
        return true;
    }
    TMemoryStream ms;
    TIEJpegEncodeOptions jo;
    jo.quality = std::clamp(opt_.jpegQuality, 1, 100);
    jo.subsampling = opt_.jpegSubsampling;
    std::string why;
    if (!IEJpegEncode(bmp, ms, jo, &why)) return Fail("an AVI frame could not be compressed: " + why);
    out = ms.TakeData();
    return true;
}

// Encodes first, since the size of a compressed frame is known only afterwards, then decides
// whether it still fits into the current RIFF list. The size must match the one given to Begin,
// because the headers state it once for all frames.
bool TIEAVIWriter::AddFrame(const TIEBitmap& bmp) {
    if (!begun_ || failed_) return Fail("the AVI file was not started");
    if (bmp.Width() != opt_.width || bmp.Height() != opt_.height) return Fail("an AVI frame has the wrong size");
    if (!EncodeFrame(bmp, frame_)) return false;
    if (frame_.size() > 0x7FFFFFF0u) return Fail("an AVI frame is too large");
    const auto size = static_cast<uint32_t>(frame_.size());
    // Header, data and pad byte: a frame of 5 bytes takes 14.
    const uint64_t chunk = 8 + uint64_t{size} + (size & 1);
    // Room for this list's indexes when it is closed.
    const uint64_t indexes = 8 + 24 + 8 * (riffFrames_.size() + 1) + (firstRiff_ ? 8 + 16 * (riffFrames_.size() + 1) : 0);
    // An empty list takes a frame of any size; otherwise a frame above the limit would open new
    // lists without end.
    if (!riffFrames_.empty() && pos_ - riffStart_ + chunk + indexes > opt_.riffLimit) {
        if (!CloseRiff() || !OpenRiff()) return false;
    }
    std::vector<uint8_t> head;
    PutCode(head, chunkId_);
    PutU32LE(head, size);
    if (!Put(head)) return false;
    // Taken after the chunk header, so it points at the picture itself; both indexes are computed
    // from it.
    const uint64_t dataPos = pos_;
    if (!Put(frame_)) return false;
    // The pad byte keeps the next chunk at an even position and is not part of the recorded size.
    if ((size & 1) && !Put(std::vector<uint8_t>(1, 0))) return false;
    riffFrames_.push_back({dataPos, size});
    maxChunk_ = std::max(maxChunk_, size);
    ++total_;
    return true;
}

// Starts a continuation list. CloseRiff must have run before, as it adds the super index entry
// counted here and empties the list of frames.
bool TIEAVIWriter::OpenRiff() {
    if (superEntries_.size() >= static_cast<size_t>(kSuperIndexEntries)) return Fail("the AVI file is too large");
    riffStart_ = pos_;
    // The frame list begins after the 12 bytes of the RIFF header and its form code.
    moviStart_ = pos_ + 12;
    std::vector<uint8_t> v;
    PutCode(v, kRIFF);
    PutU32LE(v, 0);
    PutCode(v, kAVIX);
    PutCode(v, kLIST);
    PutU32LE(v, 0);
    PutCode(v, kMovi);
    return Put(v);
}

// Ends the current RIFF list: its chunk index at the end of its frame list, idx1 after the first
// list's frames, and the list sizes.
bool TIEAVIWriter::CloseRiff() {
    const auto n = static_cast<uint32_t>(riffFrames_.size());
    std::vector<uint8_t> v;
    const uint64_t ixPos = pos_;
    PutCode(v, IEFourCC("ix00"));
    PutU32LE(v, 24 + 8 * n);
    PutU16LE(v, 2);
    PutU8(v, 0);
    PutU8(v, kIndexOfChunks);
    PutU32LE(v, n);
    PutCode(v, chunkId_);
    PutU64LE(v, moviStart_); // entries count from the frame list's start (offsets are from the file start)
    PutU32LE(v, 0);
    for (const Entry& e : riffFrames_) {
        // For the first frame of the file this is 4628 - 4608 = 20: 12 bytes of list header and 8
        // of chunk header.
        PutU32LE(v, static_cast<uint32_t>(e.dataPos - moviStart_));
        PutU32LE(v, e.size);
    }
    if (!Put(v)) return false;
    // The super index entry covers the whole index chunk with its header; the duration is the
    // number of frames in this list.
    superEntries_.push_back({ixPos, static_cast<uint32_t>(v.size()), n});
    // Patched before idx1 is written, because the chunk index belongs to the frame list and idx1
    // stands behind it. Sizes leave out the 8 bytes of id and size.
    if (!PatchU32(moviStart_ + 4, static_cast<uint32_t>(pos_ - moviStart_ - 8))) return false;
    if (firstRiff_) {
        v.clear();
        PutCode(v, kIdx1);
        PutU32LE(v, 16 * n);
        for (const Entry& e : riffFrames_) {
            PutCode(v, chunkId_);
            PutU32LE(v, kIdx1KeyFrame);
            // Points at the chunk header: 4628 - 8 - 4616 = 4 for the first frame, the form
            // ParseIdx1 tries first.
            PutU32LE(v, static_cast<uint32_t>(e.dataPos - 8 - (moviStart_ + 8))); // from the 'movi' code
            PutU32LE(v, e.size);
        }
        if (!Put(v)) return false;
        firstRiffFrames_ = static_cast<int>(n);
    }
    // Has to follow idx1, which lies inside the first RIFF list and counts towards its size.
    if (!PatchU32(riffStart_ + 4, static_cast<uint32_t>(pos_ - riffStart_ - 8))) return false;
    riffFrames_.clear();
    firstRiff_ = false;
    return true;
}

// Closes the last list and fills in the totals; without it the sizes and the super index stay
// zero. It clears begun_ first, so a second call, or a frame added afterwards, is refused.
bool TIEAVIWriter::Finish() {
    if (!begun_ || failed_) return Fail("the AVI file was not started");
    begun_ = false;
    if (!CloseRiff()) return false;
    // An upper estimate from the largest frame: 100000 bytes at 25 frames per second give 2500000.
    // The product is taken in 64 bits and capped when stored.
    const uint64_t perSecond = uint64_t{maxChunk_} * opt_.rate / opt_.scale;
    // The main header gets the frames of the first list, while the stream header and 'dmlh' get
    // the count for the whole file. Buffer sizes include the 8-byte chunk header. The chain stops
    // at the first failed patch.
    bool ok = PatchU32(avihPos_ + 4, static_cast<uint32_t>(std::min<uint64_t>(perSecond, UINT32_MAX))) &&
              PatchU32(avihPos_ + 16, static_cast<uint32_t>(firstRiffFrames_)) &&
              PatchU32(avihPos_ + 28, maxChunk_ + 8) && PatchU32(strhPos_ + 32, static_cast<uint32_t>(total_)) &&
              PatchU32(strhPos_ + 36, maxChunk_ + 8) && PatchU32(dmlhPos_, static_cast<uint32_t>(total_)) &&
              PatchU32(indxPos_ + 4, static_cast<uint32_t>(superEntries_.size()));
    for (size_t i = 0; ok && i < superEntries_.size(); ++i) {
        // Entries begin after the 24-byte index header, 16 bytes apart, so the second one stands
        // at indxPos_ + 40. The 64-bit offset is written as two halves, low half first.
        const uint64_t e = indxPos_ + 24 + 16 * i;
        const SuperEntry& s = superEntries_[i];
        ok = PatchU32(e, static_cast<uint32_t>(s.offset)) && PatchU32(e + 4, static_cast<uint32_t>(s.offset >> 32)) &&
             PatchU32(e + 8, s.size) && PatchU32(e + 12, s.duration);
    }
    return ok;
}

} // namespace vellumor
