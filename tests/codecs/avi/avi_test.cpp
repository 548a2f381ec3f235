// AVI reader and writer: frame layouts, our files read by ffmpeg, ffmpeg's files read by us, the
// OpenDML continuation lists and indexes, and damaged or hostile files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "avi_test_util.h"
#include "codecs/avi/avi.h"
#include "codecs/image_oracle.h"
#include "codecs/jpeg/jpeg.h"
#include "support/documents.h"
#include "support/tempdir.h"

using namespace vellumor;
using namespace vellumor::test;

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body; in a helper it would only leave the helper and the test would go on.
#define NEEDS_FFMPEG() \
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"

// What ReadAll found out. When opened is false, info and delay keep their defaults. When allRead
// is false, frames holds the pictures that came before the first frame that failed.
struct Decoded {
    bool opened = false;
    TIEAVIVideoInfo info;
    std::vector<TIEBitmap> frames;
    bool allRead = true;
    std::string error;
    int delay = 0;
};

// Opens the bytes and decodes the frames in order, stopping at the first failure, so frames is
// always an unbroken run from frame 0. The error text comes from Open at first and is replaced by
// that of the failed frame. Callers check opened and allRead before they trust the frame count.
Decoded ReadAll(const std::vector<uint8_t>& bytes) {
    Decoded d;
    TSpanStream s(bytes);
    TIEAVIReader r;
    d.opened = r.Open(s);
    d.error = r.Error();
    if (!d.opened) return d;
    d.info = r.Info();
    d.delay = r.FrameDelayMs();
    for (int k = 0; k < r.FrameCount(); ++k) {
        TIEBitmap b;
        if (!r.ReadFrame(k, b)) {
            d.allRead = false;
            d.error = r.Error();
            break;
        }
        d.frames.push_back(std::move(b));
    }
    return d;
}

// Writes the pages to memory and returns the finished file. Only the first letter of codec counts:
// 'D' gives uncompressed frames, anything else Motion-JPEG. Width and height come from pages[0],
// so the list must not be empty. A small riffLimit forces continuation lists without large files.
std::vector<uint8_t> Write(const std::vector<TIEBitmap>& pages, const char* codec, uint32_t rate = 10,
                           uint64_t riffLimit = uint64_t{1} << 30) {
    TMemoryStream ms;
    TIEAVIWriter w;
    TIEAVIWriteOptions o;
    o.codec = IEFourCC(codec[0] == 'D' ? "DIB " : "MJPG");
    o.width = pages[0].Width();
    o.height = pages[0].Height();
    o.rate = rate;
    o.jpegQuality = 90;
    o.riffLimit = riffLimit;
    // EXPECT rather than ASSERT here and below, because ASSERT returns without a value and this
    // function returns the file.
    EXPECT_TRUE(w.Begin(ms, o)) << w.Error();
    for (const auto& p : pages) EXPECT_TRUE(w.AddFrame(p)) << w.Error();
    EXPECT_TRUE(w.Finish()) << w.Error();
    return ms.TakeData();
}

// Each page is asked for with its own last argument, 1, 2, 3 and so on. The tests compare frames
// by position, so they depend on pages that differ: a swapped or repeated frame must show up.
std::vector<TIEBitmap> Pictures(int w, int h, int n, TIEPixelFormat fmt = ie24RGB) {
    std::vector<TIEBitmap> v;
    for (int i = 0; i < n; ++i) v.push_back(NoisyPicture(w, h, fmt, static_cast<uint32_t>(i + 1)));
    return v;
}

TRGB Px(const TIEBitmap& b, int x, int y) { return b.GetPixelRGB(x, y); }

} // namespace

// ------------------------------------------------------------------ uncompressed layouts

