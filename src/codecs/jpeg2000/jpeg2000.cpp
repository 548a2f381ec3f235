/*
 * Reads and writes JPEG 2000 images through OpenJPEG, either in the JP2 container or as a bare
 * codestream; the public functions differ only in the codec constant they hand to the shared Read
 * or Write. Reading pulls the rest of the stream into memory, feeds it to OpenJPEG through
 * callbacks, checks the header, then decodes and converts the samples to an 8-bit grey or 24-bit
 * bitmap, with optional alpha. Writing goes the other way and sends the output straight to the
 * caller's stream. Neither direction returns a status: failure is signalled by progress.Abort().
 */
#include "codecs/jpeg2000/jpeg2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/common/codec_util.h"

namespace vellumor {

namespace {

// These deleters let unique_ptr release the OpenJPEG handles on each early return in Read and
// Write.
struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecDeleter>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamDeleter>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;

// Swallows OpenJPEG's messages; failures are noticed through the return values of the calls
// instead.
void Quiet(const char*, void*) {}

void SilenceCodec(opj_codec_t* c) {
    opj_set_info_handler(c, Quiet, nullptr);
    opj_set_warning_handler(c, Quiet, nullptr);
    opj_set_error_handler(c, Quiet, nullptr);
}

// ------------------------------------------------------------------ stream adapters

struct SpanSource {
    // Only a view: the buffer must outlive the OpenJPEG stream that reads from it.
    std::span<const uint8_t> data;
    size_t pos = 0;
};

// Hands over up to n bytes, fewer near the end. OpenJPEG takes (OPJ_SIZE_T)-1, not 0, as end of
// data.
OPJ_SIZE_T SpanRead(void* buf, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<SpanSource*>(user);
    const size_t left = s->data.size() - s->pos;
    if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
    const size_t k = std::min<size_t>(n, left);
    std::memcpy(buf, s->data.data() + s->pos, k);
    s->pos += k;
    return k;
}

// Clips the move to the buffer and returns the distance really moved: at pos 10, a skip of -25
// goes back 10 and returns -10.
OPJ_OFF_T SpanSkip(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<SpanSource*>(user);
    if (n < 0) {
        const size_t back = std::min<size_t>(static_cast<size_t>(-n), s->pos);
        s->pos -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    const size_t k = std::min<size_t>(static_cast<size_t>(n), s->data.size() - s->pos);
    s->pos += k;
    return static_cast<OPJ_OFF_T>(k);
}

// A target outside the buffer is refused and pos stays put. Seeking exactly to the end is allowed;
// the next read then reports end of data.
OPJ_BOOL SpanSeek(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<SpanSource*>(user);
    if (n < 0 || static_cast<uint64_t>(n) > s->data.size()) return OPJ_FALSE;
    s->pos = static_cast<size_t>(n);
    return OPJ_TRUE;
}

// A short write counts as failure, so a stream that refuses bytes makes the encoder call fail and
// Write abort.
OPJ_SIZE_T StreamWrite(void* buf, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<TStream*>(user);
    const int64_t k = s->Write(buf, static_cast<int64_t>(n));
    return k == static_cast<int64_t>(n) ? n : static_cast<OPJ_SIZE_T>(-1);
}

OPJ_OFF_T StreamSkip(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<TStream*>(user);
    s->Seek(n, TSeekOrigin::soCurrent);
    return n;
}

OPJ_BOOL StreamSeek(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<TStream*>(user);
    return s->Seek(n, TSeekOrigin::soBeginning) == n ? OPJ_TRUE : OPJ_FALSE;
}

// Maps a sample of any depth to 0..255. Signed samples are first shifted up by half the range, so
// -128 at 8 bits becomes 0. Other depths are scaled with rounding: 2048 at 12 bits gives (2048 *
// 255 + 2047) / 4095 = 128. Needs prec of 1 to 31, which Read checks beforehand, as 0 would divide
// by zero.
uint8_t To8(int sample, const opj_image_comp_t& c) {
    int64_t v = sample;
    if (c.sgnd) v += int64_t{1} << (c.prec - 1);
    const int64_t maxv = (int64_t{1} << c.prec) - 1;
    v = std::clamp<int64_t>(v, 0, maxv);
    if (c.prec == 8) return static_cast<uint8_t>(v);
    return static_cast<uint8_t>((v * 255 + maxv / 2) / maxv);
}

// Value of component c at image pixel (x, y), stretching subsampled components.
int Sample(const opj_image_t& img, int c, int x, int y) {
    // The component must have data and a nonzero size, otherwise w - 1 wraps round. With dx = 2
    // and a component 2 samples wide, x = 4 gives 2 and is clamped to 1, the last column.
    const opj_image_comp_t& k = img.comps[c];
    const uint32_t cx = std::min<uint32_t>(static_cast<uint32_t>(x) / std::max(1u, k.dx), k.w - 1);
    const uint32_t cy = std::min<uint32_t>(static_cast<uint32_t>(y) / std::max(1u, k.dy), k.h - 1);
    return k.data[static_cast<size_t>(cy) * k.w + cx];
}

// The record's description of the image, from its header.
void StoreInfo(const opj_image_t& img, TIOParamsVals& params, int width, int height) {
    // Needs at least one component, since comps[0] supplies the bit depth.
    const bool colour = img.numcomps >= 3;
    const bool sycc = img.color_space == OPJ_CLRSPC_SYCC && colour;
    params.WIDTH = width;
    params.HEIGHT = height;
    params.BITSPERSAMPLE = static_cast<int>(img.comps[0].prec);
    params.SAMPLESPERPIXEL = static_cast<int>(img.numcomps);
    params.J2000_COLORSPACE = colour ? (sycc ? ioJ2000_YCbCr : ioJ2000_RGB) : ioJ2000_GRAYLEV;
    params.COLORMAP.clear();
    params.COLORMAPCOUNT = 0;
}

// `preview`: the header's parameters only, nothing decoded.
void Read(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, OPJ_CODEC_FORMAT fmt,
          bool preview) {
    // bytes and src are declared before the codec and stream, so they are destroyed after them and
    // the callbacks never see a dead buffer.
    const std::vector<uint8_t> bytes = IEReadRest(stream);
    SpanSource src{bytes, 0};
    CodecPtr codec(opj_create_decompress(fmt));
    StreamPtr s(opj_stream_default_create(OPJ_TRUE));
    if (!codec || !s || bytes.empty()) {
        progress.Abort();
        return;
    }
    SilenceCodec(codec.get());
    // The null argument is the free callback: src lives on the stack and OpenJPEG must not release
    // it.
    opj_stream_set_user_data(s.get(), &src, nullptr);
    opj_stream_set_user_data_length(s.get(), bytes.size());
    opj_stream_set_read_function(s.get(), SpanRead);
    opj_stream_set_skip_function(s.get(), SpanSkip);
    opj_stream_set_seek_function(s.get(), SpanSeek);
    opj_dparameters_t dp;
    opj_set_default_decoder_parameters(&dp);
    opj_image_t* raw = nullptr;
    if (!opj_setup_decoder(codec.get(), &dp) || !opj_read_header(s.get(), codec.get(), &raw)) {
        // No ImagePtr owns the image yet, so a header failure that left one behind needs a manual
        // release.
        if (raw) opj_image_destroy(raw);
        progress.Abort();
        return;
    }
    ImagePtr img(raw);
    // The size is the extent of the image area on the reference grid: x0 = 10, x1 = 110 gives 100.
    // Reversed bounds give 0 and are rejected below.
    const uint64_t w = img->x1 > img->x0 ? img->x1 - img->x0 : 0, h = img->y1 > img->y0 ? img->y1 - img->y0 : 0;
    const uint32_t nc = img->numcomps;
    // The decoder keeps 32 bits per sample of every component; compressed data cannot describe
    // more than about 64 Ki pixels per byte.
    if (w == 0 || h == 0 || nc == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) {
        progress.Abort();
        return;
    }
    if (preview) {
        StoreInfo(*img, params, static_cast<int>(w), static_cast<int>(h));
        return;
    }
    // Counts 3 bytes per pixel for the bitmap and 4 per decoded sample: 1000 x 1000 with three
    // components gives 15,000,000 bytes, and 15 as the last argument.
    if (!IEAllocationPlausible(w * h * 3 + w * h * 4 * nc, bytes.size(), w * h / 65536)) {
        progress.Abort();
        return;
    }
    // A failure is only remembered here, so that partly decoded samples can still reach the
    // bitmap; the abort follows at the end.
    const bool decoded = opj_decode(codec.get(), s.get(), img.get()) && opj_end_decompress(codec.get(), s.get());
    // Sample and To8 rely on these conditions. Checking before Allocate means that an abort here
    // leaves the caller's bitmap untouched.
    for (uint32_t c = 0; c < nc; ++c)
        if (!img->comps[c].data || img->comps[c].w == 0 || img->comps[c].h == 0 || img->comps[c].prec == 0 ||
            img->comps[c].prec > 31) {
            progress.Abort();
            return;
        }
    const bool colour = nc >= 3;
    // Alpha is picked by position: index 1 with two components, index 3 with four or more, none
    // with one or three. Components after index 3 are ignored.
    const int alphaComp = colour ? (nc >= 4 ? 3 : -1) : (nc >= 2 ? 1 : -1);
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    if (!bitmap.Allocate(iw, ih, colour ? ie24RGB : ie8g)) {
        progress.Abort();
        return;
    }
    TIEMask mask;
    // If the mask can't be allocated, the image is still delivered, without alpha.
    const bool hasAlpha = alphaComp >= 0 && mask.Allocate(iw, ih);
    const bool sycc = img->color_space == OPJ_CLRSPC_SYCC && colour;
    for (int y = 0; y < ih; ++y) {
        uint8_t* row = bitmap.GetScanLine(y);
        for (int x = 0; x < iw; ++x) {
            if (colour) {
                uint8_t r = To8(Sample(*img, 0, x, y), img->comps[0]);
                uint8_t g = To8(Sample(*img, 1, x, y), img->comps[1]);
                uint8_t b = To8(Sample(*img, 2, x, y), img->comps[2]);
                if (sycc) {
                    // Copies are taken first because r, g and b are overwritten in turn. Example:
                    // Y 100, Cb 128, Cr 228 gives cr = 100 and so r 240, g 29, b 100.
                    const double Y = r, cb = g - 128.0, cr = b - 128.0;
                    r = static_cast<uint8_t>(std::clamp(Y + 1.402 * cr + 0.5, 0.0, 255.0));
                    g = static_cast<uint8_t>(std::clamp(Y - 0.344136 * cb - 0.714136 * cr + 0.5, 0.0, 255.0));
                    b = static_cast<uint8_t>(std::clamp(Y + 1.772 * cb + 0.5, 0.0, 255.0));
                }
                // Bitmap rows hold blue first, while the components come red first.
                row[3 * x] = b;
                row[3 * x + 1] = g;
                row[3 * x + 2] = r;
            } else {
                row[x] = To8(Sample(*img, 0, x, y), img->comps[0]);
            }
            if (hasAlpha) mask.GetScanLine(y)[x] = To8(Sample(*img, alphaComp, x, y), img->comps[alphaComp]);
        }
    }
    if (hasAlpha) {
        mask.SyncFull();
        bitmap.SetAlphaFromMask(mask);
    }
    StoreInfo(*img, params, iw, ih);
    IEApplyNativePixelFormat(bitmap, params);
    progress.Report(100);
    if (!decoded) progress.Abort(); // truncated or damaged: what was decoded is kept
}

// Encodes a converted copy of the bitmap. params is updated only after success, but a failed
// encode may already have put bytes in the stream.
void Write(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, OPJ_CODEC_FORMAT fmt) {
    if (bitmap.IsEmpty()) {
        progress.Abort();
        return;
    }
    const TIEPixelFormat f = bitmap.PixelFormat();
    // A fully opaque alpha channel is dropped, which saves a component.
    const bool alpha = bitmap.HasAlphaChannel() && !bitmap.AlphaFullOpaque();
    const bool gray = params.J2000_COLORSPACE == ioJ2000_GRAYLEV || f == ie8g || f == ie1g || f == ie16g;
    TIEBitmap conv;
    if (!conv.CopyAndConvertFormat(bitmap, gray ? ie8g : ie24RGB)) {
        progress.Abort();
        return;
    }
    const int w = conv.Width(), h = conv.Height();
    // Gives 1 for grey, 2 for grey with alpha, 3 for colour and 4 for colour with alpha, the same
    // layout Read uses to find alpha.
    const uint32_t nc = (gray ? 1u : 3u) + (alpha ? 1u : 0u);
    std::vector<opj_image_cmptparm_t> cp(nc);
    for (auto& c : cp) {
        std::memset(&c, 0, sizeof(c));
        c.dx = c.dy = 1;
        c.w = static_cast<OPJ_UINT32>(w);
        c.h = static_cast<OPJ_UINT32>(h);
        c.prec = 8;
        c.sgnd = 0;
    }
    ImagePtr img(opj_image_create(nc, cp.data(), gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    if (!img) {
        progress.Abort();
        return;
    }
    // opj_image_create sizes the components but leaves the image area at zero, so it is set here
    // for the encoder.
    img->x0 = img->y0 = 0;
    img->x1 = static_cast<OPJ_UINT32>(w);
    img->y1 = static_cast<OPJ_UINT32>(h);
    if (alpha) img->comps[nc - 1].alpha = 1;
    const TIEBitmap* a = bitmap.AlphaChannelOrNull();
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = conv.GetScanLine(y);
        for (int x = 0; x < w; ++x) {
            // Widened before multiplying, so large images don't overflow int.
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
            if (gray) {
                img->comps[0].data[i] = row[x];
            } else {
                img->comps[0].data[i] = row[3 * x + 2];
                img->comps[1].data[i] = row[3 * x + 1];
                img->comps[2].data[i] = row[3 * x];
            }
            if (alpha) img->comps[nc - 1].data[i] = a->GetScanLine(y)[x];
        }
    }
    opj_cparameters_t cparams;
    opj_set_default_encoder_parameters(&cparams);
    // The rate is a fraction of the uncompressed size, whereas OpenJPEG wants a ratio: 0.1 becomes
    // 10, meaning 10:1. Zero, negative values and 1 or more select lossless coding.
    const double rate = params.J2000_RATE;
    cparams.tcp_numlayers = 1;
    if (rate > 0 && rate < 1) {
        cparams.irreversible = 1;
        cparams.tcp_rates[0] = static_cast<float>(1.0 / rate);
    } else {
        cparams.irreversible = 0;
        cparams.tcp_rates[0] = 0; // lossless
    }
    // Makes the encoder allocate by tcp_rates; without it the ratio above would not be applied.
    cparams.cp_disto_alloc = 1;
    // The component transform mixes the first three components, so it can't be used for grey, with
    // or without alpha.
    cparams.tcp_mct = gray ? 0 : 1;
    // Resolution levels: as many as the smaller side allows, at most six.
    int levels = 6;
    while (levels > 1 && (std::min(w, h) >> (levels - 1)) < 1) --levels;
    // This counts resolutions, full size included. A smaller side of 20 gives 5, because 20 >> 5
    // is 0 but 20 >> 4 is 1; from 32 up it stays 6.
    cparams.numresolution = levels;
    CodecPtr codec(opj_create_compress(fmt));
    StreamPtr s(opj_stream_default_create(OPJ_FALSE));
    if (!codec || !s) {
        progress.Abort();
        return;
    }
    SilenceCodec(codec.get());
    // The stream remains the caller's, hence no free callback.
    opj_stream_set_user_data(s.get(), &stream, nullptr);
    opj_stream_set_write_function(s.get(), StreamWrite);
    opj_stream_set_skip_function(s.get(), StreamSkip);
    opj_stream_set_seek_function(s.get(), StreamSeek);
    // OpenJPEG requires this order, and && stops at the first failure. The last call finishes the
    // codestream, so the output is incomplete without it.
    const bool ok = opj_setup_encoder(codec.get(), &cparams, img.get()) &&
                    opj_start_compress(codec.get(), img.get(), s.get()) && opj_encode(codec.get(), s.get()) &&
                    opj_end_compress(codec.get(), s.get());
    if (!ok) {
        progress.Abort();
        return;
    }
    params.WIDTH = w;
    params.HEIGHT = h;
    params.BITSPERSAMPLE = 8;
    params.SAMPLESPERPIXEL = static_cast<int>(nc);
    params.J2000_COLORSPACE = gray ? ioJ2000_GRAYLEV : params.J2000_COLORSPACE == ioJ2000_GRAYLEV ? ioJ2000_RGB : params.J2000_COLORSPACE;
    progress.Report(100);
}

} // namespace

void IEJp2ReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool preview) {
    Read(stream, bitmap, params, progress, OPJ_CODEC_JP2, preview);
}
// Expects the codestream itself, without JP2 boxes around it; boxed data fails at the header and
// aborts.
void IEJ2kReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool preview) {
    Read(stream, bitmap, params, progress, OPJ_CODEC_J2K, preview);
}
void IEJp2WriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    Write(stream, bitmap, params, progress, OPJ_CODEC_JP2);
}
void IEJ2kWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    Write(stream, bitmap, params, progress, OPJ_CODEC_J2K);
}

} // namespace vellumor
