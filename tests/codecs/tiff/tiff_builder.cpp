/*
 * Turns page descriptions into the bytes of a TIFF file. The adding methods only append entries
 * and data blocks to the last page, opening a first page when there is none, and fix no positions.
 * Build then goes through the pages in order and writes each one's blocks, its values too long for
 * an entry, and its directory. Links between directories are patched in at the end, once their
 * positions are known. Build sorts and completes a copy of the entries, so it can be called again
 * after more has been added.
 */
#include "codecs/tiff/tiff_builder.h"

#include <algorithm>
#include <map>

namespace vellumor::test {

namespace {
// Rationals fall under the default of 8 bytes, numerator and denominator together, which is why
// Build steps by 4 for them instead of using this size.
int TypeSize(uint16_t t) {
    switch (t) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    default: return 8;
    }
}
// RATIONAL and SRATIONAL values are given as numerator, denominator pairs.
bool IsRational(uint16_t t) { return t == 5 || t == 10; }
} // namespace

void TTiffBuilder::Add(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values) {
    if (pages_.empty()) NewPage();
    pages_.back().entries.push_back({tag, type, values});
}

void TTiffBuilder::Strip(const std::vector<uint8_t>& data, uint32_t rowsPerStrip) {
    Blocks(273, 279, {data});
    Long(278, rowsPerStrip);
}

void TTiffBuilder::Blocks(uint16_t offsetsTag, uint16_t countsTag, const std::vector<std::vector<uint8_t>>& blocks,
                          uint16_t offsetType) {
    if (pages_.empty()) NewPage();
    TPage& p = pages_.back();
    std::vector<uint32_t> counts;
    for (const auto& b : blocks) {
        // The index is taken before the push below, so it names the blob about to be added. Build
        // pairs blobs and blobRefs by position, so the two must grow together.
        p.blobRefs.push_back({p.blobs.size(), {offsetsTag, countsTag}});
        p.blobs.push_back(b);
        counts.push_back(static_cast<uint32_t>(b.size()));
    }
    // Offsets are filled in by Build.
    p.entries.push_back({offsetsTag, offsetType, std::vector<uint32_t>(blocks.size(), 0)});
    p.entries.push_back({countsTag, 4, counts});
}

std::vector<uint8_t> TTiffBuilder::Build() const {
    std::vector<uint8_t> out;
    // Grows the output with zeros when the range ends past it, so the same call appends and
    // patches. 42 in two bytes becomes 2A 00 in little-endian order and 00 2A in big-endian.
    auto put = [&](size_t at, uint32_t v, int size) {
        if (out.size() < at + static_cast<size_t>(size)) out.resize(at + static_cast<size_t>(size));
        for (int i = 0; i < size; ++i) {
            const int shift = big_ ? 8 * (size - 1 - i) : 8 * i;
            out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> shift);
        }
    };
    out = {static_cast<uint8_t>(big_ ? 'M' : 'I'), static_cast<uint8_t>(big_ ? 'M' : 'I')};
    put(2, 42, 2);
    put(4, 0, 4);
    std::vector<size_t> ifdPos, linkPos;
    for (const TPage& page : pages_) {
        std::vector<TEntry> entries = page.entries;
        // Pixel blobs first.
        std::map<uint16_t, std::vector<uint32_t>> offsets;
        for (size_t b = 0; b < page.blobs.size(); ++b) {
            if (out.size() & 1) out.push_back(0);
            offsets[page.blobRefs[b].second.first].push_back(static_cast<uint32_t>(out.size()));
            out.insert(out.end(), page.blobs[b].begin(), page.blobs[b].end());
        }
        // Replaces the zero placeholders from Blocks. An offsets entry added by hand has no blob
        // behind it and keeps its own value.
        for (TEntry& e : entries)
            if (offsets.count(e.tag)) e.values = offsets[e.tag];
        // TIFF wants entries in ascending tag order. The sort must come before `field` is filled,
        // since both loops below index it by sorted position.
        std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.tag < b.tag; });
        // Out-of-line values.
        std::vector<uint32_t> field(entries.size(), 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            const TEntry& e = entries[i];
            const int ts = TypeSize(e.type);
            // Each half of a rational is one 4-byte element: {300, 1} takes 8 bytes, goes out of
            // line and is counted as 1 value in the entry.
            const size_t bytes = e.values.size() * static_cast<size_t>(IsRational(e.type) ? 4 : ts);
            if (bytes <= 4) continue;
            if (out.size() & 1) out.push_back(0);
            field[i] = static_cast<uint32_t>(out.size());
            const size_t at = out.size();
            const int step = IsRational(e.type) ? 4 : ts;
            for (size_t k = 0; k < e.values.size(); ++k) put(at + k * static_cast<size_t>(step), e.values[k], step);
        }
        if (out.size() & 1) out.push_back(0);
        ifdPos.push_back(out.size());
        const size_t at = out.size();
        put(at, static_cast<uint32_t>(entries.size()), 2);
        for (size_t i = 0; i < entries.size(); ++i) {
            const TEntry& e = entries[i];
            const size_t p = at + 2 + 12 * i;
            put(p, e.tag, 2);
            put(p + 2, e.type, 2);
            const uint32_t count = IsRational(e.type) ? static_cast<uint32_t>(e.values.size() / 2) : static_cast<uint32_t>(e.values.size());
            put(p + 4, count, 4);
            const int ts = TypeSize(e.type);
            if (e.values.size() * static_cast<size_t>(IsRational(e.type) ? 4 : ts) <= 4) {
                // Inline values sit at the start of the field and the rest stays zero: a
                // big-endian SHORT of 8 gives 00 08 00 00.
                put(p + 8, 0, 4);
                for (size_t k = 0; k < e.values.size(); ++k) put(p + 8 + k * static_cast<size_t>(ts), e.values[k], ts);
            } else {
                put(p + 8, field[i], 4);
            }
        }
        linkPos.push_back(at + 2 + 12 * entries.size());
        put(linkPos.back(), 0, 4);
    }
    if (!ifdPos.empty()) put(4, static_cast<uint32_t>(ifdPos[0]), 4);
    for (size_t i = 0; i + 1 < ifdPos.size(); ++i) put(linkPos[i], static_cast<uint32_t>(ifdPos[i + 1]), 4);
    // Comes after the normal chaining so that it overrides it. Both indices must name existing
    // pages.
    for (const auto& [from, to] : links_) put(linkPos[from], static_cast<uint32_t>(ifdPos[to]), 4);
    return out;
}

} // namespace vellumor::test
