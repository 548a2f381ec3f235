// Helpers of the PDF writer tests: documents written into memory, their objects found by number, and
// the command-line readers (qpdf, poppler, Ghostscript) as oracles.
#pragma once

#include <string>
#include <vector>

#include "imagecore/bitmap.h"
#include "imagecore/params.h"
#include "support/tempdir.h"

namespace vellumor::test {

// A document of the pages (each with its own record; document information from the first record, or
// from `info` when given) written into memory. `ok` false when a save or the close failed.
std::string WritePdf(std::vector<TIEBitmap>& pages, std::vector<TIOParamsVals>& records, bool* ok = nullptr,
                     const TIOParamsVals* info = nullptr);

// The text between "N 0 obj\n" and "\nendobj" of an object (empty when absent).
std::string PdfObject(const std::string& file, int number);

// True when the tool is on the PATH.
bool HaveTool(const std::string& name);
// qpdf --check: empty when the file passed without warnings, else what qpdf said.
std::string QpdfProblems(const std::string& path);
// One line of pdfinfo's report ("Pages", "Title", ...), value trimmed; pageBoxes asks for every page's size
// ("Page    2 size").
std::string PdfInfoField(const std::string& path, const std::string& field, bool pageBoxes = false);

// Renders page `page` (from 1) as seen at 72 dpi, so a page whose paper is the image's size in points
// shows the image pixel for pixel. Grey (pgm) or colour (ppm). Empty bitmap on failure.
TIEBitmap RenderPoppler(const std::string& path, int page, bool colour, const TempDir& dir);
TIEBitmap RenderGhostscript(const std::string& path, int page, bool colour, const TempDir& dir);

} // namespace vellumor::test
