// Whole-document work of the command line, shared by `export` (without --page) and `edit`.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace vellumor {
class TImageMView;
class TIOParamsVals;
}

namespace vellumor::cli {

// Loads every page of IN into the list through the multi-image I/O; false (with a message on err)
// when the document could not be read.
bool LoadDocument(TImageMView& pages, const std::string& in, std::ostream& err);
// Saves every page by OUT's extension; false (with a message) when nothing or not all was written.
// A video (".avi") is compressed with aviCodec ("DIB" or "MJPG").
bool SaveDocument(TImageMView& pages, const std::string& out, std::ostream& err,
                  const std::string& aviCodec = "DIB");
// `export IN OUT` without --page: the whole document, converted by OUT's extension; adjust (if set) changes
// every page's parameters before the save (compression and sample layout options). Returns the exit code.
int ExportDocument(const std::string& in, const std::string& out, std::ostream& err,
                   const std::function<void(TIOParamsVals&)>& adjust = {}, const std::string& aviCodec = "DIB");

} // namespace vellumor::cli
