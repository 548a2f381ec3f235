// The small interface through which the non-visual components show a message to the user: the windows
// show it in a message box, the command line prints it.
#pragma once

#include <string>

namespace vellumor {

class TMessageSink {
public:
    virtual ~TMessageSink() = default;
    // Shows an informational message and returns when the user has seen it.
    virtual void ShowMessage(const std::string& text) = 0;
};

// Writes messages to standard error, one line each (the default of every component).
class TStderrMessageSink : public TMessageSink {
public:
    void ShowMessage(const std::string& text) override;
};

} // namespace vellumor
