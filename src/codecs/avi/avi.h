// AVI video files: a RIFF 'AVI ' container with its header list, the 'movi' frame lists, the 'idx1'
// index and the OpenDML extension ('AVIX' continuation lists, 'indx' super indexes and 'ix##' chunk
// indexes) that carries files beyond 1 GB. The reader takes the first video stream and decodes
// uncompressed device-independent bitmaps and Motion-JPEG frames; the writer makes uncompressed
// 24-bit ("DIB ") or Motion-JPEG ("MJPG") video.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

// A four-character code as it is stored (first character in the lowest byte).
constexpr uint32_t IEFourCC(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}
// The code as text: its four characters when they are printable, else the number in decimal.
std::string IEFourCCText(uint32_t code);
// The reason given for a video stream we cannot decode.
std::string IEAVIUnsupportedText(uint32_t compression);

// Where one frame's bytes lie in the file.
struct TIEAVIFrameRef {
    uint64_t offset = 0; // first byte of the frame data (after the chunk header)
    uint32_t size = 0;
};

// How the frames were found.
enum class TIEAVIIndexSource : uint8_t { None, OpenDML, Idx1, MoviWalk };

// What the headers say about the first video stream.
struct TIEAVIVideoInfo {
    int streamNumber = -1;       // position of the stream among the file's streams
    uint32_t handler = 0;        // the stream header's handler code
    uint32_t compression = 0;    // the bitmap header's: 0 uncompressed, 3 bit fields, else a four-character code
    int width = 0;
    int height = 0;              // always positive; topDown tells the row order of uncompressed frames
    bool topDown = false;
    int bitCount = 0;
    uint32_t scale = 0;          // frame rate = rate / scale frames per second
    uint32_t rate = 0;
    uint32_t length = 0;         // frame count the stream header claims
    uint32_t microSecPerFrame = 0; // from the main header
    uint32_t masks[3] = {0, 0, 0}; // red, green, blue masks of bit-field frames
    std::vector<TRGB> palette;   // of 1-, 4- and 8-bit frames (blue, green, red order)
    TIEAVIIndexSource indexSource = TIEAVIIndexSource::None;
    int riffCount = 0;           // 1 + the number of 'AVIX' continuation lists
};

// Reads the first video stream of an AVI file. The stream must stay alive while the reader is used.
// Nothing is allocated beyond what the file can back: sizes, counts and index entries are checked
// against the file's size, index entries that point outside the file or into data an earlier frame
// already used are dropped, and a file without a usable index is found by walking its 'movi' lists.
class TIEAVIReader {
public:
    // Reads the headers and the frame index. False (Error() says why) when the stream is not an AVI
    // file or has no video stream. A stream in a compression we cannot decode opens (its facts can
    // be shown) but Decodable() is false.
    bool Open(TStream& stream);

    const TIEAVIVideoInfo& Info() const { return info_; }
    int FrameCount() const { return static_cast<int>(frames_.size()); }
    const std::vector<TIEAVIFrameRef>& Frames() const { return frames_; }
    // Display time of one frame in milliseconds: trunc(1000 * scale / rate), the main header's frame
    // time when the stream has no rate, 100 when neither is known.
    int FrameDelayMs() const;
    // True when ReadFrame can decode this stream's frames; else why (the unsupported compression).
    bool Decodable(std::string* why = nullptr) const;
    // Decodes frame index into bmp: ie8p (with the palette) for 1-, 4- and 8-bit frames, ie8g for grey
    // JPEG frames, ie24RGB for the rest. False (Error() says why) when the frame cannot be read.
    bool ReadFrame(int index, TIEBitmap& bmp);
    const std::string& Error() const { return error_; }

private:
    bool Fail(std::string why);
    bool ParseHeaderList(uint64_t begin, uint64_t end);
    bool ParseStreamList(uint64_t begin, uint64_t end, int streamNumber);
    void ParseSuperIndex(uint64_t begin, uint32_t size);
    uint32_t ParseChunkIndex(uint64_t chunk, uint32_t size);
    void ParseIdx1(uint64_t begin, uint32_t size, uint64_t moviFourcc);
    void WalkMovi(uint64_t begin, uint64_t end, int depth);
    bool IsFrameChunk(uint32_t id) const;
    void AddFrame(uint64_t offset, uint32_t size);
    bool ReadAt(uint64_t pos, void* buffer, size_t count);
    bool DecodeDib(const std::vector<uint8_t>& data, TIEBitmap& bmp);
    bool DecodeJpeg(const std::vector<uint8_t>& data, TIEBitmap& bmp);

