#include "interp/pdf_range_session.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vellumor {

namespace {

// The session's PostScript. Each line of console input is "FIRST LAST OUTPUT"; the range's pages are
// drawn the way a whole-document conversion draws them (dopdfpages after process_trailer_attrs), into
// OUTPUT; then the output file is switched to the idle name, which closes the range's file (the idle
// file is never opened: the device opens its file at its first page). A last page of 0, or past the
// end, means the document's last page. The names reach the code as data (string parameters and lines
// read), never as part of its text.
constexpr const char* kDriver =
    "VellumorInput (r) file runpdfbegin process_trailer_attrs "
    "/VellumorLine 8192 string def "
    "{ (%stdin) (r) file VellumorLine readline not { pop exit } if "
    "  token not { exit } if exch token not { pop exit } if exch "
    "  << /OutputFile 3 -1 roll >> setpagedevice "
    "  dup 0 eq { pop pdfpagecount } if pdfpagecount .min "
    "  dopdfpages "
    "  << /OutputFile VellumorIdle >> setpagedevice "
    "} loop "
    "runpdfend";

// A name that fits on one line of console input.
bool OneLine(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos && !s.empty(); }

struct TInstanceDeleter {
    void operator()(void* instance) const {
        const TGSApi& api = GSApi();
        api.exit(instance);
        api.delete_instance(instance);
    }
};

} // namespace

TPdfRangeSession::TPdfRangeSession(const TPDFBuilder& builder, const std::string& device, const std::string& input,
                                   const std::string& folder)
    : input_(input) {
    const std::string dir = InterpPath(folder.empty() ? std::string(".") : folder);
    const std::string idle = dir + "/idle.tif";
    args_ = builder.ConversionArguments(input, idle, device);
    args_.pop_back(); // the document: the session opens it itself
    const std::string path = InterpPath(input);
    args_.push_back("-sVellumorIdle=" + EscapeOutputFileName(idle));
    args_.push_back("--permit-file-write=" + dir + "/");
    args_.push_back("-sVellumorInput=" + path);
    args_.push_back("--permit-file-read=" + path);
    args_.push_back("-c");
    args_.push_back(kDriver);
}

int TPdfRangeSession::Input(void* self, char* buf, int len) {
    auto& s = *static_cast<TPdfRangeSession*>(self);
    if (!buf || len <= 0) return 0;
    if (s.pending_.empty() && !s.ended_) {
        TRange r;
        bool more = false;
        try {
            more = (*s.next_)(r);
        } catch (...) {
            more = false;
        }
        if (more && OneLine(r.output) && r.first >= 1 && r.last >= 0)
            s.pending_ = std::to_string(r.first) + " " + std::to_string(r.last) + " " + EscapeOutputFileName(r.output) + "\n";
        else
            s.ended_ = true;
    }
    const size_t n = std::min(s.pending_.size(), static_cast<size_t>(len));
    std::memcpy(buf, s.pending_.data(), n);
    s.pending_.erase(0, n);
    return static_cast<int>(n);
}

int TPdfRangeSession::Output(void* self, const char* str, int len) {
    auto& s = *static_cast<TPdfRangeSession*>(self);
    if (str && len > 0 && s.out_ && *s.out_) (*s.out_)(str, static_cast<size_t>(len));
    return std::max(len, 0);
}

int TPdfRangeSession::Errors(void* self, const char* str, int len) {
    auto& s = *static_cast<TPdfRangeSession*>(self);
    if (str && len > 0 && s.err_ && *s.err_) (*s.err_)(str, static_cast<size_t>(len));
    return std::max(len, 0);
}

void TPdfRangeSession::Run(const TNextRange& next, const TConsole& out, const TConsole& err) {
    RequireInputFile(input_);
    const TGSApi& api = GSApi();
    next_ = &next;
    out_ = &out;
    err_ = &err;
    pending_.clear();
    ended_ = false;
    void* raw = nullptr;
    if (api.new_instance(&raw, this) != 0 || !raw) throw EInterpError("Parser error");
    const std::unique_ptr<void, TInstanceDeleter> instance(raw);
    if (api.set_stdio(raw, Input, Output, Errors) < 0) throw EInterpError("Parser error");
    const int rc = api.InitWithArgs(raw, args_);
    if (rc < 0 && rc != kGSQuit) throw EInterpError("Parser error");
}

} // namespace vellumor
