// Reading GIF frames: record fields, pixel formats, transparency, comments, damaged files, and
// pixel-for-pixel agreement with giflib and ImageMagick on files they write.
#include "codecs/gif/gif.h"
#include "codecs/gif/gif_support.h"
#include "codecs/image_oracle.h"
#include "support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace vellumor::test {
namespace {

const TRGB kRed = TRGB::FromRGB(255, 0, 0);
const TRGB kGreen = TRGB::FromRGB(0, 255, 0);
const TRGB kBlue = TRGB::FromRGB(0, 0, 255);

// What one read produced. count starts at -1 so that a reader that never sets it is noticed, and
// mask stays null when the frame has no transparent pixels.
struct Read {
    TIEBitmap bmp;
    TIOParamsVals params;
    std::unique_ptr<TIEMask> mask;
    int count = -1;
    bool aborted = false;
};

// Reads one frame, counted from 0, into a fresh bitmap. Tests that need a bitmap with earlier
// content call ReadGIFStream themselves.
Read ReadFrame(const std::vector<uint8_t>& bytes, int index, bool native = true, bool paramsOnly = false) {
    Read r;
    r.params.ISNATIVEPIXELFORMAT = native;
    r.params.GIF_IMAGEINDEX = index;
    TSpanStream s(bytes);
    TProgressRec p;
    p.Aborting = &r.aborted;
    ReadGIFStream(s, r.bmp, r.count, r.params, p, paramsOnly, r.mask, false);
    return r;
}

// Each row starts two steps after the one above, so with four colours swapped rows show: 0 1 2 3,
// then 2 3 0 1. With two colours the row term vanishes and the rows are alike.
std::vector<uint8_t> Checker(int w, int h, int colors) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>((x + 2 * y) % colors);
    return v;
}

TEST(GifRead, FrameWithoutControlExtension) {
    // The screen is 10 x 8 and the background index is 2, which is why GIF_BACKGROUND is expected
    // to be kBlue. Screen size, frame size and frame position all differ, so mixed-up fields fail.
    GifBuilder g(10, 8, {kRed, kGreen, kBlue, kWhite}, 2);
    g.Frame(1, 2, 5, 4, Checker(5, 4, 4), 2);
    g.Trailer();
    const Read r = ReadFrame(g.d, 0);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.params.GIF_IMAGECOUNT, 1);
    EXPECT_FALSE(r.params.GIF_TRANSPARENT);
    EXPECT_EQ(r.params.GIF_DELAYTIME, 0);
    EXPECT_EQ(r.params.GIF_ACTION, ioGIF_None);
    // The colour is filled in even though GIF_TRANSPARENT is false, so it means something only
    // together with that flag.
    EXPECT_EQ(r.params.GIF_TRANSPCOLOR, kRed) << "entry 0 of the table";
    EXPECT_EQ(r.params.GIF_BACKGROUND, kBlue);
    EXPECT_EQ(r.params.GIF_VERSION, "GIF89a");
    EXPECT_EQ(r.params.GIF_WINWIDTH, 10);
    EXPECT_EQ(r.params.GIF_WINHEIGHT, 8);
    EXPECT_EQ(r.params.GIF_XPOS, 1);
    EXPECT_EQ(r.params.GIF_YPOS, 2);
    EXPECT_EQ(r.params.WIDTH, 5);
    EXPECT_EQ(r.params.HEIGHT, 4);
    EXPECT_EQ(r.params.BITSPERSAMPLE, 2);
    EXPECT_EQ(r.params.COLORMAPCOUNT, 4);
    EXPECT_EQ(r.params.DPIX, gDefaultDPIX);
    ASSERT_EQ(r.bmp.PixelFormat(), ie8p);
    EXPECT_EQ(r.bmp.GetPixelRGB(1, 1), kWhite) << "index (1 + 2 * 1) % 4";
}

