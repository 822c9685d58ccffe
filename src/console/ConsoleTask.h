#pragma once

#include <csignal>
#include <functional>

class ConsoleOutput;

// Runs work on a worker thread of its own while the calling thread (the front-end's) draws the
// progress line and takes the stop signals (already blocked by the caller), as during an install:
// Ctrl-Z pauses what the worker transfers and stops the program, `fg` goes on; SIGINT, SIGTERM and
// SIGHUP run the close sequence, which asks the worker to stop. A worker that does not end within
// 10 s of a stop ends the process with 128+N, the last line saying that `what` ("the check") did
// not end. Returns the stop signal that came (0 when none) once the worker has ended, with the
// progress line ended and standard output given back.
int runBesideProgressLine(ConsoleOutput& output, const sigset_t& stopSignals, const std::function<void()>& work,
                          const char* what);
