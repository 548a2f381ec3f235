/*
 * Turns bitmaps into the pages of a PDF document and writes the finished file. A document is
 * created first, takes one page per call of IEPDFSave or IEPDFSaveCodedG4, and is ended by
 * IEPDFClose. Both save calls build an image stream with its filter entries and pass it to
 * AddImagePage, which adds the image, the content stream and the page to the document's object
 * list. With a writer set, image and contents go out at once and their bytes are dropped;
 * otherwise the objects wait in memory for the close. The object numbers given in the header
 * depend on the order in which objects are added here.
 */
#include "codecs/pdf/pdf.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>

#include "codecs/jpeg/jpeg.h"
#include "codecs/tiff/ccitt.h"

namespace vellumor {

namespace {

std::unique_ptr<TIEPDFNameObject> Name(const char* n) { return std::make_unique<TIEPDFNameObject>(n); }
std::unique_ptr<TIEPDFNumericObject> Number(double v) { return std::make_unique<TIEPDFNumericObject>(v); }

// A vector-backed sink for the coders that write to a TStream, without the seek bookkeeping of a
// memory stream.
class TByteSink final : public TStream {
public:
    // Keeps a reference, so the vector must outlive the sink. Bytes are appended after whatever
    // the vector already holds.
    explicit TByteSink(std::vector<uint8_t>& out) : out_(out) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override {
        if (count <= 0) return 0;
        const auto* p = static_cast<const uint8_t*>(buffer);
        out_.insert(out_.end(), p, p + count);
        return count;
    }
    // The position is pinned to the end: a seek request is ignored and the current size returned.
    // This suits coders that write strictly forward; one that went back to patch earlier bytes
    // would append them instead.
    int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(out_.size()); }
    int64_t Size() override { return static_cast<int64_t>(out_.size()); }
    void SetSize(int64_t) override {}

private:
    std::vector<uint8_t>& out_;
};

// Pad bits past the width of a two-level row, as a mask of the last byte's valid bits.
uint8_t LastByteMask(int width) { return width % 8 ? static_cast<uint8_t>(0xFF << (8 - width % 8)) : 0xFF; }

// The rows of a two-level page, ceil(width / 8) bytes each, a set bit white (pad bits white too).
std::vector<uint8_t> BilevelRows(const TIEBitmap& bmp) {
    const int w = bmp.Width(), h = bmp.Height();
    const size_t row = (static_cast<size_t>(w) + 7) / 8;
    const uint8_t pad = static_cast<uint8_t>(~LastByteMask(w));
    std::vector<uint8_t> out(row * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        uint8_t* d = out.data() + row * static_cast<size_t>(y);
        std::copy_n(bmp.GetScanLine(y), row, d);
        // The bitmap's pad bits may hold anything, so they are forced to 1. With width 10 the pad
        // value is 0x3F. The index needs a row of at least one byte, which holds because IEPDFSave
        // refuses empty bitmaps.
        d[row - 1] |= pad;
    }
    return out;
}

// The rows of a colour page: red, green, blue per pixel.
std::vector<uint8_t> RgbRows(const TIEBitmap& bmp) {
    const size_t w = static_cast<size_t>(bmp.Width());
    std::vector<uint8_t> out(w * 3 * static_cast<size_t>(bmp.Height()));
    uint8_t* d = out.data();
    for (int y = 0; y < bmp.Height(); ++y) {
        const uint8_t* s = bmp.GetScanLine(y);
        for (size_t x = 0; x < w; ++x, s += 3, d += 3) {
            // Scan lines hold blue first, while DeviceRGB samples are read red first, so the outer
            // two bytes change places. The output rows follow each other without padding.
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    return out;
}

// Group 4 or Group 3 2-D coding of a two-level page. Rows go to the coder with black as 1, so
// that white runs code white pixels, the way fax data is made.
bool FaxEncode(const TIEBitmap& bmp, bool g4, std::vector<uint8_t>& out, TProgressRec& progress) {
    const int w = bmp.Width(), h = bmp.Height();
    const size_t rowLen = (static_cast<size_t>(w) + 7) / 8;
    const uint8_t mask = LastByteMask(w);
    out.reserve(rowLen * static_cast<size_t>(h) / 8);
    TByteSink sink(out);
    bool aborting = false;
    // ref, carriedBits and carriedByte are the coder's state between calls: a row is coded against
    // the one before it and need not end on a byte boundary. They have to start empty for each
    // page and be passed unchanged from row to row.
    std::vector<uint8_t> ref, row(rowLen);
    int carriedBits = 0;
    uint8_t carriedByte = 0;
    for (int y = 0; y < h && !aborting; ++y) {
        const uint8_t* s = bmp.GetScanLine(y);
        // In the bitmap a set bit is white, so the inversion makes black 1. It also flips the pad
        // bits, and the mask then clears them to white; for width 10 the last byte keeps just its
        // top two bits.
        for (size_t i = 0; i < rowLen; ++i) row[i] = static_cast<uint8_t>(~s[i]);
        row[rowLen - 1] &= mask;
        if (g4)
            CCITTHuffmanPutLineG4(row.data(), w, sink, 1, aborting, ref, carriedBits, carriedByte);
        else
            CCITTHuffmanPutLineG32D(row.data(), w, sink, 1, aborting, ref, carriedBits, carriedByte);
    }
    // A null row closes the data after the last real one. It must go to the same coder with the
    // same state variables as the loop, and it is made even if a row has raised the abort.
    if (g4)
        CCITTHuffmanPutLineG4(nullptr, w, sink, 1, aborting, ref, carriedBits, carriedByte);
    else
        CCITTHuffmanPutLineG32D(nullptr, w, sink, 1, aborting, ref, carriedBits, carriedByte);
    if (aborting) progress.Abort();
    return !aborting;
}

// A negative k marks Group 4 data and a positive one mixed one- and two-dimensional Group 3.
// Because EndOfBlock is false, the reader stops after Rows lines and does not look for an end
// marker, so width and height must be those the data was coded with. With blackIs1 false black
// decodes to 0, which is black in DeviceGray; true swaps the two.
std::unique_ptr<TIEPDFDictionaryObject> FaxParms(int k, int width, int height, bool blackIs1 = false) {
    auto parms = std::make_unique<TIEPDFDictionaryObject>();
    parms->Add("K", Number(k));
    // White runs code white pixels (BlackIs1 false), so fax data read from other files can be
    // placed as it is.
    parms->Add("BlackIs1", std::make_unique<TIEPDFBooleanObject>(blackIs1));
    parms->Add("Columns", Number(width));
    parms->Add("Rows", Number(height));
    parms->Add("EndOfLine", std::make_unique<TIEPDFBooleanObject>(false));
    parms->Add("Uncompressed", std::make_unique<TIEPDFBooleanObject>(true));
    parms->Add("EncodedByteAlign", std::make_unique<TIEPDFBooleanObject>(false));
    parms->Add("EndOfBlock", std::make_unique<TIEPDFBooleanObject>(false));
    return parms;
}

// LZW over rows of rowLen bytes with the record's coder (the TIFF form, which LZWDecode reads with
// its default early change).
bool LzwEncode(const std::vector<uint8_t>& rows, size_t rowLen, const TIOParamsVals& params, std::vector<uint8_t>& out,
               TProgressRec& progress) {
    // A coder set in the record takes precedence over the default one. The row length is checked
    // because the coder takes it as an int.
    const TTIFFLZWCompFunc lzw = params.TIFF_LZWCOMPFUNC ? params.TIFF_LZWCOMPFUNC : DefTIFF_LZWCOMPFUNC;
    if (!lzw || rowLen > static_cast<size_t>(INT32_MAX)) {
        progress.Abort();
        return false;
    }
    TByteSink sink(out);
    // Starts null and is handed to each call, so the whole image becomes one continuous LZW stream
    // instead of one per row.
    std::unique_ptr<TLZWState> state;
    bool ok = true;
    for (size_t off = 0; ok && off < rows.size(); off += rowLen)
        ok = lzw(rows.data() + off, static_cast<int>(rowLen), &sink, state);
    // The closing call stands to the left of && so that it runs even after a failed row; with the
    // operands swapped it would be skipped then.
    ok = lzw(nullptr, 0, &sink, state) && ok;
    if (!ok) progress.Abort();
    return ok;
}

// Writes one object and records where it starts. The position is taken before the "obj" line,
// since the cross-reference table has to point at that line. The document must have a writer.
// Flags are indexed by number - 1 and the vector grows on demand: after object 3 it has three
// entries, with objects 1 and 2 still unwritten.
void WriteObjectNow(TIEPDFDocument& doc, TIEPDFObject& object) {
    TIEPDFWriter& out = *doc.writer;
    const int64_t p = out.Position();
    iepdf_WriteLn(out, std::to_string(object.ObjectNumber) + " 0 obj");
    object.Write(out);
    out.Write("\n");
    iepdf_WriteLn(out, "endobj");
    object.FileOffset = p;
    if (doc.written.size() < static_cast<size_t>(object.ObjectNumber)) doc.written.resize(static_cast<size_t>(object.ObjectNumber));
    doc.written[static_cast<size_t>(object.ObjectNumber - 1)] = true;
}

// AddImagePage derives its scale from these two values, so both save functions check them before
// building anything.
bool PaperValid(const TIOParamsVals& params) { return params.PDF_PAPERWIDTH >= 1 && params.PDF_PAPERHEIGHT >= 1; }

// Steps shared by every page once its image stream is built: the image dictionary completed, the
// content stream that draws it fitted to the paper, the resource name and the page itself.
void AddImagePage(TIEPDFDocument& doc, std::unique_ptr<TIEPDFStreamObject> image, int width, int height,
                  const TIOParamsVals& params) {
    // The caller has already added the filter and colour entries, so these two are inserted at the
    // front to lead the dictionary.
    image->Dict.Insert(0, "Type", Name("XObject"));
    image->Dict.Insert(1, "Subtype", Name("Image"));
    image->Dict.Add("Width", Number(width));
    image->Dict.Add("Height", Number(height));
    // Ownership passes to the object list here; img is a plain pointer that stays usable as long
    // as the document does.
    TIEPDFStreamObject* img = iepdf_AddIndirectObject(doc.objects, std::move(image));
    doc.images.push_back(img);
    const size_t n = doc.images.size();

    const double pw = params.PDF_PAPERWIDTH, ph = params.PDF_PAPERHEIGHT;
    // The smaller ratio makes both sides fit. A 1200 x 1000 image on 600 x 800 paper gives
    // min(0.5, 0.8) = 0.5, so it is drawn 600 x 500. The minimum of 1 below keeps very long, thin
    // images from being truncated to nothing: 10000 x 1 on the same paper would otherwise have
    // height 0.
    const double s = std::min(pw / width, ph / height);
    const int64_t dw = std::max<int64_t>(1, static_cast<int64_t>(std::trunc(width * s)));
    const int64_t dh = std::max<int64_t>(1, static_cast<int64_t>(std::trunc(height * s)));
    // PDF coordinates start at the bottom-left corner, so the image is raised by paper height
    // minus drawn height to touch the top: 800 - 500 = 300 in the example above. The name after
    // /lm must be the one entered in the XObject dictionary below.
    const std::string text = "q\n" + std::to_string(dw) + " 0 0 " + std::to_string(dh) + " 0 " +
                             std::to_string(params.PDF_PAPERHEIGHT - dh) + " cm\n/lm" + std::to_string(n) + " Do\nQ";
    auto content = std::make_unique<TIEPDFStreamObject>(std::vector<uint8_t>(text.begin(), text.end()));
    TIEPDFStreamObject* contents = iepdf_AddIndirectObject(doc.objects, std::move(content));
    doc.contents.push_back(contents);

    // The shared resources dictionary grows with each page, so even a document written as it grows
    // can't write it before the close.
    doc.xobjects->Add("lm" + std::to_string(n), std::make_unique<TIEPDFRefObject>(img->ObjectNumber));
    if (doc.writer) {
        // Written now, and only their dictionaries kept.
        WriteObjectNow(doc, *img);
        WriteObjectNow(doc, *contents);
        // Assigning a new vector gives the memory back, whereas clear() would keep the capacity.
        // This must come after both objects are written.
        img->Data = std::vector<uint8_t>();
        contents->Data = std::vector<uint8_t>();
        doc.writer->Flush();
    }

    auto box = std::make_unique<TIEPDFArrayObject>();
    box->Add(Number(0));
    box->Add(Number(0));
    box->Add(Number(pw));
    box->Add(Number(ph));
    iepdf_AddPage(doc.objects, doc.pages, doc.resources, std::move(box), contents->ObjectNumber);
}

// Local time without a zone offset. "D:" and 14 digits make 16 characters for a four-digit year,
// well inside the buffer.
std::string CreationDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "D:%Y%m%d%H%M%S", &local);
    return buf;
}

} // namespace

