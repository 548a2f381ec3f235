/*
 * Builds small AVI files by hand, patches bytes in finished ones, and asks ffmpeg and ffprobe for
 * a second opinion on them. FindCode yields the positions that GetU32At and PutU32At then work on.
 * BitmapBGR and FfmpegFramesBGR produce the same packed BGR layout, so our pictures and ffmpeg's
 * can be compared as plain byte vectors. Nothing here fails a test by itself: a problem shows as
 * npos, an empty map or an empty vector, and the caller's checks have to catch it.
 */
#include "avi_test_util.h"

#include <cstring>
#include <sstream>

#include "codecs/common/codec_util.h"
#include "codecs/image_oracle.h"
#include "support/documents.h"

namespace vellumor::test {

namespace {
// Appends exactly four characters, so shorter codes carry their space, as in "AVI ".
void Code(std::vector<uint8_t>& v, const char* c) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(c[i]));
}
} // namespace

// Writes headers, frames and, on request, an idx1 index, but no OpenDML index. Frames and extra
// bytes go in exactly as given, without checks against the dimensions, so tests can store odd
// layouts. List sizes start as 0 and are patched once the content is complete; they leave out the
// 8 bytes of id and size.
std::vector<uint8_t> BuildAvi(const THandAvi& a) {
    std::vector<uint8_t> strl;
    Code(strl, "LIST");
    PutU32LE(strl, 0);
    Code(strl, "strl");
    Code(strl, "strh");
    PutU32LE(strl, 56);
    Code(strl, "vids");
    PutU32LE(strl, a.compression);
    for (int i = 0; i < 3; ++i) PutU32LE(strl, 0);
    PutU32LE(strl, a.scale);
    PutU32LE(strl, a.rate);
    PutU32LE(strl, 0);
    PutU32LE(strl, static_cast<uint32_t>(a.frames.size()));
    // Brings the stream header to the 56 bytes announced: 4 + 4 + 12 + 4 + 4 + 4 + 4 + 20.
    for (int i = 0; i < 5; ++i) PutU32LE(strl, 0);
    Code(strl, "strf");
    // The palette or the bit masks follow the 40-byte bitmap header and count in the chunk size,
    // but not in the header's own size field.
    PutU32LE(strl, static_cast<uint32_t>(40 + a.extra.size()));
    PutU32LE(strl, 40);
    PutU32LE(strl, static_cast<uint32_t>(a.width));
    // A negative height wraps in the cast and keeps its bits: -2 is stored as 0xFFFFFFFE.
    PutU32LE(strl, static_cast<uint32_t>(a.height));
    PutU16LE(strl, 1);
    PutU16LE(strl, static_cast<uint32_t>(a.bitCount));
    PutU32LE(strl, a.compression);
    PutU32LE(strl, 0);
    PutU32LE(strl, 0);
    PutU32LE(strl, 0);
    PutU32LE(strl, a.clrUsed);
    PutU32LE(strl, 0);
    strl.insert(strl.end(), a.extra.begin(), a.extra.end());
    PutU32At(strl, 4, static_cast<uint32_t>(strl.size() - 8));

    std::vector<uint8_t> v;
    Code(v, "RIFF");
    PutU32LE(v, 0);
    Code(v, "AVI ");
    Code(v, "LIST");
    // The code 'hdrl', the id and size of 'avih', its 56 bytes, and the stream list, which is
    // already complete and so has a known size.
    PutU32LE(v, static_cast<uint32_t>(4 + 8 + 56 + strl.size()));
    Code(v, "hdrl");
    Code(v, "avih");
    PutU32LE(v, 56);
    PutU32LE(v, 40000);
    for (int i = 0; i < 3; ++i) PutU32LE(v, 0);
    PutU32LE(v, static_cast<uint32_t>(a.frames.size()));
    PutU32LE(v, 0);
    PutU32LE(v, 1);
    PutU32LE(v, 0);
    PutU32LE(v, static_cast<uint32_t>(a.width));
    PutU32LE(v, static_cast<uint32_t>(a.height < 0 ? -a.height : a.height));
    for (int i = 0; i < 4; ++i) PutU32LE(v, 0);
    v.insert(v.end(), strl.begin(), strl.end());
    const size_t movi = v.size();
    Code(v, "LIST");
    PutU32LE(v, 0);
    Code(v, "movi");
    std::vector<uint8_t> idx;
    for (const auto& f : a.frames) {
        Code(idx, "00db");
        PutU32LE(idx, 0x10);
        // Offsets count from the code 'movi', not from the start of the file, so the first frame
        // gets 4. This must run before the chunk is appended, while v.size() is still its start.
        PutU32LE(idx, static_cast<uint32_t>(v.size() - (movi + 8)));
        PutU32LE(idx, static_cast<uint32_t>(f.size()));
        Code(v, "00db");
        PutU32LE(v, static_cast<uint32_t>(f.size()));
        v.insert(v.end(), f.begin(), f.end());
        // Chunks start at even positions. The extra byte counts in the size of the list but not in
        // that of the chunk.
        if (f.size() & 1) v.push_back(0);
    }
    PutU32At(v, movi + 4, static_cast<uint32_t>(v.size() - movi - 8));
    if (a.idx1) {
        Code(v, "idx1");
        PutU32LE(v, static_cast<uint32_t>(idx.size()));
        v.insert(v.end(), idx.begin(), idx.end());
    }
    // Patched last, so that the RIFF size covers the index as well.
    PutU32At(v, 4, static_cast<uint32_t>(v.size() - 8));
    return v;
}

