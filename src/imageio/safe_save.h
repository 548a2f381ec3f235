// Saving that never destroys the user's file: the data goes to a temporary file in the target's
// folder, which replaces the target only when everything was written and is on the disk. Every save
// of the program (a page, a whole document, from the windows or the command line) goes through here.
#pragma once

#include <memory>
#include <string>

#include "imagecore/stream.h"

namespace vellumor {

class TSafeFileWriter {
public:
    // Creates the temporary file beside the target (a symbolic link is followed: the file it points
    // to is replaced). Throws EFCreateError ("Cannot create file" with the target's name and the
    // system's reason) on failure.
    explicit TSafeFileWriter(const std::string& target);
    // Removes the temporary file unless Commit succeeded.
    ~TSafeFileWriter();
    TSafeFileWriter(const TSafeFileWriter&) = delete;
    TSafeFileWriter& operator=(const TSafeFileWriter&) = delete;

    // The stream to write to (positioned at 0 of an empty file).
    TFileStream& Stream() { return *stream_; }
    // Flushes, syncs, closes and renames the temporary file over the target. False (with the reason
    // in error) when any of that failed; the target is then untouched.
    bool Commit(std::string* error = nullptr);
    // Why writing to the stream failed ("No space left on device", ...), or empty.
    std::string WriteFailure() const;

    const std::string& TempName() const { return temp_; }
    // The file that is replaced (the target, or what its symbolic links lead to).
    const std::string& Target() const { return target_; }

private:
    std::string shownName_; // the name the user gave, for messages
    std::string target_;
    std::string temp_;
    std::unique_ptr<TFileStream> stream_;
    bool committed_ = false;
};

// The file a save of target replaces: symbolic links are followed (relative ones from their own
// folder, chains to their end); a dangling link gives the name it points at.
std::string IESaveTarget(const std::string& target);

// Gives tmp the mode and, where the system allows, the owner and group of the existing target, syncs
// tmp to the disk, renames it over target and syncs the folder. False with the reason in error when
// that failed; target is then as it was and tmp is left for the caller.
bool IEReplaceWithTemp(const std::string& tmp, const std::string& target, std::string* error);

// Temporary files of saves in progress are removed when the process is ended by SIGINT or SIGTERM
// (whatever handler was there before still runs afterwards). Names not forgotten stay watched until
// the process ends.
void IEWatchTempFile(const std::string& name);
void IEForgetTempFile(const std::string& name);

} // namespace vellumor
