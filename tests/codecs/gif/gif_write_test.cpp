// Writing GIF files and editing their frames: layouts, palettes, transparency, comments, the
// looping extension, one-pass documents, and what giflib, ImageMagick and ffprobe make of them.
#include "codecs/gif/gif.h"
#include "codecs/gif/gif_support.h"
#include "codecs/image_oracle.h"
#include "support/tempdir.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace vellumor::test {
namespace {

// Takes the parameters by value, so what the writer changes in them is lost to the caller. A test
// that checks such changes has to call WriteGIFStream itself.
std::vector<uint8_t> Write(const TIEBitmap& bmp, TIOParamsVals params, bool* aborted = nullptr) {
    TMemoryStream ms;
    bool ab = false;
    TProgressRec p;
    p.Aborting = &ab;
    WriteGIFStream(ms, bmp, params, p);
    if (aborted) *aborted = ab;
    return ms.Data();
}

TIOParamsVals Params(int bits) {
    TIOParamsVals p;
    p.BITSPERSAMPLE = bits;
    return p;
}

// The blocks of a file, one letter each: H header, G global table, A looping extension, X other
// application extension, C control, I image, L image with local table, M comment, T trailer.
std::string Layout(const std::vector<uint8_t>& d) {
    std::string out = "H";
    // The signature takes 6 bytes and the logical screen descriptor 7, so the first table or block
    // starts at 13.
    size_t p = 13;
    if (d.size() < 13) return "?";
    if (d[10] & 0x80) {
        out += 'G';
        // A size field of n means 2 << n entries of 3 bytes: 7 gives 256 entries, 768 bytes.
        p += 3 * (size_t{2} << (d[10] & 7));
    }
    // Follows the length bytes up to the zero terminator, then steps over it. In truncated data
    // this leaves p beyond the end, which the final check reports.
    auto skipBlocks = [&] {
        while (p < d.size() && d[p] != 0) p += 1 + d[p];
        ++p;
    };
    while (p < d.size()) {
        const uint8_t b = d[p++];
        if (b == 0x3B) {
            out += 'T';
            break;
        }
        if (b == 0x21) {
            const uint8_t label = d[p++];
            // At this point p is on the sub-block length, so the 11-character application name
            // starts at p + 1 and needs p + 12 bytes in the file.
            if (label == 0xF9)
                out += 'C';
            else if (label == 0xFE)
                out += 'M';
            else if (label == 0xFF)
                out += (p + 12 <= d.size() && std::memcmp(&d[p + 1], "NETSCAPE2.0", 11) == 0) ? 'A' : 'X';
            else
                out += '?';
            // Every extension ends in the same chain of sub-blocks, so even an unknown label can
            // be skipped without losing step.
            skipBlocks();
        } else if (b == 0x2C) {
            // Position and size take four 16-bit fields, 8 bytes, before the packed byte that
            // tells of a local table.
            const uint8_t packed = d[p + 8];
            p += 9;
            out += (packed & 0x80) ? 'L' : 'I';
            if (packed & 0x80) p += 3 * (size_t{2} << (packed & 7));
            // Steps over the minimum code size byte, which would otherwise be taken for a
            // sub-block length.
            ++p;
            skipBlocks();
        } else {
            out += '?';
        }
    }
    // A plus sign means the walk did not end exactly at the end of the file: bytes follow the
    // trailer, or the last block was cut short.
    if (p != d.size()) out += "+";
    return out;
}

// Two gradients and a product pattern give far more colours than a small palette holds, so writing
// such a page needs real colour reduction. The max keeps a page one pixel wide or high from
// dividing by zero.
TIEBitmap Photo(int w, int h) {
    TIEBitmap b(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = b.GetScanLine(y) + 3 * x;
            px[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
            px[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
            px[2] = static_cast<uint8_t>((x * y) & 0xFF);
        }
    return b;
}

TIEBitmap Fax(int w, int h) {
    TIEBitmap b(w, h, ie1g);
    b.Fill(kWhite);
    // Black bars three rows high, one every 7 rows, each starting at column y % 13 and clipped at
    // the right edge: the first covers columns 2 to 22 of rows 2 to 4. FillRect includes both
    // corners.
    for (int y = 2; y < h; y += 7) b.FillRect(y % 13, y, std::min(w - 1, y % 13 + 20), y + 2, kBlack);
    return b;
}

TEST(GifWrite, PageWithAlphaReservesTheLastEntry) {
    TIEBitmap bmp = Photo(30, 20);
    TIEBitmap* a = bmp.AlphaChannel();
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) a->GetScanLine(y)[x] = x < 10 ? 0 : 255;
    // The alpha rows were filled directly through their scan lines, so the bitmap is told by hand
    // that it is no longer fully opaque.
    bmp.SetAlphaFullOpaque(false);
    TIOParamsVals params = Params(8);
    TMemoryStream ms;
    bool ab = false;
    TProgressRec p;
    p.Aborting = &ab;
    // Called directly rather than through Write, because the test looks at the transparency flag
    // the writer sets in params.
    WriteGIFStream(ms, bmp, params, p);
    ASSERT_FALSE(ab);
    EXPECT_TRUE(params.GIF_TRANSPARENT);
    const auto& d = ms.Data();
    EXPECT_EQ(d[10], 0xF7) << "global table of 256 entries";
    // Header and screen descriptor (13) plus 256 entries of 3 bytes (768) put the control
    // extension at 781. Its packed byte is at +3, after 21 F9 04, and its transparent index at +6,
    // after the two delay bytes.
    const size_t gce = 13 + 768;
    ASSERT_EQ(d[gce], 0x21);
    EXPECT_EQ(d[gce + 3] & 1, 1);
    EXPECT_EQ(d[gce + 6], 255) << "transparent index c = 255";
    GiflibFile ref;
    std::string err;
    ASSERT_TRUE(GiflibDecode(d, ref, &err)) << err;
    const auto& f = ref.frames.at(0);
    EXPECT_EQ(f.transparent, 255);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) {
            const uint8_t i = f.index[static_cast<size_t>(y * 30 + x)];
            // Checked both ways: the ten clear columns must use index 255, and no opaque pixel
            // may, which leaves 255 entries for real colours.
            EXPECT_EQ(i == 255, x < 10) << x << "," << y;
        }
}

TEST(GifWrite, TwoLevelPages) {
    // A 10-pixel-wide 1-bit page: black/white table, code size 2, exactly 10 pixels per row.
    TIEBitmap bmp(10, 3, ie1g);
    bmp.Fill(kWhite);
    bmp.FillRect(0, 0, 0, 2, kBlack);
    bmp.FillRect(9, 1, 9, 1, kBlack);
    const auto d = Write(bmp, Params(1));
    // Only the global table flag is set; both size fields are 0, which means a table of two
    // entries.
    EXPECT_EQ(d[10], 0x80);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 13, d.begin() + 19),
              (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
    // The table ends at 19; a control extension of 8 bytes and an image descriptor of 10 follow,
    // so the code size byte is at 37. It is 2 even for one-bit pixels, the smallest code size GIF
    // allows.
    EXPECT_EQ(d[19 + 8 + 10], 2) << "minimum code size";
    GiflibFile ref;
    ASSERT_TRUE(GiflibDecode(d, ref));
    // Index 0 is black: the first pixel of all three rows, and also the last pixel of the middle
    // row.
    const std::vector<uint8_t> want = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1,
                                       1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(ref.frames.at(0).index, want);

    // A colour page of two colours at 1 bit goes through the exact two-colour reduction; a photo is
    // thresholded.
    TIEBitmap two(8, 2, ie24RGB);
    two.Fill(TRGB::FromRGB(200, 10, 10));
    two.FillRect(0, 0, 3, 1, TRGB::FromRGB(10, 10, 90));
    GiflibFile r2;
    ASSERT_TRUE(GiflibDecode(Write(two, Params(1)), r2));
    // The left half was filled with the dark blue and the right half with the brighter red, so the
    // darker colour is expected at index 0.
    EXPECT_EQ(r2.frames[0].index[0], 0);
    EXPECT_EQ(r2.frames[0].index[7], 1);
    GiflibFile r3;
    ASSERT_TRUE(GiflibDecode(Write(Photo(16, 16), Params(1)), r3));
    EXPECT_EQ(r3.frames[0].colors.size(), 2u);
}

// Pages of every format come back with their colours when they have few enough of them.
TEST(GifWrite, RoundTripsThroughOurReader) {
    struct Case {
        const char* name;
        TIEBitmap bmp;
        int bits;
    };
    TIEBitmap pal(20, 7, ie8p);
    std::vector<TRGB> colors;
    // Red rises by 6 per entry up to 234, so all 40 colours differ even though blue wraps around
    // from entry 16 on.
    for (int i = 0; i < 40; ++i)
        colors.push_back(TRGB::FromRGB(uint8_t(i * 6), uint8_t(255 - i), uint8_t(i * i)));
    pal.SetPalette(colors.data(), 40);
    pal.SetPaletteUsed(40);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 20; ++x) pal.GetScanLine(y)[x] = static_cast<uint8_t>((x * 3 + y) % 40);
    TIEBitmap few(33, 9, ie24RGB);
    // The white ground and two rectangles make three colours, which fit the four entries that 2
    // bits allow. No loss is acceptable here.
    few.Fill(kWhite);
    few.FillRect(3, 3, 12, 6, TRGB::FromRGB(1, 2, 3));
    few.FillRect(20, 0, 32, 8, TRGB::FromRGB(250, 128, 0));
    TIEBitmap gray(17, 5, ie8g);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 17; ++x) gray.GetScanLine(y)[x] = static_cast<uint8_t>(x * 15);
    const Case cases[] = {{"palette", pal, 8},
                          {"four colours in 2 bits", few, 2},
                          {"fax", Fax(50, 40), 1},
                          {"fax at 8 bits", Fax(50, 40), 8},
                          {"gray", gray, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows are stored in another order when interlaced, so each page is written both ways and
        // must come back the same.
        for (bool interlaced : {false, true}) {
            TIOParamsVals params = Params(c.bits);
            params.GIF_INTERLACED = interlaced;
            const auto d = Write(c.bmp, params);
            TIEBitmap back;
            TIOParamsVals rp;
            rp.ISNATIVEPIXELFORMAT = false;
            int count = 0;
            bool ab = false;
            TProgressRec p;
            p.Aborting = &ab;
            std::unique_ptr<TIEMask> mask;
            TSpanStream s(d);
            ReadGIFStream(s, back, count, rp, p, false, mask, false);
            ASSERT_FALSE(ab);
            // The reader starts from fresh parameters, so this value comes from the file and not
            // from what the writer was given.
            EXPECT_EQ(rp.GIF_INTERLACED, interlaced);
            EXPECT_EQ(MaxChannelDiff(back, c.bmp), 0);
        }
    }
}

