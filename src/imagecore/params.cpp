/*
 * Resets, copies and keeps consistent the parameter record that travels with an image. The lists
 * in params_list.inc and exif_list.inc are included repeatedly with different macro meanings, so a
 * listed field is declared, reset and copied from one entry, while a field outside the lists needs
 * its own lines in the reset and in Assign. Setters exist where one value lives in several fields,
 * and the resolution setters also tell the owner. Construction runs the full reset, and copying
 * then assigns on top of it.
 */
#include "imagecore/params.h"

namespace vellumor {

// Installed by the format table (imageio) together with every codec it wires in.
TTIFFLZWDecompFunc DefTIFF_LZWDECOMPFUNC = nullptr;
TTIFFLZWCompFunc DefTIFF_LZWCOMPFUNC = nullptr;
TGIFLZWDecompFunc DefGIF_LZWDECOMPFUNC = nullptr;
TGIFLZWCompFunc DefGIF_LZWCOMPFUNC = nullptr;
int gDefaultDPIX = 300;
int gDefaultDPIY = 300;

// The reset already calls the owner for its bitmap and with the new resolution, so the owner must
// be able to answer while the record is being built. The pointer is only borrowed.
TIOParamsVals::TIOParamsVals(TIOParamsOwner* owner) : owner_(owner) { SetDefaultParams(); }

// The copy gets no owner, so filling it notifies nobody and later changes to it do not reach the
// view of the source's owner.
TIOParamsVals::TIOParamsVals(const TIOParamsVals& other) : owner_(nullptr) {
    SetDefaultParams();
    Assign(other);
}

// The target keeps its own owner, which hears of the resolution that Assign brings in.
TIOParamsVals& TIOParamsVals::operator=(const TIOParamsVals& other) {
    if (this != &other) Assign(other);
    return *this;
}

TIOParamsVals::~TIOParamsVals() = default;

void TIOParamsVals::FreeColorMap() {
    COLORMAP.clear();
    COLORMAPCOUNT = 0;
}

void TIOParamsVals::SetDefaultParams() {
    // 1. general
    FreeColorMap();
    FILENAME.clear();
    FILETYPE = 0;
    // Saved before the table overwrites the fields with its defaults. In a new record these are
    // still the values of the member initialisers.
    const int keepW = WIDTH, keepH = HEIGHT, keepDX = DPIX, keepDY = DPIY;
    const int keepMediaCount = MEDIAFILE_FRAMECOUNT, keepMediaDelay = MEDIAFILE_FRAMEDELAYTIME;

    // 4. every keyed default from the table
#define IEP_INT(N, D, F) N = D;
#define IEP_BOOL(N, D) N = D;
#define IEP_REAL(N, D) N = D;
#define IEP_STR(N, D) N = D;
#define IEP_RGB(N, D) N = D;
#define IEP_ENUM(N, T, D, F) N = D;
#include "imagecore/params_list.inc"
#undef IEP_INT
#undef IEP_BOOL
#undef IEP_REAL
#undef IEP_STR
#undef IEP_RGB
#undef IEP_ENUM
    MEDIAFILE_FRAMECOUNT = keepMediaCount;
    MEDIAFILE_FRAMEDELAYTIME = keepMediaDelay;

    // 2. size and resolution follow the owner; without one they keep their previous values
    WIDTH = keepW;
    HEIGHT = keepH;
    DPIX = keepDX;
    DPIY = keepDY;
    // An owner without a bitmap leaves the size as it was, but the resolution still goes to the
    // global default.
    if (owner_) {
        if (const TIEBitmap* bmp = owner_->OwnerBitmap()) {
            WIDTH = bmp->Width();
            HEIGHT = bmp->Height();
        }
        SetDpiX(gDefaultDPIX);
        SetDpiY(gDefaultDPIY);
    }

    GIF_ACTION = ioGIF_DrawBackground;
    GIF_COMMENTS.clear();
    // Taken from the globals at this moment: a record reset before the codecs are installed holds
    // null coders until the next reset or assignment.
    TIFF_LZWDECOMPFUNC = DefTIFF_LZWDECOMPFUNC;
    TIFF_LZWCOMPFUNC = DefTIFF_LZWCOMPFUNC;
    GIF_LZWDECOMPFUNC = DefGIF_LZWDECOMPFUNC;
    GIF_LZWCOMPFUNC = DefGIF_LZWCOMPFUNC;
    SetImageIndex(0);
    SetTIFF_Orientation(1);
    TGA_DATE = std::time(nullptr);

    // 5. icon sizes
    ICO_SIZES.assign(1, TIOICOSize{64, 64, 8});

    // 6. video, lists, annotations, EXIF
    AVI_FRAMECOUNT = 0;
    AVI_FRAMEDELAYTIME = 0;
    IPTC_INFO.clear();
    DICOM_TAGS.clear();
    IMAGINGANNOT.clear();
    ResetEXIF();

    // 7. colour profiles, XMP
    InputICCProfile.clear();
    DefaultICCProfile.clear();
    OutputICCProfile.clear();
    XMP_INFO.clear();
}

// Drops what describes one particular image and keeps the settings for writing, including
// DefaultICCProfile and OutputICCProfile.
void TIOParamsVals::ResetInfo() {
    IPTC_INFO.clear();
    IMAGINGANNOT.clear();
    JPEG_MARKERS.clear();
    ResetEXIF();
    GIF_COMMENTS.clear();
    DICOM_TAGS.clear();
    TIFF_DOCUMENTNAME.clear();
    TIFF_IMAGEDESCRIPTION.clear();
    TIFF_PAGENAME.clear();
    TGA_DESCRIPTOR.clear();
    TGA_AUTHOR.clear();
    TGA_IMAGENAME.clear();
    XMP_INFO.clear();
    InputICCProfile.clear();
}

void TIOParamsVals::ResetEXIF() {
#define IEX_INT(N) N = 0;
#define IEX_REAL(N) N = 0.0;
#define IEX_STR(N) N.clear();
#define IEX_BOOL(N) N = false;
#include "imagecore/exif_list.inc"
#undef IEX_INT
#undef IEX_REAL
#undef IEX_STR
#undef IEX_BOOL
    EXIF_THUMBNAIL.reset();
    // Zero can be a real value here, for instance a reference black, so absence needs a mark of
    // its own.
    EXIF_WHITEPOINT.fill(-1);
    EXIF_PRIMARYCHROMATICITIES.fill(-1);
    EXIF_YCBCRCOEFFICIENTS.fill(-1);
    EXIF_REFERENCEBLACKWHITE.fill(-1);
    EXIF_MAKERNOTE.clear();
    EXIF_TAGSREAD.clear();
}

namespace {
// N comes from the array, so each setter gets its own bound; an index outside it is ignored. Index
// 2 on EXIF_WHITEPOINT changes nothing.
template <size_t N> void SetIndexed(std::array<double, N>& a, int index, double v) {
    if (index >= 0 && static_cast<size_t>(index) < N) a[static_cast<size_t>(index)] = v;
}
} // namespace

void TIOParamsVals::SetEXIF_WhitePoint(int index, double v) { SetIndexed(EXIF_WHITEPOINT, index, v); }
void TIOParamsVals::SetEXIF_PrimaryChromaticities(int index, double v) { SetIndexed(EXIF_PRIMARYCHROMATICITIES, index, v); }
void TIOParamsVals::SetEXIF_YCbCrCoefficients(int index, double v) { SetIndexed(EXIF_YCBCRCOEFFICIENTS, index, v); }
void TIOParamsVals::SetEXIF_ReferenceBlackWhite(int index, double v) { SetIndexed(EXIF_REFERENCEBLACKWHITE, index, v); }

void TIOParamsVals::Assign(const TIOParamsVals& src) {
    if (this == &src) return;
#define IEP_INT(N, D, F) N = src.N;
#define IEP_BOOL(N, D) N = src.N;
#define IEP_REAL(N, D) N = src.N;
#define IEP_STR(N, D) N = src.N;
#define IEP_RGB(N, D) N = src.N;
#define IEP_ENUM(N, T, D, F) N = src.N;
#include "imagecore/params_list.inc"
#undef IEP_INT
#undef IEP_BOOL
#undef IEP_REAL
#undef IEP_STR
#undef IEP_RGB
#undef IEP_ENUM
#define IEX_INT(N) N = src.N;
#define IEX_REAL(N) N = src.N;
#define IEX_STR(N) N = src.N;
#define IEX_BOOL(N) N = src.N;
#include "imagecore/exif_list.inc"
#undef IEX_INT
#undef IEX_REAL
#undef IEX_STR
#undef IEX_BOOL
    // These setters also write the EXIF twins, so the source's own EXIF values must be copied
    // after them. With DPIX 300 and EXIF_XRESOLUTION 72 in the source, SetDpiX puts 300 in both
    // and the later line brings back 72.
    SetDpiX(src.DPIX);
    SetDpiY(src.DPIY);
    SetTIFF_Orientation(src.TIFF_ORIENTATION);
    EXIF_ORIENTATION = src.EXIF_ORIENTATION;
    EXIF_XRESOLUTION = src.EXIF_XRESOLUTION;
    EXIF_YRESOLUTION = src.EXIF_YRESOLUTION;
    FILENAME = src.FILENAME;
    FILETYPE = src.FILETYPE;
    COLORMAP = src.COLORMAP;
    COLORMAPCOUNT = src.COLORMAPCOUNT;
    GIF_ACTION = src.GIF_ACTION;
    GIF_COMMENTS = src.GIF_COMMENTS;
    TIFF_LZWDECOMPFUNC = src.TIFF_LZWDECOMPFUNC;
    TIFF_LZWCOMPFUNC = src.TIFF_LZWCOMPFUNC;
    GIF_LZWDECOMPFUNC = src.GIF_LZWDECOMPFUNC;
    GIF_LZWCOMPFUNC = src.GIF_LZWCOMPFUNC;
    AVI_FRAMECOUNT = src.AVI_FRAMECOUNT;
    AVI_FRAMEDELAYTIME = src.AVI_FRAMEDELAYTIME;
    TGA_DATE = src.TGA_DATE;
    ICO_SIZES = src.ICO_SIZES;
    // Each record owns its thumbnail, hence a new bitmap; a source without one clears the
    // target's.
    EXIF_THUMBNAIL = src.EXIF_THUMBNAIL ? std::make_unique<TIEBitmap>(*src.EXIF_THUMBNAIL) : nullptr;
    EXIF_WHITEPOINT = src.EXIF_WHITEPOINT;
    EXIF_PRIMARYCHROMATICITIES = src.EXIF_PRIMARYCHROMATICITIES;
    EXIF_YCBCRCOEFFICIENTS = src.EXIF_YCBCRCOEFFICIENTS;
    EXIF_REFERENCEBLACKWHITE = src.EXIF_REFERENCEBLACKWHITE;
    EXIF_MAKERNOTE = src.EXIF_MAKERNOTE;
    EXIF_TAGSREAD = src.EXIF_TAGSREAD;
    JPEG_MARKERS = src.JPEG_MARKERS;
    IPTC_INFO = src.IPTC_INFO;
    IMAGINGANNOT = src.IMAGINGANNOT;
    InputICCProfile = src.InputICCProfile;
    DefaultICCProfile = src.DefaultICCProfile;
    OutputICCProfile = src.OutputICCProfile;
    DICOM_TAGS = src.DICOM_TAGS;
}

// Copies how the pixels are encoded and leaves size, resolution, palette, texts and profiles
// alone. The fields are named one by one, so a new compression parameter needs a line here even
// when it is in the table. The owner is not notified.
void TIOParamsVals::AssignCompressionInfo(const TIOParamsVals& src) {
    BITSPERSAMPLE = src.BITSPERSAMPLE;
    SAMPLESPERPIXEL = src.SAMPLESPERPIXEL;
    TIFF_COMPRESSION = src.TIFF_COMPRESSION;
    TIFF_PHOTOMETINTEPRET = src.TIFF_PHOTOMETINTEPRET;
    TIFF_PLANARCONF = src.TIFF_PLANARCONF;
    SetTIFF_Orientation(src.TIFF_ORIENTATION);
    TIFF_LZWDECOMPFUNC = src.TIFF_LZWDECOMPFUNC;
    TIFF_LZWCOMPFUNC = src.TIFF_LZWCOMPFUNC;
    TIFF_ENABLEADJUSTORIENTATION = src.TIFF_ENABLEADJUSTORIENTATION;
    TIFF_JPEGQUALITY = src.TIFF_JPEGQUALITY;
    TIFF_JPEGCOLORSPACE = src.TIFF_JPEGCOLORSPACE;
    TIFF_FILLORDER = src.TIFF_FILLORDER;
    TIFF_ZIPCOMPRESSION = src.TIFF_ZIPCOMPRESSION;
    GIF_INTERLACED = src.GIF_INTERLACED;
    GIF_LZWDECOMPFUNC = src.GIF_LZWDECOMPFUNC;
    GIF_LZWCOMPFUNC = src.GIF_LZWCOMPFUNC;
    JPEG_COLORSPACE = src.JPEG_COLORSPACE;
    JPEG_QUALITY = src.JPEG_QUALITY;
    JPEG_DCTMETHOD = src.JPEG_DCTMETHOD;
    JPEG_CROMASUBSAMPLING = src.JPEG_CROMASUBSAMPLING;
    JPEG_OPTIMALHUFFMAN = src.JPEG_OPTIMALHUFFMAN;
    JPEG_SMOOTH = src.JPEG_SMOOTH;
    JPEG_PROGRESSIVE = src.JPEG_PROGRESSIVE;
    J2000_COLORSPACE = src.J2000_COLORSPACE;
    J2000_RATE = src.J2000_RATE;
    J2000_SCALABLEBY = src.J2000_SCALABLEBY;
    PCX_VERSION = src.PCX_VERSION;
    PCX_COMPRESSION = src.PCX_COMPRESSION;
    BMP_VERSION = src.BMP_VERSION;
    BMP_COMPRESSION = src.BMP_COMPRESSION;
    BMP_HANDLETRANSPARENCY = src.BMP_HANDLETRANSPARENCY;
    PNG_INTERLACED = src.PNG_INTERLACED;
    PNG_FILTER = src.PNG_FILTER;
    PNG_COMPRESSION = src.PNG_COMPRESSION;
    TGA_COMPRESSED = src.TGA_COMPRESSED;
    TGA_GRAYLEVEL = src.TGA_GRAYLEVEL;
}

void TIOParamsVals::SetImageIndex(int n) {
    IMAGEINDEX = TIFF_IMAGEINDEX = DCX_IMAGEINDEX = GIF_IMAGEINDEX = ICO_IMAGEINDEX = CUR_IMAGEINDEX = n;
}

// Also sets the frame counts. After SetImageCount(5) a call of SetDefaultParams clears
// AVI_FRAMECOUNT to 0 but keeps MEDIAFILE_FRAMECOUNT at 5.
void TIOParamsVals::SetImageCount(int n) {
    IMAGECOUNT = TIFF_IMAGECOUNT = GIF_IMAGECOUNT = AVI_FRAMECOUNT = MEDIAFILE_FRAMECOUNT = n;
}

void TIOParamsVals::SetDpiX(int n) {
    DPIX = n;
    EXIF_XRESOLUTION = n;
    if (owner_) owner_->OwnerDpiChanged(DPIX, DPIY);
}

void TIOParamsVals::SetDpiY(int n) {
    DPIY = n;
    EXIF_YRESOLUTION = n;
    if (owner_) owner_->OwnerDpiChanged(DPIX, DPIY);
}

// The owner is told twice: going from 96 x 96 to 300 it sees 300 x 96 first, then 300 x 300.
void TIOParamsVals::SetDpi(int n) {
    SetDpiX(n);
    SetDpiY(n);
}

// Writing TIFF_ORIENTATION directly would leave the EXIF field with the old value.
void TIOParamsVals::SetTIFF_Orientation(int n) {
    TIFF_ORIENTATION = n;
    EXIF_ORIENTATION = n;
}

void TIOParamsVals::SetEnableAdjustOrientation(bool b) {
    ENABLEADJUSTORIENTATION = TIFF_ENABLEADJUSTORIENTATION = JPEG_ENABLEADJUSTORIENTATION = b;
}

} // namespace vellumor
