/*
 * Reduces an image to a palette of at most 256 colours and turns colours or whole rows into
 * palette indices. The constructor chooses the method: the image's own palette, an even grey ramp,
 * the exact colours when they are few enough, or a median cut refined by k-means. Lookups follow
 * from the state this leaves behind: the grey flag is tested first, then the hash table or the
 * cell table, and a full palette search is the last resort. Const lookups fill a cache in the cell
 * table, so threads sharing one object need a lock.
 */
#include "imagecore/quantizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "imagecore/colorconv.h"

namespace vellumor {

namespace {
// This bit lies above the 24 colour bits, so even black has a nonzero key and 0 can mean an empty
// slot or no colour.
constexpr uint32_t kUsed = 1u << 24;
// At most a quarter of the slots is ever filled, so a probe always reaches an empty slot and
// stops. The size must stay a power of two for the mask to wrap correctly.
constexpr int kHashBits = 10; // 1024 slots for at most 256 colours
constexpr unsigned kHashMask = (1u << kHashBits) - 1;

inline uint32_t Key(uint8_t r, uint8_t g, uint8_t b) { return kUsed | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b; }
// The product wraps modulo 2^32 and its top 10 bits pick the slot, giving 0..1023.
inline unsigned Slot(uint32_t key) { return (key * 2654435761u) >> (32 - kHashBits); }
inline TRGB FromKey(uint32_t k) {
    return TRGB::FromRGB(static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k));
}
// Keeps the upper five bits of each channel, red highest, for 32768 cells. Colour 255,128,0 gives
// 31, 16 and 0, which is cell 31744 + 512 = 32256.
inline unsigned Cell(uint8_t r, uint8_t g, uint8_t b) { return (unsigned(r >> 3) << 10) | (unsigned(g >> 3) << 5) | (b >> 3); }

// Iterates the rows of any image as blue-green-red bytes.
template <typename F>
void ForEachRow(const TIEBitmap& img, F&& f) {
    std::vector<uint8_t> buf;
    // Rows already in 24-bit form are passed on directly; others are converted into this one
    // buffer, which the next row overwrites. The callback must not keep the pointer.
    if (img.PixelFormat() != ie24RGB) buf.resize(static_cast<size_t>(img.Width()) * 3);
    for (int y = 0; y < img.Height(); ++y) {
        const uint8_t* row = img.GetScanLine(y);
        if (img.PixelFormat() != ie24RGB) {
            IEBitmapRowToBGR(img, y, buf.data());
            row = buf.data();
        }
        // Returning false from the callback ends the scan early.
        if (!f(row)) return;
    }
}

struct HashSet {
    std::vector<uint32_t> keys = std::vector<uint32_t>(size_t{1} << kHashBits, 0);
    std::vector<uint8_t> index = std::vector<uint8_t>(size_t{1} << kHashBits, 0);
    // Returns the slot holding key, or the empty slot where it would go.
    unsigned Find(uint32_t key) const {
        // Linear probing from the hashed slot. The loop has no other exit than a match or an empty
        // slot, so it relies on the table never filling up.
        unsigned s = Slot(key);
        while (keys[s] != 0 && keys[s] != key) s = (s + 1) & kHashMask;
        return s;
    }
};

int Dist(TRGB a, TRGB b) {
    const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    // The largest possible result is 3 * 255 * 255 = 195075, well inside an int.
    return dr * dr + dg * dg + db * db;
}
} // namespace

TIEQuantizer::~TIEQuantizer() = default;

