/*
 * Reads a TIFF into memory, follows the directory links to one page, changes two bytes of a tag's
 * entry there and writes the whole file back.
 */
#include "support/tiff_patch.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace vellumor::test {

bool SetTiffShortTag(const std::string& path, int page, uint16_t tag, uint16_t value) {
    std::vector<uint8_t> b;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        b.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (b.size() < 8 || b[0] != b[1] || (b[0] != 'I' && b[0] != 'M')) return false;
    const bool big = b[0] == 'M';
    auto u16 = [&](size_t at) -> uint32_t {
        return big ? (uint32_t{b[at]} << 8) | b[at + 1] : b[at] | (uint32_t{b[at + 1]} << 8);
    };
    auto u32 = [&](size_t at) -> uint32_t {
        return big ? (u16(at) << 16) | u16(at + 2) : u16(at) | (u16(at + 2) << 16);
    };
    size_t ifd = u32(4);
    for (int k = 0; k < page && ifd != 0; ++k) {
        if (ifd + 2 > b.size()) return false;
        // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next: 10
        // entries at offset 8 put the link at 130.
        const size_t next = ifd + 2 + 12 * size_t{u16(ifd)};
        if (next + 4 > b.size()) return false;
        ifd = u32(next);
    }
    if (ifd == 0 || ifd + 2 > b.size()) return false;
    const uint32_t n = u16(ifd);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t e = ifd + 2 + 12 * size_t{i};
        if (e + 12 > b.size()) return false;
        if (u16(e) != tag) continue;
        // With type 3 (SHORT) and count 1 the value sits in the entry itself, in the first two of
        // the four bytes at e + 8.
        if (u16(e + 2) != 3 || u32(e + 4) != 1) return false;
        b[e + 8] = static_cast<uint8_t>(big ? value >> 8 : value & 0xFF);
        b[e + 9] = static_cast<uint8_t>(big ? value & 0xFF : value >> 8);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return static_cast<bool>(out);
    }
    return false;
}

} // namespace vellumor::test
