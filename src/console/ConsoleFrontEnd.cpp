#include "console/ConsoleFrontEnd.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "common/Diagnostics.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "console/ConsoleFolderTasks.h"
#include "console/ConsoleHost.h"
#include "console/ConsoleOptions.h"
#include "console/ConsoleOutput.h"
#include "console/ConsoleVerify.h"
#include "download/CloseSequence.h"
#include "download/DownloadWorker.h"
#include "download/RangeWindow.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/Signals.h"
#include "startup/StartupSequence.h"
#include "startup/WorkingFolder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto startupWorkerWait = 1000ms;     // it touches nothing after its post and ends at once
constexpr auto pauseSettleWait = 1000ms;       // Ctrl-Z's wait for the transfer to come to rest
constexpr auto redrawInterval = 100ms;         // at most ten redraws a second
constexpr long eventNanoseconds = 10'000'000;  // how soon a worker's post is taken up

enum ExitCode { Installed = 0, NotInstalled = 1, BadUsage = 2 };

// The front-end's own thread: the console's counterpart of the window's message loop. It owns the
// worker threads, takes the posted messages and the stop signals, and draws the progress.
class ConsoleRun {
public:
    ConsoleRun(ConsoleOptions options, ConsoleOutput& output) : output_(output), host_(std::move(options), output) {}

    // Runs until the installation has ended one way or another; returns the exit code. May end
    // the process itself (std::_Exit) when a worker does not end in time, as the window does.
    int run(const sigset_t& stopSignals);

private:
    void startDownload();
    void suspend();
    bool closeSequence();
    int downloadOutcome();
    int end(int code, const std::string& lastLine, bool workerEnded = true);

    ConsoleOutput& output_;
    ConsoleHost host_;
    std::thread startupThread_;
    std::atomic<bool> startupEnded_{false};
    bool downloadStarted_ = false;
    bool downloadEnded_ = false;
};

void ConsoleRun::startDownload()
{
    if (downloadStarted_)
        return;
    downloadStarted_ = true;
    launcherState.busyAnimation = 0;
    launcherState.downloadThread = std::thread([this] {
        downloadWorker();
        host_.post(ConsoleHost::Event::DownloadEnded);
    });
}