TEST(GifWrite, CommentsOfAnyLength) {
    TIOParamsVals params = Params(1);
    // The lengths sit around the sub-block limit of 255: 300 characters need two blocks (255 +
    // 45), while 255 fill one exactly.
    const std::string longText(300, 'x');
    const std::string exact(255, 'y');
    params.GIF_COMMENTS = {"short", "", longText, exact, "after"};
    const auto d = Write(Fax(8, 8), params);
    GiflibFile ref;
    std::string err;
    ASSERT_TRUE(GiflibDecode(d, ref, &err)) << err;
    TIOParamsVals rp;
    TIEBitmap bmp;
    int count = 0;
    bool ab = false;
    TProgressRec p;
    p.Aborting = &ab;
    std::unique_ptr<TIEMask> mask;
    TSpanStream s(d);
    ReadGIFStream(s, bmp, count, rp, p, true, mask, false);
    // The empty comment is gone from the list; the others return whole and in order, with the long
    // one joined from its pieces.
    EXPECT_EQ(rp.GIF_COMMENTS, (std::vector<std::string>{"short", longText, exact, "after"}));
}

TEST(GifWrite, NoEncoderWritesNothingMore) {
    TIOParamsVals params = Params(8);
    // Both the encoder in the parameters and the global default are cleared, so that neither can
    // stand in for the other.
    params.GIF_LZWCOMPFUNC = nullptr;
    const TGIFLZWCompFunc keep = DefGIF_LZWCOMPFUNC;
    DefGIF_LZWCOMPFUNC = nullptr;
    bool ab = false;
    const auto d = Write(Photo(4, 4), params, &ab);
    // Put back straight after the write, since the default is global and later tests in the same
    // process need it.
    DefGIF_LZWCOMPFUNC = keep;
    EXPECT_TRUE(ab);
    // The write is reported as aborted, and the output must not carry a trailer that would make it
    // look finished.
    EXPECT_EQ(Layout(d).find('T'), std::string::npos);
}