    TStream* stream_ = nullptr;
    uint64_t base_ = 0;     // stream position of the file's first byte
    uint64_t fileSize_ = 0; // bytes from there to the end
    TIEAVIVideoInfo info_;
    std::vector<TIEAVIFrameRef> frames_;
    uint64_t lastEnd_ = 0; // end of the data of the last frame taken
    struct MoviList {
        uint64_t fourccPos; // position of the 'movi' code (idx1 offsets count from here)
        uint64_t end;
        int riff;           // 0 in the first RIFF list
    };
    std::vector<MoviList> movis_;
    std::vector<uint8_t> buffer_; // the bytes of the frame being decoded
    std::string error_;
};

// BITSPERSAMPLE and SAMPLESPERPIXEL of a frame of bitCount bits: 1, 4, 8 -> (n, 1); 15 -> (5, 3);
// 16, 24, 32 -> (8, 3); other counts leave them.
void IEAVISetSampleLayout(TIOParamsVals& params, int bitCount);

// Reads frame IMAGEINDEX of an AVI file as one image (format id 15). Fills WIDTH, HEIGHT,
// BITSPERSAMPLE, SAMPLESPERPIXEL, AVI_FRAMECOUNT, AVI_FRAMEDELAYTIME and the image count.
void IEAVIReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview);

struct TIEAVIWriteOptions {
    uint32_t codec = IEFourCC("DIB "); // "DIB " (uncompressed 24-bit) or "MJPG"
    int width = 0;
    int height = 0;
    uint32_t rate = 10; // frames per second = rate / scale
    uint32_t scale = 1;
    int jpegQuality = 80;
    TIOJPEGCromaSubsampling jpegSubsampling = ioJPEG_HIGH;
    // Size at which a RIFF list is closed and an 'AVIX' list begins (OpenDML); 1 GB as readers expect.
    uint64_t riffLimit = uint64_t{1} << 30;
};

// Writes frames as an AVI file from the stream's current position. Every RIFF list carries an 'ix00'
// chunk index named by the stream's super index; the first also carries the classic 'idx1' index.
class TIEAVIWriter {
public:
    // Writes the headers. False (Error()) for a size or codec we cannot write, or a stream refusing bytes.
    bool Begin(TStream& stream, const TIEAVIWriteOptions& options);
    // Appends one frame. The bitmap must have the size given to Begin; any pixel format.
    bool AddFrame(const TIEBitmap& bmp);
    // Writes the indexes and the final sizes and counts. The file is complete only after this.
    bool Finish();
    int FramesWritten() const { return total_; }
    const std::string& Error() const { return error_; }

private:
    bool Fail(std::string why);
    bool Put(const std::vector<uint8_t>& bytes);
    bool PatchU32(uint64_t pos, uint32_t value);
    bool CloseRiff();
    bool OpenRiff();
    bool EncodeFrame(const TIEBitmap& bmp, std::vector<uint8_t>& out);

    TStream* stream_ = nullptr;
    TIEAVIWriteOptions opt_;
    uint64_t base_ = 0;          // stream position of the file's start
    uint64_t pos_ = 0;           // bytes written from there
    uint32_t chunkId_ = 0;       // "00db" or "00dc"
    uint64_t riffStart_ = 0;     // position of the current 'RIFF' code
    uint64_t moviStart_ = 0;     // position of the current movi 'LIST' code
    bool firstRiff_ = true;
    struct Entry {
        uint64_t dataPos;
        uint32_t size;
    };
    std::vector<Entry> riffFrames_;  // frames of the current RIFF list
    struct SuperEntry {
        uint64_t offset;
        uint32_t size;
        uint32_t duration;
    };
    std::vector<SuperEntry> superEntries_;
    uint64_t avihPos_ = 0, strhPos_ = 0, indxPos_ = 0, dmlhPos_ = 0;
    uint32_t maxChunk_ = 0;
    int total_ = 0;
    int firstRiffFrames_ = 0;
    bool begun_ = false;
    bool failed_ = false;
    std::string error_;
    std::vector<uint8_t> frame_; // reused frame buffer
};

} // namespace vellumor
