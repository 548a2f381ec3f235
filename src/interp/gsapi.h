// The interpreter library: Ghostscript's libgs, loaded at run time with dlopen, and the eight gsapi_*
// entry points the component uses.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumor {

// Every failure of the interpreter component is of this kind; its text is the message shown to the user
// ("Parser error", "File ... does not exist.").
class EInterpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The library itself cannot be loaded or lacks an entry point. The message names the library and how to
// install it.
class EInterpLibraryMissing : public EInterpError {
public:
    using EInterpError::EInterpError;
};

// The argument vector handed to the run entry: pointers into strings that stay alive until it returns.
using PPChar = std::vector<char*>;

// The revision record the library fills (16 bytes with 32-bit pointers; its real size here).
struct TGSRevision {
    const char* product = nullptr;
    const char* copyright = nullptr;
    long revision = 0;
    long revisiondate = 0;
};

// The record of display callbacks handed to the library, version 1.0 layout: its size field holds
// sizeof the record on this platform (96 bytes with 64-bit pointers), which the library checks.
struct TDisplayCallbacks {
    int size = 0;
    int version_major = 0;
    int version_minor = 0;
    int (*display_open)(void* handle, void* device) = nullptr;
    int (*display_preclose)(void* handle, void* device) = nullptr;
    int (*display_close)(void* handle, void* device) = nullptr;
    int (*display_presize)(void* handle, void* device, int width, int height, int raster,
                           unsigned int format) = nullptr;
    int (*display_size)(void* handle, void* device, int width, int height, int raster, unsigned int format,
                        unsigned char* pimage) = nullptr;
    int (*display_sync)(void* handle, void* device) = nullptr;
    int (*display_page)(void* handle, void* device, int copies, int flush) = nullptr;
    int (*display_update)(void* handle, void* device, int x, int y, int w, int h) = nullptr;
    void* (*display_memalloc)(void* handle, void* device, size_t size) = nullptr;
    int (*display_memfree)(void* handle, void* device, void* mem) = nullptr;
};
static_assert(sizeof(void*) != 8 || sizeof(TDisplayCallbacks) == 96, "the library checks the record's size");

using TGSStdinFn = int (*)(void* caller, char* buf, int len);
using TGSStdoutFn = int (*)(void* caller, const char* str, int len);
using TGSPollFn = int (*)(void* caller);

// The loaded library: one per process, loaded on first use and kept until the process ends.
struct TGSApi {
    int (*new_instance)(void** pinstance, void* caller_handle) = nullptr;                 // creates an instance
    int (*set_stdio)(void* instance, TGSStdinFn in, TGSStdoutFn out, TGSStdoutFn err) = nullptr;
    int (*set_poll)(void* instance, TGSPollFn poll) = nullptr;
    int (*set_display_callback)(void* instance, TDisplayCallbacks* callbacks) = nullptr;
    int (*init_with_args)(void* instance, int argc, char** argv) = nullptr;                // runs a vector
    int (*exit)(void* instance) = nullptr;
    void (*delete_instance)(void* instance) = nullptr;
    int (*revision)(TGSRevision* pr, int len) = nullptr;
    std::string path;   // the name it was loaded by
    void* handle = nullptr;

    // Runs an argument vector in an instance (copies of the strings stay alive until the call returns);
    // the run entry's result.
    int InitWithArgs(void* instance, const std::vector<std::string>& args) const;
};

// What the run entry returns when -dBATCH ends a job normally (the library's "quit").
constexpr int kGSQuit = -101;

// Name of the library to load: the one set with SetInterpLibraryPath, else the environment variable
// VELLUMOR_GS_LIBRARY, else "libgs.so.10".
std::string InterpLibraryPath();
// Names another library for this process (empty = back to the default rule). Takes effect before the
// first load only.
void SetInterpLibraryPath(const std::string& path);
// Loads the library on first use; throws EInterpLibraryMissing when it cannot.
const TGSApi& GSApi();

} // namespace vellumor
