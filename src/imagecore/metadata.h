// Side data that images carry besides their pixels, in the byte forms the file formats share: IPTC
// records, ICC colour profiles and the UTF-16 texts of Windows-style fields.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imagecore/params.h"

namespace vellumor {

// IPTC records in their standard byte form: per record 0x1C, record number, data set number, a
// big-endian length of 2 bytes (or an extended length) and the data. Reading stops at the first byte
// that does not start a record (padding) and at a record the bytes do not hold whole.
std::vector<TIEIPTCItem> IEIPTCFromBytes(std::span<const uint8_t> bytes);
std::vector<uint8_t> IEIPTCToBytes(const std::vector<TIEIPTCItem>& items);

// Whether the bytes are an ICC profile: a header of 128 bytes and a tag count whose signature is
// "acsp" and whose size field is not beyond the bytes.
bool IEICCProfileIsValid(std::span<const uint8_t> profile);
// The profile's description ('desc' tag, as text or as the first record of a multi-language text);
// empty when it has none or the profile is not valid.
std::string IEICCProfileDescription(std::span<const uint8_t> profile);

// UTF-16 code units to UTF-8 and back; unpaired surrogates become U+FFFD, bytes that are not UTF-8
// become U+FFFD.
std::string IEUTF16ToUTF8(const std::u16string& s);
std::u16string IEUTF8ToUTF16(const std::string& s);

} // namespace vellumor