// A run is stored as 257 - length and the byte, a literal group as length - 1 and its bytes. Runs
// thus give 129 to 255 and literals 0 to 127, leaving 128 free as the end mark. The input A A A B
// C C becomes 254 A, 1 B C, 0 C, 128. Empty input gives just the 128.
void IEPDFRunLengthEncode(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
    const size_t n = data.size();
    size_t i = 0;
    while (i < n) {
        if (i + 1 < n && data[i] == data[i + 1]) {
            // Longer runs are split: 300 equal bytes become runs of 128, 128 and 44, with the
            // length bytes 129, 129 and 213.
            size_t len = 2;
            while (len < 128 && i + len < n && data[i + len] == data[i]) ++len;
            out.push_back(static_cast<uint8_t>(257 - len));
            out.push_back(data[i]);
            i += len;
            continue;
        }
        // A literal group ends after the first byte of a pair of equal bytes; the second byte
        // starts the next group.
        const size_t start = i;
        // The first byte is taken without a test, since the check above has shown that it doesn't
        // begin a pair. Each group therefore advances by at least one byte.
        do {
            ++i;
        } while (i - start < 128 && i < n && data[i] != data[i - 1]);
        out.push_back(static_cast<uint8_t>(i - start - 1));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(i));
    }
    out.push_back(128);
}

