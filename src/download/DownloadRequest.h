#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "download/HttpParsing.h"
#include "platform/HttpClient.h"

// What every request for a game file has in common, the downloader's and the verify and repair
// fetches' alike: the request's set-up, the player's pause, the time-outs.

// Network timeouts of every download request. Tests shorten them.
struct DownloadTimeouts {
    long connectSeconds = 60;  // a connection attempt fails after this
    long stallSeconds = 30;    // a transfer that receives nothing for this long fails like a broken read
};
void setDownloadTimeouts(const DownloadTimeouts& timeouts);
DownloadTimeouts downloadTimeouts();

// The connections every request for a game file keeps alive and shares, the downloader's and the
// verify and repair fetches': one file's connections serve the next, TLS sessions are resumed.
HttpConnections& keptConnections();

// A GET of target as the downloader sends it, over keptConnections(): the user agent
// (defaultUserAgent when userAgent is empty), the deployment's CA bundle, the time-outs, a stop
// request (launcherState.stopRequested) ending it, never continuing in the clear what was asked
// for over TLS, and, off the standard HTTPS port, asking for the origin server's copy rather than
// a cache's. Callable from any thread.
HttpRequest downloadRequest(const DownloadTarget& target, const std::wstring& userAgent);

// How often sendWithRetry sends one request at most.
constexpr int maxSends = 10;

// Sends the request up to ten times, one attempt after the other, until it is answered with 200 or
// 206. Answers with another status are not read beyond their head. The accepted answer goes on to
// deliver its body through request->onHead and request->onBody. Returns the status of the latest
// answered attempt (0 when no attempt got an answer, at once when request is null); `last`, when
// given, receives that attempt's result, and `refusals` the number of attempts answered with 403
// (the quota ending needs all ten). A stop (request->shouldStop) ends the attempts at once.
int sendWithRetry(const HttpRequest* request, HttpResult* last = nullptr, int* refusals = nullptr);

// "Range: bytes=first-last".
std::string rangeHeader(uint64_t first, uint64_t last);

// Holds the threads of one transfer while the player has paused it (launcherState.paused), with
// no request of theirs open. The first thread held writes the paused text into detailText and
// sets launcherState.pauseHeld, the last one to go on clears it. Thread-safe.
class PauseHold {
public:
    explicit PauseHold(const std::atomic<bool>& stopRequested) : stopRequested_(stopRequested) {}

    // Returns at once when no pause is set; else waits until the pause is cleared or a stop comes.
    // False after a stop. `held`, when given, receives the time spent waiting.
    bool hold(const std::wstring& pausedDetail, std::chrono::steady_clock::duration* held = nullptr);

private:
    const std::atomic<bool>& stopRequested_;
    std::atomic<int> holders_{0};
};
