/*
 * Charges received bytes against a balance that grows with time at the limit. take subtracts first
 * and waits afterwards, so a piece larger than the allowance still passes and is slept off. With a
 * limit of 1,000,000 and a balance of 0, a piece of 250,000 costs a quarter of a second.
 */
#include "download/ReceivePacer.h"

#include <algorithm>
#include <thread>

#include "launch/LauncherState.h"

bool ReceivePacer::take(int64_t bytes, const std::function<bool()>& interrupted)
{
    std::unique_lock guard(lock_);
    int64_t limit = launcherState.downloadRateLimit.load(std::memory_order_relaxed);
    if (limit <= 0) {
        limit_ = 0;
        return true;
    }
    auto now = Clock::now();
    if (limit != limit_) {
        limit_ = limit;
        balance_ = 0;
        last_ = now;
    }
    refill(now);
    balance_ -= static_cast<double>(bytes);
    while (balance_ < 0) {
        const double seconds = -balance_ / static_cast<double>(limit_);
        // Released while sleeping, so that other requests can charge the same balance meanwhile.
        guard.unlock();
        if (interrupted())
            return false;
        // Slices of 20 ms at most, so that a stop, a pause or a new limit is noticed soon.
        std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(std::chrono::duration<double>(seconds),
                                                                            std::chrono::milliseconds(20)));
        guard.lock();
        now = Clock::now();
        refill(now);
        limit = launcherState.downloadRateLimit.load(std::memory_order_relaxed);
        if (limit <= 0) {
            limit_ = 0;
            return true;
        }
        limit_ = limit;  // what is still owed is paid at the new limit from now on
    }
    return true;
}

void ReceivePacer::refill(Clock::time_point now)
{
    if (now > last_)
        balance_ += std::chrono::duration<double>(now - last_).count() * static_cast<double>(limit_);
    balance_ = std::min(balance_, static_cast<double>(limit_) / 8);
    last_ = std::max(last_, now);
}

size_t receiveBufferFor(int64_t limit)
{
    if (limit <= 0)
        return 0;
    // 40,000 gives 10,000, raised to 16,384; 400,000 gives 100,000.
    return static_cast<size_t>(std::clamp<int64_t>(limit / 4, 16 * 1024, 256 * 1024));
}
