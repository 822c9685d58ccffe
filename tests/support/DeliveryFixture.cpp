/*
 * Sets up and clears the process-wide settings that a download worker reads, so that one test's
 * values don't reach the next. A test first calls prepareCdnRun, then configure, because the
 * former resets the launcher state and would drop URLs set earlier.
 */
#include "support/DeliveryFixture.h"

#include <chrono>

#include "download/DownloadRequest.h"
#include "download/DownloadWorker.h"
#include "download/RangeWindow.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"

using namespace std::chrono_literals;

void DeliveryFixture::SetUp()
{
    Sandbox::SetUp();
    publisher = std::make_unique<FakePublisher>();
    publisher->useAsDeployment();
    setRetryDelays(20ms, 100ms);
}

void DeliveryFixture::TearDown()
{
    launcherState.stopRequested = true;
    setRetryDelays(1000ms, 30000ms);
    setDownloadTimeouts({});
    setDownloadConnections({});
    // The deployment is replaced while the publisher still exists, since this method doesn't
    // destroy it.
    setDeploymentForTesting(Deployment{});
    Sandbox::TearDown();
}

void DeliveryFixture::prepareCdnRun(Host& host, const std::filesystem::path& installDir)
{
    launcherState.resetForTesting();
    launcherState.mainWindow = &host;
    launcherState.downloadMode = Cdn;
    launcherState.installDir = installDir.wstring();
}

void DeliveryFixture::configure(const std::vector<std::string>& urls)
{
    launcherState.urls = urls;
    launcherState.urlCount = static_cast<int32_t>(urls.size());
    launcherState.urlsPresent = true;
}

std::wstring DeliveryFixture::status()
{
    std::wstring status, detail;
    // Both texts are fetched but one is returned, so separate status() and detail() calls may
    // straddle a worker's update.
    copyTexts(status, detail);
    return status;
}

std::wstring DeliveryFixture::detail()
{
    std::wstring status, detail;
    copyTexts(status, detail);
    return detail;
}
