// The AVI routes of TImageMIO: every frame of the first video stream becomes a page, and the pages
// become the frames of an uncompressed or Motion-JPEG video.
#include <cmath>
#include <memory>

#include "codecs/avi/avi.h"
#include "imagecore/transform.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "imageio/safe_save.h"

namespace vellumor {

// Pages enter the list one at a time, so a failure part-way keeps the frames already inserted.
// Failures are reported through Aborting and AbortReason, which are cleared first so that an
// earlier run's result doesn't linger, even when no page list is attached.
void TImageMIO::LoadFromFileAVI(const std::string& fileName) {
    Aborting = false;
    AbortReason.clear();
    if (!view_) return;
    std::unique_ptr<TFileStream> file;
    try {
        file = std::make_unique<TFileStream>(fileName, TFileMode::fmOpenRead);
    } catch (const EStreamError& e) {
        // A video that cannot be opened is a failed load, not an error.
        Aborting = true;
        AbortReason = e.what();
        return;
    }
    TIEAVIReader reader;
    if (!reader.Open(*file)) {
        Aborting = true;
        AbortReason = reader.Error();
        return;
    }
    TImageMView& view = *view_;
    // Created after the file has opened, so the earlier failure returns leave the page list
    // untouched. From here on each return, including the one just below, passes through the
    // scope's end-of-load refresh.
    TLoadScope scope(*this);
    if (std::string why; !reader.Decodable(&why)) {
        Aborting = true;
        AbortReason = why;
        return;
    }
    const int count = reader.FrameCount();
    const int delay = reader.FrameDelayMs();
    const int64_t memoryLimit = EffectiveLoadMemoryLimit();
    int64_t memoryUsed = 0;
    // k counts frames of the video and pos counts pages of the list: with an insertion point of 3,
    // frame 0 becomes page 3 and frame 1 page 4.
    int pos = InsertionPoint();
    for (int k = 0; k < count; ++k, ++pos) {
        TIEBitmap bmp;
        if (!reader.ReadFrame(k, bmp)) {
            // Frames read so far stay.
            Aborting = true;
            AbortReason = reader.Error();
            break;
        }
        // The frame is counted before it is inserted, so the one that crosses the limit is
        // dropped. With a limit of 100 MB and frames of 30 MB, frames 0 to 2 total 90 MB, frame 3
        // makes 120 MB, and the load ends reporting k = 3 pages kept.
        memoryUsed += IEPageMemory(bmp);
        if (memoryUsed > memoryLimit) {
            Aborting = true;
            AbortReason = IEMemoryLimitReason(k, count, memoryLimit);
            break;
        }
        // Size and format are taken now because the bitmap is moved into the list below.
        const int width = bmp.Width(), height = bmp.Height();
        const bool gray = bmp.PixelFormat() == ie8g;
        view.InsertImageEx(pos);
        view.SetImageMove(pos, std::move(bmp));
        if (k == 0) view.ReserveSpace(count - 1);
        view.SetImageDelayTime(pos, delay);
        TIOParamsVals& rec = *GetParams(pos);
        rec.GIF_DELAYTIME = delay;
        if (gray) {
            rec.BITSPERSAMPLE = 8;
            rec.SAMPLESPERPIXEL = 1;
        } else {
            IEAVISetSampleLayout(rec, reader.Info().bitCount);
        }
        // The index stored is the position in the list, not the frame number; the number of frames
        // goes to AVI_FRAMECOUNT.
        rec.SetImageIndex(pos);
        rec.SetDpiX(gDefaultDPIX);
        rec.SetDpiY(gDefaultDPIY);
        rec.WIDTH = width;
        rec.HEIGHT = height;
        rec.FILENAME = fileName;
        rec.FILETYPE = ioAVI;
        rec.FreeColorMap();
        rec.AVI_FRAMECOUNT = count;
        rec.AVI_FRAMEDELAYTIME = delay;
        // Reports the share done before this frame: 4 frames give 0, 25, 50 and 75, not 100.
        if (OnProgress) OnProgress(this, static_cast<int>(std::trunc(k * 100.0 / count)));
        // The progress handler can set Aborting to stop the load; the page just inserted stays.
        if (Aborting) break;
    }
}

void TImageMIO::SaveToFileAVI(const std::string& fileName, const std::string& codec) {
    Aborting = false;
    AbortReason.clear();
    if (!view_ || view_->GetImageCount() == 0) return;
    std::string code = codec;
    if (code.empty()) {
        if (!OnChooseAVICodec) {
            Aborting = true;
            AbortReason = "no AVI compression was chosen";
            return;
        }
        code = OnChooseAVICodec();
        if (code.empty()) return; // cancelled: nothing is written
    }
    // Makes the code exactly four characters: "DIB" is padded to "DIB " and a longer text is cut.
    code.resize(4, ' ');
    // The first character lands in the lowest byte, so "MJPG" gives 0x47504A4D. Going through
    // uint8_t keeps a character above 127 from sign-extending over the other bytes.
    const uint32_t fourcc = static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
                            static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
                            static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
    if (fourcc != IEFourCC("DIB ") && fourcc != IEFourCC("MJPG")) {
        Aborting = true;
        AbortReason = IEAVIUnsupportedText(fourcc);
        return;
    }
    TIEAVIWriteOptions options;
    options.codec = fourcc;
    options.width = view_->GetImageWidth(0);
    options.height = view_->GetImageHeight(0);
    // Frames per second from page 0's delay. Pages shown longer than a second would give 0 frames per
    // second, which no video can have: those run at 1000 / delay frames per second, as a fraction.
    const int delay = std::max(view_->GetImageDelayTime(0), 1);
    // A delay of 40 ms gives 25 / 1. A delay of 2500 ms divides to 0 and becomes 1000 / 2500, or
    // 0.4 frames per second.
    options.rate = static_cast<uint32_t>(1000 / delay);
    options.scale = 1;
    if (options.rate == 0) {
        options.rate = 1000;
        options.scale = static_cast<uint32_t>(delay);
    }
    if (const TIOParamsVals* first = GetParams(0)) {
        options.jpegQuality = first->JPEG_QUALITY;
        options.jpegSubsampling = first->JPEG_CROMASUBSAMPLING;
    }
    std::unique_ptr<TSafeFileWriter> out;
    try {
        out = std::make_unique<TSafeFileWriter>(fileName);
    } catch (const EStreamError&) {
        throw EFCreateError("unable to create AVI file");
    }
    TIEAVIWriter writer;
    // A failure here returns before SavePages, so the end-of-work step is called directly.
    if (!writer.Begin(out->Stream(), options)) {
        Aborting = true;
        AbortReason = writer.Error();
        DoFinishWork();
        return; // the temporary file goes with `out`
    }
    SavePages(
        out->Stream(), false,
        [&](TStream&, int, TIEBitmap& bmp, TIOParamsVals&, TProgressRec& progress) {
            if (bmp.IsEmpty()) {
                // A page without image becomes a white frame.
                bmp.Allocate(options.width, options.height, ie24RGB);
                bmp.Fill(kWhite);
            } else if (bmp.Width() != options.width || bmp.Height() != options.height) {
                // Every frame of a video has the size of the first.
                TIEBitmap scaled;
                if (!IEResample(bmp, options.width, options.height, scaled)) {
                    progress.Abort();
                    AbortReason = scaled.LastError();
                    return;
                }
                bmp = std::move(scaled);
            }
            if (!writer.AddFrame(bmp)) {
                progress.Abort();
                AbortReason = writer.Error();
            }
        },
        [&](TStream&) {
            // The closing step is skipped after an abort, which also keeps the first reason from
            // being overwritten.
            if (!Aborting && !writer.Finish()) {
                Aborting = true;
                AbortReason = writer.Error();
            }
        });
    // Leaving before Commit means an aborted save does not replace an existing target.
    if (Aborting) return;
    if (std::string why; !out->Commit(&why)) {
        Aborting = true;
        AbortReason = why;
    }
}

} // namespace vellumor