// 3 x 2 frames, so rows carry padding and the row order shows. Every case stores the same picture:
// top row red, green, blue; bottom row white, black, (0x84, 0x10, 0x08) where the format can hold it.
TEST(AviReader, UncompressedLayoutsGiveTheSamePicture) {
    const TRGB top[3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}}; // TRGB is blue, green, red
    const TRGB palBottom[3] = {{255, 255, 255}, {0, 0, 0}, {8, 16, 132}};
    // Six entries of four bytes, blue, green, red and a zero: 0 red, 1 green, 2 blue, 3 white, 4
    // black, 5 the dark red. The indexed frames below therefore use 0, 1, 2 for the top row and 3,
    // 4, 5 for the bottom row.
    const std::vector<uint8_t> pal = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 8, 16, 132, 0};
    struct Case {
        const char* what;
        int bits;
        uint32_t compression;
        bool topDown;
        std::vector<uint8_t> extra;
        std::vector<uint8_t> frame; // rows in file order
        TRGB bottom[3];
    };
    // Rows are padded to a multiple of four bytes: three 24-bit pixels take 9 bytes and are stored
    // as 12, and three 4-bit pixels take 2 and are stored as 4. The case without padding has 18
    // bytes of data in place of 24. The 9 in each 32-bit pixel must not reach the picture. The
    // 16-bit results repeat the top bits in the low ones: red 16 of 31 gives 16 * 8 + 16 / 4 =
    // 132, and six-bit green 2 gives 8.
    const Case cases[] = {
        {"24-bit bottom-up", 24, 0, false, {},
         {255, 255, 255, 0, 0, 0, 8, 16, 132, 0, 0, 0, /**/ 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0},
         {palBottom[0], palBottom[1], palBottom[2]}},
        {"24-bit top-down", 24, 0, true, {},
         {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0, /**/ 255, 255, 255, 0, 0, 0, 8, 16, 132, 0, 0, 0},
         {palBottom[0], palBottom[1], palBottom[2]}},
        {"24-bit rows without padding", 24, 0, true, {},
         {0, 0, 255, 0, 255, 0, 255, 0, 0, /**/ 255, 255, 255, 0, 0, 0, 8, 16, 132},
         {palBottom[0], palBottom[1], palBottom[2]}},
        {"32-bit", 32, 0, false, {},
         {255, 255, 255, 9, 0, 0, 0, 9, 8, 16, 132, 9, /**/ 0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0, 9},
         {palBottom[0], palBottom[1], palBottom[2]}},
        {"16-bit 5-5-5", 16, 0, false, {},
         // 0x7FFF white, 0 black, 0x4042 = red 16, green 2, blue 2
         {0xFF, 0x7F, 0, 0, 0x42, 0x40, 0, 0, /**/ 0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0, 0},
         {{255, 255, 255}, {0, 0, 0}, {16, 16, 132}}},
        {"16-bit 5-6-5 bit fields", 16, 3, false, {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0},
         // 0xFFFF white, 0 black, 0x8041 = red 16, green 2, blue 1
         {0xFF, 0xFF, 0, 0, 0x41, 0x80, 0, 0, /**/ 0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0, 0},
         {{255, 255, 255}, {0, 0, 0}, {8, 8, 132}}},
        {"8-bit palette bottom-up", 8, 0, false, pal, {3, 4, 5, 0, /**/ 0, 1, 2, 0}, {palBottom[0], palBottom[1], palBottom[2]}},
        {"8-bit palette top-down", 8, 0, true, pal, {0, 1, 2, 0, /**/ 3, 4, 5, 0}, {palBottom[0], palBottom[1], palBottom[2]}},
        {"4-bit palette", 4, 0, false, pal, {0x34, 0x50, 0, 0, /**/ 0x01, 0x20, 0, 0}, {palBottom[0], palBottom[1], palBottom[2]}},
    };
    for (const Case& c : cases) {
        THandAvi a;
        // A negative height in the bitmap header means that the first row stored is the top one.
        // The width is left at its default, which the checks below need to be 3.
        a.height = c.topDown ? -2 : 2;
        a.bitCount = c.bits;
        a.compression = c.compression;
        a.extra = c.extra;
        // The palette holds 24 bytes, so 6 entries. A zero here would stand for a full palette of
        // 256 or 16 entries, more than the file contains.
        a.clrUsed = c.bits <= 8 ? 6 : 0;
        // The same data is stored twice and the second copy is the one checked, so a reader that
        // only gets the first chunk right does not pass.
        a.frames = {c.frame, c.frame};
        const Decoded d = ReadAll(BuildAvi(a));
        ASSERT_TRUE(d.opened) << c.what << ": " << d.error;
        ASSERT_TRUE(d.allRead) << c.what << ": " << d.error;
        ASSERT_EQ(d.frames.size(), 2u) << c.what;
        const TIEBitmap& b = d.frames[1];
        ASSERT_EQ(b.Width(), 3) << c.what;
        ASSERT_EQ(b.Height(), 2) << c.what;
        // Indexed frames keep a palette, and 4-bit ones are widened to one byte per pixel. All the
        // other layouts end up as 24-bit.
        EXPECT_EQ(b.PixelFormat(), c.bits <= 8 ? ie8p : ie24RGB) << c.what;
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(Px(b, x, 0), top[x]) << c.what << " top " << x;
            EXPECT_EQ(Px(b, x, 1), c.bottom[x]) << c.what << " bottom " << x;
        }
    }
}

