// TPDFBuilder: drives one interpreter instance of Ghostscript's library to convert a document into a
// TIFF file (pdfInit1) or to render pages into a bitmap (pdfInit).
//
// Calling order of a conversion: setResolution, pdfOpen, pdfInit1, pdfExit, pdfClose. A component may be
// opened again after pdfClose. Every library failure is an EInterpError "Parser error"; a missing input
// document is EInterpError "File <path> does not exist."; a library that cannot be loaded is
// EInterpLibraryMissing.
//
// The library calls its console, poll and display callbacks with a null caller handle, so the handlers
// and the page bitmap are shared by every component of the process: use one component at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "imagecore/bitmap.h"
#include "interp/gsapi.h"
#include "interp/messages.h"

namespace vellumor {

// Console handler: Value may be read and changed; len is the byte count the library gave.
using TpdfStdioEvent = std::function<void(std::string& Value, int len)>;
using TpdfStandardEvent = std::function<void()>;
using TpdfPageGeneratedEvent = std::function<void()>;
using TNotifyEvent = std::function<void()>;

class TPDFBuilder {
public:
    // Fills DisplayCallbacks, sets the handle to null and the resolution to 75, and takes its share of
    // the page bitmap. Messages (the refused resolution, a failed revision query at destruction) go to
    // sink, or to standard error when none is given. The sink must outlive the component.
    explicit TPDFBuilder(TMessageSink* sink = nullptr);
    // Releases its share of the page bitmap and queries the library's revision; a failure of the query
    // is shown as "Parser error" through the message sink (never thrown).
    ~TPDFBuilder();
    TPDFBuilder(const TPDFBuilder&) = delete;
    TPDFBuilder& operator=(const TPDFBuilder&) = delete;

    // Creates the instance and registers the console, poll and display callbacks.
    void pdfOpen();
    // Converts one document to a file through the TIFF device named by device.
    void pdfInit1(const std::string& input, const std::string& output, const std::string& device);
    // Renders pages into the page bitmap through the display device: page < 0 all pages on the named
    // paper size, 0 all pages, > 0 that page alone. OnPageGenerated fires after each page.
    void pdfInit(const std::string& file, int page, const std::string& paperSize);
    // Exits the interpreter (result ignored).
    void pdfExit();
    // Deletes the instance; never fails. The stale handle is kept.
    void pdfClose();

    // Values of 0 or less are refused with "The resolution cannot be negative" through the sink.
    void setResolution(int value);
    // Limits the next conversions to pages first..last of the document (1-based; last 0: to its end).
    // first 0 converts the whole document, as after construction.
    void setPageRange(int first, int last);
    // The number of pages of a document, 0 when the interpreter cannot tell. A PDF is asked for its page
    // count (its pages are not interpreted); any other document is interpreted once on the null device,
    // which costs about a fifth of a conversion. Opens and closes an instance of its own; the output
    // handler does not see the interpreter's output meanwhile.
    int pdfPageCount(const std::string& input);
    int Resolution() const { return FResolution; }

    // The page bitmap (shared by every component); valid while a component exists.
    TIEBitmap* getPage() const;
    int getPageWidth() const;
    int getPageHeight() const;
    int PageWidth() const { return getPageWidth(); }
    int PageHeight() const { return getPageHeight(); }

    // Handler slots, shared by every component of the process (a slot is assigned when non-empty).
    void setInputEvent(TpdfStdioEvent e);
    TpdfStdioEvent getInputEvent() const;
    void setOutputEvent(TpdfStdioEvent e);
    TpdfStdioEvent getOutputEvent() const;
    void setErrorEvent(TpdfStdioEvent e);
    TpdfStdioEvent getErrorEvent() const;
    void setPollEvent(TpdfStandardEvent e);
    TpdfStandardEvent getPollEvent() const;
    void setPageEvent(TpdfPageGeneratedEvent e);
    TpdfPageGeneratedEvent getPageEvent() const;

    // Stored, never raised.
    TNotifyEvent OnResizePage;

    // The argument vectors the two run entries hand to the library (exposed for checking them).
    std::vector<std::string> ConversionArguments(const std::string& input, const std::string& output,
                                                 const std::string& device) const;
    std::vector<std::string> RenderArguments(const std::string& file, int page, const std::string& paperSize) const;

    // Record handed to the library; its field order is part of the library interface.
    TDisplayCallbacks DisplayCallbacks;
    // Instance handle: null until pdfOpen.
    void* Instance() const { return FInstance; }

private:
    void RunArguments(const std::vector<std::string>& args);

    void* FInstance = nullptr;
    TGSRevision RevisionInfo;
    int FResolution = 75;
    int FFirstPage = 0, FLastPage = 0;
    TMessageSink* FSink = nullptr;
    std::shared_ptr<TIEBitmap> FPage;
};

// The program's own path: the first command-line entry of the process (the first entry of every vector).
std::string ProgramPath();

// Colour depth of the screen pages are rendered for (bit planes x bits per pixel); 24 unless set. The
// windows set it from the primary screen.
int ScreenColorDepth();
void SetScreenColorDepth(int depth);
// The display format code requested for a screen depth.
unsigned int DisplayFormatForDepth(int depth);

// An output path as the TIFF devices take it: "%" starts a page-number format there, so it is doubled.
std::string EscapeOutputFileName(const std::string& path);
// A path as it is handed to the interpreter: absolute (a relative name beginning with "-" would be read
// as a switch, one beginning with "|" as a pipe); the path itself when it cannot be made absolute.
std::string InterpPath(const std::string& path);
// Throws EInterpError "File <path> does not exist." unless `path` names a file (not a folder).
void RequireInputFile(const std::string& path);
// True when the file's first kilobyte holds "%PDF-" (the interpreter's own test for a PDF).
bool LooksLikePdf(const std::string& path);

} // namespace vellumor