TEST(GifRead, ControlValuesAndTransparency) {
    GifBuilder g(6, 2, {kRed, kGreen, kBlue, kWhite});
    // Disposal 2, delay 35, transparency on, transparent index 1. Index 1 is kGreen in the table.
    g.Control(2, 35, true, 1);
    g.Frame(0, 0, 6, 2, {0, 1, 2, 3, 1, 1, 1, 1, 1, 1, 1, 1}, 2);
    g.Trailer();
    // Transparency must not depend on the pixel format: the mask comes out the same for palette
    // indices and for RGB. It holds 0 where the index is 1 and 255 elsewhere, so (0,0) is opaque
    // and (1,0) is clear.
    for (bool native : {true, false}) {
        const Read r = ReadFrame(g.d, 0, native);
        ASSERT_FALSE(r.aborted);
        EXPECT_TRUE(r.params.GIF_TRANSPARENT);
        EXPECT_EQ(r.params.GIF_DELAYTIME, 35);
        EXPECT_EQ(r.params.GIF_ACTION, ioGIF_DrawBackground);
        EXPECT_EQ(r.params.GIF_TRANSPCOLOR, kGreen);
        EXPECT_EQ(r.bmp.PixelFormat(), native ? ie8p : ie24RGB);
        EXPECT_EQ(r.bmp.GetPixelRGB(2, 0), kBlue);
        ASSERT_TRUE(r.mask);
        EXPECT_EQ(r.mask->GetPixel(0, 0), 255);
        EXPECT_EQ(r.mask->GetPixel(1, 0), 0);
        EXPECT_EQ(r.mask->GetPixel(5, 1), 0);
    }
    // A transparent index no pixel uses gives no mask.
    GifBuilder o(2, 1, {kRed, kGreen});
    // Index 1 is declared transparent, but both pixels are index 0, so the mask pointer stays null
    // although the control values ask for transparency.
    o.Control(0, 0, true, 1);
    o.Frame(0, 0, 2, 1, {0, 0}, 1);
    o.Trailer();
    EXPECT_FALSE(ReadFrame(o.d, 0).mask);
}

TEST(GifRead, TwoLevelFramesAndTheirTables) {
    // Black then white: 1 bit per pixel, all 9 pixels of each row right.
    const std::vector<uint8_t> idx = {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1};
    // Nine pixels need two bytes per row at one bit each, so the last pixel of a row tests the
    // step into the second byte.
    GifBuilder bw(9, 2, {kBlack, kWhite});
    bw.Frame(0, 0, 9, 2, idx, 1);
    bw.Trailer();
    const Read r = ReadFrame(bw.d, 0, false);
    // Black then white maps directly onto ie1g, so the frame stays bilevel even when a native
    // format was not asked for.
    ASSERT_EQ(r.bmp.PixelFormat(), ie1g);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(r.bmp.GetPixelRGB(x, y), idx[static_cast<size_t>(y * 9 + x)] ? kWhite : kBlack)
                << x << "," << y;
    // White then black is not two-level.
    GifBuilder wb(9, 2, {kWhite, kBlack});
    wb.Frame(0, 0, 9, 2, idx, 1);
    wb.Trailer();
    // With the entries reversed, the native read keeps the table and its indices in ie8p, and the
    // other read resolves them to colours.
    EXPECT_EQ(ReadFrame(wb.d, 0, true).bmp.PixelFormat(), ie8p);
    const Read c = ReadFrame(wb.d, 0, false);
    ASSERT_EQ(c.bmp.PixelFormat(), ie24RGB);
    // The first index is 1, which is black in this table, and the second is 0, which is white.
    EXPECT_EQ(c.bmp.GetPixelRGB(0, 0), kBlack);
    EXPECT_EQ(c.bmp.GetPixelRGB(1, 0), kWhite);
}

TEST(GifRead, CommentsFromEverywhere) {
    GifBuilder g(2, 1, {kBlack, kWhite});
    g.Comment({"first"});
    g.Frame(0, 0, 2, 1, {0, 1}, 1);
    // The explicit length keeps the leading zero byte, at which a plain C string would end. A
    // comment that starts with it is left out, so the four in this file give three strings.
    g.Comment({std::string("\0skip", 5)});
    g.Comment({"second"});
    // A comment longer than one sub-block is one string.
    const std::string longText = std::string(255, 'a') + std::string(255, 'b') + "tail";
    // A sub-block holds at most 255 bytes, so the 514 characters are split into 255, 255 and 4.
    g.Comment({longText.substr(0, 255), longText.substr(255, 255), longText.substr(510)});
    g.Trailer();
    const Read r = ReadFrame(g.d, 0);
    // The comments behind frame 0 are expected too, so the reader has to go on past the frame it
    // was asked for.
    ASSERT_EQ(r.params.GIF_COMMENTS.size(), 3u);
    EXPECT_EQ(r.params.GIF_COMMENTS[0], "first");
    EXPECT_EQ(r.params.GIF_COMMENTS[1], "second");
    EXPECT_EQ(r.params.GIF_COMMENTS[2], longText);
}