// Ctrl-Z: the transfer is paused first, so that no request hangs open while the program is
// stopped (the worker ends it within moments; a worker busy elsewhere, with the extraction for
// instance, is not waited for beyond a second), then the progress line is cleared for the
// shell's own lines and the program really stops. SIGCONT (`fg`, `bg`) lets it go on.
void ConsoleRun::suspend()
{
    launcherState.paused = true;
    if (downloadStarted_ && !downloadEnded_) {
        const auto deadline = Clock::now() + pauseSettleWait;
        while (!launcherState.pauseHeld && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
    output_.suspendProgress();
    ::raise(SIGSTOP);
}

// The close sequence of the core (download/CloseSequence.h), as in the window, with the download
// worker's end taken from the posted messages. False when it did not end in time.
bool ConsoleRun::closeSequence()
{
    WorkerWait waitForWorker;
    if (downloadStarted_ && !downloadEnded_) {
        waitForWorker = [this](std::chrono::milliseconds limit) {
            const auto deadline = Clock::now() + limit;
            while (auto event = host_.waitEvent(deadline)) {
                if (*event == ConsoleHost::Event::DownloadEnded) {
                    downloadEnded_ = true;
                    return true;
                }
            }
            return false;
        };
    }
    return runCloseSequence({}, waitForWorker);
}

int ConsoleRun::downloadOutcome()
{
    // The worker says so in its state, whatever words it shows for it.
    if (launcherState.installComplete) {
        std::string where = wideToUtf8(host_.openedFolder());
        if (where.empty())
            where = wideToUtf8(launcherState.installDir);
        const int64_t skipped = launcherState.skippedEntries;
        // After an update that fetched entries alone: what it cost against downloading it all.
        std::string fetched;
        if (launcherState.entryUpdates > 0) {
            char amounts[128];
            std::snprintf(amounts, sizeof amounts, "; fetched %.2f MB of the archives' %.2f MB",
                          static_cast<double>(launcherState.deliveredBytes.load()) / 1048576.0,
                          static_cast<double>(launcherState.deliveredArchiveBytes.load()) / 1048576.0);
            fetched = amounts;
        }
        return end(Installed, "VOXANE is installed in " + where +
                                  (skipped == 0 ? std::string()
                                                : "; " + std::to_string(skipped) +
                                                      (skipped == 1 ? " entry" : " entries") + " skipped") +
                                  fetched);
    }
    if (const std::string reason = host_.folderWaitReason(); !reason.empty())
        return end(NotInstalled, "not installed: " + reason);
    const std::string folder = wideToUtf8(launcherState.installDir);
    if (const auto failure = host_.deliveryFailure(); failure == Host::Question::ExtractionFailed)
        return end(NotInstalled, "not installed: an archive failed its checks " + std::to_string(extractionAttempts) +
                                     " times in a row (damaged on the server, or the install folder " + folder +
                                     " cannot take its files); the lines above say which");
    else if (failure == Host::Question::InstallFolderUnlockable)
        return end(NotInstalled,
                   "not installed: the install folder " + folder +
                       " cannot be locked against other copies of VoxaneDownloader; the line above says why");
    const int32_t mode = launcherState.downloadMode;
    if (mode != Cdn && mode != Bt && mode != Cdn2)
        return end(NotInstalled, "not installed: the delivery configuration names no delivery mode this program knows");
    std::wstring status, detail;
    copyTexts(status, detail);
    ProgressSnapshot texts;
    texts.detail = detail;
    return end(NotInstalled, "not installed: the download stopped (" + wideToUtf8(flattenTexts(texts)) +
                                 "); the next run resumes it");
}

int ConsoleRun::end(int code, const std::string& lastLine, bool workerEnded)
{
    // The startup worker touches nothing after its post, so after a post it ends at once. Stopped
    // before its post (a signal during the pause or the request), it is cut off with the process,
    // as is a download worker that did not end in time, the way the window's close sequence does.
    if (host_.posted()) {
        const auto startupDeadline = Clock::now() + startupWorkerWait;
        while (!startupEnded_ && Clock::now() < startupDeadline)
            std::this_thread::sleep_for(10ms);
    }
    output_.endProgress(takeProgressSnapshot());
    std::string line = lastLine;
    if (!workerEnded)
        line += " (the download worker did not end within 3 s)";
    const bool cutOff = !workerEnded || !startupEnded_;
    // The diagnostics go back to standard output before it is locked: a worker printing through
    // the console's sink would wait for standard output while holding the diagnostics' lock, and
    // taking the sink away would then wait for that lock for ever.
    output_.release();
    if (cutOff)
        ::flockfile(stdout);  // nothing a worker prints from now on comes after the last line
    if (code == Installed) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    } else {
        std::fflush(stdout);
        std::fprintf(stderr, "VoxaneDownloader: %s\n", line.c_str());
        std::fflush(stderr);
    }
    if (cutOff)
        std::_Exit(code);
    startupThread_.join();
    if (launcherState.downloadThread.joinable())
        launcherState.downloadThread.join();
    return code;
}

int ConsoleRun::run(const sigset_t& stopSignals)
{
    launcherState.mainWindow = &host_;
    setStatusText(L"Loading ");
    startupThread_ = std::thread([this] {
        startupWorker();
        startupEnded_ = true;
        host_.post(ConsoleHost::Event::StartupEnded);
    });

    // Signals and posts are looked at every few milliseconds (a finished delivery ends the run at
    // once), the progress line redrawn at its own pace.
    const timespec tick{0, eventNanoseconds};
    auto redrawn = Clock::now() - redrawInterval;
    for (;;) {
        siginfo_t info{};
        const int signal = ::sigtimedwait(&stopSignals, &info, &tick);
        if (signal == SIGTSTP) {
            suspend();
            continue;
        }
        if (signal == SIGCONT) {
            // Going on after Ctrl-Z, or after a stop from outside (nothing was paused then).
            launcherState.paused = false;
            continue;
        }
        if (signal > 0) {
            const bool ended = closeSequence();
            return end(128 + signal,
                       std::string("stopped by SIG") + sigabbrev_np(signal) + "; the next run resumes the installation",
                       ended);
        }
        while (const auto event = host_.takeEvent()) {
            switch (*event) {
            case ConsoleHost::Event::StartDownload:
                startDownload();
                break;
            case ConsoleHost::Event::Close: {
                const bool ended = closeSequence();
                std::string reason = host_.declineReason();
                if (reason.empty())
                    reason = "the installation was cancelled";
                return end(NotInstalled, "not installed: " + reason, ended);
            }
            case ConsoleHost::Event::StartupEnded:
                // Ended without a post: no usable delivery configuration (the worker has set
                // stopRequested, and the reason has been printed).
                if (!downloadStarted_)
                    return end(NotInstalled, "not installed: no usable delivery configuration came from " +
                                                 deployment().apiHost + ":" + std::to_string(deployment().apiPort));
                break;
            case ConsoleHost::Event::DownloadEnded:
                downloadEnded_ = true;
                return downloadOutcome();
            }
        }
        if (Clock::now() - redrawn >= redrawInterval) {
            redrawn = Clock::now();
            output_.updateProgress(takeProgressSnapshot());
        }
    }
}

}  // namespace

