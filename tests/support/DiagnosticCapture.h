#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/Diagnostics.h"

// Takes the core's diagnostic output (common/Diagnostics.h) while it lives, instead of standard
// output; text() is everything written since it was made or last taken. Thread-safe.
class DiagnosticCapture {
public:
    DiagnosticCapture()
    {
        setDiagnosticSink([this](std::string_view text) {
            std::lock_guard guard(lock_);
            text_ += text;
        });
    }
    ~DiagnosticCapture() { setDiagnosticSink({}); }
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

    std::string text() const
    {
        std::lock_guard guard(lock_);
        return text_;
    }
    // The text so far; the capture starts over empty.
    std::string take()
    {
        std::lock_guard guard(lock_);
        std::string taken;
        taken.swap(text_);
        return taken;
    }

private:
    mutable std::mutex lock_;
    std::string text_;
};
