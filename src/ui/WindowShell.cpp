/*
 * Runs the window's slow work on threads of its own and ends the program in order. One thread
 * holds the startup worker; launcherState.downloadThread holds the latest of a chain of workers,
 * in which a new one joins its predecessor before it works, so a folder task begins only after the
 * delivery has ended. runningWorkers_, guarded by downloadLock_, counts the workers that have not
 * finished, and closeSequence waits on that count with a time limit. The folder tasks print their
 * reports to stdout, and the uninstall and the move also talk to the user through the host. finish
 * belongs after the event loop and runs the close sequence if nothing has done so yet.
 */
#include "ui/WindowShell.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <QCoreApplication>

#include "common/Texts.h"
#include "common/Utils.h"
#include "download/CloseSequence.h"
#include "download/DownloadWorker.h"
#include "download/InstallMove.h"
#include "download/Uninstall.h"
#include "download/Verification.h"
#include "launch/LauncherState.h"
#include "startup/StartupSequence.h"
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
    // stdout is fully buffered when it goes to a pipe or a file; the flush makes the report appear
    // now instead of at exit.
    std::fflush(stdout);
    return report.sound() ? 0 : 1;
}

std::wstring pathsText(const std::vector<KeptFile>& kept)
{
    // A box shows a few; the terminal's --uninstall lists them all.
    constexpr size_t shown = 8;
    std::wstring text;
    // Each path brings its own leading line break, so the list can follow a colon directly. Ten
    // kept files give eight lines and the ellipsis; exactly eight give no ellipsis.
    for (size_t i = 0; i < kept.size() && i < shown; ++i)
        text += L"\n" + utf8ToWide(kept[i].path);
    if (kept.size() > shown)
        text += localized(L"\n…");
    return text;
}

int uninstallGame()
{
    Host& host = *launcherState.mainWindow;
    UninstallReport report;
    runUninstall(report);
    for (const KeptFile& file : report.kept)
        std::printf("uninstall: kept %s (%s)\n", file.path.c_str(), keptReasonName(file.reason));
    for (const std::string& problem : report.problems)
        std::printf("uninstall: %s\n", problem.c_str());
    std::fflush(stdout);
    // A declined or stopped uninstall ends here, without a closing box.
    if (report.declined || report.stopped)
        return 1;
    std::wstring text;
    // The box goes by settingsRemoved alone, while the exit code goes by complete().
    if (report.settingsRemoved) {
        text = localized(L"遊戲已解除安裝。");
        if (!report.kept.empty())
            text += localized(L"\n以下您的檔案已保留在 %1：%2", {launcherState.installDir, pathsText(report.kept)});
    } else {
        text = localized(L"無法解除安裝遊戲，請稍後再試一次。");
    }
    host.showMessage(Host::Question::FolderTaskEnded, text, localized(L"解除安裝遊戲"), Host::Buttons::Ok,
                     report.settingsRemoved ? Host::Icon::Information : Host::Icon::Error);
    if (report.settingsRemoved)
        host.postClose();  // nothing is left for the window to show
    return report.complete() ? 0 : 1;
}

// The texts name the folder that was chosen, except for a busy folder, which needs no path, and
// the default, which names installDir as the place where the game still is.
std::wstring moveFailureText(const MoveReport& report)
{
    const std::wstring to = utf8ToWide(report.to);
    switch (report.failure) {
    case MoveFailure::SameFolder:
        return localized(L"遊戲已經在這個資料夾中：\n%1", {to});
    case MoveFailure::InsideOld:
        return localized(L"新的資料夾不能在目前的安裝資料夾之中：\n%1", {to});
    case MoveFailure::NotEmpty:
    case MoveFailure::NotAFolder:
        return localized(L"請選擇一個新的或空的資料夾：\n%1", {to});
    case MoveFailure::TooLittleSpace:
        return localized(L"您選擇的目錄空間不足：\n%1", {to});
    case MoveFailure::Busy:
        return localized(L"另一個下載器正在使用安裝資料夾，請稍後再試一次。");
    default:
        return localized(L"無法移動安裝資料夾，遊戲仍在原來的資料夾中：\n%1", {launcherState.installDir});
    }
}

int moveGame()
{
    Host& host = *launcherState.mainWindow;
    const std::wstring to =
        host.chooseFolder(localized(L"請選擇新的安裝路徑..."), startFolderForDialog(), utf8ToWide(gameCode));
    // Without a chosen folder the task ends before the progress and the texts of the panel are
    // touched.
    if (to.empty())
        return 1;
    MoveReport report;
    runMove(to, report);
    if (!report.moved())
        std::printf("move: %s\n", report.detail.c_str());
    std::fflush(stdout);
    if (report.failure == MoveFailure::Stopped)
        return 1;
    host.showMessage(Host::Question::FolderTaskEnded,
                     report.moved() ? localized(L"遊戲已移至：\n%1", {launcherState.installDir})
                                    : moveFailureText(report),
                     localized(L"移動安裝資料夾"), Host::Buttons::Ok,
                     report.moved() ? Host::Icon::Information : Host::Icon::Warning);
    // The install is whole either way: the panel shows it so again.
    launcherState.progressPercent = 100;
    setStatusText(L"");
    setDetailText(report.moved() ? localized(L"遊戲已移至新的安裝資料夾\n") : L"");
    return report.moved() ? 0 : 1;
}

}  // namespace

