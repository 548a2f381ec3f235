// TIFF container: the header, the chain of image file directories and the typed values of their entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagecore/stream.h"

namespace vellumor {

// One directory entry, 12 bytes as stored (converted to host order when the file is big-endian).
struct TTIFFTAG {
    uint16_t IdTag = 0;
    uint16_t DataType = 0;
    uint32_t DataNum = 0; // number of values
    uint32_t DataPos = 0; // the value itself when it fits in 4 bytes, else the offset of the data
};
static_assert(sizeof(TTIFFTAG) == 12);

// Directory context: the loaded entries of one directory and how to reach their data.
struct TTIFFEnv {
    bool IntelOrder = false;   // "II"
    TStream* Stream = nullptr; // not owned
    std::vector<TTIFFTAG> Entries;
    uint16_t EntryCount = 0;
    int64_t BaseOffset = 0; // added to every file offset before seeking
    int64_t StreamSize = 0; // size of Stream, taken when a directory is walked
};

// Size in bytes of one value of a field type; 0 for unknown types.
int TIFFTypeSize(uint16_t type);

// Reads the header at the stream position (BaseOffset 0) and loads directory `index`, counting the chain.
bool TIFFLoadTags(TStream& stream, int& numi, int index, TTIFFEnv& env);
// Walks the chain from `offset`, loading directory `index` (-1 loads none) and counting the directories.
bool TIFFReadIFD(int index, int64_t offset, TTIFFEnv& env, int& numi);
void TIFFFreeTags(TTIFFEnv& env);

int TIFFFindTAG(uint16_t tag, const TTIFFEnv& env);
int TIFFGetDataLength(const TTIFFEnv& env, uint16_t tag);
uint32_t TIFFReadSingleValDef(const TTIFFEnv& env, uint16_t tag, uint32_t def);
double TIFFReadSingleRational(const TTIFFEnv& env, uint16_t tag);
double TIFFReadRationalIndex(const TTIFFEnv& env, uint16_t tag, int index, double def);
uint32_t TIFFReadIndexValN(const TTIFFEnv& env, uint16_t tag, int index, uint32_t def);
// All values of a SHORT or LONG entry. Values the stream does not hold are left out, so the result may
// be shorter than the entry's count. Returns the number of values.
int TIFFReadArrayIntegers(const TTIFFEnv& env, std::vector<uint32_t>& values, uint16_t tag);
// The entry's count as bytes from its offset (or from the value field when they fit in 4 bytes);
// empty when absent or not all there.
std::vector<uint8_t> TIFFReadRawData(const TTIFFEnv& env, uint16_t tag);
std::string TIFFReadString(const TTIFFEnv& env, uint16_t tag);
std::string TIFFReadMiniString(const TTIFFEnv& env, uint16_t tag);
// The UTF-16 texts of tags 40091..40095, as code units.
std::u16string TIFFReadWideString(const TTIFFEnv& env, uint16_t tag);

// Content tests on a stream (position restored).
bool TIFFIsTIFF(TStream& stream);
bool TIFFIsDNG(TStream& stream);
bool TIFFIsHDP(TStream& stream);

// Byte order helpers.
inline uint16_t TIFFSwap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t TIFFSwap32(uint32_t v) { return __builtin_bswap32(v); }

} // namespace vellumor
