/*
 * Holds the rows of the job list behind one mutex and gives them their output names. The public
 * methods of TJobList take the mutex once and hand out copies, so no reference to a row escapes.
 * The mutex is not recursive: code that holds it must call AssignOutputNamesLocked, not a public
 * method. Adding, removing, sorting and clearing test locked_ under the same mutex, so a run
 * cannot take the list halfway through such a change.
 */
#include "batch/joblist.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstring>
#include <locale>
#include <unordered_map>
#include <unordered_set>

namespace vellumor {

// Cuts at the first dot, not the last: "scan.v2.ps" gives "scan".
std::string JobBaseName(const std::string& caption) {
    const auto dot = caption.find('.');
    return dot == std::string::npos ? std::string() : caption.substr(0, dot);
}

// "/out" and "/out/" both lead to "/out/a.tif".
std::string JobOutputPath(const std::string& folderText, const std::string& outputName) {
    if (!folderText.empty() && folderText.back() == '/') return folderText + outputName;
    return folderText + "/" + outputName;
}

namespace {

// Takes an unsigned char so that the bytes of UTF-8 letters, all above 0x7F, count as text and are
// not trimmed.
bool IsBlankOrControl(unsigned char c) { return c <= ' ' || c == 0x7F; }

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlankOrControl(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && IsBlankOrControl(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Alphabetical order for locales without a collation of their own: letters by their lower-case form,
// then lower case before upper case; every other byte by its code.
int WordOrderCompare(const std::string& a, const std::string& b) {
    const auto key = [](unsigned char c) { return std::isalpha(c) ? std::tolower(c) : c; };
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int ka = key(static_cast<unsigned char>(a[i])), kb = key(static_cast<unsigned char>(b[i]));
        if (ka != kb) return ka < kb ? -1 : 1;
    }
    // Length decides before case, so case only separates words with the same letters: "apple",
    // "Apple", "apples".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < n; ++i) {
        const bool la = std::islower(static_cast<unsigned char>(a[i])) != 0;
        const bool lb = std::islower(static_cast<unsigned char>(b[i])) != 0;
        if (la != lb) return la ? -1 : 1;
    }
    return 0;
}

// The user's collation, when the environment names one beyond C and POSIX.
const std::collate<char>* UserCollation() {
    // Worked out once, on the first call, and kept for the life of the process; a later change of
    // the environment has no effect. A locale the system does not know makes the constructor
    // throw, and the caller falls back to WordOrderCompare.
    static const std::locale* loc = [] () -> const std::locale* {
        try {
            static std::locale user("");
            const std::string name = user.name();
            // A locale with mixed categories may have a name such as
            // "LC_CTYPE=...;LC_COLLATE=de_DE.UTF-8;...". The 11 characters of "LC_COLLATE=" are
            // skipped and the value ends at the next ";". A plain name is used whole.
            const std::string collate = name.find("LC_COLLATE=") != std::string::npos
                                            ? name.substr(name.find("LC_COLLATE=") + 11)
                                            : name;
            const std::string c = collate.substr(0, collate.find(';'));
            // "C.UTF-8" and its like sort by code as "C" does, and "*" is the name of a locale
            // without a name.
            if (c == "C" || c == "POSIX" || c.rfind("C.", 0) == 0 || c == "*") return nullptr;
            return &user;
        } catch (...) {
            return nullptr;
        }
    }();
    return loc ? &std::use_facet<std::collate<char>>(*loc) : nullptr;
}

} // namespace

int CompareCaptions(const std::string& a, const std::string& b) {
    if (const auto* coll = UserCollation()) {
        const int r = coll->compare(a.data(), a.data() + a.size(), b.data(), b.data() + b.size());
        if (r != 0) return r;
        // The collation may call different strings equal. Falling back to the bytes keeps 0 for
        // identical captions only.
        return a.compare(b) < 0 ? -1 : a == b ? 0 : 1; // case-sensitive even where the collation is not
    }
    return WordOrderCompare(a, b);
}

size_t TJobList::AddFiles(const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    if (locked_) return 0;
    size_t added = 0;
    for (const auto& raw : paths) {
        const std::string path = Trim(raw);
        if (path.empty()) continue;
        const auto slash = path.rfind('/');
        // The folder keeps its slash, so that InputPath() can simply join the two: "/a/b.ps"
        // becomes "/a/" and "b.ps".
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Searches the list as it grows, so a path given twice in one call is also added once.
        const bool listed = std::any_of(jobs_.begin(), jobs_.end(),
                                        [&](const TJob& j) { return j.Caption == name && j.Folder == folder; });
        if (listed) continue;
        TJob job;
        job.Caption = name;
        job.Folder = folder;
        jobs_.push_back(std::move(job));
        ++added;
    }
    AssignOutputNamesLocked();
    return added;
}

void TJobList::AssignOutputNames() {
    std::lock_guard lock(mutex_);
    AssignOutputNamesLocked();
}

void TJobList::AssignOutputNamesLocked() {
    // Names of all rows are collected first, including those further down: after a sort or an
    // insertion an unnamed row may stand above a named one.
    std::unordered_set<std::string> given;
    for (const auto& j : jobs_)
        if (j.OutputName) given.insert(*j.OutputName);
    std::unordered_map<std::string, size_t> seen; // base name -> rows above of that base name
    for (auto& job : jobs_) {
        const std::string base = JobBaseName(job.Caption);
        // Rows that already have a name are counted too. With "a.ps" from two folders and then
        // "a_1.ps", the names are "a.tif", "a_1.tif" and, since "a_1.tif" is taken, "a_1_1.tif".
        size_t& d = seen[base];
        if (!job.OutputName) {
            // "a_1.ps" is named "a_1.tif" unless "a_1.tif" went to the second "a.ps" already.
            for (size_t n = d;; ++n) {
                std::string name = n == 0 ? base + ".tif" : base + "_" + std::to_string(n) + ".tif";
                if (given.insert(name).second) {
                    job.OutputName = std::move(name);
                    break;
                }
            }
        }
        ++d;
    }
}

bool TJobList::RemoveRows(std::vector<size_t> rows) {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    // Sorted and without duplicates, then erased from the highest index down, so that each erase
    // leaves the indices still to come valid. For {3, 1, 1} row 3 goes first, then row 1.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (*it < jobs_.size()) jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(*it));
    return true;
}

bool TJobList::Sort() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    std::stable_sort(jobs_.begin(), jobs_.end(),
                     [](const TJob& a, const TJob& b) { return CompareCaptions(a.Caption, b.Caption) < 0; });
    return true;
}

