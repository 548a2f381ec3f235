// GIF reading, writing and frame editing, and the composition of animation frames into pages.
#pragma once

#include "codecs/gif/gif_lzw.h"
#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vellumor {

// ------------------------------------------------------------------------------------------ reading

// Reads frame params.GIF_IMAGEINDEX of the GIF at the stream position into `bitmap` (at the frame's own
// size; its offset goes to GIF_XPOS/GIF_YPOS) and fills the GIF fields of `params`. `frameCount`
// receives the number of frames of the file. paramsOnly: fill the parameters (colour table included)
// and leave the bitmap alone. `mask` receives the transparency of the frame (created when null), or is
// reset when the frame is fully opaque or ignoreTransparency is set. Bad data raises the abort flag;
// the rows decoded before the fault stay.
void ReadGIFStream(TStream& stream, TIEBitmap& bitmap, int& frameCount, TIOParamsVals& params,
                   TProgressRec& progress, bool paramsOnly, std::unique_ptr<TIEMask>& mask,
                   bool ignoreTransparency);

// Reads the frames of one GIF one after the other: the file is walked once when opened, and every
// frame is then decoded from where it lies, so reading all n frames costs one pass over the file.
class TGIFReader {
public:
    struct Frame {
        int64_t descriptor = 0; // stream position of the image descriptor (after its 0x2C)
        uint8_t gceFlags = 0;
        uint16_t delay = 0;
        uint8_t transparentIndex = 0;
    };

    // Reads the header and walks every block; false (abort flag raised) when the stream holds no GIF.
    // Fills the header fields, GIF_COMMENTS and the frame count of params.
    bool Open(TStream& stream, TIOParamsVals& params, TProgressRec& progress);
    int FrameCount() const { return static_cast<int>(frames_.size()); }
    uint64_t DataBytes() const { return dataBytes_; }
    const Frame& FrameAt(int k) const { return frames_[static_cast<size_t>(k)]; }
    // Reads frame k (0 <= k < FrameCount()) as ReadGIFStream does. False when it could not be decoded.
    bool ReadFrame(int k, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   std::unique_ptr<TIEMask>& mask, bool ignoreTransparency);

private:
    TStream* stream_ = nullptr;
    int64_t start_ = 0;
    uint8_t screen_[13] = {};
    int globalBits_ = 0;
    bool hasGlobal_ = false;
    std::vector<TRGB> global_; // blue-green-red
    std::vector<Frame> frames_;
    std::vector<std::string> comments_;
    uint64_t dataBytes_ = 0; // bytes from the header to the end of the stream
};

// Composes the frames of an animation into full-size pages: a canvas lives across the frames, frames
// are drawn on it honouring their transparency, and each frame's disposal (restore to background,
// restore to the previous picture) is applied before the next one is drawn.
class TGIFCanvas {
public:
    // dataBytes: size of the file, which bounds the logical screen the canvas takes (IEGIFCanvasBudget).
    explicit TGIFCanvas(uint64_t dataBytes = 0) : dataBytes_(dataBytes) {}
    // Draws a frame (as read, its transparency in its alpha channel) and makes `page` a copy of the
    // canvas in the frame's pixel format (alpha channel dropped when fully opaque). The page's params
    // get GIF_ACTION = ioGIF_DrawBackground, GIF_XPOS = GIF_YPOS = 0 and the page size. False when the
    // canvas could not be allocated.
    bool AddFrame(const TIEBitmap& frame, TIOParamsVals& params, TIEBitmap& page);

private:
    int Width() const { return whole_.IsEmpty() ? canvas_.Width() : whole_.Width(); }
    int Height() const { return whole_.IsEmpty() ? canvas_.Height() : whole_.Height(); }

    TIEBitmap canvas_; // ie24RGB with an alpha channel
    TIEBitmap whole_;  // instead of the canvas: an opaque frame that covered all of it, as read
    TIEBitmap saved_;  // the picture under the last frame, for ioGIF_RestorePrev (with its alpha)
    int prevX_ = 0, prevY_ = 0, prevW_ = 0, prevH_ = 0;
    TIEGIFAction prevAction_ = ioGIF_None;
    TRGB prevBackground_{};
    uint64_t dataBytes_ = 0;
};

// Largest logical screen the composition allocates for a file of `dataBytes` bytes; a larger declared
// screen is cut to the frames' own extent.
uint64_t IEGIFCanvasBudget(uint64_t dataBytes);

// The TImageIO reader entry: frame GIF_IMAGEINDEX composed from frames 0..k (a one-frame file is the
// frame itself), in the pixel format the frame was read in.
void IEGIFReadEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    bool preview);
// The TImageIO writer entry: WriteGIFStream.
void IEGIFWriteEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// ------------------------------------------------------------------------------------------ writing

// Writes a complete one-frame GIF at the stream position.
void WriteGIFStream(TStream& stream, const TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// Inserts the bitmap as frame params.GIF_IMAGEINDEX into the GIF that starts at the stream position
// and rewrites the stream from there. Returns the frame count afterwards (0 when it is not a GIF).
int _InsertGIFImStream(TStream& stream, const TIEBitmap& bitmap, TIOParamsVals& params,
                       TProgressRec& progress);
// The same on a file; the result is written beside it and replaces it only when complete.
int _InsertGIFIm(const std::string& fileName, const TIEBitmap& bitmap, TIOParamsVals& params,
                 TProgressRec& progress);
// Walks the file and drops frame `index` (none for -1); with `save` the result replaces the file.
// Returns the number of frames kept (0 when it is not a GIF).
int _DeleteGIFIm(const std::string& fileName, int index, bool save);
// Frame count of a file, 0 on any error.
int EnumGIFIm(const std::string& fileName);
int DeleteGIFIm(const std::string& fileName, int index);
// Puts (or replaces) the looping extension after the global colour table and raises the logical screen
// to at least width x height. False when the file is not a GIF or could not be rewritten.
bool _GIFMakeAnimate(const std::string& fileName, int loopCount, int width, int height);
// True when the first block after the global colour table is the looping extension.
bool _CheckGIFAnimate(const std::string& fileName);
bool CheckAniGIF(const std::string& fileName);

// Saves a document as one GIF in one pass: page 0 as WriteGIFStream writes it, every later page as
// _InsertGIFImStream appends it, and (with `animate`) the looping extension _GIFMakeAnimate adds. The
// bytes are those of that page-by-page sequence, without rereading what was written.
class TGIFDocumentWriter {
public:
    TGIFDocumentWriter(TStream& stream, bool animate) : stream_(stream), animate_(animate) {}
    // Writes page `index` (0, 1, 2 ... in order). Failures raise the abort flag.
    void AddPage(int index, const TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
    // Writes the comments of page 0 and the trailer. False when a write failed.
    bool Finish(TProgressRec& progress);

private:
    TStream& stream_;
    bool animate_ = false;
    int64_t start_ = 0;
    int pages_ = 0;
    std::vector<uint8_t> tail_; // the comment extension of page 0
};

} // namespace vellumor
