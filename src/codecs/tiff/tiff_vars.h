// The read state of one TIFF page and the sample conversion it drives (internal to the TIFF codec).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/tiff/tiff_tags.h"
#include "imagecore/bitmap.h"
#include "imagecore/colorconv.h"
#include "imagecore/params.h"

namespace vellumor {

struct TTIFFVars {
    int64_t ImageWidth = 0, ImageLength = 0;
    int SamplesPerPixel = 1;
    int BitsPerSample = 1;
    int64_t RowsPerStrip = 0;
    int64_t TileWidth = -1, TileLength = -1;
    uint16_t Photometric = 2;
    uint16_t PlanarConfig = 1;
    uint16_t Orientation = 1;
    uint16_t Compression = 1;
    std::vector<uint32_t> StripOffsets, StripByteCounts;
    std::vector<uint32_t> TileOffsets, TileByteCounts;
    std::vector<TRGB> ColorMap;
    int ResolutionUnit = 2;
    double XResolution = 0, YResolution = 0;
    int Predictor = 1;
    std::vector<uint8_t> JPEGTables;
    uint32_t T4Options = 0, T6Options = 0;
    int FillOrder = 1;
    double XPosition = 0, YPosition = 0;
    std::string DocumentName, ImageDescription, PageName, Software, Artist;
    int PageNumber = 0, PageTotal = 0;
    int YCbCrSubsamplingH = 2, YCbCrSubsamplingV = 2;
    TIEYCbCrCoefficients YCbCr; // luma coefficients and reference black and white of YCbCr pages
    uint32_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0;
    int ExtraSamples = 0;
    int ExtraSampleCount = 0;
    int ExtraSampleTypes[10] = {};
    TTIFFLZWDecompFunc LZWDecoder = nullptr;
    bool IntelOrder = true;
    TIOParamsVals* Params = nullptr;
    TIEMask* AlphaMask = nullptr;
    bool IgnoreAlpha = false;
};

// Pixel format of the page bitmap for the page's layout.
TIEPixelFormat TIFFPagePixelFormat(const TTIFFVars& v, bool nativePixelFormat);

// Converts fetched rows (predictor undone, sub-byte samples expanded) into page rows.
class TTIFFSampleConverter {
public:
    // Chooses the conversion once for a page of pixel format `pf`.
    TTIFFSampleConverter(const TTIFFVars& v, TIEPixelFormat pf);
    bool WritesPixels() const { return kind_ != Kind::None; }
    bool CarriesAlpha() const { return alpha_; }
    // Bilevel rows that are inverted on the way to the page.
    bool Inverts() const { return invert_; }
    // Converts up to `width` pixels of `src` (srcLen bytes) into `dst` (dstLen bytes). `maskRow` (null
    // when the page has no mask) holds at least `width` mask pixels.
    void Convert(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen, uint8_t* maskRow, int width) const;

    enum class Kind {
        None, RGB8, RGBExtra, RGB16, RGB4, RGB15, Pal1, PalAlpha, Pal8, Gray8, GrayAlpha, Gray16, Bilevel,
        CMYK8, CMYK16, Lab8, YCbCr
    };
    Kind kind() const { return kind_; }

private:
    // One row's source and destination.
    struct TRowArgs {
        const uint8_t* src;
        size_t srcLen;
        uint8_t* dst;
        size_t dstLen;
        uint8_t* maskRow; // null unless this conversion carries alpha
        int width;        // pixels that fit the destination
        int InPixels(size_t bytesPerPixel) const;
    };
    TRGB MapColor(unsigned idx) const;
    void ConvertRGB8(const TRowArgs& r) const;
    void ConvertRGBPacked(const TRowArgs& r) const;
    void ConvertPalette(const TRowArgs& r) const;
    void ConvertGray(const TRowArgs& r) const;
    void ConvertCMYK(const TRowArgs& r) const;
    void ConvertLuma(const TRowArgs& r) const;

    const TTIFFVars& v_;
    TIEPixelFormat pf_;
    Kind kind_ = Kind::None;
    bool alpha_ = false;
    bool invert_ = false;
    bool premultiplied_ = false; // colours stored multiplied by the alpha sample
    int shift16_ = 8;
    // Built once per page for the colour spaces that use them.
    std::unique_ptr<TIEYCbCrConverter> ycbcr_;
    std::unique_ptr<TIECIELabConverter> lab_;
};

} // namespace vellumor
