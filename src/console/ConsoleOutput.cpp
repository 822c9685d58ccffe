/*
 * Shows progress and messages on the terminal, or as plain lines when the output goes elsewhere. A
 * snapshot of the launcher state is formatted into one line, and on a terminal that line is
 * redrawn in place. Messages and captured diagnostics first erase the bar and mark it as not
 * shown, so that the next update draws it again. lock_ covers the bar's state and the writing,
 * which keeps lines from different threads apart.
 */
#include "console/ConsoleOutput.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Utils.h"
#include "launch/LauncherState.h"

// The formatters work on this copy, so the values cannot change halfway through a line.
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
    // The added line break keeps the end of the status apart from the start of the detail. A blank
    // is written only once another character follows, so " A \n\n B " becomes "A B".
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

// Columns a character takes on the terminal: none for control characters, two for the East Asian
// wide ranges, one for the rest.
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

int terminalColumns()
{
    winsize size{};
    // The query fails when standard output is no terminal, and a width of 0 is of no use; both
    // fall back to 80.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

}  // namespace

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
        // A wide character is never split: three of them cut to 5 columns leave two, which take 4.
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
        // Runs from 0 to 16, so the block of four ends at the last of the 20 cells at most and
        // then starts again on the left.
        const int start = static_cast<int>(tick % (cells - 3));
        bar.replace(static_cast<size_t>(start), 4, L"<==>");
        percent = L"    ";
    } else {
        // Clamped because the count of cells below is derived from it and must stay within the
        // bar.
        const int p = snapshot.percent < 0 ? 0 : snapshot.percent > 100 ? 100 : snapshot.percent;
        // Rounds down, so 47% fills 9 cells and only 100% fills all 20. Replacing as many cells as
        // are written keeps the length.
        bar.replace(0, static_cast<size_t>(p * cells / 100), static_cast<size_t>(p * cells / 100), L'#');
        percent = wideIntegerText(p, 3) + L"%";
    }
    std::wstring line = L"[" + bar + L"] " + percent + L" ";
    if (snapshot.working)
        line += std::wstring(1, L"|/-\\"[tick % 4]) + L" ";
    std::wstring texts = flattenTexts(snapshot);
    // The count of dots changes every third tick, from none at ticks 0 to 2 up to four at 12 to
    // 14, then starts over. A text that already has a point is left alone.
    if (snapshot.busy && texts.rfind(L"Loading", 0) == 0 && texts.find(L'.') == std::wstring::npos)
        texts += std::wstring(tick / 3 % 5, L'.');  // the console's own loading dots
    line += texts;
    // One column is kept free so that the cursor never wraps to a new line.
    return fitToWidth(line, columns - 1);
}

// Uses neither tick nor width, so equal snapshots give equal lines, which updateProgress relies on
// to skip repeats.
std::wstring formatPlainLine(const ProgressSnapshot& snapshot)
{
    const int p = snapshot.percent < 0 ? 0 : snapshot.percent > 100 ? 100 : snapshot.percent;
    return (snapshot.busy ? std::wstring(L"[....] ") : L"[" + wideIntegerText(p, 3) + L"%] ") + flattenTexts(snapshot);
}

ConsoleOutput::ConsoleOutput(bool terminal) : terminal_(terminal) {}

ConsoleOutput::~ConsoleOutput()
{
    // The sink installed by capture refers to this object and must be gone before it is.
    release();
}

void ConsoleOutput::write(const std::string& text)
{
    // Called with lock_ held. The flush is needed because the bar has no line break that could
    // push it out.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void ConsoleOutput::capture()
{
    // Applies without a terminal too; only the sink, which protects the bar, is limited to
    // terminals.
    setDiagnosticStream(stderr);
    if (!terminal_ || captured_)
        return;
    std::fflush(stdout);
    setDiagnosticSink([this](std::string_view text) { takeDiagnostic(text); });
    captured_ = true;
}

void ConsoleOutput::takeDiagnostic(std::string_view text)
{
    pendingDiagnostic_ += text;
    // Text may arrive in pieces: "ab" followed by "c\nd" prints "abc" and keeps "d" for later.
    // printDiagnostic takes lock_, so it must not be held here.
    for (size_t end; (end = pendingDiagnostic_.find('\n')) != std::string::npos;) {
        printDiagnostic(pendingDiagnostic_.substr(0, end));
        pendingDiagnostic_.erase(0, end + 1);
    }
}

void ConsoleOutput::printDiagnostic(const std::string& line)
{
    std::lock_guard guard(lock_);
    if (barShown_) {
        // Returns to the first column and clears the line. This is flushed before the text goes to
        // stderr, so the two streams keep their order on a shared terminal.
        write("\r\033[K");
        barShown_ = false;
        lastBar_.clear();
    }
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void ConsoleOutput::release()
{
    if (!captured_)
        return;
    // Once the sink is replaced no call to it is under way: what it left is ours.
    setDiagnosticSink({});
    captured_ = false;
    // A last piece without a line break is printed as a line of its own rather than lost.
    if (!pendingDiagnostic_.empty())
        printDiagnostic(pendingDiagnostic_);
    pendingDiagnostic_.clear();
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
    // Adds a line break only when there is none, so an empty text prints a blank line.
    if (text.empty() || text.back() != '\n')
        text += '\n';
    write(text);
}

void ConsoleOutput::message(const std::string& utf8)
{
    printLine(utf8);
}

void ConsoleOutput::updateProgress(const ProgressSnapshot& snapshot)
{
    std::lock_guard guard(lock_);
    if (terminal_) {
        const std::wstring line = formatBarLine(snapshot, terminalColumns(), tick_++);
        // barShown_ counts as well, because a message may have erased a bar whose text has not
        // changed.
        if (line == lastBar_ && barShown_)
            return;
        // Overwrites the old bar and then clears what a longer one left behind it.
        write("\r" + wideToUtf8(line) + "\033[K");
        lastBar_ = line;
        barShown_ = true;
        return;
    }
    const std::wstring line = formatPlainLine(snapshot);
    const auto now = std::chrono::steady_clock::now();
    const bool statusChanged = snapshot.status != lastPlainStatus_;
    // A new status is printed at once, while changes of percentage or detail wait until
    // plainInterval has passed since the last printed line.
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
        // The line break leaves the final bar on the screen with the cursor below it. A bar that
        // is not showing is not brought back.
        if (barShown_)
            write("\r" + wideToUtf8(formatBarLine(snapshot, terminalColumns(), tick_)) + "\033[K\n");
        barShown_ = false;
        lastBar_.clear();
        return;
    }
    const std::wstring line = formatPlainLine(snapshot);
    // Ignores plainInterval so that the final state is printed even right after another line.
    if (line != lastPlain_)
        write(wideToUtf8(line) + "\n");
    lastPlain_ = line;
}