TEST(AviReader, FrameDelayFollowsScaleAndRate) {
    struct Case {
        uint32_t scale, rate;
        int delay;
    };
    // The delay is 1000 * scale / rate in whole milliseconds: 1001 * 1000 / 30000 is 33.4 and
    // gives 33. With a rate of 0 there is nothing to divide by, so the 40000 microseconds that
    // BuildAvi puts into the main header count, which is 40 ms.
    for (const Case c : {Case{1, 25, 40}, Case{1001, 30000, 33}, Case{1, 10, 100}, Case{1, 0, 40} /* avih: 40000 us */}) {
        THandAvi a;
        a.scale = c.scale;
        a.rate = c.rate;
        // 24 bytes are one 3 x 2 frame of 24 bits: two rows of 9 bytes, each padded to 12.
        a.frames = {std::vector<uint8_t>(24, 0)};
        EXPECT_EQ(ReadAll(BuildAvi(a)).delay, c.delay) << c.scale << "/" << c.rate;
    }
}

TEST(AviReader, UnsupportedCompressionIsNamed) {
    THandAvi a;
    a.compression = IEFourCC("XVID");
    a.frames = {std::vector<uint8_t>(24, 0)};
    const auto bytes = BuildAvi(a);
    TSpanStream s(bytes);
    TIEAVIReader r;
    // Opening succeeds although the codec is unknown. The refusal comes from Decodable and from
    // ReadFrame, with the same text, and ReadFrame leaves the bitmap empty.
    ASSERT_TRUE(r.Open(s));
    std::string why;
    EXPECT_FALSE(r.Decodable(&why));
    EXPECT_EQ(why, "AVI video compression 'XVID' is not supported");
    TIEBitmap b;
    EXPECT_FALSE(r.ReadFrame(0, b));
    EXPECT_EQ(r.Error(), "AVI video compression 'XVID' is not supported");
    EXPECT_TRUE(b.IsEmpty());
}

TEST(AviReader, RefusesWhatIsNotAVideo) {
    // A well-formed RIFF header with another form type: the size of 4 covers just the code 'WAVE'.
    std::vector<uint8_t> wave = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
    EXPECT_FALSE(ReadAll(wave).opened);
    THandAvi a;
    a.frames = {std::vector<uint8_t>(24, 0)};
    auto bytes = BuildAvi(a);
    const size_t vids = FindCode(bytes, "vids");
    // Changes the type of the only stream, so the file is still an AVI in every other respect and
    // the error has to be about the missing video.
    std::memcpy(bytes.data() + vids, "auds", 4);
    const Decoded d = ReadAll(bytes);
    EXPECT_FALSE(d.opened);
    EXPECT_EQ(d.error, "the AVI file has no video stream");
}

// ------------------------------------------------------------------ our files

TEST(AviWriter, UncompressedFramesComeBackExactly) {
    // These widths cover every possible padding: rows of 3, 6, 9, 39 and 192 bytes need 1, 2, 3, 1
    // and 0 bytes more.
    for (const int w : {1, 2, 3, 13, 64}) {
        for (const TIEPixelFormat fmt : {ie24RGB, ie8p, ie1g, ie8g}) {
            const auto pages = Pictures(w, 5, 3, fmt);
            const Decoded d = ReadAll(Write(pages, "DIB"));
            ASSERT_TRUE(d.opened && d.allRead) << d.error;
            ASSERT_EQ(d.frames.size(), pages.size());
            for (size_t i = 0; i < pages.size(); ++i)
                EXPECT_EQ(MaxChannelDiff(d.frames[i], pages[i]), 0) << "width " << w << " format " << fmt << " frame " << i;
            // Whatever the format of the pages, the file holds plain 24-bit frames, and its
            // compression field is 0 even though the writer was given the code 'DIB '.
            EXPECT_EQ(d.info.compression, 0u);
            EXPECT_EQ(d.info.bitCount, 24);
        }
    }
}

TEST(AviWriter, MotionJpegFramesAreTheJpegCodecsPictures) {
    const auto pages = std::vector<TIEBitmap>{SmoothPicture(40, 24, ie24RGB), SmoothPicture(40, 24, ie8g)};
    const Decoded d = ReadAll(Write(pages, "MJPG"));
    ASSERT_TRUE(d.opened && d.allRead) << d.error;
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.info.compression, IEFourCC("MJPG"));
    // JPEG loses detail, so the pictures are compared by their mean difference and not byte by
    // byte. The second page is grey, in a file whose first page is colour.
    for (size_t i = 0; i < 2; ++i) EXPECT_LE(MeanChannelDiff(d.frames[i], pages[i]), 6.0) << i;
}

