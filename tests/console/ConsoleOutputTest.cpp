/*
 * Checks the console's text output and option parsing by calling the functions directly, with no
 * child process. Hand-built snapshots go through the pure formatters, whose results are compared
 * as exact strings or by display width, and argument lists go through the parser one table row at
 * a time. The last two tests drive a live output object through capture, update, message and
 * release while both standard streams are captured. They share the diagnostic stream, which
 * belongs to no object, so each sets it again before it ends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/Diagnostics.h"
#include "common/Utils.h"
#include "console/ConsoleOptions.h"
#include "console/ConsoleOutput.h"

namespace {

ProgressSnapshot snapshot(int percent, bool busy, bool working, std::wstring status, std::wstring detail)
{
    ProgressSnapshot s;
    s.percent = percent;
    s.busy = busy;
    s.working = working;
    s.status = std::move(status);
    s.detail = std::move(detail);
    return s;
}

}  // namespace

TEST(ConsoleOutput, BarLineShowsProgressAndTextsWithinTheTerminalWidth)
{
    // The newlines inside and after these texts must come out as single spaces, since the bar has
    // to stay on one line.
    const auto downloading = snapshot(42, false, false, L"檔案完成: 1 / 3\n",
                                      L"目前進度: 12.00 M / 40.00 M [下載速度: 3.20 mb/s]\n剩餘時間: 00小時00分8.75秒");
    // At 200 columns nothing is cut, so this result is the reference for the narrower widths
    // below. 42% of the 20 cells is 8.4, drawn as 8 filled cells.
    const std::wstring wide = formatBarLine(downloading, 200, 0);
    EXPECT_EQ(wide, L"[########------------]  42% 檔案完成: 1 / 3 目前進度: 12.00 M / 40.00 M [下載速度: 3.20 mb/s] "
                    L"剩餘時間: 00小時00分8.75秒");

    // Chinese characters take two columns; the line never reaches the last column.
    for (const int columns : {10, 31, 40, 41, 80}) {
        const std::wstring cut = formatBarLine(downloading, columns, 0);
        EXPECT_LE(displayWidth(cut), columns - 1) << columns;
        // Narrowing may only drop the tail: the cut line has to be an exact prefix of the full
        // one.
        EXPECT_EQ(wide.compare(0, cut.size(), cut), 0) << columns;
    }
    // The full-width colon counts as two columns, like the Chinese characters before it, which
    // makes 9 in all.
    EXPECT_EQ(displayWidth(L"ab檔案：1"), 2 + 4 + 2 + 1);
    // After the "a" one column is left and the next character needs two, so it is dropped whole
    // rather than overrunning the width.
    EXPECT_EQ(fitToWidth(L"a檔案", 2), L"a");

    // Out-of-range percentages are drawn clamped; the busy bar sweeps and shows no figure.
    EXPECT_EQ(formatBarLine(snapshot(130, false, false, L"", L""), 80, 0).substr(0, 27),
              L"[####################] 100%");
    const auto loading = snapshot(0, true, false, L"Loading ", L"");
    EXPECT_NE(formatBarLine(loading, 80, 0), formatBarLine(loading, 80, 6));
    EXPECT_EQ(formatBarLine(loading, 80, 0).find(L'%'), std::wstring::npos);
    // The working spinner turns with the tick.
    const auto extracting = snapshot(10, false, true, L"檔案完成: 2 / 3\n", L"解壓縮進度：3 / 30");
    EXPECT_NE(formatBarLine(extracting, 80, 0), formatBarLine(extracting, 80, 1));
}

TEST(ConsoleOutput, PlainLineJoinsTheTextsOnOneLine)
{
    EXPECT_EQ(formatPlainLine(snapshot(100, false, false, L"檔案完成: 3 / 3\n", L"\n全部處理完畢\n")),
              L"[100%] 檔案完成: 3 / 3 全部處理完畢");
    EXPECT_EQ(formatPlainLine(snapshot(0, true, false, L"Loading ", L"")), L"[....] Loading");
    // A negative percentage is clamped to 0 and padded to three places; runs of spaces and
    // newlines shrink to one space and vanish at both ends.
    EXPECT_EQ(formatPlainLine(snapshot(-3, false, false, L"", L"  a \n\n b  ")), L"[  0%] a b");
}

TEST(ConsoleOptions, ParsesTheOptionsAndRejectsTheRest)
{
    struct Case {
        std::vector<const char*> args;
        bool ok;
        std::string installDir;
        bool yes, help;
        // Rows that leave this out expect the parser to keep 600 when no --folder-wait is given.
        int folderWaitSeconds = 600;
    };
    const Case cases[] = {
        {{"--console"}, true, "", false, false},
        {{"--console", "--install-dir", "/tmp/game", "--yes"}, true, "/tmp/game", true, false},
        {{"--console", "--folder-wait", "5"}, true, "", false, false, 5},
        {{"--console", "--folder-wait=0"}, true, "", false, false, 0},
        {{"--console", "--folder-wait"}, false, "", false, false},
        {{"--console", "--folder-wait", "-1"}, false, "", false, false},
        {{"--console", "--folder-wait=10s"}, false, "", false, false},
        {{"--console", "--folder-wait", "86401"}, false, "", false, false},
        {{"--install-dir=rel/dir", "--console", "-y"}, true, "rel/dir", true, false},
        {{"--console", "-h"}, true, "", false, true},
        {{"--console", "--install-dir"}, false, "", false, false},
        {{"--console", "--install-dir="}, false, "", false, false},
        {{"--console", "--fast"}, false, "", false, false},
        {{"--console", "game"}, false, "", false, false},
    };
    for (const auto& c : cases) {
        // The parser gets its list as main would, with the program name first. No null pointer
        // follows the last entry, so it must stop at the count, and it must not write through
        // these pointers because they lead to string literals.
        std::vector<char*> argv{const_cast<char*>("VoxaneDownloader")};
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        // Fresh for each row, so that no value parsed earlier can satisfy a later one.
        ConsoleOptions options;
        std::string error;
        const bool ok = parseConsoleOptions(static_cast<int>(argv.size()), argv.data(), options, error);
        const std::string label = c.args.size() > 1 ? c.args[1] : c.args[0];
        EXPECT_EQ(ok, c.ok) << label;
        if (!ok) {
            EXPECT_FALSE(error.empty()) << label;
            // After a refusal only the error text matters; the options are not compared.
            continue;
        }
        EXPECT_EQ(options.installDir, c.installDir) << label;
        EXPECT_EQ(options.yes, c.yes) << label;
        EXPECT_EQ(options.help, c.help) << label;
        EXPECT_EQ(options.folderWaitSeconds, c.folderWaitSeconds) << label;
    }
}

// Standard output is the player's: the core's diagnostics go to standard error. On a terminal
// every finished line is printed under a cleared bar (drawn again by the next update), a line
// written in pieces is printed once it is whole, and release() prints what is left; after it the
// diagnostics still go to standard error.
TEST(ConsoleOutput, OnATerminalTheDiagnosticsGoToStandardErrorUnderTheBar)
{
    const ProgressSnapshot bar = snapshot(42, false, false, L"檔案完成: 1 / 3", L"");
    // The carriage return goes back to the first column and the escape code erases to the end of
    // the line, so no rest of a longer earlier bar stays visible.
    const std::string barLine = "\r" + wideToUtf8(formatBarLine(bar, 80, 0)) + "\033[K";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        ConsoleOutput output(true);
        output.capture();
        output.updateProgress(bar);
        // No newline yet, so this piece is held until the next call completes it as "Error 7 has
        // occurred."
        diagnostic("Error %d ", 7);
        diagnostic("has occurred.\nunzip: %s was not extracted\n", "a.bin");
        output.message("[Error]");
        // Still unfinished when release() runs, which prints it and adds the missing newline.
        diagnostic("ERROR_WINHTTP_TIMEOUT");
        output.release();
        diagnostic("after the release\n");
    }
    // The output object is gone by now, so anything its destructor prints falls within the
    // captures.
    setDiagnosticStream(stdout);
    // One clear sequence covers the diagnostics and the message together: once the bar is erased,
    // nothing redraws it without another update.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), barLine + "\r\033[K[Error]\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error 7 has occurred.\n"
                                                      "unzip: a.bin was not extracted\n"
                                                      "ERROR_WINHTTP_TIMEOUT\n"
                                                      "after the release\n");
}

// Off a terminal nothing is taken: the diagnostics go to standard error as they are written.
TEST(ConsoleOutput, OffATerminalTheDiagnosticsGoToStandardError)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        ConsoleOutput output(false);
        output.capture();
        diagnostic("%s", "ERROR_WINHTTP_TIMEOUT");
        output.message("[Error]");
        output.release();
    }
    setDiagnosticStream(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Error]\n");
    // Unlike on a terminal, release() adds no newline to the unfinished text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR_WINHTTP_TIMEOUT");
}
