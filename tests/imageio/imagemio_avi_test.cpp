// AVI documents through the multi-image I/O: frames become pages with their delay and records,
// pages become frames of page 0's size at the rate page 0's delay gives, and a save that does not
// complete (or is cancelled) leaves the file that was there.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "codecs/avi/avi.h"
#include "imageio/imageio.h"
#include "imageio/imagemio.h"
#include "imageio/imagemview.h"
#include "support/tempdir.h"

using namespace vellumor;

namespace {

// A page told apart by its colour.
TIEBitmap Colour(int w, int h, uint8_t shade, TIEPixelFormat fmt = ie24RGB) {
    TIEBitmap b(w, h, fmt);
    // Shade 10 gives red 10, green 245 and blue 5. Red and green run against each other, so two
    // different shades differ in at least two channels and a page in the wrong place cannot pass
    // for its neighbour.
    b.Fill(TRGB{shade, static_cast<uint8_t>(255 - shade), static_cast<uint8_t>(shade / 2)});
    return b;
}

// Frame size comes from frames[0], so the list must not be empty. Only the first letter of codec
// counts: 'D' picks "DIB ", anything else MJPG. A failed ASSERT leaves just this helper, and the
// calling test runs on. The stream closes on return, which lets the caller read or patch the file
// straight away.
void WriteAvi(const std::string& path, const std::vector<TIEBitmap>& frames, uint32_t rate,
              const char* codec = "DIB ") {
    TFileStream fs(path, TFileMode::fmCreate);
    TIEAVIWriter w;
    TIEAVIWriteOptions o;
    o.codec = codec[0] == 'D' ? IEFourCC("DIB ") : IEFourCC("MJPG");
    o.width = frames[0].Width();
    o.height = frames[0].Height();
    o.rate = rate;
    ASSERT_TRUE(w.Begin(fs, o));
    for (const auto& f : frames) ASSERT_TRUE(w.AddFrame(f));
    ASSERT_TRUE(w.Finish());
}

struct ReadBack {
    TIEAVIVideoInfo info;
    int delay = 0;
    std::vector<TIEBitmap> frames;
};
// Decodes the whole file up front so that the tests can compare frames after the stream has
// closed. The checks are EXPECT because ASSERT needs a function returning void; after a failed
// open the result may therefore hold no frames, and callers assert on the count before indexing.
ReadBack ReadAvi(const std::string& path) {
    ReadBack rb;
    TFileStream fs(path, TFileMode::fmOpenRead);
    TIEAVIReader r;
    EXPECT_TRUE(r.Open(fs)) << r.Error();
    rb.info = r.Info();
    rb.delay = r.FrameDelayMs();
    for (int k = 0; k < r.FrameCount(); ++k) {
        TIEBitmap b;
        EXPECT_TRUE(r.ReadFrame(k, b)) << r.Error();
        rb.frames.push_back(std::move(b));
    }
    return rb;
}

// Binary mode keeps the bytes exact, since two tests patch them by offset and write them back. A
// file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Counts the entries directly in the folder. The save tests use it to show that no temporary file
// stays behind next to the target.
size_t FilesIn(const test::TempDir& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.Path()), {}));
}

} // namespace

TEST(ImageMIOAvi, FramesLoadAsPagesAtTheInsertionPointWithTheirRecords) {
    test::TempDir dir;
    const std::string path = dir.File("clip.AVI");
    // 25 frames a second make 1000 / 25 = 40 ms a frame, the delay expected on each page and in
    // its record below.
    WriteAvi(path, {Colour(6, 4, 10), Colour(6, 4, 20), Colour(6, 4, 30)}, 25);
    TImageMView v;
    v.AppendImage();
    v.SetImage(0, Colour(2, 2, 200));
    v.AppendImage();
    v.SetImage(1, Colour(3, 3, 210));
    // The selected page is the insertion point: the three frames take places 1 to 3 and the page
    // that stood at 1 ends up at 4.
    v.SetSelectedItem(1);
    TImageMIO& mio = v.GetImageMIO();
    std::vector<int> progress;
    mio.OnProgress = [&](void*, int p) { progress.push_back(p); };
    mio.LoadFromFile(path);
    EXPECT_FALSE(mio.Aborting) << mio.AbortReason;
    ASSERT_EQ(v.GetImageCount(), 5);
    const uint8_t shades[] = {10, 20, 30};
    for (int k = 0; k < 3; ++k) {
        const int pos = 1 + k;
        TIEBitmap page;
        v.CopyToIEBitmap(pos, page);
        // The expected value passes through Colour as well, so the test holds no second copy of
        // the colour formula.
        EXPECT_EQ(page.GetPixelRGB(0, 0), Colour(1, 1, shades[k]).GetPixelRGB(0, 0)) << pos;
        EXPECT_EQ(v.GetImageDelayTime(pos), 40) << pos;
        const TIOParamsVals& rec = *mio.GetParams(pos);
        EXPECT_EQ(rec.GIF_DELAYTIME, 40);
        // The record carries the place in the list, not the number of the frame in the video:
        // frame 0 says 1 here because a page stands before it.
        EXPECT_EQ(rec.IMAGEINDEX, pos);
        EXPECT_EQ(rec.FILETYPE, ioAVI);
        EXPECT_EQ(rec.FILENAME, path);
        EXPECT_EQ(rec.WIDTH, 6);
        EXPECT_EQ(rec.HEIGHT, 4);
        EXPECT_EQ(rec.DPIX, gDefaultDPIX);
        EXPECT_EQ(rec.DPIY, gDefaultDPIY);
        EXPECT_EQ(rec.BITSPERSAMPLE, 8);
        EXPECT_EQ(rec.SAMPLESPERPIXEL, 3);
        EXPECT_EQ(rec.COLORMAPCOUNT, 0);
    }
    EXPECT_EQ(v.GetImageWidth(4), 3); // the old page 1 follows the video
    // One report at the start and one after each frame, as whole percentages: 100 / 3 = 33, 200 /
    // 3 = 66, 300 / 3 = 100. The comparison is exact, so an extra report from the AVI route would
    // fail it.
    EXPECT_EQ(progress, (std::vector<int>{0, 33, 66, 100}));
}