TEST(AviWriter, FfmpegReadsWhatWeWrite) {
    NEEDS_FFMPEG();
    TempDir dir;
    struct Case {
        const char* codec;
        int width, height, frames;
        uint32_t rate;
        const char* ffCodec;
        const char* ffRate;
    };
    // Rows of 13 pixels need a padding byte and rows of 64 pixels need none, so ffmpeg has to
    // agree with the writer on both. The file name is made of codec and width, so that pair must
    // be unique among the cases.
    for (const Case c : {Case{"DIB", 13, 7, 4, 25, "rawvideo", "25/1"}, Case{"DIB", 64, 3, 2, 10, "rawvideo", "10/1"},
                         Case{"MJPG", 48, 32, 3, 5, "mjpeg", "5/1"}}) {
        const auto pages = Pictures(c.width, c.height, c.frames);
        const std::string path = dir.File(std::string(c.codec) + std::to_string(c.width) + ".avi");
        WriteBytes(path, Write(pages, c.codec, c.rate));
        // Not const, because operator[] adds missing keys. A fact that ffprobe did not report
        // reads as an empty string and fails its check.
        auto facts = ProbeVideo(path);
        EXPECT_EQ(facts["codec_name"], c.ffCodec) << path;
        EXPECT_EQ(facts["width"], std::to_string(c.width)) << path;
        EXPECT_EQ(facts["height"], std::to_string(c.height)) << path;
        EXPECT_EQ(facts["nb_read_frames"], std::to_string(c.frames)) << path;
        EXPECT_EQ(facts["r_frame_rate"], c.ffRate) << path;
        // Only uncompressed frames are compared byte for byte. Two JPEG decoders may round
        // differently, so for Motion-JPEG the facts above have to do.
        if (std::string(c.codec) == "DIB") {
            std::vector<uint8_t> ours;
            for (const auto& p : pages) {
                const auto rows = BitmapBGR(p);
                ours.insert(ours.end(), rows.begin(), rows.end());
            }
            EXPECT_EQ(FfmpegFramesBGR(path), ours) << path;
        }
    }
}

// Continuation lists: a 40-byte limit per RIFF list puts every frame after the first in an 'AVIX' list.
TEST(AviWriter, ContinuationListsAreReadByFfmpegAndByEveryIndexPath) {
    // A 9 x 4 frame takes 4 rows of 28 bytes, 112 in all. That is over the limit of 40 by itself,
    // hence five frames in five RIFF lists.
    const auto pages = Pictures(9, 4, 5);
    const auto bytes = Write(pages, "DIB", 25, 40);
    const Decoded viaSuperIndex = ReadAll(bytes);
    ASSERT_TRUE(viaSuperIndex.opened && viaSuperIndex.allRead) << viaSuperIndex.error;
    EXPECT_EQ(viaSuperIndex.info.riffCount, 5);
    EXPECT_EQ(viaSuperIndex.info.indexSource, TIEAVIIndexSource::OpenDML);

    // Renaming a chunk to 'JUNK' hides it from the reader but keeps its length, so no offset
    // elsewhere in the file has to change. The copies build on each other: noIndex has lost both
    // the super index and idx1.
    auto noSuperIndex = bytes;
    std::memcpy(noSuperIndex.data() + FindCode(noSuperIndex, "indx"), "JUNK", 4);
    auto noIndex = noSuperIndex;
    std::memcpy(noIndex.data() + FindCode(noIndex, "idx1"), "JUNK", 4);
    struct Case {
        const char* what;
        const std::vector<uint8_t>* file;
        TIEAVIIndexSource source;
    };
    // All three ways of finding the frames must give the same five pictures. The indexSource check
    // proves that the intended way was taken and not a different one that happens to work.
    for (const Case c : {Case{"super index", &bytes, TIEAVIIndexSource::OpenDML},
                         Case{"idx1 and the continuation lists", &noSuperIndex, TIEAVIIndexSource::Idx1},
                         Case{"no index", &noIndex, TIEAVIIndexSource::MoviWalk}}) {
        const Decoded d = ReadAll(*c.file);
        ASSERT_TRUE(d.opened && d.allRead) << c.what << ": " << d.error;
        EXPECT_EQ(d.info.indexSource, c.source) << c.what;
        ASSERT_EQ(d.frames.size(), pages.size()) << c.what;
        for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(MaxChannelDiff(d.frames[i], pages[i]), 0) << c.what << " " << i;
    }

    // Placed here and not at the top, so that the index checks above also run on machines without
    // ffmpeg.
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    TempDir dir;
    const std::string path = dir.File("continued.avi");
    WriteBytes(path, bytes);
    auto facts = ProbeVideo(path);
    EXPECT_EQ(facts["nb_read_frames"], "5");
    EXPECT_EQ(facts["r_frame_rate"], "25/1");
    std::vector<uint8_t> ours;
    for (const auto& p : pages) {
        const auto rows = BitmapBGR(p);
        ours.insert(ours.end(), rows.begin(), rows.end());
    }
    EXPECT_EQ(FfmpegFramesBGR(path), ours);
}

