/*
 * Builds a palette for one 24-bit page and turns rows of its pixels into palette indexes. The
 * constructor settles on one of three modes: evenly spaced grays, the exact colours of the page,
 * or a median cut over a histogram with 5 bits per channel. Indexes follows the same choice
 * through gray_, exact_ and cache_, so the constructor has to leave those members in the state
 * that belongs to its mode. Nearest serves the median-cut mode alone.
 */
#include "codecs/tiff/tiff_palette.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace vellumor {

namespace {
// Red sits in the top byte, as in the keys that the constructor and Indexes build from
// blue-green-red pixels; lookups in exact_ fail if one of the three changes alone.
uint32_t Key(TRGB c) { return uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b; }

// One box of the median cut: a range of the colour list.
struct TBox {
    size_t begin, end;
};
} // namespace

// The clamp keeps n_ - 1 above zero for the divisions by it and lets every index fit in a byte.
TTIFFPalette::TTIFFPalette(const TIEBitmap& page, int colors) : n_(std::clamp(colors, 2, 256)) {
    const int W = page.Width(), H = page.Height();
    for (int y = 0; y < H && gray_; ++y) {
        const uint8_t* p = page.GetScanLine(y);
        for (int x = 0; x < W; ++x, p += 3)
            if (p[0] != p[1] || p[1] != p[2]) {
                gray_ = false;
                break;
            }
    }
    if (gray_) {
        colors_.resize(static_cast<size_t>(n_));
        for (int i = 0; i < n_; ++i) {
            // Adding half the divisor rounds to the nearest level: with n_ = 4 the grays are 0,
            // 85, 170 and 255.
            const uint8_t v = static_cast<uint8_t>((i * 255 + (n_ - 1) / 2) / (n_ - 1));
            colors_[static_cast<size_t>(i)] = TRGB{v, v, v};
        }
        return;
    }
    // Histogram of the colours; exact palette when they are few enough.
    std::unordered_map<uint32_t, uint32_t> hist;
    bool few = true;
    for (int y = 0; y < H; ++y) {
        const uint8_t* p = page.GetScanLine(y);
        for (int x = 0; x < W; ++x, p += 3) {
            const uint32_t k = few ? (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0])
                                   : ((static_cast<uint32_t>(p[2]) >> 3) << 10 | (static_cast<uint32_t>(p[1]) >> 3) << 5 | (static_cast<uint32_t>(p[0]) >> 3));
            ++hist[k];
            if (few && hist.size() > static_cast<size_t>(n_)) {
                // Too many: start again on 5-bit channels.
                few = false;
                hist.clear();
                // The loop's ++y brings this back to row 0, so the whole page is counted again
                // with 15-bit keys.
                y = -1;
                break;
            }
        }
    }
    if (few) {
        for (const auto& [k, count] : hist) {
            (void)count;
            colors_.push_back(TRGB::FromRGB(static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)));
        }
        // The hash map has no defined order; sorting fixes the palette order and gives exact_ the
        // ascending keys that lower_bound in Indexes needs.
        std::sort(colors_.begin(), colors_.end(), [](TRGB a, TRGB b) { return Key(a) < Key(b); });
        for (size_t i = 0; i < colors_.size(); ++i) exact_.push_back({Key(colors_[i]), static_cast<uint8_t>(i)});
        // Padding comes after exact_ is filled, so the added black entries have no key.
        colors_.resize(static_cast<size_t>(n_), kBlack);
        return;
    }
    // Median cut over the 5-bit histogram.
    struct TEntry {
        std::array<uint8_t, 3> c; // r, g, b (8-bit centre of the 5-bit cell)
        uint32_t count;
    };
    std::vector<TEntry> e;
    e.reserve(hist.size());
    for (const auto& [k, count] : hist)
        e.push_back({{static_cast<uint8_t>(((k >> 10) & 31) * 8 + 4), static_cast<uint8_t>(((k >> 5) & 31) * 8 + 4),
                      static_cast<uint8_t>((k & 31) * 8 + 4)},
                     count});
    std::vector<TBox> boxes{{0, e.size()}};
    while (static_cast<int>(boxes.size()) < n_) {
        // Split the box with the widest channel range.
        int best = -1, bestRange = 0, bestCh = 0;
        for (size_t b = 0; b < boxes.size(); ++b) {
            if (boxes[b].end - boxes[b].begin < 2) continue;
            for (int ch = 0; ch < 3; ++ch) {
                uint8_t lo = 255, hi = 0;
                for (size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
                    lo = std::min(lo, e[i].c[static_cast<size_t>(ch)]);
                    hi = std::max(hi, e[i].c[static_cast<size_t>(ch)]);
                }
                if (hi - lo > bestRange) {
                    bestRange = hi - lo;
                    best = static_cast<int>(b);
                    bestCh = ch;
                }
            }
        }
        // Histogram cells are distinct, so a box with two or more of them has a range above zero;
        // this is reached when each box is down to one cell.
        if (best < 0) break;
        TBox& box = boxes[static_cast<size_t>(best)];
        std::sort(e.begin() + static_cast<std::ptrdiff_t>(box.begin), e.begin() + static_cast<std::ptrdiff_t>(box.end),
                  [bestCh](const TEntry& a, const TEntry& b) { return a.c[static_cast<size_t>(bestCh)] < b.c[static_cast<size_t>(bestCh)]; });
        uint64_t total = 0;
        for (size_t i = box.begin; i < box.end; ++i) total += e[i].count;
        uint64_t acc = 0;
        // mid ends between begin + 1 and end - 1, so neither half is empty. Counts 5, 1, 1, 1
        // split after the first entry, since 5 * 2 >= 8.
        size_t mid = box.begin + 1;
        for (size_t i = box.begin; i < box.end - 1; ++i) {
            acc += e[i].count;
            mid = i + 1;
            if (acc * 2 >= total) break;
        }
        // push_back may move the vector and leave box dangling, so both halves are settled before
        // it.
        const TBox right{mid, box.end};
        box.end = mid;
        boxes.push_back(right);
    }
    for (const TBox& b : boxes) {
        uint64_t r = 0, g = 0, bl = 0, n = 0;
        for (size_t i = b.begin; i < b.end; ++i) {
            r += uint64_t{e[i].c[0]} * e[i].count;
            g += uint64_t{e[i].c[1]} * e[i].count;
            bl += uint64_t{e[i].c[2]} * e[i].count;
            n += e[i].count;
        }
        n = std::max<uint64_t>(n, 1);
        colors_.push_back(TRGB::FromRGB(static_cast<uint8_t>(r / n), static_cast<uint8_t>(g / n), static_cast<uint8_t>(bl / n)));
    }
    colors_.resize(static_cast<size_t>(n_), kBlack);
    cache_.assign(32768, -1);
}

