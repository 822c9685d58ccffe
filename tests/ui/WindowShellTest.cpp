#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "download/CloseSequence.h"
#include "launch/LauncherState.h"
#include "support/Wait.h"
#include "ui/SplashState.h"
#include "ui/WindowShell.h"

using namespace std::chrono_literals;

namespace {

// Waits for a flag, for at most ten seconds, so that a broken test cannot hang.
void waitForFlag(const std::atomic<bool>& flag)
{
    waitFor([&] { return flag.load(); }, 10s);
}

class WindowShellTest : public SplashSandbox {
protected:
    void SetUp() override
    {
        SplashSandbox::SetUp();
        launcherState.urls = {"https://127.0.0.1/a.zip", "https://127.0.0.1/b.zip"};
        launcherState.urlCount = 2;
        for (int i = 0; i < buttonImageCount; ++i)
            splashState.buttonImages.push_back(loadImageResource(firstButtonResource + i));
    }

    void hook(WindowShell& shell)
    {
        shell.quit = [this](int code) {
            ++quits;
            quitCode = code;
        };
        shell.endProcess = [this](int code) {
            ++ends;
            endCode = code;
            if (onEnd)
                onEnd();
        };
    }

    int quits = 0, quitCode = -1, ends = 0, endCode = -1;
    std::function<void()> onEnd;
};

TEST_F(WindowShellTest, CloseWithoutADownloadQuitsWithZeroAndReleasesOnce)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(launcherState.currentDownloadFile.adopt(fds[1]));
    int downloads = 0;
    WindowShell shell([] { return 0; }, [&] { return ++downloads, 0; });
    hook(shell);
    QWidget owner;
    shell.host().setOwner(&owner);

    // The startup worker's close request arrives through the host bridge, on the UI thread.
    std::thread([&] { shell.host().postClose(); }).join();
    EXPECT_EQ(quits, 0);
    QApplication::processEvents();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(quitCode, 0);
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(launcherState.currentDownloadFile.isOpen());
    EXPECT_TRUE(launcherState.stopRequested);
    EXPECT_TRUE(launcherState.urls.empty());
    EXPECT_TRUE(splashState.buttonImages.empty());

    shell.closeSequence();  // a second request: nothing is released or quit twice
    EXPECT_EQ(quits, 1);

    shell.startDownload();  // a late command 110 starts nothing
    EXPECT_FALSE(launcherState.downloadThread.joinable());
    EXPECT_EQ(launcherState.busyAnimation, 1);
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(shell.finish(0), 0);
    EXPECT_EQ(ends, 0);
    ::close(fds[0]);
}

TEST_F(WindowShellTest, DownloadThatStopsInTimeEndsWithZero)
{
    std::atomic<int> downloads{0};
    WindowShell shell([] { return 0; },
                      [&] {
                          ++downloads;
                          waitFor([] { return launcherState.stopRequested.load(); }, 10s);
                          return 0;
                      });
    hook(shell);
    QWidget owner;
    shell.host().setOwner(&owner);

    std::thread([&] { shell.host().postStartDownload(); }).join();
    QApplication::processEvents();
    EXPECT_EQ(launcherState.busyAnimation, 0);
    ASSERT_TRUE(launcherState.downloadThread.joinable());
    ASSERT_TRUE(waitFor([&] { return downloads == 1; }, 10s));
    shell.startDownload();  // a second command 110 does not start a second worker
    // Nothing is to happen here: a second worker would have counted within this time.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(downloads, 1);

    shell.closeSequence();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(quitCode, 0);
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(launcherState.downloadThread.joinable());  // joined
    EXPECT_TRUE(launcherState.urls.empty());
}

