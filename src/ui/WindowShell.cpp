#include "ui/WindowShell.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <QCoreApplication>

#include "download/CloseSequence.h"
#include "download/DownloadWorker.h"
#include "download/Verification.h"
#include "launch/LauncherState.h"
#include "launch/StartupSequence.h"
#include "ui/SplashState.h"

namespace {

int verifyAndRepair()
{
    VerifyReport report;
    runVerify(true, report);
    for (const DamagedFile& file : report.damaged)
        std::printf("verify: %s: %s%s\n", file.path.c_str(), reasonName(file.reason),
                    file.repaired ? " (repaired)" : "");
    for (const std::string& problem : report.problems)
        std::printf("verify: %s\n", problem.c_str());
    std::fflush(stdout);
    return report.sound() ? 0 : 1;
}

}  // namespace

WindowShell::WindowShell() : WindowShell([] { return startupWorker(); }, [] { return downloadWorker(); }) {}

WindowShell::WindowShell(Worker startup, Worker download, Worker verify)
    : quit([](int code) { QCoreApplication::exit(code); }), endProcess([](int code) {
          std::fflush(nullptr);
          std::_Exit(code);
      }),
      host_([this] { startDownload(); }, [this] { closeSequence(); }), startup_(std::move(startup)),
      download_(std::move(download)), verify_(verify ? std::move(verify) : Worker(verifyAndRepair))
{
}

WindowShell::~WindowShell()
{
    if (startupThread_.joinable())
        startupThread_.detach();  // only reached when finish was not, e.g. a test's early end
}

void WindowShell::startStartupWorker()
{
    startupThread_ = std::thread([this] {
        startup_();
        startupEnded_ = true;
    });
}

void WindowShell::startWorker(Worker work)
{
    {
        std::lock_guard guard(downloadLock_);
        ++runningWorkers_;
    }
    std::thread previous = std::move(launcherState.downloadThread);
    launcherState.downloadThread =
        std::thread([this, work = std::move(work), previous = std::move(previous)]() mutable {
            if (previous.joinable())
                previous.join();
            work();
            {
                std::lock_guard guard(downloadLock_);
                --runningWorkers_;
            }
            downloadDone_.notify_all();
        });
}

void WindowShell::startDownload()
{
    if (closing_ || deliveryStarted_ || launcherState.downloadThread.joinable())
        return;
    deliveryStarted_ = true;
    launcherState.busyAnimation = 0;
    startWorker(download_);
}

void WindowShell::startVerify()
{
    if (closing_ || verifying_ || !launcherState.installComplete)
        return;
    verifying_ = true;
    host_.endSeeding();
    startWorker([this] {
        lastVerifySound_ = verify_() == 0;
        verifying_ = false;
        return 0;
    });
}

WindowShell::Phase WindowShell::phase() const
{
    Phase phase;
    phase.deliveryStarted = deliveryStarted_;
    // The mode is written by the startup worker before it asks for the download.
    phase.bitTorrent = deliveryStarted_ && launcherState.downloadMode == Bt;
    {
        std::lock_guard guard(downloadLock_);
        phase.workerRunning = runningWorkers_ > 0;
    }
    phase.verifying = verifying_;
    phase.installComplete = launcherState.installComplete;
    phase.closing = closing_;
    phase.lastVerifySound = lastVerifySound_;
    return phase;
}

void WindowShell::closeSequence()
{
    const bool again = closing_;
    closing_ = true;
    WorkerWait waitForWorker;
    if (!again && launcherState.downloadThread.joinable()) {
        waitForWorker = [this](std::chrono::milliseconds limit) {
            std::unique_lock guard(downloadLock_);
            return downloadDone_.wait_for(guard, limit, [this] { return runningWorkers_ == 0; });
        };
    }
    const bool ended = runCloseSequence([this] { host_.beginClosing(); }, waitForWorker);
    if (again)
        return;
    if (!ended) {
        endProcess(1);
        return;
    }
    if (launcherState.downloadThread.joinable())
        launcherState.downloadThread.join();
    launcherState.urls.clear();
    launcherState.urls.shrink_to_fit();
    splashState.buttonImages.clear();
    quit(0);
}

int WindowShell::finish(int exitCode)
{
    if (!closing_)  // the loop was ended from outside (the session ends): close as usual
        closeSequence();
    stopLoadingDotsThreads();
    if (startupThread_.joinable() && !startupEnded_)
        endProcess(exitCode);
    if (startupThread_.joinable())
        startupThread_.join();
    return exitCode;
}
