/*
 * Defines the process-wide launcher record and the lock over its two display texts. Writers
 * replace a text whole, and a reader copies both under one hold of the lock, so it gets a matching
 * pair of complete strings. The reset returns the record to its starting values between tests.
 */
#include "launch/LauncherState.h"

LauncherState launcherState;
std::mutex textLock;

void LauncherState::resetForTesting()
{
    progressPercent = 0;
    {
        // Scoped to the two texts, so the lock is already released when the join below waits for
        // the worker.
        std::lock_guard lock(textLock);
        statusText.clear();
        detailText.clear();
    }
    busyAnimation = 1;
    busyBarX = 0;
    workingIndicator = false;
    stopRequested = false;
    downloadRateLimit = 0;
    uploadRateLimit = 0;
    paused = false;
    pauseHeld = false;
    installComplete = false;
    skippedEntries = 0;
    deliveredBytes = 0;
    deliveredArchiveBytes = 0;
    entryUpdates = 0;
    if (downloadThread.joinable())
        downloadThread.join();
    mainWindow = nullptr;
    downloadMode = NoDelivery;
    userAgent.clear();
    urlCount = 0;
    urls.clear();
    urlsPresent = false;
    webSeeds.clear();
    vouchedFiles.clear();
    installDir.clear();
    completedFiles.clear();
    settingsText.clear();
    currentDownloadFile.resetForTesting();
    downloadStartTime = 0;
}

void setStatusText(std::wstring text)
{
    std::lock_guard lock(textLock);
    launcherState.statusText = std::move(text);
}

void setDetailText(std::wstring text)
{
    // Cut before locking, to keep the hold short: 600 characters become 499, leaving room for a
    // terminator in 500.
    if (text.size() > detailTextCapacity - 1)
        text.resize(detailTextCapacity - 1);
    std::lock_guard lock(textLock);
    launcherState.detailText = std::move(text);
}

void copyTexts(std::wstring& status, std::wstring& detail)
{
    std::lock_guard lock(textLock);
    status = launcherState.statusText;
    detail = launcherState.detailText;
}
