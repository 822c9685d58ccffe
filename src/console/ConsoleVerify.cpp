/*
 * Runs the check or repair of a recorded install and turns its result into printed lines and an
 * exit code. The calling thread reads the settings text first and gives up before starting a
 * worker when it is empty. The worker then fetches the configuration, applies the settings and
 * runs the check, leaving its results in local variables that the calling thread prints
 * afterwards.
 */
#include "console/ConsoleVerify.h"

#include <csignal>
#include <cstdio>
#include <string>

#include "common/Format.h"
#include "common/Utils.h"
#include "console/ConsoleHost.h"
#include "console/ConsoleOutput.h"
#include "console/ConsoleTask.h"
#include "download/InstallMove.h"
#include "download/Verification.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "startup/StartupSequence.h"

namespace {

enum ExitCode { Sound = 0, Damaged = 1, NoInstall = 2 };

// Two decimals: 1572864 bytes give "1.50 MiB".
std::string mebibyteText(uint64_t bytes)
{
    return fixedText(static_cast<double>(bytes) / 1048576.0, 2) + " MiB";
}

}  // namespace

int runConsoleVerify(ConsoleOptions options, ConsoleOutput& output, const sigset_t& stopSignals)
{
    // Read before the options are moved into the host on the next line.
    const bool repair = options.repair;
    ConsoleHost host(std::move(options), output);
    launcherState.mainWindow = &host;
    setStatusText(L"Loading ");

    // The recorded install needs the configuration's mode to be read, but its absence needs no
    // network to be told. A move of the install folder cut short is finished or undone first.
    finishInterruptedMove();
    launcherState.settingsText = readSettingsFile();
    if (launcherState.settingsText.empty()) {
        // This return comes before runBesideProgressLine, which otherwise releases the output.
        output.release();
        std::fprintf(stderr, "VoxaneDownloader: no install is recorded here (VOXANE.ini is missing or empty)\n");
        return NoInstall;
    }

    // Stays 1 when the configuration cannot be fetched, since that branch sets only the reason.
    int outcome = Damaged;
    std::string reason;
    VerifyReport report;
    // The worker writes outcome, reason and report by reference; they are read without a lock
    // below because the call returns only after joining it.
    const int signal = runBesideProgressLine(
        output, stopSignals,
        [&] {
            if (!fetchConfiguration()) {
                reason = "no usable delivery configuration came from the publisher";
            } else if (!applySettings(launcherState.settingsText) || launcherState.installDir.empty()) {
                reason = "VOXANE.ini here records no install for the delivery mode the publisher names";
                outcome = NoInstall;
            } else {
                outcome = runVerify(repair, report) ? Sound : Damaged;
            }
        },
        "the check");

    if (!reason.empty()) {
        std::fprintf(stderr, "VoxaneDownloader: %s\n", reason.c_str());
        return outcome;
    }
    for (const DamagedFile& file : report.damaged)
        std::printf("%-8s %s%s\n", reasonName(file.reason), file.path.c_str(), file.repaired ? "  (repaired)" : "");
    for (const std::string& problem : report.problems)
        std::printf("problem: %s\n", problem.c_str());
    std::printf("%s %s files: %s damaged, %s repaired; read %s, fetched %s, in %s s\n",
                signal != 0 || report.stopped ? "stopped after checking" : "checked",
                integerText(report.filesChecked).c_str(), integerText(report.damaged.size()).c_str(),
                integerText(report.repaired).c_str(), mebibyteText(report.bytesRead).c_str(),
                mebibyteText(report.bytesFetched).c_str(), fixedText(report.seconds, 1).c_str());
    std::fflush(stdout);
    // A stop outranks the check's own result: SIGINT (2) gives 130.
    if (signal != 0)
        return 128 + signal;
    return outcome;
}
