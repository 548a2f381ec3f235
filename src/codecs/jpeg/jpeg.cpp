// JPEG reader and writer on libjpeg-turbo.
//
// libjpeg reports fatal errors through error_exit, which must not return. We longjmp back into the
// one function that called setjmp. The rules that keep this sound in C++:
//  * every object with a destructor lives in a caller of that function, never inside it;
//  * everything that function changes and reads after the jump lives in the job struct in memory;
//  * our own callbacks (source, destination) hold only trivial locals.
// libjpeg never prints or exits: output_message is silenced and warnings are only counted.
#include "codecs/jpeg/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs/common/codec_util.h"

namespace vellumor {

namespace {

// pub has to stay the first member: libjpeg keeps a pointer to it, and the callbacks cast that
// pointer back to ErrorMgr.
struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int warnings;
    int lastWarning;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    // Lands in the setjmp of RunDecode or RunEncode, which then returns false. The message is
    // formatted beforehand, while libjpeg's state still describes the error.
    std::longjmp(err->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
    if (level < 0) { // warnings only; trace messages (level >= 0) are ignored
        auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
        ++err->warnings;
        err->lastWarning = cinfo->err->msg_code;
        // This function replaces libjpeg's default, which would have kept this counter, so it has
        // to be kept here.
        ++cinfo->err->num_warnings;
    }
}

void OutputMessage(j_common_ptr) {}

void InitErrorMgr(ErrorMgr& err) {
    // Fills in all handlers, so the three replacements must come after it.
    jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    err.pub.emit_message = EmitMessage;
    err.pub.output_message = OutputMessage;
    err.warnings = 0;
    err.lastWarning = 0;
    err.message[0] = 0;
}

// ------------------------------------------------------------------ source over a byte span

constexpr JOCTET kFakeEOI[2] = {0xFF, JPEG_EOI};

// The whole input is offered as one buffer. libjpeg therefore asks for more only when the data has
// run out.
struct SpanSource {
    jpeg_source_mgr pub;
};

void SrcInit(j_decompress_ptr) {}

// The data ran out: hand libjpeg an end-of-image marker so it finishes with what it has.
boolean SrcFill(j_decompress_ptr cinfo) {
    // Goes through EmitMessage, so a file cut short shows up in the warning count even though
    // decoding may finish normally.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = kFakeEOI;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void SrcSkip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    // A skip past the end, say 500 bytes with 100 left, drops the rest and leaves the decoder at
    // the artificial end marker.
    if (static_cast<unsigned long>(count) > src->bytes_in_buffer) {
        SrcFill(cinfo);
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

void SrcTerm(j_decompress_ptr) {}

// Nothing is copied, so the bytes must stay alive until decoding is over.
void SetSpan(SpanSource& src, std::span<const uint8_t> bytes) {
    src.pub.next_input_byte = bytes.data();
    src.pub.bytes_in_buffer = bytes.size();
}

// ------------------------------------------------------------------ destination over a TStream

constexpr size_t kDestBufSize = 64 * 1024;

// As with ErrorMgr, pub must come first for the casts in the callbacks.
struct StreamDest {
    jpeg_destination_mgr pub;
    TStream* stream;
    // Lets IEJpegEncode tell a failing stream from an error of libjpeg itself. It is part of the
    // job, so it survives the jump.
    bool writeFailed;
    JOCTET buffer[kDestBufSize];
};

void DestInit(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<StreamDest*>(cinfo->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kDestBufSize;
}

boolean DestEmpty(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<StreamDest*>(cinfo->dest);
    // libjpeg expects the complete buffer to be written here, whatever free_in_buffer says at this
    // moment.
    if (d->stream->Write(d->buffer, static_cast<int64_t>(kDestBufSize)) != static_cast<int64_t>(kDestBufSize)) {
        d->writeFailed = true;
        ERREXIT(cinfo, JERR_FILE_WRITE);
    }
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kDestBufSize;
    return TRUE;
}

void DestTerm(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<StreamDest*>(cinfo->dest);
    // Only the used part is written: with 65000 bytes free, 536 go out.
    const auto n = static_cast<int64_t>(kDestBufSize - d->pub.free_in_buffer);
    if (n > 0 && d->stream->Write(d->buffer, n) != n) {
        d->writeFailed = true;
        ERREXIT(cinfo, JERR_FILE_WRITE);
    }
}

// Unlisted values get the slow integer method, which is also libjpeg's own default.
J_DCT_METHOD DctOf(TIOJPEGDctMethod m) {
    switch (m) {
    case ioJPEG_IFAST: return JDCT_IFAST;
    case ioJPEG_FLOAT: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
    }
}

TIEJpegColorSpace FromJcs(J_COLOR_SPACE cs) {
    switch (cs) {
    case JCS_GRAYSCALE: return TIEJpegColorSpace::jcsGray;
    case JCS_YCbCr: return TIEJpegColorSpace::jcsYCbCr;
    case JCS_RGB: return TIEJpegColorSpace::jcsRGB;
    case JCS_CMYK: return TIEJpegColorSpace::jcsCMYK;
    case JCS_YCCK: return TIEJpegColorSpace::jcsYCCK;
    default: return TIEJpegColorSpace::jcsAuto;
    }
}

// jcsAuto has no counterpart and would give JCS_UNKNOWN, so RunDecode calls this only for an
// explicit colour space.
J_COLOR_SPACE ToJcs(TIEJpegColorSpace cs) {
    switch (cs) {
    case TIEJpegColorSpace::jcsGray: return JCS_GRAYSCALE;
    case TIEJpegColorSpace::jcsYCbCr: return JCS_YCbCr;
    case TIEJpegColorSpace::jcsRGB: return JCS_RGB;
    case TIEJpegColorSpace::jcsCMYK: return JCS_CMYK;
    case TIEJpegColorSpace::jcsYCCK: return JCS_YCCK;
    default: return JCS_UNKNOWN;
    }
}

// Bitmaps whose full size the data could not possibly describe are refused above this size: every
// 8 x 8 block costs at least one bit, so a few bytes cannot hold a huge picture. Smaller ones are
// still decoded so that truncated files show what they have.
constexpr uint64_t kUncheckedBitmapBytes = 16u << 20;

// ------------------------------------------------------------------ decoding

struct DecodeJob {
    jpeg_decompress_struct cinfo;
    ErrorMgr err;
    SpanSource src;
    // Tells DecodeSpan whether cinfo has to be destroyed. It stays false if creating it fails.
    bool created;
    std::span<const uint8_t> data;
    const TIEJpegDecodeOptions* opt;
    TIEBitmap* bmp;
    TIEJpegInfo* info;
    const TProgressRec* progress;
    // Decides what a failure does to the bitmap: once it is set, the decoded rows are kept,
    // otherwise the bitmap is freed.
    bool allocated;
    bool invert;
    const char* ownError; // our own reason for stopping, when not libjpeg's
};

// Runs the whole decode. No object with a destructor may live in this function (see the top of file).
bool RunDecode(DecodeJob& job) {
    // A fatal libjpeg error in any call below comes back to this line with a nonzero value. The
    // results gathered so far are in the job, where DecodeSpan reads them.
    if (setjmp(job.err.jump)) return false;

    jpeg_decompress_struct& cinfo = job.cinfo;
    // Has to be set before the create call, which can already report errors.
    cinfo.err = &job.err.pub;
    jpeg_create_decompress(&cinfo);
    job.created = true;
    job.src.pub.init_source = SrcInit;
    job.src.pub.fill_input_buffer = SrcFill;
    job.src.pub.skip_input_data = SrcSkip;
    job.src.pub.resync_to_restart = jpeg_resync_to_restart;
    job.src.pub.term_source = SrcTerm;
    cinfo.src = &job.src.pub;

    const TIEJpegDecodeOptions& opt = *job.opt;
    TIEJpegInfo& info = *job.info;
    // Streams without tables of their own need these first, read into the same cinfo, where they
    // stay available for the image that follows.
    if (!opt.tables.empty()) {
        SetSpan(job.src, opt.tables);
        jpeg_read_header(&cinfo, FALSE); // tables only: quantisation and Huffman tables kept in cinfo
    }
    SetSpan(job.src, job.data);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        job.ownError = "no image in JPEG data";
        return false;
    }

    // For callers that know the coding better than the file's markers tell. It must come before
    // the output colour space is chosen from this field.
    if (opt.codedColorSpace != TIEJpegColorSpace::jcsAuto) cinfo.jpeg_color_space = ToJcs(opt.codedColorSpace);
    info.originalWidth = static_cast<int>(cinfo.image_width);
    info.originalHeight = static_cast<int>(cinfo.image_height);
    info.components = cinfo.num_components;
    info.colorSpace = FromJcs(cinfo.jpeg_color_space);
    info.progressive = cinfo.progressive_mode != 0;
    info.adobeInverted = cinfo.saw_Adobe_marker != 0;
    if (cinfo.saw_JFIF_marker) {
        info.densityUnit = cinfo.density_unit;
        info.densityX = cinfo.X_density;
        info.densityY = cinfo.Y_density;
        if (cinfo.density_unit == 1) {
            info.dpiX = cinfo.X_density;
            info.dpiY = cinfo.Y_density;
        } else if (cinfo.density_unit == 2) {
            // Unit 2 is dots per centimetre: 118 * 2.54 + 0.5 = 300.22, stored as 300. With unit 0
            // the numbers are only an aspect ratio, so the dpi fields are left alone.
            info.dpiX = static_cast<int>(cinfo.X_density * 2.54 + 0.5);
            info.dpiY = static_cast<int>(cinfo.Y_density * 2.54 + 0.5);
        }
    }

    TIEPixelFormat format = ie24RGB;
    job.invert = false;
    switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
        cinfo.out_color_space = JCS_GRAYSCALE;
        format = ie8g;
        break;
    case JCS_YCbCr:
    case JCS_RGB:
        // JCS_EXT_BGR is a libjpeg-turbo extension that gives the byte order of 24-bit bitmap
        // rows, so no swapping is needed afterwards. Raw components stay as they are coded.
        cinfo.out_color_space = opt.rawComponents ? cinfo.jpeg_color_space : JCS_EXT_BGR;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        format = ieCMYK;
        if (opt.rawComponents) {
            cinfo.out_color_space = cinfo.jpeg_color_space;
        } else {
            // libjpeg turns YCCK into CMYK but has no conversion from either to RGB, so both end
            // up as a CMYK bitmap.
            cinfo.out_color_space = JCS_CMYK;
            // Adobe's files store 255 - ink, which is how our bitmaps keep CMYK; plain files store ink.
            job.invert = !cinfo.saw_Adobe_marker;
        }
        break;
    default:
        job.ownError = "unsupported JPEG colour space";
        return false;
    }
    const int denom = opt.scaleDenom;
    cinfo.scale_num = 1;
    // Any other value means full size.
    cinfo.scale_denom = (denom == 2 || denom == 4 || denom == 8) ? static_cast<unsigned>(denom) : 1u;
    cinfo.dct_method = DctOf(opt.dctMethod);
    // Works out the scaled size without starting the decoder. It rounds up: 1001 pixels at one
    // eighth give 126.
    jpeg_calc_output_dimensions(&cinfo);
    info.width = static_cast<int>(cinfo.output_width);
    info.height = static_cast<int>(cinfo.output_height);
    // Previews leave before the allocation, so the caller's bitmap is not touched.
    if (opt.headerOnly) return true;

    const uint64_t bytesNeeded =
        TIEBitmap::RowLengthFor(info.width, format) * static_cast<uint64_t>(info.height);
    const uint64_t blocks = ((static_cast<uint64_t>(cinfo.image_width) + 7) / 8) *
                            ((static_cast<uint64_t>(cinfo.image_height) + 7) / 8);
    // An image of 60000 x 60000 has 56,250,000 blocks and needs at least 7,031,250 bytes of data.
    // The blocks are counted at full size, even when a reduced image is asked for.
    if (bytesNeeded > kUncheckedBitmapBytes && static_cast<uint64_t>(job.data.size()) * 8 < blocks) {
        job.ownError = "JPEG data far too short for the image size it declares";
        return false;
    }
    if (!job.bmp->Allocate(info.width, info.height, format)) {
        job.ownError = "JPEG image too large to allocate";
        return false;
    }
    // Set before decompression starts, so that an error from there on keeps the rows already
    // decoded.
    job.allocated = true;

    jpeg_start_decompress(&cinfo);
    const int height = info.height;
    // About fifty progress reports per image. Below 50 rows the step is 1, which also avoids a
    // division by zero.
    const int step = std::max(1, height / 50);
    while (static_cast<int>(cinfo.output_scanline) < height) {
        JSAMPROW rows[16];
        const int first = static_cast<int>(cinfo.output_scanline);
        const int want = std::min(16, height - first);
        for (int i = 0; i < want; ++i) rows[i] = job.bmp->GetScanLine(first + i);
        // libjpeg may deliver fewer rows than asked for, so each round starts again from
        // output_scanline.
        const int got = static_cast<int>(jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(want)));
        if (got <= 0) break;
        if (job.invert) {
            const size_t n = static_cast<size_t>(info.width) * 4;
            // Only the rows that just arrived are inverted, so each row is turned once: ink 30
            // becomes 225.
            for (int i = 0; i < got; ++i)
                for (size_t k = 0; k < n; ++k) rows[i][k] = static_cast<JSAMPLE>(255 - rows[i][k]);
        }
        // Kept in info, not in a local, because after an error jump DecodeSpan needs it to know
        // where the missing rows begin.
        info.rowsDecoded = first + got;
        if (job.progress) {
            // Reports when a step boundary is crossed. With 1000 rows the step is 20, so going
            // from row 16 to row 20 reports 2 percent.
            if ((first / step) != ((first + got) / step))
                job.progress->Report(static_cast<int>(100.0 * info.rowsDecoded / height));
            if (job.progress->Aborted()) {
                job.ownError = "stopped";
                return false;
            }
        }
    }
    // Everything needed is decoded; trailing data after the last scan is not our business.
    jpeg_abort_decompress(&cinfo);
    return true;
}

bool DecodeSpan(std::span<const uint8_t> data, TIEBitmap& bmp, TIEJpegInfo& info, const TIEJpegDecodeOptions& opt,
                const TProgressRec* progress) {
    // Clears what an earlier call left, so originalWidth is 0 afterwards unless a header was read.
    info = TIEJpegInfo{};
    auto job = std::make_unique<DecodeJob>(); // value-initialised: every field zero
    InitErrorMgr(job->err);
    job->data = data;
    job->opt = &opt;
    job->bmp = &bmp;
    job->info = &info;
    job->progress = progress;
    const bool ok = RunDecode(*job);
    // Runs on success and after an error alike, since the jump skips any clean-up inside
    // RunDecode.
    if (job->created) jpeg_destroy_decompress(&job->cinfo);
    info.warnings = job->err.warnings;
    info.lastWarning = job->err.lastWarning;
    if (!ok) {
        // Our own reason comes first. When there is none, the stop came from libjpeg and its
        // formatted message is used.
        info.error = job->ownError ? job->ownError : job->err.message;
        if (job->allocated) {
            // Keep the rows decoded; the rest become white.
            for (int y = std::max(0, info.rowsDecoded); y < bmp.Height(); ++y)
                std::memset(bmp.GetScanLine(y), 0xFF, bmp.RowLen());
        } else if (!opt.headerOnly) {
            // No pixels were decoded, so an older picture must not pass for the result. A preview
            // leaves the bitmap as it was.
            bmp.FreeImage();
        }
    }
    return ok;
}

// ------------------------------------------------------------------ encoding

struct EncodeJob {
    jpeg_compress_struct cinfo;
    ErrorMgr err;
    StreamDest dest;
    bool created;
    const TIEBitmap* src;
    const TIEJpegEncodeOptions* opt;
    J_COLOR_SPACE inSpace;
    int components;
    const TProgressRec* progress;
};

bool RunEncode(EncodeJob& job) {
    // The same rules as in RunDecode apply: nothing with a destructor may be created below, and
    // the job carries all that the caller reads afterwards.
    if (setjmp(job.err.jump)) return false;

    jpeg_compress_struct& cinfo = job.cinfo;
    cinfo.err = &job.err.pub;
    jpeg_create_compress(&cinfo);
    job.created = true;
    job.dest.pub.init_destination = DestInit;
    job.dest.pub.empty_output_buffer = DestEmpty;
    job.dest.pub.term_destination = DestTerm;
    cinfo.dest = &job.dest.pub;

    const TIEJpegEncodeOptions& opt = *job.opt;
    const TIEBitmap& src = *job.src;
    cinfo.image_width = static_cast<JDIMENSION>(src.Width());
    cinfo.image_height = static_cast<JDIMENSION>(src.Height());
    cinfo.input_components = job.components;
    cinfo.in_color_space = job.inSpace;
    // Derives its defaults from in_color_space, so that field must be set before, and the settings
    // that differ from the defaults come after.
    jpeg_set_defaults(&cinfo);

    switch (opt.colorSpace) {
    case ioJPEG_GRAYLEV: jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE); break;
    case ioJPEG_RGB: jpeg_set_colorspace(&cinfo, JCS_RGB); break;
    case ioJPEG_CMYK: jpeg_set_colorspace(&cinfo, JCS_CMYK); break;
    case ioJPEG_YCbCrK: jpeg_set_colorspace(&cinfo, JCS_YCCK); break;
    default: jpeg_set_colorspace(&cinfo, JCS_YCbCr); break;
    }
    // JFIF covers only grey and YCbCr, so the other colour spaces go without this header, whatever
    // the option says.
    cinfo.write_JFIF_header = (opt.writeJFIF && (cinfo.jpeg_color_space == JCS_YCbCr ||
                                                 cinfo.jpeg_color_space == JCS_GRAYSCALE))
                                  ? TRUE
                                  : FALSE;
    // The density fields have 16 bits. Values that do not fit, or a missing one, leave libjpeg's
    // default in place.
    if (opt.dpiX > 0 && opt.dpiY > 0 && opt.dpiX <= 65535 && opt.dpiY <= 65535) {
        cinfo.density_unit = 1;
        cinfo.X_density = static_cast<UINT16>(opt.dpiX);
        cinfo.Y_density = static_cast<UINT16>(opt.dpiY);
    }
    // TRUE keeps the quantisation values within 255, as baseline files require, even at very low
    // quality.
    jpeg_set_quality(&cinfo, std::clamp(opt.quality, 1, 100), TRUE);
    if (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_YCCK) {
        // Factors of 2 for the first component against 1 for chroma halve the chroma in both
        // directions. Medium halves it only horizontally, and none keeps it at full size.
        int h = 2, v = 2;
        if (opt.subsampling == ioJPEG_MEDIUM) v = 1;
        else if (opt.subsampling == ioJPEG_NONE) h = v = 1;
        cinfo.comp_info[0].h_samp_factor = h;
        cinfo.comp_info[0].v_samp_factor = v;
        for (int c = 1; c < cinfo.num_components; ++c) {
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
        }
        if (cinfo.jpeg_color_space == JCS_YCCK) { // K keeps the full resolution, like Y
            cinfo.comp_info[3].h_samp_factor = h;
            cinfo.comp_info[3].v_samp_factor = v;
        }
    }
    cinfo.dct_method = DctOf(opt.dctMethod);
    cinfo.optimize_coding = opt.optimalHuffman ? TRUE : FALSE;
    cinfo.smoothing_factor = std::clamp(opt.smoothing, 0, 100);
    // The scan script depends on the colour space and number of components, so this must come
    // after jpeg_set_colorspace.
    if (opt.progressive) jpeg_simple_progression(&cinfo);

