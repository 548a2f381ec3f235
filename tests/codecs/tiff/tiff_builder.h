// Builds small TIFF files byte by byte, in either byte order, for tests of the directory reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellumor::test {

class TTiffBuilder {
public:
    explicit TTiffBuilder(bool bigEndian = false) : big_(bigEndian) {}

    // Starts a new directory; the entries that follow belong to it.
    void NewPage() { pages_.emplace_back(); }
    // An entry with its values (stored inline when they fit in 4 bytes); rationals as numerator,
    // denominator pairs.
    void Add(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values);
    void Short(uint16_t tag, uint32_t v) { Add(tag, 3, {v}); }
    void Long(uint16_t tag, uint32_t v) { Add(tag, 4, {v}); }
    // Pixel data of the current page as one strip (StripOffsets, StripByteCounts, RowsPerStrip added).
    void Strip(const std::vector<uint8_t>& data, uint32_t rowsPerStrip);
    // Several strips or tiles: offsets and byte counts under the given tags.
    // The offsets are LONG values unless offsetType says SHORT (3).
    void Blocks(uint16_t offsetsTag, uint16_t countsTag, const std::vector<std::vector<uint8_t>>& blocks,
                uint16_t offsetType = 4);
    // Makes the next-directory link of page `from` point to page `to` (a loop) instead of the next page.
    void LinkBack(size_t from, size_t to) { links_.push_back({from, to}); }

    std::vector<uint8_t> Build() const;

private:
    struct TEntry {
        uint16_t tag, type;
        std::vector<uint32_t> values;
    };
    struct TPage {
        std::vector<TEntry> entries;
        std::vector<std::vector<uint8_t>> blobs; // data referenced by entries with a blob index
        std::vector<std::pair<size_t, std::pair<uint16_t, uint16_t>>> blobRefs; // blob -> (offsets tag, counts tag)
    };
    bool big_;
    std::vector<TPage> pages_;
    std::vector<std::pair<size_t, size_t>> links_;
};

} // namespace vellumor::test
