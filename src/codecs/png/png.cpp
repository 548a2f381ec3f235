// PNG on libpng. libpng reports errors by longjmp to the setjmp of the one function that drives it;
// as with JPEG, that function holds no object with a destructor, and everything it changes lives in
// a job struct owned by its caller.
#include "codecs/png/png.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include <png.h>

#include "codecs/common/codec_util.h"

namespace vellumor {

namespace {

// Direct rows are decoded straight into the bitmap. Rgba rows are collected in a separate buffer
// and split into colour and mask afterwards. IndexedAlpha stores palette indices in the bitmap and
// derives the mask from them through trans.
enum class ReadMode { Direct, Rgba, IndexedAlpha };

// What the libpng callbacks and IEPngReadStream share. The pointers are borrowed from
// IEPngReadStream, whose frame is still there after a longjmp has landed in RunRead.
struct ReadJob {
    png_structp png;
    png_infop info;
    std::span<const uint8_t> data;
    bool truncated;
    char message[200];
    TIEBitmap* bmp;
    TIOParamsVals* params;
    const TProgressRec* progress;
    std::vector<uint8_t>* rgba;  // full image, 4 bytes per pixel (Rgba mode)
    std::vector<uint8_t>* alpha; // width * height alpha bytes, empty when opaque
    std::array<uint8_t, 256> trans;
    ReadMode mode;
    bool invertBits;
    // Set once the bitmap has its size and format. OnRow ignores rows until then, and
    // IEPngReadStream uses it to decide whether there is a picture worth keeping.
    bool allocated;
    bool headerRead;
    bool ended;
    bool paramsOnly; // stop once the parameters are known (preview)
    bool paramsDone;
    size_t rowBytes;
    int rowsDone;
};

[[noreturn]] void OnError(png_structp png, png_const_charp msg) {
    auto* job = static_cast<ReadJob*>(png_get_error_ptr(png));
    if (job) {
        std::strncpy(job->message, msg ? msg : "PNG error", sizeof(job->message) - 1);
        // strncpy leaves the text unterminated when it fills the space.
        job->message[sizeof(job->message) - 1] = 0;
    }
    png_longjmp(png, 1); // libpng would print the message if this returned
}

// Installed so that libpng does not print its warnings to stderr.
void OnWarning(png_structp, png_const_charp) {}

// Header known: choose the transforms and the bitmap format, allocate. Called by libpng's
// progressive reader, so rows arrive as soon as their data does and a truncated file keeps them.
void OnInfo(png_structp png, png_infop info) {
    auto* jobp = static_cast<ReadJob*>(png_get_progressive_ptr(png));
    ReadJob& job = *jobp;
    job.headerRead = true;

    png_uint_32 w = 0, h = 0;
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colorType, &interlace, nullptr, nullptr);
    TIOParamsVals& params = *job.params;
    params.WIDTH = static_cast<int32_t>(w);
    params.HEIGHT = static_cast<int32_t>(h);
    params.BITSPERSAMPLE = depth;
    // Read before any transform is requested, so it describes the file and not the decoded rows: a
    // palette image reports 1 even if it has transparency.
    params.SAMPLESPERPIXEL = png_get_channels(png, info);
    params.PNG_INTERLACED = interlace != PNG_INTERLACE_NONE;
    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    // Without the metre unit pHYs gives only a pixel aspect ratio, from which no DPI can be
    // derived. Zero or absurdly large values leave the DPI parameters as they were. As an example,
    // 11811 pixels per metre is about 300 DPI.
    if (png_get_pHYs(png, info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER) {
        if (resX > 0 && resX < 100000000) params.DPIX = IEDpiFromPpm(resX);
        if (resY > 0 && resY < 100000000) params.DPIY = IEDpiFromPpm(resY);
    }

    const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    TIEPixelFormat format = ie24RGB;
    job.mode = ReadMode::Direct;
    job.invertBits = false;
    std::array<TRGB, 256> pal{};
    int palCount = 0;
    params.COLORMAP.clear();
    params.COLORMAPCOUNT = 0;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int n = 0;
        if (png_get_PLTE(png, info, &plte, &n) && plte) {
            palCount = std::clamp(n, 0, 256);
            for (int i = 0; i < palCount; ++i)
                pal[static_cast<size_t>(i)] = TRGB::FromRGB(plte[i].red, plte[i].green, plte[i].blue);
        }
        IESetColorMap(params, pal.data(), palCount);
        bool inverted = false;
        if (hasTrns) {
            png_bytep t = nullptr;
            int nt = 0;
            png_get_tRNS(png, info, &t, &nt, nullptr);
            // tRNS may list fewer entries than the palette, and the rest are opaque. With four
            // colours and a tRNS of 0 and 128, entries 2 and 3 keep 255.
            job.trans.fill(255);
            for (int i = 0; i < std::min(nt, 256) && t; ++i) job.trans[static_cast<size_t>(i)] = t[i];
            job.mode = ReadMode::IndexedAlpha;
            format = ie8p;
            // Spreads 1, 2 and 4 bit indices to one byte each without scaling them: the byte 0x3A
            // in a 4-bit image becomes 3 and 10, still valid palette positions.
            png_set_packing(png);
        } else if (depth == 1 && palCount == 2 && IEIsBlackWhitePalette(pal.data(), 2, inverted)) {
            // A plain black and white palette stays at one bit per pixel. If its order is
            // reversed, the bits are flipped in IEPngReadStream after decoding.
            format = ie1g;
            job.invertBits = inverted;
        } else {
            format = ie8p;
            png_set_packing(png);
        }
    } else if (colorType == PNG_COLOR_TYPE_GRAY && !hasTrns) {
        if (depth == 1) {
            format = ie1g;
        } else if (depth == 16) {
            format = ie16g;
            // PNG stores 16-bit samples high byte first; the bitmap wants the low byte first.
            png_set_swap(png);
        } else {
            format = ie8g;
            // Unlike packing, this scales the values to the full range: 2 in a 2-bit image becomes
            // 170.
            png_set_expand_gray_1_2_4_to_8(png);
        }
    } else if (colorType == PNG_COLOR_TYPE_RGB && !hasTrns) {
        if (depth == 16) {
            format = ie48RGB;
            png_set_swap(png);
        } else {
            // PNG delivers red first, while the bitmap keeps blue first.
            png_set_bgr(png);
        }
    } else {
        // Grey or RGB with an alpha channel or a transparent colour. All variants are brought to
        // four bytes per pixel, blue, green, red and alpha, so one copy loop can handle them;
        // 16-bit samples lose their lower precision here.
        job.mode = ReadMode::Rgba;
        png_set_expand(png);
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
        png_set_bgr(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
    if (job.paramsOnly) {
        // Nothing is decoded or allocated: libpng is left here, the parameters are complete.
        job.paramsDone = true;
        // Lands in the setjmp of RunRead, which returns false just as for an error; paramsDone
        // tells IEPngReadStream the difference.
        png_longjmp(png, 1);
    }
    png_set_interlace_handling(png);
    // Applies the requested transforms to info, so it has to follow the last png_set call and
    // precede png_get_rowbytes, which then gives the size of the converted rows.
    png_read_update_info(png, info);

    const size_t rowBytes = png_get_rowbytes(png, info);
    const uint64_t bitmapBytes = TIEBitmap::RowLengthFor(static_cast<int>(w), format) * h;
    // One filter byte precedes each row. For 1000 x 1000 pixels of 24-bit colour this is 3001 *
    // 1000 = 3001000 bytes, which puts the lower limit passed below at 2728 bytes of file data.
    const uint64_t raw = (static_cast<uint64_t>(rowBytes) + 1) * h;
    // Deflate cannot shrink data by more than about 1:1032.
    if (!IEAllocationPlausible(bitmapBytes + (job.mode == ReadMode::Rgba ? 4ull * w * h : 0), job.data.size(),
                               raw / 1100))
        png_error(png, "PNG data far too short for the image size it declares");
    if (!job.bmp->Allocate(static_cast<int>(w), static_cast<int>(h), format)) png_error(png, "PNG image too large");
    job.allocated = true;
    // Rows that never arrive from a truncated file then read as zero instead of leftover memory.
    for (png_uint_32 y = 0; y < h; ++y) std::memset(job.bmp->GetScanLine(static_cast<int>(y)), 0, job.bmp->RowLen());
    // Passes at least one entry, which is all zero when the file has no usable palette.
    if (format == ie8p) job.bmp->SetPalette(pal.data(), std::max(1, palCount));
    if (job.mode == ReadMode::Rgba) {
        // OnRow lets libpng write whole rows into the destination with no size check of its own,
        // so a row that does not match the buffer has to be stopped here.
        if (rowBytes != static_cast<size_t>(w) * 4) png_error(png, "unexpected PNG row size");
        job.rgba->assign(static_cast<size_t>(w) * h * 4, 0);
    } else if (rowBytes > job.bmp->RowLen()) {
        png_error(png, "unexpected PNG row size");
    }
    job.rowBytes = rowBytes;
}

void OnRow(png_structp png, png_bytep newRow, png_uint_32 rowNum, int /*pass*/) {
    auto* job = static_cast<ReadJob*>(png_get_progressive_ptr(png));
    // libpng passes a null row when an interlace pass brings nothing new for it; what earlier
    // passes stored must then stay.
    if (!job->allocated || !newRow || rowNum >= static_cast<png_uint_32>(job->bmp->Height())) return;
    const size_t w = static_cast<size_t>(job->bmp->Width());
    png_bytep row = job->mode == ReadMode::Rgba ? job->rgba->data() + rowNum * w * 4
                                                : job->bmp->GetScanLine(static_cast<int>(rowNum));
    // For interlaced images the same row comes several times and each pass is merged into the
    // pixels already there. The destination must therefore keep raw decoded data until the end,
    // which is why Rgba mode buffers the full image and conversion waits.
    png_progressive_combine_row(png, row, newRow);
    job->rowsDone = std::max(job->rowsDone, static_cast<int>(rowNum) + 1);
}

void OnEnd(png_structp png, png_infop) {
    static_cast<ReadJob*>(png_get_progressive_ptr(png))->ended = true;
}

// Drives libpng through one image. No object with a destructor lives here.
bool RunRead(ReadJob& job) {
    // Errors raised by libpng during the read, and the early exit of a preview, come back here.
    if (setjmp(png_jmpbuf(job.png))) return false;
    png_set_progressive_read_fn(job.png, &job, OnInfo, OnRow, OnEnd);
    // The callbacks all run inside this one call, which gets the whole file at once.
    png_process_data(job.png, job.info, const_cast<png_bytep>(job.data.data()), job.data.size());
    // Running out of input is not an error to the progressive reader, it simply returns. Only
    // OnEnd having been called shows that the image was complete.
    if (!job.ended) {
        job.truncated = true;
        std::strcpy(job.message, "PNG data ends early");
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ writing

struct WriteJob {
    png_structp png;
    png_infop info;
    TStream* stream;
    bool writeFailed;
    char message[200];
    int width, height, depth, colorType;
    bool interlace;
    // Set for 16-bit samples, which are in memory low byte first.
    bool swap16;
    bool bgr;
    int level;
    // A mask of libpng filter bits; 0 leaves the choice to libpng.
    int filter;
    int dpiX, dpiY;
    // Borrowed from IEPngWriteStream, as is the palette; both must stay unchanged until RunWrite
    // returns.
    const std::vector<png_bytep>* rows;
    const png_color* palette;
    int paletteCount;
};

[[noreturn]] void OnWriteError(png_structp png, png_const_charp msg) {
    auto* job = static_cast<WriteJob*>(png_get_error_ptr(png));
    if (job) {
        std::strncpy(job->message, msg ? msg : "PNG error", sizeof(job->message) - 1);
        job->message[sizeof(job->message) - 1] = 0;
    }
    png_longjmp(png, 1);
}

void OnWrite(png_structp png, png_bytep data, size_t len) {
    auto* job = static_cast<WriteJob*>(png_get_io_ptr(png));
    // A short write counts as failure. png_error does not return, it jumps back to RunWrite.
    if (job->stream->Write(data, static_cast<int64_t>(len)) != static_cast<int64_t>(len)) {
        job->writeFailed = true;
        png_error(png, "cannot write PNG data");
    }
}

// Has to be supplied even though it does nothing: libpng's default flush would treat the job
// pointer as a FILE.
void OnFlush(png_structp) {}

bool RunWrite(WriteJob& job) {
    if (setjmp(png_jmpbuf(job.png))) return false;
    png_structp png = job.png;
    png_infop info = job.info;
    png_set_write_fn(png, &job, OnWrite, OnFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(job.width), static_cast<png_uint_32>(job.height), job.depth,
                 job.colorType, job.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (job.colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, job.palette, job.paletteCount);
    // The resolution is written only when both directions are known.
    if (job.dpiX > 0 && job.dpiY > 0)
        png_set_pHYs(png, info, IEPpmFromDpi(job.dpiX), IEPpmFromDpi(job.dpiY), PNG_RESOLUTION_METER);
    png_set_compression_level(png, job.level);
    if (job.filter != 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, job.filter);
    png_write_info(png, info);
    // These describe how the rows lie in memory, not what the file declares, so they come after
    // the header has been written.
    if (job.swap16) png_set_swap(png);
    if (job.bgr) png_set_bgr(png);
    // Runs the interlace passes itself and goes through the rows once per pass, so all of them
    // must be available together.
    png_write_image(png, const_cast<png_bytepp>(job.rows->data()));
    png_write_end(png, info);
    return true;
}

} // namespace

void IEPngReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool preview) {
    const std::vector<uint8_t> bytes = IEReadRest(stream);
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        progress.Abort();
        return;
    }
    // Declared here and not in RunRead, so that a longjmp into that function skips no destructor.
    std::vector<uint8_t> rgba, alpha;
    auto job = std::make_unique<ReadJob>(); // value-initialised: every field zero
    job->data = bytes;
    job->bmp = &bitmap;
    job->params = &params;
    job->progress = &progress;
    job->rgba = &rgba;
    job->alpha = &alpha;
    job->paramsOnly = preview;
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), OnError, OnWarning);
    if (!job->png) {
        progress.Abort();
        return;
    }
    job->info = png_create_info_struct(job->png);
    bool ok = job->info != nullptr && RunRead(*job);
    // Done for success and failure alike, before the result is examined. The message and flags
    // remain readable because they live in the job, not in libpng's structures.
    png_destroy_read_struct(&job->png, job->info ? &job->info : nullptr, nullptr);
    // A preview ends here with the parameters filled in and the bitmap untouched.
    if (job->paramsDone) return;

