// Stand-in until the download worker is merged: src/CMakeLists.txt compiles this file only while
// src/download/DownloadWorker.cpp does not exist, so that the BitTorrent delivery links.
#include <chrono>
#include <thread>

#include "download/DownloadWorker.h"
#include "launch/LauncherState.h"
#include "platform/Host.h"

bool isAcceptedUrl(std::string_view url)
{
    return url.find("http://") != std::string_view::npos || url.find("https://") != std::string_view::npos;
}

std::string fileNameFromUrl(std::string_view url)
{
    const auto slash = url.rfind('/');
    std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
    // Names with a backslash or colon, and the two folder names, come back empty, just like a URL
    // that names no file.
    if (name.find_first_of("\\:") != std::string::npos || name == "." || name == "..")
        return {};
    return name;
}

void recordCompletedFile(const std::string& name)
{
    launcherState.completedFiles.push_back(name);
}

void openInstallFolder()
{
    if (launcherState.mainWindow)
        launcherState.mainWindow->openFolder(launcherState.installDir);
}

// Sleeps in 10 ms slices so that a stop request ends the wait early; a zero limit returns the
// flag's present state at once.
bool waitUnlessStopped(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!launcherState.stopRequested && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return launcherState.stopRequested;
}