uint8_t TTIFFPalette::Nearest(TRGB c) const {
    int best = 0, bestD = INT32_MAX;
    for (size_t i = 0; i < colors_.size(); ++i) {
        const int dr = colors_[i].r - c.r, dg = colors_[i].g - c.g, db = colors_[i].b - c.b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestD) {
            bestD = d;
            best = static_cast<int>(i);
        }
    }
    return static_cast<uint8_t>(best);
}

void TTIFFPalette::Indexes(const uint8_t* bgr, int width, uint8_t* idx) const {
    if (gray_) {
        // Rounds to the nearest level from the blue byte alone, as the channels are equal: with n_
        // = 4, 42 gives 0 and 43 gives 1.
        for (int x = 0; x < width; ++x) idx[x] = static_cast<uint8_t>((bgr[3 * x] * (n_ - 1) + 127) / 255);
        return;
    }
    if (!exact_.empty()) {
        for (int x = 0; x < width; ++x) {
            const uint32_t k = uint32_t{bgr[3 * x + 2]} << 16 | uint32_t{bgr[3 * x + 1]} << 8 | bgr[3 * x];
            const auto it = std::lower_bound(exact_.begin(), exact_.end(), std::make_pair(k, uint8_t{0}));
            idx[x] = it != exact_.end() && it->first == k ? it->second : 0;
        }
        return;
    }
    for (int x = 0; x < width; ++x) {
        const uint8_t* p = bgr + 3 * x;
        const size_t k = static_cast<size_t>((p[2] >> 3) << 10 | (p[1] >> 3) << 5 | (p[0] >> 3));
        // The first pixel of a cell pays for the search. It looks for the cell's centre (200
        // becomes 204), so the result does not depend on which pixel came first.
        if (cache_[k] < 0) cache_[k] = Nearest(TRGB{static_cast<uint8_t>((p[0] & 0xF8) | 4), static_cast<uint8_t>((p[1] & 0xF8) | 4),
                                                    static_cast<uint8_t>((p[2] & 0xF8) | 4)});
        idx[x] = static_cast<uint8_t>(cache_[k]);
    }
}

} // namespace vellumor
