/*
 * Builds the requests for game files, sends them with retries and holds transfer threads during a
 * pause. The requests share one set of kept connections and take the time-outs in force when they
 * are built.
 */
#include "download/DownloadRequest.h"

#include <cstdio>
#include <thread>

#include "common/Utils.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"

namespace {

// Atomic because requests may be built on any thread while the values are set. The two are stored
// one after the other, so a concurrent reader can see one new and one old value.
std::atomic<long> connectSeconds{60};
std::atomic<long> stallSeconds{30};

}  // namespace

void setDownloadTimeouts(const DownloadTimeouts& timeouts)
{
    connectSeconds = timeouts.connectSeconds;
    stallSeconds = timeouts.stallSeconds;
}

DownloadTimeouts downloadTimeouts()
{
    return {connectSeconds.load(), stallSeconds.load()};
}

HttpConnections& keptConnections()
{
    // Never destroyed: a worker may still be in a request when the process ends.
    static HttpConnections* const connections = new HttpConnections;
    return *connections;
}

HttpRequest downloadRequest(const DownloadTarget& target, const std::wstring& userAgent)
{
    HttpRequest request;
    request.connections = &keptConnections();
    request.url = target.requestUrl();
    request.userAgent = wideToUtf8(userAgent.empty() ? std::wstring(defaultUserAgent) : userAgent);
    request.caBundle = deployment().caBundle;
    request.connectTimeoutSeconds = connectSeconds.load();
    request.stallSeconds = stallSeconds.load();
    request.shouldStop = stopIsRequested;
    request.httpsOnly = target.tls;
    if (target.port != 443) {
        request.headers.push_back("Cache-Control: no-cache");
        request.headers.push_back("Pragma: no-cache");
    }
    return request;
}

int sendWithRetry(const HttpRequest* request, HttpResult* last, int* refusals)
{
    if (refusals)
        *refusals = 0;
    if (!request)
        return 0;
    HttpRequest attempt = *request;
    // The wrapper turns away other statuses before the caller's onHead sees them, so an error page
    // never reaches the caller as file data.
    attempt.onHead = [request](const HttpResponseHead& head) {
        if (head.status != 200 && head.status != 206)
            return false;
        return request->onHead ? request->onHead(head) : true;
    };
    int status = 0;
    for (int i = 0; i < maxSends; ++i) {
        HttpResult result = httpPerform(attempt);
        const bool answered = result.headReceived;
        if (answered)
            status = static_cast<int>(result.head.status);
        if (answered && status == 403 && refusals)
            ++*refusals;
        // Overwritten by every attempt, even an unanswered one, while status keeps the latest
        // answer: a 403 followed by a failed connection returns 403 with a result that has no
        // head.
        if (last)
            *last = std::move(result);
        // The status alone decides: a 200 whose body broke off is not sent again here.
        if (answered && (status == 200 || status == 206))
            break;
        // Asked only after an attempt, so at least one is made.
        if (request->shouldStop && request->shouldStop())
            break;
    }
    return status;
}

std::string rangeHeader(uint64_t first, uint64_t last)
{
    // Two 20-digit numbers make at most 55 characters with the terminator. Both ends are
    // inclusive: 0 and 1023 ask for 1024 bytes.
    char header[96];
    std::snprintf(header, sizeof header, "Range: bytes=%llu-%llu", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(last));
    return header;
}

bool PauseHold::hold(const std::wstring& pausedDetail, std::chrono::steady_clock::duration* held)
{
    LauncherState& s = launcherState;
    if (held)
        *held = {};
    if (!s.paused.load(std::memory_order_relaxed) || stopRequested_.load(std::memory_order_relaxed))
        return !stopRequested_.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    // With two threads held, the first finds 0 and writes the text, the second finds 1 and only
    // waits; pauseHeld falls when the count is back at 0.
    if (holders_++ == 0) {
        setDetailText(pausedDetail);
        s.pauseHeld = true;
    }
    while (s.paused.load(std::memory_order_relaxed) && !stopRequested_.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (--holders_ == 0)
        s.pauseHeld = false;
    if (held)
        *held = std::chrono::steady_clock::now() - start;
    return !stopRequested_.load(std::memory_order_relaxed);
}