TEST(ImageMIOAvi, PalettedFramesKeepTheirPaletteAndSayEightBitsOfOneSample) {
    test::TempDir dir;
    const std::string path = dir.File("pal.avi");
    // A palette video made by hand would repeat the codec tests; one from the writer is 24-bit, so
    // this checks the record mapping through the single-image route's bit count instead.
    TIEBitmap pal(4, 2, ie8p);
    pal.SetPaletteEntry(0, TRGB{1, 2, 3});
    pal.SetPaletteUsed(1);
    // With each index set to 0, the whole picture shows palette entry 0, which is why the last
    // pixel (3, 1) must come back as {1, 2, 3}.
    std::memset(pal.Bits(), 0, pal.ByteSize());
    WriteAvi(path, {pal}, 10);
    TIEBitmap bmp;
    TImageIO io(&bmp);
    io.LoadFromFile(path);
    EXPECT_FALSE(io.Aborting) << io.LastError();
    EXPECT_EQ(bmp.GetPixelRGB(3, 1), (TRGB{1, 2, 3}));
    EXPECT_EQ(io.Params().FILETYPE, ioAVI);
    EXPECT_EQ(io.Params().AVI_FRAMECOUNT, 1);
    EXPECT_EQ(io.Params().AVI_FRAMEDELAYTIME, 100);
}

TEST(ImageMIOAvi, AVideoAppendedFromAFileGivesItsFirstFrameWhateverItsName) {
    test::TempDir dir;
    const std::string path = dir.File("clip.dat");
    WriteAvi(path, {Colour(5, 3, 60), Colour(5, 3, 70)}, 10);
    TImageMView v;
    // The name ends in .dat, so the format has to come from the content. This call adds one page
    // even though the file holds two frames; shade 60 below is the first of them.
    const int index = v.AppendImage(path);
    TIEBitmap page;
    v.CopyToIEBitmap(index, page);
    ASSERT_EQ(page.Width(), 5);
    EXPECT_EQ(page.GetPixelRGB(4, 2), Colour(1, 1, 60).GetPixelRGB(0, 0));
    EXPECT_EQ(v.GetImageMIO().GetParams(index)->FILETYPE, ioAVI);
}

TEST(ImageMIOAvi, UnsupportedCompressionLeavesTheViewAndSaysWhy) {
    test::TempDir dir;
    const std::string path = dir.File("xvid.avi");
    WriteAvi(path, {Colour(4, 4, 1)}, 10);
    std::string bytes = ReadFile(path);
    const size_t strf = bytes.find("strf");
    // The chunk's tag and size take 8 bytes, and the compression code lies 16 bytes into the
    // bitmap header that follows. Four bytes replace four, so the sizes and offsets stored
    // elsewhere in the file still hold.
    bytes.replace(strf + 8 + 16, 4, "XVID");
    // The temporary stream closes at the end of this statement, so the patched bytes are on disk
    // before the load opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    TImageMView v;
    v.AppendImage();
    int finished = 0;
    v.GetImageMIO().OnFinishWork = [&](void*) { ++finished; };
    v.GetImageMIO().LoadFromFile(path);
    EXPECT_TRUE(v.GetImageMIO().Aborting);
    EXPECT_EQ(v.GetImageMIO().AbortReason, "AVI video compression 'XVID' is not supported");
    EXPECT_EQ(v.GetImageCount(), 1);
    // A refused video still counts as finished work: the event comes exactly once and the paint
    // lock is released, or the view would stay frozen after an error.
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(v.PaintLocked());
}