bool TJobList::Clear() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    jobs_.clear();
    return true;
}

size_t TJobList::Count() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

TJob TJobList::Job(size_t row) const {
    std::lock_guard lock(mutex_);
    return row < jobs_.size() ? jobs_[row] : TJob{};
}

std::vector<TJob> TJobList::Jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

void TJobList::ClearMarks() {
    std::lock_guard lock(mutex_);
    for (auto& j : jobs_) j.ConvertMark = j.Done = j.DoneWithErrors = false;
}

void TJobList::ClearDoneMarks() {
    std::lock_guard lock(mutex_);
    for (auto& j : jobs_) j.Done = j.DoneWithErrors = false;
}

void TJobList::SetConvertMark(size_t row, bool value) {
    std::lock_guard lock(mutex_);
    if (row < jobs_.size()) jobs_[row].ConvertMark = value;
}

void TJobList::SetAllConvertMarks(bool value) {
    std::lock_guard lock(mutex_);
    for (auto& j : jobs_) j.ConvertMark = value;
}

void TJobList::SetDone(size_t row, bool value) {
    std::lock_guard lock(mutex_);
    if (row >= jobs_.size()) return;
    jobs_[row].Done = value;
    // Cleared for either value, so a row marked done again does not keep the error mark of an
    // earlier run.
    jobs_[row].DoneWithErrors = false;
}

void TJobList::SetDoneWithErrors(size_t row) {
    std::lock_guard lock(mutex_);
    if (row >= jobs_.size()) return;
    // Both are set together: a row with errors also counts as done.
    jobs_[row].Done = jobs_[row].DoneWithErrors = true;
}

void TJobList::Lock(bool locked) {
    std::lock_guard lock(mutex_);
    // A plain flag, not a counter: one Lock(false) releases the list however often it was locked.
    locked_ = locked;
}

bool TJobList::Locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

} // namespace vellumor
