/*
 * Generates test pictures, measures how far two bitmaps differ, and moves pixels to and from
 * ImageMagick through headerless raw files. The pictures depend only on their arguments, so a
 * failing test can be repeated exactly. Bitmaps hold blue, green, red while the raw files hold
 * red, green, blue, so the loading and saving helpers reorder the channels. The codec wrappers run
 * a reader or writer on memory streams and hand the abort flag back to the caller.
 */
#include "image_oracle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "imagecore/stream.h"

namespace vellumor::test {

// Red rises from left to right, green from top to bottom, and blue jumps from 40 to 200 in the
// lower right quarter. The picture is drawn in 24-bit and then converted if another format is
// wanted, so the variants show the same scene.
TIEBitmap SmoothPicture(int width, int height, TIEPixelFormat format) {
    TIEBitmap rgb(width, height, ie24RGB);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = rgb.GetScanLine(y);
        for (int x = 0; x < width; ++x) {
            // Integer division still reaches 255 exactly in the last column: with width 77, x = 38
            // gives 127 and x = 76 gives 255. A width of 1 would divide by zero, hence the test.
            const int r = width > 1 ? 255 * x / (width - 1) : 0;
            const int g = height > 1 ? 255 * y / (height - 1) : 0;
            const int b = (x > width / 2 && y > height / 2) ? 200 : 40;
            row[3 * x] = static_cast<uint8_t>(b);
            row[3 * x + 1] = static_cast<uint8_t>(g);
            row[3 * x + 2] = static_cast<uint8_t>(r);
        }
    }
    if (format == ie24RGB) return rgb;
    TIEBitmap out;
    out.CopyAndConvertFormat(rgb, format);
    return out;
}

// Fills the raw row bytes, not pixels, so it works for whatever bit depth the format has. The same
// seed gives the same picture.
TIEBitmap NoisyPicture(int width, int height, TIEPixelFormat format, uint32_t seed) {
    TIEBitmap bmp(width, height, format);
    uint32_t s = seed * 2654435761u + 12345u;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = bmp.GetScanLine(y);
        for (size_t i = 0; i < bmp.RowLen(); ++i) {
            s = s * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            row[i] = static_cast<uint8_t>(s >> 24);
        }
    }
    // Indexed pixels need colours to be compared as RGB. Red equals the index, so no two palette
    // entries are the same even though the blue value wraps.
    if (format == ie8p) {
        TRGB pal[256];
        for (int i = 0; i < 256; ++i)
            pal[i] = TRGB::FromRGB(static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7));
        bmp.SetPalette(pal, 256);
    }
    // Zero the row padding so that byte comparisons of whole rows are meaningful.
    const size_t used = (static_cast<size_t>(width) * static_cast<size_t>(bmp.BitCount()) + 7) / 8;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = bmp.GetScanLine(y);
        std::memset(row + used, 0, bmp.RowLen() - used);
        const int rem = (width * bmp.BitCount()) % 8;
        // Clears the unused low bits of the last partly filled byte. With 1 bit per pixel and
        // width 10, used is 2 and rem is 2, so the mask 0xC0 keeps the two leftmost bits.
        if (rem) row[used - 1] &= static_cast<uint8_t>(0xFF << (8 - rem));
    }
    return bmp;
}

// Goes through GetPixelRGB, so bitmaps of different pixel formats can be compared, such as grey
// against 24-bit.
int MaxChannelDiff(const TIEBitmap& a, const TIEBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return std::numeric_limits<int>::max();
    int worst = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) {
            const TRGB p = a.GetPixelRGB(x, y), q = b.GetPixelRGB(x, y);
            worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
        }
    return worst;
}

double MeanChannelDiff(const TIEBitmap& a, const TIEBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return std::numeric_limits<double>::infinity();
    double sum = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) {
            const TRGB p = a.GetPixelRGB(x, y), q = b.GetPixelRGB(x, y);
            sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
        }
    const double n = 3.0 * a.Width() * a.Height();
    // The sum is spread over three channels per pixel: in a 2 x 2 bitmap, one channel off by 12
    // gives 12 / 12 = 1. Empty bitmaps of equal size count as identical.
    return n > 0 ? sum / n : 0;
}

// A file that cannot be opened yields an empty vector, so callers see it as a wrong size or a
// failed decode.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Run(const std::string& commandLine) { return std::system((commandLine + " >/dev/null 2>&1").c_str()) == 0; }

