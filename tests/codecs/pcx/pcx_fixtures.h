// Hand-made PCX and DCX files for the tests: every header field settable.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vellumor::test {

using Bytes = std::vector<uint8_t>;

struct PcxHeaderFields {
    uint8_t manufacturer = 10;
    uint8_t version = 5;
    uint8_t encoding = 1;
    int bits = 1;
    int xmin = 0, ymin = 0, xmax = 7, ymax = 1;
    int dpiX = 72, dpiY = 72;
    std::array<uint8_t, 48> palette{};
    int planes = 1;
    int bpl = 2;

    void SetPalette(int i, uint8_t r, uint8_t g, uint8_t b) {
        palette[static_cast<size_t>(i * 3)] = r;
        palette[static_cast<size_t>(i * 3 + 1)] = g;
        palette[static_cast<size_t>(i * 3 + 2)] = b;
    }
};

inline void PutLe16(Bytes& v, size_t at, int x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// The 128-byte header followed by the data as given.
inline Bytes PcxFile(const PcxHeaderFields& s, const Bytes& data) {
    Bytes v(128, 0);
    v[0] = s.manufacturer;
    v[1] = s.version;
    v[2] = s.encoding;
    v[3] = static_cast<uint8_t>(s.bits);
    PutLe16(v, 4, s.xmin);
    PutLe16(v, 6, s.ymin);
    PutLe16(v, 8, s.xmax);
    PutLe16(v, 10, s.ymax);
    PutLe16(v, 12, s.dpiX);
    PutLe16(v, 14, s.dpiY);
    for (size_t i = 0; i < 48; ++i) v[16 + i] = s.palette[i];
    v[65] = static_cast<uint8_t>(s.planes);
    PutLe16(v, 66, s.bpl);
    PutLe16(v, 68, 1);
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

inline uint32_t Le32At(const Bytes& v, size_t at) {
    return static_cast<uint32_t>(v[at]) | (static_cast<uint32_t>(v[at + 1]) << 8) |
           (static_cast<uint32_t>(v[at + 2]) << 16) | (static_cast<uint32_t>(v[at + 3]) << 24);
}

inline void AppendLe32(Bytes& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A DCX: the magic, the offsets as given, a 0 unless `terminate` is false, then `pages` appended as they are.
inline Bytes DcxFile(const std::vector<uint32_t>& offsets, const std::vector<Bytes>& pages, bool terminate = true) {
    Bytes v;
    AppendLe32(v, 987654321u);
    for (uint32_t o : offsets) AppendLe32(v, o);
    if (terminate) AppendLe32(v, 0);
    for (const Bytes& p : pages) v.insert(v.end(), p.begin(), p.end());
    return v;
}

} // namespace vellumor::test