TEST(GifRead, FrameSelectionAndParametersOnly) {
    GifBuilder g(4, 4, {kRed, kGreen, kBlue, kWhite});
    g.Control(1, 10, false, 0);
    g.Frame(0, 0, 4, 4, Checker(4, 4, 4), 2);
    g.Control(0, 20, false, 0);
    // This frame brings its own two-entry table and its own control values, so anything taken from
    // the first frame or from the global table shows up below.
    g.Frame(1, 1, 2, 3, Checker(2, 3, 2), 1, false, {kBlack, kWhite});
    g.Trailer();
    const Read second = ReadFrame(g.d, 1);
    EXPECT_EQ(second.count, 2);
    EXPECT_EQ(second.params.GIF_DELAYTIME, 20);
    EXPECT_EQ(second.params.BITSPERSAMPLE, 1);
    EXPECT_EQ(second.bmp.Width(), 2);
    EXPECT_EQ(second.bmp.Height(), 3);

    // Beyond the last frame: nothing of a frame, the count still there, the bitmap untouched.
    Read beyond;
    // The bitmap gets a size and colour that no frame has, so a change by the reader would be
    // seen.
    beyond.bmp.Allocate(3, 3, ie24RGB);
    beyond.bmp.Fill(kRed);
    beyond.params.GIF_IMAGEINDEX = 5;
    TSpanStream s(g.d);
    TProgressRec p;
    p.Aborting = &beyond.aborted;
    ReadGIFStream(s, beyond.bmp, beyond.count, beyond.params, p, false, beyond.mask, false);
    EXPECT_EQ(beyond.count, 2);
    // Compared with a fresh record, because no frame was read that could have set the width.
    EXPECT_EQ(beyond.params.WIDTH, TIOParamsVals().WIDTH);
    EXPECT_EQ(beyond.bmp.Width(), 3);
    EXPECT_EQ(beyond.bmp.GetPixelRGB(1, 1), kRed);

    // Parameters only: geometry and table, the bitmap keeps its content.
    Read po;
    po.bmp.Allocate(3, 3, ie24RGB);
    po.bmp.Fill(kRed);
    po.params.GIF_IMAGEINDEX = 1;
    TSpanStream s2(g.d);
    TProgressRec p2;
    p2.Aborting = &po.aborted;
    // The true argument asks for parameters only; the index is valid this time, so the frame
    // fields must be filled while the bitmap stays as it was.
    ReadGIFStream(s2, po.bmp, po.count, po.params, p2, true, po.mask, false);
    EXPECT_EQ(po.params.WIDTH, 2);
    EXPECT_EQ(po.params.HEIGHT, 3);
    EXPECT_EQ(po.params.GIF_XPOS, 1);
    // Two entries show that the table of the frame was reported and not the global one with four.
    ASSERT_EQ(po.params.COLORMAP.size(), 2u);
    EXPECT_EQ(po.params.COLORMAP[1], kWhite);
    EXPECT_EQ(po.bmp.Width(), 3);
    EXPECT_EQ(po.bmp.GetPixelRGB(0, 0), kRed);
}

