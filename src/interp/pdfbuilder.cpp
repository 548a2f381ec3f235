/*
 * Runs Ghostscript jobs for a component: it builds an argument vector, passes it to the instance
 * made by pdfOpen and turns failing results into EInterpError. While a job runs, the library calls
 * back into plain functions here, which pass console text, polls and finished pages to handlers
 * held in process-wide slots. Rendered pages go through the image_ functions into a bitmap that
 * the components share. Counting pages uses the same path, with the output slot borrowed to catch
 * the number the interpreter prints. An instance has to be opened before a run, then exited, then
 * closed.
 */
#include "interp/pdfbuilder.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string_view>

#include "interp/pdfimage.h"

namespace vellumor {

namespace {

constexpr const char* kParserError = "Parser error";

// Handler slots and the page bitmap, shared by every component (the library hands the callbacks a null
// caller handle, so a callback cannot find its component).
struct TSlots {
    // Guards all the slots below; it is not recursive, so no handler may be called while it is
    // held.
    std::mutex mutex;
    TpdfStdioEvent input, output, error;
    TpdfStandardEvent poll;
    TpdfPageGeneratedEvent page;
    // Weak, so that the components alone keep the bitmap alive and it goes with the last of them.
    std::weak_ptr<TIEBitmap> pageBitmap;
};
TSlots& Slots() {
    static TSlots s;
    return s;
}

// Returns a copy made under the lock. The callbacks then run the handler unlocked, so a handler
// may itself set or read slots without deadlock, and replacing a slot does not disturb a call in
// progress.
template <typename T>
T Get(const T& slot) {
    std::lock_guard lock(Slots().mutex);
    return slot;
}

// Atomic, because one thread may set the depth while another builds a render vector.
std::atomic<int> gScreenDepth{24};

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a file counts and a dangling one does not. Only folders are
    // excluded; a pipe or device passes.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}


// Console and poll callbacks. Handlers are the user's code: nothing they throw may cross the library.
int StdinCallback(void*, char* buf, int len) {
    auto handler = Get(Slots().input);
    if (handler && buf && len > 0) {
        // The buffer need not hold a terminator, so the search for one stops at len.
        std::string value(buf, ::strnlen(buf, static_cast<size_t>(len)));
        try {
            handler(value, len);
        } catch (...) {
        }
    }
    return 0; // the library never receives console input
}

// Gives the handler a changeable copy and derives the result from what it leaves. With 10 bytes
// given, a text cut to 4 returns 4 and one grown to 20 returns 10. Without a handler the whole
// text counts as taken, and a negative length gives 0.
int RelayOutput(const TpdfStdioEvent& handler, const char* str, int len) {
    if (len <= 0 || !str) return len < 0 ? 0 : len;
    if (!handler) return len;
    std::string value(str, static_cast<size_t>(len));
    try {
        handler(value, len);
    } catch (...) {
    }
    // The library takes the result as the count it may consider written: never more than it gave.
    return value.size() < static_cast<size_t>(len) ? static_cast<int>(value.size()) : len;
}
int StdoutCallback(void*, const char* str, int len) { return RelayOutput(Get(Slots().output), str, len); }
int StderrCallback(void*, const char* str, int len) { return RelayOutput(Get(Slots().error), str, len); }

int PollCallback(void*) {
    auto handler = Get(Slots().poll);
    if (handler) {
        try {
            handler();
        } catch (...) {
        }
    }
    return 0; // the component never asks the library to stop
}

int DisplayOpen(void* handle, void* device) {
    image_create(handle, device);
    return 0;
}
int DisplayNothing(void*, void*) { return 0; }
int DisplayPresize(void*, void*, int, int, int, unsigned int) { return 0; }
int DisplaySize(void*, void*, int width, int height, int raster, unsigned int format, unsigned char* pimage) {
    // image_copy later gets only the target bitmap, so the geometry and the address of the pixels
    // have to be passed on here.
    image_size(width, height, raster, format, pimage);
    return 0;
}
int DisplayPage(void*, void*, int, int) {
    // Holding a shared reference keeps the bitmap alive through the copy even if its last
    // component is destroyed meanwhile.
    std::shared_ptr<TIEBitmap> page;
    {
        std::lock_guard lock(Slots().mutex);
        page = Slots().pageBitmap.lock();
    }
    // Copied before the handler is called, so that the handler finds the finished page in the
    // bitmap.
    if (page) image_copy(*page);
    auto handler = Get(Slots().page);
    if (handler) {
        try {
            handler();
        } catch (...) {
        }
    }
    return 0;
}
int DisplayUpdate(void*, void*, int, int, int, int) { return 0; }

} // namespace

void TStderrMessageSink::ShowMessage(const std::string& text) { std::cerr << text << '\n'; }

TPDFBuilder::TPDFBuilder(TMessageSink* sink) : FSink(sink) {
    DisplayCallbacks.size = static_cast<int>(sizeof(TDisplayCallbacks));
    DisplayCallbacks.version_major = 1;
    DisplayCallbacks.version_minor = 0;
    DisplayCallbacks.display_open = DisplayOpen;
    DisplayCallbacks.display_preclose = DisplayNothing;
    DisplayCallbacks.display_close = DisplayNothing;
    DisplayCallbacks.display_presize = DisplayPresize;
    DisplayCallbacks.display_size = DisplaySize;
    DisplayCallbacks.display_sync = DisplayNothing;
    DisplayCallbacks.display_page = DisplayPage;
    DisplayCallbacks.display_update = DisplayUpdate;
    DisplayCallbacks.display_memalloc = nullptr; // the library allocates the page image itself
    DisplayCallbacks.display_memfree = nullptr;
    FInstance = nullptr;
    FResolution = 75;
    // The page bitmap is shared: the first living component creates it, the last one releases it.
    std::lock_guard lock(Slots().mutex);
    // Looked up and created under one lock; otherwise two components built at the same time could
    // each make a bitmap of their own.
    FPage = Slots().pageBitmap.lock();
    if (!FPage) {
        FPage = std::make_shared<TIEBitmap>();
        Slots().pageBitmap = FPage;
    }
}

TPDFBuilder::~TPDFBuilder() {
    FPage.reset();
    try {
        // This loads the library if nothing has done so yet; a failure to load ends in the catch
        // below without a message.
        const TGSApi& api = GSApi();
        // The library returns 0 when the record is large enough for it, and otherwise the size it
        // needs.
        if (api.revision(&RevisionInfo, static_cast<int>(sizeof(RevisionInfo))) != 0) {
            TStderrMessageSink fallback;
            (FSink ? *FSink : static_cast<TMessageSink&>(fallback)).ShowMessage(kParserError);
        }
    } catch (...) {
        // No library, nothing to query; a destructor reports and never throws.
    }
}

// Overwrites the handle without deleting what it named, so an open instance must be closed first.
// When a registration fails the new instance is already deleted before the throw, so the caller
// must not call pdfClose after a failed open.
void TPDFBuilder::pdfOpen() {
    const TGSApi& api = GSApi();
    // The create call reads the handle it is given: a non-null one is taken as an instance whose context
    // the new one shares. The stale handle of a closed instance must not reach it.
    FInstance = nullptr;
    if (api.new_instance(&FInstance, nullptr) != 0) throw EInterpError(kParserError);
    if (api.set_stdio(FInstance, StdinCallback, StdoutCallback, StderrCallback) < 0) {
        pdfClose();
        throw EInterpError(kParserError);
    }
    if (api.set_poll(FInstance, PollCallback) < 0) {
        pdfClose();
        throw EInterpError(kParserError);
    }
    // The library wants the display callbacks after the instance is created and before its
    // arguments are run.
    if (api.set_display_callback(FInstance, &DisplayCallbacks) < 0) {
        pdfClose();
        throw EInterpError(kParserError);
    }
}

std::vector<std::string> TPDFBuilder::ConversionArguments(const std::string& input, const std::string& output,
                                                          const std::string& device) const {
    // Paths are handed absolute: a relative input beginning with "-" would be read as a switch, and an
    // output beginning with "|" as a pipe.
    std::vector<std::string> args{ProgramPath(),
                                  "-dSAFER",
                                  "-dBATCH",
                                  "-dNOPAUSE",
                                  "-sDEVICE=" + device,
                                  "-r" + std::to_string(FResolution),
                                  "-sOutputFile=" + EscapeOutputFileName(InterpPath(output)),
                                  "-dMaxStripSize=8192"};
    // A last page is sent only together with a first one; a last page of 0 leaves the switch out,
    // and the job runs to the end of the document.
    if (FFirstPage > 0) {
        args.push_back("-dFirstPage=" + std::to_string(FFirstPage));
        if (FLastPage > 0) args.push_back("-dLastPage=" + std::to_string(FLastPage));
    }
    // The document must stay the last entry: TPdfRangeSession removes it with pop_back to open the
    // document itself.
    args.push_back(InterpPath(input));
    return args;
}

void TPDFBuilder::setPageRange(int first, int last) {
    FFirstPage = std::max(0, first);
    // An unusable last page becomes 0. (3, 5) is kept, (3, 2) becomes 3 to the end, and (-1, 5)
    // becomes 0 and 0, the whole document.
    FLastPage = FFirstPage > 0 && last >= FFirstPage ? last : 0;
}

namespace {

// Must match the text printed by both PostScript fragments below. There the newline is written as
// an escape that PostScript itself resolves; here it is the real character.
constexpr std::string_view kPageCountMarker = "\nVellumorPageCount ";

std::vector<std::string> PageCountArguments(const std::string& input) {
    // The document's name reaches the PostScript code through a string parameter, never through the
    // code's text, so no name can break out of it. The count is printed after a marker line the
    // caller looks for, on the interpreter's standard output.
    const std::string path = InterpPath(input);
    std::vector<std::string> args{ProgramPath(), "-dSAFER", "-dBATCH", "-dNOPAUSE", "-q", "-sDEVICE=nullpage"};
    if (LooksLikePdf(path)) {
        args.push_back("-sVellumorInput=" + path);
        // Under -dSAFER the code's own file operator may read only permitted paths, so this one is
        // named explicitly.
        args.push_back("--permit-file-read=" + path);
        args.push_back("-c");
        args.push_back("VellumorInput (r) file runpdfbegin (\\nVellumorPageCount ) print pdfpagecount = flush quit");
    } else {
        // The document runs first as an ordinary file; the code after it then reads how many pages
        // the device has counted.
        args.push_back(path);
        args.push_back("-c");
        args.push_back("(\\nVellumorPageCount ) print currentpagedevice /PageCount get = flush");
    }
    return args;
}

} // namespace

// Borrows the shared output slot and FInstance for a private run and puts both back on every path,
// since failures are caught here and end as a count of 0. A missing library therefore also gives
// 0.
int TPDFBuilder::pdfPageCount(const std::string& input) {
    if (!FileExists(input)) return 0;
    std::string said;
    const TpdfStdioEvent previous = getOutputEvent();
    {
        // The handler refers to the local text, so it must be out of the slot before this method
        // returns.
        std::lock_guard lock(Slots().mutex);
        // Only the end matters: a document printing without end costs no memory.
        Slots().output = [&said](std::string& value, int) {
            said += value;
            // At 70000 bytes the first 65904 go and 4096 stay, ample for the marker and number
            // printed last. Pieces are joined before the cut, so a marker split over two calls
            // survives.
            if (said.size() > 65536) said.erase(0, said.size() - 4096);
        };
    }
    int pages = 0;
    void* const own = FInstance;
    try {
        pdfOpen();
        try {
            RunArguments(PageCountArguments(input));
        } catch (...) {
            // A failed run must not report a count, yet the instance still has to be exited and
            // closed below.
            said.clear();
        }
        pdfExit();
        pdfClose();
    } catch (...) {
        said.clear();
    }
    // Restores the handle pdfOpen replaced, so an instance the component already had open is not
    // lost.
    FInstance = own;
    {
        std::lock_guard lock(Slots().mutex);
        Slots().output = previous;
    }
    // The last marker counts: a document may print anything before it.
    const auto at = said.rfind(kPageCountMarker);
    if (at != std::string::npos) {
        const char* p = said.data() + at + kPageCountMarker.size();
        // Parsing stops at the first character that is not a digit: "12" followed by a newline
        // gives 12. No digits, an overflow or a negative number gives 0.
        const auto [end, ec] = std::from_chars(p, said.data() + said.size(), pages);
        if (ec != std::errc() || pages < 0) pages = 0;
    }
    return pages;
}

std::vector<std::string> TPDFBuilder::RenderArguments(const std::string& file, int page,
                                                      const std::string& paperSize) const {
    // The format code is written in decimal: at the default depth of 24, 0x30804 becomes 198660.
    std::vector<std::string> args{ProgramPath(), "-sDEVICE=display",
                                  "-dDisplayFormat=" + std::to_string(DisplayFormatForDepth(ScreenColorDepth())),
                                  "-r" + std::to_string(FResolution)};
    // Page 7 is sent as first and last page 7; page 0 adds no switch, so all pages are drawn at
    // the document's own size.
    if (page < 0) {
        args.push_back("-sPAPERSIZE=" + paperSize);
    } else if (page > 0) {
        args.push_back("-dFirstPage=" + std::to_string(page));
        args.push_back("-dLastPage=" + std::to_string(page));
    }
    args.push_back("-f");
    args.push_back(InterpPath(file));
    return args;
}

void TPDFBuilder::RunArguments(const std::vector<std::string>& args) {
    try {
        const int rc = GSApi().InitWithArgs(FInstance, args);
        // Ending through quit returns kGSQuit, which is negative but a normal end; other negative
        // results are failures.
        if (rc < 0 && rc != kGSQuit) throw EInterpError(kParserError);
    } catch (const EInterpLibraryMissing&) {
        // Passed on unchanged, because its text tells the user how to install the library. This
        // handler must stand before the general one, which would replace that text.
        throw;
    } catch (...) {
        throw EInterpError(kParserError);
    }
}

void TPDFBuilder::pdfInit1(const std::string& input, const std::string& output, const std::string& device) {
    // Checked before the library is touched, so a missing document gets its own message instead of
    // the general parser error.
    RequireInputFile(input);
    RunArguments(ConversionArguments(input, output, device));
}

void TPDFBuilder::pdfInit(const std::string& file, int page, const std::string& paperSize) {
    RequireInputFile(file);
    RunArguments(RenderArguments(file, page, paperSize));
}

// Must run before pdfClose, which deletes the instance but leaves FInstance pointing at it.
void TPDFBuilder::pdfExit() {
    try {
        GSApi().exit(FInstance);
    } catch (...) {
    }
}

void TPDFBuilder::pdfClose() {
    try {
        // Null is skipped, but the handle is not cleared afterwards, so this may be called only
        // once for each pdfOpen.
        if (FInstance) GSApi().delete_instance(FInstance);
    } catch (...) {
    }
}

// A refused value leaves the old resolution in force. A new one counts from the next argument
// vector built, not for a job already running.
void TPDFBuilder::setResolution(int value) {
    if (value == FResolution) return;
    if (value > 0) {
        FResolution = value;
        return;
    }
    TStderrMessageSink fallback;
    (FSink ? *FSink : static_cast<TMessageSink&>(fallback)).ShowMessage("The resolution cannot be negative");
}

TIEBitmap* TPDFBuilder::getPage() const { return FPage.get(); }
int TPDFBuilder::getPageWidth() const { return FPage ? FPage->Width() : 0; }
int TPDFBuilder::getPageHeight() const { return FPage ? FPage->Height() : 0; }

void TPDFBuilder::setInputEvent(TpdfStdioEvent e) {
    std::lock_guard lock(Slots().mutex);
    // An empty handler clears the slot; the callbacks test for that before calling.
    Slots().input = std::move(e);
}
TpdfStdioEvent TPDFBuilder::getInputEvent() const { return Get(Slots().input); }
void TPDFBuilder::setOutputEvent(TpdfStdioEvent e) {
    std::lock_guard lock(Slots().mutex);
    Slots().output = std::move(e);
}
TpdfStdioEvent TPDFBuilder::getOutputEvent() const { return Get(Slots().output); }
void TPDFBuilder::setErrorEvent(TpdfStdioEvent e) {
    std::lock_guard lock(Slots().mutex);
    Slots().error = std::move(e);
}
TpdfStdioEvent TPDFBuilder::getErrorEvent() const { return Get(Slots().error); }
void TPDFBuilder::setPollEvent(TpdfStandardEvent e) {
    std::lock_guard lock(Slots().mutex);
    Slots().poll = std::move(e);
}
TpdfStandardEvent TPDFBuilder::getPollEvent() const { return Get(Slots().poll); }
void TPDFBuilder::setPageEvent(TpdfPageGeneratedEvent e) {
    std::lock_guard lock(Slots().mutex);
    Slots().page = std::move(e);
}
TpdfPageGeneratedEvent TPDFBuilder::getPageEvent() const { return Get(Slots().page); }

std::string ProgramPath() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string first;
    // The entries in cmdline are separated by null bytes, so reading up to the first one yields
    // the program name as it was typed. If that is empty, the link to the executable is used, then
    // a fixed name.
    if (cmdline && std::getline(cmdline, first, '\0') && !first.empty()) return first;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("vellumor") : exe.string();
}