int runConsole(int argc, char** argv)
{
    // Standard output is the player's; the core's diagnostic lines go to standard error.
    setDiagnosticStream(stderr);
    ConsoleOptions options;
    std::string error;
    if (!parseConsoleOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "VoxaneDownloader: %s\n\n%s", error.c_str(), consoleUsage());
        return BadUsage;
    }
    if (options.help) {
        std::fputs(consoleUsage(), stdout);
        return Installed;
    }
    if (options.fromDesktop) {
        // A folder given relative to where the player is stays that folder.
        std::error_code ignored;
        if (!options.installDir.empty())
            options.installDir = std::filesystem::absolute(options.installDir, ignored).string();
        if (!options.moveTo.empty())
            options.moveTo = std::filesystem::absolute(options.moveTo, ignored).string();
        if (const Outcome entered = enterWorkingFolder(userStateFolder()); !entered)
            std::fprintf(stderr, "VoxaneDownloader: %s; working in the current folder instead\n",
                         entered.reason().c_str());
    }
    if (const Outcome loaded = loadDeployment(); !loaded) {
        std::fprintf(stderr, "VoxaneDownloader: %s\n", loaded.reason().c_str());
        return BadUsage;
    }

    // Our lines reach a pipe or a log line by line, as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Output into a pipe whose reader has gone (`| head`) must not end an installation halfway.
    std::signal(SIGPIPE, SIG_IGN);

    // The player's controls go into the shared state before any worker exists.
    setTextLanguage(options.language.value_or(languageFromEnvironment()));
    launcherState.downloadRateLimit = options.downloadRateLimit;
    launcherState.uploadRateLimit = options.uploadRateLimit;
    setDownloadConnections({options.connections, true, 0});

    // The stop signals are taken by the front-end's thread only: block them before any worker
    // exists (the workers inherit the mask) and wait for them with the redraw tick. They stay
    // blocked up to the exit, so that a second Ctrl-C during the close sequence changes nothing.
    // Ctrl-Z (SIGTSTP) and the SIGCONT that follows are taken the same way: they pause the
    // transfer and let it go on.
    const sigset_t stopSignals = blockSignals({SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT});

    const char* term = std::getenv("TERM");
    ConsoleOutput output(::isatty(STDOUT_FILENO) && !(term && std::strcmp(term, "dumb") == 0));
    output.capture();
    if (options.verify)
        return runConsoleVerify(std::move(options), output, stopSignals);
    if (options.uninstall)
        return runConsoleUninstall(std::move(options), output, stopSignals);
    if (!options.moveTo.empty())
        return runConsoleMove(std::move(options), output, stopSignals);
    ConsoleRun run(std::move(options), output);
    return run.run(stopSignals);
}
