#include "imageio/safe_save.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumor {

namespace {

std::atomic<unsigned> gTempCounter{0};

std::string CreateError(const std::string& target, int err) {
    return "Cannot create file \"" + target + "\". " + std::strerror(err);
}

std::string WriteError(const std::string& target, int err) {
    return "Cannot write file \"" + target + "\". " + std::strerror(err ? err : EIO);
}

// ---------------------------------------------------------------- temporary files and signals

// Watched names live in fixed slots so that the signal handler touches nothing but atomics, unlink
// and sigaction. Each entry is the process id that made the file, then the name; a child made by fork
// without exec shares the slots but not the files. A name that finds no free slot is not watched.
constexpr size_t kWatchSlots = 64;
std::array<std::atomic<char*>, kWatchSlots> gWatched{};
struct sigaction gPreviousInt {};
struct sigaction gPreviousTerm {};
std::once_flag gHandlersOnce;

const char* WatchedName(const char* entry) { return entry + sizeof(pid_t); }

void RemoveWatchedFiles() {
    const pid_t self = ::getpid();
    for (auto& slot : gWatched) {
        char* entry = slot.load();
        pid_t owner = 0;
        if (!entry) continue;
        std::memcpy(&owner, entry, sizeof owner);
        // Not freed: malloc is off limits here, and the process is ending.
        if (owner == self && slot.compare_exchange_strong(entry, nullptr)) ::unlink(WatchedName(entry));
    }
}

void OnTerminatingSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    RemoveWatchedFiles();
    const struct sigaction& previous = sig == SIGINT ? gPreviousInt : gPreviousTerm;
    errno = savedErrno;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // The default action: end the process by the same signal, so the parent sees why.
    ::sigaction(sig, &previous, nullptr);
    ::raise(sig);
}

void InstallHandlers() {
    for (const int sig : {SIGINT, SIGTERM}) {
        struct sigaction& previous = sig == SIGINT ? gPreviousInt : gPreviousTerm;
        if (::sigaction(sig, nullptr, &previous) != 0) continue;
        // A signal the process ignores (started in the background, under nohup) stays ignored.
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_sigaction = OnTerminatingSignal;
        act.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&act.sa_mask);
        ::sigaction(sig, &act, nullptr);
    }
}

// Syncs a file or folder by name; false with errno set when that failed.
bool SyncPath(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) return false;
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    // Some file systems cannot sync a folder; the rename is still as safe as they allow.
    return rc == 0 || (folder && (err == EINVAL || err == EROFS || err == EBADF));
}

std::string FolderOf(const std::string& path) {
    const std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

} // namespace

void IEWatchTempFile(const std::string& name) {
    std::call_once(gHandlersOnce, InstallHandlers);
    char* entry = static_cast<char*>(std::malloc(sizeof(pid_t) + name.size() + 1));
    if (!entry) return;
    const pid_t self = ::getpid();
    std::memcpy(entry, &self, sizeof self);
    std::memcpy(entry + sizeof self, name.c_str(), name.size() + 1);
    for (auto& slot : gWatched) {
        char* expected = nullptr;
        if (slot.compare_exchange_strong(expected, entry)) return;
    }
    std::free(entry);
}

void IEForgetTempFile(const std::string& name) {
    for (auto& slot : gWatched) {
        char* entry = slot.load();
        if (entry && name == WatchedName(entry) && slot.compare_exchange_strong(entry, nullptr)) {
            std::free(entry);
            return;
        }
    }
}

std::string IESaveTarget(const std::string& target) {
    namespace fs = std::filesystem;
    fs::path path(target);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) break;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return path.lexically_normal().string();
}

bool IEReplaceWithTemp(const std::string& tmp, const std::string& target, std::string* error) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            if (error) *error = CreateError(target, EISDIR);
            return false;
        }
        // Owner first: changing it may clear set-id bits that the mode then puts back. Only a
        // privileged process may give a file away; the group alone is tried next.
        if (::chown(tmp.c_str(), st.st_uid, st.st_gid) != 0) (void)!::chown(tmp.c_str(), static_cast<uid_t>(-1), st.st_gid);
        (void)::chmod(tmp.c_str(), st.st_mode & 07777);
    }
    if (!SyncPath(tmp, false)) {
        if (error) *error = WriteError(target, errno);
        return false;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        if (error) *error = CreateError(target, errno);
        return false;
    }
    (void)SyncPath(FolderOf(target), true);
    return true;
}

TSafeFileWriter::TSafeFileWriter(const std::string& target) : shownName_(target), target_(IESaveTarget(target)) {
    namespace fs = std::filesystem;
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw EFCreateError(CreateError(target, EISDIR));

    const fs::path path(target_);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string base = path.filename().string();
    int fd = -1;
    int err = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        const auto tick = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        temp_ = (folder / ("." + base + "." + std::to_string(::getpid()) + "-" + std::to_string(gTempCounter++) + "-" +
                           std::to_string(tick % 100000) + ".tmp"))
                    .string();
        // 0666 lets the process umask decide the mode of a new file, as a plain create would; an
        // existing file's mode and owner are given to the new one when it replaces it.
        fd = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        err = errno;
        if (fd < 0 && err != EEXIST) break;
    }
    if (fd < 0) {
        temp_.clear();
        throw EFCreateError(CreateError(target, err));
    }
    IEWatchTempFile(temp_);
    ::close(fd);
    try {
        stream_ = std::make_unique<TFileStream>(temp_, TFileMode::fmOpenReadWrite);
    } catch (const EStreamError&) {
        const int openErr = errno;
        ::unlink(temp_.c_str());
        IEForgetTempFile(temp_);
        temp_.clear();
        throw EFCreateError(CreateError(target, openErr));
    }
}

TSafeFileWriter::~TSafeFileWriter() {
    stream_.reset();
    if (!committed_ && !temp_.empty()) {
        ::unlink(temp_.c_str());
        IEForgetTempFile(temp_);
    }
}

std::string TSafeFileWriter::WriteFailure() const {
    if (!stream_ || stream_->WriteErrno() == 0) return {};
    return WriteError(shownName_, stream_->WriteErrno());
}

bool TSafeFileWriter::Commit(std::string* error) {
    if (committed_ || !stream_) return committed_;
    const bool flushed = stream_->Flush();
    const int flushErr = stream_->WriteErrno() ? stream_->WriteErrno() : errno;
    stream_.reset();
    if (!flushed) {
        if (error) *error = WriteError(shownName_, flushErr);
        return false;
    }
    if (!IEReplaceWithTemp(temp_, target_, error)) return false;
    IEForgetTempFile(temp_);
    committed_ = true;
    return true;
}

} // namespace vellumor