    jpeg_start_compress(&cinfo, TRUE);
    const int height = src.Height();
    const int step = std::max(1, height / 50);
    while (static_cast<int>(cinfo.next_scanline) < height) {
        JSAMPROW rows[16];
        const int first = static_cast<int>(cinfo.next_scanline);
        const int want = std::min(16, height - first);
        // libjpeg's interface takes non-const rows although the compressor only reads them.
        for (int i = 0; i < want; ++i) rows[i] = const_cast<JSAMPLE*>(src.GetScanLine(first + i));
        const int put = static_cast<int>(jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(want)));
        if (put <= 0) return false;
        if (job.progress && (first / step) != ((first + put) / step))
            job.progress->Report(static_cast<int>(100.0 * (first + put) / height));
    }
    // Writes the end of the image and calls DestTerm for the rest of the buffer, so a failing
    // stream can still cause a jump here.
    jpeg_finish_compress(&cinfo);
    return true;
}

} // namespace

bool IEJpegDecode(std::span<const uint8_t> data, TIEBitmap& bmp, TIEJpegInfo& info,
                  const TIEJpegDecodeOptions& options, const TProgressRec* progress) {
    return DecodeSpan(data, bmp, info, options, progress);
}

bool IEJpegDecodeStream(TStream& stream, TIEBitmap& bmp, TIEJpegInfo& info, const TIEJpegDecodeOptions& options,
                        const TProgressRec* progress) {
    const std::vector<uint8_t> bytes = IEReadRest(stream);
    return DecodeSpan(bytes, bmp, info, options, progress);
}