TIEQuantizer::TIEQuantizer(const TIEBitmap& image, int colors) {
    // Indices are stored in bytes, so 256 entries is the upper limit, and at least one entry keeps
    // the palette from being empty.
    colors = std::clamp(colors, 1, 256);
    if (image.IsEmpty() || image.BitCount() == 0) {
        palette_.push_back(kBlack);
        exact_ = true;
        return;
    }
    if (image.PixelFormat() == ie8p) {
        // Must be set before BuildExact, which otherwise clears the palette and refills it from
        // the keys.
        ownPalette_ = true;
        const int n = std::min(colors, std::max(1, image.PaletteUsed()));
        palette_.assign(image.Palette().begin(), image.Palette().begin() + n);
        std::vector<uint32_t> keys;
        for (const TRGB& c : palette_) keys.push_back(Key(c.r, c.g, c.b));
        BuildExact(keys);
        exact_ = false; // the pixels of the image are indices, not necessarily among these colours
        return;
    }
    const TIEPixelFormat f = image.PixelFormat();
    gray_ = f == ie1g || f == ie8g || f == ie16g;
    bool overflow = false;
    std::vector<uint32_t> found;
    if (!gray_) {
        // Greyness is assumed until a pixel with unequal channels disproves it, so a 24-bit image
        // holding only greys takes the grey path as well.
        gray_ = true;
        HashSet set;
        // No key equals 0, so the first pixel is never mistaken for a repeat.
        uint32_t last = 0;
        const int w = image.Width();
        ForEachRow(image, [&](const uint8_t* p) {
            for (int x = 0; x < w; ++x, p += 3) {
                const uint8_t b = p[0], g = p[1], r = p[2];
                if (gray_ && (r != g || g != b)) gray_ = false;
                // Once there are too many colours, the only open question is whether the image is
                // grey, and the first coloured pixel settles it.
                if (overflow) {
                    if (!gray_) return false;
                    continue;
                }
                const uint32_t k = Key(r, g, b);
                if (k == last) continue;
                last = k;
                const unsigned s = set.Find(k);
                if (set.keys[s] == 0) {
                    // Reached by a new colour when the list is already full: with colors = 16, the
                    // seventeenth distinct colour sets overflow, while exactly 16 still count as
                    // exact.
                    if (static_cast<int>(found.size()) == colors) {
                        overflow = true;
                        continue;
                    }
                    set.keys[s] = k;
                    found.push_back(k);
                }
            }
            return true;
        });
    }
    if (gray_) {
        const int n = colors;
        for (int i = 0; i < n; ++i) {
            // Spreads n levels evenly over 0..255 with rounding: n = 4 gives 0, 85, 170 and 255. A
            // single level is handled apart because n - 1 would divide by zero.
            const auto v = static_cast<uint8_t>(n == 1 ? 0 : (i * 255 + (n - 1) / 2) / (n - 1));
            palette_.push_back(TRGB{v, v, v});
        }
        return;
    }
    if (!overflow) {
        BuildExact(found);
        exact_ = true;
        return;
    }
    BuildMedianCut(image, colors);
}

// Fills the hash table so that each key leads to its position in the list, which is also its
// palette index. That holds for scanned colours because the list has no repeats, and for an own
// palette because its entries stay where they are.
void TIEQuantizer::BuildExact(const std::vector<uint32_t>& keys) {
    hashKeys_.assign(size_t{1} << kHashBits, 0);
    hashIndex_.assign(size_t{1} << kHashBits, 0);
    if (!ownPalette_) palette_.clear();
    for (size_t i = 0; i < keys.size(); ++i) {
        unsigned s = Slot(keys[i]);
        while (hashKeys_[s] != 0 && hashKeys_[s] != keys[i]) s = (s + 1) & kHashMask;
        if (hashKeys_[s] == 0) { // a palette may repeat a colour: the first index wins
            hashKeys_[s] = keys[i];
            hashIndex_[s] = static_cast<uint8_t>(i);
        }
        if (!ownPalette_) palette_.push_back(FromKey(keys[i]));
    }
}

