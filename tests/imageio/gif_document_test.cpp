// GIF documents through the multi-image and single-image components: frames composed into pages
// (every disposal), delays and background, saving as an animation, and a cost that grows with the
// document's size only.
#include "codecs/gif/gif.h"
#include "imageio/formats.h"
#include "imageio/gif_status.h"
#include "imageio/imageio.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/counting_stream.h"
#include "support/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace vellumor::test {
namespace {

const TRGB kRed = TRGB::FromRGB(255, 0, 0);
const TRGB kBlue = TRGB::FromRGB(0, 0, 255);
const TRGB kGreen = TRGB::FromRGB(0, 255, 0);
const TRGB kGray = TRGB::FromRGB(128, 128, 128);

TIEBitmap Solid(int w, int h, TRGB c) {
    TIEBitmap b(w, h, ie24RGB);
    b.Fill(c);
    return b;
}

// x and y place the frame on the canvas. The delay is in hundredths of a second, so a 5 given here
// is read back as 50 ms.
struct FrameFields {
    TIEBitmap bmp;
    int x, y;
    TIEGIFAction action;
    int delay;
};

// An animation written frame by frame with our own writer; the background is gray.
std::vector<uint8_t> Animation(const std::vector<FrameFields>& frames) {
    TMemoryStream ms;
    // The progress record only points at this flag, so the flag has to outlive all the writer
    // calls below.
    bool ab = false;
    TProgressRec p;
    p.Aborting = &ab;
    for (size_t i = 0; i < frames.size(); ++i) {
        TIOParamsVals params;
        params.BITSPERSAMPLE = 8;
        params.GIF_XPOS = frames[i].x;
        params.GIF_YPOS = frames[i].y;
        params.GIF_ACTION = frames[i].action;
        params.GIF_DELAYTIME = frames[i].delay;
        params.GIF_BACKGROUND = kGray;
        // Index i equals the number of frames already in the stream, so each insertion lands at
        // the end.
        params.SetImageIndex(static_cast<int>(i));
        // An insertion works on the GIF written so far, so the stream has to be handed over from
        // its first byte and not from where the last write stopped.
        ms.SetPosition(0);
        if (i == 0)
            WriteGIFStream(ms, frames[i].bmp, params, p);
        else
            _InsertGIFImStream(ms, frames[i].bmp, params, p);
    }
    // Checked once after the loop; an EXPECT lets the function go on and return its bytes.
    EXPECT_FALSE(ab);
    return ms.Data();
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& d) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

// A bitmap without an alpha channel counts as opaque everywhere, so callers need not ask first
// whether one exists.
uint8_t AlphaAt(const TIEBitmap& b, int x, int y) {
    const TIEBitmap* a = b.AlphaChannelOrNull();
    return a ? a->GetScanLine(y)[x] : 255;
}

TEST(GifDocument, FramesComposeWithEveryDisposal) {
    TempDir dir;
    const std::string path = dir.File("anim.gif");
    // Red screen kept (one gray pixel puts the background colour in its table); a blue square restored
    // away; a green corner cleared to the background; a dot.
    TIEBitmap screen = Solid(20, 10, kRed);
    screen.FillRect(19, 9, 19, 9, kGray);
    WriteFile(path, Animation({{screen, 0, 0, ioGIF_DontRemove, 0},
                               {Solid(4, 4, kBlue), 5, 2, ioGIF_RestorePrev, 5},
                               {Solid(2, 2, kGreen), 0, 0, ioGIF_DrawBackground, 0},
                               {Solid(1, 1, kWhite), 10, 5, ioGIF_None, 7}}));
    TImageMView view;
    TImageMIO& mio = view.GetImageMIO();
    mio.LoadFromFile(path);
    ASSERT_FALSE(mio.Aborting);
    ASSERT_EQ(view.GetImageCount(), 4);
    // Each page has the size of the canvas, even where the stored frame is 4 by 4 or a single
    // pixel. The record describes the composed page and not the stored frame, so the position is 0
    // although the blue square was written at x = 5.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(view.GetImageWidth(i), 20);
        EXPECT_EQ(view.GetImageHeight(i), 10);
        const TIOParamsVals& rec = *mio.GetParams(i);
        EXPECT_EQ(rec.GIF_ACTION, ioGIF_DrawBackground);
        EXPECT_EQ(rec.GIF_XPOS, 0);
        EXPECT_EQ(rec.FILETYPE, ioGIF);
        EXPECT_EQ(rec.GIF_IMAGECOUNT, 4);
        EXPECT_EQ(view.GetImageBackground(i), kGray);
    }
    // Delays: 0 takes the page before's (100 ms for the first).
    EXPECT_EQ(view.GetImageDelayTime(0), 100);
    // The stored delays are 0, 5, 0 and 7. Page 1 gives 5 * 10 = 50 ms, page 2 has none and takes
    // over those 50 ms, and page 3 gives 70 ms.
    EXPECT_EQ(view.GetImageDelayTime(1), 50);
    EXPECT_EQ(view.GetImageDelayTime(2), 50);
    EXPECT_EQ(view.GetImageDelayTime(3), 70);

