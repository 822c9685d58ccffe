/*
 * Gives the time from an installed function, else from std::time; the mutex stays held during that
 * function's call, so it must not call currentTime() itself.
 */
#include "platform/Clock.h"

#include <mutex>

namespace {

std::mutex clockLock;
std::function<std::time_t()> fakeClock;

}  // namespace

std::time_t currentTime()
{
    {
        std::lock_guard guard(clockLock);
        if (fakeClock)
            return fakeClock();
    }
    return std::time(nullptr);
}

void setClockForTesting(std::function<std::time_t()> clock)
{
    std::lock_guard guard(clockLock);
    fakeClock = std::move(clock);
}