bool Magick(const std::string& args) { return Run("convert " + args); }

namespace {
// Asks for the first frame only, since a file with several frames would print a size for each. It
// calls the shell directly because Run throws the output away.
bool Identify(const std::string& path, int& w, int& h) {
    const std::string tmp = path + ".size.txt";
    const std::string cmd = "identify -format '%w %h' '" + path + "[0]' > '" + tmp + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream f(tmp);
    f >> w >> h;
    std::filesystem::remove(tmp);
    return w > 0 && h > 0;
}
} // namespace

bool MagickLoadRGB(const std::string& path, TIEBitmap& out) {
    int w = 0, h = 0;
    if (!Identify(path, w, h)) return false;
    const std::string raw = path + ".oracle.rgb";
    if (!Magick("'" + path + "[0]' -auto-orient -alpha off -depth 8 rgb:'" + raw + "'")) return false;
    const auto bytes = ReadBytes(raw);
    std::filesystem::remove(raw);
    // The raw file has no header, so its length is the one check that the dimensions fit before
    // rows are cut from it.
    if (bytes.size() != static_cast<size_t>(w) * h * 3) return false;
    out.Allocate(w, h, ie24RGB);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = out.GetScanLine(y);
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &bytes[(static_cast<size_t>(y) * w + x) * 3];
            row[3 * x] = p[2];
            row[3 * x + 1] = p[1];
            row[3 * x + 2] = p[0];
        }
    }
    return true;
}

// The caller supplies the size, which is checked only as a byte count.
bool MagickLoadAlpha(const std::string& path, int width, int height, std::vector<uint8_t>& alpha) {
    const std::string raw = path + ".oracle.a";
    if (!Magick("'" + path + "[0]' -auto-orient -alpha extract -depth 8 gray:'" + raw + "'")) return false;
    alpha = ReadBytes(raw);
    std::filesystem::remove(raw);
    return alpha.size() == static_cast<size_t>(width) * height;
}

bool MagickSave(const TIEBitmap& bmp, const std::string& path, const std::string& options, bool gray,
                const std::string& coder) {
    const std::string raw = path + ".oracle.in";
    std::vector<uint8_t> bytes;
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x) {
            const TRGB c = bmp.GetPixelRGB(x, y);
            if (gray) {
                // Takes the green channel, not a luminance. For a grey bitmap the channels are
                // equal; a colour bitmap saved with gray set yields its green channel as the grey
                // picture.
                bytes.push_back(c.g);
            } else {
                bytes.push_back(c.r);
                bytes.push_back(c.g);
                bytes.push_back(c.b);
            }
        }
    WriteBytes(raw, bytes);
    std::ostringstream cmd;
    // Raw input does not describe itself, so size and depth must come before the input name. The
    // options follow it and so apply to the picture on its way to the output.
    cmd << "-size " << bmp.Width() << "x" << bmp.Height() << " -depth 8 " << (gray ? "gray:'" : "rgb:'") << raw
        << "' " << options << " '" << (coder.empty() ? "" : coder + ":") << path << "'";
    const bool ok = Magick(cmd.str());
    std::filesystem::remove(raw);
    return ok;
}

CodecLoad LoadWith(TIECodecRead read, const std::vector<uint8_t>& bytes, bool native) {
    CodecLoad l;
    l.params.ISNATIVEPIXELFORMAT = native;
    TMemoryStream ms(bytes);
    TProgressRec prog;
    // The pointer refers to the local result and is used just while the reader runs; the returned
    // struct carries the flag's value.
    prog.Aborting = &l.aborted;
    read(ms, l.bmp, l.params, prog, false);
    return l;
}

// The parameters are passed by reference because a writer may change them, as the JPEG writer does
// with the colour space. Without an aborted pointer the flag is dropped, and the caller has to
// judge by the bytes.
std::vector<uint8_t> SaveWith(TIECodecWrite write, TIEBitmap& bmp, TIOParamsVals& params, bool* aborted) {
    TMemoryStream ms;
    bool ab = false;
    TProgressRec prog;
    prog.Aborting = &ab;
    write(ms, bmp, params, prog);
    if (aborted) *aborted = ab;
    return ms.TakeData();
}

} // namespace vellumor::test
