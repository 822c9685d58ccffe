#include "console/ConsoleVerify.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/Format.h"
#include "common/Utils.h"
#include "console/ConsoleHost.h"
#include "console/ConsoleOutput.h"
#include "download/CloseSequence.h"
#include "download/Verification.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "launch/StartupSequence.h"

namespace {

using namespace std::chrono_literals;

constexpr long redrawNanoseconds = 100'000'000;
// After a stop the worker ends within a read or a request's poll; past this the process ends anyway.
constexpr auto stopWait = 10s;
constexpr auto pauseSettleWait = 1000ms;  // Ctrl-Z's wait for the fetches to come to rest

enum ExitCode { Sound = 0, Damaged = 1, NoInstall = 2 };

std::string mebibyteText(uint64_t bytes)
{
    return fixedText(static_cast<double>(bytes) / 1048576.0, 2) + " MiB";
}

}  // namespace

int runConsoleVerify(ConsoleOptions options, ConsoleOutput& output, const sigset_t& stopSignals)
{
    const bool repair = options.repair;
    ConsoleHost host(std::move(options), output);
    launcherState.mainWindow = &host;
    setStatusText(L"Loading ");

    // The recorded install needs the configuration's mode to be read, but its absence needs no
    // network to be told.
    launcherState.settingsText = readSettingsFile();
    if (launcherState.settingsText.empty()) {
        output.release();
        std::fprintf(stderr, "VoxaneDownloader: no install is recorded here (VOXANE.ini is missing or empty)\n");
        return NoInstall;
    }

    std::atomic<bool> ended{false};
    std::atomic<int> outcome{Damaged};
    std::string reason;  // written by the worker before `ended`
    VerifyReport report;
    std::thread worker([&] {
        if (!fetchConfiguration()) {
            reason = "no usable delivery configuration came from the publisher";
        } else if (!applySettings(launcherState.settingsText) || launcherState.installDir.empty()) {
            reason = "VOXANE.ini here records no install for the delivery mode the publisher names";
            outcome = NoInstall;
        } else {
            outcome = runVerify(repair, report) ? Sound : Damaged;
        }
        ended = true;
    });

    int signal = 0;
    const timespec tick{0, redrawNanoseconds};
    while (!ended) {
        siginfo_t info{};
        const int caught = ::sigtimedwait(&stopSignals, &info, &tick);
        // Ctrl-Z and `fg` as during an install: the repair's fetches come to rest (no request
        // stays open while the program is stopped) and go on from there; neither is a stop.
        if (caught == SIGTSTP) {
            launcherState.paused = true;
            const auto deadline = std::chrono::steady_clock::now() + pauseSettleWait;
            while (!launcherState.pauseHeld && !ended && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            output.suspendProgress();
            ::raise(SIGSTOP);
            continue;
        }
        if (caught == SIGCONT) {
            launcherState.paused = false;
            continue;
        }
        if (caught > 0 && signal == 0) {
            signal = caught;
            const auto waitForCheck = [&](std::chrono::milliseconds limit) {
                const auto deadline = std::chrono::steady_clock::now() + limit;
                while (!ended && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(10ms);
                return ended.load();
            };
            if (!runCloseSequence({}, waitForCheck, stopWait)) {
                output.endProgress(takeProgressSnapshot());
                output.release();
                std::fprintf(stderr, "VoxaneDownloader: stopped by SIG%s (the check did not end within 10 s)\n",
                             sigabbrev_np(signal));
                std::_Exit(128 + signal);
            }
        }
        output.updateProgress(takeProgressSnapshot());
    }
    worker.join();
    output.endProgress(takeProgressSnapshot());
    output.release();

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
    if (signal != 0)
        return 128 + signal;
    return outcome;
}
