// Saving that never destroys the user's file: the data goes to a temporary file in the target's
// folder, which replaces the target only when everything was written.
#pragma once

#include <memory>
#include <string>

#include "imagecore/stream.h"

namespace vellumor {

class TSafeFileWriter {
public:
    // Creates the temporary file beside the target (a symbolic link is followed: the file it points
    // to is replaced). Throws EFCreateError ("Cannot create file" with the target's name) on failure.
    explicit TSafeFileWriter(const std::string& target);
    // Removes the temporary file unless Commit succeeded.
    ~TSafeFileWriter();
    TSafeFileWriter(const TSafeFileWriter&) = delete;
    TSafeFileWriter& operator=(const TSafeFileWriter&) = delete;

    // The stream to write to (positioned at 0 of an empty file).
    TFileStream& Stream() { return *stream_; }
    // Flushes, closes and renames the temporary file over the target. False (with the reason in
    // error) when any of that failed; the target is then untouched.
    bool Commit(std::string* error = nullptr);

    const std::string& TempName() const { return temp_; }

private:
    std::string target_;
    std::string temp_;
    std::unique_ptr<TFileStream> stream_;
    bool committed_ = false;
};

} // namespace vellumor