// ------------------------------------------------------------------ ffmpeg's files

TEST(AviReader, FfmpegUncompressedFilesLoadFrameExact) {
    NEEDS_FFMPEG();
    TempDir dir;
    struct Case {
        const char* what;
        const char* args;
        TIEPixelFormat format;
    };
    // Both row orders of the same pixel format are covered, as are an indexed format, which must
    // stay indexed, and a 16-bit one, which must come out as 24-bit.
    const Case cases[] = {
        {"bgr24 top-down", "-c:v rawvideo -pix_fmt bgr24", ie24RGB},
        {"bgr24 bottom-up", "-c:v rawvideo -pix_fmt bgr24 -flipped_raw_rgb 1", ie24RGB},
        {"pal8", "-c:v rawvideo -pix_fmt pal8", ie8p},
        {"rgb555", "-c:v rawvideo -pix_fmt rgb555le", ie24RGB},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = dir.File("ff" + std::to_string(n++) + ".avi");
        // The odd width of 35 makes every format need padding: 105 bytes become 108 for 24-bit, 70
        // become 72 for 16-bit and 35 become 36 for the palette.
        ASSERT_TRUE(test::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=35x21:rate=25 -frames:v 4 " + std::string(c.args) +
                        " '" + path + "'"))
            << c.what;
        const Decoded d = ReadAll(ReadBytes(path));
        ASSERT_TRUE(d.opened && d.allRead) << c.what << ": " << d.error;
        ASSERT_EQ(d.frames.size(), 4u) << c.what;
        EXPECT_EQ(d.delay, 40) << c.what;
        std::vector<uint8_t> ours;
        for (const auto& f : d.frames) {
            EXPECT_EQ(f.PixelFormat(), c.format) << c.what;
            const auto rows = BitmapBGR(f);
            ours.insert(ours.end(), rows.begin(), rows.end());
        }
        if (std::string(c.what) == "rgb555") {
            // ffmpeg widens five bits its own way; the pictures agree to within the lost bits.
            const auto theirs = FfmpegFramesBGR(path);
            ASSERT_EQ(theirs.size(), ours.size());
            // Five bits kept of eight leave three open, and three bits hold at most 7. The
            // subtraction is done in int, so it can go below zero before abs.
            for (size_t i = 0; i < ours.size(); ++i) ASSERT_LE(std::abs(ours[i] - theirs[i]), 7) << i;
        } else {
            EXPECT_EQ(FfmpegFramesBGR(path), ours) << c.what;
        }
    }
}

TEST(AviReader, FfmpegMotionJpegFramesMatchTheJpegDecoder) {
    NEEDS_FFMPEG();
    TempDir dir;
    const std::string path = dir.File("mjpeg.avi");
    ASSERT_TRUE(test::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=48x32:rate=10 -frames:v 3 -c:v mjpeg -q:v 4 '" +
                    path + "'"));
    // With "copy" ffmpeg takes the compressed frames out without encoding them again. The JPEG
    // files hold the same pictures as the AVI, so the pixels can be required to match exactly.
    ASSERT_TRUE(test::Run("ffmpeg -v error -y -i '" + path + "' -c:v copy -f image2 '" + dir.File("f%02d.jpg") + "'"));
    const Decoded d = ReadAll(ReadBytes(path));
    ASSERT_TRUE(d.opened && d.allRead) << d.error;
    ASSERT_EQ(d.frames.size(), 3u);
    EXPECT_EQ(d.delay, 100);
    for (int i = 0; i < 3; ++i) {
        TIEBitmap expected;
        TIEJpegInfo info;
        char name[16];
        // ffmpeg numbers the images from 1, while our frames count from 0.
        std::snprintf(name, sizeof name, "f%02d.jpg", i + 1);
        ASSERT_TRUE(IEJpegDecode(ReadBytes(dir.File(name)), expected, info)) << name;
        EXPECT_TRUE(SamePixels(d.frames[static_cast<size_t>(i)], expected)) << name;
    }
}

