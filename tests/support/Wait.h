#pragma once

#include <chrono>
#include <thread>

// Waits for a condition instead of a fixed time: polls `condition` every `poll` until it holds
// or `limit` has passed, and says whether it held. The condition is asked once more at the
// deadline, so a slow machine that got there just in time still counts. Bounds can be generous:
// they cost nothing when the condition comes true early.
template <typename Condition>
bool waitFor(Condition&& condition, std::chrono::milliseconds limit,
             std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return static_cast<bool>(condition());
        std::this_thread::sleep_for(poll);
    }
    return true;
}