// The writer goes on using the stream at each page and at the close, so the stream must stay alive
// until IEPDFClose.
std::unique_ptr<TIEPDFDocument> IEPDFCreate(TStream& stream) {
    std::unique_ptr<TIEPDFDocument> doc = IEPDFCreate();
    doc->writer = std::make_unique<TIEPDFWriter>(stream);
    iepdf_WriteHeader(*doc->writer);
    return doc;
}

std::unique_ptr<TIEPDFDocument> IEPDFCreate() {
    auto doc = std::make_unique<TIEPDFDocument>();
    // The catalog has to be added before the resources, as they are objects 1 and 2.
    doc->catalog = iepdf_AddCatalog(doc->objects);
    auto resources = std::make_unique<TIEPDFDictionaryObject>();
    auto procSet = std::make_unique<TIEPDFArrayObject>();
    procSet->Add(Name("PDF"));
    procSet->Add(Name("ImageB"));
    resources->Add("ProcSet", std::move(procSet));
    // The resources own this dictionary; the document keeps a plain pointer so that AddImagePage
    // can add image names. Moving the resources into the object list below moves just the owning
    // pointer, so this one stays valid.
    doc->xobjects = static_cast<TIEPDFDictionaryObject*>(
        resources->Add("XObject", std::make_unique<TIEPDFDictionaryObject>()));
    doc->resources = iepdf_AddIndirectObject(doc->objects, std::move(resources));
    return doc;
}

