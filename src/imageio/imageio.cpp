#include "imageio/imageio.h"

namespace vellumor {

TImageIO::TImageIO() : params_(this) {}
TImageIO::TImageIO(TIEBitmap* attached) : bitmap_(attached), params_(this) { params_.SetDefaultParams(); }
TImageIO::~TImageIO() = default;

void TImageIO::OwnerDpiChanged(int dpiX, int dpiY) {
    if (OnDpiChanged) OnDpiChanged(dpiX, dpiY);
}

void TImageIO::DoFinishWork() {
    if (OnProgress) OnProgress(this, 100);
    if (OnFinishWork) OnFinishWork(this);
}

} // namespace vellumor