    TIEBitmap p1, p2, p3;
    view.CopyToIEBitmap(1, p1);
    view.CopyToIEBitmap(2, p2);
    view.CopyToIEBitmap(3, p3);
    // The blue square covers x 5 to 8 and y 2 to 5, so (6, 3) lies inside it and (4, 3) just to
    // its left.
    EXPECT_EQ(p1.GetPixelRGB(6, 3), kBlue);
    EXPECT_EQ(p1.GetPixelRGB(4, 3), kRed);
    // The blue square was to be restored to what was under it.
    EXPECT_EQ(p2.GetPixelRGB(6, 3), kRed);
    EXPECT_EQ(p2.GetPixelRGB(1, 1), kGreen);
    // The green corner went back to the background, transparent.
    EXPECT_EQ(p3.GetPixelRGB(1, 1), kGray);
    // A cleared area keeps the background colour in its pixels and is marked only through alpha 0.
    // The pixel at (5, 5) shows that the rest of the page stays opaque.
    EXPECT_EQ(AlphaAt(p3, 1, 1), 0);
    EXPECT_EQ(AlphaAt(p3, 5, 5), 255);
    EXPECT_EQ(p3.GetPixelRGB(10, 5), kWhite);
    EXPECT_EQ(p3.GetPixelRGB(6, 3), kRed);

    // The single-image component loads frame k composed the same way.
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        TIEBitmap bmp;
        TImageIO io(&bmp);
        // The index has to be set before the load, since it selects the frame up to which the
        // pages are composed.
        io.Params().SetImageIndex(k);
        io.LoadFromFile(path);
        ASSERT_FALSE(io.Aborting) << io.LastError();
        TIEBitmap page;
        view.CopyToIEBitmap(k, page);
        // Has to hold before the pixel loop, which reads both bitmaps at the same coordinates.
        ASSERT_EQ(bmp.Width(), page.Width());
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x)
                ASSERT_EQ(bmp.GetPixelRGB(x, y), page.GetPixelRGB(x, y)) << x << "," << y;
        EXPECT_EQ(io.Params().GIF_IMAGEINDEX, k);
        EXPECT_EQ(io.Params().FILETYPE, ioGIF);
    }
}

