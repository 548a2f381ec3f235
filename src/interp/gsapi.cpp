/*
 * Loads the Ghostscript library once per process and hands out one shared table of its entry
 * points. The library name is chosen first, then opened, then each symbol is bound into a table
 * that is published only when complete. One mutex guards both the name override and the table.
 */
#include "interp/gsapi.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace vellumor {

namespace {
std::mutex gLoadMutex;
std::string gLibraryOverride;
std::unique_ptr<TGSApi> gApi;

template <typename Fn>
void Bind(void* handle, const char* name, Fn& slot, const std::string& path) {
    // The slot's own field type decides the cast; nothing checks it against the library's real
    // signature, so the declarations in TGSApi must match.
    void* sym = ::dlsym(handle, name);
    if (!sym)
        throw EInterpLibraryMissing("The interpreter library " + path + " has no entry point " + name +
                                    "; it is not a Ghostscript library of version 9.5 or later.");
    slot = reinterpret_cast<Fn>(sym);
}
} // namespace

int TGSApi::InitWithArgs(void* instance, const std::vector<std::string>& args) const {
    // The C entry takes writable char pointers, so it gets copies and the caller's strings stay
    // untouched.
    std::vector<std::string> storage = args;
    PPChar argv;
    argv.reserve(storage.size() + 1);
    for (auto& s : storage) argv.push_back(s.data());
    // The closing null is not counted: three arguments give four pointers and an argc of 3.
    argv.push_back(nullptr);
    return init_with_args(instance, static_cast<int>(storage.size()), argv.data());
}

std::string InterpLibraryPath() {
    std::lock_guard lock(gLoadMutex);
    if (!gLibraryOverride.empty()) return gLibraryOverride;
    const char* env = std::getenv("VELLUMOR_GS_LIBRARY");
    // A variable that is set but empty counts as unset.
    if (env && *env) return env;
    return "libgs.so.10";
}

void SetInterpLibraryPath(const std::string& path) {
    std::lock_guard lock(gLoadMutex);
    gLibraryOverride = path;
}

const TGSApi& GSApi() {
    // Fetched before locking: InterpLibraryPath takes the same non-recursive mutex, so calling it
    // under the lock would deadlock.
    const std::string path = InterpLibraryPath();
    std::lock_guard lock(gLoadMutex);
    if (gApi) return *gApi;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw EInterpLibraryMissing("The Ghostscript interpreter library " + path + " cannot be loaded (" +
                                    (why ? why : "unknown reason") +
                                    "). Install it (Debian, Ubuntu: apt-get install libgs10) or name "
                                    "another library in the environment variable VELLUMOR_GS_LIBRARY.");
    }
    // Filled privately: if a Bind throws, gApi stays null and the next call tries again.
    auto api = std::make_unique<TGSApi>();
    try {
        Bind(handle, "gsapi_new_instance", api->new_instance, path);
        Bind(handle, "gsapi_set_stdio", api->set_stdio, path);
        Bind(handle, "gsapi_set_poll", api->set_poll, path);
        Bind(handle, "gsapi_set_display_callback", api->set_display_callback, path);
        Bind(handle, "gsapi_init_with_args", api->init_with_args, path);
        Bind(handle, "gsapi_exit", api->exit, path);
        Bind(handle, "gsapi_delete_instance", api->delete_instance, path);
        Bind(handle, "gsapi_revision", api->revision, path);
    } catch (...) {
        ::dlclose(handle);
        throw;
    }
    api->path = path;
    api->handle = handle; // kept for the life of the process: the library keeps global state
    gApi = std::move(api);
    return *gApi;
}

} // namespace vellumor
