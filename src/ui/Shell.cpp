#include "ui/Shell.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <QApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>

#include "download/DownloadWorker.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "launch/StartupSequence.h"
#include "ui/AboutBox.h"
#include "ui/LeakSuppressions.h"
#include "ui/QtHost.h"
#include "ui/SingleInstance.h"
#include "ui/SplashState.h"
#include "ui/SplashWindow.h"

VOXANE_QT_LEAK_SUPPRESSIONS

namespace {

const char* const windowTitle = "LumoraOnline下載器";
constexpr int deploymentErrorExitCode = 2;
constexpr auto downloadWorkerGrace = std::chrono::milliseconds(3000);

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : {16, 32, 64, 256})
        icon.addFile(QStringLiteral(":/ICON/129/%1").arg(size), QSize(size, size));
    return icon;
}

// The UI thread's side of the workers: command 110 and the close sequence.
class Shell {
public:
    Shell() : host_([this] { startDownload(); }, [this] { closeSequence(); }) {}

    QtHost& host() { return host_; }

    void startStartupWorker()
    {
        startupThread_ = std::thread([this] {
            startupWorker();
            startupEnded_ = true;
        });
    }

    // Command 110: the install folder and the delivery are settled.
    void startDownload()
    {
        if (closing_ || launcherState.downloadThread.joinable())
            return;
        launcherState.busyAnimation = 0;
        launcherState.downloadThread = std::thread([this] {
            downloadWorker();
            {
                std::lock_guard guard(downloadLock_);
                downloadEnded_ = true;
            }
            downloadDone_.notify_all();
        });
    }

    // Every close request (close button, window manager, startup worker, newer copy) ends here.
    void closeSequence()
    {
        // Interrupt a transfer at once: the downloader's next write fails.
        launcherState.currentDownloadFile.closeForShutdown();
        launcherState.stopRequested = true;
        host_.beginClosing();
        if (closing_)
            return;  // a second request while the first is ending: everything is released once
        closing_ = true;

        if (launcherState.downloadThread.joinable()) {
            std::unique_lock guard(downloadLock_);
            if (!downloadDone_.wait_for(guard, downloadWorkerGrace, [this] { return downloadEnded_; })) {
                // The worker did not stop in time: end now, releasing nothing it may still use.
                std::fflush(nullptr);
                std::_Exit(1);
            }
            guard.unlock();
            launcherState.downloadThread.join();
        }
        launcherState.urls.clear();
        launcherState.urls.shrink_to_fit();
        splashState.buttonImages.clear();
        QCoreApplication::exit(0);
    }

    // After the event loop. A startup worker may still be waiting for the network; it ends with
    // the process, so the process ends here without running destructors under its feet.
    int finish(int exitCode)
    {
        if (!closing_)  // the loop was ended from outside (end of the session): close as usual
            closeSequence();
        stopLoadingDotsThreads();
        if (startupThread_.joinable() && !startupEnded_) {
            std::fflush(nullptr);
            std::_Exit(exitCode);
        }
        if (startupThread_.joinable())
            startupThread_.join();
        return exitCode;
    }

private:
    QtHost host_;
    std::thread startupThread_;
    std::atomic<bool> startupEnded_{false};
    std::mutex downloadLock_;
    std::condition_variable downloadDone_;
    bool downloadEnded_ = false;
    bool closing_ = false;
};

} // namespace

int runWindow(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VoxaneDownloader"));
    QApplication::setDesktopFileName(QStringLiteral("voxane-downloader"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(applicationIcon());

    std::string error;
    if (!loadDeployment(error)) {
        std::fprintf(stderr, "VoxaneDownloader: deployment settings: %s\n", error.c_str());
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(windowTitle),
                        QStringLiteral("部署設定無法使用，程序無法啟動。\nThe deployment settings cannot be used.\n\n%1")
                            .arg(QString::fromStdString(error)));
        box.addButton(QMessageBox::Ok)->setText(QStringLiteral("確定"));
        box.exec();
        return deploymentErrorExitCode;
    }

    SingleInstance::askRunningCopyToClose();
    setStatusText(L"Loading ");

    Shell shell;
    SplashWindow window([&shell] { shell.closeSequence(); });
    window.setWindowTitle(QString::fromUtf8(windowTitle));
    shell.host().setOwner(&window);
    launcherState.mainWindow = &shell.host();

    SingleInstance instance;
    instance.listen([&window] { window.postCloseRequest(); });

    // Window creation: the loading animation, the repaint timer and the startup worker.
    startLoadingDotsThread();
    window.startRepaintTimer();
    shell.startStartupWorker();

    if (!sizeWindowToBackground(window))
        window.postCloseRequest();
    window.tick();  // shown at the fade's first opacity, not fully opaque for a moment

    auto* aboutAlt = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Question), &window);
    auto* aboutSlash = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Slash), &window);
    for (QShortcut* shortcut : {aboutAlt, aboutSlash})
        QObject::connect(shortcut, &QShortcut::activated, &window, [&window] { showAboutBox(&window); });

    window.show();
    window.repaint();
    const int exitCode = shell.finish(QApplication::exec());
    launcherState.mainWindow = nullptr;
    return exitCode;
}