    if (!job->allocated) {
        bitmap.FreeImage();
        progress.Abort();
        return;
    }
    // From here on there is a bitmap, possibly with only some of its rows. A damaged file still
    // goes through the conversions below, so the rows that did arrive are kept.
    const int w = bitmap.Width(), h = bitmap.Height();
    if (job->invertBits)
        for (int y = 0; y < h; ++y) {
            uint8_t* row = bitmap.GetScanLine(y);
            // Whole bytes are flipped, padding bits included: 0xF0 becomes 0x0F. Doing this in
            // OnRow would mix flipped and unflipped pixels when interlace passes are merged.
            for (size_t i = 0; i < bitmap.RowLen(); ++i) row[i] = static_cast<uint8_t>(~row[i]);
        }
    TIEMask mask;
    bool hasAlpha = false;
    // The size test fails when OnInfo stopped with an error before filling the buffer.
    if (job->mode == ReadMode::Rgba && rgba.size() == static_cast<size_t>(w) * h * 4 && mask.Allocate(w, h)) {
        for (int y = 0; y < h; ++y) {
            const uint8_t* src = rgba.data() + static_cast<size_t>(y) * w * 4;
            uint8_t* dst = bitmap.GetScanLine(y);
            uint8_t* m = mask.GetScanLine(y);
            for (int x = 0; x < w; ++x) {
                // The bytes are already in the bitmap's order, so only the fourth has to be split
                // off into the mask.
                dst[3 * x] = src[4 * x];
                dst[3 * x + 1] = src[4 * x + 1];
                dst[3 * x + 2] = src[4 * x + 2];
                m[x] = src[4 * x + 3];
            }
        }
        hasAlpha = true;
    } else if (job->mode == ReadMode::IndexedAlpha && mask.Allocate(w, h)) {
        for (int y = 0; y < h; ++y) {
            const uint8_t* src = bitmap.GetScanLine(y);
            uint8_t* m = mask.GetScanLine(y);
            // Packing has left one index per byte, and trans has 256 entries, so no index can fall
            // outside it.
            for (int x = 0; x < w; ++x) m[x] = job->trans[src[x]];
        }
        hasAlpha = true;
    }
    if (hasAlpha) {
        mask.SyncFull();
        bitmap.SetAlphaFromMask(mask);
    }
    IEApplyNativePixelFormat(bitmap, params);
    // Reported last, so the caller gets the partial picture together with the abort.
    if (!ok) progress.Abort();
}

void IEPngWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    if (bitmap.IsEmpty()) {
        progress.Abort();
        return;
    }
    // An alpha channel that is opaque throughout is not written, which lets the image keep its own
    // format, such as a palette, instead of growing to four channels.
    const bool alpha = bitmap.HasAlphaChannel() && !bitmap.AlphaFullOpaque();
    auto job = std::make_unique<WriteJob>();
    job->stream = &stream;
    job->width = bitmap.Width();
    job->height = bitmap.Height();
    job->interlace = params.PNG_INTERLACED;
    job->level = std::clamp(params.PNG_COMPRESSION, 0, 9);
    // Bits that are not libpng filter flags are dropped; a value of 5 has none of them and becomes
    // 0, the default choice.
    job->filter = (params.PNG_FILTER & PNG_ALL_FILTERS) ? (params.PNG_FILTER & PNG_ALL_FILTERS) : 0;
    job->dpiX = params.DPIX;
    job->dpiY = params.DPIY;