// Motion-JPEG frames usually leave out the Huffman tables and rely on the standard ones. The tables of
// our own frames (the standard ones) are turned into comments of the same length: the pictures stay.
TEST(AviReader, MotionJpegFramesWithoutHuffmanTablesUseTheStandardOnes) {
    // The second page is 17 x 9, which does not fill whole 8 x 8 blocks, so the blocks at the
    // edges are covered too.
    const auto pages = std::vector<TIEBitmap>{SmoothPicture(40, 24, ie24RGB), NoisyPicture(17, 9, ie24RGB)};
    for (const auto& page : pages) {
        const auto bytes = Write({page}, "MJPG");
        auto stripped = bytes;
        int tables = 0;
        // The search starts at 'movi' because the super index in the headers also carries the
        // chunk id. The frame data begins 8 bytes after the id, behind the id and the size.
        const size_t chunk = FindCode(stripped, "00dc", FindCode(stripped, "movi"));
        const size_t end = chunk + 8 + GetU32At(stripped, chunk + 4);
        for (size_t i = chunk + 8; i + 1 < end; ++i)
            if (stripped[i] == 0xFF && stripped[i + 1] == 0xC4) {
                // 0xFFC4 starts a Huffman table segment and 0xFFFE a comment. Both are followed by
                // a length of the same form, so the decoder can step over the old table as a
                // comment. Inside the scan data a 0xFF is followed by 0 or a restart marker, so
                // this pair does not turn up there.
                stripped[i + 1] = 0xFE;
                ++tables;
            }
        // Without this check the test would compare two equal files and pass if no table had been
        // found.
        ASSERT_GT(tables, 0);
        const Decoded original = ReadAll(bytes), withoutTables = ReadAll(stripped);
        ASSERT_TRUE(withoutTables.opened && withoutTables.allRead) << withoutTables.error;
        ASSERT_EQ(withoutTables.frames.size(), 1u);
        EXPECT_TRUE(SamePixels(withoutTables.frames[0], original.frames[0]));
    }
}

// ------------------------------------------------------------------ damaged and hostile files

TEST(AviReader, IndexEntriesThatPointPastTheFileOrBackAreDropped) {
    const auto pages = Pictures(5, 3, 3);
    const auto good = Write(pages, "DIB");
    auto noSuperIndex = good;
    // The super index has to go first; with it in place the reader would not depend on the idx1
    // entries patched below.
    std::memcpy(noSuperIndex.data() + FindCode(noSuperIndex, "indx"), "JUNK", 4);
    const size_t idx1 = FindCode(noSuperIndex, "idx1") + 8;
    struct Case {
        const char* what;
        size_t entry;         // idx1 entry patched
        size_t field;         // 8 offset, 12 size
        uint32_t value;
        std::vector<int> kept; // frames that stay, in order
    };
    // A bad entry costs only its own frame, and the rest close up: with entry 1 dropped, frame 1
    // of the reader is page 2. The third case gives entry 1 the offset of entry 0, so it no longer
    // moves forward in the file.
    const Case cases[] = {
        {"offset past the file", 1, 8, 0x7FFFFFF0, {0, 2}},
        {"size past the file", 2, 12, 0xFFFFFFF0, {0, 1}},
        {"offset of an earlier frame", 1, 8, GetU32At(noSuperIndex, idx1 + 8), {0, 2}},
        {"empty frame", 0, 12, 0, {1, 2}},
    };
    for (const Case& c : cases) {
        auto bytes = noSuperIndex;
        // An idx1 entry has 16 bytes, with the offset at 8 and the size at 12. The size of entry 2
        // is thus 16 * 2 + 12 = 44 bytes after the first entry.
        PutU32At(bytes, idx1 + 16 * c.entry + c.field, c.value);
        const Decoded d = ReadAll(bytes);
        ASSERT_TRUE(d.opened && d.allRead) << c.what << ": " << d.error;
        ASSERT_EQ(d.frames.size(), c.kept.size()) << c.what;
        for (size_t i = 0; i < c.kept.size(); ++i)
            EXPECT_EQ(MaxChannelDiff(d.frames[i], pages[static_cast<size_t>(c.kept[i])]), 0) << c.what << " " << i;
    }
}