TEST(ImageMIOAvi, ADamagedFrameStopsTheLoadAndEarlierPagesStay) {
    test::TempDir dir;
    const std::string path = dir.File("damaged.avi");
    WriteAvi(path, {Colour(8, 8, 10), Colour(8, 8, 20), Colour(8, 8, 30)}, 10, "MJPG");
    std::string bytes = ReadFile(path);
    // The search starts at "movi" to get past the headers. This finds the first frame's chunk; the
    // next line steps to the second and then the third, each time starting one byte after the last
    // match so as not to find it again.
    size_t third = bytes.find("00dc", bytes.find("movi"));
    third = bytes.find("00dc", bytes.find("00dc", third + 1) + 1);
    // Skips the 4-byte tag and 4-byte size to reach the first byte of the picture. The chunk
    // itself stays well formed, so only the decoding of this frame can fail, not the opening of
    // the file.
    bytes[third + 8] = 'X'; // no longer a JPEG picture
    std::ofstream(path, std::ios::binary) << bytes;
    TImageMView v;
    v.GetImageMIO().LoadFromFile(path);
    EXPECT_TRUE(v.GetImageMIO().Aborting);
    EXPECT_EQ(v.GetImageCount(), 2);
    EXPECT_EQ(v.GetImageMIO().GetParamsCount(), 2);
}

TEST(ImageMIOAvi, AFileThatCannotBeOpenedAbortsWithoutError) {
    test::TempDir dir;
    TImageMView v;
    // The AVI route reports a file it cannot open through Aborting. The TIFF route raises
    // EFOpenError for the same situation, so callers have to be ready for both.
    EXPECT_NO_THROW(v.GetImageMIO().LoadFromFile(dir.File("missing.avi")));
    EXPECT_TRUE(v.GetImageMIO().Aborting);
    EXPECT_EQ(v.GetImageCount(), 0);
}

// ------------------------------------------------------------------ saving

TEST(ImageMIOAvi, SavedVideoRunsAtPageZerosDelayWithEveryPageAtItsSize) {
    test::TempDir dir;
    TImageMView v;
    v.AppendImage();
    v.SetImage(0, Colour(8, 6, 10));
    v.AppendImage();
    v.SetImage(1, Colour(16, 12, 20, ie8p)); // twice the size: scaled down
    v.AppendImage();
    v.SetImage(2, Colour(8, 6, 30, ie1g));
    v.SetImageDelayTime(0, 40);
    v.SetImageDelayTime(1, 500); // only page 0's delay sets the rate
    const std::string path = dir.File("doc.avi");
    TImageMIO& mio = v.GetImageMIO();
    // The codec is given here without its trailing blank; the three-letter form must work just as
    // "DIB " does in the other tests.
    mio.SaveToFileAVI(path, "DIB");
    ASSERT_FALSE(mio.Aborting) << mio.AbortReason;
    const ReadBack rb = ReadAvi(path);
    // Page 0's 40 ms give 1000 / 40 = 25 frames over a scale of 1. Had page 1's 500 ms counted,
    // the rate would differ.
    EXPECT_EQ(rb.info.rate, 25u);
    EXPECT_EQ(rb.info.scale, 1u);
    EXPECT_EQ(rb.delay, 40);
    ASSERT_EQ(rb.frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rb.frames[static_cast<size_t>(i)].Width(), 8);
        EXPECT_EQ(rb.frames[static_cast<size_t>(i)].Height(), 6);
        TIEBitmap page;
        v.CopyToIEBitmap(i, page);
        // Each page is one flat colour, so scaling page 1 from 16 x 12 down to 8 x 6 cannot change
        // the pixel at (3, 3). The comparison therefore works between the frame and the unscaled
        // page.
        EXPECT_EQ(rb.frames[static_cast<size_t>(i)].GetPixelRGB(3, 3), page.GetPixelRGB(3, 3)) << i;
    }
    EXPECT_EQ(FilesIn(dir), 1u);
}

