/*
 * Builds PostScript documents page by page. Create writes the header and hands out the document
 * state, each Save encodes one bitmap and appends a page, and Close writes the trailer with the
 * page count. Save reduces the bitmap to 1-bit, 8-bit grey or RGB, codes it as JPEG, fax or
 * run-length data and wraps the result in ASCII85. The page is put together in memory and written
 * with one call. A refused page write marks the document as failed, which blocks later pages and
 * makes Close return false.
 */
#include "codecs/postscript/postscript.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpeg/jpeg.h"
#include "codecs/tiff/ccitt.h"

namespace vellumor {

namespace {

// ASCII85 with lines of at most 75 characters and the "~>" end marker, so the file stays 7-bit clean.
class Ascii85 {
public:
    // Appends to the caller's string, which must outlive the encoder. The column count starts at
    // 0, so the text before it should end with a line feed.
    explicit Ascii85(std::string& out) : out_(out) {}
    void Put(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // The first byte of a group ends up in the highest 8 bits. A group may span two calls,
            // since tuple_ and count_ persist between them.
            tuple_ = (tuple_ << 8) | p[i];
            if (++count_ == 4) {
                Flush(4);
                tuple_ = 0;
                count_ = 0;
            }
        }
    }
    // Pads the last 1 to 3 bytes with zeros on the right and writes one character more than there
    // are bytes. The single byte 0x4D becomes 0x4D000000, whose first two base-85 digits are 24
    // and 63, giving "9`". State is not reset, so an encoder serves one image.
    void Finish() {
        if (count_) {
            const int n = count_;
            tuple_ <<= 8 * (4 - n);
            Flush(n);
        }
        Emit('~');
        Emit('>');
        out_ += '\n';
    }

private:
    void Flush(int n) {
        // The short form 'z' is for full groups only. A partial group of zeros is written out as
        // '!' characters, because the decoder takes the number of bytes from the number of
        // characters.
        if (n == 4 && tuple_ == 0) {
            Emit('z');
            return;
        }
        char c[5];
        uint32_t t = tuple_;
        // Digits come out lowest first, so the array is filled from its end.
        for (int i = 4; i >= 0; --i) {
            c[i] = static_cast<char>('!' + t % 85);
            t /= 85;
        }
        for (int i = 0; i <= n; ++i) Emit(c[i]);
    }
    void Emit(char c) {
        out_ += c;
        if (++col_ == 75) {
            out_ += '\n';
            col_ = 0;
        }
    }
    std::string& out_;
    uint32_t tuple_ = 0;
    int count_ = 0;
    int col_ = 0;
};

// PostScript RunLengthDecode data: like PackBits, ended by 128.
void RunLength(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && in[i + run] == in[i]) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(in[i]);
            i += run;
            continue;
        }
        // The byte at i is known to differ from its successor. The literal grows until two equal
        // bytes follow, which are left to the next turn as a run.
        size_t lit = 1;
        while (i + lit < n && lit < 128 && !(i + lit + 1 < n && in[i + lit] == in[i + lit + 1])) ++lit;
        out.push_back(static_cast<uint8_t>(lit - 1));
        out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + lit));
        i += lit;
    }
    out.push_back(128);
}

std::string EscapeText(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '(' || c == ')' || c == '\\') r += '\\';
        // Dropping control characters also keeps the title on one line; a line feed would end the
        // %%Title comment early.
        if (static_cast<unsigned char>(c) < 32) continue;
        r += c;
    }
    return r;
}

std::string Num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The point stops the loop above, so zeros before it survive: 100.0000 becomes 100 and 0.5000
    // becomes 0.5.
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

} // namespace

std::unique_ptr<TIEPostScriptDoc> IEPostScriptCreate(TStream& stream, const TIOParamsVals& params) {
    auto doc = std::make_unique<TIEPostScriptDoc>();
    // Only the address is kept, so the stream must outlive the document.
    doc->stream = &stream;
    doc->paperWidth = params.PS_PAPERWIDTH > 0 ? params.PS_PAPERWIDTH : 595;
    doc->paperHeight = params.PS_PAPERHEIGHT > 0 ? params.PS_PAPERHEIGHT : 842;
    std::string h;
    h += "%!PS-Adobe-3.0\n";
    h += "%%Title: " + EscapeText(params.PS_TITLE) + "\n";
    h += "%%Creator: Vellumor\n";
    h += "%%LanguageLevel: 2\n";
    h += "%%DocumentData: Clean7Bit\n";
    h += "%%BoundingBox: 0 0 " + std::to_string(doc->paperWidth) + " " + std::to_string(doc->paperHeight) + "\n";
    // The page count is not known yet; (atend) refers the reader to the trailer written by Close.
    h += "%%Pages: (atend)\n";
    h += "%%EndComments\n";
    h += "%%BeginProlog\n%%EndProlog\n";
    h += "%%BeginSetup\n<< /PageSize [" + std::to_string(doc->paperWidth) + " " + std::to_string(doc->paperHeight) +
         "] >> setpagedevice\n%%EndSetup\n";
    if (!stream.WriteString(h)) return nullptr;
    return doc;
}

