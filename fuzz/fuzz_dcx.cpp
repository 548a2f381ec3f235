// Fuzz harness of the DCX container: every page the table names (a few at most), then a page
// deleted and one inserted into a copy in memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codecs/pcx/dcx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellumor;
    TIEBitmap::SetMaxAllocation(64u << 20);
    TSpanStream stream({data, size});
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TDCXPageTable table;
    if (IEDCXReadTable(stream, table)) {
        const int pages = std::min<int>(static_cast<int>(table.offsets.size()), 4);
        for (int k = 0; k < pages; ++k) {
            TIEBitmap bmp;
            TIOParamsVals params;
            aborting = false;
            IEDCXReadPage(stream, table, k, bmp, params, false, progress);
        }
    }
    TIEBitmap bmp;
    TIOParamsVals params;
    params.SetImageIndex(size > 0 ? data[0] % 3 : 0);
    aborting = false;
    IEDCXReadStream(stream, bmp, params, false, progress);

    TMemoryStream copy;
    aborting = false;
    IEDCXDeleteInto(stream, copy, size > 1 ? data[1] : 0, progress);
    TIEBitmap page(3, 2, ie1g);
    page.Fill(kWhite);
    TMemoryStream inserted;
    params.SetImageIndex(1);
    aborting = false;
    IEDCXInsertInto(stream, inserted, page, params, progress);
    return 0;
}
