// Helpers of the AVI tests: a small hand-made AVI file builder (for layouts our writer never makes),
// byte patching of files, and ffprobe / ffmpeg as independent readers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "imagecore/bitmap.h"

namespace vellumor::test {

// An AVI file with one video stream, frames stored as given, "00db" chunks, optional idx1.
struct THandAvi {
    int width = 3;
    int32_t height = 2; // negative: top-down rows
    int bitCount = 24;
    uint32_t compression = 0;
    std::vector<uint8_t> extra; // after the 40-byte bitmap header: palette (BGRX) or bit masks
    uint32_t clrUsed = 0;
    uint32_t rate = 25;
    uint32_t scale = 1;
    std::vector<std::vector<uint8_t>> frames;
    bool idx1 = true;
};
std::vector<uint8_t> BuildAvi(const THandAvi& avi);

// Position of the first chunk (or list type) with this code at or after `from`, or npos.
size_t FindCode(const std::vector<uint8_t>& bytes, const char* code, size_t from = 0);
void PutU32At(std::vector<uint8_t>& bytes, size_t pos, uint32_t value);
uint32_t GetU32At(const std::vector<uint8_t>& bytes, size_t pos);

bool HaveFfmpeg();
// ffprobe's facts about the first video stream (codec_name, width, height, nb_read_frames, r_frame_rate).
std::map<std::string, std::string> ProbeVideo(const std::string& path);
// Every frame of the file as ffmpeg decodes it, as bgr24 rows without padding; empty on failure.
std::vector<uint8_t> FfmpegFramesBGR(const std::string& path);
// The bgr24 rows of a bitmap, as ffmpeg's raw output lays them out.
std::vector<uint8_t> BitmapBGR(const TIEBitmap& bmp);

} // namespace vellumor::test
