#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "download/RangeWindow.h"
#include "download/ReceivePacer.h"
#include "platform/HttpClient.h"

// The probe request of a file: its first bytes by range, the body read no further. Its answer names
// the file's total (and version); the transfer and the head start send it alike.
HttpRequest probeRequest(const HttpRequest& base);

// The probe and the first chunks of the file a caller downloads next, fetched while it finishes the
// one before (startHeadStart in RangedDownloader.h). The probe runs on a thread of its own; the
// window's connections on theirs, into memory only. The transfer that takes it over sets deliver
// before its window's run() and reads the probe's answer in place of a probe of its own.
struct HeadStart {
    std::wstring url;
    HttpRequest base;
    std::string hostKey;
    ReceivePacer pacer;
    std::atomic<bool> dropped{false};
    HttpResult probeResult;
    int probeStatus = 0;
    bool answered = false;                             // the probe was answered with 200 or 206, and not cut short
    std::function<bool(const char*, size_t)> deliver;  // the transfer that takes it over hands on here
    std::unique_ptr<RangeWindow> window;
    std::thread prober;

    ~HeadStart()
    {
        dropped = true;
        if (prober.joinable())
            prober.join();
    }
    void probe();
};

// The head start for url, once its probe has ended; nothing for another URL (which leaves it for its
// own transfer) or when its probe was not answered. Called by the thread that calls
// downloadFileRanged.
std::unique_ptr<HeadStart> takeHeadStart(const std::wstring& url);