// ------------------------------------------------------------------------------ frame editing

struct Doc {
    std::vector<TIEBitmap> pages;
    std::vector<TIOParamsVals> params;
};

// Five pages that differ in format, size, depth and transparency, so that the document needs both
// kinds of colour table. Tests compare against exact layouts and sizes, so a change here also
// changes what they expect.
Doc MixedDocument() {
    Doc doc;
    TIEBitmap alpha = Photo(40, 30);
    TIEBitmap* a = alpha.AlphaChannel();
    // Clears the pixels on every fifth diagonal, so transparent and opaque pixels alternate within
    // each row.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) a->GetScanLine(y)[x] = (x + y) % 5 ? 255 : 0;
    alpha.SetAlphaFullOpaque(false);
    TIEBitmap pal(25, 25, ie8p);
    std::vector<TRGB> colors = {kBlack, kWhite, TRGB::FromRGB(9, 99, 199)};
    pal.SetPalette(colors.data(), 3);
    pal.SetPaletteUsed(3);
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 25; ++x) pal.GetScanLine(y)[x] = static_cast<uint8_t>((x / 5 + y / 5) % 3);
    doc.pages = {Fax(64, 48), Photo(50, 40), alpha, pal, Photo(31, 17)};
    const int bits[] = {1, 8, 8, 8, 1};
    for (size_t i = 0; i < doc.pages.size(); ++i) {
        TIOParamsVals p = Params(bits[i]);
        // Delays of 10, 20, 30, 40 and 50 tell the frames apart, so swapped or lost control blocks
        // show up in the checks.
        p.GIF_DELAYTIME = static_cast<int>(10 * (i + 1));
        p.GIF_ACTION = ioGIF_DrawBackground;
        p.GIF_INTERLACED = i == 3;
        // Only the first page has comments, and the 400-character one spans two sub-blocks.
        if (i == 0) p.GIF_COMMENTS = {"made by the tests", std::string(400, 'c')};
        doc.params.push_back(p);
    }
    return doc;
}

