// vellumor-cli: the converter and the document tools, headless.
#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"Vellumor: convert PostScript and PDF documents to multipage TIFF, and edit multipage images",
                 "vellumor-cli"};
    app.set_version_flag("--version", std::string("vellumor-cli ") + VELLUMOR_VERSION);
    app.require_subcommand(1);
    int exitCode = 0;
    vellumor::cli::SetupFormatsCommand(app, exitCode);
    vellumor::cli::SetupDetectCommand(app, exitCode);
    vellumor::cli::SetupInfoCommand(app, exitCode);
    vellumor::cli::SetupExportCommand(app, exitCode);
    vellumor::cli::SetupEditCommand(app, exitCode);
    vellumor::cli::SetupConvertCommand(app, exitCode);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    } catch (const std::exception& e) {
        // Whatever a command did not handle is a failure with its reason, never an abort.
        std::cerr << "vellumor-cli: " << e.what() << '\n';
        return 1;
    } catch (...) {
        std::cerr << "vellumor-cli: unknown error\n";
        return 1;
    }
    return exitCode;
}
