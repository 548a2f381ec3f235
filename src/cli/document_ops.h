// Whole-document work of the command line, shared by `export` (without --page) and `edit`.
#pragma once

#include <iosfwd>
#include <string>

namespace vellumor {
class TImageMView;
}

namespace vellumor::cli {

// Loads every page of IN into the list through the multi-image I/O; false (with a message on err)
// when the document could not be read.
bool LoadDocument(TImageMView& pages, const std::string& in, std::ostream& err);
// Saves every page by OUT's extension; false (with a message) when nothing or not all was written.
bool SaveDocument(TImageMView& pages, const std::string& out, std::ostream& err);
// `export IN OUT` without --page: the whole document, converted by OUT's extension. Returns the exit code.
int ExportDocument(const std::string& in, const std::string& out, std::ostream& err);

} // namespace vellumor::cli