// Page 0 with WriteGIFStream, every later page inserted at the end of the same stream.
std::vector<uint8_t> PageByPage(const Doc& doc) {
    TMemoryStream ms;
    bool ab = false;
    TProgressRec p;
    p.Aborting = &ab;
    for (size_t i = 0; i < doc.pages.size(); ++i) {
        TIOParamsVals params = doc.params[i];
        // The index equals the number of pages already in the stream, which makes each insertion
        // an append.
        params.SetImageIndex(static_cast<int>(i));
        // The previous call leaves the position somewhere in the stream, while each edit has to
        // start from the beginning of the GIF.
        ms.SetPosition(0);
        if (i == 0)
            WriteGIFStream(ms, doc.pages[i], params, p);
        else
            EXPECT_EQ(_InsertGIFImStream(ms, doc.pages[i], params, p), static_cast<int>(i + 1));
    }
    EXPECT_FALSE(ab);
    return ms.Data();
}

// Writes the same pages through the document writer in ascending order. Finish has to run before
// the bytes are read, as it completes the file.
std::vector<uint8_t> OnePass(const Doc& doc, bool animate) {
    TMemoryStream ms;
    bool ab = false;
    TProgressRec p;
    p.Aborting = &ab;
    TGIFDocumentWriter w(ms, animate);
    for (size_t i = 0; i < doc.pages.size(); ++i) {
        TIOParamsVals params = doc.params[i];
        params.SetImageIndex(static_cast<int>(i));
        w.AddPage(static_cast<int>(i), doc.pages[i], params, p);
    }
    EXPECT_TRUE(w.Finish(p));
    EXPECT_FALSE(ab);
    return ms.Data();
}