bool IEJpegEncode(const TIEBitmap& bmp, TStream& out, const TIEJpegEncodeOptions& options, std::string* error,
                  const TProgressRec* progress) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (bmp.IsEmpty()) return fail("empty image");
    // This limit is 65500 in libjpeg's header, slightly below what 16 bits could hold.
    if (bmp.Width() > JPEG_MAX_DIMENSION || bmp.Height() > JPEG_MAX_DIMENSION)
        return fail("image too large for JPEG");

    // The rows handed to libjpeg: grey, BGR or inverted CMYK, converting when the bitmap has another format.
    TIEPixelFormat need = ie24RGB;
    J_COLOR_SPACE inSpace = JCS_EXT_BGR;
    int components = 3;
    if (options.colorSpace == ioJPEG_GRAYLEV) {
        need = ie8g;
        inSpace = JCS_GRAYSCALE;
        components = 1;
    } else if (options.colorSpace == ioJPEG_CMYK || options.colorSpace == ioJPEG_YCbCrK) {
        need = ieCMYK;
        inSpace = JCS_CMYK; // libjpeg writes an Adobe marker: readers take the bytes as 255 - ink
        components = 4;
    }
    // Lives here and not in RunEncode, so that its destructor still runs after an error jump.
    TIEBitmap converted;
    const TIEBitmap* src = &bmp;
    if (bmp.PixelFormat() != need) {
        if (!converted.CopyAndConvertFormat(bmp, need)) return fail("cannot convert the image for JPEG");
        src = &converted;
    }

    auto job = std::make_unique<EncodeJob>(); // value-initialised: every field zero
    InitErrorMgr(job->err);
    job->dest.stream = &out;
    job->src = src;
    job->opt = &options;
    job->inSpace = inSpace;
    job->components = components;
    job->progress = progress;
    const bool ok = RunEncode(*job);
    if (job->created) jpeg_destroy_compress(&job->cinfo);
    // A stream failure also leaves a libjpeg message, so the flag is checked first.
    if (!ok) return fail(job->dest.writeFailed ? std::string("cannot write JPEG data") : std::string(job->err.message));
    return true;
}

