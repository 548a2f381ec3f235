#include "imageio/safe_save.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumor {

namespace {

std::atomic<unsigned> gTempCounter{0};

std::string CreateError(const std::string& target, int err) {
    return "Cannot create file \"" + target + "\". " + std::strerror(err);
}

} // namespace

TSafeFileWriter::TSafeFileWriter(const std::string& target) : target_(target) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_symlink(target_, ec)) {
        const fs::path resolved = fs::weakly_canonical(target_, ec);
        if (!ec) target_ = resolved.string();
    }
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw EFCreateError(CreateError(target, EISDIR));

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
        // 0666 lets the process umask decide the mode of a new file, as a plain create would.
        fd = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        err = errno;
        if (fd < 0 && err != EEXIST) break;
    }
    if (fd < 0) {
        temp_.clear();
        throw EFCreateError(CreateError(target, err));
    }
    // A replaced file keeps its permissions.
    if (exists) (void)::fchmod(fd, st.st_mode & 07777);
    ::close(fd);
    try {
        stream_ = std::make_unique<TFileStream>(temp_, TFileMode::fmOpenReadWrite);
    } catch (const EStreamError&) {
        const int openErr = errno;
        ::unlink(temp_.c_str());
        temp_.clear();
        throw EFCreateError(CreateError(target, openErr));
    }
}

TSafeFileWriter::~TSafeFileWriter() {
    stream_.reset();
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool TSafeFileWriter::Commit(std::string* error) {
    if (committed_ || !stream_) return committed_;
    const bool flushed = stream_->Flush();
    const int flushErr = errno;
    stream_.reset();
    if (!flushed) {
        if (error) *error = "Cannot write file \"" + target_ + "\". " + std::strerror(flushErr ? flushErr : EIO);
        return false;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        if (error) *error = CreateError(target_, errno);
        return false;
    }
    committed_ = true;
    return true;
}

} // namespace vellumor
