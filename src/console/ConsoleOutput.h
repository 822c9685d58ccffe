#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// What the progress display shows, copied from launcherState in one go.
struct ProgressSnapshot {
    int32_t percent = 0;
    bool busy = false;     // busyAnimation: no measurable progress yet
    bool working = false;  // workingIndicator: extraction or a torrent check
    std::wstring status, detail;
};
ProgressSnapshot takeProgressSnapshot();

// The texts of a snapshot on one line: line breaks become blanks, runs of blanks one blank.
std::wstring flattenTexts(const ProgressSnapshot& snapshot);

// Terminal columns a text occupies (East Asian wide and full-width characters count two).
int displayWidth(const std::wstring& text);
// The longest prefix of text that fits in columns.
std::wstring fitToWidth(const std::wstring& text, int columns);

// The terminal's bar: "[#####-----]  42% <texts>" cut to fit columns. tick moves the block of
// the busy bar and the working spinner; the caller advances it once per redraw.
std::wstring formatBarLine(const ProgressSnapshot& snapshot, int columns, unsigned tick);
// A plain line for logs and pipes: "[ 42%] <texts>".
std::wstring formatPlainLine(const ProgressSnapshot& snapshot);

// Standard output of the console front-end. Messages may come from any thread; the progress is
// drawn from the front-end's own thread. On a terminal the progress is one line redrawn in place
// (at most ten times a second); otherwise a plain line is written when the file counter changes
// and at most every plainInterval while anything else changes.
class ConsoleOutput {
public:
    explicit ConsoleOutput(bool terminal);
    ~ConsoleOutput();

    bool terminal() const { return terminal_; }

    // Standard output is the player's: questions, progress, messages and the last line. From
    // capture() on, the core's diagnostics (common/Diagnostics.h) go to standard error, for the
    // rest of the process. On a terminal they are taken line by line and printed under a cleared
    // bar, instead of running into it; release() prints a line still unfinished and lets the
    // diagnostics go straight to standard error again. Call it before the last line and before the
    // process ends. Both from the front-end's thread.
    void capture();
    void release();

    // A finished line (or several). On a terminal the bar is cleared first and redrawn later.
    void printLine(const std::string& utf8);
    // The same for the workers' messages (any thread).
    void message(const std::string& utf8);

    // Called about ten times a second from the front-end's thread.
    void updateProgress(const ProgressSnapshot& snapshot);

    // Before the program stops itself (Ctrl-Z): on a terminal the bar is cleared, so that the
    // shell's lines start on an empty line; the next updateProgress draws it again.
    void suspendProgress();

    // Leaves the last state on its own line (on a terminal the bar as it stands, otherwise a plain
    // line when it differs from the last one written).
    void endProgress(const ProgressSnapshot& snapshot);

    static constexpr std::chrono::seconds plainInterval{3};

private:
    void write(const std::string& text);
    // The diagnostic sink: complete lines go to printDiagnostic, a piece of a line waits for the rest.
    void takeDiagnostic(std::string_view text);
    // One diagnostic line on standard error, the bar on standard output cleared first.
    void printDiagnostic(const std::string& line);

    std::mutex lock_;
    bool terminal_;
    bool captured_ = false;          // front-end's thread only
    std::string pendingDiagnostic_;  // under the diagnostics' own lock: only the sink and release use it
    bool barShown_ = false;
    unsigned tick_ = 0;
    std::wstring lastBar_;
    std::wstring lastPlain_, lastPlainStatus_;
    std::chrono::steady_clock::time_point lastPlainTime_{};
};