// Composed pages equal ImageMagick's -coalesce wherever both are opaque.
TEST(GifDocument, PagesMatchImageMagickCoalesce) {
    if (std::system("command -v convert >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ImageMagick's convert is not available";
    TempDir dir;
    // The command builds five frames with different disposals, offsets and a partly transparent
    // circle. It then expands them into one file per page, f-0.rgba and onwards, each holding four
    // raw bytes per pixel.
    const std::string path = dir.File("im.gif");
    const std::string cmd =
        "convert -delay 5 -size 40x30 plasma:fractal -colors 64 -dispose Previous \\( -size 10x8 xc:blue "
        "-repage +5+4 \\) "
        "-dispose Background \\( -size 12x6 plasma:fractal -colors 8 -repage +15+12 \\) -dispose None "
        "\\( -size 8x8 xc:none -fill red -draw 'circle 4 4 4 1' -repage +30+20 \\) \\( -size 6x6 xc:yellow "
        "-repage +1+1 \\) '" +
        path + "' && convert '" + path + "' -coalesce +adjoin -depth 8 'rgba:" + dir.File("f-%d.rgba") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    TImageMView view;
    view.GetImageMIO().LoadFromFile(path);
    ASSERT_FALSE(view.GetImageMIO().Aborting);
    ASSERT_EQ(view.GetImageCount(), 5);
    for (int k = 0; k < view.GetImageCount(); ++k) {
        SCOPED_TRACE("page " + std::to_string(k));
        std::ifstream in(dir.File("f-" + std::to_string(k) + ".rgba"), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::vector<uint8_t> ref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        TIEBitmap page;
        view.CopyToIEBitmap(k, page);
        // Guards the indexing below: a 40 by 30 page needs 40 * 30 * 4 = 4800 bytes. A reference
        // file that could not be opened reads as empty and stops here too.
        ASSERT_EQ(ref.size(), static_cast<size_t>(page.Width()) * page.Height() * 4);
        int bad = 0, compared = 0;
        for (int y = 0; y < page.Height(); ++y)
            for (int x = 0; x < page.Width(); ++x) {
                const uint8_t* r = &ref[(static_cast<size_t>(y) * page.Width() + x) * 4];
                const bool ourOpaque = AlphaAt(page, x, y) == 255;
                // A pixel opaque on one side only counts as bad. Colours are compared only where
                // both are opaque, because the colour beneath a transparent pixel has no visible
                // meaning.
                if ((r[3] == 255) != ourOpaque) ++bad;
                if (!ourOpaque || r[3] != 255) continue;
                ++compared;
                if (page.GetPixelRGB(x, y) != TRGB::FromRGB(r[0], r[1], r[2])) ++bad;
            }
        EXPECT_EQ(bad, 0);
        // Without this a page transparent on both sides would pass with no colour compared.
        EXPECT_GT(compared, 0);
    }
}

TEST(GifDocument, SavesAsLoopingAnimationAndLoadsBack) {
    TempDir dir;
    TImageMView view;
    TImageMIO& mio = view.GetImageMIO();
    const std::vector<TRGB> colors = {kRed, kGreen, kBlue};
    for (int i = 0; i < 3; ++i) {
        const int at = view.AppendImage();
        view.SetImage(at, Solid(16 + i, 9, colors[static_cast<size_t>(i)]));
        // Stored in hundredths of a second, 10, 20 and 30, and read back below as 100, 200 and 300
        // ms.
        mio.GetParams(at)->GIF_DELAYTIME = 10 * (i + 1);
    }
    const std::string path = dir.File("saved.gif");
    mio.SaveToFile(path);
    ASSERT_FALSE(mio.Aborting);
    EXPECT_TRUE(_CheckGIFAnimate(path));
    // The frames are counted in the file itself, so a fault in saving can be told from one in
    // loading.
    EXPECT_EQ(EnumGIFIm(path), 3);

    TImageMView back;
    back.GetImageMIO().LoadFromFile(path);
    ASSERT_EQ(back.GetImageCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back.GetImageDelayTime(i), 100 * (i + 1));
        TIEBitmap page;
        back.CopyToIEBitmap(i, page);
        EXPECT_EQ(page.GetPixelRGB(i, 3), colors[static_cast<size_t>(i)]);
    }
    // The stream save writes the same frames without the looping extension.
    TMemoryStream ms;
    mio.SaveToStreamGIF(ms);
    ASSERT_FALSE(mio.Aborting);
    TImageMView fromStream;
    // The save leaves the position after the data, and the load starts from wherever the stream
    // stands.
    ms.SetPosition(0);
    fromStream.GetImageMIO().LoadFromStreamGIF(ms);
    EXPECT_EQ(fromStream.GetImageCount(), 3);
    EXPECT_EQ(std::string(ms.Data().begin(), ms.Data().begin() + 6), "GIF89a");
}

TEST(GifDocument, DamagedFilesKeepWhatCameThrough) {
    TempDir dir;
    auto bytes =
        Animation({{Solid(30, 30, kRed), 0, 0, ioGIF_None, 0}, {Solid(30, 30, kBlue), 0, 0, ioGIF_None, 0}});
    // The second frame cut in its pixel data: still a page.
    bytes.resize(bytes.size() - 10);
    const std::string cut = dir.File("cut.gif");
    WriteFile(cut, bytes);
    TImageMView view;
    view.GetImageMIO().LoadFromFile(cut);
    EXPECT_EQ(view.GetImageCount(), 2);
    // Not a GIF: no page.
    const std::string junk = dir.File("junk.gif");
    // The signature is right, but 8 bytes cannot hold the 13 bytes of signature and screen
    // descriptor.
    WriteFile(junk, {'G', 'I', 'F', '8', '9', 'a', 0, 0});
    TImageMView none;
    none.GetImageMIO().LoadFromFile(junk);
    EXPECT_EQ(none.GetImageCount(), 0);
}

// A long document is saved and loaded in one pass: no frame rereads or rewrites what came before.
TEST(GifDocument, LongDocumentsCostOnePass) {
    constexpr int kPages = 1000;
    TImageMView view;
    TImageMIO& mio = view.GetImageMIO();
    for (int i = 0; i < kPages; ++i) {
        const int at = view.AppendImage();
        TIEBitmap b(24, 16, ie1g);
        b.Fill(kWhite);
        // A bar four pixels wide moves with the page number. Its right edge reaches at most 19 + 3
        // = 22, inside the width of 24.
        b.FillRect(i % 20, 2, i % 20 + 3, 12, kBlack);
        view.SetImageMove(at, std::move(b));
        mio.GetParams(at)->BITSPERSAMPLE = 1;
    }
    CountingStream out;
    mio.SaveToStreamGIF(out);
    ASSERT_FALSE(mio.Aborting);
    const int64_t size = out.inner.Size();
    EXPECT_EQ(out.read, 0);
    // The slack of 16 bytes allows for a small fixed amount of rewriting. One byte rewritten per
    // page would already cost about 1000 and fail.
    EXPECT_LE(out.written, size + 16);

    CountingStream in;
    // The data goes straight into the inner stream, so only the load goes through the counting
    // one.
    in.inner.Write(out.inner.Data().data(), size);
    in.inner.SetPosition(0);
    TImageMView back;
    back.GetImageMIO().LoadFromStreamGIF(in);
    ASSERT_EQ(back.GetImageCount(), kPages);
    // Three passes over the data are allowed. Rereading from the start for each page would cost
    // about 500 times the size with 1000 pages.
    EXPECT_LE(in.read, 3 * size);
    TIEBitmap last;
    back.CopyToIEBitmap(kPages - 1, last);
    // The last page is number 999, and 999 % 20 = 19, so its bar starts at x = 19; row 5 lies
    // within its rows 2 to 12.
    EXPECT_EQ(last.GetPixelRGB((kPages - 1) % 20, 5), kBlack);
}

} // namespace
} // namespace vellumor::test

