// The GIF entry of the format registry follows the installed LZW coders.
#pragma once

namespace vellumor {

// Offers reading only while DefGIF_LZWDECOMPFUNC is set and writing only while DefGIF_LZWCOMPFUNC is.
void IEUpdateGIFStatus();

} // namespace vellumor
