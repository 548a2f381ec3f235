/*
 * Loads and saves TIFF pages for the tests through TIFFReadStream and TIFFWriteStream. Both
 * loaders open their own stream and hand it to one shared Load, which gathers pixels, parameters,
 * mask, page count and abort state in a single TLoaded. The saving side takes parameters built
 * from the defaults and reduces the outcome to one bool.
 */
#include "codecs/tiff/tiff_test_util.h"

namespace vellumor::test {

namespace {
TLoaded Load(TStream& s, int page, bool native) {
    TLoaded r;
    r.params.SetDefaultParams();
    r.params.TIFF_IMAGEINDEX = page;
    r.params.ISNATIVEPIXELFORMAT = native;
    TProgressRec rec;
    // The reader reports through these pointers into r, so the flag and reason travel with the
    // returned result.
    rec.Aborting = &r.aborted;
    rec.Reason = &r.reason;
    TIFFReadStream(&r.bmp, s, r.pages, &r.params, rec, false, r.mask, false, false, false);
    return r;
}
} // namespace

TLoaded LoadTIFFFile(const std::string& path, int page, bool native) {
    TFileStream fs(path, TFileMode::fmOpenRead);
    return Load(fs, page, native);
}

TLoaded LoadTIFFBytes(const std::vector<uint8_t>& bytes, int page, bool native) {
    TMemoryStream ms(bytes.data(), bytes.size());
    return Load(ms, page, native);
}

TIOParamsVals TIFFWriteParams(int bits, int samples, TIOTIFFCompression compression, TIOTIFFPhotometInterpret photometric) {
    TIOParamsVals params;
    params.SetDefaultParams();
    params.BITSPERSAMPLE = bits;
    params.SAMPLESPERPIXEL = samples;
    params.TIFF_COMPRESSION = compression;
    params.TIFF_PHOTOMETINTEPRET = photometric;
    return params;
}

bool SaveTIFFFile(const std::string& path, const TIEBitmap& page, TIOParamsVals& params) {
    bool aborted = false;
    TProgressRec rec;
    rec.Aborting = &aborted;
    TFileStream fs(path, TFileMode::fmCreate);
    return TIFFWriteStream(fs, false, &page, params, rec) == 1 && !aborted;
}

} // namespace vellumor::test
