#include "ui/WindowShell.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <QCoreApplication>

#include "download/CloseSequence.h"
#include "download/DownloadWorker.h"
#include "launch/LauncherState.h"
#include "launch/StartupSequence.h"
#include "ui/SplashState.h"

WindowShell::WindowShell() : WindowShell([] { return startupWorker(); }, [] { return downloadWorker(); }) {}

WindowShell::WindowShell(Worker startup, Worker download)
    : quit([](int code) { QCoreApplication::exit(code); }),
      endProcess([](int code) {
          std::fflush(nullptr);
          std::_Exit(code);
      }),
      host_([this] { startDownload(); }, [this] { closeSequence(); }), startup_(std::move(startup)),
      download_(std::move(download))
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

void WindowShell::startDownload()
{
    if (closing_ || launcherState.downloadThread.joinable())
        return;
    launcherState.busyAnimation = 0;
    launcherState.downloadThread = std::thread([this] {
        download_();
        {
            std::lock_guard guard(downloadLock_);
            downloadEnded_ = true;
        }
        downloadDone_.notify_all();
    });
}

void WindowShell::closeSequence()
{
    const bool again = closing_;
    closing_ = true;
    WorkerWait waitForWorker;
    if (!again && launcherState.downloadThread.joinable()) {
        waitForWorker = [this](std::chrono::milliseconds limit) {
            std::unique_lock guard(downloadLock_);
            return downloadDone_.wait_for(guard, limit, [this] { return downloadEnded_; });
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