TEST(GifEdit, DocumentLayoutAndOnePassBytes) {
    TempDir dir;
    const Doc doc = MixedDocument();
    const auto pageByPage = PageByPage(doc);
    // The first page owns the global table, so its image has no local one; the four later pages
    // each bring their own. The comments given with page 0 end up just before the trailer.
    EXPECT_EQ(Layout(pageByPage), "HGCICLCLCLCLMT");
    EXPECT_EQ(std::string(pageByPage.begin(), pageByPage.begin() + 6), "GIF89a");
    // Writing in one pass must give the very bytes that repeated insertion gives, so a change to
    // one path has to be matched in the other.
    EXPECT_EQ(OnePass(doc, false), pageByPage);

    const std::string path = dir.File("doc.gif");
    WriteBytes(path, pageByPage);
    EXPECT_FALSE(_CheckGIFAnimate(path));
    ASSERT_TRUE(_GIFMakeAnimate(path, 0, 0, 0));
    EXPECT_TRUE(_CheckGIFAnimate(path));
    const auto animated = ReadBytes(path);
    EXPECT_EQ(Layout(animated), "HGACICLCLCLCLMT");
    // The same holds with looping: asking for it at the start equals adding it to a finished file.
    EXPECT_EQ(OnePass(doc, true), animated);
    // Twice: still one looping extension.
    ASSERT_TRUE(_GIFMakeAnimate(path, 3, 100, 5));
    const auto again = ReadBytes(path);
    EXPECT_EQ(Layout(again), "HGACICLCLCLCLMT");
    // Page 0 set a screen of 64 by 48. Asking for 100 by 5 gives 100 by 48, each side taking the
    // larger value.
    EXPECT_EQ(again[6] | (again[7] << 8), 100) << "the screen grows to the width asked";
    EXPECT_EQ(again[8] | (again[9] << 8), 48) << "and keeps its larger height";

    GiflibFile ref;
    std::string err;
    ASSERT_TRUE(GiflibDecode(animated, ref, &err)) << err;
    ASSERT_EQ(ref.frames.size(), doc.pages.size());
    for (size_t i = 0; i < ref.frames.size(); ++i) {
        EXPECT_EQ(ref.frames[i].width, doc.pages[i].Width());
        EXPECT_EQ(ref.frames[i].delay, doc.params[i].GIF_DELAYTIME);
    }
}

TEST(GifEdit, InsertDeleteAndCount) {
    TempDir dir;
    const std::string path = dir.File("frames.gif");
    // First frame without a control extension.
    GifBuilder g(4, 4, {kBlack, kWhite});
    // The first frame is all index 1 and the second all index 0 with a delay of 5; these values
    // identify the frames after each edit.
    g.Frame(0, 0, 4, 4, std::vector<uint8_t>(16, 1), 1);
    g.Control(0, 5, false, 0);
    g.Frame(0, 0, 4, 4, std::vector<uint8_t>(16, 0), 1);
    g.Trailer();
    WriteBytes(path, g.d);
    EXPECT_EQ(EnumGIFIm(path), 2);

    // Inserting at 0 puts the new frame before the first one.
    TIEBitmap red(4, 4, ie24RGB);
    red.Fill(TRGB::FromRGB(255, 0, 0));
    TIOParamsVals params = Params(8);
    params.SetImageIndex(0);
    bool ab = false;
    TProgressRec p;
    p.Aborting = &ab;
    EXPECT_EQ(_InsertGIFIm(path, red, params, p), 3);
    EXPECT_FALSE(ab);
    GiflibFile ref;
    ASSERT_TRUE(GiflibDecode(ReadBytes(path), ref));
    ASSERT_EQ(ref.frames.size(), 3u);
    // Looked up through the frame's own table, because the index that red receives is up to the
    // colour reduction.
    EXPECT_EQ(ref.frames[0].colors.at(ref.frames[0].index[0]), TRGB::FromRGB(255, 0, 0));
    EXPECT_EQ(ref.frames[1].index[0], 1);
    const auto inserted = ReadBytes(path);
    EXPECT_EQ(std::string(inserted.begin(), inserted.begin() + 6), "GIF89a");

    // Deleting the middle frame keeps the others; the count follows.
    EXPECT_EQ(DeleteGIFIm(path, 1), 2);
    GiflibFile after;
    ASSERT_TRUE(GiflibDecode(ReadBytes(path), after));
    ASSERT_EQ(after.frames.size(), 2u);
    // Frames 0 and 2 remain. The delay of 5 shows that the last frame kept its control extension
    // when the one before it went.
    EXPECT_EQ(after.frames[1].index[0], 0);
    EXPECT_EQ(after.frames[1].delay, 5);

    // A truncated last frame is still counted, and a cut-short kept frame is not rewritten.
    auto bytes = ReadBytes(path);
    // Four bytes take away the trailer, the block terminator and the end of the last frame's pixel
    // data.
    bytes.resize(bytes.size() - 4);
    WriteBytes(path, bytes);
    EXPECT_EQ(EnumGIFIm(path), 2);
    // Returns 1, the count without the deleted frame, although the file keeps its bytes. The
    // return value alone therefore does not tell that the file was changed.
    EXPECT_EQ(DeleteGIFIm(path, 0), 1);
    EXPECT_EQ(ReadBytes(path), bytes);

    // Not a GIF, or no file: nothing counted, nothing changed.
    WriteBytes(path, {'n', 'o', 'p', 'e'});
    EXPECT_EQ(EnumGIFIm(path), 0);
    EXPECT_FALSE(_GIFMakeAnimate(path, 0, 0, 0));
    EXPECT_EQ(ReadBytes(path), (std::vector<uint8_t>{'n', 'o', 'p', 'e'}));
    EXPECT_EQ(EnumGIFIm(dir.File("missing.gif")), 0);
    EXPECT_FALSE(CheckAniGIF(dir.File("missing.gif")));
}

