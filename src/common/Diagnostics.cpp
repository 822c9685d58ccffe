#include "common/Diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex& lock()
{
    static std::mutex instance;
    return instance;
}

DiagnosticSink& sink()
{
    static DiagnosticSink instance;
    return instance;
}

std::FILE*& stream()
{
    static std::FILE* instance = stdout;
    return instance;
}

}  // namespace

void diagnostic(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::lock_guard guard(lock());
    if (!sink()) {
        std::vfprintf(stream(), format, args);
        va_end(args);
        return;
    }
    std::va_list measure;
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
        sink()(text);
}

void flushDiagnostics()
{
    std::lock_guard guard(lock());
    if (!sink())
        std::fflush(stream());
}

void setDiagnosticSink(DiagnosticSink replacement)
{
    std::lock_guard guard(lock());
    sink() = std::move(replacement);
}

void setDiagnosticStream(std::FILE* replacement)
{
    std::lock_guard guard(lock());
    stream() = replacement;
}
