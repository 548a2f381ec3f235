/*
 * Implements four seekable byte streams: a buffered file, a growable byte array, a read-only view
 * of bytes and a block-reading file. All keep a byte position that Seek moves and Read advances,
 * and a position past the end is legal: reads there give zero bytes. The buffered file also
 * remembers whether it last read or wrote, because the C library needs a flush or seek between the
 * two. Failed opens throw, while failed reads and writes show as short counts.
 */
#include "imagecore/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumor {

namespace {

// Callers pass the error number in, because later library calls can change errno before the text
// is built.
std::string FileErrorText(const char* what, const std::string& fileName, int err) {
    return std::string(what) + " \"" + fileName + "\". " + std::strerror(err);
}

// Expects a base of at least 0, so only a positive offset can overflow, and that gives INT64_MAX.
// A base of 10 with offset -25 gives 0.
int64_t ClampSeek(int64_t base, int64_t offset) {
    if (offset > 0 && base > INT64_MAX - offset) return INT64_MAX;
    return std::max<int64_t>(0, base + offset);
}

} // namespace

// A count of 150000 moves as 65536, 65536 and 18928 bytes. A short read does not end the copy,
// only a read of nothing or a short write does, so the result can be less than count.
int64_t TStream::CopyFrom(TStream& src, int64_t count) {
    std::vector<uint8_t> buf(1 << 16);
    int64_t copied = 0;
    while (count < 0 || copied < count) {
        int64_t want = static_cast<int64_t>(buf.size());
        if (count >= 0) want = std::min(want, count - copied);
        const int64_t got = src.Read(buf.data(), want);
        if (got <= 0) break;
        const int64_t put = Write(buf.data(), got);
        copied += put;
        if (put != got) break;
    }
    return copied;
}

// ---------------------------------------------------------------- TFileStream

TFileStream::TFileStream(const std::string& fileName, TFileMode mode) : fileName_(fileName) {
    const char* how = mode == TFileMode::fmOpenRead ? "rb" : mode == TFileMode::fmOpenReadWrite ? "r+b" : "w+b";
    file_ = std::fopen(fileName.c_str(), how);
    if (!file_) {
        // Saved at once, since building the message may allocate and alter errno.
        const int err = errno;
        if (mode == TFileMode::fmCreate) throw EFCreateError(FileErrorText("Cannot create file", fileName, err));
        throw EFOpenError(FileErrorText("Cannot open file", fileName, err));
    }
    // On POSIX systems a folder can be opened for reading and fails only at the first read, so it
    // is turned away here. The handle is closed by hand because a throwing constructor never runs
    // its destructor.
    struct stat st {};
    if (::fstat(::fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file_);
        file_ = nullptr;
        throw EFOpenError(FileErrorText("Cannot open file", fileName, EISDIR));
    }
}

