#include "download/CloseSequence.h"

#include "launch/LauncherState.h"

bool runCloseSequence(const std::function<void()>& releaseWaiters, const WorkerWait& waitForWorker,
                      std::chrono::milliseconds grace)
{
    // Interrupt a transfer at once: the downloader's next write fails.
    launcherState.currentDownloadFile.closeForShutdown();
    launcherState.stopRequested = true;
    if (releaseWaiters)
        releaseWaiters();
    if (!waitForWorker)
        return true;
    return waitForWorker(grace);
}
