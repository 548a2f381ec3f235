// TIOParamsVals: the per-image I/O parameter record that every codec reads and fills.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/stream.h"
#include "imagecore/types.h"

namespace vellumor {

// ---------------------------------------------------------------- enumerations (one byte, from 0)
enum TIOTIFFCompression : uint8_t {
    ioTIFF_UNCOMPRESSED, ioTIFF_CCITT1D, ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX, ioTIFF_LZW,
    ioTIFF_OLDJPEG, ioTIFF_JPEG, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_DEFLATE, ioTIFF_UNKNOWN
};
enum TIOTIFFPhotometInterpret : uint8_t {
    ioTIFF_WHITEISZERO, ioTIFF_BLACKISZERO, ioTIFF_RGB, ioTIFF_RGBPALETTE, ioTIFF_TRANSPMASK, ioTIFF_CMYK,
    ioTIFF_YCBCR, ioTIFF_CIELAB
};
enum TIOJPEGColorspace : uint8_t { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
enum TIOByteOrder : uint8_t { ioBigEndian, ioLittleEndian };
enum TIEGIFAction : uint8_t { ioGIF_None, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };
enum TIOPCXCompression : uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };
enum TIOPDFCompression : uint8_t { ioPDF_UNCOMPRESSED, ioPDF_RLE, ioPDF_G4FAX, ioPDF_G3FAX2D, ioPDF_JPEG, ioPDF_LZW };
enum TIOPSCompression : uint8_t { ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG };
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGCromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };
enum TIOJPEGScale : uint8_t { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };
enum TIOJ2000ColorSpace : uint8_t { ioJ2000_GRAYLEV, ioJ2000_RGB, ioJ2000_YCbCr };
enum TIOJ2000ScalableBy : uint8_t { ioJ2000_Rate, ioJ2000_Resolution };
enum TIOBMPVersion : uint8_t { ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2 };
enum TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
enum TIOBMPRAWChannelOrder : uint8_t { coRGB, coBGR };
enum TIOBMPRAWPlanes : uint8_t { plInterleaved, plPlanar };
enum TIOBMPRAWDataFormat : uint8_t { dfBinary, dfTextDecimal, dfTextHex };

// Format ids: the values of FILETYPE.
enum : int {
    ioUnknown = 0, ioTIFF = 1, ioGIF = 2, ioJPEG = 3, ioPCX = 4, ioBMP = 5, ioICO = 6, ioCUR = 7, ioPNG = 8,
    ioWMF = 9, ioEMF = 10, ioTGA = 11, ioPXM = 12, ioJP2 = 13, ioJ2K = 14, ioAVI = 15, ioWBMP = 16, ioPS = 17,
    ioPDF = 18, ioDCX = 19, ioRAW = 20, ioBMPRAW = 21, ioPSD = 24, ioIEV = 25, ioLYR = 26, ioALL = 27,
    ioDICOM = 28, ioHDP = 29, ioIEN = 9999
};

// ---------------------------------------------------------------- replaceable LZW coders
// Codec state owned by the caller between calls (one per strip or frame).
struct TLZWState {
    virtual ~TLZWState() = default;
};
// TIFF LZW decoder: returns the next row (rowLen bytes) or null on failure. The first call (null state)
// creates the state for the strip; a call with null strip data releases the state and returns null.
using TTIFFLZWDecompFunc = const uint8_t* (*)(const uint8_t* stripData, int64_t stripLen, int rowLen,
                                               std::unique_ptr<TLZWState>& state, int fillOrder);
// TIFF LZW encoder: the first call creates the state and writes Clear; a null row ends the strip and
// releases the state. Returns false when the stream refused a write.
using TTIFFLZWCompFunc = bool (*)(const uint8_t* row, int rowLen, TStream* stream, std::unique_ptr<TLZWState>& state);
// GIF LZW decoder: stream at the minimum code size byte; dest holds height x width index bytes.
using TGIFLZWDecompFunc = bool (*)(TStream& stream, int height, int width, bool interlaced, uint8_t* dest);
// GIF LZW encoder: stream where the minimum code size byte goes; src holds height x width index bytes.
using TGIFLZWCompFunc = bool (*)(TStream& stream, int height, int width, bool interlaced, const uint8_t* src,
                                 int bitsPerPixel);

// Global defaults, installed at start-up by the codecs (null until then).
extern TTIFFLZWDecompFunc DefTIFF_LZWDECOMPFUNC;
extern TTIFFLZWCompFunc DefTIFF_LZWCOMPFUNC;
extern TGIFLZWDecompFunc DefGIF_LZWDECOMPFUNC;
extern TGIFLZWCompFunc DefGIF_LZWCOMPFUNC;

// Global default resolution, used wherever a read gives a resolution below 2.
extern int gDefaultDPIX;
extern int gDefaultDPIY;

// Owner of a parameter record: the single-image I/O component. Lets the record follow its bitmap and view.
class TIOParamsOwner {
public:
    virtual ~TIOParamsOwner() = default;
    virtual const TIEBitmap* OwnerBitmap() const = 0;
    // The owner's view (if any) takes a new resolution.
    virtual void OwnerDpiChanged(int /*dpiX*/, int /*dpiY*/) {}
};

