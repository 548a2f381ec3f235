// Whole documents from arbitrary bytes: format detection, the page loop and the parameter list.
#include <cstddef>
#include <cstdint>

#include "imagecore/stream.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellumor::TIEBitmap::SetMaxAllocation(64u << 20);
    vellumor::TSpanStream stream({data, size});
    vellumor::TImageMView pages;
    vellumor::TImageMIO& mio = pages.GetImageMIO();
    mio.LoadFromStream(stream);
    if (mio.GetParamsCount() != pages.GetImageCount()) __builtin_trap();
    // Loading again in the middle exercises the insertion point.
    if (pages.GetImageCount() > 0) {
        pages.SetSelectedItem(0);
        stream.SetPosition(0);
        mio.LoadFromStream(stream);
        if (mio.GetParamsCount() != pages.GetImageCount()) __builtin_trap();
    }
    return 0;
}