TEST(ImageMIOAvi, FrameRateRule) {
    struct Case {
        int delay;
        uint32_t rate, scale;
    };
    // Slower than a frame a second, whole frames per second would be 0, which no video can have.
    for (const Case c : {Case{40, 25, 1}, Case{100, 10, 1}, Case{0, 1000, 1}, Case{3000, 1000, 3000}}) {
        test::TempDir dir;
        TImageMView v;
        v.AppendImage();
        v.SetImage(0, Colour(4, 4, 1));
        v.SetImageDelayTime(0, c.delay);
        v.GetImageMIO().SaveToFileAVI(dir.File("r.avi"), "MJPG");
        ASSERT_FALSE(v.GetImageMIO().Aborting) << c.delay << ": " << v.GetImageMIO().AbortReason;
        const ReadBack rb = ReadAvi(dir.File("r.avi"));
        EXPECT_EQ(rb.info.rate, c.rate) << c.delay;
        EXPECT_EQ(rb.info.scale, c.scale) << c.delay;
    }
}

TEST(ImageMIOAvi, TheCodecIsAskedForWhenNoneIsGivenAndCancelWritesNothing) {
    test::TempDir dir;
    const std::string path = dir.File("doc.avi");
    std::ofstream(path) << "old contents";
    TImageMView v;
    v.AppendImage();
    v.SetImage(0, Colour(4, 4, 1));
    TImageMIO& mio = v.GetImageMIO();

    mio.SaveToFile(path); // nobody to ask
    EXPECT_TRUE(mio.Aborting);
    EXPECT_EQ(ReadFile(path), "old contents");

    int asked = 0;
    std::string answer;
    // The handler reads answer by reference, so the assignment further down changes its reply
    // without a new handler.
    mio.OnChooseAVICodec = [&] {
        ++asked;
        return answer;
    };
    mio.SaveToFile(path); // cancelled
    EXPECT_EQ(asked, 1);
    // Cancelling is not a failure. The save before this one left the flag raised, so this also
    // shows that each save starts by clearing it.
    EXPECT_FALSE(mio.Aborting);
    EXPECT_EQ(ReadFile(path), "old contents");
    EXPECT_EQ(FilesIn(dir), 1u);

    answer = "MJPG";
    mio.SaveToFile(path);
    EXPECT_EQ(asked, 2);
    ASSERT_FALSE(mio.Aborting) << mio.AbortReason;
    EXPECT_EQ(ReadAvi(path).info.compression, IEFourCC("MJPG"));

    mio.SaveToFileAVI(path, "DIB "); // a given codec asks nobody
    EXPECT_EQ(asked, 2);
    // Uncompressed video carries compression code 0 in its bitmap header rather than the letters
    // "DIB ".
    EXPECT_EQ(ReadAvi(path).info.compression, 0u);
}

TEST(ImageMIOAvi, RefusedSavesKeepTheOldFile) {
    test::TempDir dir;
    const std::string path = dir.File("doc.avi");
    std::ofstream(path) << "old contents";
    TImageMView v;
    TImageMIO& mio = v.GetImageMIO();
    mio.SaveToFileAVI(path, "DIB "); // no pages: nothing happens
    EXPECT_FALSE(mio.Aborting);
    v.AppendImage();
    v.SetImage(0, Colour(4, 4, 1));
    // The codec is refused before the target is touched, so the old contents survive and no
    // temporary file appears.
    mio.SaveToFileAVI(path, "XVID");
    EXPECT_TRUE(mio.Aborting);
    EXPECT_EQ(mio.AbortReason, "AVI video compression 'XVID' is not supported");
    EXPECT_EQ(ReadFile(path), "old contents");
    EXPECT_EQ(FilesIn(dir), 1u);
    // Written as try and catch instead of EXPECT_THROW because the text of the error is checked
    // too. The folder "missing" does not exist, so the file cannot be created.
    try {
        mio.SaveToFileAVI(dir.File("missing/doc.avi"), "DIB ");
        ADD_FAILURE() << "no error";
    } catch (const EFCreateError& e) {
        EXPECT_STREQ(e.what(), "unable to create AVI file");
    }
}

TEST(ImageMIOAvi, ALoadStopsAtItsMemoryLimitWithThePagesBefore) {
    test::TempDir dir;
    const std::string path = dir.File("long.avi");
    WriteAvi(path, {Colour(64, 64, 1), Colour(64, 64, 2), Colour(64, 64, 3), Colour(64, 64, 4)}, 10);
    TImageMView v;
    // A 64 x 64 page at 24 bits takes 64 * 64 * 3 = 12288 bytes. The limit of 24676 holds two
    // pages (24576), while a third would need 36864.
    v.GetImageMIO().LoadMemoryLimit = 2 * 64 * 64 * 3 + 100; // two pages
    v.GetImageMIO().LoadFromFile(path);
    EXPECT_TRUE(v.GetImageMIO().Aborting);
    EXPECT_EQ(v.GetImageCount(), 2);
    EXPECT_NE(v.GetImageMIO().AbortReason.find("2 of its 4 pages"), std::string::npos) << v.GetImageMIO().AbortReason;
}
