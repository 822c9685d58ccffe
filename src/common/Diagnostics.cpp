/*
 * Formats text and sends it to the installed sink, or else to the current stream. One mutex guards
 * both settings and is held during output.
 */
#include "common/Diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Built on first use, so diagnostics also work while other files' statics are being initialised.
std::mutex& lock()
{
    static std::mutex instance;
    return instance;
}

DiagnosticSink& currentSink()
{
    static DiagnosticSink instance;
    return instance;
}

std::FILE*& currentStream()
{
    static std::FILE* instance = stdout;
    return instance;
}

}  // namespace

void diagnostic(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    // Held through the sink call too: a sink that called diagnostic() would lock the mutex twice,
    // and setDiagnosticSink waits here for a running call.
    std::lock_guard guard(lock());
    if (!currentSink()) {
        std::vfprintf(currentStream(), format, args);
        va_end(args);
        return;
    }
    std::va_list measure;
    // Measuring uses up its argument list, so it gets a copy and args remains for the real
    // formatting.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.pop_back();  // the terminating zero
    }
    va_end(args);
    if (!text.empty())
        currentSink()(text);
}

void flushDiagnostics()
{
    std::lock_guard guard(lock());
    if (!currentSink())
        std::fflush(currentStream());
}

void setDiagnosticSink(DiagnosticSink sink)
{
    std::lock_guard guard(lock());
    currentSink() = std::move(sink);
}

void setDiagnosticStream(std::FILE* stream)
{
    std::lock_guard guard(lock());
    currentStream() = stream;
}