int ScreenColorDepth() { return gScreenDepth.load(); }
void SetScreenColorDepth(int depth) { gScreenDepth.store(depth); }

unsigned int DisplayFormatForDepth(int depth) {
    // Tested before the range above 8, which would otherwise take it. Depths in between round down
    // to a supported one: 6 gives 4 bits and 2 gives 1 bit, while 12 goes to RGB.
    if (depth == 16) return 0x32001; // native, 16 bits
    if (depth > 8) return 0x30804;   // RGB, 8 bits per component (32, 24 and the rest above 8)
    if (depth == 8) return 0x30801;  // native, 8 bits
    if (depth >= 4) return 0x30401;  // native, 4 bits
    return 0x30101;                  // native, 1 bit
}

std::string InterpPath(const std::string& path) {
    std::error_code ec;
    // Only puts the current folder in front and does not need the file to exist, so it also serves
    // outputs not yet written: "-a.pdf" in /work becomes "/work/-a.pdf".
    auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.string();
}

void RequireInputFile(const std::string& path) {
    if (!FileExists(path)) throw EInterpError("File " + path + " does not exist.");
}

bool LooksLikePdf(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    char head[1024];
    f.read(head, sizeof head);
    // Limited to the bytes really read, since the rest of the buffer is uninitialised. A file that
    // cannot be opened gives an empty view and so false.
    const std::string_view text(head, static_cast<size_t>(std::max<std::streamsize>(0, f.gcount())));
    return text.find("%PDF-") != std::string_view::npos;
}

std::string EscapeOutputFileName(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        out += c;
        // "50%.tif" becomes "50%%.tif", which the device writes as "50%.tif". Apply it once only,
        // as a second pass would double the signs again.
        if (c == '%') out += '%';
    }
    return out;
}

} // namespace vellumor
