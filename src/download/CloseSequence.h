#pragma once

#include <chrono>
#include <functional>

// The close sequence every front-end runs when the player (or a signal, or the startup sequence)
// ends the program, on the front-end's own thread, in this order:
//   1. the file being downloaded is handed over (launcherState.currentDownloadFile is closed), so
//      that a transfer ends at its next write instead of at its next time-out;
//   2. the stop is requested (launcherState.stopRequested);
//   3. releaseWaiters runs (when given): the front-end lets go of whatever a worker may be blocked
//      on, such as the window's dialogs waiting for an answer;
//   4. waitForWorker (when given; empty means there is no download worker to wait for) is asked to
//      wait at most `grace` for the download worker to end.
// Returns true when the worker has ended (or there was none), false when it is still running after
// the grace: the front-end then ends the process at once, releasing nothing the worker may still
// read. What the front-end releases or prints afterwards is its own.
//
// waitForWorker(limit) waits up to limit and returns true when the download worker has ended.
using WorkerWait = std::function<bool(std::chrono::milliseconds limit)>;

inline constexpr std::chrono::milliseconds closeGrace{3000};

bool runCloseSequence(const std::function<void()>& releaseWaiters, const WorkerWait& waitForWorker,
                      std::chrono::milliseconds grace = closeGrace);