TEST(AviReader, HostileSizesAndCountsNeverReachBeyondTheFile) {
    const auto pages = Pictures(5, 3, 3);
    const auto good = Write(pages, "DIB", 10, 100); // three RIFF lists
    // This position and strf below point at the data of their chunks, past id and size, while ix
    // points at the id itself. That is why the entry count is at indx + 4 but at ix + 12.
    const size_t indx = FindCode(good, "indx") + 8;
    const size_t ix = FindCode(good, "ix00");
    const size_t strf = FindCode(good, "strf") + 8;
    struct Case {
        const char* what;
        size_t pos;
        uint32_t value;
        int frames;    // frames found
        bool readable; // all of them decode
    };
    // Damaged sizes and counts are cut down to what the file holds, and no frame is lost. A bad
    // offset in the super index loses the one frame whose chunk index it named, as each list has
    // one frame. Impossible dimensions leave the frames countable but not decodable.
    const Case cases[] = {
        {"RIFF size", 4, 0xFFFFFFFF, 3, true},
        {"hdrl size", 16, 0xFFFFFFFF, 3, true},
        {"super index entry count", indx + 4, 0xFFFFFFFF, 3, true},
        {"first super index entry's offset", indx + 24, 0xFFFFFFF0, 2, true},
        {"chunk index entry count", ix + 12, 0xFFFFFFFF, 3, true},
        {"chunk index size", ix + 4, 0xFFFFFFFF, 3, true},
        {"frame width", strf + 4, 0x7FFFFFFF, 3, false},
        {"frame height", strf + 8, 0x7FFFFFFF, 3, false},
        {"frame width and bits", strf + 12, 0x00200001, 3, false}, // 32 bits: rows longer than the data
    };
    for (const Case& c : cases) {
        auto bytes = good;
        PutU32At(bytes, c.pos, c.value);
        // A row of 0x40000000 pixels at 4 bytes each is exactly 2^32 bytes, which would wrap to 0
        // in 32-bit arithmetic and look like a row that fits.
        if (std::string(c.what) == "frame width and bits") PutU32At(bytes, strf + 4, 0x40000000);
        const Decoded d = ReadAll(bytes);
        ASSERT_TRUE(d.opened) << c.what << ": " << d.error;
        // The file must open in every case. The dimensions apply to the whole stream, so if they
        // are impossible the first frame already fails and ReadAll returns no pictures, only the
        // reason.
        EXPECT_EQ(d.allRead, c.readable) << c.what;
        if (c.readable) {
            EXPECT_EQ(static_cast<int>(d.frames.size()), c.frames) << c.what;
        } else {
            EXPECT_TRUE(d.frames.empty()) << c.what;
            EXPECT_FALSE(d.error.empty()) << c.what;
        }
    }
}

// A super index whose entries all name the first chunk index reads it once: one frame, not three
// copies of it (with many entries, reading it again and again would cost time without end).
TEST(AviReader, SuperIndexEntriesNamingOneChunkIndexReadItOnce) {
    const auto pages = Pictures(5, 3, 3);
    auto bytes = Write(pages, "DIB", 10, 100);
    const size_t indx = FindCode(bytes, "indx") + 8;
    for (size_t e = 1; e < 3; ++e) {
        // The entries start 24 bytes into the chunk data and have 16 bytes each, beginning with a
        // 64-bit offset. Its two halves, at 24 and 28, are copied from entry 0 to entries 1 and 2.
        PutU32At(bytes, indx + 24 + 16 * e, GetU32At(bytes, indx + 24));
        PutU32At(bytes, indx + 28 + 16 * e, GetU32At(bytes, indx + 28));
    }
    const Decoded d = ReadAll(bytes);
    ASSERT_TRUE(d.opened && d.allRead) << d.error;
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(MaxChannelDiff(d.frames[0], pages[0]), 0);
}

TEST(AviReader, TruncatedFilesKeepEveryWholeFrame) {
    const auto pages = Pictures(6, 4, 3);
    const auto good = Write(pages, "DIB");
    // Cuts at every fifth byte, beginning with an empty file. A cut in the headers may stop the
    // file from opening, which is fine. Once it opens, each frame listed must decode and equal the
    // page of the same number, so a partly stored frame must not be listed.
    for (size_t cut = 0; cut < good.size(); cut += 5) {
        const std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        const Decoded d = ReadAll(bytes);
        if (!d.opened) continue;
        ASSERT_TRUE(d.allRead) << cut << ": " << d.error;
        ASSERT_LE(d.frames.size(), pages.size()) << cut;
        for (size_t i = 0; i < d.frames.size(); ++i) EXPECT_EQ(MaxChannelDiff(d.frames[i], pages[i]), 0) << cut << " " << i;
    }
    // Cut inside the last frame: the two before it stay.
    const size_t first = FindCode(good, "00db", FindCode(good, "movi"));
    // Each search starts one byte after the last match, otherwise it would find the same chunk
    // again. The cut at third + 20 keeps the 8-byte chunk header and 12 of the 80 data bytes.
    const size_t third = FindCode(good, "00db", FindCode(good, "00db", first + 1) + 1);
    const Decoded d = ReadAll(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(third + 20)));
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.frames.size(), 2u);
}

