// Progress and abort reporting handed to every codec.
#pragma once

#include <functional>
#include <string>

namespace vellumor {

// Progress callback: (sender, percentage 0..100).
using TIEProgressEvent = std::function<void(void* sender, int percent)>;
// Called once at the end of every load and save of an I/O component.
using TIEFinishWorkEvent = std::function<void(void* sender)>;

// Codecs never throw for bad data: they raise *Aborting and return, keeping what they decoded.
struct TProgressRec {
    const TIEProgressEvent* fOnProgress = nullptr; // optional
    void* Sender = nullptr;
    int val = 0;          // row or block counter
    double per1 = 0.0;    // percentage per row
    double per2 = 0.0;    // percentage per block
    bool* Aborting = nullptr;
    // Optional: receives why an operation stopped, when the codec can say (the first reason stays).
    std::string* Reason = nullptr;

    bool Aborted() const { return Aborting && *Aborting; }
    void Abort() const {
        if (Aborting) *Aborting = true;
    }
    void Abort(const std::string& why) const {
        Abort();
        if (Reason && Reason->empty()) *Reason = why;
    }
    void Report(int percent) const {
        if (fOnProgress && *fOnProgress) (*fOnProgress)(Sender, percent);
    }
};

} // namespace vellumor
