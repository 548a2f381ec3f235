/*
 * Builds small documents as text and runs outside commands on files. WritePostScript's output can
 * go to MakePdf, while PageTreePdf assembles a PDF by hand, byte offsets included. MakePdf and
 * ReadTiffFacts both work through RunCommand, which hands back only printed text, so success and
 * facts alike are read from that text.
 */
#include "support/documents.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>
#include <memory>
#include <regex>
#include <sstream>

namespace vellumor::test {

void WriteText(const std::string& path, const std::string& text) {
    // Binary mode keeps every byte as given, which matters for a PDF whose table holds byte
    // offsets.
    std::ofstream f(path, std::ios::binary);
    f << text;
}

void WritePostScript(const std::string& path, int pages) {
    std::ostringstream ps;
    ps << "%!PS-Adobe-3.0\n%%Pages: " << pages << "\n%%EndComments\n"
       << "<< /PageSize [612 792] >> setpagedevice\n/Helvetica findfont 24 scalefont setfont\n";
    for (int p = 1; p <= pages; ++p) {
        ps << "%%Page: " << p << ' ' << p << "\n"
           << "0 0 0 setrgbcolor 72 72 72 72 rectfill\n"
           << "1 0 0 setrgbcolor 300 400 moveto (Page " << p << ") show\nshowpage\n";
    }
    ps << "%%EOF\n";
    WriteText(path, ps.str());
}

std::string PageTreePdf(const std::string& kids, const std::string& fourth) {
    const std::string content = "0 0 0 rg 10 10 50 50 re f";
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R >>";
    // An object's number is its position plus one: 2 is the page tree, 3 to 5 the pages, 6 their
    // shared content. /Count stays 3 whatever kids lists.
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids " + kids + " /Count 3 >>",
        page,
        fourth.empty() ? page : fourth,
        page,
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < std::size(objects); ++i) {
        // Taken before the object is appended, so it is where "N 0 obj" starts; the first is 9,
        // the length of the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 7\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char entry[32];
        // PDF requires entries of exactly 20 bytes, so the space before the newline must stay.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string RunCommand(const std::string& command) {
    // The deleter closes the pipe and drops the exit status.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    return out;
}

bool MakePdf(const std::string& ps, const std::string& pdf) {
    // As the exit status is lost, "ok" is printed only when gs succeeds; its own output is
    // discarded and cannot imitate it.
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + pdf + "' '" + ps +
                            "' >/dev/null 2>&1 && echo ok";
    return RunCommand(cmd).find("ok") != std::string::npos;
}

TTiffFacts ReadTiffFacts(const std::string& path) {
    TTiffFacts facts;
    const std::string info = RunCommand("tiffinfo '" + path + "' 2>/dev/null");
    std::istringstream lines(info);
    std::string line;
    bool first = true;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (line.rfind("TIFF Directory", 0) == 0) {
            // True only for the first directory, when no page has been counted yet; later ones add
            // to the count alone.
            first = facts.pages == 0;
            ++facts.pages;
            continue;
        }
        if (!first) continue;
        if (std::regex_search(line, m, std::regex(R"(Image Width: (\d+) Image Length: (\d+))")))
            facts.width = std::stoi(m[1]), facts.height = std::stoi(m[2]);
        else if (std::regex_search(line, m, std::regex(R"(Bits/Sample: (\d+))")))
            facts.bitsPerSample = std::stoi(m[1]);
        else if (std::regex_search(line, m, std::regex(R"(Samples/Pixel: (\d+))")))
            facts.samplesPerPixel = std::stoi(m[1]);
        else if (std::regex_search(line, m, std::regex(R"(Compression Scheme: (.*))")))
            facts.compression = m[1];
        else if (std::regex_search(line, m, std::regex(R"(Photometric Interpretation: (.*))")))
            facts.photometric = m[1];
    }
    return facts;
}

} // namespace vellumor::test