// Icon sizes offered when writing icons.
struct TIOICOSize {
    int width = 0;
    int height = 0;
    int bits = 0;
};

// An IPTC entry and a JPEG marker: opaque data of the single-image formats, carried along.
struct TIEIPTCItem {
    int record = 0;
    int dataset = 0;
    std::vector<uint8_t> data;
};
struct TIEMarker {
    uint8_t type = 0;
    std::vector<uint8_t> data;
};

class TIOParamsVals {
public:
    explicit TIOParamsVals(TIOParamsOwner* owner = nullptr);
    TIOParamsVals(const TIOParamsVals& other);
    TIOParamsVals& operator=(const TIOParamsVals& other);
    ~TIOParamsVals();

    void SetDefaultParams();
    void ResetInfo();
    void ResetEXIF();
    void Assign(const TIOParamsVals& src);
    void AssignCompressionInfo(const TIOParamsVals& src);
    void FreeColorMap();

    void SetImageIndex(int n);
    void SetImageCount(int n);
    void SetDpiX(int n);
    void SetDpiY(int n);
    void SetDpi(int n);
    void SetTIFF_Orientation(int n);
    void SetEnableAdjustOrientation(bool b);

    // Defined beside the format registry (imageio), which holds the names it reads.
    std::string GetFileTypeStr() const;
    std::string GetProperty(const std::string& key) const;
    void SetProperty(const std::string& key, const std::string& value);

    TIOParamsOwner* Owner() const { return owner_; }

    // Parameters with a text key (see params_list.inc and exif_list.inc).
#define IEP_INT(N, D, F) int32_t N = D;
#define IEP_BOOL(N, D) bool N = D;
#define IEP_REAL(N, D) double N = D;
#define IEP_STR(N, D) std::string N = D;
#define IEP_RGB(N, D) TRGB N = D;
#define IEP_ENUM(N, T, D, F) T N = D;
#include "imagecore/params_list.inc"
#undef IEP_INT
#undef IEP_BOOL
#undef IEP_REAL
#undef IEP_STR
#undef IEP_RGB
#undef IEP_ENUM
#define IEX_INT(N) int32_t N = 0;
#define IEX_REAL(N) double N = 0.0;
#define IEX_STR(N) std::string N;
#define IEX_BOOL(N) bool N = false;
#include "imagecore/exif_list.inc"
#undef IEX_INT
#undef IEX_REAL
#undef IEX_STR
#undef IEX_BOOL

    // Parameters with special text access or none.
    std::string FILENAME;                      // file last read or written (UTF-8)
    int32_t FILETYPE = 0;                      // format id of the last read or write
    std::vector<TRGB> COLORMAP;                // palette of the image last read (empty = none)
    int32_t COLORMAPCOUNT = 0;                 // entries of COLORMAP
    TIEGIFAction GIF_ACTION = ioGIF_DrawBackground;
    std::vector<std::string> GIF_COMMENTS;
    TTIFFLZWDecompFunc TIFF_LZWDECOMPFUNC = nullptr;
    TTIFFLZWCompFunc TIFF_LZWCOMPFUNC = nullptr;
    TGIFLZWDecompFunc GIF_LZWDECOMPFUNC = nullptr;
    TGIFLZWCompFunc GIF_LZWCOMPFUNC = nullptr;
    int32_t AVI_FRAMECOUNT = 0;
    int32_t AVI_FRAMEDELAYTIME = 0;
    std::time_t TGA_DATE = 0;                  // the moment of the last reset
    std::vector<TIOICOSize> ICO_SIZES;         // icon sizes for writing; entry 0 is 64 x 64 at 8 bits
    std::unique_ptr<TIEBitmap> EXIF_THUMBNAIL; // owned, may be null
    // Colour description of the main directory: -1 marks a value the page does not have.
    std::array<double, 2> EXIF_WHITEPOINT{};
    std::array<double, 6> EXIF_PRIMARYCHROMATICITIES{};
    std::array<double, 3> EXIF_YCBCRCOEFFICIENTS{};
    std::array<double, 6> EXIF_REFERENCEBLACKWHITE{};
    // The maker note as stored (in the byte order of the file it came from); empty = none.
    std::vector<uint8_t> EXIF_MAKERNOTE;
    // The EXIF and GPS tags a read met (EXIF directory: the tag; GPS directory: 0x10000 + the tag), so a
    // value of 0 that the file had is written back while one it never had is not.
    std::vector<uint32_t> EXIF_TAGSREAD;
    void SetEXIF_WhitePoint(int index, double v);
    void SetEXIF_PrimaryChromaticities(int index, double v);
    void SetEXIF_YCbCrCoefficients(int index, double v);
    void SetEXIF_ReferenceBlackWhite(int index, double v);
    std::vector<TIEMarker> JPEG_MARKERS;
    std::vector<TIEIPTCItem> IPTC_INFO;
    std::vector<uint8_t> IMAGINGANNOT;         // owned annotation data; empty = none
    std::vector<uint8_t> InputICCProfile, DefaultICCProfile, OutputICCProfile;
    std::vector<std::string> DICOM_TAGS;

private:
    TIOParamsOwner* owner_ = nullptr;
};

} // namespace vellumor
