// The job list: one row per input document of the next run, with the name of the TIFF file it produces.
//
// A row holds the input file name (the caption), its folder (ending in "/"), the output file name (given
// once, never recomputed) and the "Done" mark of the last run. Two rows are the same document when caption
// and folder are equal byte for byte. Structural changes (add, remove, sort, clear) are refused while a
// run holds the list (Locked()); marks may change at any time. All members are safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellumor {

struct TJob {
    std::string Caption;                  // "File": input file name without folder
    std::string Folder;                   // "Directory": input folder, ending in "/"
    std::optional<std::string> OutputName; // "Output Name": set once by AssignOutputNames
    bool Done = false;                    // "Done": shows "Yes" when set
    bool DoneWithErrors = false;          // converted, but the interpreter reported errors or lost pages
    bool ConvertMark = false;             // set: the run may write this job's output file

    std::string InputPath() const { return Folder + Caption; }
};

// Caption up to, not including, its first "."; empty when the caption has no ".".
std::string JobBaseName(const std::string& caption);
// Output path of a job: the folder text, a "/" unless it already ends in one, the output name.
std::string JobOutputPath(const std::string& folderText, const std::string& outputName);

class TJobList {
public:
    // Adds the chosen files in the given order: blanks and control characters are trimmed from each
    // path, the path is split into folder and name, and a row is appended unless the same document is
    // already listed. Then AssignOutputNames. Returns the number of rows added (0 while locked).
    size_t AddFiles(const std::vector<std::string>& paths);
    // Gives every row without an output name its name, walking from the first row: with d rows above
    // it of the same base name, base + ".tif" when d is 0, else base + "_" + d + ".tif". A name another
    // row already has is passed over (d counts on), so no two rows ever write the same file.
    void AssignOutputNames();
    // Deletes the given rows (indices into the current list; duplicates and out-of-range ignored).
    bool RemoveRows(std::vector<size_t> rows);
    // Ascending by caption with the user's locale collation, case-sensitive ("apple" < "Apple" <
    // "banana"); output names and marks move with their rows. Stable.
    bool Sort();
    bool Clear();

    size_t Count() const;
    TJob Job(size_t row) const;            // copy of a row (empty job when out of range)
    std::vector<TJob> Jobs() const;        // copy of every row

    // ResetJobMarks' part on the list: clears every convert mark and "Done" mark.
    void ClearMarks();
    void ClearDoneMarks();
    void SetConvertMark(size_t row, bool value);
    void SetAllConvertMarks(bool value);
    void SetDone(size_t row, bool value);
    // The "Done" mark of a document converted with errors.
    void SetDoneWithErrors(size_t row);

    // A run holds the list from its start to its end.
    void Lock(bool locked);
    bool Locked() const;

private:
    void AssignOutputNamesLocked();
    mutable std::mutex mutex_;
    std::vector<TJob> jobs_;
    bool locked_ = false;
};

// Case-sensitive comparison in the user's locale collation: < 0, 0, > 0. Where the locale has no
// collation of its own (C, POSIX), letters compare alphabetically with lower case before upper case and
// other characters by code.
int CompareCaptions(const std::string& a, const std::string& b);

} // namespace vellumor
