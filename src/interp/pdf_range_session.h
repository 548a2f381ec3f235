// TPdfRangeSession: converts page ranges of one PDF document one after another in a single interpreter
// instance, each range into a TIFF file of its own.
//
// A fresh instance a range pays for the interpreter's start, the opening of the document and the loading
// of its fonts every time: about 40 ms a range (measured: the 348 pages of the bench document cut into 87
// ranges of 4 took 3.6 s more of processor time than in one range, against 0.2 s more in one session).
// The session opens the document once and hands the interpreter one range at a time through its console
// input; between ranges it switches the device's output file, which closes the last range's file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "interp/pdfbuilder.h"

namespace vellumor {

class TPdfRangeSession {
public:
    struct TRange {
        int first = 1, last = 0; // 1-based; last 0: to the end of the document
        std::string output;      // the range's file, in the session's folder
    };
    // Asked for the next range once the previous range's file is complete; false when there is none.
    using TNextRange = std::function<bool(TRange& range)>;
    // The interpreter's console output and error output, as it writes them.
    using TConsole = std::function<void(const char* text, size_t len)>;

    // The switches of a whole-document conversion by `builder` (its resolution) through `device`; the
    // range files are written in `folder`, the only place the interpreter may write to besides its own
    // temporary folder.
    TPdfRangeSession(const TPDFBuilder& builder, const std::string& device, const std::string& input,
                     const std::string& folder);
    TPdfRangeSession(const TPdfRangeSession&) = delete;
    TPdfRangeSession& operator=(const TPdfRangeSession&) = delete;

    // Converts ranges as `next` gives them until it gives none. Throws EInterpError "Parser error" when
    // the interpreter fails (what it said went to the console), EInterpError "File ... does not exist."
    // for a missing document, EInterpLibraryMissing when the library cannot be loaded.
    void Run(const TNextRange& next, const TConsole& out, const TConsole& err);

    // The argument vector handed to the library (exposed for checking it).
    const std::vector<std::string>& Arguments() const { return args_; }

private:
    static int Input(void* self, char* buf, int len);
    static int Output(void* self, const char* str, int len);
    static int Errors(void* self, const char* str, int len);

    std::string input_;
    std::vector<std::string> args_;
    const TNextRange* next_ = nullptr;
    const TConsole* out_ = nullptr;
    const TConsole* err_ = nullptr;
    std::string pending_; // console input not yet taken by the interpreter
    bool ended_ = false;  // no range is left
};

} // namespace vellumor