namespace {
struct CellStat {
    unsigned cell;
    uint32_t count;
    double r, g, b; // mean colour of the pixels in the cell
};
// A box is the half-open range begin..end of the cell vector. The boxes split that vector without
// gaps or overlaps; sr, sg and sb are sums weighted by pixel count, not means.
struct Box {
    size_t begin, end;
    double count, sr, sg, sb, sse;
};
void BoxStats(const std::vector<CellStat>& cells, Box& box) {
    double n = 0, sr = 0, sg = 0, sb = 0, sq = 0;
    for (size_t i = box.begin; i < box.end; ++i) {
        const CellStat& c = cells[i];
        n += c.count;
        sr += c.r * c.count;
        sg += c.g * c.count;
        sb += c.b * c.count;
        sq += (c.r * c.r + c.g * c.g + c.b * c.b) * c.count;
    }
    box.count = n;
    box.sr = sr;
    box.sg = sg;
    box.sb = sb;
    // The squared distance to the mean follows from the sums without a second pass. Two one-pixel
    // cells with red 0 and 10 give 100 - 10 * 10 / 2 = 50, which is 25 for each.
    box.sse = n > 0 ? sq - (sr * sr + sg * sg + sb * sb) / n : 0;
}
} // namespace

void TIEQuantizer::BuildMedianCut(const TIEBitmap& image, int colors) {
    const size_t kCells = size_t{1} << 15;
    std::vector<uint32_t> count(kCells, 0);
    // Sums need 64 bits: at 255 per pixel, a 32-bit sum would overflow after about 16.8 million
    // pixels in one cell.
    std::vector<uint64_t> sum(kCells * 3, 0);
    const int w = image.Width();
    ForEachRow(image, [&](const uint8_t* p) {
        for (int x = 0; x < w; ++x, p += 3) {
            const unsigned c = Cell(p[2], p[1], p[0]);
            ++count[c];
            sum[3 * c] += p[2];
            sum[3 * c + 1] += p[1];
            sum[3 * c + 2] += p[0];
        }
        return true;
    });
    std::vector<CellStat> cells;
    // Only occupied cells go on, so the divisions by count here and in later steps never meet
    // zero.
    for (unsigned c = 0; c < kCells; ++c)
        if (count[c]) {
            const double n = count[c];
            cells.push_back({c, count[c], double(sum[3 * c]) / n, double(sum[3 * c + 1]) / n, double(sum[3 * c + 2]) / n});
        }

    std::vector<Box> boxes;
    boxes.push_back({0, cells.size(), 0, 0, 0, 0, 0});
    BoxStats(cells, boxes[0]);
    while (static_cast<int>(boxes.size()) < colors) {
        // Split the box with the largest squared error that still has two cells.
        int best = -1;
        for (size_t i = 0; i < boxes.size(); ++i)
            if (boxes[i].end - boxes[i].begin > 1 && boxes[i].sse > 0 &&
                (best < 0 || boxes[i].sse > boxes[static_cast<size_t>(best)].sse))
                best = static_cast<int>(i);
        // The palette may end up smaller than requested: an image with many colours that all fall
        // into one cell leaves a single box that cannot be split.
        if (best < 0) break;
        // This reference dies when push_back below reallocates the vector, so the box is finished
        // before the new one is added.
        Box& box = boxes[static_cast<size_t>(best)];
        double lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
        for (size_t i = box.begin; i < box.end; ++i) {
            const double v[3] = {cells[i].r, cells[i].g, cells[i].b};
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], v[k]);
                hi[k] = std::max(hi[k], v[k]);
            }
        }
        // The eye is most sensitive to green, least to blue.
        const double spread[3] = {(hi[0] - lo[0]) * 0.30, (hi[1] - lo[1]) * 0.59, (hi[2] - lo[2]) * 0.11};
        // The channel with the widest weighted spread is split; on a tie green wins, then red over
        // blue.
        const int axis = spread[1] >= spread[0] && spread[1] >= spread[2] ? 1 : spread[0] >= spread[2] ? 0 : 2;
        auto key = [axis](const CellStat& c) { return axis == 0 ? c.r : axis == 1 ? c.g : c.b; };
        const auto first = cells.begin() + static_cast<std::ptrdiff_t>(box.begin);
        const auto last = cells.begin() + static_cast<std::ptrdiff_t>(box.end);
        // Sorting only within the box keeps the ranges of all other boxes valid.
        std::sort(first, last, [&](const CellStat& a, const CellStat& b) { return key(a) < key(b); });
        double acc = 0;
        size_t cut = box.begin + 1;
        // Moves the cut until the left side holds half the pixels, but stops one cell short of the
        // end so both sides keep a cell. Counts 1, 1, 6 never reach half of 8 in time, so the cut
        // falls before the last cell.
        for (size_t i = box.begin; i + 1 < box.end; ++i) {
            acc += cells[i].count;
            cut = i + 1;
            if (acc >= box.count / 2) break;
        }
        Box right{cut, box.end, 0, 0, 0, 0, 0};
        box.end = cut;
        BoxStats(cells, box);
        BoxStats(cells, right);
        boxes.push_back(right);
    }
    std::vector<std::array<double, 3>> centres;
    for (const Box& b : boxes) centres.push_back({b.sr / b.count, b.sg / b.count, b.sb / b.count});

    // Two rounds of k-means over the histogram cells. Each cell starts from the centre of its own box
    // (usually the nearest already), so most other centres are ruled out on the first channel.
    std::vector<size_t> owner(cells.size());
    for (size_t bi = 0; bi < boxes.size(); ++bi)
        for (size_t i = boxes[bi].begin; i < boxes[bi].end; ++i) owner[i] = bi;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::array<double, 4>> acc(centres.size(), {0, 0, 0, 0});
        for (size_t ci = 0; ci < cells.size(); ++ci) {
            const CellStat& c = cells[ci];
            size_t bi = owner[ci];
            auto dist = [&c](const std::array<double, 3>& p) {
                const double dr = c.r - p[0], dg = c.g - p[1], db = c.b - p[2];
                return dr * dr + dg * dg + db * db;
            };
            // Starting from the present owner's distance gives a tight bound, and since only a
            // strictly smaller distance replaces it, ties leave the cell where it is.
            double bd = dist(centres[bi]);
            for (size_t i = 0; i < centres.size(); ++i) {
                const double dr = c.r - centres[i][0];
                double d = dr * dr;
                // The partial sum can only grow with the other channels, so a centre that is too
                // far on red alone is finished.
                if (d >= bd) continue;
                const double dg = c.g - centres[i][1];
                d += dg * dg;
                if (d >= bd) continue;
                const double db = c.b - centres[i][2];
                d += db * db;
                if (d < bd) {
                    bd = d;
                    bi = i;
                }
            }
            owner[ci] = bi;
            acc[bi][0] += c.r * c.count;
            acc[bi][1] += c.g * c.count;
            acc[bi][2] += c.b * c.count;
            acc[bi][3] += c.count;
        }
        // Centres move only after all cells are assigned, so a round works against fixed
        // positions. A centre left without cells keeps its old place instead of dividing by zero.
        for (size_t i = 0; i < centres.size(); ++i)
            if (acc[i][3] > 0) centres[i] = {acc[i][0] / acc[i][3], acc[i][1] / acc[i][3], acc[i][2] / acc[i][3]};
    }
    // Adding 0.5 before the truncating cast rounds to nearest, and the clamp keeps 255.5 from
    // leaving the byte range.
    auto to8 = [](double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); };
    for (const auto& c : centres) palette_.push_back(TRGB::FromRGB(to8(c[0]), to8(c[1]), to8(c[2])));

    // Each cell maps to the entry nearest to the mean of its pixels (to its centre when empty).
    cellLut_.assign(kCells, 0);
    cellMean_.assign(kCells, 0);
    for (const CellStat& c : cells) cellMean_[c.cell] = Key(to8(c.r), to8(c.g), to8(c.b));
}

