#include "download/HeadStart.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "download/DownloadRequest.h"
#include "download/HttpParsing.h"
#include "download/RangedDownloader.h"
#include "download/ResumeValidator.h"
#include "launch/LauncherState.h"

// The next file's head start (startHeadStart in RangedDownloader.h): one at a time, in the slot
// below until its file's transfer takes it or a later one drops it.

namespace {

constexpr const char* probeRange = "Range: bytes=0-1500";
constexpr size_t probeBytes = 1501;

std::mutex headStartLock;
std::unique_ptr<HeadStart> headStartSlot;

}  // namespace

HttpRequest probeRequest(const HttpRequest& base)
{
    HttpRequest request = base;
    request.headers.push_back(probeRange);
    request.maxBodyBytes = probeBytes;
    return request;
}

// Sends the probe once, and begins the window from the first byte when a range answer names the total
// and the file has more than the window's two chunks to fetch. A probe that was not answered with
// 200 or 206 is not used: the transfer then probes for itself.
void HeadStart::probe()
{
    HttpRequest request = probeRequest(base);
    request.shouldStop = [this] {
        return dropped.load() || launcherState.stopRequested.load(std::memory_order_relaxed) ||
               launcherState.paused.load(std::memory_order_relaxed);
    };
    probeResult = httpPerform(request);
    probeStatus = probeResult.headReceived ? static_cast<int>(probeResult.head.status) : 0;
    answered = (probeStatus == 200 || probeStatus == 206) && !request.shouldStop();
    const auto range = findContentRange(probeResult.head.rawHeaders);
    if (!answered || probeStatus != 206 || !range || !range->total ||
        *range->total <= 2 * RangeWindow::chunkBytes(downloadConnections()))
        return;
    window = std::make_unique<RangeWindow>(base, hostKey, *range->total, pacer, launcherState.stopRequested,
                                           [this](const char* data, size_t size) { return deliver(data, size); });
    window->pinVersion(resumeValidator(probeResult.head));
    window->begin(0);
}

std::unique_ptr<HeadStart> takeHeadStart(const std::wstring& url)
{
    std::unique_ptr<HeadStart> taken;
    {
        // A transfer of another file (a manifest fetched between two archives) leaves it be.
        std::lock_guard guard(headStartLock);
        if (!headStartSlot || headStartSlot->url != url)
            return nullptr;
        taken = std::move(headStartSlot);
    }
    if (taken->prober.joinable())
        taken->prober.join();
    return taken->answered ? std::move(taken) : nullptr;
}

void startHeadStart(const std::wstring& url, const std::wstring& userAgent)
{
    dropHeadStart();
    const auto target = splitDownloadUrl(url);
    if (!target || downloadConnections().most <= 1)
        return;
    auto headStart = std::make_unique<HeadStart>();
    headStart->url = url;
    headStart->base = downloadRequest(*target, userAgent);
    headStart->hostKey = target->host + ":" + std::to_string(target->port);
    HeadStart& started = *headStart;
    try {
        headStart->prober = std::thread([&started] { started.probe(); });
    } catch (const std::system_error&) {
        return;  // no thread to spare: the file is probed when its turn comes
    }
    std::lock_guard guard(headStartLock);
    headStartSlot = std::move(headStart);
}

void dropHeadStart()
{
    std::unique_ptr<HeadStart> dropped;
    std::lock_guard guard(headStartLock);
    dropped = std::move(headStartSlot);
}
