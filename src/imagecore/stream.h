// Seekable byte streams: the interface every codec reads from and writes to, a file stream and a memory stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumor {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// File errors: "Cannot open file \"NAME\". REASON" / "Cannot create file \"NAME\". REASON".
class EStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to count bytes; returns the number read (short at the end of the stream).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes count bytes; returns the number written (short when the medium refuses).
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Moves the position; returns the new position.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size() = 0;
    virtual void SetSize(int64_t newSize) = 0;

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }

    // Convenience: true when exactly count bytes were read / written.
    bool ReadExact(void* buffer, int64_t count) { return Read(buffer, count) == count; }
    bool WriteExact(const void* buffer, int64_t count) { return Write(buffer, count) == count; }
    bool WriteBytes(std::span<const uint8_t> bytes) {
        return WriteExact(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    bool WriteString(const std::string& s) { return WriteExact(s.data(), static_cast<int64_t>(s.size())); }
    // Copies count bytes (all remaining when count is negative) from src; returns bytes copied.
    int64_t CopyFrom(TStream& src, int64_t count);
};

enum class TFileMode {
    fmOpenRead,      // read, others may read
    fmOpenReadWrite, // read and write an existing file
    fmCreate,        // create or truncate, read and write
};

// A buffered file stream. Opening failures throw EFOpenError / EFCreateError with the system's reason.
class TFileStream final : public TStream {
public:
    TFileStream(const std::string& fileName, TFileMode mode);
    ~TFileStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void SetSize(int64_t newSize) override;

    const std::string& FileName() const { return fileName_; }
    // Flushes buffered writes to the system; false when that failed.
    bool Flush();
    // The system's error of the first write or flush that failed (ENOSPC, EFBIG, ...), 0 when none did.
    int WriteErrno() const { return writeErrno_; }

private:
    std::string fileName_;
    std::FILE* file_ = nullptr;
    enum class LastOp { None, Read, Write } last_ = LastOp::None;
    bool writeFailed_ = false;
    int writeErrno_ = 0;
};

// A growable in-memory stream.
class TMemoryStream final : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
    TMemoryStream(const void* data, size_t size);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(data_.size()); }
    void SetSize(int64_t newSize) override;

    uint8_t* Memory() { return data_.data(); }
    const std::vector<uint8_t>& Data() const { return data_; }
    std::vector<uint8_t> TakeData() {
        pos_ = 0;
        return std::move(data_);
    }
    void Clear() {
        data_.clear();
        pos_ = 0;
    }
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName);

private:
    std::vector<uint8_t> data_;
    int64_t pos_ = 0;
};

// A read-only view over bytes owned elsewhere (no copy). Writes are refused.
class TSpanStream final : public TStream {
public:
    explicit TSpanStream(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
    void SetSize(int64_t) override {}

private:
    std::span<const uint8_t> bytes_;
    int64_t pos_ = 0;
};

// A file opened for reading (others may read it meanwhile) whose reads go to the system at the
// position asked for, one block at a time: reading small records at scattered offsets (directories
// of a long TIFF) costs one system call per block and no seek. Throws EFOpenError (with the system's
// reason) when the file cannot be opened or is a folder.
class TBlockReadStream final : public TStream {
public:
    explicit TBlockReadStream(const std::string& fileName);
    // Reads through a duplicate of a descriptor the caller keeps open (reads never move its position).
    // Throws EFOpenError when it cannot be duplicated.
    TBlockReadStream(int fd, const std::string& fileName);
    ~TBlockReadStream() override;
    TBlockReadStream(const TBlockReadStream&) = delete;
    TBlockReadStream& operator=(const TBlockReadStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return size_; }
    void SetSize(int64_t) override {}

private:
    static constexpr int64_t kBlock = 4096;
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t pos_ = 0;
    std::vector<uint8_t> block_;
    int64_t blockAt_ = -1; // file offset of block_ (-1: nothing held)
};

} // namespace vellumor
