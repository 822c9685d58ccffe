// Stand-ins for operations that other modules define, so that this branch links and its tests
// run before those modules are merged. Every definition is weak: the real one wins as soon as it
// is linked. Delete this file once the real definitions are on main.

#include <cstdio>
#include <fstream>
#include <thread>

#include "common/Utils.h"
#include "download/DownloadWorker.h"
#include "download/RangedDownloader.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/Host.h"
#include "platform/HttpClient.h"
#include "remote/EventReport.h"

// These definitions let callers run real work in a simple form: a URL becomes a file name, the
// file is fetched in one request, and its name is recorded. They share launcherState, which holds
// the completed names, the install folder, the window and the stop flag. The recording lives in
// memory and writes no settings file here, and events are printed instead of sent.
#define WEAK __attribute__((weak))

WEAK bool isAcceptedUrl(std::string_view url)
{
    return url.find("http://") != std::string_view::npos || url.find("https://") != std::string_view::npos;
}

WEAK std::string fileNameFromUrl(std::string_view url)
{
    const auto slash = url.rfind('/');
    std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
    // An empty result means no usable name: "a/b.zip" gives "b.zip", while "a/" and "a/.." give
    // nothing. Backslash and colon are refused because Windows paths give them a meaning.
    if (name.find_first_of("\\:") != std::string::npos || name == "." || name == "..")
        return {};
    return name;
}

WEAK void recordCompletedFile(const std::string& name)
{
    launcherState.completedFiles.push_back(name);
}

WEAK void openInstallFolder()
{
    if (launcherState.mainWindow)
        launcherState.mainWindow->openFolder(launcherState.installDir);
}

// Sleeps in steps of 10 ms so that a stop request ends the wait early. The result is the stop
// flag, not whether the time ran out.
WEAK bool waitUnlessStopped(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!launcherState.stopRequested && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return launcherState.stopRequested;
}

WEAK int downloadFileRanged(std::atomic<bool>& stopRequested, std::atomic<int64_t>&, std::atomic<int32_t>& progressPercent,
                            Host*, const std::wstring& url, const std::wstring& fileName, const std::wstring& installDir,
                            const std::wstring&)
{
    if (fileName.empty())
        return 0;
    std::ofstream out(wideToUtf8(installDir) + "/" + wideToUtf8(fileName), std::ios::binary | std::ios::trunc);
    HttpRequest request;
    request.url = wideToUtf8(url);
    request.caBundle = deployment().caBundle;
    request.onBody = [&](const char* data, size_t size) { return bool(out.write(data, static_cast<std::streamsize>(size))); };
    request.shouldStop = [&] { return stopRequested.load(); };
    const HttpResult result = httpPerform(request);
    // Closing flushes the buffered bytes, so the stream is tested after it: a full disk may show
    // up only here.
    out.close();
    if (!result.ok() || result.head.status != 200 || !out)
        return 0;
    progressPercent = 100;
    return 1;
}

WEAK void reportEvent(const std::string& act)
{
    std::printf("event (not sent before the event module is merged): %s\n", act.c_str());
}
