// The GIF entry points of TImageIO.
#include "imageio/imageio.h"

namespace vellumor {

// Forwards GIF loads and saves to the shared file and stream paths of TImageIO; a file save
// without an attached bitmap does nothing.
void TImageIO::LoadFromFileGIF(const std::string& fileName) {
    LoadFileWithCodec(fileName, ioGIF);
}

void TImageIO::LoadFromStreamGIF(TStream& stream) {
    LoadFromStreamFormat(stream, ioGIF);
}

void TImageIO::SaveToFileGIF(const std::string& fileName) {
    if (!bitmap_) return;
    SaveFileWithCodec(fileName, ioGIF);
}

void TImageIO::SaveToStreamGIF(TStream& stream) {
    SaveToStreamFormat(stream, ioGIF);
}

} // namespace vellumor
