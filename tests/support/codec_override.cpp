/*
 * Swaps a codec by emptying the registry and adding back an edited copy, then does the same with
 * the saved entries on destruction.
 */
#include "support/codec_override.h"

namespace vellumor::test {

namespace {

// Makes the registry hold exactly these entries, in this order.
void ReplaceRegistry(const std::vector<TIEFileFormatInfo>& entries) {
    while (!IEFileFormats().empty()) IEFileFormatRemove(IEFileFormats().front().FormatId);
    for (const auto& e : entries) IEFileFormatAdd(e);
}

} // namespace

TIECodecOverride::TIECodecOverride(const TIECodecFuncs& row) : saved_(IEFileFormats()) {
    std::vector<TIEFileFormatInfo> changed = saved_;
    for (auto& e : changed)
        if (e.FormatId == row.formatId) {
            // The entry keeps its place and other fields; an id not registered changes nothing.
            e.ReadEntry = row.Read;
            e.WriteEntry = row.Write;
        }
    ReplaceRegistry(changed);
}

TIECodecOverride::~TIECodecOverride() { ReplaceRegistry(saved_); }

} // namespace vellumor::test