// Compares at every byte position, not just at chunk starts, so it can also match inside data;
// pass from to skip earlier matches. Returns npos when the code is absent.
size_t FindCode(const std::vector<uint8_t>& bytes, const char* code, size_t from) {
    for (size_t i = from; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, code, 4) == 0) return i;
    return std::string::npos;
}

// Overwrites four bytes, lowest first, and never grows the vector: 0x00200001 becomes 01 00 20 00.
// All four positions must exist.
void PutU32At(std::vector<uint8_t>& bytes, size_t pos, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[pos + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32At(const std::vector<uint8_t>& bytes, size_t pos) {
    // Widened before shifting, since a byte of 0x80 or more shifted by 24 does not fit a signed
    // int.
    return static_cast<uint32_t>(bytes[pos]) | static_cast<uint32_t>(bytes[pos + 1]) << 8 |
           static_cast<uint32_t>(bytes[pos + 2]) << 16 | static_cast<uint32_t>(bytes[pos + 3]) << 24;
}

bool HaveFfmpeg() {
    // The word is printed only if both programs ran successfully.
    return RunCommand("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1 && echo yes")
               .find("yes") != std::string::npos;
}

std::map<std::string, std::string> ProbeVideo(const std::string& path) {
    const std::string out =
        RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                   "stream=codec_name,width,height,nb_read_frames,r_frame_rate -of default=nw=1 '" +
                   path + "' 2>/dev/null");
    std::map<std::string, std::string> facts;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first '=' and skips lines without one.
        const auto eq = line.find('=');
        if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
}

std::vector<uint8_t> FfmpegFramesBGR(const std::string& path) {
    const std::string raw = path + ".ffmpeg.bgr";
    if (RunCommand("ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt bgr24 '" + raw +
                   "' >/dev/null 2>&1 && echo ok")
            .find("ok") == std::string::npos)
        return {};
    // The frames follow each other without headers or row padding. A failed run has returned an
    // empty vector above, which cannot equal real pictures.
    return ReadBytes(raw);
}

std::vector<uint8_t> BitmapBGR(const TIEBitmap& bmp) {
    // Rows are packed: 13 x 7 pixels give 39 * 7 = 273 bytes.
    std::vector<uint8_t> out(static_cast<size_t>(bmp.Width()) * 3 * static_cast<size_t>(bmp.Height()));
    for (int y = 0; y < bmp.Height(); ++y)
        IEBitmapRowToBGR(bmp, y, out.data() + static_cast<size_t>(y) * bmp.Width() * 3);
    return out;
}

} // namespace vellumor::test
