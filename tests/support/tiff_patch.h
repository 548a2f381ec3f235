// Rewrites one tag value of a TIFF file in place, for tests that need a page the writers never make.
#pragma once

#include <cstdint>
#include <string>

namespace vellumor::test {

// Sets the inline SHORT value of `tag` in directory `page` of a TIFF file (either byte order).
// False when the file, the page or a one-value SHORT entry of that tag is not there.
bool SetTiffShortTag(const std::string& path, int page, uint16_t tag, uint16_t value);

} // namespace vellumor::test
