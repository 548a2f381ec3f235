// vellumor-cli: the converter and the document tools, headless.
#include <CLI/CLI.hpp>
#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"Vellumor: convert PostScript and PDF documents to multipage TIFF, and edit multipage images",
                  "vellumor-cli"};
    app.set_version_flag("--version", std::string("vellumor-cli ") + VELLUMOR_VERSION);
    app.require_subcommand(0, 1);
    CLI11_PARSE(app, argc, argv);
    if (argc < 2) std::cout << app.help();
    return 0;
}