int TIEQuantizer::Nearest(TRGB c) const {
    int best = 0, bestD = INT_MAX;
    for (size_t i = 0; i < palette_.size(); ++i) {
        const int d = Dist(c, palette_[i]);
        // The strict comparison gives the lowest index when entries are equally near, and an exact
        // match ends the search.
        if (d < bestD) {
            bestD = d;
            best = static_cast<int>(i);
            if (d == 0) break;
        }
    }
    return best;
}

int TIEQuantizer::ExactIndex(TRGB c) const {
    const uint32_t k = Key(c.r, c.g, c.b);
    unsigned s = Slot(k);
    // An empty slot proves the colour absent, since insertion in BuildExact walks the same probe
    // path.
    while (hashKeys_[s] != 0) {
        if (hashKeys_[s] == k) return hashIndex_[s];
        s = (s + 1) & kHashMask;
    }
    return -1;
}

int TIEQuantizer::CellIndex(unsigned cell) const {
    uint16_t& slot = cellLut_[cell];
    // The slot stores the index plus one, which reaches 256 and so needs more than a byte. All
    // colours of a cell share the answer found for its representative colour.
    if (slot == 0) {
        uint32_t mean = cellMean_[cell];
        TRGB c = mean ? FromKey(mean)
                      : TRGB::FromRGB(static_cast<uint8_t>(((cell >> 10) << 3) | 4),
                                      static_cast<uint8_t>((((cell >> 5) & 31) << 3) | 4),
                                      static_cast<uint8_t>(((cell & 31) << 3) | 4));
        slot = static_cast<uint16_t>(Nearest(c) + 1);
    }
    return slot - 1;
}