TEST(AviReader, MissingIndexIsFoundByWalkingTheFrameList) {
    THandAvi a;
    // Each frame is filled with its own number, so one byte of the decoded picture tells which
    // chunk it came from.
    a.frames = {std::vector<uint8_t>(24, 1), std::vector<uint8_t>(24, 2), std::vector<uint8_t>(24, 3)};
    a.idx1 = false;
    const Decoded d = ReadAll(BuildAvi(a));
    ASSERT_TRUE(d.opened && d.allRead) << d.error;
    EXPECT_EQ(d.info.indexSource, TIEAVIIndexSource::MoviWalk);
    ASSERT_EQ(d.frames.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.frames[static_cast<size_t>(i)].GetScanLine(0)[0], i + 1);
}

// ------------------------------------------------------------------ single frames

TEST(AviReader, SingleImageReaderTakesTheFrameOfTheImageIndex) {
    const auto pages = Pictures(7, 5, 4);
    const auto bytes = Write(pages, "DIB", 25);
    // The first and the last of the four frames.
    for (int k : {0, 3}) {
        TSpanStream s(bytes);
        TIEBitmap bmp;
        TIOParamsVals params;
        params.SetImageIndex(k);
        params.ISNATIVEPIXELFORMAT = true;
        bool aborting = false;
        TProgressRec progress;
        // The reader reports failure through this pointer, so the flag has to start as false and
        // outlive the call.
        progress.Aborting = &aborting;
        IEAVIReadStream(s, bmp, params, progress, false);
        EXPECT_FALSE(aborting);
        EXPECT_EQ(MaxChannelDiff(bmp, pages[static_cast<size_t>(k)]), 0) << k;
        EXPECT_EQ(params.AVI_FRAMECOUNT, 4);
        EXPECT_EQ(params.AVI_FRAMEDELAYTIME, 40);
        EXPECT_EQ(params.WIDTH, 7);
        EXPECT_EQ(params.HEIGHT, 5);
        EXPECT_EQ(params.BITSPERSAMPLE, 8);
        EXPECT_EQ(params.SAMPLESPERPIXEL, 3);
    }
    TSpanStream s(bytes);
    TIEBitmap bmp;
    TIOParamsVals params;
    // One past the last frame, as the index counts from 0 to 3. This must set the flag and not
    // fall back to another frame.
    params.SetImageIndex(4);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    IEAVIReadStream(s, bmp, params, progress, false);
    EXPECT_TRUE(aborting);
}

// ffmpeg starts an 'AVIX' list after 1 GB and indexes every frame through the OpenDML super index:
// frames on both sides of the boundary come out as ffmpeg decodes them.
TEST(AviReader, FfmpegOpenDmlFilesReachFramesBeyondTheFirstGigabyte) {
    NEEDS_FFMPEG();
    TempDir dir;
    const std::string path = dir.File("big.avi");
    // A frame has 1920 * 1080 * 3 = 6,220,800 bytes, so 180 of them make about 1.12 billion, just
    // over the 1,073,741,824 of the check below. The boundary falls near frame 172: frame 0 lies
    // before it, frames 175 and 179 after it.
    ASSERT_TRUE(test::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 180 "
                          "-c:v rawvideo -pix_fmt bgr24 '" + path + "'"));
    ASSERT_GT(std::filesystem::file_size(path), uint64_t{1} << 30);
    // Read from disk through a file stream, so the test does not need the whole gigabyte in
    // memory.
    TFileStream fs(path, TFileMode::fmOpenRead);
    TIEAVIReader reader;
    ASSERT_TRUE(reader.Open(fs)) << reader.Error();
    EXPECT_EQ(reader.Info().indexSource, TIEAVIIndexSource::OpenDML);
    EXPECT_EQ(reader.Info().riffCount, 2);
    ASSERT_EQ(reader.FrameCount(), 180);
    const std::string raw = dir.File("frames.bgr");
    // The select filter has to name the same frames as the loop below. The backslashes keep the
    // commas from ending the filter, and passthrough keeps ffmpeg from filling the gaps between
    // the chosen frames with copies.
    ASSERT_TRUE(test::Run("ffmpeg -v error -y -i '" + path +
                          "' -vf 'select=eq(n\\,0)+eq(n\\,175)+eq(n\\,179)' -fps_mode passthrough -f rawvideo "
                          "-pix_fmt bgr24 '" + raw + "'"));
    std::vector<uint8_t> ours;
    for (const int k : {0, 175, 179}) {
        TIEBitmap frame;
        ASSERT_TRUE(reader.ReadFrame(k, frame)) << reader.Error();
        const auto rows = BitmapBGR(frame);
        ours.insert(ours.end(), rows.begin(), rows.end());
    }
    EXPECT_TRUE(ReadBytes(raw) == ours);
    std::filesystem::remove(path);
}
