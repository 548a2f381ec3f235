// Small PostScript and PDF documents made by the tests themselves.
#pragma once

#include <string>

namespace vellumor::test {

// Writes a PostScript document of `pages` letter pages; page n shows "Page n" and a black 1-inch square
// whose lower-left corner is 1 inch from the left and 1 inch from the bottom.
void WritePostScript(const std::string& path, int pages);
// A PDF of three 200 x 200 pt pages (objects 3, 4 and 5, each a filled square) whose page tree lists
// `kids` ("[3 0 R 4 0 R 5 0 R]" for the whole document); `fourth`, when given, replaces object 4.
std::string PageTreePdf(const std::string& kids, const std::string& fourth = "");
// Writes any text into a file.
void WriteText(const std::string& path, const std::string& text);
// Makes a PDF from a PostScript file with the gs command; false when gs fails.
bool MakePdf(const std::string& ps, const std::string& pdf);
// Runs a shell command and returns its standard output (empty on failure).
std::string RunCommand(const std::string& command);

// What tiffinfo tells about a TIFF file.
struct TTiffFacts {
    int pages = 0;
    int width = 0, height = 0;       // of the first page
    int bitsPerSample = 0, samplesPerPixel = 0;
    std::string compression;         // "CCITT Group 4", "LZW", "PackBits", "None", ...
    std::string photometric;         // "min-is-white", "RGB color", "separated", ...
};
TTiffFacts ReadTiffFacts(const std::string& path);

} // namespace vellumor::test