// The menu's verify: offered once the install is complete; a seeding delivery is asked to end
// first and the verify starts only after it has; one verify at a time; the close sequence stops
// and waits for it as for a download, and a verify that ended may be run again.
TEST_F(WindowShellTest, VerifyWaitsForTheSeedingToEndAndTheCloseWaitsForTheVerify)
{
    std::atomic<bool> seedingEnded{false}, verifyRunning{false}, verifyMetTheSeeding{false};
    std::atomic<int> verifies{0};
    std::atomic<bool> endVerify{false};
    WindowShell* shellPointer = nullptr;
    WindowShell shell([] { return 0; },
                      [&] {
                          // A BitTorrent delivery after its finish: seeds while the host wants it to.
                          launcherState.installComplete = true;
                          while (!launcherState.stopRequested && shellPointer->host().keepSeedingAfterFinish())
                              std::this_thread::sleep_for(1ms);
                          std::this_thread::sleep_for(20ms);  // the session's end takes a moment
                          seedingEnded = true;
                          return 0;
                      },
                      [&] {
                          verifyMetTheSeeding = verifyMetTheSeeding || !seedingEnded;
                          ++verifies;
                          verifyRunning = true;
                          waitFor([&] { return launcherState.stopRequested || endVerify; }, 10s);
                          verifyRunning = false;
                          return 0;
                      });
    shellPointer = &shell;
    hook(shell);
    launcherState.downloadMode = Bt;

    shell.startVerify();  // nothing installed yet
    EXPECT_FALSE(shell.phase().verifying);
    EXPECT_FALSE(shell.phase().deliveryStarted);
    EXPECT_FALSE(shell.phase().bitTorrent);

    shell.startDownload();
    ASSERT_TRUE(waitFor([] { return launcherState.installComplete.load(); }, 10s));
    WindowShell::Phase phase = shell.phase();
    EXPECT_TRUE(phase.deliveryStarted && phase.bitTorrent && phase.workerRunning && phase.installComplete);
    EXPECT_TRUE(shell.host().keepSeedingAfterFinish());

    shell.startVerify();
    EXPECT_TRUE(shell.phase().verifying);
    shell.startVerify();  // one at a time
    ASSERT_TRUE(waitFor([&] { return verifyRunning.load(); }, 10s));
    EXPECT_TRUE(seedingEnded);
    EXPECT_FALSE(verifyMetTheSeeding);
    EXPECT_FALSE(shell.host().keepSeedingAfterFinish());

    endVerify = true;
    ASSERT_TRUE(waitFor([&] { return !shell.phase().verifying && !shell.phase().workerRunning; }, 10s));
    endVerify = false;
    shell.startVerify();  // again, once the first has ended
    ASSERT_TRUE(waitFor([&] { return verifyRunning.load(); }, 10s));
    EXPECT_EQ(verifies, 2);

    shell.closeSequence();
    EXPECT_FALSE(verifyRunning);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(quitCode, 0);
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(launcherState.downloadThread.joinable());
    EXPECT_TRUE(shell.phase().closing);
}

TEST_F(WindowShellTest, DownloadThatIgnoresTheStopEndsTheProcessWithOneAfterThreeSeconds)
{
    std::atomic<bool> release{false};
    WindowShell shell([] { return 0; },
                      [&] {
                          waitForFlag(release);
                          return 0;
                      });
    hook(shell);
    shell.startDownload();

    const auto start = std::chrono::steady_clock::now();
    shell.closeSequence();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, closeGrace);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(endCode, 1);
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(launcherState.urls.size(), 2u);  // the worker may still read them
    EXPECT_EQ(splashState.buttonImages.size(), 6u);

    release = true;
    launcherState.downloadThread.join();
}

TEST_F(WindowShellTest, FinishLeavesAtOnceWhileTheStartupWorkerStillRuns)
{
    std::atomic<bool> release{false};
    WindowShell shell(
        [&] {
            waitForFlag(release);
            return 0;
        },
        [] { return 0; });
    hook(shell);
    onEnd = [&] { release = true; };  // the test's stand-in for the end of the process
    shell.startStartupWorker();
    shell.closeSequence();
    EXPECT_EQ(shell.finish(0), 0);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(endCode, 0);
}

}  // namespace