bool IEPDFSave(TIEPDFDocument& doc, const TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    if (bitmap.IsEmpty() || !PaperValid(params)) {
        progress.Abort();
        return false;
    }
    // Declared outside the branch because page may point to it until the function ends.
    TIEBitmap converted;
    const TIEBitmap* page = &bitmap;
    if (bitmap.PixelFormat() != ie1g && bitmap.PixelFormat() != ie24RGB) {
        if (!converted.CopyAndConvertFormat(bitmap, ie24RGB)) {
            progress.Abort();
            return false;
        }
        page = &converted;
    }
    const int w = page->Width(), h = page->Height();
    const bool bilevel = page->PixelFormat() == ie1g;
    // The record is changed before any coding, so these values and the replaced compression remain
    // even when a coder fails below.
    params.BITSPERSAMPLE = bilevel ? 1 : 8;
    params.SAMPLESPERPIXEL = bilevel ? 1 : 3;
    if (bilevel && params.PDF_COMPRESSION == ioPDF_JPEG) params.PDF_COMPRESSION = ioPDF_G3FAX2D;
    const TIOPDFCompression comp = params.PDF_COMPRESSION;

    // The image belongs to this function until AddImagePage takes it, so an early return on a
    // coder failure discards it and leaves the document as it was.
    auto image = std::make_unique<TIEPDFStreamObject>();
    TIEPDFDictionaryObject& dict = image->Dict;
    std::vector<uint8_t>& data = image->Data;
    const char* colorSpace = bilevel ? "DeviceGray" : "DeviceRGB";
    if (bilevel) {
        switch (comp) {
        case ioPDF_RLE: {
            const std::vector<uint8_t> rows = BilevelRows(*page);
            data.reserve(rows.size() / 4);
            IEPDFRunLengthEncode(rows, data);
            auto filter = std::make_unique<TIEPDFArrayObject>();
            filter->Add(Name("RunLengthDecode"));
            dict.Add("Filter", std::move(filter));
            break;
        }
        case ioPDF_G4FAX:
        case ioPDF_G3FAX2D:
        case ioPDF_JPEG: {
            const bool g4 = comp == ioPDF_G4FAX;
            if (!FaxEncode(*page, g4, data, progress)) return false;
            dict.Add("Filter", Name("CCITTFaxDecode"));
            dict.Add("DecodeParms", FaxParms(g4 ? -1 : 1, w, h));
            break;
        }
        case ioPDF_LZW: {
            if (!LzwEncode(BilevelRows(*page), (static_cast<size_t>(w) + 7) / 8, params, data, progress)) return false;
            dict.Add("Filter", Name("LZWDecode"));
            break;
        }
        default: data = BilevelRows(*page); break;
        }
    } else {
        switch (comp) {
        case ioPDF_JPEG: {
            // The coder works on a copy of the record, so whatever it changes there doesn't reach
            // the caller. The copy is read again below to learn the colour space.
            TIOParamsVals jpegParams(params);
            TByteSink sink(data);
            IEJpegWriteStream(sink, const_cast<TIEBitmap&>(*page), jpegParams, progress);
            // The JPEG writer returns no result, so the abort flag is what tells of a failure.
            if (progress.Aborted()) return false;
            // Grey JPEG data has one component per pixel, and the image's colour space must agree
            // with that.
            if (jpegParams.JPEG_COLORSPACE == ioJPEG_GRAYLEV) colorSpace = "DeviceGray";
            dict.Add("Filter", Name("DCTDecode"));
            break;
        }
        case ioPDF_LZW:
            if (!LzwEncode(RgbRows(*page), static_cast<size_t>(w) * 3, params, data, progress)) return false;
            dict.Add("Filter", Name("LZWDecode"));
            break;
        default: data = RgbRows(*page); break;
        }
    }
    dict.Add("ColorSpace", Name(colorSpace));
    dict.Add("BitsPerComponent", Number(bilevel ? 1 : 8));
    AddImagePage(doc, std::move(image), w, h, params);
    return true;
}