TFileStream::~TFileStream() {
    if (file_) std::fclose(file_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    // C streams forbid a read straight after a write, so the pending bytes are flushed first.
    if (last_ == LastOp::Write) std::fflush(file_);
    last_ = LastOp::Read;
    return static_cast<int64_t>(std::fread(buffer, 1, static_cast<size_t>(count), file_));
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    // The opposite switch needs a positioning call. Moving by zero satisfies the rule and keeps
    // the position.
    if (last_ == LastOp::Read) std::fseek(file_, 0, SEEK_CUR);
    last_ = LastOp::Write;
    // Cleared so that a stale error is not blamed on this write. If the write fails without
    // setting errno, EIO is recorded, and the first failure's number is kept.
    errno = 0;
    const size_t put = std::fwrite(buffer, 1, static_cast<size_t>(count), file_);
    if (put != static_cast<size_t>(count)) {
        if (!writeFailed_) writeErrno_ = errno ? errno : EIO;
        writeFailed_ = true;
    }
    return static_cast<int64_t>(put);
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
    // A mere position query leaves last_ alone, so a later change between reading and writing
    // still gets its flush or seek.
    if (origin == TSeekOrigin::soCurrent && offset == 0) return ::ftello(file_);
    if (::fseeko(file_, static_cast<off_t>(offset), whence) != 0) {
        // Seeking before the start clamps to the start, as the memory stream does.
        ::fseeko(file_, 0, SEEK_SET);
    }
    // The seek already separates reads from writes, so the next operation of either kind needs no
    // extra step.
    last_ = LastOp::None;
    return ::ftello(file_);
}

int64_t TFileStream::Size() {
    // fstat sees only bytes handed to the system, so buffered ones must go out first to be
    // counted.
    if (last_ == LastOp::Write) std::fflush(file_);
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t newSize) {
    // Bytes still buffered would otherwise be written after the cut and could lengthen the file
    // again. The position is not moved, unlike in the memory stream.
    std::fflush(file_);
    if (::ftruncate(::fileno(file_), static_cast<off_t>(std::max<int64_t>(0, newSize))) != 0) writeFailed_ = true;
}

bool TFileStream::Flush() {
    errno = 0;
    if (std::fflush(file_) != 0 && !writeFailed_) {
        writeErrno_ = errno ? errno : EIO;
        writeFailed_ = true;
    }
    // Failure is sticky: once a write has failed, this stays false even if the present flush
    // succeeds.
    return !writeFailed_;
}

// ---------------------------------------------------------------- TMemoryStream

TMemoryStream::TMemoryStream(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    // Negative when the position is past the end, hence the inner max: clamp needs an upper bound
    // no lower than 0.
    const int64_t avail = static_cast<int64_t>(data_.size()) - pos_;
    const int64_t n = std::clamp<int64_t>(count, 0, std::max<int64_t>(0, avail));
    if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const int64_t end = pos_ + count;
    // Writing past the end fills the gap with zeros: 10 bytes at position 120 of a 100-byte stream
    // make it 130 long, with bytes 100 to 119 zero.
    if (end > static_cast<int64_t>(data_.size())) data_.resize(static_cast<size_t>(end));
    std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
    pos_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? pos_ : Size();
    pos_ = ClampSeek(base, offset);
    return pos_;
}

void TMemoryStream::SetSize(int64_t newSize) {
    data_.resize(static_cast<size_t>(std::max<int64_t>(0, newSize)));
    pos_ = std::min<int64_t>(pos_, static_cast<int64_t>(data_.size()));
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream fs(fileName, TFileMode::fmOpenRead);
    // Done after opening, so a file that cannot be opened leaves the old contents in place.
    Clear();
    data_.resize(static_cast<size_t>(fs.Size()));
    // Trims to the bytes really read, so a short read leaves no tail of zeros.
    data_.resize(static_cast<size_t>(fs.Read(data_.data(), static_cast<int64_t>(data_.size()))));
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
    TFileStream fs(fileName, TFileMode::fmCreate);
    fs.WriteExact(data_.data(), static_cast<int64_t>(data_.size()));
}

// ---------------------------------------------------------------- TSpanStream

int64_t TSpanStream::Read(void* buffer, int64_t count) {
    const int64_t avail = static_cast<int64_t>(bytes_.size()) - pos_;
    const int64_t n = std::clamp<int64_t>(count, 0, std::max<int64_t>(0, avail));
    if (n > 0) std::memcpy(buffer, bytes_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
}

int64_t TSpanStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? pos_ : Size();
    pos_ = ClampSeek(base, offset);
    return pos_;
}

TBlockReadStream::TBlockReadStream(const std::string& fileName) {
    fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw EFOpenError(FileErrorText("Cannot open file", fileName, errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
        // When fstat fails, st is still all zero, so the folder test is false and errno is used.
        // It is read before close can change it.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd_);
        throw EFOpenError(FileErrorText("Cannot open file", fileName, err));
    }
    size_ = static_cast<int64_t>(st.st_size);
}

TBlockReadStream::TBlockReadStream(int fd, const std::string& fileName) {
    // The duplicate belongs to this object, so the destructor closes it without touching the
    // caller's descriptor.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) throw EFOpenError(FileErrorText("Cannot open file", fileName, errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int err = errno;
        ::close(fd_);
        throw EFOpenError(FileErrorText("Cannot open file", fileName, err));
    }
    size_ = static_cast<int64_t>(st.st_size);
}

TBlockReadStream::~TBlockReadStream() { ::close(fd_); }

int64_t TBlockReadStream::Read(void* buffer, int64_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (count > 0 && pos_ < size_) {
        // The held block serves only positions inside it. It starts wherever a miss occurred, not
        // at a multiple of kBlock.
        if (blockAt_ < 0 || pos_ < blockAt_ || pos_ >= blockAt_ + static_cast<int64_t>(block_.size())) {
            if (count >= kBlock) {
                // Large reads go straight into the caller's buffer.
                const ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count), pos_);
                if (n <= 0) break;
                pos_ += n;
                done += n;
                count -= n;
                continue;
            }
            block_.resize(static_cast<size_t>(kBlock));
            const ssize_t n = ::pread(fd_, block_.data(), block_.size(), pos_);
            if (n <= 0) {
                // block_ was already resized for the failed read, so it must be marked as holding
                // nothing.
                blockAt_ = -1;
                break;
            }
            block_.resize(static_cast<size_t>(n));
            blockAt_ = pos_;
        }
        const int64_t inBlock = pos_ - blockAt_;
        // With bytes 5000 to 9095 held, reading 100 at 9050 takes 46 here, and the next pass loads
        // a block at 9096 for the other 54.
        const int64_t n = std::min(count, static_cast<int64_t>(block_.size()) - inBlock);
        std::memcpy(out + done, block_.data() + inBlock, static_cast<size_t>(n));
        pos_ += n;
        done += n;
        count -= n;
    }
    return done;
}

int64_t TBlockReadStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? pos_ : size_;
    pos_ = ClampSeek(base, offset);
    return pos_;
}

} // namespace vellumor
