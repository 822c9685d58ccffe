#pragma once

#include <ctime>
#include <functional>

// The wall clock, in seconds since 1970-01-01 UTC. Everything that stamps, names or measures by
// wall-clock time reads it here, so that tests can steer it. Callable from any thread.
std::time_t currentTime();

// Tests only: make currentTime() answer from clock; an empty function restores the real clock.
// Set it while no worker is running.
void setClockForTesting(std::function<std::time_t()> clock);
