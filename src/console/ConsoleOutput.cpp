#include "console/ConsoleOutput.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/Format.h"
#include "common/Utils.h"
#include "launch/LauncherState.h"

ProgressSnapshot takeProgressSnapshot()
{
    ProgressSnapshot s;
    s.percent = launcherState.progressPercent;
    s.busy = launcherState.busyAnimation != 0;
    s.working = launcherState.workingIndicator;
    copyTexts(s.status, s.detail);
    return s;
}

std::wstring flattenTexts(const ProgressSnapshot& snapshot)
{
    std::wstring out;
    bool blank = true;  // drops leading blanks
    for (const wchar_t c : snapshot.status + L"\n" + snapshot.detail) {
        const bool space = c == L' ' || c == L'\n' || c == L'\r' || c == L'\t';
        if (space) {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += L' ';
        blank = false;
        out += c;
    }
    return out;
}

namespace {

int charWidth(wchar_t c)
{
    if (c < 0x20 || (c >= 0x7f && c < 0xa0))
        return 0;
    if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) || (c >= 0x3041 && c <= 0x33ff) ||
        (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
        (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
        (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x20000 && c <= 0x3fffd))
        return 2;
    return 1;
}

int terminalColumns(int fd)
{
    winsize size{};
    if (::ioctl(fd < 0 ? STDOUT_FILENO : fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace

int displayWidth(const std::wstring& text)
{
    int width = 0;
    for (const wchar_t c : text)
        width += charWidth(c);
    return width;
}

std::wstring fitToWidth(const std::wstring& text, int columns)
{
    int width = 0;
    size_t n = 0;
    for (; n < text.size(); ++n) {
        const int w = charWidth(text[n]);
        if (width + w > columns)
            break;
        width += w;
    }
    return text.substr(0, n);
}

std::wstring formatBarLine(const ProgressSnapshot& snapshot, int columns, unsigned tick)
{
    constexpr int cells = 20;
    std::wstring bar(cells, L'-');
    std::wstring percent;
    if (snapshot.busy) {
        // The indeterminate bar: a block of four cells sweeping along the track.
        bar.assign(cells, L' ');
        const int start = static_cast<int>(tick % (cells - 3));
        bar.replace(static_cast<size_t>(start), 4, L"<==>");
        percent = L"    ";
    } else {
        const int p = snapshot.percent < 0 ? 0 : snapshot.percent > 100 ? 100 : snapshot.percent;
        bar.replace(0, static_cast<size_t>(p * cells / 100), static_cast<size_t>(p * cells / 100), L'#');
        percent = wideIntegerText(p, 3) + L"%";
    }
    std::wstring line = L"[" + bar + L"] " + percent + L" ";
    if (snapshot.working)
        line += std::wstring(1, L"|/-\\"[tick % 4]) + L" ";
    std::wstring texts = flattenTexts(snapshot);
    if (snapshot.busy && texts.rfind(L"Loading", 0) == 0 && texts.find(L'.') == std::wstring::npos)
        texts += std::wstring(tick / 3 % 5, L'.');  // the console's own loading dots
    line += texts;
    // One column is kept free so that the cursor never wraps to a new line.
    return fitToWidth(line, columns - 1);
}

std::wstring formatPlainLine(const ProgressSnapshot& snapshot)
{
    const int p = snapshot.percent < 0 ? 0 : snapshot.percent > 100 ? 100 : snapshot.percent;
    return (snapshot.busy ? std::wstring(L"[....] ") : L"[" + wideIntegerText(p, 3) + L"%] ") + flattenTexts(snapshot);
}

ConsoleOutput::ConsoleOutput(bool terminal) : terminal_(terminal) {}

ConsoleOutput::~ConsoleOutput()
{
    release();
}

void ConsoleOutput::write(const std::string& text)
{
    if (fd_ < 0) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void ConsoleOutput::capture()
{
    if (!terminal_ || fd_ >= 0)
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    std::fflush(stdout);
    const int real = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (real < 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) {
        if (real >= 0)
            ::close(real);
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    ::close(ends[1]);
    {
        std::lock_guard guard(lock_);
        fd_ = real;
    }
    pipeRead_ = ends[0];
    relay_ = std::thread([this] { relay(); });
}

void ConsoleOutput::relay()
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeRead_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            printLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty())
        printLine(pending);
}

void ConsoleOutput::release()
{
    if (pipeRead_ < 0)
        return;
    std::fflush(stdout);
    // Standard output gets the real descriptor back, which closes the pipe's only write end: the
    // relay reads what is left and ends.
    ::dup2(fd_, STDOUT_FILENO);
    relay_.join();
    ::close(pipeRead_);
    pipeRead_ = -1;
    std::lock_guard guard(lock_);
    ::close(fd_);
    fd_ = -1;
}

void ConsoleOutput::printLine(const std::string& utf8)
{
    std::lock_guard guard(lock_);
    std::string text;
    if (barShown_) {
        text = "\r\033[K";
        barShown_ = false;
        lastBar_.clear();
    }
    text += utf8;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    write(text);
}

void ConsoleOutput::message(const std::string& utf8)
{
    bool captured = false;
    {
        std::lock_guard guard(lock_);
        captured = fd_ >= 0;
    }
    if (!captured)
        return printLine(utf8);
    std::string text = utf8;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void ConsoleOutput::updateProgress(const ProgressSnapshot& snapshot)
{
    std::lock_guard guard(lock_);
    if (terminal_) {
        const std::wstring line = formatBarLine(snapshot, terminalColumns(fd_), tick_++);
        if (line == lastBar_ && barShown_)
            return;
        write("\r" + wideToUtf8(line) + "\033[K");
        lastBar_ = line;
        barShown_ = true;
        return;
    }
    const std::wstring line = formatPlainLine(snapshot);
    const auto now = std::chrono::steady_clock::now();
    const bool statusChanged = snapshot.status != lastPlainStatus_;
    if (line == lastPlain_ || (!statusChanged && now - lastPlainTime_ < plainInterval))
        return;
    write(wideToUtf8(line) + "\n");
    lastPlain_ = line;
    lastPlainStatus_ = snapshot.status;
    lastPlainTime_ = now;
}

void ConsoleOutput::suspendProgress()
{
    std::lock_guard guard(lock_);
    if (terminal_ && barShown_)
        write("\r\033[K");
    barShown_ = false;
    lastBar_.clear();
}

void ConsoleOutput::endProgress(const ProgressSnapshot& snapshot)
{
    std::lock_guard guard(lock_);
    if (terminal_) {
        if (barShown_)
            write("\r" + wideToUtf8(formatBarLine(snapshot, terminalColumns(fd_), tick_)) + "\033[K\n");
        barShown_ = false;
        lastBar_.clear();
        return;
    }
    const std::wstring line = formatPlainLine(snapshot);
    if (line != lastPlain_)
        write(wideToUtf8(line) + "\n");
    lastPlain_ = line;
}