int TIEQuantizer::GetRGBIndex(TRGB c) const {
    if (gray_) {
        const int n = ColorCount();
        // Rounds to the nearest level of the grey ramp: with n = 4, grey 100 gives (300 + 127) /
        // 255 = 1, the level 85.
        return n == 1 ? 0 : (IEGray(c) * (n - 1) + 127) / 255;
    }
    if (!hashKeys_.empty()) {
        const int i = ExactIndex(c);
        // Colours outside the table cost a full palette search, which can happen for instance when
        // an own palette was cut short.
        return i >= 0 ? i : Nearest(c);
    }
    if (!cellLut_.empty()) return CellIndex(Cell(c.r, c.g, c.b));
    return Nearest(c);
}

void TIEQuantizer::MapRow(const uint8_t* bgr, uint8_t* indices, int width) const {
    if (gray_) {
        // The index depends only on the grey value, so 256 lookups at the start of the row replace
        // one per pixel.
        std::array<uint8_t, 256> lut;
        for (int v = 0; v < 256; ++v) lut[static_cast<size_t>(v)] = static_cast<uint8_t>(GetRGBIndex(TRGB{uint8_t(v), uint8_t(v), uint8_t(v)}));
        for (int x = 0; x < width; ++x, bgr += 3) indices[x] = lut[IEGray(bgr[2], bgr[1], bgr[0])];
        return;
    }
    if (!cellLut_.empty()) {
        for (int x = 0; x < width; ++x, bgr += 3) indices[x] = static_cast<uint8_t>(CellIndex(Cell(bgr[2], bgr[1], bgr[0])));
        return;
    }
    // Zero matches no key, so the first pixel is always looked up. After that a run of equal
    // pixels reuses the last index, which also spares repeated full searches.
    uint32_t lastKey = 0;
    uint8_t lastIndex = 0;
    for (int x = 0; x < width; ++x, bgr += 3) {
        const uint32_t k = Key(bgr[2], bgr[1], bgr[0]);
        if (k != lastKey) {
            lastKey = k;
            lastIndex = static_cast<uint8_t>(GetRGBIndex(TRGB{bgr[0], bgr[1], bgr[2]}));
        }
        indices[x] = lastIndex;
    }
}

} // namespace vellumor