TEST(GifRead, DamagedFiles) {
    // Not a GIF.
    {
        const Read r = ReadFrame({'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, 0);
        EXPECT_TRUE(r.aborted);
        // The count is set to 0 and does not keep its starting value of -1.
        EXPECT_EQ(r.count, 0);
    }
    // Truncated in the middle of the pixel data: the rows that came through stay, the frame counts.
    {
        const int w = 64, h = 64;
        std::vector<uint8_t> idx(static_cast<size_t>(w * h));
        // The indices run 0 3 2 1 along a row, and i / 64 shifts each row by one: row 0 starts
        // with 0, row 1 with 1.
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint8_t>((i * 7 + i / 64) % 4);
        GifBuilder g(w, h, {kRed, kGreen, kBlue, kWhite});
        g.Frame(0, 0, w, h, idx, 2);
        g.Trailer();
        std::vector<uint8_t> cut(g.d.begin(), g.d.begin() + static_cast<std::ptrdiff_t>(g.d.size() / 2));
        const Read r = ReadFrame(cut, 0);
        EXPECT_EQ(r.count, 1);
        ASSERT_EQ(r.bmp.Width(), w);
        ASSERT_EQ(r.bmp.Height(), h);
        for (int x = 0; x < w; ++x) EXPECT_EQ(r.bmp.GetScanLine(0)[x], idx[static_cast<size_t>(x)]);
        EXPECT_EQ(r.bmp.GetScanLine(h - 1)[w - 1], 0) << "pixels never reached take index 0";
    }
    // 30-odd bytes declaring a 65535 x 65535 frame: no gigabytes, a defined result.
    {
        GifBuilder g(65535, 65535, {kBlack, kWhite});
        CodeWriter w(2);
        // Clear, 1, 0, 6, end. Entry 6 is the first one made after the clear and stands for "1 0",
        // so the stream yields just four pixels: 1, 0, 1, 0.
        for (unsigned c : {4u, 1u, 0u, 6u, 5u}) w.Put(c, 3);
        g.FrameRaw(0, 0, 65535, 65535, w.Data());
        const std::vector<uint8_t> tiny = g.d;
        ASSERT_LE(tiny.size(), 40u);
        const Read r = ReadFrame(tiny, 0);
        // The limit is 64 MiB. The full frame would take about 512 MiB even at one bit per pixel,
        // so the declared size cannot have been allocated as it stands.
        EXPECT_LE(r.bmp.ByteSize(), size_t{64} << 20);
        EXPECT_EQ(r.count, 1);
    }
    // Indices beyond the table read as black; a frame sticking out of the screen is read whole.
    {
        GifBuilder g(2, 2, {kRed, kWhite});
        // The table has two entries, but 2-bit pixels can hold 0 to 3, so indices 3 and 2 have no
        // colour. The frame also starts at (1,1) and is wider than the 2 x 2 screen.
        g.Frame(1, 1, 4, 1, {0, 3, 2, 1}, 2);
        g.Trailer();
        const Read r = ReadFrame(g.d, 0, false);
        ASSERT_FALSE(r.aborted);
        ASSERT_EQ(r.bmp.Width(), 4);
        EXPECT_EQ(r.bmp.GetPixelRGB(0, 0), kRed);
        EXPECT_EQ(r.bmp.GetPixelRGB(1, 0), kBlack);
        EXPECT_EQ(r.bmp.GetPixelRGB(2, 0), kBlack);
        EXPECT_EQ(r.bmp.GetPixelRGB(3, 0), kWhite);
    }
    // No decoder: the frame fails.
    {
        GifBuilder g(2, 1, {kBlack, kWhite});
        g.Frame(0, 0, 2, 1, {0, 1}, 1);
        g.Trailer();
        Read r;
        // Both the pointer in the record and the global default are cleared, so neither can supply
        // a decoder.
        r.params.GIF_LZWDECOMPFUNC = nullptr;
        const TGIFLZWDecompFunc keep = DefGIF_LZWDECOMPFUNC;
        DefGIF_LZWDECOMPFUNC = nullptr;
        TSpanStream s(g.d);
        TProgressRec p;
        p.Aborting = &r.aborted;
        ReadGIFStream(s, r.bmp, r.count, r.params, p, false, r.mask, false);
        // The default is global and shared with other tests, so it is put back before the check.
        // Nothing between clearing and restoring may leave the test early.
        DefGIF_LZWDECOMPFUNC = keep;
        EXPECT_TRUE(r.aborted);
    }
}

// ------------------------------------------------------------------------------ interop

// Files ImageMagick and giflib write, read frame by frame, equal giflib's decode of them pixel for pixel.
TEST(GifReadInterop, FramesMatchGiflib) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* args;
    };
    const Case cases[] = {
        {"photo 8 bit", "-size 96x64 gradient:red-blue -colors 200"},
        {"interlaced", "-size 80x53 plasma:fractal -colors 64 -interlace GIF"},
        {"one bit", "-size 41x17 pattern:checkerboard -monochrome"},
        {"two bit", "-size 40x30 plasma:fractal -colors 4"},
        {"four bit", "-size 33x21 plasma:fractal -colors 16"},
        {"transparent", "-size 40x30 xc:none -fill red -draw 'circle 20 15 20 5'"},
        {"animation", "-delay 7 -size 30x20 xc:red -dispose Background ( -size 10x8 xc:blue -repage +5+4 ) "
                      "-dispose Previous ( -size 12x6 plasma:fractal -colors 8 -repage +15+12 ) "
                      "-dispose None ( -size 30x20 gradient:yellow-green -colors 32 )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".gif");
        std::string quoted; // parentheses reach ImageMagick through the shell
        for (char ch : std::string(c.args)) {
            if (ch == '(' || ch == ')') quoted += '\\';
            quoted += ch;
        }
        // Skipping leaves the whole test, so the remaining cases do not run either.
        if (!Magick(quoted + " '" + path + "'")) GTEST_SKIP() << "ImageMagick's convert is not available";
        // The same picture written again by giflib's own encoder (gifbuild), when the tool is there.
        std::vector<std::string> files = {path};
        const std::string rebuilt = dir.File(std::string(c.name) + "-giflib.gif");
        // gifbuild first dumps the file as text and then builds a GIF from that text. The file
        // joins the list only if both steps succeed. The quotes are needed because the case names
        // contain spaces.
        if (test::Run("gifbuild -d '" + path + "' > '" + rebuilt + ".txt' && gifbuild '" + rebuilt + ".txt' > '" +
                rebuilt + "'"))
            files.push_back(rebuilt);
        for (const auto& file : files) {
            SCOPED_TRACE(file);
            const auto bytes = ReadBytes(file);
            GiflibFile ref;
            std::string err;
            const bool decoded = GiflibDecode(bytes, ref, &err);
            // gifbuild's round trip does not keep every file readable (extensions it rewrites);
            // only a file giflib reads is a reference.
            if (!decoded && file == rebuilt) continue;
            // Reached with a failed decode only for the file ImageMagick wrote, and there it is an
            // error.
            ASSERT_TRUE(decoded) << err;
            for (size_t k = 0; k < ref.frames.size(); ++k) {
                SCOPED_TRACE("frame " + std::to_string(k));
                const GiflibFrame& f = ref.frames[k];
                // A non-native read, and GetPixelRGB below compares colours, so it does not matter
                // whether the frame comes back bilevel or as RGB.
                const Read r = ReadFrame(bytes, static_cast<int>(k), false);
                ASSERT_FALSE(r.aborted);
                EXPECT_EQ(r.count, static_cast<int>(ref.frames.size()));
                ASSERT_EQ(r.bmp.Width(), f.width);
                ASSERT_EQ(r.bmp.Height(), f.height);
                EXPECT_EQ(r.params.GIF_XPOS, f.left);
                EXPECT_EQ(r.params.GIF_YPOS, f.top);
                EXPECT_EQ(r.params.GIF_DELAYTIME, f.delay);
                // The enum values are numbered like the disposal codes in the file, which lets
                // them be compared as integers.
                EXPECT_EQ(static_cast<int>(r.params.GIF_ACTION), f.disposal);
                // Mismatches are counted and checked once per frame, so a broken frame gives one
                // message and not thousands. A pixel wrong in both colour and transparency counts
                // twice.
                int bad = 0;
                for (int y = 0; y < f.height; ++y)
                    for (int x = 0; x < f.width; ++x) {
                        const uint8_t i = f.index[static_cast<size_t>(y * f.width + x)];
                        // An index past the end of the table is expected as black, the same rule
                        // DamagedFiles checks.
                        const TRGB want = i < f.colors.size() ? f.colors[i] : kBlack;
                        if (r.bmp.GetPixelRGB(x, y) != want) ++bad;
                        const bool clear = f.transparent >= 0 && i == f.transparent;
                        // A missing mask means a fully opaque frame, so alpha is taken as 255. A
                        // pixel must be clear exactly when it has the transparent index, and a
                        // negative f.transparent means there is none.
                        const uint8_t alpha = r.mask ? r.mask->GetPixel(x, y) : 255;
                        if ((alpha == 0) != clear) ++bad;
                    }
                EXPECT_EQ(bad, 0);
            }
        }
    }
}

} // namespace
} // namespace vellumor::test
