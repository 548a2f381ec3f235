#include "codecs/tiff/tiff_test_util.h"

namespace vellumor::test {

namespace {
TLoaded Load(TStream& s, int page, bool native) {
    TLoaded r;
    r.params.SetDefaultParams();
    r.params.TIFF_IMAGEINDEX = page;
    r.params.ISNATIVEPIXELFORMAT = native;
    TProgressRec rec;
    rec.Aborting = &r.aborted;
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

} // namespace vellumor::test