bool IEPDFSaveCodedG4(TIEPDFDocument& doc, const TIEPDFCodedG4& coded, TIOParamsVals& params, TProgressRec& progress) {
    if (coded.width <= 0 || coded.height <= 0 || coded.data.empty() || !PaperValid(params)) {
        progress.Abort();
        return false;
    }
    params.BITSPERSAMPLE = 1;
    params.SAMPLESPERPIXEL = 1;
    // The span doesn't own its bytes, so they are copied and the caller may release the buffer
    // after the call. Nothing here decodes them, so a wrong width or height would go unnoticed.
    auto image = std::make_unique<TIEPDFStreamObject>(std::vector<uint8_t>(coded.data.begin(), coded.data.end()));
    image->Dict.Add("Filter", Name("CCITTFaxDecode"));
    image->Dict.Add("DecodeParms", FaxParms(-1, coded.width, coded.height, coded.blackIs1));
    image->Dict.Add("ColorSpace", Name("DeviceGray"));
    image->Dict.Add("BitsPerComponent", Number(1));
    AddImagePage(doc, std::move(image), coded.width, coded.height, params);
    return true;
}

bool IEPDFClose(std::unique_ptr<TIEPDFDocument>& doc, TStream& stream, const TIOParamsVals& params) {
    if (!doc) return true;
    // Taking the document out of the handle leaves the caller with null on each path, so a second
    // close is harmless and returns true.
    std::unique_ptr<TIEPDFDocument> d = std::move(doc);
    // The page tree and then the information dictionary are added once all pages are present,
    // which gives them the last two numbers.
    iepdf_AddPageTree(d->objects, d->pages);
    auto info = std::make_unique<TIEPDFDictionaryObject>();
    const std::pair<const char*, const std::string*> fields[] = {
        {"Title", &params.PDF_TITLE},       {"Author", &params.PDF_AUTHOR},   {"Subject", &params.PDF_SUBJECT},
        {"Keywords", &params.PDF_KEYWORDS}, {"Creator", &params.PDF_CREATOR}, {"Producer", &params.PDF_PRODUCER}};
    for (const auto& [key, value] : fields)
        if (!value->empty()) info->Add(key, std::make_unique<TIEPDFStringObject>(IEPDFTextString(*value)));
    info->Add("CreationDate", std::make_unique<TIEPDFStringObject>(CreationDate()));
    const TIEPDFDictionaryObject* infoDict = iepdf_AddIndirectObject(d->objects, std::move(info));

    if (d->writer) {
        TIEPDFWriter& out = *d->writer;
        for (auto& object : d->objects) {
            const size_t k = static_cast<size_t>(object->ObjectNumber - 1);
            // Objects numbered above the last one written early lie outside the vector, hence the
            // size test. After one page it has 4 entries: image 3 and contents 4 are skipped,
            // while 1, 2, the page 5, the tree 6 and the information 7 are written now.
            if (k < d->written.size() && d->written[k]) continue;
            WriteObjectNow(*d, *object);
        }
        const bool fits = iepdf_WriteFooter(out, d->objects, *infoDict);
        // Flush comes first so that buffered bytes go out even if the footer reported a failure.
        return out.Flush() && fits;
    }
    TIEPDFWriter out(stream);
    iepdf_WriteHeader(out);
    iepdf_WriteIndirectObjects(out, d->objects);
    const bool fits = iepdf_WriteFooter(out, d->objects, *infoDict);
    return out.Flush() && fits;
}

// Builds the page in memory, so a bitmap that can't be saved leaves the stream untouched.
// IEPDFSave raises the abort flag itself; IEPDFClose has no access to it, so its failure is passed
// on here.
void IEPDFSaveOneStep(TStream& stream, const TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    std::unique_ptr<TIEPDFDocument> doc = IEPDFCreate();
    if (!IEPDFSave(*doc, bitmap, params, progress)) return;
    if (!IEPDFClose(doc, stream, params)) progress.Abort();
}

void IEPDFWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
    IEPDFSaveOneStep(stream, bitmap, params, progress);
}

} // namespace vellumor