bool IEPostScriptSave(TIEPostScriptDoc& doc, const TIEBitmap& bitmap, const TIOParamsVals& params,
                      TProgressRec& progress) {
    if (doc.closed || doc.failed || !doc.stream || bitmap.IsEmpty()) {
        progress.Abort();
        return false;
    }
    const TIEPixelFormat f = bitmap.PixelFormat();
    const bool bilevel = f == ie1g;
    const bool gray = f == ie8g || f == ie16g;
    TIOPSCompression comp = params.PS_COMPRESSION;
    // The fax codings exist for 1-bit data only, and JPEG has no 1-bit form, so each falls back to
    // run-length.
    if ((comp == ioPS_G4FAX || comp == ioPS_G3FAX2D) && !bilevel) comp = ioPS_RLE;
    if (comp == ioPS_JPEG && bilevel) comp = ioPS_RLE;

    TIEBitmap conv;
    const TIEBitmap* src = &bitmap;
    const TIEPixelFormat need = bilevel ? ie1g : gray ? ie8g : ie24RGB;
    if (f != need) {
        if (!conv.CopyAndConvertFormat(bitmap, need)) {
            progress.Abort();
            return false;
        }
        src = &conv;
    }
    const int w = src->Width(), h = src->Height();
    const size_t rowBytes = bilevel ? (static_cast<size_t>(w) + 7) / 8 : static_cast<size_t>(w) * (gray ? 1 : 3);

    // The coded image data.
    std::vector<uint8_t> coded;
    std::string filter;
    if (comp == ioPS_JPEG) {
        TMemoryStream ms;
        TIEJpegEncodeOptions opt;
        opt.quality = params.JPEG_QUALITY > 0 ? params.JPEG_QUALITY : 80;
        opt.colorSpace = gray ? ioJPEG_GRAYLEV : ioJPEG_YCbCr;
        opt.writeJFIF = false;
        if (!IEJpegEncode(*src, ms, opt, nullptr, &progress)) {
            progress.Abort();
            return false;
        }
        coded = ms.TakeData();
        filter = "/DCTDecode filter";
    } else if (comp == ioPS_G4FAX || comp == ioPS_G3FAX2D) {
        TMemoryStream ms;
        bool aborting = false;
        // The row coder gets the same ref, carriedBits and carriedByte in every call, including
        // the closing one with a null row, so they are declared outside the loop and start fresh
        // for each page.
        std::vector<uint8_t> ref, row(rowBytes);
        int carriedBits = 0;
        uint8_t carriedByte = 0;
        for (int y = 0; y < h && !aborting; ++y) {
            const uint8_t* s = src->GetScanLine(y);
            for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~s[i]); // coder: 1 = black
            if (w % 8) row[rowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - w % 8));
            if (comp == ioPS_G4FAX)
                CCITTHuffmanPutLineG4(row.data(), w, ms, 1, aborting, ref, carriedBits, carriedByte);
            else
                CCITTHuffmanPutLineG32D(row.data(), w, ms, 1, aborting, ref, carriedBits, carriedByte);
        }
        if (comp == ioPS_G4FAX)
            CCITTHuffmanPutLineG4(nullptr, w, ms, 1, aborting, ref, carriedBits, carriedByte);
        else
            CCITTHuffmanPutLineG32D(nullptr, w, ms, 1, aborting, ref, carriedBits, carriedByte);
        if (aborting) {
            progress.Abort();
            return false;
        }
        coded = ms.TakeData();
        // A negative /K means pure two-dimensional coding, a positive one mixed one- and
        // two-dimensional lines. With /EndOfBlock false the decoder stops after /Rows lines.
        // /BlackIs1 is left at its default of false, so decoded black is 0, as /DeviceGray with
        // /Decode [0 1] expects, although the coder was fed 1 for black.
        filter = comp == ioPS_G4FAX
                     ? "<< /K -1 /Columns " + std::to_string(w) + " /Rows " + std::to_string(h) + " >> /CCITTFaxDecode filter"
                     : "<< /K " + std::to_string(h + 1) + " /EndOfLine true /EndOfBlock false /Columns " + std::to_string(w) +
                           " /Rows " + std::to_string(h) + " >> /CCITTFaxDecode filter";
    } else {
        std::vector<uint8_t> raw;
        raw.reserve(rowBytes * static_cast<size_t>(h));
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = src->GetScanLine(y);
            if (need == ie24RGB) {
                for (int x = 0; x < w; ++x) raw.insert(raw.end(), {s[3 * x + 2], s[3 * x + 1], s[3 * x]});
            } else {
                raw.insert(raw.end(), s, s + rowBytes);
                // raw.back() is the last byte of the row just added; its padding bits are cleared.
                // Bits are not inverted here, because 1 is white both in ie1g and in /DeviceGray.
                if (bilevel && w % 8) raw.back() &= static_cast<uint8_t>(0xFF << (8 - w % 8));
            }
        }
        RunLength(raw, coded);
        filter = "/RunLengthDecode filter";
    }

    // Placement: the image's physical size at its resolution, centred, shrunk to fit the paper.
    const double dpiX = params.DPIX >= 2 ? params.DPIX : gDefaultDPIX;
    const double dpiY = params.DPIY >= 2 ? params.DPIY : gDefaultDPIY;
    double pw = w * 72.0 / dpiX, ph = h * 72.0 / dpiY;
    // Never above 1, so small images are not enlarged. 1200 x 600 pixels at 100 dpi are 864 x 432
    // points; on 595 x 842 paper fit is 595 / 864, giving 595 x 297.5 points at x 0 and y 272.25.
    const double fit = std::min({1.0, doc.paperWidth / pw, doc.paperHeight / ph});
    pw *= fit;
    ph *= fit;
    const double x0 = (doc.paperWidth - pw) / 2, y0 = (doc.paperHeight - ph) / 2;

    // Counted only once the image is coded. A failed conversion or coding returns earlier and
    // leaves the document ready for another page.
    ++doc.pages;
    const std::string n = std::to_string(doc.pages);
    std::string s;
    s += "%%Page: " + n + " " + n + "\n";
    s += "%%PageBoundingBox: 0 0 " + std::to_string(doc.paperWidth) + " " + std::to_string(doc.paperHeight) + "\n";
    s += "save\n";
    s += Num(x0) + " " + Num(y0) + " translate " + Num(pw) + " " + Num(ph) + " scale\n";
    s += std::string(need == ie24RGB ? "/DeviceRGB" : "/DeviceGray") + " setcolorspace\n";
    // The matrix turns the unit square upside down: its top edge, y = 1, maps to -h + h = 0, the
    // first row of the image. The filters undo the coding in reverse, ASCII85 first. The data must
    // follow "image" and its line feed directly, since it is read from currentfile.
    s += "<< /ImageType 1 /Width " + std::to_string(w) + " /Height " + std::to_string(h) + " /BitsPerComponent " +
         (bilevel ? "1" : "8") + " /Decode " + (need == ie24RGB ? "[0 1 0 1 0 1]" : "[0 1]") + " /ImageMatrix [" +
         std::to_string(w) + " 0 0 -" + std::to_string(h) + " 0 " + std::to_string(h) +
         "] /DataSource currentfile /ASCII85Decode filter " + filter + " >> image\n";
    Ascii85 a85(s);
    a85.Put(coded.data(), coded.size());
    a85.Finish();
    s += "restore\nshowpage\n%%PageTrailer\n";
    if (!doc.stream->WriteString(s)) {
        doc.failed = true;
        progress.Abort();
        return false;
    }
    progress.Report(100);
    return true;
}

bool IEPostScriptClose(TIEPostScriptDoc& doc) {
    // A second call writes nothing and repeats the result of the first.
    if (doc.closed) return !doc.failed;
    doc.closed = true;
    const std::string t = "%%Trailer\n%%Pages: " + std::to_string(doc.pages) + "\n%%EOF\n";
    // The trailer is attempted even after a refused page, but failed stays set, so the result is
    // still false.
    if (!doc.stream || !doc.stream->WriteString(t)) doc.failed = true;
    return !doc.failed;
}

void IEPostScriptWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    auto doc = IEPostScriptCreate(stream, params);
    if (!doc) {
        progress.Abort();
        return;
    }
    // When the page fails, Close is not called and no trailer is written.
    if (!IEPostScriptSave(*doc, bitmap, params, progress) || !IEPostScriptClose(*doc)) progress.Abort();
}

} // namespace vellumor
