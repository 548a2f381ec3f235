// JPEG reader and writer on libjpeg-turbo, shared by the JPEG file format, JPEG-compressed TIFF
// pages (with tables possibly kept apart in a JPEGTables blob) and DCT page images in PDF.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

// Colour space of the coded data. jcsAuto trusts the file's markers (JFIF, Adobe, component ids).
enum class TIEJpegColorSpace : uint8_t { jcsAuto, jcsGray, jcsYCbCr, jcsRGB, jcsCMYK, jcsYCCK };

struct TIEJpegDecodeOptions {
    // Tables-only JPEG stream (SOI, DQT/DHT..., EOI) read before the data; empty: none.
    std::span<const uint8_t> tables;
    // Overrides what the markers say about the coded colour space (TIFF knows it from its tags).
    TIEJpegColorSpace codedColorSpace = TIEJpegColorSpace::jcsAuto;
    // No colour conversion: three-component data lands in an ie24RGB bitmap in file component order
    // (for YCbCr data: Y, Cb, Cr), four-component data in ieCMYK as coded (no inversion).
    bool rawComponents = false;
    // 1, 2, 4 or 8: scale the output down by this factor during decoding.
    int scaleDenom = 1;
    TIOJPEGDctMethod dctMethod = ioJPEG_ISLOW;
    // Stop after the header (size, components, resolution); no pixels.
    bool headerOnly = false;
};

// What the decoder learnt from the file.
struct TIEJpegInfo {
    int width = 0;          // output size (after scaling)
    int height = 0;
    int originalWidth = 0;  // size stored in the file
    int originalHeight = 0;
    int components = 0;
    TIEJpegColorSpace colorSpace = TIEJpegColorSpace::jcsAuto; // coded colour space
    bool progressive = false;
    bool adobeInverted = false; // an Adobe marker says the CMYK inks are stored inverted
    int densityUnit = 0;        // 0 none (aspect only), 1 dots per inch, 2 dots per cm
    int densityX = 0;
    int densityY = 0;
    int dpiX = 0;               // density converted to dots per inch, 0 when unknown
    int dpiY = 0;
    int warnings = 0;           // corrupt-data warnings (a truncated file gives at least one)
    int lastWarning = 0;        // libjpeg's code of the last warning
    int rowsDecoded = 0;
    std::string error;          // message of the error that stopped decoding, empty when none
};

// Decodes the JPEG in data into bmp: ie8g for grey, ie24RGB for colour, ieCMYK for four components
// (inks stored inverted as our bitmaps keep them, whether or not the file used Adobe's inversion).
// Returns false on a fatal error; rows decoded before it are kept and the rest are filled white.
bool IEJpegDecode(std::span<const uint8_t> data, TIEBitmap& bmp, TIEJpegInfo& info,
                  const TIEJpegDecodeOptions& options = {}, const TProgressRec* progress = nullptr);
// Same, reading the stream from its current position to its end.
bool IEJpegDecodeStream(TStream& stream, TIEBitmap& bmp, TIEJpegInfo& info,
                        const TIEJpegDecodeOptions& options = {}, const TProgressRec* progress = nullptr);

struct TIEJpegEncodeOptions {
    int quality = 80; // 1..100
    // ioJPEG_YCbCr (default), ioJPEG_RGB (no transform), ioJPEG_GRAYLEV, ioJPEG_CMYK, ioJPEG_YCbCrK.
    TIOJPEGColorspace colorSpace = ioJPEG_YCbCr;
    TIOJPEGCromaSubsampling subsampling = ioJPEG_HIGH; // HIGH 2x2, MEDIUM 2x1, NONE 1x1
    TIOJPEGDctMethod dctMethod = ioJPEG_ISLOW;
    bool progressive = false;
    bool optimalHuffman = false;
    int smoothing = 0; // 0..100
    int dpiX = 0;      // written in the JFIF header when both are positive
    int dpiY = 0;
    bool writeJFIF = true;
};

// Encodes bmp (any pixel format; ie1g and ie8p are expanded, ie16g/ie48RGB reduced) as one complete
// JPEG stream appended to out. Returns false when the stream refused bytes or libjpeg failed; `error`
// receives the reason.
bool IEJpegEncode(const TIEBitmap& bmp, TStream& out, const TIEJpegEncodeOptions& options = {},
                  std::string* error = nullptr, const TProgressRec* progress = nullptr);

// True when the stream (at its position, restored afterwards) starts with a JPEG SOI followed by a marker.
bool IEJpegTryStream(TStream& stream);

// The JPEG format codec behind TImageIO (format id 3).
void IEJpegReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                      bool preview);
void IEJpegWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace vellumor
