// PCX and DCX against independent tools: Netpbm (ppmtopcx, pcxtoppm), ffmpeg and ImageMagick.
// Files they write must load pixel-identical to pcxtoppm's and ffmpeg's decoding; files we write
// must decode in both to what we read back ourselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../image_oracle.h"
#include "codecs/pcx/dcx.h"
#include "codecs/pcx/pcx.h"
#include "pcx_fixtures.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

// Runs a command line in a subshell, so that its own redirections hold.
bool Sh(const std::string& commandLine) { return Run("(" + commandLine + ")"); }

// The shell's own lookup fails for a program that is not on the path, and nothing is started.
bool Have(const char* tool) { return Sh(std::string("command -v ") + tool); }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the test running.
#define NEEDS_TOOLS()                                                                                    \
    if (!Have("pcxtoppm") || !Have("ppmtopcx") || !Have("ffmpeg") || !Have("convert"))                   \
    GTEST_SKIP() << "pcxtoppm, ppmtopcx, ffmpeg or ImageMagick's convert is not installed"

// A binary PPM (P6, maxval 255) as an ie24RGB bitmap; empty on anything else.
TIEBitmap ParsePpm(const Bytes& b) {
    // The read position is shared by all calls of the lambda, so each call continues behind the
    // previous token.
    size_t pos = 0;
    auto token = [&]() -> std::string {
        // Comments and white space may alternate in a PPM header, so both are skipped until
        // something else follows.
        for (;;) {
            while (pos < b.size() && std::isspace(b[pos])) ++pos;
            if (pos < b.size() && b[pos] == '#')
                while (pos < b.size() && b[pos] != '\n') ++pos;
            else
                break;
        }
        std::string t;
        while (pos < b.size() && !std::isspace(b[pos])) t += static_cast<char>(b[pos++]);
        // At the end of the data this is an empty string, which converts to 0 and is turned down
        // by the range check below.
        return t;
    };
    if (token() != "P6") return {};
    // The declarations are evaluated from left to right, so the three tokens are taken in the
    // order of the file: width, height, maximum.
    const int w = std::atoi(token().c_str()), h = std::atoi(token().c_str()), maxval = std::atoi(token().c_str());
    // Exactly one white-space byte separates the header from the pixels. Skipping more could
    // swallow a first sample whose value happens to be a blank or a line feed.
    ++pos;
    // The product is computed as size_t, so large dimensions cannot overflow an int before the
    // comparison.
    if (w <= 0 || h <= 0 || maxval != 255 || b.size() < pos + static_cast<size_t>(w) * h * 3) return {};
    TIEBitmap bmp(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &b[pos + (static_cast<size_t>(y) * w + x) * 3];
            uint8_t* q = bmp.GetScanLine(y) + x * 3;
            // A PPM stores red, green, blue, while a row of an ie24RGB bitmap holds blue first, so
            // the outer two are exchanged.
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    return bmp;
}

// Returns an empty bitmap if the tool fails. The output name is the same for each call, so the
// redirection replaces the previous result.
TIEBitmap Pcxtoppm(const TempDir& dir, const std::string& pcx) {
    const std::string out = dir.File("pcxtoppm.ppm");
    if (!Sh("pcxtoppm '" + pcx + "' > '" + out + "'")) return {};
    return ParsePpm(ReadBytes(out));
}

// The raw output has no header, so the caller must supply the size. The PCX decoder is chosen
// explicitly, and the input is taken from /dev/null so that ffmpeg does not read the test's own
// standard input.
TIEBitmap FfmpegDecode(const TempDir& dir, const std::string& pcx, int w, int h) {
    const std::string out = dir.File("ffmpeg.rgb");
    if (!Sh("ffmpeg -v error -y -f image2 -c:v pcx -i '" + pcx + "' -f rawvideo -pix_fmt rgb24 '" + out + "' </dev/null"))
        return {};
    const Bytes raw = ReadBytes(out);
    // The length must match exactly: for 37 x 23 pixels it is 37 * 23 * 3 = 2553 bytes. Anything
    // else means that ffmpeg saw another size.
    if (raw.size() != static_cast<size_t>(w) * h * 3) return {};
    TIEBitmap bmp(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &raw[(static_cast<size_t>(y) * w + x) * 3];
            uint8_t* q = bmp.GetScanLine(y) + x * 3;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    return bmp;
}

CodecLoad Ours(const Bytes& bytes) { return LoadWith(IEPcxReadStream, bytes); }

// The source pictures: odd width, and reduced to 200, 16, 4 and 2 colours.
void MakeSources(const TempDir& dir) {
    // The ASSERT macros return without a value on failure, which is why this helper is void. The
    // files stay in the caller's directory under fixed names.
    ASSERT_TRUE(MagickSave(NoisyPicture(37, 23, ie24RGB, 5), dir.File("src.ppm")));
    ASSERT_TRUE(Magick("'" + dir.File("src.ppm") + "' -blur 0x1 -depth 8 '" + dir.File("smooth.ppm") + "'"));
    // The reductions start from the blurred picture. Dithering is switched off, so each pixel
    // simply takes one of the remaining colours.
    for (const auto& [colours, name] : {std::pair{200, "c200"}, std::pair{16, "c16"}, std::pair{4, "c4"}})
        ASSERT_TRUE(Magick("'" + dir.File("smooth.ppm") + "' +dither -colors " + std::to_string(colours) + " -depth 8 '" +
                           dir.File(std::string(name) + ".ppm") + "'"));
    ASSERT_TRUE(Magick("'" + dir.File("smooth.ppm") + "' -threshold 50% -depth 8 '" + dir.File("c2.ppm") + "'"));
}

} // namespace

// Lets each tool write a PCX of a known layout, loads it with our reader and compares the pixels
// with the decoding of the other two programs. The loaded width and the header bytes are checked
// first, so a mismatch in layout shows up before the pixels do.
TEST(PcxInterop, FilesOfOtherWritersLoadLikePcxtoppmAndFfmpeg) {
    NEEDS_TOOLS();
    TempDir dir;
    MakeSources(dir);
    struct Case {
        const char* name;
        std::string command; // writes out.pcx
        int bits, planes;    // what the writer chose, checked so the case shows what it claims
        bool ffmpegReads;
    };
    // Puts the full path in single quotes, ready for the shell.
    auto d = [&](const std::string& f) { return "'" + dir.File(f) + "'"; };
    const std::string out = d("out.pcx");
    // The same number of colours can be laid out in two ways: 16 colours as 4 planes of 1 bit or
    // as 1 plane of 4 bits, and 4 colours as 2 planes of 1 bit or as 1 plane of 2 bits. The two
    // numbers in each row say which layout is meant.
    const Case cases[] = {
        {"Netpbm 24 bits", "ppmtopcx -24bit " + d("src.ppm") + " > " + out, 8, 3, true},
        {"Netpbm 8 bits", "ppmtopcx -8bit " + d("c200.ppm") + " > " + out, 8, 1, true},
        {"Netpbm 16 colours in 4 planes", "ppmtopcx " + d("c16.ppm") + " > " + out, 1, 4, true},
        {"Netpbm 16 colours packed", "ppmtopcx -packed " + d("c16.ppm") + " > " + out, 4, 1, true},
        {"Netpbm 4 colours in 2 planes", "ppmtopcx " + d("c4.ppm") + " > " + out, 1, 2, true},
        {"Netpbm 4 colours packed", "ppmtopcx -packed " + d("c4.ppm") + " > " + out, 2, 1, true},
        // One bit with the header palette black then white (ImageMagick shows these inverted).
        {"Netpbm 1 bit", "ppmtopcx " + d("c2.ppm") + " > " + out, 1, 1, true},
        {"ffmpeg 1 bit", "ffmpeg -v error -y -i " + d("c2.ppm") + " -pix_fmt monob " + out + " </dev/null", 1, 1, true},
        {"ffmpeg 8 bits", "ffmpeg -v error -y -i " + d("c200.ppm") + " -pix_fmt pal8 " + out + " </dev/null", 8, 1, true},
        {"ffmpeg gray", "ffmpeg -v error -y -i " + d("smooth.ppm") + " -pix_fmt gray " + out + " </dev/null", 8, 1, true},
        {"ffmpeg 24 bits", "ffmpeg -v error -y -i " + d("src.ppm") + " -pix_fmt rgb24 " + out + " </dev/null", 8, 3, true},
        {"ImageMagick 8 bits", "convert " + d("c200.ppm") + " -type palette " + out, 8, 1, true},
        {"ImageMagick 24 bits", "convert " + d("src.ppm") + " " + out, 8, 3, true},
    };
    for (const Case& c : cases) {
        // Without this a command that wrote nothing could be judged by the file of the previous
        // case.
        std::filesystem::remove(dir.File("out.pcx"));
        ASSERT_TRUE(Sh(c.command)) << c.name;
        const Bytes file = ReadBytes(dir.File("out.pcx"));
        // The header takes 128 bytes, so the depth at byte 3 and the number of planes at byte 65
        // can be read after this check.
        ASSERT_GT(file.size(), 128u) << c.name;
        EXPECT_EQ(file[3], c.bits) << c.name;
        EXPECT_EQ(file[65], c.planes) << c.name;
        CodecLoad ours = Ours(file);
        ASSERT_FALSE(ours.aborted) << c.name;
        ASSERT_EQ(ours.bmp.Width(), 37) << c.name;
        // Two colours in a single plane must load as a 1-bit bitmap, whichever program wrote the
        // file.
        if (c.bits == 1 && c.planes == 1) {
            EXPECT_EQ(ours.bmp.PixelFormat(), ie1g) << c.name;
        }
        const TIEBitmap netpbm = Pcxtoppm(dir, dir.File("out.pcx"));
        EXPECT_EQ(MaxChannelDiff(ours.bmp, netpbm), 0) << c.name << ": pcxtoppm";
        if (c.ffmpegReads) {
            const TIEBitmap ff = FfmpegDecode(dir, dir.File("out.pcx"), 37, 23);
            EXPECT_EQ(MaxChannelDiff(ours.bmp, ff), 0) << c.name << ": ffmpeg";
        }
    }
}

TEST(PcxInterop, OneBitFilesFollowTheHeaderPalette) {
    NEEDS_TOOLS();
    TempDir dir;
    // Set bits are pixels 0-3 of each row.
    PcxHeaderFields s;
    // The maximum coordinates are inclusive: 15 means 16 pixels, which is 2 bytes per row and fits
    // the default row length of the fixture.
    s.xmax = 15;
    s.ymax = 1;
    // Each row decodes to the bytes 0xF0 0x00. A byte with both top bits set is a run count in
    // PCX, so 0xF0 cannot stand alone and is written as 0xC1, a run of one, followed by the value.
    // 0x00 needs no count.
    const Bytes rows = {0xC1, 0xF0, 0x00, 0xC1, 0xF0, 0x00};
    struct Case {
        const char* name;
        TRGB c0, c1;
        TRGB setPixel;
    };
    const Case cases[] = {
        {"black then white", kBlack, kWhite, kWhite},
        {"white then black", kWhite, kBlack, kBlack},
        {"red then blue", TRGB::FromRGB(255, 0, 0), TRGB::FromRGB(0, 0, 255), TRGB::FromRGB(0, 0, 255)},
    };
    for (const Case& c : cases) {
        // The same header is used again for each case, and only its first two palette entries
        // change.
        s.SetPalette(0, c.c0.r, c.c0.g, c.c0.b);
        s.SetPalette(1, c.c1.r, c.c1.g, c.c1.b);
        const Bytes file = PcxFile(s, rows);
        WriteBytes(dir.File("p.pcx"), file);
        CodecLoad ours = Ours(file);
        ASSERT_FALSE(ours.aborted);
        // Pixel (0, 0) has its bit set and must show the second colour; pixel (8, 1) lies in the
        // zero byte of its row and must show the first.
        EXPECT_EQ(ours.bmp.GetPixelRGB(0, 0), c.setPixel) << c.name;
        EXPECT_EQ(ours.bmp.GetPixelRGB(8, 1), c.c0) << c.name;
        // pcxtoppm follows the header palette. ffmpeg always shows set bits white, and ImageMagick always
        // black: where they disagree with it, the header palette is what the file says.
        EXPECT_EQ(MaxChannelDiff(ours.bmp, Pcxtoppm(dir, dir.File("p.pcx"))), 0) << c.name;
    }
}

TEST(PcxInterop, OurFilesDecodeAlikeInPcxtoppmAndFfmpeg) {
    NEEDS_TOOLS();
    TempDir dir;
    const TIEBitmap photo = SmoothPicture(37, 21, ie24RGB);
    const TIEBitmap bilevel = NoisyPicture(37, 21, ie1g, 3);
    struct Case {
        int bits, samples;
        const TIEBitmap* src;
        bool exact; // the source comes back unchanged
    };
    // Where the depth can hold the source, the picture must come back unchanged. In the other
    // cases colours are lost on saving, so only the agreement between the decoders is checked.
    for (const Case& c : {Case{1, 1, &bilevel, true}, Case{1, 1, &photo, false}, Case{4, 1, &photo, false},
                          Case{8, 1, &photo, false}, Case{8, 3, &photo, true}}) {
        for (TIOPCXCompression compression : {ioPCX_RLE, ioPCX_UNCOMPRESSED}) {
            // At 1 bit per pixel, 37 pixels take 5 bytes with 3 bits left over, 8 pixels fill one
            // byte exactly and 1 pixel uses a single bit. Together they cover rows with and
            // without padding bits.
            for (int w : {37, 8, 1}) {
                const std::string name = std::to_string(c.bits * c.samples) + " bits, width " + std::to_string(w) +
                                         (compression == ioPCX_RLE ? ", run-length" : ", raw");
                // Cuts the left w columns out of the source. Rows start at the first pixel in both
                // bitmaps, so copying the shorter row length is enough, for 1-bit pictures too.
                TIEBitmap src(w, c.src->Height(), c.src->PixelFormat());
                for (int y = 0; y < src.Height(); ++y)
                    std::memcpy(src.GetScanLine(y), c.src->GetScanLine(y), src.RowLen());
                TIOParamsVals p;
                p.SetDefaultParams();
                p.BITSPERSAMPLE = c.bits;
                p.SAMPLESPERPIXEL = c.samples;
                p.PCX_COMPRESSION = compression;
                const Bytes file = SaveWith(IEPcxWriteStream, src, p);
                WriteBytes(dir.File("ours.pcx"), file);
                CodecLoad ours = Ours(file);
                ASSERT_FALSE(ours.aborted) << name;
                if (c.exact) {
                    EXPECT_EQ(MaxChannelDiff(ours.bmp, src), 0) << name;
                }
                // pcxtoppm reads only run-length coded files.
                if (compression == ioPCX_RLE) {
                    EXPECT_EQ(MaxChannelDiff(ours.bmp, Pcxtoppm(dir, dir.File("ours.pcx"))), 0) << name << ": pcxtoppm";
                }
                // ffmpeg also reads the uncompressed variant, so this comparison runs for both
                // settings.
                EXPECT_EQ(MaxChannelDiff(ours.bmp, FfmpegDecode(dir, dir.File("ours.pcx"), w, src.Height())), 0)
                    << name << ": ffmpeg";
            }
        }
    }
}

namespace {
// Page k of a DCX cut out by its table offset, up to the next page or the end.
Bytes CutPage(const Bytes& dcx, size_t k) {
    // Collects the table without using the DCX reader, so that the cut does not depend on the code
    // it helps to check.
    std::vector<uint32_t> offsets;
    for (size_t at = 4; at + 4 <= dcx.size() && offsets.size() < 1024; at += 4) {
        const uint32_t v = Le32At(dcx, at);
        if (!v) break;
        offsets.push_back(v);
    }
    if (k >= offsets.size()) return {};
    // The end is the smallest offset greater than the page's own. With offsets 500 and 16, page 1
    // runs from 16 to 500 and page 0 from 500 to the end of the file.
    uint32_t end = static_cast<uint32_t>(dcx.size());
    for (uint32_t o : offsets)
        if (o > offsets[k] && o < end) end = o;
    return Bytes(dcx.begin() + offsets[k], dcx.begin() + end);
}
} // namespace

TEST(DcxInterop, ImageMagickDocumentsLoadPageByPage) {
    NEEDS_TOOLS();
    TempDir dir;
    MakeSources(dir);
    // Three input pictures and one output name make a single document with three pages of
    // different colour counts.
    ASSERT_TRUE(Magick("'" + dir.File("src.ppm") + "' '" + dir.File("c16.ppm") + "' '" + dir.File("c200.ppm") + "' '" +
                       dir.File("im.dcx") + "'"));
    const Bytes dcx = ReadBytes(dir.File("im.dcx"));
    TMemoryStream ms(dcx);
    ASSERT_TRUE(IEDCXTryStream(ms));
    ASSERT_EQ(IEDCXCountStream(ms), 3);
    for (int k = 0; k < 3; ++k) {
        CodecLoad l;
        l.params.SetImageIndex(k);
        TProgressRec rec;
        rec.Aborting = &l.aborted;
        // The container starts at byte 0, and each page is looked up through the table from there.
        ms.SetPosition(0);
        IEDCXReadStream(ms, l.bmp, l.params, false, rec);
        ASSERT_FALSE(l.aborted) << k;
        // The external tools get the page as a plain PCX file, while our reader takes it out of
        // the container.
        WriteBytes(dir.File("page.pcx"), CutPage(dcx, static_cast<size_t>(k)));
        EXPECT_EQ(MaxChannelDiff(l.bmp, Pcxtoppm(dir, dir.File("page.pcx"))), 0) << "page " << k << ": pcxtoppm";
        EXPECT_EQ(MaxChannelDiff(l.bmp, FfmpegDecode(dir, dir.File("page.pcx"), 37, 23)), 0) << "page " << k << ": ffmpeg";
    }
}

TEST(DcxInterop, EveryPageOfOurDocumentsDecodesElsewhere) {
    NEEDS_TOOLS();
    TempDir dir;
    // One page each of 1, 4, 8 and 24 bits, so the document mixes every depth used in the
    // single-page test above.
    const std::vector<std::pair<int, int>> depths = {{1, 1}, {4, 1}, {8, 1}, {8, 3}};
    std::vector<TIEBitmap> pages;
    TMemoryStream ms;
    bool aborted = false;
    TProgressRec rec;
    rec.Aborting = &aborted;
    TDCXWriter writer(ms, 4, rec);
    for (size_t i = 0; i < depths.size(); ++i) {
        // The widths are 29, 31, 33 and 35, so a page taken for its neighbour would differ in
        // size.
        pages.push_back(SmoothPicture(29 + static_cast<int>(i) * 2, 17, ie24RGB));
        TIOParamsVals p;
        p.SetDefaultParams();
        p.BITSPERSAMPLE = depths[i].first;
        p.SAMPLESPERPIXEL = depths[i].second;
        ASSERT_TRUE(writer.AddPage(pages.back(), p));
    }
    ASSERT_TRUE(writer.Finish());
    // Copied and not taken out, because the stream is read again in the loop below.
    const Bytes dcx = ms.Data();
    WriteBytes(dir.File("ours.dcx"), dcx);
    for (size_t k = 0; k < pages.size(); ++k) {
        CodecLoad l;
        l.params.SetImageIndex(static_cast<int>(k));
        TProgressRec r;
        r.Aborting = &l.aborted;
        ms.SetPosition(0);
        IEDCXReadStream(ms, l.bmp, l.params, false, r);
        ASSERT_FALSE(l.aborted);
        WriteBytes(dir.File("page.pcx"), CutPage(dcx, k));
        EXPECT_EQ(MaxChannelDiff(l.bmp, Pcxtoppm(dir, dir.File("page.pcx"))), 0) << "page " << k << ": pcxtoppm";
        EXPECT_EQ(MaxChannelDiff(l.bmp, FfmpegDecode(dir, dir.File("page.pcx"), pages[k].Width(), 17)), 0)
            << "page " << k << ": ffmpeg";
    }
    // Reads the output of identify as text. It prints one line for each page, so four line feeds
    // mean that ImageMagick found all four. If the command fails, the count is wrong and the text
    // is shown.
    const std::string listing = [&] {
        const std::string out = dir.File("identify.txt");
        Sh("identify '" + dir.File("ours.dcx") + "' > '" + out + "'");
        const Bytes b = ReadBytes(out);
        return std::string(b.begin(), b.end());
    }();
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 4) << listing;
}