bool IEJpegTryStream(TStream& stream) {
    const int64_t pos = stream.Position();
    uint8_t b[3] = {};
    const bool got = stream.Read(b, 3) == 3;
    // The position is put back whether or not the bytes match, so other formats can be tried on
    // the same stream.
    stream.SetPosition(pos);
    return got && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

// ------------------------------------------------------------------ the JPEG file format

void IEJpegReadStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                      bool preview) {
    TIEJpegDecodeOptions opt;
    opt.headerOnly = preview;
    opt.dctMethod = params.JPEG_DCTMETHOD;
    switch (params.JPEG_SCALE) {
    case ioJPEG_HALF: opt.scaleDenom = 2; break;
    case ioJPEG_QUARTER: opt.scaleDenom = 4; break;
    case ioJPEG_EIGHTH: opt.scaleDenom = 8; break;
    default: opt.scaleDenom = 1; break;
    }
    TIEJpegInfo info;
    // The result is checked only at the end, so that a damaged file with a readable header still
    // fills in the parameters.
    const bool ok = IEJpegDecodeStream(stream, bitmap, info, opt, &progress);

    params.JPEG_WARNINGTOT = info.warnings;
    params.JPEG_WARNINGCODE = info.lastWarning;
    if (info.originalWidth == 0) { // not even a header
        progress.Abort();
        return;
    }
    // The size after scaling. The size stored in the file goes to the ORIGINAL fields.
    params.WIDTH = info.width;
    params.HEIGHT = info.height;
    params.ORIGINALWIDTH = info.originalWidth;
    params.ORIGINALHEIGHT = info.originalHeight;
    params.JPEG_SCALE_USED = opt.scaleDenom;
    params.JPEG_PROGRESSIVE = info.progressive;
    params.BITSPERSAMPLE = 8;
    params.SAMPLESPERPIXEL = info.components;
    // A file without a resolution keeps the values the record already had.
    if (info.dpiX > 0) params.DPIX = info.dpiX;
    if (info.dpiY > 0) params.DPIY = info.dpiY;
    switch (info.colorSpace) {
    case TIEJpegColorSpace::jcsGray: params.JPEG_COLORSPACE = ioJPEG_GRAYLEV; break;
    case TIEJpegColorSpace::jcsRGB: params.JPEG_COLORSPACE = ioJPEG_RGB; break;
    case TIEJpegColorSpace::jcsCMYK: params.JPEG_COLORSPACE = ioJPEG_CMYK; break;
    case TIEJpegColorSpace::jcsYCCK: params.JPEG_COLORSPACE = ioJPEG_YCbCrK; break;
    default: params.JPEG_COLORSPACE = ioJPEG_YCbCr; break;
    }
    // A palette left by an earlier read would not belong to this image.
    params.COLORMAP.clear();
    params.COLORMAPCOUNT = 0;
    // The bitmap may still hold the rows decoded before the error, with the rest white.
    if (!ok) {
        progress.Abort();
        return;
    }
    if (!preview) IEApplyNativePixelFormat(bitmap, params);
}

void IEJpegWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    TIEJpegEncodeOptions opt;
    // Zero or less means not set. Values above 100 are limited in RunEncode.
    opt.quality = params.JPEG_QUALITY > 0 ? params.JPEG_QUALITY : 80;
    opt.colorSpace = params.JPEG_COLORSPACE;
    // Grey pages stay grey whatever colour space was last read.
    const TIEPixelFormat f = bitmap.PixelFormat();
    if (f == ie1g || f == ie8g || f == ie16g) {
        if (opt.colorSpace != ioJPEG_CMYK && opt.colorSpace != ioJPEG_YCbCrK) opt.colorSpace = ioJPEG_GRAYLEV;
    } else if (f == ieCMYK) {
        // A CMYK page becomes grey or YCCK if the record asks for it. Every other choice, RGB and
        // YCbCr included, is written as CMYK.
        if (opt.colorSpace != ioJPEG_GRAYLEV && opt.colorSpace != ioJPEG_YCbCrK) opt.colorSpace = ioJPEG_CMYK;
    } else if (opt.colorSpace == ioJPEG_CMYK || opt.colorSpace == ioJPEG_YCbCrK) {
        opt.colorSpace = ioJPEG_YCbCr; // an RGB page is not turned into inks behind the user's back
    }
    opt.subsampling = params.JPEG_CROMASUBSAMPLING;
    opt.dctMethod = params.JPEG_DCTMETHOD;
    opt.progressive = params.JPEG_PROGRESSIVE;
    opt.optimalHuffman = params.JPEG_OPTIMALHUFFMAN;
    opt.smoothing = params.JPEG_SMOOTH;
    opt.dpiX = params.DPIX;
    opt.dpiY = params.DPIY;
    if (!IEJpegEncode(bitmap, stream, opt, nullptr, &progress)) {
        progress.Abort();
        return;
    }
    // The record receives what was really used, which can differ from the request: a grey page
    // asked for as YCbCr comes back as grey with one sample per pixel.
    params.JPEG_COLORSPACE = opt.colorSpace;
    params.JPEG_QUALITY = opt.quality;
    params.WIDTH = bitmap.Width();
    params.HEIGHT = bitmap.Height();
    params.BITSPERSAMPLE = 8;
    params.SAMPLESPERPIXEL = opt.colorSpace == ioJPEG_GRAYLEV ? 1 : (opt.colorSpace == ioJPEG_CMYK || opt.colorSpace == ioJPEG_YCbCrK) ? 4 : 3;
}

} // namespace vellumor
