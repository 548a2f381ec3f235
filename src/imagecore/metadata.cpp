/*
 * Turns side data from bytes into items and text and back. IPTC reading and writing share one
 * record layout. A profile description is looked up only after the validity test: the tag table is
 * walked to the first description tag, and a multi-language text then goes through the UTF-16 to
 * UTF-8 conversion. The functions share no state, and bad input shows in the result as a shorter
 * list, an empty string, false or U+FFFD.
 */
#include "imagecore/metadata.h"

#include <algorithm>
#include <cstring>

namespace vellumor {

namespace {

uint32_t BE32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

void AppendUTF8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

} // namespace

std::vector<TIEIPTCItem> IEIPTCFromBytes(std::span<const uint8_t> b) {
    std::vector<TIEIPTCItem> items;
    size_t i = 0;
    // Five bytes make the shortest record, one without data. 1C 02 05 00 03 and three more bytes
    // give record 2, data set 5 and those three bytes as data.
    while (i + 5 <= b.size() && b[i] == 0x1C) {
        TIEIPTCItem item;
        item.record = b[i + 1];
        item.dataset = b[i + 2];
        uint64_t len = uint64_t{b[i + 3]} << 8 | b[i + 4];
        i += 5;
        if (len & 0x8000) {
            // Extended length: the low 15 bits say how many bytes hold the length.
            const size_t n = static_cast<size_t>(len & 0x7FFF);
            if (n == 0 || n > 8 || i + n > b.size()) break;
            len = 0;
            for (size_t k = 0; k < n; ++k) len = len << 8 | b[i + k];
            i += n;
        }
        // Compared with the bytes left, because i + len could wrap when an extended length fills
        // 64 bits.
        if (len > b.size() - i) break;
        item.data.assign(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += static_cast<size_t>(len);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<uint8_t> IEIPTCToBytes(const std::vector<TIEIPTCItem>& items) {
    std::vector<uint8_t> out;
    for (const TIEIPTCItem& it : items) {
        out.push_back(0x1C);
        out.push_back(static_cast<uint8_t>(it.record));
        out.push_back(static_cast<uint8_t>(it.dataset));
        const uint64_t n = it.data.size();
        // Bit 15 marks an extended length, so the short form ends at 32767. A size of 40000 is
        // written as 80 04 00 00 9C 40: four length bytes follow, then the length.
        if (n < 0x8000) {
            out.push_back(static_cast<uint8_t>(n >> 8));
            out.push_back(static_cast<uint8_t>(n));
        } else {
            out.push_back(0x80);
            out.push_back(4);
            for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
        }
        out.insert(out.end(), it.data.begin(), it.data.end());
    }
    return out;
}

// The length test has to come first: the reads after it touch bytes 0 to 3 and 36 to 39.
bool IEICCProfileIsValid(std::span<const uint8_t> p) {
    // Some writers pad the profile after the size its header gives: what follows is not read.
    return p.size() >= 132 && BE32(p.data()) >= 132 && BE32(p.data()) <= p.size() && std::memcmp(p.data() + 36, "acsp", 4) == 0;
}

std::string IEICCProfileDescription(std::span<const uint8_t> p) {
    if (!IEICCProfileIsValid(p)) return {};
    p = p.first(BE32(p.data()));
    const uint64_t count = BE32(p.data() + 128);
    // Table entries take 12 bytes. A count that does not fit the bytes left is refused here, so
    // the loop can read its entries without further checks.
    if (count > (p.size() - 132) / 12) return {};
    for (uint64_t k = 0; k < count; ++k) {
        const uint8_t* e = p.data() + 132 + 12 * k;
        if (std::memcmp(e, "desc", 4) != 0) continue;
        const uint64_t off = BE32(e + 4), size = BE32(e + 8);
        // Twelve bytes are needed for the count read at t + 8. An unusable first 'desc' entry ends
        // the search; later ones are not tried.
        if (off > p.size() || size > p.size() - off || size < 12) return {};
        const uint8_t* t = p.data() + off;
        if (std::memcmp(t, "desc", 4) == 0) {
            // Text description: an ASCII count (closing zero included) and the characters.
            const uint64_t n = BE32(t + 8);
            if (n > size - 12) return {};
            std::string s(reinterpret_cast<const char*>(t + 12), static_cast<size_t>(n));
            s.erase(std::find(s.begin(), s.end(), '\0'), s.end());
            return s;
        }
        // 28 bytes hold the 16-byte head and one 12-byte record, whose text offset counts from t
        // and not from the start of the profile.
        if (std::memcmp(t, "mluc", 4) == 0 && size >= 28) {
            // Multi-language text: the first record's UTF-16 big-endian string.
            const uint64_t records = BE32(t + 8), recSize = BE32(t + 12);
            if (records == 0 || recSize < 12) return {};
            const uint64_t len = BE32(t + 16 + 4), at = BE32(t + 16 + 8);
            if (at > size || len > size - at) return {};
            std::u16string u(static_cast<size_t>(len / 2), u'\0');
            for (size_t i = 0; i < u.size(); ++i)
                u[i] = static_cast<char16_t>(t[at + 2 * i] << 8 | t[at + 2 * i + 1]);
            while (!u.empty() && u.back() == u'\0') u.pop_back();
            return IEUTF16ToUTF8(u);
        }
        return {};
    }
    return {};
}

std::string IEUTF16ToUTF8(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A high surrogate at the end has no
        // partner and is replaced below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUTF8(out, c);
    }
    return out;
}

std::u16string IEUTF8ToUTF16(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = b[i];
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        bool ok = extra >= 0 && i + static_cast<size_t>(extra) < n;
        if (ok) {
            // Keeps 5, 4 or 3 payload bits of the lead byte. For E2 82 AC, c goes from 0x02
            // through 0x82 to 0x20AC.
            if (extra > 0) c &= 0x3Fu >> extra;
            for (int k = 1; k <= extra && ok; ++k) {
                const uint8_t t = b[i + static_cast<size_t>(k)];
                if ((t & 0xC0) != 0x80) ok = false;
                else c = c << 6 | (t & 0x3F);
            }
            // Overlong forms, surrogates and values beyond Unicode are not characters.
            static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
            if (ok && (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
        }
        if (!ok) {
            out.push_back(static_cast<char16_t>(kReplacement));
            // Skips a single byte, so a valid character right after a broken sequence is still
            // found. A cut-off E2 82 at the end gives two U+FFFD.
            ++i;
            continue;
        }
        i += static_cast<size_t>(extra) + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

} // namespace vellumor