namespace vellumor::test {
namespace {

TEST(GifSingleImage, SavesOneFrameAndLoadsFrameK) {
    TempDir dir;
    TIEBitmap bmp = Solid(12, 7, kBlue);
    TImageIO io(&bmp);
    io.Params().BITSPERSAMPLE = 4;
    io.SaveToFileGIF(dir.File("one.gif"));
    ASSERT_FALSE(io.Aborting) << io.LastError();
    EXPECT_EQ(EnumGIFIm(dir.File("one.gif")), 1);
    TIEBitmap back;
    TImageIO in(&back);
    in.LoadFromFileGIF(dir.File("one.gif"));
    ASSERT_FALSE(in.Aborting) << in.LastError();
    EXPECT_EQ(back.GetPixelRGB(11, 6), kBlue);
    EXPECT_EQ(in.Params().GIF_IMAGECOUNT, 1);
    // The depth comes from the file, since the second component was never given one.
    EXPECT_EQ(in.Params().BITSPERSAMPLE, 4);
}

// The registry's GIF entry reads and writes only while the coders are installed.
TEST(GifSingleImage, RegistryFollowsTheCoders) {
    ASSERT_NE(IEFileFormatGetInfo(ioGIF), nullptr); // the registry exists (and has installed the coders)
    // These pointers are global, so they are saved here and put back before the last checks;
    // otherwise later tests would find GIF without its coders.
    const TGIFLZWDecompFunc dec = DefGIF_LZWDECOMPFUNC;
    const TGIFLZWCompFunc enc = DefGIF_LZWCOMPFUNC;
    DefGIF_LZWCOMPFUNC = nullptr;
    // The registry entry is brought into line by this call, so it has to follow each change of the
    // pointers. Removing the compressor alone leaves reading in place, which shows that the two
    // directions are independent.
    IEUpdateGIFStatus();
    EXPECT_TRUE(IEFileFormatGetInfo(ioGIF)->CanRead());
    EXPECT_FALSE(IEFileFormatGetInfo(ioGIF)->CanWrite());
    DefGIF_LZWDECOMPFUNC = nullptr;
    IEUpdateGIFStatus();
    EXPECT_FALSE(IEFileFormatGetInfo(ioGIF)->CanRead());
    DefGIF_LZWDECOMPFUNC = dec;
    DefGIF_LZWCOMPFUNC = enc;
    IEUpdateGIFStatus();
    EXPECT_TRUE(IEFileFormatGetInfo(ioGIF)->CanRead());
    EXPECT_TRUE(IEFileFormatGetInfo(ioGIF)->CanWrite());
}

} // namespace
} // namespace vellumor::test