WindowShell::WindowShell() : WindowShell([] { return startupWorker(); }, [] { return downloadWorker(); }) {}

WindowShell::WindowShell(Worker startup, Worker download, Worker verify, Worker uninstall, Worker move)
    : quit([](int code) { QCoreApplication::exit(code); }), endProcess([](int code) {
          // _Exit runs no destructors and no exit handlers, and need not flush stdio, so buffered
          // output is written first.
          std::fflush(nullptr);
          std::_Exit(code);
      }),
      host_([this] { startDownload(); }, [this] { closeSequence(); }), startup_(std::move(startup)),
      download_(std::move(download)), verify_(verify ? std::move(verify) : Worker(verifyAndRepair)),
      uninstall_(uninstall ? std::move(uninstall) : Worker(uninstallGame)),
      move_(move ? std::move(move) : Worker(moveGame))
{
}

WindowShell::~WindowShell()
{
    // Destroying a std::thread that is still joinable would call std::terminate.
    if (startupThread_.joinable())
        startupThread_.detach();  // only reached when finish was not, e.g. a test's early end
}

void WindowShell::startStartupWorker()
{
    startupThread_ = std::thread([this] {
        startup_();
        // Set last, so that finish, once it reads true, can join without waiting for the worker.
        startupEnded_ = true;
    });
}

void WindowShell::startWorker(Worker work)
{
    {
        // Counted before the thread exists: a close request that comes right after the start
        // already sees a worker to wait for.
        std::lock_guard guard(downloadLock_);
        ++runningWorkers_;
    }
    // The old thread is moved out because assigning to a joinable std::thread terminates the
    // process. The lambda owns it from here on and is mutable because join changes it.
    std::thread previous = std::move(launcherState.downloadThread);
    launcherState.downloadThread =
        std::thread([this, work = std::move(work), previous = std::move(previous)]() mutable {
            if (previous.joinable())
                previous.join();
            work();
            {
                std::lock_guard guard(downloadLock_);
                // With a seeding download and a queued verify the count is 2; it reaches 0 only
                // when both have finished.
                --runningWorkers_;
            }
            downloadDone_.notify_all();
        });
}

void WindowShell::startDownload()
{
    // A thread that has ended stays joinable until it is joined, so a finished delivery also keeps
    // a second one from starting.
    if (closing_ || deliveryStarted_ || launcherState.downloadThread.joinable())
        return;
    deliveryStarted_ = true;
    launcherState.busyAnimation = 0;
    startWorker(download_);
}

void WindowShell::startFolderTask(const Worker& task)
{
    if (closing_ || verifying_ || !launcherState.installComplete)
        return;
    verifying_ = true;
    // Must come before the wait: the new worker first joins the download thread, which still seeds
    // until it is asked to end.
    host_.endSeeding();
    // The task is copied into the lambda, since startVerify passes a temporary that is gone by the
    // time the thread runs.
    startWorker([this, task] {
        task();
        verifying_ = false;
        return 0;
    });
}

void WindowShell::startVerify()
{
    // Set only while no folder task runs, so that an ignored request does not relabel the running
    // one.
    if (!verifying_)
        verifyingFolder_ = true;
    startFolderTask([this] {
        // Stored before startFolderTask clears verifying_, so whoever sees the verify ended also
        // sees its result.
        lastVerifySound_ = verify_() == 0;
        return 0;
    });
}

void WindowShell::startUninstall()
{
    if (!verifying_)
        verifyingFolder_ = false;
    startFolderTask(uninstall_);
}

void WindowShell::startMove()
{
    if (!verifying_)
        verifyingFolder_ = false;
    startFolderTask(move_);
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
    phase.folderTaskVerifies = verifyingFolder_;
    return phase;
}

void WindowShell::closeSequence()
{
    // A repeated request still runs runCloseSequence, but with an empty wait, and leaves the join,
    // the releases and the quit to the first one.
    const bool again = closing_;
    closing_ = true;
    WorkerWait waitForWorker;
    if (!again && launcherState.downloadThread.joinable()) {
        waitForWorker = [this](std::chrono::milliseconds limit) {
            std::unique_lock guard(downloadLock_);
            // The lock is given up while waiting, so workers can lower the count. The result is
            // the condition itself: true at once if the count is already 0, false if the limit
            // passes first.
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
    // Joining here could hold up the exit for as long as the worker takes. If a replaced
    // endProcess returns, the join below does wait.
    if (startupThread_.joinable() && !startupEnded_)
        endProcess(exitCode);
    if (startupThread_.joinable())
        startupThread_.join();
    return exitCode;
}
