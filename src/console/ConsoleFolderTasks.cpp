/*
 * Carries out the two console tasks on an installed folder, uninstalling and moving. Both find the
 * folder through the recorded settings, set up a ConsoleHost as the shared state's window, and run
 * the work through runBesideProgressLine(), which also hands back the signal that stopped it, or
 * 0. The work fills a report, and the final lines and the exit code are derived from that report
 * and the signal.
 */
#include "console/ConsoleFolderTasks.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/Format.h"
#include "common/Utils.h"
#include "console/ConsoleHost.h"
#include "console/ConsoleOutput.h"
#include "console/ConsoleTask.h"
#include "download/InstallMove.h"
#include "download/Uninstall.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "startup/StartupSequence.h"

namespace {

// Stops by a signal are not listed here: stoppedBy() returns 128 plus the signal's number.
enum ExitCode { Done = 0, NotDone = 1, NoInstall = 2 };

// The recorded install folder, or nullopt after saying that there is none.
std::optional<std::string> recordedFolder(ConsoleOutput& output)
{
    // Comes before the settings are read, so that the folder returned is the one recorded after an
    // interrupted move has been dealt with.
    finishInterruptedMove();
    const auto recorded = readRecordedInstall(readSettingsFile());
    if (recorded && !recorded->folder.empty())
        return wideToUtf8(recorded->folder);
    output.release();
    std::fprintf(stderr, "VoxaneDownloader: no install is recorded here (VOXANE.ini is missing or names no folder)\n");
    return std::nullopt;
}

// The player's word on the terminal, when there is one to ask.
bool askOnTerminal(const std::string& folder)
{
    // Without a terminal no question is printed and the answer is No; the caller repeats this test
    // to word its message.
    if (!::isatty(STDIN_FILENO))
        return false;
    std::fprintf(stderr, "Remove VOXANE from %s? Files you made or changed stay. [y/N] ", folder.c_str());
    std::fflush(stderr);
    std::string answer;
    // End of input counts as No, as does every answer but the four below, a bare Enter included.
    if (!std::getline(std::cin, answer))
        return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

// sigabbrev_np() gives the name without its prefix: SIGINT prints as "SIGINT" and returns 128 + 2
// = 130.
int stoppedBy(int signal, const std::string& what)
{
    std::fprintf(stderr, "VoxaneDownloader: stopped by SIG%s; %s\n", sigabbrev_np(signal), what.c_str());
    return 128 + signal;
}

}  // namespace

int runConsoleUninstall(ConsoleOptions options, ConsoleOutput& output, const sigset_t& stopSignals)
{
    const auto folder = recordedFolder(output);
    if (!folder)
        return NoInstall;
    if (!options.yes) {
        // The output is released for the question and captured again only after a Yes; a No ends
        // the task here.
        output.release();
        if (!askOnTerminal(*folder)) {
            std::fprintf(stderr, "VoxaneDownloader: not uninstalled: %s\n",
                         ::isatty(STDIN_FILENO) ? "the answer was No" : "no one to ask; --yes answers Yes");
            return NotDone;
        }
        options.yes = true;  // the host's question has had its answer
        output.capture();
    }
    // options is moved from here on and must not be read below.
    ConsoleHost host(std::move(options), output);
    launcherState.mainWindow = &host;
    setStatusText(L"Loading ");

    std::string reason;
    UninstallReport report;
    const int signal = runBesideProgressLine(
        output, stopSignals,
        [&] {
            // runUninstall() needs the fetched configuration first. A failed fetch sets reason,
            // which is how the code below knows that the uninstall was not begun and the report is
            // empty.
            if (!fetchConfiguration())
                reason = "no usable delivery configuration came from the publisher";
            else
                runUninstall(report);
        },
        "the uninstall");
    if (!reason.empty()) {
        std::fprintf(stderr, "VoxaneDownloader: not uninstalled: %s\n", reason.c_str());
        return NotDone;
    }
    // Printed before the outcome is looked at, so an uninstall that was stopped also lists what it
    // kept and what went wrong.
    for (const KeptFile& file : report.kept)
        std::printf("kept     %s  (%s)\n", file.path.c_str(), keptReasonName(file.reason));
    for (const std::string& problem : report.problems)
        std::printf("problem: %s\n", problem.c_str());
    // Standard output is flushed before the closing line, which may go to standard error, so the
    // two keep their order in a shared log.
    std::fflush(stdout);
    if (signal != 0)
        return stoppedBy(signal, "the next --uninstall finishes it");
    // The uninstall can report a stop although no signal was handed back; it is then presented as
    // SIGTERM, exit code 143.
    if (report.stopped)
        return stoppedBy(SIGTERM, "the next --uninstall finishes it");
    const std::string summary = integerText(report.filesRemoved) + " files and " + integerText(report.foldersRemoved) +
                                " folders removed, " + integerText(report.kept.size()) + " kept";
    if (report.complete()) {
        std::printf("VOXANE is uninstalled from %s: %s\n", folder->c_str(), summary.c_str());
        return Done;
    }
    // The settings file decides the wording only; both cases return NotDone.
    std::fprintf(stderr, "VoxaneDownloader: %s: %s\n",
                 report.settingsRemoved ? "uninstalled, but not wholly" : "not uninstalled", summary.c_str());
    return NotDone;
}

int runConsoleMove(ConsoleOptions options, ConsoleOutput& output, const sigset_t& stopSignals)
{
    const auto folder = recordedFolder(output);
    if (!folder)
        return NoInstall;
    // Converted before options is moved into the host below. The work gets this wide copy, not the
    // option itself.
    const auto to = tryUtf8ToWide(options.moveTo);
    if (!to) {
        output.release();
        std::fprintf(stderr, "VoxaneDownloader: not moved: the folder's name is not valid UTF-8\n");
        return NotDone;
    }
    ConsoleHost host(std::move(options), output);
    launcherState.mainWindow = &host;
    setStatusText(L"Loading ");

    MoveReport report;
    const int signal = runBesideProgressLine(
        output, stopSignals, [&] { runMove(*to, report); }, "the move");
    // A signal can arrive when the move has already gone through. The exit code is 128 + N even
    // then, so the text asks the report where the game is now.
    if (signal != 0)
        return stoppedBy(signal,
                         report.moved() ? "the game was moved to " + report.to : "the game stays in " + *folder);
    if (!report.moved()) {
        std::fprintf(stderr, "VoxaneDownloader: not moved: %s\n", report.detail.c_str());
        return NotDone;
    }
    // The string built for a copied install is a temporary that lives until printf() returns, so
    // its c_str() stays valid for the call. Dividing by 1048576 gives MiB: 3145728 bytes are 3.
    std::printf("VOXANE is moved to %s (%s)\n", report.to.c_str(),
                report.renamed ? "renamed"
                               : (integerText(report.filesCopied) + " files, " +
                                  fixedText(static_cast<double>(report.bytesCopied) / 1048576.0, 2) +
                                  " MiB copied and checked in " + fixedText(report.seconds, 1) + " s")
                                     .c_str());
    return Done;
}