    // Rows handed to libpng: the bitmap's own rows where the layout matches, else a converted copy.
    TIEBitmap converted;
    // These containers must outlive RunWrite, since the job holds only pointers into them.
    std::vector<uint8_t> rgba;
    std::vector<png_bytep> rows(static_cast<size_t>(bitmap.Height()));
    std::vector<png_color> palette;
    const TIEBitmap* src = &bitmap;
    auto useRows = [&](const TIEBitmap& b) {
        // The cast only satisfies libpng's signature: it copies each row before transforming it,
        // so the bitmap is not changed.
        for (int y = 0; y < b.Height(); ++y) rows[static_cast<size_t>(y)] = const_cast<png_bytep>(b.GetScanLine(y));
    };
    if (alpha) {
        if (bitmap.PixelFormat() != ie24RGB) {
            if (!converted.CopyAndConvertFormat(bitmap, ie24RGB)) {
                progress.Abort();
                return;
            }
            src = &converted;
        }
        // Taken from the original bitmap even when the colours come from the converted copy.
        const TIEBitmap* a = bitmap.AlphaChannelOrNull();
        const size_t w = static_cast<size_t>(src->Width());
        // Sized once before the loop, because the row pointers collected below would dangle if the
        // buffer were reallocated.
        rgba.resize(w * 4 * static_cast<size_t>(src->Height()));
        for (int y = 0; y < src->Height(); ++y) {
            const uint8_t* s = src->GetScanLine(y);
            const uint8_t* am = a->GetScanLine(y);
            uint8_t* d = rgba.data() + static_cast<size_t>(y) * w * 4;
            for (size_t x = 0; x < w; ++x) {
                d[4 * x] = s[3 * x];
                d[4 * x + 1] = s[3 * x + 1];
                d[4 * x + 2] = s[3 * x + 2];
                d[4 * x + 3] = am[x];
            }
            rows[static_cast<size_t>(y)] = d;
        }
        job->depth = 8;
        job->colorType = PNG_COLOR_TYPE_RGB_ALPHA;
        job->bgr = true;
    } else {
        switch (bitmap.PixelFormat()) {
        case ie1g:
            job->depth = 1;
            job->colorType = PNG_COLOR_TYPE_GRAY;
            break;
        case ie8p: {
            job->depth = 8;
            job->colorType = PNG_COLOR_TYPE_PALETTE;
            // A palette chunk may not be empty, so at least one entry is written.
            const int n = std::clamp(bitmap.PaletteUsed(), 1, 256);
            for (int i = 0; i < n; ++i) {
                const TRGB c = bitmap.PaletteEntry(i);
                palette.push_back(png_color{c.r, c.g, c.b});
            }
            break;
        }
        case ie8g:
            job->depth = 8;
            job->colorType = PNG_COLOR_TYPE_GRAY;
            break;
        case ie16g:
            job->depth = 16;
            job->colorType = PNG_COLOR_TYPE_GRAY;
            job->swap16 = true;
            break;
        case ie48RGB:
            job->depth = 16;
            job->colorType = PNG_COLOR_TYPE_RGB;
            job->swap16 = true;
            break;
        // 24-bit images are written from their own rows; a format without a case above is
        // converted to 24-bit first.
        default:
            if (bitmap.PixelFormat() != ie24RGB) {
                if (!converted.CopyAndConvertFormat(bitmap, ie24RGB)) {
                    progress.Abort();
                    return;
                }
                src = &converted;
            }
            job->depth = 8;
            job->colorType = PNG_COLOR_TYPE_RGB;
            job->bgr = true;
            break;
        }
        useRows(*src);
    }
    job->rows = &rows;
    // Taken only now that the palette is complete, since push_back may move its storage.
    job->palette = palette.data();
    job->paletteCount = static_cast<int>(palette.size());
    job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job.get(), OnWriteError, OnWarning);
    if (!job->png) {
        progress.Abort();
        return;
    }
    job->info = png_create_info_struct(job->png);
    const bool ok = job->info != nullptr && RunWrite(*job);
    png_destroy_write_struct(&job->png, job->info ? &job->info : nullptr);
    // Whatever was already sent stays in the stream, and params keeps its earlier values.
    if (!ok) {
        progress.Abort();
        return;
    }
    // On success params describes the file as written, which can differ from the bitmap: an
    // indexed image with real alpha is reported as 8 bits and 4 samples.
    params.WIDTH = src->Width();
    params.HEIGHT = src->Height();
    params.BITSPERSAMPLE = job->depth;
    params.SAMPLESPERPIXEL = job->colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : job->colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    progress.Report(100);
}

} // namespace vellumor
