#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

// Holds received bytes to the receive limit (launcherState.downloadRateLimit) with a token bucket
// in our own hands rather than libcurl's receive limit, which is fixed for the life of a request:
// a limit changed from the menu applies to the next piece, without a new connection, and the bytes
// counted for the speed text are the bytes taken at the paced rate. The allowance builds up at the
// limit and holds at most an eighth of a second's worth, so that a transfer that was held up (a
// slow disk, a stopped process) does not rush past the limit afterwards. While it waits, the
// connection is not read and the server is held back by the connection's own flow control.
//
// One pacer is one budget: the downloader keeps one per call, a repair shares one among the
// requests it has in flight, so that together they stay within the limit. Thread-safe.
class ReceivePacer {
public:
    using Clock = std::chrono::steady_clock;

    // Counts `bytes` just received and waits until the limit has room for them. False when
    // `interrupted` (a stop or a pause) came true while it waited.
    bool take(int64_t bytes, const std::function<bool()>& interrupted);

private:
    void refill(Clock::time_point now);

    std::mutex lock_;
    int64_t limit_ = 0;
    double balance_ = 0;  // bytes the limit still allows; below 0 what was taken ahead of it
    Clock::time_point last_{};
};

// How much a paced request reads from its connection at a time: about a quarter of a second's
// worth at the limit, so that the pacing is smooth and the connection is never silent for long.
// 0 (the client's default) without a limit.
size_t receiveBufferFor(int64_t limit);