// ------------------------------------------------------------------------------ interop

std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// Asks the shell to find the tool and goes by the exit status; its output is discarded.
bool Have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(GifWriteInterop, ToolsReadWhatWeWrite) {
    TempDir dir;
    const std::string path = dir.File("doc.gif");
    const Doc doc = MixedDocument();
    WriteBytes(path, OnePass(doc, true));
    if (Have("giftext")) {
        const std::string out = Capture("giftext '" + path + "' 2>&1");
        EXPECT_EQ(out.find("GIF-LIB error"), std::string::npos) << out;
        EXPECT_NE(out.find("application block"), std::string::npos) << out;
        EXPECT_NE(out.find("terminated normally"), std::string::npos) << out;
    }
    if (Have("gif2rgb")) {
        // The echo runs only if the tool succeeds, which brings the exit status into the text. An
        // exact match also means the tool printed nothing of its own.
        EXPECT_EQ(Capture("gif2rgb -o '" + dir.File("out") + "' '" + path + "' 2>&1 && echo OK"), "OK\n");
    }
    if (Have("identify")) {
        // Prints width, height and delay in hundredths of a second for each frame. Warnings land
        // in the same text and would upset the numbers read below.
        const std::string out =
            Capture("identify -regard-warnings -format '%w %h %T\\n' '" + path + "' 2>&1");
        std::istringstream in(out);
        for (size_t i = 0; i < doc.pages.size(); ++i) {
            // Zeros match no page, so missing or unreadable output fails the checks.
            int w = 0, h = 0, delay = 0;
            in >> w >> h >> delay;
            EXPECT_EQ(w, doc.pages[i].Width()) << out;
            EXPECT_EQ(h, doc.pages[i].Height()) << out;
            EXPECT_EQ(delay, doc.params[i].GIF_DELAYTIME) << out;
        }
    }
    // Has to come after the other tools: skipping leaves the test at once, and the checks above
    // should run even without ffprobe.
    if (!Have("ffprobe")) GTEST_SKIP() << "ffprobe is not available";
    // Counting makes ffprobe decode the whole stream, so a frame it cannot decode lowers the
    // number.
    const std::string frames = Capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                       "stream=nb_read_frames -of csv=p=0 '" +
                                       path + "'");
    EXPECT_EQ(std::atoi(frames.c_str()), static_cast<int>(doc.pages.size())) << frames;
    const std::string durations =
        Capture("ffprobe -v error -select_streams v:0 -show_entries packet=duration "
                "-of csv=p=0 '" +
                path + "'");
    std::istringstream in(durations);
    for (size_t i = 0; i < doc.pages.size(); ++i) {
        int d = -1;
        in >> d;
        // The GIF demuxer counts time in hundredths of a second, so a packet's duration is the
        // delay itself, with no conversion.
        EXPECT_EQ(d, doc.params[i].GIF_DELAYTIME) << durations;
    }
}

} // namespace
} // namespace vellumor::test
